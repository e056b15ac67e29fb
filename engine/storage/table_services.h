#pragma once
// What a table's file handlers need of the shared table that owns them and of the cursor on
// whose behalf they read. The shared open table implements TTableServices; the engine cursor
// implements TCursorServices. Tests use small stand-ins.

#include <cstdint>
#include <string>

#include "engine/storage/session_settings.h"

namespace korvel::storage {

class TTableServices {
public:
  virtual ~TTableServices() = default;

  //! Table name and database directory, the context of every error the handlers raise.
  virtual const std::string& TableName() const = 0;
  virtual const std::string& DatabaseName() const = 0;
  virtual const TSessionSettings& Settings() const = 0;
  //! Where temporary files (sort runs) go.
  virtual std::string WorkDirectory() const = 0;

  //! Records that this process wrote to the table's files (so the end of the operation
  //! flushes when asked to, and short reads of fresh slots are accepted).
  virtual void MarkWritten() = 0;
  virtual bool WrittenSinceOpen() const = 0;
  virtual bool HoldsTransactionLock() const = 0;
  virtual bool HoldsWriteLock() const = 0;
  //! Writes go through the table's rollback journal: it holds the write lock, or has the files
  //! to itself. A write outside both (a cache making room in a read) is not journaled, since no
  //! other program would know the journal for a live one's.
  virtual bool JournalsWrites() const { return false; }
  //! False for a table whose index file says it has no primary index.
  virtual bool HasPrimaryIndex() const = 0;
  virtual bool IsEncrypted() const = 0;
};

enum TReadDirection : std::uint8_t { rdForward, rdBackward };

class TCursorServices {
public:
  virtual ~TCursorServices() = default;

  //! Called on a cache miss when change detection is not strict: takes the table's read lock,
  //! re-reads the headers and, when another writer changed the table, re-synchronises the
  //! cursor and returns true (the caller must then start its step again).
  virtual bool SynchroniseOnMiss() = 0;
  //! How many consecutive slots the cursor expects to visit from here in the direction.
  virtual std::int32_t ReadAheadEstimate(TReadDirection direction) const = 0;
  virtual bool IsExclusive() const = 0;
};

}  // namespace korvel::storage
