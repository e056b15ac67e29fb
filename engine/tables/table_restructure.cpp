/*
 * Changes a table to a new definition by one of three routes: storing properties in place,
 * rebuilding changed index trees, or copying the records into a new table that takes the old one's
 * place. TTableRestructure checks the request, opens the old table exclusively, lets
 * DecideTableChange pick the route, and holds what the steps share: the old cursor, both
 * definitions, the field map and the loss reporter. A record that cannot be carried over goes to
 * the loss callback, which may stop the run; a file-layer failure ends it by exception. The
 * rewrite falls back by removing its work files, the rebuild by restoring the index file's copy.
 */
#include "engine/tables/table_restructure.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"
#include "engine/tables/table_definition_validation.h"

namespace korvel::index {
namespace {

using storage::TDataLossReason;
using storage::TFieldDescriptor;

//! True for the failures of the file layer itself: after one of them a copy cannot be trusted,
//! so it ends the restructure instead of counting as one record's loss.
bool IsFileFailure(TEngineErrorCode code) {
  // The second part is a range test and depends on the order of the error enumeration: a
  // file-layer code placed outside KORVEL_OSENOENT to KORVEL_OSUNKNOWN would be counted as the
  // loss of one record, and the copy would go on.
  return code == KORVEL_READERR || code == KORVEL_WRITEERR || code == KORVEL_HEADERCORRUPT ||
         (code >= KORVEL_OSENOENT && code <= KORVEL_OSUNKNOWN);
}

// Runs one clean-up step and swallows whatever it throws. Callers wrap each step in a call of its
// own, so that a failed discard does not keep the close or the restore after it from running.
template <typename F>
void Quietly(F&& step) {
  try {
    step();
  } catch (...) {
    // Clean-up after a failure: the first failure is the one to report.
  }
}

//! Copies slot `recordNo` of the data file into `image` (zero-padded); true when it is live.
bool ReadSlot(storage::TDataFile& file, std::int32_t recordNo, std::vector<std::uint8_t>& image) {
  // The caller sizes `image` and reuses it from slot to slot, so the zeroing clears the previous
  // record's bytes wherever the stored image is shorter than the buffer.
  std::fill(image.begin(), image.end(), 0);
  storage::TRecord* record = nullptr;
  file.GetRecord(nullptr, recordNo, record);
  std::memcpy(image.data(), record->Image(), std::min(image.size(), record->ImageSize()));
  file.ReleaseRecord(record);
  return image[storage::RecSlotState] != storage::SlotDeleted;
}

//! The loss a failed insert of a copied record stands for, with its text.
std::pair<TDataLossReason, std::string> LossOf(const EKORVELEngineError& error) {
  // Callers rule out file failures first, so the default branch stands for a record refused for
  // some other reason, with no field or index name to give.
  switch (error.ErrorCode()) {
    case KORVEL_KEYVIOL:
      return {storage::dlKeyViolation, error.ErrorIndexName()};
    case KORVEL_REQDERR:
    case KORVEL_MINVALERR:
    case KORVEL_MAXVALERR:
      return {storage::dlValidation, error.ErrorFieldName()};
    default:
      return {storage::dlWriteError, {}};
  }
}

// The tree of one index slot with the keys it was built for.
struct TSlotTree {
  std::uint8_t Slot = 0;
  std::string Name;
  // Held by pointer so that the keys stay at one address when a TSlotTree moves into or within a
  // vector. Tree is built from *Keys and, being declared after it, is destroyed before it.
  std::unique_ptr<TKeys> Keys;
  std::unique_ptr<TIndexTree> Tree;
};

// Uses the slot's descriptor as the index file holds it at the time of the call, so in a rebuild
// the trees must be made after StoreDescriptors has written the new descriptors.
TSlotTree MakeSlotTree(TIndexFile& file, std::uint8_t slot, const std::vector<TFieldDescriptor>& fields,
                       const storage::TDataFileHeader& header) {
  TSlotTree tree;
  tree.Slot = slot;
  const TIndexDescriptor descriptor = file.GetIndexDescriptor(slot);
  tree.Name = descriptor.Name();
  tree.Keys = std::make_unique<TKeys>(MakeKeyLayout(slot, descriptor, fields), header.LocaleLanguage, header.LocaleSort);
  tree.Tree = std::make_unique<TIndexTree>(file, *tree.Keys);
  return tree;
}

// One object serves one run: Run opens Old, fills Current and may change Next, and nothing sets
// them back.
class TTableRestructure {
public:
  TTableRestructure(storage::TDataDirectory& directory, const storage::TMaintenanceCursor& cursor,
                    storage::TTableDefinition definition, const TAlterTableOptions& options)
      : Directory(directory), Cursor(cursor), Next(std::move(definition)), Options(options),
        Losses(options.DataLoss), Database(directory.DisplayName()) {}

  TAlterTableResult Run();

private:
  [[noreturn]] void Raise(TEngineErrorCode code) const { RaiseTableError(code, Cursor.TableName, Database); }
  void OpenOld();
  // The index backup and restore need a cursor with an open table, but Cursor.Table is null during
  // a run because Run refuses anything else. This copy carries the table that Old has open and is
  // marked exclusive.
  storage::TMaintenanceCursor OpenCursorOf(storage::TDataTable* table) const {
    storage::TMaintenanceCursor open = Cursor;
    open.Exclusive = true;
    open.Table = table;
    return open;
  }

  // Builds the new table under a work name, copies the records, closes both tables and swaps the
  // files. False means the loss callback stopped the copy; the work files are then removed and the
  // old table's files have not been renamed.
  bool FullRewrite();
  //! Copies every live slot of the old table into `target`; false when stopped.
  bool CopyRecords(TDataCursor& target);
  //! Copies old field `from` of `source` into new field `to` of `record`; false when stopped.
  bool CopyValue(std::uint16_t from, std::vector<std::uint8_t>& source, std::uint16_t to, TDataCursor& target,
                 std::vector<std::uint8_t>& record);
  //! Moves the new table's files (`workName` in the table's directory) in place of the old
  //! table's, which go to backups or away; a failure puts every file back where it was.
  void ReplaceOldTable(const std::string& workName);
  //! Deletes whatever files and backups `workName` has, quietly.
  void RemoveWorkFiles(const std::string& workName) const {
    storage::RemoveTableFiles(Directory.Path(), workName, Cursor.InMemory);
  }

  bool RebuildIndexes();
  //! Drops, adds and replaces descriptors so that the index file holds the new definition.
  void StoreDescriptors(const storage::TIndexChanges& changes);
  //! Keys every live record into the changed indexes; false when stopped. `offending` gets
  //! the records that could not be keyed, to be deleted once the rebuild completes.
  bool KeyRecords(const storage::TIndexChanges& changes, std::vector<std::int32_t>& offending);
  //! Deletes records whose keys are in every unchanged index but in none of the changed ones.
  void DeleteOffending(const storage::TIndexChanges& changes, const std::vector<std::int32_t>& offending);

  storage::TDataDirectory& Directory;
  storage::TMaintenanceCursor Cursor;
  storage::TTableDefinition Next;
  storage::TTableDefinition Current;
  // A reference to the caller's options, which must outlive this object; AlterTable builds the
  // object and runs it within one call.
  const TAlterTableOptions& Options;
  storage::TDataLossReporter Losses;
  std::string Database;
  // Opened by OpenOld. FullRewrite closes it itself, because the files cannot be swapped while
  // open; the other routes leave the close to Run.
  std::unique_ptr<TDataCursor> Old;
  //! Old field number (1-based) -> new field number, 0 when no new field takes its values.
  std::vector<std::uint16_t> FieldMap;
};

// The read-only flag belongs to the shared table, so it can be tested only once the cursor is
// open. The cursor is closed here before the error is raised, because Run calls this outside its
// try block.
void TTableRestructure::OpenOld() {
  Old = std::make_unique<TDataCursor>(Directory);
  Old->SetTableName(Cursor.TableName);
  Old->SetInMemory(Cursor.InMemory);
  Old->SetExclusive(true);
  if (Options.Password) Old->SetPasswordCallback(Options.Password);
  Old->Open();
  if (Old->GetTable()->ReadOnly) {
    Old->Close();
    Raise(KORVEL_OSEACCES);
  }
}

TAlterTableResult TTableRestructure::Run() {
  // The checks of the cursor and of the definition come before OpenOld, so a refused request never
  // opens the table.
  if (Cursor.Table) Raise(KORVEL_TABLEOPEN);
  if (!Cursor.Exclusive) Raise(KORVEL_NEEDEXCLACCESS);
  if (Cursor.ReadOnly) Raise(KORVEL_OSEACCES);
  storage::ValidateTableDefinition(Next, Cursor.TableName, Database);
  storage::ValidateIndexCompression(Next, Cursor.TableName, Database);
  // Through a cursor, so that an encrypted table is changed only by one who knows its password.
  OpenOld();
  TAlterTableResult result;
  try {
    storage::TDataTable& table = *Old->GetTable();
    // -1 asks to keep the table's own counter. It is resolved before any route starts, since the
    // rewrite creates the new table from Next and compares the final counter with it. With a
    // stored counter of 57, -1 becomes 57, while any other value stays as given.
    if (Next.LastAutoInc == -1) Next.LastAutoInc = table.DataFile.Header().LastAutoInc;
    Current = storage::ReadTableDefinition(table);
    result.Change = storage::DecideTableChange(Current, Next, Cursor.TableName, Database);
    switch (result.Change) {
      case storage::tcFullRewrite:
        try {
          result.Completed = FullRewrite();
        } catch (const EKORVELEngineError& error) {
          // The new table lives under a made-up name in the work directory; callers know the
          // table they restructure.
          RaiseEngineError(error.ErrorCode(), error.ErrorServerName(), error.ErrorUserName(), Database,
                           Cursor.TableName, error.ErrorFieldName(), error.ErrorIndexName(), error.ErrorDetail());
        }
        // FullRewrite has closed Old whether it completed or was stopped, and the new table was
        // created from Next. So this route skips ApplyTableProperties and the close below, and
        // `table` must not be used any more.
        return result;
      case storage::tcIndexRebuild:
        result.Completed = RebuildIndexes();
        break;
      // Nothing on this path sets Completed, so its initial value in TAlterTableResult decides
      // whether the properties are stored below.
      case storage::tcPropertiesOnly:
        break;
    }
    // A stopped rebuild has put the old index file back, so the new names and properties must not
    // be stored on top of it.
    if (result.Completed) storage::ApplyTableProperties(table, Next);
  } catch (...) {
    // FullRewrite may already have closed Old on its way out, hence the test. The buffers are
    // discarded before the close, and both steps are quiet so that the original exception is the
    // one rethrown.
    if (Old && Old->IsOpen()) {
      Quietly([&] { Old->GetTable()->DiscardBuffers(); });
      Quietly([&] { Old->Close(); });
    }
    throw;
  }
  Old->Close();
  return result;
}

// --- Full rewrite ---------------------------------------------------------------------------

bool TTableRestructure::FullRewrite() {
  storage::TDataSession& session = Directory.Session();
  // The new table is made beside the old one, so that moving it in is a rename within one file
  // system. A directory object of its own keeps it out of the directory's transaction.
  storage::TDataDirectory work(session, Directory.Name(), Directory.Path());
  // Takes the password out of the session on every way out, exceptions included, but only when
  // this run added it; one the session already had stays. As `guard` is declared before `target`,
  // the target cursor is destroyed before the password goes.
  struct TPasswordGuard {
    storage::TDataSession& Session;
    std::string AddedPassword;
    ~TPasswordGuard() {
      if (!AddedPassword.empty()) Session.RemovePassword(AddedPassword);
    }
  } guard{session, {}};

  const std::string newName = storage::WorkTableName(Directory.Path(), Cursor.InMemory);
  const std::string& password = Next.Data.Password;
  // The target cursor gets no password callback, so the password goes into the session before the
  // new table is created and opened.
  if (Next.Data.Encrypted && !session.HasPassword(password)) {
    session.AddPassword(password);
    guard.AddedPassword = password;
  }

  const std::vector<TFieldDescriptor>& oldFields = Old->GetTable()->DataFile.Fields();
  FieldMap.assign(oldFields.size() + 1, 0);
  for (std::size_t j = 0; j < Next.Data.Fields.size(); ++j) {
    // A new field names its source by the old field's number; 0 or a number beyond the old fields
    // means no source. With three old fields and new FieldNo values 3, 0, 1, the map gets
    // FieldMap[3] = 1, FieldMap[1] = 3 and FieldMap[2] = 0, so old field 2 has no counterpart. If
    // two new fields name the same old one, the first gets its values.
    const std::uint16_t from = Next.Data.Fields[j].FieldNo;
    if (from >= 1 && from <= oldFields.size() && FieldMap[from] == 0) FieldMap[from] = std::uint16_t(j + 1);
  }

  storage::TMaintenanceCursor created;
  created.TableName = newName;
  created.InMemory = Cursor.InMemory;
  created.Exclusive = true;
  try {
    // CreateTable takes the definition by value, so the fields it renumbers are those of a copy
    // and Next keeps the old field numbers.
    storage::CreateTable(work, created, Next, true);
  } catch (...) {
    RemoveWorkFiles(newName);
    throw;
  }

  bool completed = false;
  TDataCursor target(work);
  try {
    target.SetTableName(newName);
    target.SetInMemory(Cursor.InMemory);
    target.SetExclusive(true);
    target.Open();
    target.SwitchToIndexNumber(NaturalOrder);
    completed = CopyRecords(target);
    // Never below a value the copied records carry: the next insert would hand it out again.
    if (completed)
      target.GetTable()->DataFile.SetLastAutoInc(
          std::max(Next.LastAutoInc, target.GetTable()->DataFile.Header().LastAutoInc));
    // Both tables are closed here because ReplaceOldTable renames their files, which must not be
    // open. A stopped copy passes true, like the clean-up path below.
    target.Close(!completed);
    Old->Close();
  } catch (...) {
    Quietly([&] { target.Close(true); });
    Quietly([&] { Old->Close(); });
    RemoveWorkFiles(newName);
    throw;
  }
  if (!completed) {
    RemoveWorkFiles(newName);
    return false;
  }
  ReplaceOldTable(newName);
  return true;
}

bool TTableRestructure::CopyRecords(TDataCursor& target) {
  storage::TDataFile& file = Old->GetTable()->DataFile;
  const std::vector<TFieldDescriptor>& oldFields = file.Fields();
  // The old records' auto-increment values carry over unless they have none to give.
  bool oldHasAutoInc = false;
  bool autoIncMapped = false;
  for (std::size_t i = 0; i < oldFields.size(); ++i) {
    oldHasAutoInc = oldHasAutoInc || oldFields[i].IsAutoInc();
    if (FieldMap[i + 1] != 0 && Next.Data.Fields[FieldMap[i + 1] - 1].IsAutoInc()) autoIncMapped = true;
  }
  // True when the old table had an auto-increment field or when an old field feeds a new one. It
  // is false, for example, when a table gains its first auto-increment field and that field has no
  // source.
  target.SetAutoIncSupplied(oldHasAutoInc || autoIncMapped);

  storage::TProgressReporter progress(Directory.Session().ProgressStepPercent(), Options.Progress);
  std::vector<std::uint8_t> source(Old->GetRecordSize());
  std::vector<std::uint8_t> record(target.GetRecordSize());
  const std::int32_t slots = file.PhysicalRecordCount();
  for (std::int32_t n = 1; n <= slots; ++n) {
    if (ReadSlot(file, n, source)) {
      // The record starts from InitRecord each time, so a new field without a source, or with a
      // null one, keeps what InitRecord gave it. The old record's auto-increment value goes in
      // afterwards so that it stands.
      target.InitRecord(record.data());
      std::memcpy(record.data() + storage::RecAutoInc, source.data() + storage::RecAutoInc, 4);
      for (std::uint16_t i = 1; i <= oldFields.size(); ++i) {
        // A dropped field is reported for each live record, null or not, until the callback asks
        // to hear no more. Three live records and one dropped field give up to three reports; a
        // table without live records gives none.
        if (FieldMap[i] == 0) {
          if (!Losses.Report(storage::dlNoCounterpart, oldFields[i - 1].FieldName)) return false;
          continue;
        }
        if (!CopyValue(i, source, FieldMap[i], target, record)) {
          target.FreeBlobs(true);
          return false;
        }
      }
      try {
        target.InsertRecord(record.data(), false);
      } catch (const EKORVELEngineError& error) {
        // A file failure is rethrown at once, since FullRewrite then removes the whole work table.
        // For any other failure the blobs that CopyValue wrote ahead of the insert are freed,
        // because no record refers to them.
        if (IsFileFailure(error.ErrorCode())) throw;
        target.FreeBlobs(true);
        const auto [reason, text] = LossOf(error);
        if (!Losses.Report(reason, text)) return false;
      }
    }
    // Progress counts physical slots, deleted ones included, because that is what the loop walks:
    // slot 50 of 200 is 25 percent however many of them are live.
    progress.Advance(std::uint32_t(n), std::uint32_t(slots));
  }
  progress.Finish();
  return true;
}

bool TTableRestructure::CopyValue(std::uint16_t from, std::vector<std::uint8_t>& source, std::uint16_t to,
                                  TDataCursor& target, std::vector<std::uint8_t>& record) {
  const TFieldDescriptor& oldField = Old->GetFieldDescriptor(from);
  const TFieldDescriptor& newField = target.GetFieldDescriptor(to);
  bool isNull = false;
  // This call passes no value buffer and asks only whether the field is null. A null field is no
  // loss: the new field stays as InitRecord left it.
  Old->GetField(from, source.data(), isNull, nullptr);
  if (isNull) return true;

  // Blob to blob is copied whole through memory. A pair with a blob on only one side goes through
  // ConvertFieldValue like the other types.
  if (oldField.FieldType == storage::fldBlob && newField.FieldType == storage::fldBlob) {
    std::uint32_t size = 0;
    Old->RaiseError(Old->OpenBlob(from, source.data(), TDataCursor::bomReadOnly, size));
    std::vector<std::uint8_t> contents(size);
    std::uint32_t read = 0;
    const TEngineErrorCode readResult =
        size ? Old->ReadBlob(from, source.data(), 0, size, contents.data(), read) : TEngineErrorCode(0);
    // The result of the read is held back until the blob is closed, so that a failed read does not
    // leave it open.
    Old->CloseBlob(from, source.data());
    Old->RaiseError(readResult);
    if (read == 0) return true;
    std::uint32_t targetSize = 0;
    target.RaiseError(target.OpenBlob(to, record.data(), TDataCursor::bomReadWrite, targetSize));
    target.RaiseError(target.WriteBlob(to, record.data(), 0, read, contents.data()));
    return true;
  }

  storage::TValueBuffer value{};
  Old->GetField(from, source.data(), isNull, value.data());
  const storage::TConversionResult result = storage::ConvertFieldValue(oldField, newField, value, Options.Conversion);
  // Only crFailedNull stores null; any other result stores what ConvertFieldValue left in `value`.
  // Each result but crConverted is then reported, so a reported field is not necessarily null.
  target.PutField(to, record.data(), result == storage::crFailedNull ? nullptr : value.data());
  if (result == storage::crConverted) return true;
  return Losses.Report(storage::dlConversion, oldField.FieldName);
}

void TTableRestructure::ReplaceOldTable(const std::string& workName) {
  storage::TTableFileSwap swap(Directory.Path(), Cursor.TableName, Database, workName, Cursor.InMemory);
  // FullRewrite calls this outside its try blocks, and the swap undoes its own renames on failure.
  // RemoveWorkFiles must not be added as a clean-up here: after an undo that could not complete,
  // the work name may hold the old table's only copy.
  swap.SwapIn();
  swap.Finish(!Cursor.InMemory && !Next.NoBackup);
}

// --- Index rebuild --------------------------------------------------------------------------

bool TTableRestructure::RebuildIndexes() {
  storage::TDataTable& table = *Old->GetTable();
  const storage::TMaintenanceCursor open = OpenCursorOf(&table);
  // Stays outside the try block: if making the copy fails, the catch below must not run, as it
  // could put back an older ".IBK" in place of a good index file.
  storage::BackupIndexFile(open);
  bool completed = false;
  try {
    const storage::TIndexChanges changes = storage::CompareIndexes(Current, Next, Cursor.TableName, Database);
    StoreDescriptors(changes);
    std::vector<std::int32_t> offending;
    // KeyRecords writes only to the index file, which has a copy to go back to. Deleting the
    // offending records changes the data and blob files as well, so it waits until the callback
    // can no longer stop the run.
    completed = KeyRecords(changes, offending);
    if (completed) DeleteOffending(changes, offending);
  } catch (...) {
    Quietly([&] { table.DiscardBuffers(); });
    Quietly([&] { storage::RestoreIndexFile(open, false, true); });
    throw;
  }
  if (!completed) {
    // Nothing but the index file was written: its copy makes the table what it was.
    table.DataFile.DropCachedRecords();
    if (table.BlobFile.IsOpen) table.BlobFile.DropCachedBlocks();
    storage::RestoreIndexFile(open, false, true);
    table.DiscardBuffers();
    return false;
  }
  // The rebuilt index file is kept. The copy of the old one stays as the table's index backup
  // unless backups are not wanted or the table is in memory.
  storage::RestoreIndexFile(open, true, Next.NoBackup || Cursor.InMemory);
  return true;
}

void TTableRestructure::StoreDescriptors(const storage::TIndexChanges& changes) {
  storage::TDataTable& table = *Old->GetTable();
  TIndexFile& file = table.IndexFile;
  const std::vector<TFieldDescriptor>& fields = table.DataFile.Fields();
  const storage::TDataFileHeader& header = table.DataFile.Header();
  TIndexMaintenance maintenance(file, fields, header.LocaleLanguage, header.LocaleSort);

  const std::uint8_t count = file.SecondaryCount();
  const std::size_t wanted = Next.SecondaryIndexes.size();
  // Works from the last slot down, so the slots still to be removed keep their numbers. With 5 old
  // indexes and 3 wanted, slots 5 and 4 go, slots 1 to 3 are compared and nothing is added; with 2
  // old and 4 wanted, slots 1 and 2 are compared and 3 and 4 added.
  for (std::uint8_t slot = count; slot > wanted; --slot) maintenance.DeleteIndexNumber(slot, true);
  for (std::uint8_t slot = 1; slot <= std::min<std::size_t>(count, wanted); ++slot) {
    if (!changes.Slots[slot]) continue;
    // The tree keyed under the old descriptor goes before the new descriptor is stored; KeyRecords
    // then fills the slot from the records.
    maintenance.DeleteIndexNumber(slot, false);
    file.PutIndexDescriptor(slot, Next.SecondaryIndexes[slot - 1]);
  }
  const std::vector<TIndexFieldInfo> infos = IndexFieldInfos(fields);
  for (std::size_t slot = count + 1; slot <= wanted; ++slot) file.AddSecondaryIndex(Next.SecondaryIndexes[slot - 1], infos);

  // KeyRecords asks the index file, not Next, whether there is a primary key, so what is stored
  // here decides whether a primary tree is built.
  if (changes.Slots[PrimarySlot]) {
    maintenance.DeleteIndexNumber(PrimarySlot, false);
    if (Next.NoPrimaryKey) {
      file.PutIndexDescriptor(PrimarySlot, Next.PrimaryIndex);
      file.SetNoPrimaryKey(true);
    } else {
      file.DefinePrimaryIndex(Next.PrimaryIndex);
    }
  }
  if (changes.Slots[TextSlot]) {
    maintenance.DeleteIndexNumber(TextSlot, false);
    // The text index keeps its own name, key size and compression, as at creation.
    TIndexDescriptor text = file.GetIndexDescriptor(TextSlot);
    text.SetDescending(Next.TextIndex.Descending());
    text.SetCaseInsensitive(Next.TextIndex.CaseInsensitive());
    text.SetUnique(Next.TextIndex.Unique());
    text.SetFieldCount(Next.TextIndex.FieldCount());
    for (std::size_t i = 0; i < MaxIndexFields; ++i) {
      text.SetFieldDescending(i, Next.TextIndex.FieldDescending(i));
      text.SetFieldNumber(i, Next.TextIndex.FieldNumber(i));
    }
    file.PutIndexDescriptor(TextSlot, text);
    // Without fields the text index is switched off: its settings are left alone and KeyRecords
    // adds no words.
    if (text.FieldCount() > 0)
      file.SetTextSettings(storage::TextSettingsOf(Next.TextIndexSettings, header.LocaleLanguage, header.LocaleSort));
  }
  file.MarkHeaderModified();
}

bool TTableRestructure::KeyRecords(const storage::TIndexChanges& changes, std::vector<std::int32_t>& offending) {
  storage::TDataTable& table = *Old->GetTable();
  TIndexFile& file = table.IndexFile;
  storage::TDataFile& data = table.DataFile;
  // Both early returns mean success and make no progress call. Here there are no live records to
  // key; the one further down covers changes that only drop indexes, which StoreDescriptors has
  // already carried out.
  if (file.GetRecordCount() == 0) return true;

  std::vector<TSlotTree> trees;
  if (!file.NoPrimaryKey() && changes.Slots[PrimarySlot])
    trees.push_back(MakeSlotTree(file, PrimarySlot, data.Fields(), data.Header()));
  for (std::uint8_t slot = 1; slot <= file.SecondaryCount(); ++slot)
    if (changes.Slots[slot]) trees.push_back(MakeSlotTree(file, slot, data.Fields(), data.Header()));
  TIndexMaintenance text(file, data.Fields(), data.Header().LocaleLanguage, data.Header().LocaleSort);
  TTextKeySource* textKeys = Options.TextKeys ? Options.TextKeys : &Old->TextKeys();
  text.TextKeySource = textKeys;
  const bool textChanged = changes.Slots[TextSlot] && file.GetIndexDescriptor(TextSlot).FieldCount() > 0;
  if (trees.empty() && !textChanged) return true;

  storage::TProgressReporter progress(Directory.Session().ProgressStepPercent(), Options.Progress);
  std::vector<std::uint8_t> image(Old->GetRecordSize());
  std::vector<std::uint8_t> key(kMaxKeySize);
  std::vector<TIndexMaintenance::TKeyBytes> wordKeys;
  const std::int32_t slots = data.PhysicalRecordCount();
  for (std::int32_t n = 1; n <= slots; ++n) {
    if (ReadSlot(data, n, image)) {
      const TSlotTree* violated = nullptr;
      // Each changed tree is probed before any key goes in, so a violating record leaves nothing
      // to undo. Slots are read in ascending order and the first holder of a key keeps it: if
      // slots 4 and 9 build the same key, 4 is keyed and 9 becomes offending.
      for (const TSlotTree& tree : trees) {
        tree.Keys->BuildKey(image.data(), key.data());
        if (tree.Tree->KeyExists(key.data())) {
          violated = &tree;
          break;
        }
      }
      if (violated) {
        offending.push_back(n);
        if (!Losses.Report(storage::dlKeyViolation, violated->Name)) return false;
      } else {
        // Declared outside the try block so that the handler can see them, and raised only after
        // an insert succeeds. If the second of three trees throws, `inserted` is 1 and only the
        // first tree's key is taken out again.
        std::size_t inserted = 0, wordsInserted = 0;
        wordKeys.clear();
        try {
          for (; inserted < trees.size(); ++inserted) {
            trees[inserted].Keys->BuildKey(image.data(), key.data());
            trees[inserted].Tree->InsertKey(key.data(), std::uint32_t(n));
          }
          if (textChanged) {
            textKeys->TextKeys(image.data(), text.Tree(TextSlot).Keys(), wordKeys);
            for (; wordsInserted < wordKeys.size(); ++wordsInserted)
              text.Tree(TextSlot).InsertKey(wordKeys[wordsInserted].data(), std::uint32_t(n));
          }
        } catch (const EKORVELEngineError& error) {
          if (IsFileFailure(error.ErrorCode())) throw;
          // The record leaves every changed index it reached, and the table with the others.
          for (std::size_t i = 0; i < inserted; ++i) {
            // `key` was last filled for another tree, so each key is built again before it is
            // deleted.
            trees[i].Keys->BuildKey(image.data(), key.data());
            trees[i].Tree->DeleteExistingKey(key.data());
          }
          for (std::size_t i = 0; i < wordsInserted; ++i) text.Tree(TextSlot).DeleteExistingKey(wordKeys[i].data());
          offending.push_back(n);
          if (!Losses.Report(storage::dlWriteError, {})) return false;
        }
      }
    }
    progress.Advance(std::uint32_t(n), std::uint32_t(slots));
  }
  progress.Finish();
  return true;
}

// The offending records are absent from the changed indexes, so only the unchanged ones have keys
// to remove. Each record is copied into `image` first and its keys are built from that copy, which
// allows the slot itself to be freed last.
void TTableRestructure::DeleteOffending(const storage::TIndexChanges& changes,
                                        const std::vector<std::int32_t>& offending) {
  if (offending.empty()) return;
  storage::TDataTable& table = *Old->GetTable();
  TIndexFile& file = table.IndexFile;
  storage::TDataFile& data = table.DataFile;
  std::vector<TSlotTree> trees;
  if (!file.NoPrimaryKey() && !changes.Slots[PrimarySlot])
    trees.push_back(MakeSlotTree(file, PrimarySlot, data.Fields(), data.Header()));
  for (std::uint8_t slot = 1; slot <= file.SecondaryCount(); ++slot)
    if (!changes.Slots[slot]) trees.push_back(MakeSlotTree(file, slot, data.Fields(), data.Header()));
  TSlotTree deleted = MakeSlotTree(file, DeletedSlot, data.Fields(), data.Header());

  std::vector<std::uint8_t> image(Old->GetRecordSize());
  std::vector<std::uint8_t> key(kMaxKeySize);
  std::array<std::uint8_t, kDeletedKeySize> oldKey{}, newKey{};
  bool blobsFreed = false;
  // An unchanged text index holds the record's words; they go while its memos can be read.
  const bool textKept = !changes.Slots[TextSlot] && file.GetIndexDescriptor(TextSlot).FieldCount() > 0;
  TIndexMaintenance text(file, data.Fields(), data.Header().LocaleLanguage, data.Header().LocaleSort);
  TTextKeySource* textKeys = Options.TextKeys ? Options.TextKeys : &Old->TextKeys();
  std::vector<TIndexMaintenance::TKeyBytes> wordKeys;
  for (const std::int32_t n : offending) {
    ReadSlot(data, n, image);
    if (textKept) {
      textKeys->TextKeys(image.data(), text.Tree(TextSlot).Keys(), wordKeys);
      for (const TIndexMaintenance::TKeyBytes& word : wordKeys) text.Tree(TextSlot).DeleteExistingKey(word.data());
    }
    if (table.BlobFile.IsOpen) {
      const std::span<const std::uint8_t> bytes(image.data(), data.RecordSize());
      for (const TFieldDescriptor& field : data.Fields()) {
        if (field.FieldType != storage::fldBlob || field.Calculated) continue;
        const auto reference = storage::GetBlobReference(bytes, field);
        // No reference, or a first block of 0, means that the field has no chain to free.
        if (!reference || reference->FirstBlock == 0) continue;
        std::int32_t first = std::int32_t(reference->FirstBlock);
        table.BlobFile.FreeChain(nullptr, first, reference->Stamp, false);
        blobsFreed = true;
      }
    }
    for (const TSlotTree& tree : trees) {
      tree.Keys->BuildKey(image.data(), key.data());
      tree.Tree->DeleteExistingKey(key.data());
    }
    // The record's entry in this index is replaced rather than removed: the new key differs from
    // the old one only in its flag byte, now SlotDeleted, and keeps the record number.
    BuildDeletedKey(image.data(), oldKey.data());
    newKey = oldKey;
    newKey[kDeletedKeyFlagOffset] = storage::SlotDeleted;
    deleted.Tree->ReplaceKey(oldKey.data(), newKey.data(), std::uint32_t(n));
    // The count is kept in the index file, so it has to go down once for each slot freed in the
    // data file.
    file.DecRecordCount();
    storage::TRecord* record = nullptr;
    data.GetRecord(nullptr, n, record);
    data.FreeRecord(record);
    data.ReleaseRecord(record);
  }
  if (blobsFreed) table.BlobFile.MarkChanged();
  data.MarkChanged();
}

}  // namespace

TAlterTableResult AlterTable(storage::TDataDirectory& directory, const storage::TMaintenanceCursor& cursor,
                             storage::TTableDefinition definition, const TAlterTableOptions& options) {
  TTableRestructure restructure(directory, cursor, std::move(definition), options);
  return restructure.Run();
}

TAlterTableResult AlterTable(storage::TDataDirectory& directory, const std::string& tableName,
                             storage::TTableDefinition definition, const TAlterTableOptions& options) {
  // InMemory and ReadOnly keep their false defaults and Table stays null, so this form is for a
  // table on disk that is named rather than open. Without the exclusive mark Run would raise
  // KORVEL_NEEDEXCLACCESS.
  storage::TMaintenanceCursor cursor;
  cursor.TableName = tableName;
  cursor.Exclusive = true;
  return AlterTable(directory, cursor, std::move(definition), options);
}

}  // namespace korvel::index
