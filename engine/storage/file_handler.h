#pragma once
// Base of the table-level file handlers (.DAT, .IDX, .BLB, .TMP): opens its file through the
// process-wide registry and raises the layer's negated codes as engine errors, with FileName
// as the table-name context.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/abstract_file.h"
#include "engine/storage/table_services.h"

namespace korvel::storage {

class TRollbackJournal;

class TFileHandler {
public:
  //! `table` may be null for a handler that serves no shared table (header peeks, sort runs).
  explicit TFileHandler(TTableServices* table = nullptr);
  virtual ~TFileHandler();
  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  //! Nothing when open; KORVEL_OSENOENT when the file does not exist.
  virtual void OpenFile();
  virtual void CloseFile();
  //! Creates (or truncates) the file; the file object is exclusive while this handle is open.
  virtual void CreateFile();
  virtual void DeleteFile();
  virtual void RenameFile(const std::string& newName);
  //! REQUIRES: open. Copies the whole file into a new file of the same kind.
  virtual void CopyToFile(const std::string& targetName);
  //! REQUIRES: open. Overwrites this file from the start with the named file's bytes.
  virtual void CopyFromFile(const std::string& sourceName);
  //! Raises KORVEL_READERR without a file or on a short read unless `allowShort`.
  virtual std::int64_t ReadBuffer(void* buffer, std::int64_t length, bool allowShort = false);
  //! Raises KORVEL_WRITEERR without a file or on a short write.
  virtual void WriteBuffer(const void* buffer, std::int64_t length);
  virtual void FlushFile();

  std::int64_t Seek(TSeekOrigin origin, std::int64_t offset);
  std::int64_t GetSize();
  bool LockRegion(std::uint64_t length, std::uint64_t offset);
  bool UnlockRegion(std::uint64_t length, std::uint64_t offset);
  //! See TAbstractFile::LockRegionUntil.
  bool LockRegionUntil(std::uint64_t length, std::uint64_t offset, std::chrono::steady_clock::time_point deadline);
  //! See TAbstractFile::UnlockRegions.
  bool UnlockRegions(std::span<const std::uint64_t> offsets, std::uint64_t length);
  bool FileExists() const;
  void BeginAccess();
  void EndAccess();

  //! Seek and read inside BeginAccess/EndAccess.
  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t length, bool allowShort = false);
  //! The file's first `length` bytes, from the file's shared view of them when it keeps one
  //! (no system call), else read as ReadAt reads; the count read.
  std::int64_t ReadHead(void* buffer, std::int64_t length, bool allowShort = false);
  //! Seek and write inside BeginAccess/EndAccess.
  void WriteAt(std::int64_t offset, const void* buffer, std::int64_t length);

  //! Raises `code` with FileName as the table name.
  [[noreturn]] void Raise(std::uint16_t code) const;

  // A guarded write-out keeps the bytes each of its writes overwrote and the file's size, so
  // that one that fails part way can put the file back as it was instead of leaving it half
  // written. An undo that fails too stays pending and is tried again before the next guarded
  // write-out and when the file closes.
  //! Starts keeping; a pending undo is made first (KORVEL_WRITEERR when it fails again).
  void BeginWriteGuard();
  //! The write-out went through: forgets what was kept.
  void EndWriteGuard();
  //! Puts back what the guarded writes overwrote and cuts the file to its size when the guard
  //! began; false when that fails too (the undo stays pending).
  bool UndoWrites();

  TTableServices* Table = nullptr;
  //! When set, every write first has the journal keep what it overwrites, as file `JournalFileNo`
  //! (or, while the journal batches, hands the write to it).
  TRollbackJournal* Journal = nullptr;
  std::uint8_t JournalFileNo = 0;
  bool InMemory = false;
  TAbstractFile* File = nullptr;
  std::string FileName;
  std::uint32_t HandleId = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool IsOpen = false;
  bool Temporary = false;

private:
  //! Writes the journal holds back are made before anything else touches the file.
  void MakeHeldWrites();
  //! Keeps what a write of `length` bytes at the current position would overwrite: in memory
  //! under a guard, in the journal when there is one (only what `buffer`, the bytes to be
  //! written, changes; all of it without them).
  void KeepOverwritten(std::int64_t length, const std::uint8_t* buffer = nullptr);

  struct TOverwritten {
    std::int64_t Offset = 0;
    std::vector<std::uint8_t> Bytes;
  };
  bool Guarded = false;
  bool UndoPending = false;
  std::int64_t GuardSize = -1;  // below 0: nothing written under the guard yet
  std::vector<TOverwritten> Overwritten;
};

}  // namespace korvel::storage
