#include "engine/sql/definition_executor.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_maintenance.h"
#include "engine/tables/table_definition_validation.h"
#include "engine/tables/table_restructure.h"
#include "engine/values/names.h"

namespace korvel::sql {
namespace {

using index::TDataCursor;
using index::TIndexDescriptor;
using storage::TFieldDescriptor;
using storage::TTableDefinition;

constexpr const char* MemoryDatabase = "Memory";
constexpr const char* PrimaryKeyName = "PRIMARY";

std::string Cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// A column or index name as the table keeps it: trimmed and cut to what a descriptor holds.
std::string StoredName(const std::string& name) {
  return Cut(storage::TrimBlanks(name), storage::MaxNameLength);
}

// The characters of a set, in code order: the text form the table keeps its word splitting in.
std::string CharactersOf(const TCharSet& set) {
  std::string characters;
  for (std::size_t c = 1; c < set.size(); ++c)
    if (set.test(c)) characters += static_cast<char>(c);
  return characters;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

//! The type of a column definition: size for strings and bytes, scale for BCD values.
void ApplyType(const TCreateField& column, TFieldDescriptor& field) {
  field.FieldType = column.DataType;
  field.SubType = column.SubType;
  field.DeclaredSize = storage::HasDeclaredSize(column.DataType) && column.Size > 0 &&
                               column.Size <= std::numeric_limits<std::uint8_t>::max()
                           ? static_cast<std::uint8_t>(column.Size)
                           : 0;
  field.DeclaredDecimals = column.DataType == storage::fldBCD ? column.Scale : 0;
}

void ApplyOptions(const TCreateField& column, TFieldDescriptor& field, bool onlyGiven) {
  if (!onlyGiven || column.DescriptionGiven)
    field.FieldDescription = Cut(column.FieldDescription, storage::MaxFieldDescriptionLength);
  if (!onlyGiven || column.RequiredGiven) field.Required = column.Required;
  if (!onlyGiven || column.CharCaseGiven) field.CharCase = column.CharCase;
  if (!onlyGiven || column.DefaultGiven) field.DefaultValue = Cut(column.DefaultValue, storage::MaxValueTextLength);
  if (!onlyGiven || column.MinGiven) field.MinValue = Cut(column.MinValue, storage::MaxValueTextLength);
  if (!onlyGiven || column.MaxGiven) field.MaxValue = Cut(column.MaxValue, storage::MaxValueTextLength);
}

TFieldDescriptor NewField(const TCreateField& column, std::uint16_t fieldNo) {
  TFieldDescriptor field;
  field.FieldNo = fieldNo;
  field.FieldName = StoredName(column.ColumnName);
  ApplyType(column, field);
  ApplyOptions(column, field, false);
  return field;
}

//! The position of the field of that name (letter case ignored), or fields.size().
std::size_t FindField(const std::vector<TFieldDescriptor>& fields, const std::string& name) {
  const std::string wanted = StoredName(name);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (storage::SameText(storage::TrimBlanks(fields[i].FieldName), wanted)) return i;
  return fields.size();
}

// The place of the statement's table and what its operations need to know of it.
class TDefinitionTarget {
public:
  TDefinitionTarget(TQueryStatement& statement, const TDataQuery& query) : InMemory(query.IntoMemory) {
    storage::TDataDirectory* own = statement.Directory;
    std::string path = query.IntoTable;
    const std::size_t split = path.find_last_of("\\/:");
    TableName = split == std::string::npos ? path : path.substr(split + 1);
    std::string directory;
    if (split != std::string::npos) directory = path.substr(0, path[split] == ':' ? split + 1 : split);
    if (InMemory) {
      Directory = &own->Session().OpenDirectory(MemoryDatabase, "");
      Opened = true;
    } else if (!directory.empty()) {
      Directory = &own->Session().OpenDirectory(directory, directory);
      Opened = true;
    } else {
      Directory = own;
    }
    Database = Directory->DisplayName();
  }
  ~TDefinitionTarget() {
    if (Opened) Directory->Session().CloseDirectory(*Directory);
  }
  TDefinitionTarget(const TDefinitionTarget&) = delete;
  TDefinitionTarget& operator=(const TDefinitionTarget&) = delete;

  //! A closed, exclusive, writable cursor as the whole-table operations take it.
  storage::TMaintenanceCursor Cursor() const {
    storage::TMaintenanceCursor cursor;
    cursor.TableName = TableName;
    cursor.InMemory = InMemory;
    cursor.Exclusive = true;
    return cursor;
  }
  bool TableExists() const { return Directory->TableExists(TableName, InMemory); }

  [[noreturn]] void Fail(const std::string& message) const {
    RaiseEngineError(KORVEL_SQLPARSE, {}, {}, Database, TableName, {}, {}, message);
  }

  storage::TDataDirectory* Directory = nullptr;
  std::string TableName;
  std::string Database;
  bool InMemory = false;

private:
  bool Opened = false;
};

// The table opened exclusively for one statement's work; closed again in all cases.
class TExclusiveTable {
public:
  TExclusiveTable(const TDefinitionTarget& target, const std::function<void(int)>& progress)
      : Cursor(*target.Directory) {
    Cursor.SetTableName(target.TableName);
    Cursor.SetExclusive(true);
    Cursor.SetInMemory(target.InMemory);
    Cursor.SetTemporary(false);
    Cursor.SetQueryResult(false);
    if (progress) Cursor.SetProgressCallback(progress);
    Cursor.Open();
  }
  ~TExclusiveTable() {
    try {
      Cursor.Close();
    } catch (...) {
      // Closing after a failure: the failure is the one to report.
    }
  }
  TExclusiveTable(const TExclusiveTable&) = delete;
  TExclusiveTable& operator=(const TExclusiveTable&) = delete;

  storage::TDataTable& Table() const { return *Cursor.GetTable(); }
  //! Raises what closing raises (a write that failed); the destructor would swallow it.
  void Close() { Cursor.Close(); }

  TDataCursor Cursor;
};

// The record a restructure could not carry over, with the error that refused it.
class TRecordLoss {
public:
  void Take(storage::TDataLossReason reason, const std::string& text) {
    Reason = reason;
    Text = text;
    // The engine's error state still holds the refusal of the record's insert, when there was
    // one; a key found present before any insert leaves an older error there.
    Code = LastEngineErrorCode();
    for (int slot = esServer; slot <= esDetail; ++slot) Context[std::size_t(slot)] = EngineErrorContext(slot);
  }
  [[noreturn]] void Raise(const std::string& table, const std::string& database) const {
    const auto& field = Context[esField];
    const auto& index = Context[esIndex];
    const auto& detail = Context[esDetail];
    switch (Reason) {
      case storage::dlKeyViolation:
        // As a record insert names it: the primary index has no name of its own.
        RaiseEngineError(KORVEL_KEYVIOL, {}, {}, database, table, {},
                         Text.empty() ? std::string(storage::PrimaryIndexErrorName) : Text);
      case storage::dlValidation:
        RaiseEngineError(Code == KORVEL_MINVALERR || Code == KORVEL_MAXVALERR ? Code : KORVEL_REQDERR, {}, {},
                         database, table, Text);
      default:
        RaiseEngineError(Code == KORVEL_NONE ? KORVEL_WRITEERR : Code, {}, {}, database, table, field, index,
                         detail);
    }
  }

private:
  storage::TDataLossReason Reason = storage::dlWriteError;
  std::string Text;
  TEngineErrorCode Code = KORVEL_NONE;
  std::array<std::string, esDetail + 1> Context;
};

class TDefinitionExecutor {
public:
  TDefinitionExecutor(TQueryStatement& statement, TDataQuery& query)
      : Statement(statement), Query(query), Target(statement, query) {}

  void Run();

private:
  void CreateTable();
  void AlterTable();
  void DropTable();
  void CreateIndex();
  void DropIndex();

  //! An index descriptor of the columns of `index`, found among `fields`; the message names
  //! the index (the primary key's name is empty).
  TIndexDescriptor IndexDescriptor(const TCreateIndex& index, const std::vector<TFieldDescriptor>& fields,
                                   const std::string& name) const;
  TIndexDescriptor TextIndexDescriptor(const std::vector<TFieldDescriptor>& fields) const;
  void RequireIndexFieldCount(std::size_t count, const std::string& name) const;
  void ApplyTextSettings(TTableDefinition& definition) const;
  std::uint16_t BlobBlockSize() const;
  std::uint16_t UserVersion(std::int32_t version) const;
  //! The statement's progress callback as the table operations call it; none without one.
  std::function<void(int)> Progress() const;

  TQueryStatement& Statement;
  TDataQuery& Query;
  TDefinitionTarget Target;
};

void TDefinitionExecutor::Run() {
  switch (Query.StatementKind) {
    case skCreateTable: return CreateTable();
    case skAlterTable: return AlterTable();
    case skDropTable: return DropTable();
    case skCreateIndex: return CreateIndex();
    case skDropIndex: return DropIndex();
    default: break;
  }
}

std::function<void(int)> TDefinitionExecutor::Progress() const {
  if (Statement.ProgressCallback == nullptr) return {};
  // The table operations cannot stop half-way, so an abort asked for here is not acted on.
  return [callback = Statement.ProgressCallback, owner = Statement.ProgressOwner](int percent) {
    bool abort = false;
    callback(owner, percent, abort);
  };
}

// A descriptor holds 16 field numbers; a table definition would quietly drop the rest.
void TDefinitionExecutor::RequireIndexFieldCount(std::size_t count, const std::string& name) const {
  if (count > index::MaxIndexFields)
    RaiseEngineError(KORVEL_INDEXLIMIT, {}, {}, Target.Database, Target.TableName, {}, name);
}

TIndexDescriptor TDefinitionExecutor::IndexDescriptor(const TCreateIndex& index,
                                                      const std::vector<TFieldDescriptor>& fields,
                                                      const std::string& name) const {
  TIndexDescriptor descriptor;
  descriptor.SetName(name);
  descriptor.SetUnique(index.Unique);
  descriptor.SetDescending(index.Descending);
  for (std::size_t i = 0; i < index::MaxIndexFields; ++i) descriptor.SetFieldDescending(i, index.Descending);
  descriptor.SetCaseInsensitive(index.CaseInsensitive);
  descriptor.SetCompression(index.Compression);
  std::size_t count = 0;
  for (const std::string& column : index.IndexColumns) {
    const std::size_t found = FindField(fields, column);
    if (found == fields.size())
      Target.Fail("Invalid field name '" + column + "' specified for index '" + name + "'");
    if (count < index::MaxIndexFields) descriptor.SetFieldNumber(count, fields[found].FieldNo);
    ++count;
  }
  RequireIndexFieldCount(count, name.empty() ? storage::PrimaryIndexErrorName : name);
  descriptor.SetFieldCount(static_cast<std::uint8_t>(count));
  return descriptor;
}

TIndexDescriptor TDefinitionExecutor::TextIndexDescriptor(const std::vector<TFieldDescriptor>& fields) const {
  TIndexDescriptor descriptor;
  descriptor.SetName(index::TextIndexName);
  descriptor.SetCompression(icFull);
  std::size_t count = 0;
  for (const std::string& column : Query.TextIndex->IndexColumns) {
    const std::size_t found = FindField(fields, column);
    if (found == fields.size()) Target.Fail("Invalid field name '" + column + "' specified for text index");
    if (count < index::MaxIndexFields) descriptor.SetFieldNumber(count, fields[found].FieldNo);
    ++count;
  }
  RequireIndexFieldCount(count, index::TextIndexName);
  descriptor.SetFieldCount(static_cast<std::uint8_t>(count));
  return descriptor;
}

void TDefinitionExecutor::ApplyTextSettings(TTableDefinition& definition) const {
  if (Query.StopWordsGiven) definition.TextIndexSettings.StopWords = JoinWords(Query.StopWords);
  if (Query.SpaceCharsGiven) definition.TextIndexSettings.SpaceChars = CharactersOf(Query.SpaceChars);
  if (Query.IncludeCharsGiven) definition.TextIndexSettings.IncludeChars = CharactersOf(Query.IncludeChars);
}

// The header keeps 16 bits; a larger number would be stored as another one.
std::uint16_t TDefinitionExecutor::BlobBlockSize() const {
  if (Query.BlobBlockSize < 0 || Query.BlobBlockSize > std::numeric_limits<std::uint16_t>::max())
    RaiseTableError(KORVEL_BLOBLIMIT, Target.TableName, Target.Database);
  return static_cast<std::uint16_t>(Query.BlobBlockSize);
}

std::uint16_t TDefinitionExecutor::UserVersion(std::int32_t version) const {
  if (version < 0 || version > std::numeric_limits<std::uint16_t>::max())
    RaiseTableError(KORVEL_OUTOFRANGE, Target.TableName, Target.Database);
  return static_cast<std::uint16_t>(version);
}

void TDefinitionExecutor::CreateTable() {
  TTableDefinition definition;
  auto& data = definition.Data;
  data.LocaleLanguage = Query.LanguageId;
  data.LocaleSort = Query.SortId;
  data.Encrypted = Query.EncryptResult;
  if (Query.EncryptResult) data.Password = Query.ResultPassword;
  data.Description = Cut(Query.Description, storage::MaxFieldDescriptionLength);
  data.BlobBlockSize = BlobBlockSize();
  data.UserMajorVersion = UserVersion(Query.UserMajorVersion);
  data.UserMinorVersion = UserVersion(Query.UserMinorVersion);
  for (std::size_t i = 0; i < Query.CreateFields.size(); ++i)
    data.Fields.push_back(NewField(Query.CreateFields[i], static_cast<std::uint16_t>(i + 1)));
  if (Query.CreateIndexes.empty()) {
    definition.NoPrimaryKey = true;
  } else {
    // A CONSTRAINT name is not kept: the primary index has none.
    definition.PrimaryIndex = IndexDescriptor(Query.CreateIndexes.front(), data.Fields, "");
  }
  if (Query.TextIndex) definition.TextIndex = TextIndexDescriptor(data.Fields);
  ApplyTextSettings(definition);

  if (Query.IfNotExists && Target.TableExists()) return;
  storage::CreateTable(*Target.Directory, Target.Cursor(), std::move(definition), false);
}

void TDefinitionExecutor::AlterTable() {
  TTableDefinition definition;
  {
    TExclusiveTable table(Target, Progress());
    definition = storage::ReadTableDefinition(table.Table());
    table.Close();
  }
  auto& data = definition.Data;
  if (Query.EncryptionGiven) {
    data.Encrypted = Query.EncryptResult;
    data.Password = Query.EncryptResult ? Query.ResultPassword : std::string();
  }
  if (Query.LanguageGiven) {
    data.LocaleLanguage = Query.LanguageId;
    data.LocaleSort = Query.SortId;
  }
  if (Query.BlobBlockSizeGiven) data.BlobBlockSize = BlobBlockSize();
  if (Query.DescriptionGiven) data.Description = Cut(Query.Description, storage::MaxFieldDescriptionLength);
  if (Query.UserMajorVersionGiven) data.UserMajorVersion = UserVersion(Query.UserMajorVersion);
  if (Query.UserMinorVersionGiven) data.UserMinorVersion = UserVersion(Query.UserMinorVersion);
  definition.LastAutoInc = Query.LastAutoInc;
  definition.NoBackup = Query.NoBackup;

  // Column changes. A field keeps its FieldNo, which tells the restructure whose values it
  // takes; a new field gets a number no old field has.
  std::vector<TFieldDescriptor>& fields = data.Fields;
  std::uint16_t highest = 0;
  for (const TFieldDescriptor& field : fields) highest = std::max(highest, field.FieldNo);
  for (const TCreateField& column : Query.CreateFields) {
    if (column.IsAdd) {
      TFieldDescriptor field = NewField(column, ++highest);
      const bool placed = column.AtPosition >= 1 && std::size_t(column.AtPosition) <= fields.size() + 1;
      fields.insert(placed ? fields.begin() + (column.AtPosition - 1) : fields.end(), std::move(field));
      continue;
    }
    const std::size_t found = FindField(fields, column.ColumnName);
    if (found == fields.size()) Target.Fail("Column " + column.ColumnName + " not found");
    if (column.IsDrop) {
      fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(found));
      continue;
    }
    TFieldDescriptor field = fields[found];
    if (column.TypeGiven) ApplyType(column, field);
    if (!column.NewName.empty()) field.FieldName = StoredName(column.NewName);
    ApplyOptions(column, field, true);
    fields[found] = field;
    if (column.AtPosition >= 1) {
      fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(found));
      const std::size_t to = std::min(std::size_t(column.AtPosition - 1), fields.size());
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(to), std::move(field));
    }
  }

  // Primary-key changes, against the key as the changes before them left it.
  bool hasPrimary = !definition.NoPrimaryKey;
  for (const TCreateIndex& index : Query.CreateIndexes) {
    if (index.IsDrop) {
      definition.PrimaryIndex = TIndexDescriptor();
      definition.NoPrimaryKey = true;
      hasPrimary = false;
      continue;
    }
    if (index.IsAdd && hasPrimary) Target.Fail("Cannot REDEFINE the primary key using the ADD keyword");
    definition.PrimaryIndex = IndexDescriptor(index, fields, "");
    definition.NoPrimaryKey = false;
    hasPrimary = true;
  }
  if (Query.TextIndex) definition.TextIndex = TextIndexDescriptor(fields);
  ApplyTextSettings(definition);

  // The statement asks no one about losses. A value that does not convert and the values of
  // a dropped column are what the change asks for; a record the new definition refuses (a
  // key it violates, a rule it breaks) would be gone without a word, so the first one stops
  // the restructure, the table stays as it was and that record's error is raised.
  TRecordLoss loss;
  index::TAlterTableOptions options;
  options.Progress = Progress();
  options.DataLoss = [&loss](storage::TDataLossReason reason, const std::string& text, bool&, bool& proceed) {
    if (reason == storage::dlNoCounterpart || reason == storage::dlConversion) return;
    loss.Take(reason, text);
    proceed = false;
  };
  const index::TAlterTableResult result =
      index::AlterTable(*Target.Directory, Target.Cursor(), std::move(definition), options);
  if (!result.Completed) loss.Raise(Target.TableName, Target.Database);
}

void TDefinitionExecutor::DropTable() {
  if (Query.IfExists && !Target.TableExists()) return;
  storage::DeleteTable(*Target.Directory, Target.Cursor());
}

void TDefinitionExecutor::CreateIndex() {
  const TCreateIndex& index = Query.CreateIndexes.front();
  const std::string name = StoredName(index.IndexName);
  TExclusiveTable table(Target, Progress());
  const TIndexDescriptor descriptor = IndexDescriptor(index, table.Cursor.GetFieldDescriptors(), name);
  const index::TIndexFile& file = table.Table().IndexFile;
  const int slot = file.FindIndex(name);
  const bool exists = slot >= 1 && slot <= file.SecondaryCount();
  if (Query.IfNotExists && exists) return;
  table.Cursor.AddIndex(descriptor);
  table.Close();
}

void TDefinitionExecutor::DropIndex() {
  TExclusiveTable table(Target, {});
  const index::TIndexFile& file = table.Table().IndexFile;
  if (storage::SameText(storage::TrimBlanks(Query.DropIndexName), PrimaryKeyName)) {
    if (Query.IfExists && file.NoPrimaryKey()) return;
    table.Cursor.DeleteIndex("");
  } else {
    const int slot = file.FindIndex(Query.DropIndexName);
    if (Query.IfExists && !(slot >= 1 && slot <= file.SecondaryCount())) return;
    table.Cursor.DeleteIndex(Query.DropIndexName);
  }
  table.Close();
}

}  // namespace

bool IsDefinitionStatement(std::uint8_t kind) {
  return kind == skCreateTable || kind == skAlterTable || kind == skDropTable || kind == skCreateIndex ||
         kind == skDropIndex;
}

void ExecuteDefinition(TQueryStatement& statement, TDataQuery& query) {
  TDefinitionExecutor(statement, query).Run();
}

}  // namespace korvel::sql
