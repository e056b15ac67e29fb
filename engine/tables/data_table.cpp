#include "engine/tables/data_table.h"

#include <chrono>
#include <thread>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/table_maintenance.h"
#include "engine/storage/file_list.h"
#include "engine/storage/lock_regions.h"
#include "engine/storage/physical_file.h"

namespace korvel::storage {
namespace {

constexpr std::uint32_t InitialBitmapRecords = 8192;

std::vector<index::TIndexFieldInfo> IndexFieldsOf(const std::vector<TFieldDescriptor>& fields) {
  std::vector<index::TIndexFieldInfo> result;
  result.reserve(fields.size());
  for (const auto& field : fields) result.push_back({field.FieldType, field.SubType, field.StoredSize});
  return result;
}

// Runs `cleanup` when the scope is left by an exception only.
template <typename F>
class TOnFailure {
public:
  explicit TOnFailure(F cleanup) : Cleanup(std::move(cleanup)), Exceptions(std::uncaught_exceptions()) {}
  ~TOnFailure() {
    if (std::uncaught_exceptions() > Exceptions) Cleanup();
  }

private:
  F Cleanup;
  int Exceptions;
};

}  // namespace

TDataTable::TDataTable(TDataDirectory& directory, std::string name)
    : Directory_(directory),
      Name(std::move(name)),
      DataFile(this),
      IndexFile(this),
      BlobFile(this),
      LockedRecords(InitialBitmapRecords),
      CursorLockedRecords(InitialBitmapRecords),
      DeferredUnlocks(InitialBitmapRecords) {}

TDataTable::~TDataTable() {
  // Destruction discards: whatever a transaction left unwritten is rolled back with it.
  InTransaction = false;
  if (OpenCount > 1) OpenCount = 1;
  try {
    CloseFiles(true);
  } catch (...) {
    CloseHandlers();
  }
}

const std::string& TDataTable::DatabaseName() const { return Directory_.DisplayName(); }

const TSessionSettings& TDataTable::Settings() const { return Directory_.Session().Settings; }

std::string TDataTable::WorkDirectory() const { return Directory_.Session().WorkDirectory(); }

void TDataTable::MarkWritten() {
  HeaderWritten = true;
  WrittenSinceFlush = true;
}

void TDataTable::Raise(TEngineErrorCode code) const { RaiseTableError(code, Name, DatabaseName()); }

std::string TDataTable::FileNameWith(const char* extension) const { return Directory_.Path() + Name + extension; }

void TDataTable::PrepareHandlers() {
  const struct {
    TFileHandler* Handler;
    const char* Extension;
  } files[] = {{&DataFile, ".DAT"}, {&IndexFile, ".IDX"}, {&BlobFile, ".BLB"}};
  for (const auto& file : files) {
    file.Handler->FileName = FileNameWith(file.Extension);
    file.Handler->Exclusive = Exclusive;
    file.Handler->ReadOnly = ReadOnly;
    file.Handler->InMemory = InMemory;
    file.Handler->Temporary = Temporary;
  }
}

void TDataTable::CloseHandlers() {
  IndexFile.CloseIndexFile();
  BlobFile.CloseFile();
  DataFile.CloseFile();
  Journal.Detach();
}

void TDataTable::AttachJournal() {
#ifdef KORVEL_NO_JOURNAL
  const bool journaled = false;
#else
  const bool journaled = !InMemory && !Temporary;
#endif
  if (journaled) Journal.Attach(JournalFileNameFor(DataFile.FileName));
  else Journal.Detach();
  std::uint8_t fileNo = 0;
  for (TFileHandler* handler : {static_cast<TFileHandler*>(&DataFile), static_cast<TFileHandler*>(&IndexFile),
                                static_cast<TFileHandler*>(&BlobFile)}) {
    handler->Journal = journaled ? &Journal : nullptr;
    handler->JournalFileNo = fileNo++;
  }
  Journal.SetDurable(Settings().ForceBufferFlush);
}

void RecoverTableFiles(const std::string& path, const std::string& tableName, const std::string& databaseName,
                       bool exclusive) {
  RecoverTableSwap(path, tableName, databaseName);
  const std::string base = path + TableBaseName(tableName);
  TRollbackJournal journal;
  journal.Attach(JournalFileNameFor(base + ".DAT"));
  if (!journal.IsHot()) return;
  TFileHandler data, indexes, blobs;
  const struct {
    TFileHandler* Handler;
    const char* Extension;
  } files[] = {{&data, ".DAT"}, {&indexes, ".IDX"}, {&blobs, ".BLB"}};
  for (const auto& file : files) {
    file.Handler->FileName = base + file.Extension;
    file.Handler->Exclusive = exclusive;
    if (file.Handler == &data || file.Handler->FileExists()) file.Handler->OpenFile();
    // What a dead writer left cannot be read as it stands, nor put right without writing.
    if (file.Handler->IsOpen && file.Handler->ReadOnly) RaiseTableError(KORVEL_OSEACCES, tableName, databaseName);
  }
  bool byte = false, indexRange = false, blobRange = false;
  auto release = [&] {
    bool released = true;
    if (blobRange) released = UnlockWriteRange(blobs) && released;
    if (indexRange) released = UnlockWriteRange(indexes) && released;
    if (byte) released = UnlockWriteByte(data) && released;
    return released;
  };
  try {
    if (!exclusive) {
      if (!(byte = LockWriteByte(data))) RaiseTableError(KORVEL_LOCKTIMEOUT, tableName, databaseName);
      if (indexes.IsOpen && !(indexRange = LockWriteRange(indexes)))
        RaiseTableError(KORVEL_LOCKTIMEOUT, tableName, databaseName);
      if (blobs.IsOpen && !(blobRange = LockWriteRange(blobs)))
        RaiseTableError(KORVEL_LOCKTIMEOUT, tableName, databaseName);
    }
    TFileHandler* const handlers[JournalFileCount] = {&data, indexes.IsOpen ? &indexes : nullptr,
                                                      blobs.IsOpen ? &blobs : nullptr};
    // Looked at again under the lock: another program may have rolled it back meanwhile.
    journal.RollBack(handlers);
  } catch (...) {
    release();
    throw;
  }
  if (!release()) RaiseTableError(KORVEL_UNLOCKFAILED, tableName, databaseName);
}

void TDataTable::RecoverDeadWriter() {
  const bool takeByte = !TransactionLock;
  bool byte = false, indexRange = false, blobRange = false;
  auto release = [&] {
    bool released = true;
    if (blobRange) released = UnlockWriteRange(BlobFile) && released;
    if (indexRange) released = UnlockWriteRange(IndexFile) && released;
    if (byte) released = UnlockWriteByte(DataFile) && released;
    return released;
  };
  try {
    if (takeByte && !(byte = LockWriteByte(DataFile))) Raise(KORVEL_LOCKTIMEOUT);
    if (!(indexRange = LockWriteRange(IndexFile))) Raise(KORVEL_LOCKTIMEOUT);
    if (BlobFile.IsOpen && !(blobRange = LockWriteRange(BlobFile))) Raise(KORVEL_LOCKTIMEOUT);
    // Looked at again under the write lock: another program may have rolled it back meanwhile.
    if (Journal.IsHot()) {
      RollBackJournal();
      DiscardBuffers();
    }
  } catch (...) {
    release();
    throw;
  }
  if (!release()) Raise(KORVEL_UNLOCKFAILED);
}

void TDataTable::RemoveIdleJournal() {
  if (!Journal.Enabled() || ReadOnly || Journal.Active() || TransactionLock) return;
  if (DiskFileSize(Journal.Name()) < 0) return;
  if (LocksSkipped() || WriteLocked) {
    Journal.Remove();
    return;
  }
  // One attempt each: a table in use by a writer keeps its journal, which costs nothing.
  const bool byte = DataFile.LockRegion(1, WriteByteOffset);
  const bool range = byte && IndexFile.LockRegion(WriteRangeLength, WriteRangeOffset);
  const bool blobRange = range && (!BlobFile.IsOpen || BlobFile.LockRegion(WriteRangeLength, WriteRangeOffset));
  if (blobRange) Journal.Remove();
  if (blobRange && BlobFile.IsOpen) BlobFile.UnlockRegion(WriteRangeLength, WriteRangeOffset);
  if (range) IndexFile.UnlockRegion(WriteRangeLength, WriteRangeOffset);
  if (byte) DataFile.UnlockRegion(1, WriteByteOffset);
}

void TDataTable::RollBackJournal() {
  TFileHandler* const files[JournalFileCount] = {&DataFile, &IndexFile, BlobFile.IsOpen ? &BlobFile : nullptr};
  Journal.RollBack(files);
}

void TDataTable::DropRecreatedIndexFile() {
  // A close that reports its own failure must not hide it behind this one.
  if (IndexFile.FileExists()) FileList().DeleteFile(IndexFile.FileName, InMemory);
}

void TDataTable::OpenFiles() {
  ++OpenCount;
  if (FilesOpen) return;
  IndexRebuildNeeded = false;
  FilesOpen = true;
  PrepareHandlers();
  {
    bool indexMissing = false;
    TOnFailure undo([&] {
      CloseHandlers();
      // The files stay as they were found: an index file made here for a lost one would
      // otherwise be taken for a corrupt one by every later open.
      if (indexMissing) DropRecreatedIndexFile();
      FilesOpen = false;
      IndexRebuildNeeded = false;
      --OpenCount;
    });
    if (!InMemory && !Temporary) RecoverTableFiles(Directory_.Path(), Name, DatabaseName(), Exclusive);
    AttachJournal();
    DataFile.OpenFile();
    indexMissing = !IndexFile.FileExists();
    // An index file made anew for a lost one has nothing to roll back to.
    IndexFile.Journal = nullptr;
    IndexRebuildNeeded = IndexFile.OpenOrRecreateIndexFile();
    IndexFile.Journal = Journal.Enabled() ? &Journal : nullptr;
    if (HasBlobFile()) {
      BlobFile.BlockSize = static_cast<std::uint16_t>(DataFile.BlobBlockSizeOf());
      BlobFile.OpenFile();
    }
  }
  ReadOnly = DataFile.ReadOnly || IndexFile.ReadOnly || (HasBlobFile() && BlobFile.ReadOnly);
  ReadOnlyMedia = DataFile.ReadOnlyAttribute || IndexFile.ReadOnlyAttribute ||
                  (HasBlobFile() && BlobFile.ReadOnlyAttribute);
  if (ReadOnlyMedia) ReadOnly = true;
  ReadSlot = BlobReadSlot = QueryReadSlot = QueryBlobReadSlot = 0;
}

void TDataTable::CloseFiles(bool discardTemporary) {
  if (!FilesOpen) return;
  if (OpenCount > 0) --OpenCount;
  if (InTransaction || OpenCount > 0) return;
  // An index file made for a lost one that was never rebuilt goes again, so that the next
  // open makes and rebuilds it anew.
  const bool dropIndex = IndexRebuildNeeded;
  {
    TOnFailure close([this, dropIndex] {
      CloseHandlers();
      if (dropIndex) DropRecreatedIndexFile();
      IndexRebuildNeeded = HeaderWritten = FilesOpen = HeadersStale = false;
    });
    if (Exclusive && !ReadOnly) {
      if ((discardTemporary && Temporary) || HeadersStale) {
        DataFile.DropCachedRecords();
        BlobFile.DropCachedBlocks();
        IndexFile.DiscardPages();
      } else {
        WriteBuffers(false, true);
      }
    }
    RemoveIdleJournal();
    ReleaseAllLocks();
  }
  CloseHandlers();
  if (dropIndex) DropRecreatedIndexFile();
  IndexRebuildNeeded = HeaderWritten = FilesOpen = HeadersStale = false;
}

void TDataTable::CreateFiles(const TTableDefinition& definition) {
  Exclusive = true;
  ++OpenCount;
  FilesOpen = true;
  PrepareHandlers();
  const bool withBlobs = [&] {
    for (const auto& field : definition.Data.Fields)
      if (field.FieldType == fldBlob) return true;
    return false;
  }();
  TOnFailure undo([&] {
    // Leave no half-made table behind, but only files this creation made: a file it could not
    // create may be another program's, in use.
    std::vector<TFileHandler*> made;
    for (TFileHandler* handler : {static_cast<TFileHandler*>(&DataFile), static_cast<TFileHandler*>(&IndexFile),
                                  static_cast<TFileHandler*>(&BlobFile)})
      if (handler->IsOpen) made.push_back(handler);
    CloseHandlers();
    for (TFileHandler* handler : made)
      if (handler->FileExists()) FileList().DeleteFile(handler->FileName, InMemory);
    FilesOpen = false;
    --OpenCount;
  });
  // New files have nothing to roll back to; the journal starts with the first change.
  for (TFileHandler* handler : {static_cast<TFileHandler*>(&DataFile), static_cast<TFileHandler*>(&IndexFile),
                                static_cast<TFileHandler*>(&BlobFile)})
    handler->Journal = nullptr;
  DataFile.CreateDataFile(definition.Data);
  const auto fields = IndexFieldsOf(DataFile.Fields());
  IndexFile.CreateIndexFile();
  if (definition.NoPrimaryKey)
    IndexFile.SetNoPrimaryKey(true);
  else
    IndexFile.DefinePrimaryIndex(definition.PrimaryIndex);
  for (const auto& secondary : definition.SecondaryIndexes) IndexFile.AddSecondaryIndex(secondary, fields);
  if (definition.TextIndex.FieldCount() > 0) {
    // The text index keeps its own name, key size and compression.
    index::TIndexDescriptor text = IndexFile.GetIndexDescriptor(index::TextIndexSlot);
    text.SetDescending(definition.TextIndex.Descending());
    text.SetCaseInsensitive(definition.TextIndex.CaseInsensitive());
    text.SetUnique(definition.TextIndex.Unique());
    text.SetFieldCount(definition.TextIndex.FieldCount());
    for (std::size_t i = 0; i < index::MaxIndexFields; ++i) {
      text.SetFieldDescending(i, definition.TextIndex.FieldDescending(i));
      text.SetFieldNumber(i, definition.TextIndex.FieldNumber(i));
    }
    IndexFile.PutIndexDescriptor(index::TextIndexSlot, text);
    IndexFile.SetTextSettings(TextSettingsOf(definition.TextIndexSettings, DataFile.Header().LocaleLanguage,
                                             DataFile.Header().LocaleSort));
  }
  if (withBlobs) {
    BlobFile.BlockSize = static_cast<std::uint16_t>(DataFile.BlobBlockSizeOf());
    BlobFile.CreateFile();
  }
  DataFile.FlushHeaders();
  IndexFile.FlushPages();
  IndexFile.WriteHeader(true);
  if (withBlobs) BlobFile.WriteHeader(true);
  AttachJournal();
  // A journal a dead writer left under this name belongs to the files just replaced.
  if (!InMemory && !Temporary && FileList().FileExists(Journal.Name(), false))
    RaiseIfFailed(FileList().DeleteFile(Journal.Name(), false), Name, DatabaseName());
}

void TDataTable::DeleteFiles() {
  PrepareHandlers();
  const std::string journal = InMemory ? std::string() : JournalFileNameFor(DataFile.FileName);
  DataFile.DeleteFile();
  if (IndexFile.FileExists()) IndexFile.DeleteFile();
  if (BlobFile.FileExists()) BlobFile.DeleteFile();
  if (!journal.empty() && FileList().FileExists(journal, false)) FileList().DeleteFile(journal, false);
}

void TDataTable::RenameFiles(const std::string& newName, bool toBackup) {
  PrepareHandlers();
  const std::string journal = InMemory ? std::string() : JournalFileNameFor(DataFile.FileName);
  std::string base = ForceExtension(newName, ".DAT", "");
  if (!InMemory && base.find('/') == std::string::npos && base.find('\\') == std::string::npos)
    base = Directory_.Path() + base;
  const struct {
    TFileHandler* Handler;
    const char* Extension;
    const char* BackupExtension;
  } files[] = {{&DataFile, ".DAT", ".DBK"}, {&IndexFile, ".IDX", ".IBK"}, {&BlobFile, ".BLB", ".BBK"}};
  for (const auto& file : files) {
    if (!file.Handler->FileExists()) continue;
    std::string target = base + (toBackup ? file.BackupExtension : file.Extension);
    if (toBackup && FileList().FileExists(target, InMemory))
      RaiseIfFailed(FileList().DeleteFile(target, InMemory), Name, DatabaseName());
    file.Handler->RenameFile(target);
  }
  // An empty journal is dropped; a hot one follows the files, which need it.
  if (!InMemory && FileList().FileExists(journal, false)) {
    const bool hot = [&] {
      TRollbackJournal probe;
      probe.Attach(journal);
      return probe.IsHot();
    }();
    if (hot && !toBackup)
      RaiseIfFailed(FileList().RenameFile(journal, false, JournalFileNameFor(base + ".DAT")), Name, DatabaseName());
    else
      FileList().DeleteFile(journal, false);
  }
}

void TDataTable::WriteBuffers(bool forceFlush, bool trimCaches, bool keepJournal) {
  // A write-out that fails part way puts back what it wrote: the files then hold the table as
  // the last complete write-out left it, never half of this one. Under the journal its
  // roll-back does that (the write-out's writes are batched: one write keeps all they
  // overwrite); without one the handlers keep what they overwrite in memory.
  std::vector<TFileHandler*> files{&DataFile, &IndexFile};
  if (BlobFile.IsOpen) files.push_back(&BlobFile);
  Journal.SetDurable(forceFlush || Settings().ForceBufferFlush);
  const bool journaled = Journal.Enabled() && JournalsWrites();
  if (journaled) {
    // A journal whose roll-back failed holds what the files need: never written over.
    if (Journal.RollBackOwed()) RollBackJournal();
    Journal.BeginBatch();
  } else {
    for (TFileHandler* file : files) file->BeginWriteGuard();
  }
  try {
    // Pinned objects too: one written later, by another operation, would be outside this
    // write-out's journal.
    DataFile.FlushRecords(true);
    DataFile.FlushHeaders();
    if (BlobFile.IsOpen) {
      BlobFile.FlushBlocks(true);
      BlobFile.WriteHeader(false);
    }
    IndexFile.FlushPages(true);
    IndexFile.WriteHeader(false);
    Journal.WriteBatch();
    Journal.EndBatch();
    const bool durable = forceFlush || Settings().ForceBufferFlush;
    if (durable && (WrittenSinceFlush || Journal.Active())) {
      DataFile.FlushFile();
      IndexFile.FlushFile();
      if (BlobFile.IsOpen) BlobFile.FlushFile();
    }
    // The write-out is whole: nothing of it is to be rolled back any more.
    Journal.SetDurable(durable);
    if (!keepJournal) Journal.Commit();
  } catch (...) {
    Journal.EndBatch();
    if (journaled) {
      // One that fails too leaves the journal hot, rolled back at the next lock or open.
      try {
        RollBackJournal();
      } catch (...) {
      }
    } else {
      for (TFileHandler* file : files) file->UndoWrites();
    }
    throw;
  }
  if (!journaled)
    for (TFileHandler* file : files) file->EndWriteGuard();
  WrittenSinceFlush = false;
  if (trimCaches) {
    DataFile.TrimCache();
    if (BlobFile.IsOpen) BlobFile.TrimCache();
    IndexFile.TrimPageCache();
  }
}

void TDataTable::DiscardBuffers() {
  // Everything is dropped before anything is read, so that a failing read leaves no modified
  // buffer behind; headers that cannot be read again are not to be written either.
  DataFile.DropCachedRecords();
  IndexFile.DiscardPages();
  if (BlobFile.IsOpen) BlobFile.DropCachedBlocks();
  TOnFailure stale([this] { HeadersStale = true; });
  if (Journal.Active()) RollBackJournal();
  DataFile.RereadHeader();
  IndexFile.ReadHeader();
  if (BlobFile.IsOpen) BlobFile.ReadHeader();
  HeadersStale = false;
}

// --- Transactions ---------------------------------------------------------------------------

void TDataTable::StartTableTransaction() {
  if (ReadOnly || InTransaction) return;
  if (Exclusive) WriteBuffers(false, false);
  InTransaction = true;
  TakeTransactionLock();
}

void TDataTable::RollbackTable() {
  if (!InTransaction) return;
  InTransaction = false;
  {
    TOnFailure release([this] {
      try {
        EndWrite();
        ReleaseTransactionLock();
      } catch (...) {
      }
    });
    DiscardBuffers();
  }
  EndWrite();
  ReleaseTransactionLock();
}

bool TDataTable::PrepareCommit() {
  if (!InTransaction || WriteLocked) return false;
  BeginWrite();
  return WriteLocked;
}

void TDataTable::CancelCommit() {
  if (InTransaction) EndWrite();
}

void TDataTable::CommitTable(bool trimCaches, bool forceFlush, bool keepJournal) {
  if (!InTransaction) return;
  InTransaction = false;
  TOnFailure restore([this] {
    // The failed write-out put the files back; what the caches still hold of the transaction
    // goes too, or a later write-out (the close of an exclusive table) would store half of it.
    try {
      DiscardBuffers();
    } catch (...) {
    }
    InTransaction = true;
  });
  WriteBuffers(forceFlush, trimCaches, keepJournal);
  InTransaction = true;
}

void TDataTable::FinishCommit() {
  if (Journal.Active()) Journal.Commit();
}

void TDataTable::AbandonCommit() {
  if (!InTransaction) return;
  DiscardBuffers();
}

void TDataTable::EndCommit(bool endTransaction) {
  if (!InTransaction) return;
  EndWrite();
  if (endTransaction) {
    InTransaction = false;
    ReleaseTransactionLock();
  } else if (TransactionLock && !Exclusive) {
    // What the records' locks guarded is on disk now: a transaction that goes on (a long SQL
    // change committing in portions) holds the locks of its current portion only, and the
    // system's lock list of the data file, which every lock call walks, stays that short.
    ReleaseDeferredRecords();
  }
}

// --- Locks ----------------------------------------------------------------------------------

bool TDataTable::CheckForChanges() {
  bool changed = false;
  if (IndexFile.RereadHeaderIfChanged()) {
    IndexFile.DiscardPages();
    DataFile.RereadHeader();
    DataFile.DropCachedRecords();
    changed = true;
  } else if (DataFile.CheckForChanges()) {
    DataFile.DropCachedRecords();
    changed = true;
  }
  // The blob file is looked at even when the others changed: a writer that rewrote a memo in
  // place leaves blocks here that would otherwise be read with the record's new stamp.
  if (BlobFile.IsOpen && BlobFile.CheckForChanges()) {
    BlobFile.DropCachedBlocks();
    changed = true;
  }
  return changed;
}

void TDataTable::TakeReadSlots(std::uint16_t& indexSlot, std::uint16_t& blobSlot) {
  if (!LockReadSlot(IndexFile, indexSlot)) Raise(KORVEL_LOCKTIMEOUT);
  if (BlobFile.IsOpen && !LockReadSlot(BlobFile, blobSlot)) {
    const bool released = UnlockReadSlot(IndexFile, indexSlot);
    indexSlot = 0;
    // A slot left held blocks every writer: that outweighs the refused one.
    Raise(released ? KORVEL_LOCKTIMEOUT : KORVEL_UNLOCKFAILED);
  }
}

void TDataTable::ReleaseReadSlots(std::uint16_t& indexSlot, std::uint16_t& blobSlot) {
  bool released = true;
  if (blobSlot != 0) released = UnlockReadSlot(BlobFile, blobSlot);
  released = UnlockReadSlot(IndexFile, indexSlot) && released;
  indexSlot = blobSlot = 0;
  if (!released) Raise(KORVEL_UNLOCKFAILED);
}

bool TDataTable::BeginRead() {
  if (QueryReadLocked || ReadLocked || WriteLocked || TransactionLock || LocksSkipped()) return false;
  TakeReadSlots(ReadSlot, BlobReadSlot);
  ReadLocked = true;
  TOnFailure release([this] {
    try {
      EndRead();
    } catch (...) {
    }
  });
  // No writer can hold the write range while this slot is held: the journal is a dead one's.
  if (!Journal.Active() && Journal.IsHot()) {
    EndRead();
    RecoverDeadWriter();
    TakeReadSlots(ReadSlot, BlobReadSlot);
    ReadLocked = true;
    CheckForChanges();
    return true;
  }
  return CheckForChanges();
}

void TDataTable::EndRead() {
  if (!ReadLocked) return;
  ReadLocked = false;
  ForgetReadsUnlessLocked();
  ReleaseReadSlots(ReadSlot, BlobReadSlot);
}

void TDataTable::ForgetReadsUnlessLocked() {
  if (ReadLocked || QueryReadLocked || WriteLocked || TransactionLock) return;
  DataFile.ForgetAhead();
  BlobFile.ForgetAhead();
}

bool TDataTable::BeginQueryRead() {
  if (QueryReadLocked || ReadLocked || WriteLocked || TransactionLock || LocksSkipped()) return false;
  TakeReadSlots(QueryReadSlot, QueryBlobReadSlot);
  QueryReadLocked = true;
  TOnFailure release([this] {
    try {
      EndQueryRead();
    } catch (...) {
    }
  });
  if (!Journal.Active() && Journal.IsHot()) {
    EndQueryRead();
    RecoverDeadWriter();
    TakeReadSlots(QueryReadSlot, QueryBlobReadSlot);
    QueryReadLocked = true;
    CheckForChanges();
    return true;
  }
  return CheckForChanges();
}

void TDataTable::EndQueryRead() {
  if (!QueryReadLocked) return;
  QueryReadLocked = false;
  ForgetReadsUnlessLocked();
  ReleaseReadSlots(QueryReadSlot, QueryBlobReadSlot);
}

bool TDataTable::BeginWrite() {
  if (WriteLocked || LocksSkipped()) return false;
  // Our own read slot lies inside the write range: waiting for it would wait for ourselves.
  if (ReadLocked || QueryReadLocked) Raise(KORVEL_LOCKTIMEOUT);
  const bool takeByte = !TransactionLock;
  if (takeByte && !LockWriteByte(DataFile)) Raise(KORVEL_LOCKTIMEOUT);
  // What a refused step took is given back; a lock left held outweighs the refused one.
  if (!LockWriteRange(IndexFile)) {
    const bool released = !takeByte || UnlockWriteByte(DataFile);
    Raise(released ? KORVEL_LOCKTIMEOUT : KORVEL_UNLOCKFAILED);
  }
  if (BlobFile.IsOpen && !LockWriteRange(BlobFile)) {
    bool released = UnlockWriteRange(IndexFile);
    if (takeByte) released = UnlockWriteByte(DataFile) && released;
    Raise(released ? KORVEL_LOCKTIMEOUT : KORVEL_UNLOCKFAILED);
  }
  WriteLocked = true;
  Journal.SetDurable(Settings().ForceBufferFlush);
  TOnFailure release([this] {
    try {
      EndWrite();
    } catch (...) {
    }
  });
  // The write lock keeps every other writer out: a journal found now is a dead one's. Under
  // the transaction lock no other writer has run since it was taken and looked.
  const bool looked = TransactionLock && !Journal.RollBackOwed();
  if (!looked && !Journal.Active() && Journal.IsHot()) {
    RollBackJournal();
    DiscardBuffers();
    if (TransactionLock) return false;
    CheckForChanges();
    return true;
  }
  if (TransactionLock) return false;
  return CheckForChanges();
}

void TDataTable::EndWrite() {
  if (!WriteLocked) return;
  // What was written since the last write-out (a cache making room after it) is in the files
  // for good before the lock goes: no other program may take the journal for a dead writer's.
  if (Journal.Active()) {
    TOnFailure unlock([this] {
      WriteLocked = false;
      if (BlobFile.IsOpen) UnlockWriteRange(BlobFile);
      UnlockWriteRange(IndexFile);
      if (!TransactionLock) UnlockWriteByte(DataFile);
    });
    if (Settings().ForceBufferFlush) {
      DataFile.FlushFile();
      IndexFile.FlushFile();
      if (BlobFile.IsOpen) BlobFile.FlushFile();
    }
    Journal.Commit();
  }
  WriteLocked = false;
  ForgetReadsUnlessLocked();
  bool released = true;
  if (BlobFile.IsOpen) released = UnlockWriteRange(BlobFile);
  released = UnlockWriteRange(IndexFile) && released;
  if (!TransactionLock) released = UnlockWriteByte(DataFile) && released;
  if (!released) Raise(KORVEL_UNLOCKFAILED);
}

void TDataTable::TakeTransactionLock() {
  if (TransactionLock || ReadOnlyMedia) return;
  if (!Exclusive && !LockWriteByte(DataFile)) Raise(KORVEL_LOCKTIMEOUT);
  TransactionLock = true;
  if (Exclusive) return;
  if (Journal.IsHot()) RecoverDeadWriter();
  CheckForChanges();
}

void TDataTable::ReleaseTransactionLock() {
  if (!TransactionLock) return;
  TransactionLock = false;
  ForgetReadsUnlessLocked();
  if (!Exclusive) {
    if (!UnlockWriteByte(DataFile)) Raise(KORVEL_UNLOCKFAILED);
    UnlockAllRecords(true);
  }
}

bool TDataTable::LockRecord(std::uint32_t record) {
  if (LocksSkipped()) return false;
  if (record == 0) Raise(KORVEL_RECLOCKFAILED);
  if (TransactionLock && LockedRecords.Test(record)) return false;
  bool changed = Settings().StrictChangeDetection ? false : BeginRead();
  for (int refusals = 0;;) {
    if (LockRecordByte(DataFile, record)) {
      LockedRecords.Include(record);
      DeferredUnlocks.Exclude(record);
      return changed;
    }
    // Let a writer that holds the record finish its operation.
    EndRead();
    if (++refusals > Settings().LockRetryCount) Raise(KORVEL_RECLOCKFAILED);
    std::this_thread::sleep_for(std::chrono::milliseconds(Settings().LockWaitTime));
    changed = BeginRead() || changed;
  }
}

void TDataTable::UnlockRecord(std::uint32_t record) {
  if (LocksSkipped()) return;
  if (record == 0) Raise(KORVEL_UNLOCKFAILED);
  if (TransactionLock) {
    DeferredUnlocks.Include(record);
    return;
  }
  if (!LockedRecords.Test(record) || !UnlockRecordByte(DataFile, record)) Raise(KORVEL_UNLOCKFAILED);
  LockedRecords.Exclude(record);
}

void TDataTable::ReleaseDeferredRecords() {
  std::uint32_t record = 0, ordinal = 0;
  std::vector<std::uint32_t> records;
  while (DeferredUnlocks.FindNext(record, 1, ordinal))
    // A record a cursor has taken again for an edit keeps its lock.
    if (!IsCursorLocked(record)) records.push_back(record);
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    DeferredUnlocks.Exclude(*r);
    if (!LockedRecords.Test(*r) || !UnlockRecordByte(DataFile, *r)) Raise(KORVEL_UNLOCKFAILED);
    LockedRecords.Exclude(*r);
  }
}

void TDataTable::UnlockAllRecords(bool deferredOnly) {
  if (LocksSkipped()) return;
  std::uint32_t record = 0, ordinal = 0;
  std::vector<std::uint32_t> records;
  while (LockedRecords.FindNext(record, 1, ordinal))
    if (!deferredOnly || DeferredUnlocks.Test(record)) records.push_back(record);
  if (records.empty()) return;
  if (TransactionLock) {
    for (const std::uint32_t r : records) DeferredUnlocks.Include(r);
    return;
  }
  // A transaction's records go together: one release per run of them that no record kept
  // locked (an edit still open) interrupts, not one per record.
  const bool released = UnlockRecordBytes(DataFile, records);
  for (const std::uint32_t r : records) {
    DeferredUnlocks.Exclude(r);
    LockedRecords.Exclude(r);
  }
  if (!released) Raise(KORVEL_UNLOCKFAILED);
}

void TDataTable::ReleaseAllLocks() {
  if (!LocksSkipped()) UnlockAllRecords(false);
  LockedRecords.ClearAll();
  DeferredUnlocks.ClearAll();
  ClearCursorLocks();
  EndRead();
  EndQueryRead();
  EndWrite();
  if (TransactionLock) ReleaseTransactionLock();
  ReadSlot = BlobReadSlot = QueryReadSlot = QueryBlobReadSlot = 0;
}

}  // namespace korvel::storage
