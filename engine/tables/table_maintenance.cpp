/*
 * Carries out operations on whole tables: creating, emptying, renaming, deleting, saving and
 * restoring the index file, and deciding how much work a changed definition causes. Each operation
 * first checks that the cursor has the access it needs. EmptyTable builds a work table beside the
 * old one, closes the handlers and lets TTableFileSwap exchange the files by renames, which can be
 * taken back until Finish. AlterTableProperties compares the stored definition with the wanted one
 * and writes only changes that need neither a rewrite nor an index rebuild; for the others it just
 * returns the kind of change.
 */
#include "engine/tables/table_maintenance.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/storage/data_file.h"
#include "engine/tables/data_table.h"
#include "engine/storage/file_list.h"
#include "engine/values/names.h"
#include "engine/tables/table_definition_validation.h"

namespace korvel::storage {
namespace {

using index::TIndexDescriptor;

// A reference is returned, so the empty name has to be a static that outlives the call. The
// directory wins over the cursor's table when both are there.
const std::string& DisplayNameOf(const TMaintenanceCursor& cursor, const TDataDirectory* directory) {
  static const std::string none;
  if (directory) return directory->DisplayName();
  return cursor.Table ? cursor.Table->DatabaseName() : none;
}

[[noreturn]] void Raise(TEngineErrorCode code, const TMaintenanceCursor& cursor,
                        const TDataDirectory* directory = nullptr) {
  RaiseTableError(code, cursor.TableName, DisplayNameOf(cursor, directory));
}

void RequireClosed(const TMaintenanceCursor& cursor, const TDataDirectory& directory) {
  if (cursor.Table) Raise(KORVEL_TABLEOPEN, cursor, &directory);
}

void RequireExclusiveWritable(const TMaintenanceCursor& cursor, const TDataDirectory* directory) {
  if (!cursor.Exclusive) Raise(KORVEL_NEEDEXCLACCESS, cursor, directory);
  if (cursor.ReadOnly) Raise(KORVEL_OSEACCES, cursor, directory);
}

// Both the cursor and the shared table must be exclusive, because either one alone can have been
// opened with less. A cursor without a table is a mistake of the calling code, hence a logic_error
// and not an engine error.
TDataTable& RequireOpenExclusive(const TMaintenanceCursor& cursor, bool writable) {
  if (!cursor.Table) throw std::logic_error("maintenance of an open table without its shared table");
  TDataTable& table = *cursor.Table;
  if (!cursor.Exclusive || !table.Exclusive) Raise(KORVEL_NEEDEXCLACCESS, cursor);
  if (writable && (cursor.ReadOnly || table.ReadOnly)) Raise(KORVEL_OSEACCES, cursor);
  return table;
}

// Reads the data file header of a closed table; its failure carries the cursor's names.
void ReadHeaderOf(TDataDirectory& directory, const TMaintenanceCursor& cursor) {
  const std::string fileName = directory.Path() + TableBaseName(cursor.TableName) + ".DAT";
  try {
    // What was read is dropped; the point is that a missing or unreadable data file raises here,
    // before the caller deletes or renames anything.
    ReadTableHeaderInfo(fileName, cursor.InMemory);
  } catch (const EKORVELEngineError& error) {
    Raise(error.ErrorCode(), cursor, &directory);
  }
}

bool HasBlobFields(const TTableDefinition& definition) {
  for (const auto& field : definition.Data.Fields)
    if (field.FieldType == fldBlob) return true;
  return false;
}

// Covers what makes stored records or their rules differ. Field names are left out on purpose of
// the result: a field that only gets a new name still has the same shape, and the table needs no
// rewrite for it.
bool SameFieldShape(const TFieldDescriptor& a, const TFieldDescriptor& b) {
  return a.FieldNo == b.FieldNo && a.FieldType == b.FieldType && a.SubType == b.SubType &&
         a.StoredSize == b.StoredSize && a.Decimals == b.Decimals && a.Required == b.Required &&
         a.CharCase == b.CharCase && SameText(a.DefaultValue, b.DefaultValue) && SameText(a.MinValue, b.MinValue) &&
         SameText(a.MaxValue, b.MaxValue);
}

const TFieldDescriptor* FieldByNumber(const TTableDefinition& definition, std::uint16_t number) {
  for (const auto& field : definition.Data.Fields)
    if (field.FieldNo == number) return &field;
  return nullptr;
}

// Compares two descriptors of the same slot, looking up each one's field numbers in its own
// definition. An index thus also counts as changed when its descriptor is the same but a field
// under it has another type, size or number of decimals.
struct TIndexComparer {
  const TTableDefinition& Current;
  const TTableDefinition& Next;
  const std::string& Table;
  const std::string& Database;

  // Fields and flags; with `whole`, also key size and compression (the text index keeps its own).
  bool Differs(const TIndexDescriptor& current, const TIndexDescriptor& next, bool whole) const {
    if (current.Descending() != next.Descending() || current.CaseInsensitive() != next.CaseInsensitive() ||
        current.Unique() != next.Unique() || current.FieldCount() != next.FieldCount())
      return true;
    if (whole && (current.KeySize() != next.KeySize() || current.Compression() != next.Compression())) return true;
    // A difference is remembered rather than returned at once, so that the remaining field numbers
    // are still looked up and an unknown one raises.
    bool differs = false;
    for (std::size_t i = 0; i < next.FieldCount() && i < index::MaxIndexFields; ++i) {
      const std::uint16_t number = next.FieldNumber(i);
      const TFieldDescriptor* field = FieldByNumber(Next, number);
      if (!field) RaiseEngineError(KORVEL_OUTOFRANGE, {}, {}, Database, Table, std::to_string(number));
      if (number != current.FieldNumber(i) || next.FieldDescending(i) != current.FieldDescending(i)) {
        differs = true;
        continue;
      }
      const TFieldDescriptor* old = FieldByNumber(Current, number);
      // A number the current definition does not know means a new field, which is a difference as
      // well.
      if (!old || old->FieldType != field->FieldType || old->SubType != field->SubType ||
          old->StoredSize != field->StoredSize || old->Decimals != field->Decimals)
        differs = true;
    }
    return differs;
  }
};

// A table's files with the names they have as backups (and, while files are swapped, while
// the old ones wait beside the new).
struct TTableFile {
  const char* Extension;
  const char* BackupExtension;
};
inline constexpr TTableFile TableFiles[] = {
    {".DAT", DataBackupExtension}, {".IDX", IndexBackupExtension}, {".BLB", BlobBackupExtension}};

template <typename F>
void Quietly(F&& step) {
  try {
    step();
  } catch (...) {
    // Clean-up after a failure or a success: that is the outcome to report.
  }
}

// The data file closes last and opens first in ReopenHandlers, since the blob file depends on a
// value read from it.
void CloseHandlers(TDataTable& table) {
  table.IndexFile.CloseIndexFile();
  table.BlobFile.CloseFile();
  table.DataFile.CloseFile();
}

// Opens the handlers of an open table again on the files under its names; on failure none
// stays open.
void ReopenHandlers(TDataTable& table) {
  try {
    table.DataFile.OpenFile();
    table.IndexFile.OpenIndexFile();
    if (table.HasBlobFile()) {
      // The block size is kept in the data file, so that file must be open already, and the size
      // must be set before the blob file is opened with it.
      table.BlobFile.BlockSize = static_cast<std::uint16_t>(table.DataFile.BlobBlockSizeOf());
      table.BlobFile.OpenFile();
    }
  } catch (...) {
    Quietly([&] { CloseHandlers(table); });
    throw;
  }
}

// Resolving 0 first makes a definition that leaves the block size open equal to one that names the
// default, so the two do not cause a full rewrite.
std::uint32_t BlockSizeOf(const TTableDefinition& definition) {
  return definition.Data.BlobBlockSize == 0 ? DefaultBlobBlockSize : definition.Data.BlobBlockSize;
}

// Index names change in place: storing a descriptor would empty its tree.
void StoreIndexNames(index::TIndexFile& indexFile, const TTableDefinition& definition) {
  // The names are edited in a copy of the header, which is handed back only if at least one of
  // them changed; an unchanged header is not marked for writing.
  std::array<std::uint8_t, index::IndexHeaderSize> header;
  std::memcpy(header.data(), indexFile.HeaderImage(), header.size());
  const std::size_t count = std::min<std::size_t>(indexFile.SecondaryCount(), definition.SecondaryIndexes.size());
  bool changed = false;
  for (std::size_t slot = 1; slot <= count; ++slot) {
    // Descriptors lie one after another from slot 0, the primary index, which has no name and is
    // passed over. Slot 3 starts three descriptor sizes in and belongs to SecondaryIndexes[2].
    std::uint8_t* name = header.data() + index::HdrDescriptorsOffset + slot * index::IndexDescriptorSize +
                         index::IdxNameOffset;
    const std::string wanted = definition.SecondaryIndexes[slot - 1].Name();
    if (LoadShortString(name, index::IdxNameAreaSize) == wanted) continue;
    // Clearing the whole area first keeps the tail of a longer old name from staying behind a
    // shorter new one.
    std::memset(name, 0, index::IdxNameAreaSize);
    StoreShortString(name, index::IdxNameAreaSize, wanted);
    changed = true;
  }
  if (!changed) return;
  indexFile.TakeHeaderImage(header.data());
  indexFile.MarkHeaderModified();
}

}  // namespace

// The primary index is checked only if the table has one, as its descriptor is ignored otherwise.
// The text index is not checked here.
void ValidateIndexCompression(const TTableDefinition& definition, const std::string& tableName,
                              const std::string& databaseName) {
  auto check = [&](const TIndexDescriptor& descriptor, const std::string& name) {
    if (descriptor.Compression() > index::cmBoth)
      RaiseEngineError(KORVEL_INVALIDIDXDESC, {}, {}, databaseName, tableName,
                       std::to_string(descriptor.Compression()), name);
  };
  if (!definition.NoPrimaryKey) check(definition.PrimaryIndex, "Primary");
  for (const auto& secondary : definition.SecondaryIndexes) check(secondary, secondary.Name());
}

// --- Whole-table operations ----------------------------------------------------------------

void CreateTable(TDataDirectory& directory, const TMaintenanceCursor& cursor, TTableDefinition definition,
                 bool overwrite) {
  // All checks come before the first file is touched, so a definition that fails them leaves an
  // existing table of that name as it was, even with overwrite set.
  RequireExclusiveWritable(cursor, &directory);
  const std::string& database = directory.DisplayName();
  ValidateTableDefinition(definition, cursor.TableName, database);
  ValidateIndexCompression(definition, cursor.TableName, database);
  if (!overwrite && directory.TableExists(cursor.TableName, cursor.InMemory)) Raise(KORVEL_TABLEEXISTS, cursor, &directory);
  // This needs the field counts that validation computed, and must come before the files are
  // created from the definition.
  RenumberFieldsToPositions(definition);

  TDataTable* table = nullptr;
  RaiseIfFailed(directory.CreateTable(cursor.TableName, cursor.InMemory, cursor.Temporary, definition, table),
                cursor.TableName, database);
  // The text-index settings (stop words, space and include characters) are stored here, in the
  // text index's auxiliary chain, once the text index keeps them.
  const std::string blobFile = table->FileNameWith(".BLB");
  RaiseIfFailed(directory.CloseTable(table, false, false, false), cursor.TableName, database);
  // A replaced table's blob file would otherwise be taken for the new table's.
  if (!HasBlobFields(definition) && FileList().FileExists(blobFile, cursor.InMemory))
    RaiseIfFailed(FileList().DeleteFile(blobFile, cursor.InMemory), cursor.TableName, database);
}

void DeleteTable(TDataDirectory& directory, const TMaintenanceCursor& cursor) {
  RequireClosed(cursor, directory);
  ReadHeaderOf(directory, cursor);
  RaiseIfFailed(directory.DeleteTable(cursor.TableName, cursor.InMemory), cursor.TableName, directory.DisplayName());
}

void RenameTable(TDataDirectory& directory, const TMaintenanceCursor& cursor, const std::string& newName) {
  RequireClosed(cursor, directory);
  ReadHeaderOf(directory, cursor);
  RaiseIfFailed(directory.RenameTable(cursor.TableName, newName, false, cursor.InMemory), cursor.TableName,
                directory.DisplayName());
}

// The header is not read first, unlike in RenameTable, so a table whose header cannot be read can
// still be set aside here.
void RenameToBackup(TDataDirectory& directory, const TMaintenanceCursor& cursor) {
  RequireClosed(cursor, directory);
  RaiseIfFailed(directory.RenameTable(cursor.TableName, TableBaseName(cursor.TableName), true, cursor.InMemory),
                cursor.TableName, directory.DisplayName());
}

void BackupIndexFile(const TMaintenanceCursor& cursor) {
  TDataTable& table = RequireOpenExclusive(cursor, true);
  // Changes may still sit in the page cache and the header in memory; both are written out first
  // so that the copy includes them.
  table.IndexFile.FlushPages();
  table.IndexFile.WriteHeader(false);
  table.IndexFile.CopyToFile(table.FileNameWith(IndexBackupExtension));
}

// With keepCurrent set, the index file stays as it is and only the backup may be deleted.
// Otherwise the backup's contents replace the current file's while the table stays open.
void RestoreIndexFile(const TMaintenanceCursor& cursor, bool keepCurrent, bool deleteBackup) {
  TDataTable& table = RequireOpenExclusive(cursor, false);
  const std::string backup = table.FileNameWith(IndexBackupExtension);
  index::TIndexFile& indexFile = table.IndexFile;
  if (!keepCurrent) {
    // Cached pages belong to the file being replaced; none may be written over the copy.
    indexFile.DiscardPages();
    indexFile.CopyFromFile(backup);
    // The copy overwrote from the start; what the current file had beyond the copy goes.
    indexFile.BeginAccess();
    try {
      // CopyFromFile leaves the position at the end of what it copied. If the copy has 8192 bytes
      // and the current file had 12288, the write of no bytes at 8192 cuts off the last 4096.
      const std::int64_t end = indexFile.Seek(soCurrent, 0);
      indexFile.Seek(soBeginning, end);
      indexFile.WriteBuffer(nullptr, 0);
    } catch (...) {
      indexFile.EndAccess();
      throw;
    }
    indexFile.EndAccess();
    // The header in memory still describes the replaced file, so it has to be read again before
    // the index is used.
    indexFile.ReadHeader();
  }
  // This is reached only after a restore that did not throw, so a failed one leaves the backup in
  // place.
  if (deleteBackup && FileList().FileExists(backup, cursor.InMemory))
    RaiseIfFailed(FileList().DeleteFile(backup, cursor.InMemory), cursor.TableName, table.DatabaseName());
}

void EmptyTable(const TMaintenanceCursor& cursor) {
  TDataTable& table = RequireOpenExclusive(cursor, true);
  TDataDirectory& directory = table.Directory();
  const std::string path = directory.Path();
  const std::string& database = table.DatabaseName();
  // Cutting the files in place cannot be undone halfway; an empty table is built beside them
  // instead and swapped in by renames, which can.
  const TTableDefinition definition = ReadTableDefinition(table);
  // What is pending belongs to the table as it stands should the swap fail; written out, the
  // handlers can close for the renames without losing it.
  table.WriteBuffers(false, false);

  const std::string workName = WorkTableName(path, cursor.InMemory);
  try {
    // A directory object of its own keeps the work table out of the directory's transaction.
    TDataDirectory work(directory.Session(), directory.Name(), path);
    TMaintenanceCursor created;
    created.TableName = workName;
    created.InMemory = cursor.InMemory;
    created.Exclusive = true;
    CreateTable(work, created, definition, true);
  } catch (const EKORVELEngineError& error) {
    // A failed create can leave some of the work table's files behind. Their name was free when it
    // was chosen, so removing them takes nothing of the old table.
    RemoveTableFiles(path, workName, cursor.InMemory);
    // The work table's made-up name means nothing to the caller.
    RaiseEngineError(error.ErrorCode(), error.ErrorServerName(), error.ErrorUserName(), database, cursor.TableName,
                     error.ErrorFieldName(), error.ErrorIndexName(), error.ErrorDetail());
  } catch (...) {
    RemoveTableFiles(path, workName, cursor.InMemory);
    throw;
  }

  // Files are renamed only while closed; the caches are clean, so closing loses nothing.
  CloseHandlers(table);
  TTableFileSwap swap(path, cursor.TableName, database, workName, cursor.InMemory);
  try {
    swap.SwapIn();
  } catch (...) {
    // SwapIn has already tried to put the old files back before it throws, so the handlers are
    // opened on those. A failure here is swallowed in favour of the first error.
    Quietly([&] { ReopenHandlers(table); });
    throw;
  }
  try {
    ReopenHandlers(table);
  } catch (...) {
    // ReopenHandlers closes everything when it fails, so the files can be renamed back. If that
    // does not fully succeed, the handlers stay closed rather than open on a mix of old and new
    // files.
    if (swap.Undo()) Quietly([&] { ReopenHandlers(table); });
    throw;
  }
  // The new files are open by now, so the old ones, waiting under the work name with backup
  // extensions, can be deleted. From here on nothing can be undone.
  swap.Finish(false);
  // The index file is whole for the records it has (none): nothing is left to rebuild.
  table.IndexRebuildNeeded = false;
  table.MarkWritten();
}

// --- Swapping a table's files ----------------------------------------------------------------

std::string WorkTableName(const std::string& path, bool inMemory) {
  // At most five digits of the thread's number are used, followed by a counter: thread 1234567
  // tries 123450, then 123451 and so on.
  const std::string prefix = std::to_string(std::abs(static_cast<long>(::gettid()))).substr(0, 5);
  for (unsigned n = 0;; ++n) {
    const std::string name = prefix + std::to_string(n);
    // Backup extensions count as taken too, because the swap parks the old files under the work
    // name with exactly those extensions.
    bool taken = false;
    for (const TTableFile& file : TableFiles)
      for (const char* extension : {file.Extension, file.BackupExtension})
        taken = taken || FileList().FileExists(path + name + extension, inMemory);
    if (!taken) return name;
  }
}

// The result of each delete is dropped, so a file that cannot be deleted does not keep the others
// from being tried.
void RemoveTableFiles(const std::string& path, const std::string& name, bool inMemory) {
  for (const TTableFile& file : TableFiles)
    for (const char* extension : {file.Extension, file.BackupExtension}) {
      const std::string fileName = path + name + extension;
      if (FileList().FileExists(fileName, inMemory)) FileList().DeleteFile(fileName, inMemory);
    }
}

TTableFileSwap::TTableFileSwap(std::string path, std::string tableName, std::string databaseName,
                               std::string workName, bool inMemory)
    : Path(std::move(path)), TableName(std::move(tableName)), DatabaseName(std::move(databaseName)),
      WorkName(std::move(workName)), InMemory(inMemory) {}

void TTableFileSwap::Move(const std::string& from, const std::string& to) {
  RaiseIfFailed(FileList().RenameFile(from, InMemory, to), TableName, DatabaseName);
  // Noted only after the rename succeeded, so that Undo reverses just the moves that took place.
  Done.emplace_back(from, to);
}

// Works in two passes: all old files move aside, then the new ones take their names. For table
// Orders and work name 123450, Orders.DAT first goes to 123450 with the data backup extension,
// then 123450.DAT becomes Orders.DAT. A file that does not exist is skipped, so an old blob file
// also leaves when the new table has none.
void TTableFileSwap::SwapIn() {
  const std::string table = Path + TableBaseName(TableName);
  const std::string work = Path + WorkName;
  try {
    for (const TTableFile& file : TableFiles)
      if (FileList().FileExists(table + file.Extension, InMemory))
        Move(table + file.Extension, work + file.BackupExtension);
    for (const TTableFile& file : TableFiles)
      if (FileList().FileExists(work + file.Extension, InMemory)) Move(work + file.Extension, table + file.Extension);
  } catch (...) {
    Undo();
    throw;
  }
}

// With keepBackups, older backups move to a fresh work name, the old files become the backups, and
// only then are the older ones deleted. Without it, the old files are deleted and existing backups
// stay untouched.
void TTableFileSwap::Finish(bool keepBackups) {
  const std::string table = Path + TableBaseName(TableName);
  const std::string work = Path + WorkName;
  std::string older;
  if (keepBackups) {
    try {
      // Older backups step aside too, until the old files have taken their names.
      older = WorkTableName(Path, InMemory);
      for (const TTableFile& file : TableFiles)
        if (FileList().FileExists(table + file.BackupExtension, InMemory))
          Move(table + file.BackupExtension, Path + older + file.BackupExtension);
      for (const TTableFile& file : TableFiles)
        if (FileList().FileExists(work + file.BackupExtension, InMemory))
          Move(work + file.BackupExtension, table + file.BackupExtension);
    } catch (...) {
      // Done still holds the moves of SwapIn, so a failure here takes back the whole swap and not
      // only the backup renames.
      Undo();
      throw;
    }
  }
  // Forgetting the moves is the point of no return: the deletions below could not be reversed, so
  // a later Undo must find nothing to rename.
  Done.clear();
  // Old files that cannot be deleted are left over, not a failure.
  if (!keepBackups) RemoveTableFiles(Path, WorkName, InMemory);
  if (!older.empty()) RemoveTableFiles(Path, older, InMemory);
}

// Takes the moves back from last to first, since a name is free again only after the later move
// that filled it is reversed. A failed rename does not stop the rest, but it makes the result
// false.
bool TTableFileSwap::Undo() {
  bool undone = true;
  for (auto step = Done.rbegin(); step != Done.rend(); ++step) {
    if (FileList().RenameFile(step->second, InMemory, step->first) != 0) undone = false;
  }
  Done.clear();
  // Once all moves are reversed, the work name holds only the new files. After a failed rename an
  // old file may still be waiting there, so nothing is deleted.
  if (undone) RemoveTableFiles(Path, WorkName, InMemory);
  return undone;
}

// --- Restructure ---------------------------------------------------------------------------

bool TDataLossReporter::Report(TDataLossReason reason, const std::string& text) {
  // Once the callback has stopped the operation, later reports return false without asking again.
  // After a request to stop asking, or without a callback, they return true.
  if (Stopped_) return false;
  if (StopAsking_ || !Callback) return true;
  // A callback that sets neither value lets the operation go on and is asked again next time.
  bool stopAsking = false, continueOperation = true;
  Callback(reason, text, stopAsking, continueOperation);
  StopAsking_ = stopAsking;
  Stopped_ = !continueOperation;
  return continueOperation;
}

void TProgressReporter::Advance(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return;
  // The product needs 64 bits: 50,000,000 of 80,000,000 gives 5,000,000,000, too much for 32, and
  // then 62 percent.
  const int percent = static_cast<int>(std::uint64_t{done} * 100 / total);
  // Measured from the last value reported, not from the last call, so many small steps add up
  // until StepPercent is reached.
  if (percent - LastReported < StepPercent) return;
  LastReported = percent;
  if (Callback) Callback(percent);
}

// Makes sure the callback hears 100 exactly once at the end, whether or not Advance got that far.
void TProgressReporter::Finish() {
  if (LastReported == 100) return;
  LastReported = 100;
  if (Callback) Callback(100);
}

bool TIndexChanges::Any() const {
  for (bool changed : Slots)
    if (changed) return true;
  return false;
}

TIndexChanges CompareIndexes(const TTableDefinition& current, const TTableDefinition& next,
                             const std::string& tableName, const std::string& databaseName) {
  // Secondary indexes are compared by slot and not by name. Dropping the first of several
  // therefore shifts the others down, and they are compared with whatever was in that slot before.
  const TIndexComparer compare{current, next, tableName, databaseName};
  TIndexChanges changes;
  if (current.NoPrimaryKey != next.NoPrimaryKey)
    changes.Slots[index::PrimarySlot] = true;
  else if (!current.NoPrimaryKey)
    changes.Slots[index::PrimarySlot] = compare.Differs(current.PrimaryIndex, next.PrimaryIndex, true);
  const std::size_t common = std::min(current.SecondaryIndexes.size(), next.SecondaryIndexes.size());
  for (std::size_t i = 0; i < common; ++i)
    changes.Slots[i + 1] = compare.Differs(current.SecondaryIndexes[i], next.SecondaryIndexes[i], true);
  for (std::size_t i = common; i < next.SecondaryIndexes.size(); ++i) {
    compare.Differs(TIndexDescriptor{}, next.SecondaryIndexes[i], true);  // for its field-number check
    changes.Slots[i + 1] = true;
  }
  // Slots that only the current table has are marked as well. With three current indexes and one
  // wanted, common is 1 and slots 2 and 3 are marked here.
  for (std::size_t i = common; i < current.SecondaryIndexes.size() && i < index::MaxSecondaryIndexes; ++i)
    changes.Slots[i + 1] = true;
  // Differs stands before text in the expression below, so the field numbers are checked even when
  // the settings alone already make a difference.
  bool text = current.TextIndexSettings != next.TextIndexSettings;
  if (current.TextIndex.FieldCount() != 0 || next.TextIndex.FieldCount() != 0)
    text = compare.Differs(current.TextIndex, next.TextIndex, false) || text;
  changes.Slots[index::TextSlot] = text;
  return changes;
}

TTableChange DecideTableChange(const TTableDefinition& current, const TTableDefinition& next,
                               const std::string& tableName, const std::string& databaseName) {
  // Returns the smallest kind of change that is enough, testing for the largest first. The field
  // counts are compared before the loop, which can then index both lists with one counter.
  // Password, description and user versions are not compared, so changing just these gives
  // tcPropertiesOnly.
  const TDataFileCreateRequest& a = current.Data;
  const TDataFileCreateRequest& b = next.Data;
  if (a.Encrypted != b.Encrypted || BlockSizeOf(current) != BlockSizeOf(next) ||
      a.LocaleLanguage != b.LocaleLanguage || a.LocaleSort != b.LocaleSort || a.Fields.size() != b.Fields.size())
    return tcFullRewrite;
  for (std::size_t i = 0; i < a.Fields.size(); ++i)
    if (!SameFieldShape(a.Fields[i], b.Fields[i])) return tcFullRewrite;
  return CompareIndexes(current, next, tableName, databaseName).Any() ? tcIndexRebuild : tcPropertiesOnly;
}

TTableDefinition ReadTableDefinition(TDataTable& table) {
  TTableDefinition definition;
  const TDataFileHeader& header = table.DataFile.Header();
  TDataFileCreateRequest& data = definition.Data;
  data.Fields = table.DataFile.Fields();
  data.LocaleLanguage = header.LocaleLanguage;
  data.LocaleSort = header.LocaleSort;
  data.UserMajorVersion = header.UserMajorVersion;
  data.UserMinorVersion = header.UserMinorVersion;
  data.Encrypted = header.Encrypted;
  data.Password = header.Password;
  data.Description = header.Description;
  data.BlobBlockSize = static_cast<std::uint16_t>(header.BlobBlockSize);
  const index::TIndexFile& indexFile = table.IndexFile;
  definition.NoPrimaryKey = indexFile.NoPrimaryKey();
  definition.PrimaryIndex = indexFile.GetIndexDescriptor(index::PrimarySlot);
  for (std::uint8_t slot = 1; slot <= indexFile.SecondaryCount() && slot <= index::MaxSecondaryIndexes; ++slot)
    definition.SecondaryIndexes.push_back(indexFile.GetIndexDescriptor(slot));
  definition.TextIndex = indexFile.GetIndexDescriptor(index::TextSlot);
  // Without a text index the settings stay empty, so they cause no difference against a definition
  // that has none either.
  if (definition.TextIndex.FieldCount() > 0)
    definition.TextIndexSettings =
        DescribeTextSettings(table.IndexFile.TextSettings(header.LocaleLanguage, header.LocaleSort));
  definition.LastAutoInc = header.LastAutoInc;
  return definition;
}

// Expects a definition that DecideTableChange found to be tcPropertiesOnly: fields and indexes are
// matched by position, and nothing here moves records or rebuilds a tree.
void ApplyTableProperties(TDataTable& table, const TTableDefinition& definition) {
  TDataFile& data = table.DataFile;
  const auto& fields = definition.Data.Fields;
  for (std::size_t i = 0; i < fields.size() && i < data.Fields().size(); ++i) {
    TFieldDescriptor field = fields[i];
    // The stored number is the field's position, whatever number the definition gave it; the copy
    // leaves the caller's definition unchanged.
    field.FieldNo = static_cast<std::uint16_t>(i + 1);
    data.UpdateFieldDescriptor(static_cast<int>(i + 1), field);
  }
  StoreIndexNames(table.IndexFile, definition);
  const std::int32_t lastAutoInc = definition.LastAutoInc == -1 ? data.Header().LastAutoInc : definition.LastAutoInc;
  data.SetTableProperties(definition.Data.Password, definition.Data.Description, definition.Data.UserMajorVersion,
                          definition.Data.UserMinorVersion, lastAutoInc);
}

// The table must be closed in this cursor because it is opened exclusively here, just for the
// comparison and the possible change. A result other than tcPropertiesOnly means that none of the
// definition was applied.
TTableChange AlterTableProperties(TDataDirectory& directory, const TMaintenanceCursor& cursor,
                                  TTableDefinition definition) {
  RequireClosed(cursor, directory);
  RequireExclusiveWritable(cursor, &directory);
  const std::string& database = directory.DisplayName();
  ValidateTableDefinition(definition, cursor.TableName, database);
  ValidateIndexCompression(definition, cursor.TableName, database);

  TOpenTableRequest request;
  request.InMemory = cursor.InMemory;
  request.Exclusive = true;
  TDataTable* table = nullptr;
  RaiseIfFailed(directory.OpenTable(cursor.TableName, request, table), cursor.TableName, database);
  TTableChange change = tcPropertiesOnly;
  try {
    if (table->ReadOnly) Raise(KORVEL_OSEACCES, cursor, &directory);
    // Replaces "keep the table's value" by the value itself while the header is at hand.
    if (definition.LastAutoInc == -1) definition.LastAutoInc = table->DataFile.Header().LastAutoInc;
    change = DecideTableChange(ReadTableDefinition(*table), definition, cursor.TableName, database);
    if (change == tcPropertiesOnly) ApplyTableProperties(*table, definition);
  } catch (...) {
    try {
      // Buffers are discarded before closing, so that a half-applied change is not written out by
      // the close. Failures in this clean-up are swallowed and the first error goes to the caller.
      table->DiscardBuffers();
      directory.CloseTable(table, false, false, false);
    } catch (...) {
    }
    throw;
  }
  RaiseIfFailed(directory.CloseTable(table, false, false, false), cursor.TableName, database);
  return change;
}

}  // namespace korvel::storage
