#pragma once
// A shared open table: one per table name per directory, however many cursors use it. It owns
// the table's data, index and blob file handlers, counts its users, takes part in its
// directory's transaction and takes the byte-range locks by which programs share the files
// (lock_regions.h).

#include <cstdint>
#include <memory>
#include <string>

#include "engine/index/index_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/records_bitmap.h"
#include "engine/storage/rollback_journal.h"
#include "engine/tables/table_definition.h"
#include "engine/storage/table_services.h"

namespace korvel::storage {

class TDataDirectory;

//! What a dead program left of a table halfway, put right before anything reads the files: a
//! swap of its files (its record), then a write operation (its journal), rolled back under the
//! write lock (without locks when `exclusive`: the caller has the files to itself).
//! `dataFileName` is the table's data file, `path` its directory with the trailing separator.
//! KORVEL_OSEACCES when the files cannot be written to put them right, or a live program's swap
//! holds the table; KORVEL_LOCKTIMEOUT as a write lock.
void RecoverTableFiles(const std::string& path, const std::string& tableName, const std::string& databaseName,
                       bool exclusive);

class TDataTable final : public TTableServices {
  // First, so that the file handlers built below can already ask for the session's settings.
  TDataDirectory& Directory_;

public:
  TDataTable(TDataDirectory& directory, std::string name);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // TTableServices
  const std::string& TableName() const override { return Name; }
  const std::string& DatabaseName() const override;
  const TSessionSettings& Settings() const override;
  std::string WorkDirectory() const override;
  void MarkWritten() override;
  bool WrittenSinceOpen() const override { return HeaderWritten; }
  bool HoldsTransactionLock() const override { return TransactionLock; }
  bool HoldsWriteLock() const override { return WriteLocked; }
  bool JournalsWrites() const override { return WriteLocked || LocksSkipped(); }
  bool HasPrimaryIndex() const override { return !IndexFile.NoPrimaryKey(); }
  bool IsEncrypted() const override { return DataFile.IsEncrypted(); }

  TDataDirectory& Directory() const { return Directory_; }
  //! Full names of the three files: directory path + name + extension.
  std::string FileNameWith(const char* extension) const;
  bool HasBlobFile() const { return DataFile.Header().BlobFieldCount > 0; }

  //! Counts an open; the first opens the three files (a missing index file is created empty
  //! and IndexRebuildNeeded set). On failure nothing stays open and the count is as before.
  void OpenFiles();
  //! Counts a close; the last one outside a transaction writes pending buffers (or drops them,
  //! for a temporary table when `discardTemporary`), releases every lock and closes the files.
  void CloseFiles(bool discardTemporary);
  //! Creates the three files from the definition and leaves them open exclusively.
  void CreateFiles(const TTableDefinition& definition);
  //! Deletes the data, index and (when it exists) blob file. REQUIRES: files closed.
  void DeleteFiles();
  //! Renames each existing file to the new base name, or to the backup extensions.
  void RenameFiles(const std::string& newName, bool toBackup);

  //! Writes modified records, blocks and pages and the three headers, flushing the system
  //! buffers when `forceFlush` or the session asks for it and the table was written; then
  //! trims the caches when asked.
  //! `keepJournal`: the journal stays hot after the write-out, cleared by FinishCommit (or
  //! rolled back by AbandonCommit) once the other tables of the transaction are written too.
  void WriteBuffers(bool forceFlush, bool trimCaches, bool keepJournal = false);
  //! Drops every cached record, block and page without writing and re-reads the headers; what
  //! was written since the last complete write-out is rolled back first.
  void DiscardBuffers();
  //! What this table wrote since its last complete write-out, put back from the journal.
  void RollBackJournal();

  // Transaction steps (the directory runs them over its tables).
  void StartTableTransaction();
  void RollbackTable();
  //! Takes the write locks of the three files; true when it took them (they were not held).
  bool PrepareCommit();
  //! Gives back the write locks PrepareCommit took, nothing written: the transaction goes on.
  void CancelCommit();
  void CommitTable(bool trimCaches, bool forceFlush, bool keepJournal = false);
  //! The journal CommitTable kept is cleared: the table's part of the commit is done.
  void FinishCommit();
  //! What CommitTable wrote under the journal it kept is put back, and the caches drop the
  //! transaction's changes, as after a commit of this table that failed.
  void AbandonCommit();
  void EndCommit(bool endTransaction);

  // Locks. A result named changed reports that CheckForChanges found another program's change.
  //! Re-reads the headers of all three files; drops the caches of those that changed.
  bool CheckForChanges();
  bool BeginRead();
  void EndRead();
  //! With no lock left, the slots and blocks the files keep from their last reads go.
  void ForgetReadsUnlessLocked();
  bool BeginQueryRead();
  void EndQueryRead();
  bool BeginWrite();
  void EndWrite();
  void TakeTransactionLock();
  void ReleaseTransactionLock();
  //! KORVEL_RECLOCKFAILED after LockRetryCount + 1 refusals, LockWaitTime apart.
  bool LockRecord(std::uint32_t record);
  void UnlockRecord(std::uint32_t record);
  //! Releases the records locked by this table; with `deferredOnly` just those whose release
  //! was asked for during the transaction.
  void UnlockAllRecords(bool deferredOnly);
  //! Releases the record bytes kept locked for the transaction, which goes on.
  void ReleaseDeferredRecords();
  void MarkCursorLock(std::uint32_t record) { CursorLockedRecords.Include(record); }
  void ClearCursorLock(std::uint32_t record) { CursorLockedRecords.Exclude(record); }
  bool IsCursorLocked(std::uint32_t record) const { return CursorLockedRecords.Test(record); }
  void ClearCursorLocks() { CursorLockedRecords.ClearAll(); }
  void ReleaseAllLocks();
  //! True when no lock is taken on this table at all (exclusive, or read-only media).
  bool LocksSkipped() const { return Exclusive || ReadOnlyMedia; }

  const std::string Name;
  std::int16_t OpenCount = 0;
  std::int16_t UserCursorCount = 0;
  bool FilesOpen = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyMedia = false;
  bool InMemory = false;
  bool Temporary = false;
  bool IndexRebuildNeeded = false;
  bool InTransaction = false;
  bool HeaderWritten = false;

  TDataFile DataFile;
  index::TIndexFile IndexFile;
  TBlobFile BlobFile;
  TRollbackJournal Journal;

  TRecordsBitmap LockedRecords;
  TRecordsBitmap CursorLockedRecords;
  TRecordsBitmap DeferredUnlocks;
  bool ReadLocked = false;
  bool QueryReadLocked = false;
  bool WriteLocked = false;
  bool TransactionLock = false;
  std::uint16_t ReadSlot = 0;
  std::uint16_t BlobReadSlot = 0;
  std::uint16_t QueryReadSlot = 0;
  std::uint16_t QueryBlobReadSlot = 0;

private:
  //! Hands each file handler its full name and the table's flags.
  void PrepareHandlers();
  void CloseHandlers();
  //! Deletes the index file that an open created for a lost one; quietly, since it runs while
  //! another failure is reported.
  void DropRecreatedIndexFile();
  //! Read slots in the index and blob files; KORVEL_LOCKTIMEOUT when either is refused
  //! (KORVEL_UNLOCKFAILED when what was taken cannot be given back).
  void TakeReadSlots(std::uint16_t& indexSlot, std::uint16_t& blobSlot);
  void ReleaseReadSlots(std::uint16_t& indexSlot, std::uint16_t& blobSlot);
  //! Names the journal to the handlers (none for a table in memory or a temporary one).
  void AttachJournal();
  //! A dead writer's journal rolled back under the write lock taken for it, the caches dropped.
  //! REQUIRES: no read or write lock held (the transaction's write byte may be).
  void RecoverDeadWriter();
  //! At the last close: the empty journal goes, when the write lock can be had at once.
  void RemoveIdleJournal();
  [[noreturn]] void Raise(TEngineErrorCode code) const;

  bool WrittenSinceFlush = false;
  //! A discard could not read the headers again: what memory holds is not to be written out.
  bool HeadersStale = false;
};

}  // namespace korvel::storage
