// TDataCursor: opening and closing, the header values, index selection, cloning.
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_file_record_source.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/names.h"

namespace korvel::index {

using storage::TDataTable;

namespace {

// After the index file was lost: no primary key any more, slot 31 and the record count anew.
void RebuildLostIndexes(TDataTable& table) {
  if (table.ReadOnly) return;
  // The write is ended on both paths, so a failed rebuild does not leave the table in write state
  // for its other users.
  table.BeginWrite();
  try {
    TIndexMaintenance maintenance(table.IndexFile, table.DataFile.Fields(), table.DataFile.Header().LocaleLanguage,
                                  table.DataFile.Header().LocaleSort);
    TDataFileRecordSource records(table.DataFile);
    maintenance.RebuildDeletedList(records);
    table.WriteBuffers(false, true);
  } catch (...) {
    table.EndWrite();
    throw;
  }
  table.EndWrite();
}

//! The records a sorter wrote, without reading them: each live, its auto-increment value its
//! slot number.
class TRenumberedRecords final : public TRecordSource {
public:
  explicit TRenumberedRecords(std::int32_t count) : Count(count) {}
  std::int32_t RecordSlotCount() override { return Count; }
  // Fills in just the slot state and the auto-increment value, so record 7 reports itself live
  // with value 7. The rest of the image stays as the caller passed it, which makes this source
  // unfit for building an index on other fields.
  void ReadRecord(std::int32_t recordNo, std::uint8_t* image) override {
    image[storage::RecSlotState] = storage::SlotLive;
    storage::StoreLE<std::int32_t>(image + storage::RecAutoInc, recordNo);
  }

private:
  std::int32_t Count;
};

}  // namespace

TDataCursor::TDataCursor(storage::TDataDirectory& directory) : Directory(directory) {}

// Starts a sort whose sorter the caller holds and later hands to FinishRecordSorter, which brings
// the deleted-records index and the view up to date. Unlike SortRecords, which returns quietly
// when the check says no, this raises, because there would be no sorter to return.
std::unique_ptr<storage::TRecordSorter> TDataCursor::NewRecordSorter(storage::TSortRequest request,
                                                                     std::int32_t kept) {
  RequireOpen();
  // Index entries would point at other rows afterwards.
  if (!storage::CheckSortRecords(Exclusive, Table->HasPrimaryIndex(), Table->IndexFile.SecondaryCount(), TableName,
                                 Directory.DisplayName()))
    Raise(KORVEL_INVALIDIDXDESC);
  // Replaces whatever callback the request carried. It captures this cursor and goes through
  // Table, so the cursor must stay open for as long as the sorter may call it.
  request.SetRecordCount = [this](std::int32_t count) { Table->IndexFile.SetRecordCount(count); };
  return std::make_unique<storage::TRecordSorter>(Table->DataFile, std::move(request), kept);
}

void TDataCursor::FinishRecordSorter(storage::TRecordSorter& sorter) {
  RequireOpen();
  TIndexMaintenance maintenance(Table->IndexFile, Table->DataFile.Fields(), Table->DataFile.Header().LocaleLanguage,
                                Table->DataFile.Header().LocaleSort);
  try {
    const storage::TSortResult result = sorter.Finish();
    // With no kept rows, every slot was written by the sorter, so the index can be rebuilt from
    // the row count alone. Kept rows may have another state or auto-increment value, so the
    // records are then read from the file.
    if (result.KeptRows == 0) {
      TRenumberedRecords records(result.RowCount);
      maintenance.RebuildDeletedList(records);
    } else {
      TDataFileRecordSource records(Table->DataFile);
      maintenance.RebuildDeletedList(records);
    }
    Table->WriteBuffers(false, true);
  } catch (...) {
    // Half-written slots must not pass for rows.
    try {
      // The fallback leaves a table of no rows: the cached records go first, then the record count
      // is set to 0 and the deleted-records index is rebuilt from an empty source.
      Table->DataFile.DropCachedRecords();
      Table->DataFile.WriteAt(Table->DataFile.SlotOffset(1), nullptr, 0);
      Table->DataFile.RecordsRewritten(0);
      TRenumberedRecords none(0);
      maintenance.RebuildDeletedList(none);
      Table->WriteBuffers(false, true);
    } catch (...) {
      // The first failure is the one to report.
    }
    // The cursor is brought in line with the table even after a failure, since its counters and
    // view still describe the rows from before. The throw then passes on the sorter's error, not
    // one from the fallback.
    RefreshCounters();
    RebuildView();
    throw;
  }
  RefreshCounters();
  RebuildView();
  First();
}

void TDataCursor::SortRecords(storage::TSortRequest request) {
  RequireOpen();
  if (!storage::CheckSortRecords(Exclusive, Table->HasPrimaryIndex(), Table->IndexFile.SecondaryCount(), TableName,
                                 Directory.DisplayName()))
    return;
  request.SetRecordCount = [this](std::int32_t count) { Table->IndexFile.SetRecordCount(count); };
  // Sorts in one call, with no sorter for the caller to finish. The index rebuild, the buffer
  // write and the view must follow in this order, as each builds on the new row numbers.
  Table->DataFile.SortRecords(request);
  // Every row has a new number and auto-increment value: the deleted-records index anew.
  TIndexMaintenance maintenance(Table->IndexFile, Table->DataFile.Fields(), Table->DataFile.Header().LocaleLanguage,
                                Table->DataFile.Header().LocaleSort);
  TDataFileRecordSource records(Table->DataFile);
  maintenance.RebuildDeletedList(records);
  Table->WriteBuffers(false, true);
  RefreshCounters();
  RebuildView();
  First();
}

TDataCursor::~TDataCursor() {
  try {
    Close();
  } catch (...) {
    // A cursor going away cannot report; the directory still holds the table for others.
  }
}

// --- Errors and flags -----------------------------------------------------------------------

void TDataCursor::Raise(TEngineErrorCode code, const std::string& indexName) const {
  RaiseTableError(code, TableName, Directory.DisplayName(), {}, indexName);
}

// Code 0 stands for success and returns normally, so a status can be passed in without a test.
void TDataCursor::RaiseError(TEngineErrorCode code) const {
  if (code != 0) Raise(code);
}

void TDataCursor::RaiseErrorWithText(TEngineErrorCode code, const std::string& text) const {
  RaiseEngineError(code, {}, {}, Directory.DisplayName(), TableName, {}, {}, text);
}

void TDataCursor::RequireClosed() const {
  if (IsOpen_) Raise(KORVEL_TABLEOPEN);
}

void TDataCursor::RequireOpen() const {
  // The component layer refuses operations on a closed cursor; reaching here is a bug.
  if (!IsOpen_) Raise(KORVEL_NOCURRREC);
}

void TDataCursor::SetTableName(const std::string& name) {
  RequireClosed();
  std::string base = name;
  // Cuts at the last slash of either kind, so data/orders and data\orders both leave orders. The
  // name kept is at most 255 characters long.
  const auto separator = base.find_last_of("/\\");
  if (separator != std::string::npos) base.erase(0, separator + 1);
  TableName = storage::TableBaseName(base).substr(0, 255);
}

// In these setters the check runs before the assignment, so a call on an open cursor raises and
// leaves the flag unchanged.
void TDataCursor::SetExclusive(bool on) { RequireClosed(), Exclusive = on; }
// Two copies are kept because opening can raise ReadOnly for a table that cannot be written. Close
// puts back the requested value.
void TDataCursor::SetReadOnly(bool on) { RequireClosed(), ReadOnly = RequestedReadOnly = on; }
void TDataCursor::SetInMemory(bool on) { RequireClosed(), InMemory = on; }
void TDataCursor::SetTemporary(bool on) { RequireClosed(), Temporary = on; }
void TDataCursor::SetQueryResult(bool on) { RequireClosed(), QueryResult = on; }
void TDataCursor::SetSqlSource(bool on) { RequireClosed(), SqlSource = on; }

// --- Opening and closing --------------------------------------------------------------------

void TDataCursor::Open() {
  if (IsOpen_) return;
  storage::TOpenTableRequest request;
  request.InMemory = InMemory;
  request.Exclusive = Exclusive;
  request.IsClone = IsClone;
  request.Temporary = Temporary;
  request.SqlSource = SqlSource;
  request.QueryResult = QueryResult;
  TDataTable* table = nullptr;
  std::int16_t status = 0;
  try {
    status = Directory.OpenTable(TableName, request, table);
  } catch (const EKORVELEngineError& error) {
    // The file layer names the file; the cursor's callers know the table by its name.
    RaiseEngineError(error.ErrorCode(), error.ErrorServerName(), error.ErrorUserName(), Directory.DisplayName(),
                     TableName, error.ErrorFieldName(), error.ErrorIndexName(), error.ErrorDetail());
  }
  // A negative status is an error code with its sign turned: -5 is raised as code 5.
  if (status < 0) Raise(TEngineErrorCode(-status));
  Table = table;
  // Must be set before OpenTable runs. If that fails, Close would otherwise return at its first
  // line and the table would stay open in the directory.
  IsOpen_ = true;
  try {
    OpenTable();
  } catch (...) {
    try {
      Close();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
}

void TDataCursor::OpenTable() {
  if (Table->ReadOnly || Table->ReadOnlyMedia) ReadOnly = true;
  ReadOnlyMedia = Table->ReadOnlyMedia;

  // The headers are checked by the first opener only; later cursors share the table already
  // opened. The check is also left out when the open transaction has already written the header.
  if (Table->OpenCount == 1 && !(Table->InTransaction && Table->HeaderWritten)) {
    // Remembers whether the read lock was there before, so that only a lock taken here is given
    // back and an outer holder keeps its own.
    const bool held = Table->ReadLocked;
    Table->BeginRead();
    const bool taken = !held && Table->ReadLocked;
    try {
      Table->DataFile.VerifyHeader();
      // An index file just created for a lost one is rebuilt below, not checked.
      if (!Table->IndexRebuildNeeded) Table->IndexFile.VerifyHeader(IndexFieldInfos(Table->DataFile.Fields()));
      if (Table->BlobFile.IsOpen) Table->BlobFile.VerifyHeader();
    } catch (...) {
      if (taken) Table->EndRead();
      throw;
    }
    if (taken) Table->EndRead();
  }

  if (Table->DataFile.IsEncrypted()) CheckPassword(Table->DataFile.GetPassword(), true);

  // The locale must be known before SelectIndex, which builds the key comparison from these two
  // values.
  LanguageId = Table->DataFile.Header().LocaleLanguage;
  SortId = Table->DataFile.Header().LocaleSort;
  Fields.LoadFieldDescriptors();

  Navigation.ResetForOpen(GetRecordSize());
  Ranges.ResetOrdinals(GetTotalRecordCount());

  if (Table->IndexRebuildNeeded) {
    RebuildLostIndexes(*Table);
    Table->IndexRebuildNeeded = false;
  }
  RefreshCounters();

  // An SQL source starts in natural order, any other cursor on the primary slot. That slot counts
  // as natural order too when the table has no primary key, and the view then needs its bitmap.
  SelectIndex(SqlSource ? NaturalOrder : PrimarySlot);
  // Done a second time because rebuilding lost indexes may have changed the record count since the
  // first.
  Ranges.ResetOrdinals(GetTotalRecordCount());
  if (IsNaturalOrder()) {
    Navigation.SetViewBitmapActive(true);
    RebuildView();
  }
  First();
}

void TDataCursor::CheckPassword(const std::string& password, bool encrypted) {
  if (!encrypted) return;
  storage::TDataSession& session = Directory.Session();
  // The callback is expected to add a password to the session and return true. It is asked again
  // until the right one is there; a missing callback or a false answer ends the loop with an
  // error.
  while (!session.HasPassword(password)) {
    if (!PasswordCallback || !PasswordCallback()) Raise(KORVEL_NOTSUFFTABLERIGHTS);
  }
}

void TDataCursor::Close(bool discard) {
  if (!IsOpen_) return;
  Changes.CloseChanges();
  Text.Close();
  // A read lock still held by an unfinished operation is given back while Table is still set,
  // since the pointer is cleared further down.
  if (OperationReadLock && Table) {
    OperationReadLock = false;
    Table->EndRead();
  }
  OperationDepth = 0;
  Filters.Clear();
  Navigation.Clear();
  Ranges.Clear();
  // The tree was built on the Keys object, so it goes first.
  Tree_.reset();
  Keys.reset();
  TDataTable* table = Table;
  Table = nullptr;
  IsOpen_ = false;
  Fields.Clear();
  IndexNumber = NaturalOrder;
  IndexName.clear();
  KeySize = 0;
  IndexFieldCount = 0;
  // Raised for that table only: the next open asks again.
  ReadOnly = RequestedReadOnly;
  // The directory is told last, when the cursor is already reset. If this raises, the cursor is
  // closed all the same and a second Close does nothing.
  const std::int16_t status = Directory.CloseTable(table, discard, SqlSource, QueryResult);
  if (status < 0) Raise(TEngineErrorCode(-status));
}

// --- Header values --------------------------------------------------------------------------

TTableHeaderInfo TDataCursor::GetTableHeaderInfo() {
  TTableHeaderInfo info;
  storage::TDataFileHeader header;
  // An open cursor answers from the header in memory, with its own locale values. A closed one
  // reads the file on every call and must pass the password check before anything is returned.
  if (IsOpen_) {
    header = Table->DataFile.Header();
    header.LocaleLanguage = LanguageId;
    header.LocaleSort = SortId;
  } else {
    try {
      header = storage::ReadTableHeaderInfo(Directory.Path() + TableName + ".DAT", InMemory);
    } catch (const EKORVELEngineError& error) {
      Raise(error.ErrorCode());
    }
    CheckPassword(header.Password, header.Encrypted);
  }
  info.BlobBlockSize = header.BlobBlockSizeOf();
  info.LanguageId = header.LocaleLanguage;
  info.SortId = header.LocaleSort;
  info.UserMajorVersion = header.UserMajorVersion;
  info.UserMinorVersion = header.UserMinorVersion;
  info.Description = header.Description;
  info.Encrypted = header.Encrypted;
  info.Password = header.Encrypted ? header.Password : std::string();
  return info;
}

std::uint32_t TDataCursor::GetBlobBlockSize() { return GetTableHeaderInfo().BlobBlockSize; }
std::uint32_t TDataCursor::GetBlobDataSize() { return GetBlobBlockSize() - 18; }
std::uint16_t TDataCursor::GetLanguageId() { return GetTableHeaderInfo().LanguageId; }
std::uint16_t TDataCursor::GetSortId() { return GetTableHeaderInfo().SortId; }
std::uint16_t TDataCursor::GetUserMajorVersion() { return GetTableHeaderInfo().UserMajorVersion; }
std::uint16_t TDataCursor::GetUserMinorVersion() { return GetTableHeaderInfo().UserMinorVersion; }
std::string TDataCursor::GetDescription() { return GetTableHeaderInfo().Description; }
bool TDataCursor::IsEncrypted() { return GetTableHeaderInfo().Encrypted; }
std::string TDataCursor::GetTablePassword() { return GetTableHeaderInfo().Password; }

// --- Indexes --------------------------------------------------------------------------------

TIndexDescriptor TDataCursor::GetIndexDescriptor(std::uint8_t slot) const {
  RequireOpen();
  // Tested before the slot range, so natural order gives an empty descriptor instead of an error.
  if (slot == NaturalOrder) return {};
  if (slot >= IndexSlotCount) Raise(KORVEL_INVALIDINDEXNAME);
  return Table->IndexFile.GetIndexDescriptor(slot);
}

std::uint8_t TDataCursor::GetIndexCount() const {
  RequireOpen();
  return Table->IndexFile.SecondaryCount();
}

bool TDataCursor::IsNaturalOrder() const {
  // A primary slot without a key counts as natural order although IndexNumber still names the
  // slot. Code that needs to know whether a tree exists must ask this method, not compare the
  // number.
  return IndexNumber == NaturalOrder || (IndexNumber == PrimarySlot && Table && Table->IndexFile.NoPrimaryKey());
}

void TDataCursor::SelectIndex(std::uint8_t number) {
  // With three secondary indexes, the numbers 0 to 3 pass, besides natural order and the deleted
  // and text slots. The test comes before any reset, so a bad number leaves the current selection
  // intact.
  const bool valid = number == NaturalOrder || number <= Table->IndexFile.SecondaryCount() ||
                     number == DeletedSlot || number == TextSlot;
  if (!valid) Raise(KORVEL_INVALIDINDEXNAME);
  Tree_.reset();
  Keys.reset();
  IndexNumber = number;
  IndexName.clear();
  KeySize = 0;
  IndexFieldCount = 0;
  Descending = Unique = false;
  FieldDescending.fill(false);
  IndexFields.fill(0);
  if (number == NaturalOrder) return;
  const TIndexDescriptor descriptor = Table->IndexFile.GetIndexDescriptor(number);
  IndexName = descriptor.Name();
  IndexFieldCount = descriptor.FieldCount();
  Descending = descriptor.Descending();
  Unique = descriptor.Unique();
  for (std::size_t i = 0; i < MaxIndexFields; ++i) {
    FieldDescending[i] = descriptor.FieldDescending(i);
    IndexFields[i] = descriptor.FieldNumber(i);
  }
  // For a primary slot without a key the descriptor values are filled in, but Keys and Tree_ stay
  // null and KeySize stays 0.
  if (IsNaturalOrder()) return;
  Keys = std::make_unique<TKeys>(MakeKeyLayout(number, descriptor, GetFieldDescriptors()), LanguageId, SortId);
  KeySize = std::uint16_t(Keys->KeySize());
  Tree_ = std::make_unique<TIndexTree>(Table->IndexFile, *Keys, this);
}

// Must not be called in natural order, where there is no tree to refer to.
TIndexTree& TDataCursor::Tree() { return *Tree_; }

std::uint32_t TDataCursor::IndexKeyCount() {
  const std::uint32_t count = Tree().KeyCount();
  CheckRestart();
  return count;
}

void TDataCursor::SwitchToIndex(const std::string& name) {
  RequireOpen();
  // In natural order IndexName is empty, so without the first test a blank name would seem to be
  // selected already and the cursor would stay unordered.
  if (IndexNumber != NaturalOrder && storage::SameText(storage::TrimBlanks(name), IndexName)) return;
  const int slot = Table->IndexFile.FindIndex(name);
  if (slot < 0) Raise(KORVEL_INVALIDINDEXNAME, name);
  SwitchToIndexNumber(std::uint8_t(slot));
}

// Puts the cursor back in a usable state after the set of indexes changed. The range is dropped
// because its stored keys fit the layout of the former index, and the cursor ends on the first
// record instead of its old place.
void TDataCursor::ReturnToIndex(std::uint8_t number) {
  SelectIndex(number);
  Ranges.Remove();
  // The slots may hold other indexes now.
  Filters.Reanalyse();
  Navigation.SetViewBitmapActive(IsNaturalOrder() || Navigation.GetActiveFilterCount() > 0);
  RebuildView();
  First();
}

void TDataCursor::AddIndex(const TIndexDescriptor& descriptor) {
  RequireOpen();
  if (!Exclusive) Raise(KORVEL_NEEDEXCLACCESS);
  if (ReadOnly) Raise(KORVEL_OSEACCES);
  const std::uint8_t previous = IndexNumber;
  BeginWriteOperation();
  try {
    TIndexMaintenance& maintenance = Changes.Maintenance();
    // The maintenance object outlives this call, so the guard clears its callback on every way
    // out, a failed build included.
    struct TProgress {
      TIndexMaintenance& Maintenance;
      ~TProgress() { Maintenance.Progress = nullptr; }
    } progress{maintenance};
    maintenance.Progress = ProgressCallback;
    TDataFileRecordSource records(Table->DataFile);
    // A failed build takes its descriptor and pages out again itself.
    maintenance.AddIndex(descriptor, records);
    Table->IndexFile.MarkHeaderModified();
  } catch (...) {
    // The write is ended and the former index selected again after a failure too. An error in
    // these steps is swallowed so that the build's own error reaches the caller.
    try {
      EndWriteOperation();
      ReturnToIndex(previous);
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  EndWriteOperation();
  ReturnToIndex(previous);
}

void TDataCursor::DeleteIndex(const std::string& name) {
  RequireOpen();
  if (!Exclusive) Raise(KORVEL_NEEDEXCLACCESS);
  if (ReadOnly) Raise(KORVEL_OSEACCES);
  const int slot = Table->IndexFile.FindIndex(name);
  // A table without a primary key still has the primary slot, so finding the slot is not enough:
  // there would be no index to drop.
  if (slot < 0 || (slot == PrimarySlot && Table->IndexFile.NoPrimaryKey())) Raise(KORVEL_INVALIDINDEXNAME, name);
  BeginWriteOperation();
  try {
    Changes.Maintenance().DeleteIndexNumber(std::uint8_t(slot), true);
    Table->IndexFile.MarkHeaderModified();
  } catch (...) {
    try {
      EndWriteOperation();
      ReturnToIndex(PrimarySlot);
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  EndWriteOperation();
  // The slots behind the dropped one moved down: the cursor's own index may be another now.
  ReturnToIndex(PrimarySlot);
}

// --- Cloning --------------------------------------------------------------------------------

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
  RequireOpen();
  return Run([&] {
    auto clone = std::make_unique<TDataCursor>(Directory);
    clone->TableName = TableName;
    clone->Exclusive = Exclusive;
    // Only the clone of an exclusive cursor is marked. Its open request asks for exclusive use of
    // a table that is already held that way, and the mark tells the directory so.
    clone->IsClone = Exclusive;
    // Takes the requested value, not the current one, which opening may have raised. The clone's
    // own Open works out the rest from the table.
    clone->ReadOnly = clone->RequestedReadOnly = RequestedReadOnly;
    clone->InMemory = InMemory;
    clone->QueryResult = QueryResult;
    clone->SqlSource = SqlSource;
    clone->PasswordCallback = PasswordCallback;
    clone->ProgressCallback = ProgressCallback;
    clone->Open();
    Fields.CopyTo(*clone);
    // The index comes before the range, because the copied bounds are stored keys that make sense
    // only in the layout of the same index.
    clone->SwitchToIndexNumber(IndexNumber);
    if (Ranges.Active() && !clone->IsNaturalOrder()) {
      clone->Ranges.CopyBounds(Ranges);
      clone->RebuildView();
    }
    Filters.CopyTo(*clone);
    // The edges are copied as edges, since the flags say more than the record under the cursor. If
    // the original's record cannot be reached in the clone, it starts at the first one.
    if (AtBOF()) {
      clone->First();
    } else if (AtEOF()) {
      clone->Last();
    } else if (clone->GotoCursorRecord(*this) != 0) {
      clone->First();
    }
    return clone;
  });
}

}  // namespace korvel::index
