#include "engine/tables/table_maintenance.h"

#include <array>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/tables/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/tables/data_table.h"
#include "engine/storage/file_list.h"
#include "engine/values/names.h"
#include "engine/tables/table_definition_validation.h"

namespace korvel::storage {
namespace {

using index::TIndexDescriptor;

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
      if (!old || old->FieldType != field->FieldType || old->SubType != field->SubType ||
          old->StoredSize != field->StoredSize || old->Decimals != field->Decimals)
        differs = true;
    }
    return differs;
  }
};

std::uint32_t BlockSizeOf(const TTableDefinition& definition) {
  return definition.Data.BlobBlockSize == 0 ? DefaultBlobBlockSize : definition.Data.BlobBlockSize;
}

// Index names change in place: storing a descriptor would empty its tree.
void StoreIndexNames(index::TIndexFile& indexFile, const TTableDefinition& definition) {
  std::array<std::uint8_t, index::IndexHeaderSize> header;
  std::memcpy(header.data(), indexFile.HeaderImage(), header.size());
  const std::size_t count = std::min<std::size_t>(indexFile.SecondaryCount(), definition.SecondaryIndexes.size());
  bool changed = false;
  for (std::size_t slot = 1; slot <= count; ++slot) {
    std::uint8_t* name = header.data() + index::HdrDescriptorsOffset + slot * index::IndexDescriptorSize +
                         index::IdxNameOffset;
    const std::string wanted = definition.SecondaryIndexes[slot - 1].Name();
    if (LoadShortString(name, index::IdxNameAreaSize) == wanted) continue;
    std::memset(name, 0, index::IdxNameAreaSize);
    StoreShortString(name, index::IdxNameAreaSize, wanted);
    changed = true;
  }
  if (!changed) return;
  indexFile.TakeHeaderImage(header.data());
  indexFile.MarkHeaderModified();
}

}  // namespace

// --- Whole-table operations ----------------------------------------------------------------

void CreateTable(TDataDirectory& directory, const TMaintenanceCursor& cursor, TTableDefinition definition,
                 bool overwrite) {
  RequireExclusiveWritable(cursor, &directory);
  const std::string& database = directory.DisplayName();
  ValidateTableDefinition(definition, cursor.TableName, database);
  if (!overwrite && directory.TableExists(cursor.TableName, cursor.InMemory)) Raise(KORVEL_TABLEEXISTS, cursor, &directory);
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

void RenameToBackup(TDataDirectory& directory, const TMaintenanceCursor& cursor) {
  RequireClosed(cursor, directory);
  RaiseIfFailed(directory.RenameTable(cursor.TableName, TableBaseName(cursor.TableName), true, cursor.InMemory),
                cursor.TableName, directory.DisplayName());
}

void BackupIndexFile(const TMaintenanceCursor& cursor) {
  TDataTable& table = RequireOpenExclusive(cursor, true);
  table.IndexFile.FlushPages();
  table.IndexFile.WriteHeader(false);
  table.IndexFile.CopyToFile(table.FileNameWith(IndexBackupExtension));
}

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
      const std::int64_t end = indexFile.Seek(soCurrent, 0);
      indexFile.Seek(soBeginning, end);
      indexFile.WriteBuffer(nullptr, 0);
    } catch (...) {
      indexFile.EndAccess();
      throw;
    }
    indexFile.EndAccess();
    indexFile.ReadHeader();
  }
  if (deleteBackup && FileList().FileExists(backup, cursor.InMemory))
    RaiseIfFailed(FileList().DeleteFile(backup, cursor.InMemory), cursor.TableName, table.DatabaseName());
}

void EmptyTable(const TMaintenanceCursor& cursor) {
  TDataTable& table = RequireOpenExclusive(cursor, true);
  table.DataFile.EmptyRecords();
  // Emptying also clears the text index's auxiliary chain; its settings are to be stored again
  // here once the text index keeps them.
  table.IndexFile.EmptyIndexFile();
  if (table.BlobFile.IsOpen) table.BlobFile.EmptyBlocks();
  table.DataFile.DropCachedRecords();
  table.IndexFile.DiscardPages();
  if (table.BlobFile.IsOpen) table.BlobFile.DropCachedBlocks();
  table.WriteBuffers(false, true);
}

// --- Restructure ---------------------------------------------------------------------------

bool TDataLossReporter::Report(TDataLossReason reason, const std::string& text) {
  if (Stopped_) return false;
  if (StopAsking_ || !Callback) return true;
  bool stopAsking = false, continueOperation = true;
  Callback(reason, text, stopAsking, continueOperation);
  StopAsking_ = stopAsking;
  Stopped_ = !continueOperation;
  return continueOperation;
}

void TProgressReporter::Advance(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return;
  const int percent = static_cast<int>(std::uint64_t{done} * 100 / total);
  if (percent - LastReported < StepPercent) return;
  LastReported = percent;
  if (Callback) Callback(percent);
}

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
  for (std::size_t i = common; i < current.SecondaryIndexes.size() && i < index::MaxSecondaryIndexes; ++i)
    changes.Slots[i + 1] = true;
  bool text = current.TextIndexSettings != next.TextIndexSettings;
  if (current.TextIndex.FieldCount() != 0 || next.TextIndex.FieldCount() != 0)
    text = compare.Differs(current.TextIndex, next.TextIndex, false) || text;
  changes.Slots[index::TextSlot] = text;
  return changes;
}

TTableChange DecideTableChange(const TTableDefinition& current, const TTableDefinition& next,
                               const std::string& tableName, const std::string& databaseName) {
  const TDataFileCreateRequest& a = current.Data;
  const TDataFileCreateRequest& b = next.Data;
  if (a.Encrypted != b.Encrypted || BlockSizeOf(current) != BlockSizeOf(next) ||
      a.LocaleLanguage != b.LocaleLanguage || a.LocaleSort != b.LocaleSort || a.Fields.size() != b.Fields.size())
    return tcFullRewrite;
  for (std::size_t i = 0; i < a.Fields.size(); ++i)
    if (!SameFieldShape(a.Fields[i], b.Fields[i])) return tcFullRewrite;
  return CompareIndexes(current, next, tableName, databaseName).Any() ? tcIndexRebuild : tcPropertiesOnly;
}

TTableDefinition ReadTableDefinition(const TDataTable& table) {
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
  // The text-index settings are read from the text index's auxiliary chain once it keeps them.
  definition.LastAutoInc = header.LastAutoInc;
  return definition;
}

void ApplyTableProperties(TDataTable& table, const TTableDefinition& definition) {
  TDataFile& data = table.DataFile;
  const auto& fields = definition.Data.Fields;
  for (std::size_t i = 0; i < fields.size() && i < data.Fields().size(); ++i) {
    TFieldDescriptor field = fields[i];
    field.FieldNo = static_cast<std::uint16_t>(i + 1);
    data.UpdateFieldDescriptor(static_cast<int>(i + 1), field);
  }
  StoreIndexNames(table.IndexFile, definition);
  const std::int32_t lastAutoInc = definition.LastAutoInc == -1 ? data.Header().LastAutoInc : definition.LastAutoInc;
  data.SetTableProperties(definition.Data.Password, definition.Data.Description, definition.Data.UserMajorVersion,
                          definition.Data.UserMinorVersion, lastAutoInc);
}

TTableChange AlterTableProperties(TDataDirectory& directory, const TMaintenanceCursor& cursor,
                                  TTableDefinition definition) {
  RequireClosed(cursor, directory);
  RequireExclusiveWritable(cursor, &directory);
  const std::string& database = directory.DisplayName();
  ValidateTableDefinition(definition, cursor.TableName, database);

  TOpenTableRequest request;
  request.InMemory = cursor.InMemory;
  request.Exclusive = true;
  TDataTable* table = nullptr;
  RaiseIfFailed(directory.OpenTable(cursor.TableName, request, table), cursor.TableName, database);
  TTableChange change = tcPropertiesOnly;
  try {
    if (table->ReadOnly) Raise(KORVEL_OSEACCES, cursor, &directory);
    if (definition.LastAutoInc == -1) definition.LastAutoInc = table->DataFile.Header().LastAutoInc;
    change = DecideTableChange(ReadTableDefinition(*table), definition, cursor.TableName, database);
    if (change == tcPropertiesOnly) ApplyTableProperties(*table, definition);
  } catch (...) {
    try {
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
