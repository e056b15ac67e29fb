#include "engine/sql/data_change.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_tree.h"
#include "engine/sql/query_columns.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/table_condition.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/byte_order.h"
#include "engine/values/code_page_table.h"
#include "engine/values/field_definition.h"
#include "engine/values/field_values.h"
#include "engine/values/language_drivers.h"

namespace korvel::sql {

namespace {

[[noreturn]] void Fail(const std::string& message) {
  RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.0;
}

// The buffer rule counts record images only, while a transaction also keeps every row's cache
// entry and every index page it touched until its commit: a portion is at most this many rows.
constexpr std::uint64_t MaxPortionRows = 65536;
// Every row a portion changes keeps its record lock until the portion is committed (another
// program must not edit it on the strength of the old version still on disk), and each lock
// call walks the system's list of the data file's locks, in which neighbouring records make
// one entry: n scattered locks cost n²/2 steps. So a portion also ends at this many runs of
// neighbouring records.
constexpr std::int32_t MaxPortionLockRuns = 1024;

// The transaction of a statement that changes many rows, committed in portions so that the
// buffers of a large change stay bounded. Destroyed unfinished (a failure), it rolls back the
// portion in progress; what was committed before stays and ResultCount counts it.
class TPortions {
public:
  TPortions(TDataQuery& query, index::TDataCursor& cursor)
      : Query(query), Cursor(cursor), Database(cursor.GetDirectory()) {
    const storage::TSessionSettings& settings = Database.Session().Settings;
    if (Database.InTransaction) {
      Every = query.CommitIntervalGiven ? std::max(0, query.CommitInterval) : 0;
    } else {
      if (query.CommitIntervalGiven) {
        Every = std::max(0, query.CommitInterval);
      } else {
        const std::uint64_t size = std::max<std::uint32_t>(1, cursor.GetRecordSize());
        const std::uint64_t fits = 2ull * settings.MaxRecordBufferBytes / size;
        const std::uint64_t rows =
            std::min({fits, std::uint64_t{settings.MaxRecordBufferCount}, MaxPortionRows});
        // A record larger than two buffers still gets a portion of its own.
        Every = static_cast<std::int32_t>(std::max<std::uint64_t>(rows, 1));
        const storage::TDataTable* table = cursor.GetTable();
        CountRuns = table != nullptr && !table->LocksSkipped();
      }
      Database.StartTransaction();
      Own = true;
    }
    query.CommitEvery = Every;
  }
  ~TPortions() {
    if (!Own) return;
    try {
      Database.Rollback();
    } catch (...) {
      // Only on the way out of a failure, which is the one to report.
    }
  }
  TPortions(const TPortions&) = delete;
  TPortions& operator=(const TPortions&) = delete;

  //! After the count of changed rows grew to `count` by a change of `record`.
  void Changed(std::int32_t count, std::uint32_t record) {
    if (Every <= 0) return;
    ++Pending;
    if (CountRuns) {
      if (Runs == 0 || (record != Last + 1 && record + 1 != Last)) ++Runs;
      Last = record;
    }
    if (Pending < Every && Runs < MaxPortionLockRuns) return;
    Database.Commit(false, Query.CommitFlush);
    Cursor.RefreshCounters();
    Query.ResultCount = count;
    Pending = Runs = 0;
  }
  void Finish(std::int32_t count) {
    if (Own) {
      // Commit ends the transaction even when writing fails; a write lock refused leaves it
      // open, and the statement's last portion is then rolled back here.
      Own = false;
      try {
        Database.Commit(true, Query.CommitFlush);
      } catch (...) {
        if (Database.InTransaction) {
          try {
            Database.Rollback();
          } catch (...) {
          }
        }
        throw;
      }
      Cursor.RefreshCounters();
    }
    Query.ResultCount = count;
  }

private:
  TDataQuery& Query;
  index::TDataCursor& Cursor;
  storage::TDataDirectory& Database;
  std::int32_t Every = 0;
  bool Own = false;
  //! Rows changed since the last commit.
  std::int32_t Pending = 0;
  //! The record locks of the portion: runs of neighbouring records, the last record changed.
  bool CountRuns = false;
  std::int32_t Runs = 0;
  std::uint32_t Last = 0;
};

//! The record number an inserted record's image holds.
std::uint32_t NumberOf(const std::uint8_t* record) {
  return static_cast<std::uint32_t>(storage::LoadLE<std::int32_t>(record + storage::RecLink));
}

//! The code page a locale's text is in; null for a locale the engine does not know.
const index::TCodePageTable* CodePageOf(std::uint16_t language, std::uint16_t sort) {
  const char* name = index::CodePageOfLocale(index::MakeLocaleId(language, sort));
  return name != nullptr ? index::TCodePageTable::Find(name) : nullptr;
}

}  // namespace

// Text copied between tables of different code pages: each byte becomes the target's byte of
// the same character. A character the target has no byte for is refused, never replaced; a
// byte that stands for no character in the source is carried as it is, being no text in either.
class TDataChange::TTextRecoding {
public:
  TTextRecoding(const index::TCodePageTable& from, const index::TCodePageTable& to) : To(to.Name()) {
    for (int byte = 0; byte < 256; ++byte) {
      const index::TUtf8Character& character = from.CharacterOf(static_cast<unsigned char>(byte));
      std::string back;
      if (character.Length == 0) {
        Bytes[byte] = static_cast<std::int16_t>(byte);
      } else if (const auto stop = to.Encode(std::string_view(character.Bytes, character.Length), back)) {
        Bytes[byte] = -1;
        Missing[byte] = stop->Character;
      } else {
        Bytes[byte] = static_cast<unsigned char>(back[0]);
      }
    }
  }
  //! The recoding from the source's code page into the target's, kept for the process; null
  //! when they are one (or either is unknown, whose text the engine cannot tell from bytes).
  static const TTextRecoding* Between(const index::TCodePageTable* from, const index::TCodePageTable* to) {
    if (from == nullptr || to == nullptr || from == to) return nullptr;
    static std::mutex lock;
    static std::map<std::pair<const index::TCodePageTable*, const index::TCodePageTable*>,
                    std::unique_ptr<TTextRecoding>>
        made;
    const std::lock_guard<std::mutex> guard(lock);
    auto& recoding = made[{from, to}];
    if (!recoding) recoding = std::make_unique<TTextRecoding>(*from, *to);
    return recoding.get();
  }
  //! Recodes the text in place. KORVEL_SQLPARSE naming the column and the character when the
  //! target cannot hold one.
  void Recode(std::uint8_t* text, std::size_t length, const std::string& column, const std::string& table,
              bool update = false) const {
    for (std::size_t i = 0; i < length; ++i) {
      const std::int16_t byte = Bytes[text[i]];
      if (byte < 0) {
        Fail("The character '" + CharacterName(Missing[text[i]]) + "' of the value for column " + column +
             " cannot be stored in the code page " + To + " of table " + table +
             (update ? " in UPDATE statement" : " in INSERT statement"));
      }
      text[i] = static_cast<std::uint8_t>(byte);
    }
  }

private:
  //! U+XXXX: the message is read whatever code page it meets.
  static std::string CharacterName(char32_t c) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
    return name;
  }

  std::string To;
  std::int16_t Bytes[256];
  char32_t Missing[256] = {};
};

namespace {

//! Progress of INSERT ... SELECT over the rows of its SELECT.
class TRowProgress {
public:
  TRowProgress(TQueryStatement& statement, std::uint32_t total) : Statement(statement), Total(total) {
    Step = statement.Directory ? statement.Directory->Session().ProgressStepPercent() : 100;
  }
  //! Reports row `done` (1-based); false once the callback asked to stop.
  bool Row(std::uint32_t done) {
    if (Statement.ProgressCallback == nullptr) return true;
    const int percent =
        Total == 0 ? 100 : static_cast<int>(std::min<double>(100.0, static_cast<double>(done) / Total * 100.0));
    if (percent >= Last + Step) {
      Statement.ProgressCallback(Statement.ProgressOwner, percent, Abort);
      Last = percent;
    }
    return !Abort;
  }
  void Final() {
    if (Statement.ProgressCallback == nullptr || Last == 100) return;
    bool ignored = false;
    Statement.ProgressCallback(Statement.ProgressOwner, 100, ignored);
    Last = 100;
  }

private:
  TQueryStatement& Statement;
  std::uint32_t Total;
  int Step = 100;
  int Last = 0;
  bool Abort = false;
};

}  // namespace

bool IsDataChangeStatement(std::uint8_t kind) {
  return kind == skInsert || kind == skUpdate || kind == skDelete;
}

// --- Preparation ------------------------------------------------------------------------------

void TDataChange::Prepare(TDataQuery& query) {
  if (query.Prepared) return;
  if (query.Statement.Directory == nullptr) RaiseEngineError(KORVEL_OSENOENT);
  query.Columns = std::make_unique<TQueryColumns>(query);
  query.OpenSourceTables();
  const std::string database = query.Statement.Directory->DisplayName();
  query.Columns->SetScope(TQueryColumns::csSource);
  if (query.StatementKind == skInsert) {
    query.DrivingTable = query.SourceTables.front().get();
    if (query.InsertQuery != nullptr) {
      query.UpdateValues.clear();
      for (const auto& field : query.InsertQuery->ResultFields) {
        TUpdateValue& value = query.UpdateValues.emplace_back();
        value.ValueText = field->DisplayName;
        TExpToken* node = NewToken();
        node->Kind = ekColumn;
        node->Text = field->DisplayName;
        node->ColumnName = field->DisplayName;
        node->FieldNo = field->ResultFieldNo;
        node->DataType = field->ResultType;
        node->SubType = field->ResultSubType;
        node->Scale = field->ResultScale;
        const std::int32_t fixed = FixedValueSize(node->DataType);
        node->SetValueSize(fixed > 0 ? fixed : std::max<std::int32_t>(field->ResultSize, 1));
        node->SourceField = field.get();
        value.ValueExpression.reset(node);
      }
    }
  } else {
    if (query.Condition) {
      CheckExpression(KORVEL_SQLPARSE, database, {}, true, true, query.Columns.get(), nullptr, query.Condition.get(),
                      "WHERE or JOIN clause");
      if (query.Condition->DataType != ftBoolean) Fail("WHERE or JOIN clause must be a boolean expression");
    }
    TSourceTable* changed = query.SourceTables.front().get();
    for (std::size_t i = 0; i + 1 < query.SourceTables.size(); ++i) {
      auto step = std::make_unique<TTableJoin>();
      step->Source = query.SourceTables[i].get();
      step->Target = query.SourceTables[i + 1].get();
      step->Kind = TTableJoin::jkCross;
      query.SourceTables[i]->Joins.push_back(std::move(step));
    }
    query.ExtractJoins();
    std::stable_sort(query.SourceTables.begin(), query.SourceTables.end(),
                     [](const auto& a, const auto& b) { return a->Ordinal < b->Ordinal; });
    std::int16_t ordinal = 0;
    for (auto& table : query.SourceTables) table->Ordinal = ++ordinal;
    query.DrivingTable = query.SourceTables.front().get();
    query.CheckSteps();
    // The walk is driven by the changed table: its current record is the one changed.
    if (query.DrivingTable != changed)
      Fail("Table correlation name '" + changed->CorrelationName +
           "' cannot be the target of an outer join in the statement");
  }
  ResolveTargets(query);
  TypeValues(query);
  if (query.InsertQuery != nullptr) query.InsertQuery->FeedsInsert = MayFeedInsert(query);
  query.Prepared = true;
}

bool TDataChange::MayFeedInsert(const TDataQuery& query) {
  const TDataQuery& select = *query.InsertQuery;
  // Rows that are merged, ordered or counted first need the whole result before the first
  // goes in.
  if (select.LiveResult || select.Grouped || select.SingleGroup || select.HasAggregates || select.Having ||
      select.Distinct ||
      !select.OrderBy.empty() || select.UnionNext != nullptr || select.IsUnionPart || select.WithLocks ||
      select.ResultCursor == nullptr)
    return false;
  const storage::TDataTable* target = query.DrivingTable->Cursor->GetTable();
  auto same = [target](const index::TDataCursor& cursor) {
    const storage::TDataTable* table = cursor.GetTable();
    if (table == target) return true;
    // One file may be reached through two spellings of its directory.
    std::error_code ignored;
    return table != nullptr && target != nullptr && !table->InMemory && !target->InMemory &&
           std::filesystem::equivalent(table->DataFile.FileName, target->DataFile.FileName, ignored);
  };
  // Nothing the statement reads may see the rows going in: no source table of any of its
  // queries is the one filled, and no LASTAUTOINC, whose value they would move.
  for (const auto& each : query.Statement.Queries) {
    if (each.get() == &query) continue;
    if (!each->FunctionTables.empty()) return false;
    for (const auto& table : each->SourceTables)
      if (!table->Cursor || same(*table->Cursor)) return false;
  }
  return query.FunctionTables.empty();
}

void TDataChange::ResolveTargets(TDataQuery& query) {
  TSourceTable& changed = *query.DrivingTable;
  const auto& fields = changed.Cursor->GetFieldDescriptors();
  auto take = [&](TUpdateField& target, const storage::TFieldDescriptor& field) {
    target.SourceTable = &changed;
    target.FieldNo = field.FieldNo;
    target.FieldType = field.FieldType;
    target.SubType = field.SubType;
    target.Size = field.StoredSize;
    target.Scale = field.Decimals;
    target.DisplayName = field.FieldName;
  };
  auto missing = [](const TUpdateField& target) {
    Fail("Invalid column name '" + target.ColumnName + "' or table correlation name '" + target.TableName +
         "' specified in table columns");
  };
  std::vector<TUpdateField> resolved;
  for (TUpdateField& target : query.UpdateFields) {
    if (target.ColumnName == "*") {
      if (query.StatementKind != skInsert ||
          (!target.TableName.empty() && query.FindSourceTable(target.TableName) != &changed))
        missing(target);
      for (const storage::TFieldDescriptor& field : fields) {
        TUpdateField& each = resolved.emplace_back();
        each.ColumnName = field.FieldName;
        each.TableName = changed.CorrelationName;
        each.ColumnText = field.FieldName;
        take(each, field);
      }
      continue;
    }
    storage::TFieldDescriptor field;
    // Only the changed table's columns are written, though others may be named in FROM.
    if (query.ResolveSourceColumn(target.TableName, target.ColumnName, &field) != &changed) missing(target);
    take(target, field);
    resolved.push_back(std::move(target));
  }
  query.UpdateFields = std::move(resolved);
  if (query.UpdateFields.size() != query.UpdateValues.size())
    Fail("The number of values must match the number of table columns");
}

void TDataChange::TypeValues(TDataQuery& query) {
  if (query.InsertQuery != nullptr) return;
  const std::string database = query.Statement.Directory->DisplayName();
  const bool update = query.StatementKind == skUpdate;
  query.Columns->SetScope(TQueryColumns::csSource);
  for (std::size_t i = 0; i < query.UpdateValues.size(); ++i) {
    TUpdateValue& value = query.UpdateValues[i];
    const TUpdateField& target = query.UpdateFields[i];
    if (update)
      CheckExpression(KORVEL_SQLPARSE, database, {}, true, false, query.Columns.get(), nullptr,
                      value.ValueExpression.get(), "update values");
    else
      CheckExpression(KORVEL_SQLPARSE, database, {}, false, false, nullptr, nullptr, value.ValueExpression.get(),
                      "insert values");
    TExpToken& node = *value.ValueExpression;
    if (node.Kind != ekConstant || node.IsNull || node.DataType == ftUnknown) continue;
    const std::uint8_t type = target.FieldType == ftLongWord ? std::uint8_t{ftLargeInt} : target.FieldType;
    if (node.DataType == type) continue;
    if (node.DataType == ftString && IsDateTimeType(type)) {
      TExpTree probe(CopyTree(&node));
      if (!ConvertNode(*probe, type, fstNone, FixedValueSize(type), 0))
        Fail("Date, time, or timestamp expression expected, instead found '" + value.ValueText + "' in update values");
      ConvertNode(node, type, fstNone, FixedValueSize(type), target.Scale);
      continue;
    }
    if (!BinaryPairAllowed(eoEqual, node.DataType, node.SubType, type, target.SubType))
      Fail("Type mismatch between column '" + target.DisplayName + "' and constant '" + value.ValueText +
           "' in update values");
  }
}

// --- Writing values ---------------------------------------------------------------------------

void TDataChange::CompileValues(TDataQuery& query, TQueryColumns& owner) {
  for (TUpdateValue& value : query.UpdateValues)
    value.Compiled.reset(
        CompileExpression(value.ValueExpression.get(), &owner, true, false, query.SortId, query.LanguageId));
}

void TDataChange::WriteValues(TDataQuery& query, std::uint8_t* record, const std::uint8_t* row, TQueryColumns& owner,
                              bool update, std::span<const TTextRecoding* const> recodings) {
  // Kept from row to row: a statement writes many.
  thread_local std::vector<std::uint8_t> bytes(512);
  for (std::size_t i = 0; i < query.UpdateFields.size(); ++i) {
    const TUpdateField& target = query.UpdateFields[i];
    index::TDataCursor& cursor = *target.SourceTable->Cursor;
    const storage::TFieldDescriptor& out = cursor.GetFieldDescriptors()[target.FieldNo - 1];
    TExpTree value(EvaluateExpression(query.UpdateValues[i].Compiled.get(), row, &owner, query.SortId, query.LanguageId));
    if (value->IsNull) {
      // An auto-increment value is never NULL: the table gives one.
      if (!out.IsAutoInc()) cursor.PutField(target.FieldNo, record, nullptr);
      continue;
    }
    if (out.FieldType == storage::fldBlob) {
      std::size_t length = static_cast<std::size_t>(std::max(0, value->ValueSize));
      length = std::min(length, value->Value.size());
      if (IsStringOrMemo(value->DataType, value->SubType))
        length = strnlen(reinterpret_cast<const char*>(value->Value.data()), length);
      const std::uint8_t* bytesOut = value->Value.data();
      if (!recodings.empty() && recodings[i] != nullptr && out.SubType == storage::fldstMemo) {
        thread_local std::vector<std::uint8_t> memo;
        memo.assign(bytesOut, bytesOut + length);
        recodings[i]->Recode(memo.data(), length, target.DisplayName, cursor.GetTableName(), update);
        bytesOut = memo.data();
      }
      std::uint32_t size = 0;
      TEngineErrorCode code = cursor.OpenBlob(target.FieldNo, record, index::bomReadWrite, size);
      if (code == 0 && update && size > 0) code = cursor.TruncateBlob(target.FieldNo, record, 0);
      if (code == 0 && length > 0)
        code = cursor.WriteBlob(target.FieldNo, record, 0, static_cast<std::uint32_t>(length), bytesOut);
      if (code != 0) cursor.RaiseError(code);
      continue;
    }
    if (value->ValueSize > ConvertBufferSize) value->SetValueSize(ConvertBufferSize);
    const std::uint8_t type = out.FieldType == storage::fldLongWord ? std::uint8_t{ftLargeInt} : out.FieldType;
    if (type != value->DataType) {
      const std::int32_t size = type == ftString ? out.StoredSize : FixedValueSize(type);
      if (!ConvertNode(*value, type, out.SubType == fstMoney ? std::uint8_t{fstMoney} : std::uint8_t{fstNone},
                       size > 0 ? size : value->ValueSize, out.Decimals))
        Fail("Type mismatch between column " + target.DisplayName + " and constant value " +
             query.UpdateValues[i].ValueText + (update ? " in UPDATE statement" : " in INSERT statement"));
    }
    const std::size_t need = std::max<std::size_t>(out.StoredSize + 1u, static_cast<std::size_t>(value->ValueSize));
    if (bytes.size() < need + 1) bytes.resize(need + 1);
    const std::size_t taken = std::min<std::size_t>(value->Value.size(), need);
    std::memcpy(bytes.data(), value->Value.data(), taken);
    std::memset(bytes.data() + taken, 0, need + 1 - taken);
    if (type == ftString) {
      bytes[std::min<std::size_t>(out.StoredSize, 250)] = 0;
      if (!recodings.empty() && recodings[i] != nullptr)
        recodings[i]->Recode(bytes.data(), strlen(reinterpret_cast<const char*>(bytes.data())), target.DisplayName,
                             cursor.GetTableName(), update);
    }
    if (out.FieldType == storage::fldLongWord)
      storage::PutInteger(std::span<std::uint8_t>(record, cursor.GetRecordSize()), out, value->LoadValue<std::int64_t>());
    else
      cursor.PutField(target.FieldNo, record, bytes.data());
  }
}

// --- Execution --------------------------------------------------------------------------------

void TDataChange::Execute(TDataQuery& query) {
  const auto started = std::chrono::steady_clock::now();
  query.ResultCount = 0;
  try {
    switch (query.StatementKind) {
      case skInsert:
        if (query.InsertQuery != nullptr && query.InsertQuery->FeedsInsert) InsertWalkedRows(query);
        else if (query.InsertQuery != nullptr) InsertSelect(query);
        else InsertValues(query);
        break;
      case skUpdate: Update(query); break;
      case skDelete: Delete(query); break;
      default: break;
    }
  } catch (...) {
    query.ExecutionTime = Seconds(started);
    throw;
  }
  query.ExecutionTime = Seconds(started);
}

void TDataChange::InsertValues(TDataQuery& query) {
  TSourceTable& table = *query.DrivingTable;
  index::TDataCursor& cursor = *table.Cursor;
  table.Conditions.clear();
  query.RowCondition.reset();
  cursor.SetAutoIncSupplied(query.NoAutoInc);
  CompileValues(query, *query.Columns);
  std::vector<std::uint8_t>& record = table.RecordBuffer;
  try {
    cursor.InitRecord(record.data());
    WriteValues(query, record.data(), nullptr, *query.Columns, false);
    cursor.InsertRecord(record.data(), false);
  } catch (...) {
    cursor.FreeBlobs(true);
    throw;
  }
  cursor.FreeBlobs(true);
  query.ResultCount = 1;
}

std::vector<TDataChange::TFieldCopy> TDataChange::PlanFieldCopies(const TDataQuery& query) {
  // Only when every value is a source column of the column's own type: then the stored value
  // is what the result row and the value's evaluation would hand on, unchanged.
  std::vector<TFieldCopy> copies;
  for (std::size_t i = 0; i < query.UpdateFields.size(); ++i) {
    const TExpToken* value = query.UpdateValues[i].ValueExpression.get();
    const auto* field = value != nullptr ? dynamic_cast<const TResultField*>(value->SourceField) : nullptr;
    if (field == nullptr || field->IsExpression || field->Aggregate != akNone || field->CountStar ||
        field->SourceTable == nullptr || !field->SourceTable->Cursor)
      return {};
    const storage::TFieldDescriptor& in = field->SourceTable->Cursor->GetFieldDescriptors()[field->SourceFieldNo - 1];
    const TUpdateField& target = query.UpdateFields[i];
    const storage::TFieldDescriptor& out = target.SourceTable->Cursor->GetFieldDescriptors()[target.FieldNo - 1];
    // The result column of an auto-increment field is a plain integer.
    const bool counter = in.IsAutoInc() && out.FieldType == storage::fldInteger && !out.IsAutoInc();
    const bool same = !in.IsAutoInc() && in.FieldType == out.FieldType && in.SubType == out.SubType &&
                      in.StoredSize == out.StoredSize && in.Decimals == out.Decimals;
    if ((!counter && !same) || in.FieldType == storage::fldBlob || in.Calculated || out.Calculated) return {};
    index::TDataCursor& from = *field->SourceTable->Cursor;
    index::TDataCursor& to = *target.SourceTable->Cursor;
    const TTextRecoding* recoding =
        out.FieldType == storage::fldString
            ? TTextRecoding::Between(CodePageOf(from.GetLanguageId(), from.GetSortId()),
                                     CodePageOf(to.GetLanguageId(), to.GetSortId()))
            : nullptr;
    copies.push_back({field->SourceTable, &in, &out, counter, recoding});
  }
  return copies;
}

std::vector<const TDataChange::TTextRecoding*> TDataChange::PlanRecodings(const TDataQuery& query) {
  const TDataQuery& select = query.InsertQuery != nullptr ? *query.InsertQuery : query;
  std::vector<const TTextRecoding*> recodings(query.UpdateFields.size(), nullptr);
  bool any = false;
  for (std::size_t i = 0; i < query.UpdateFields.size(); ++i) {
    const TUpdateField& target = query.UpdateFields[i];
    index::TDataCursor& cursor = *target.SourceTable->Cursor;
    const storage::TFieldDescriptor& out = cursor.GetFieldDescriptors()[target.FieldNo - 1];
    const bool memo = out.FieldType == storage::fldBlob && out.SubType == storage::fldstMemo;
    if (out.FieldType != storage::fldString && !memo) continue;
    const TExpToken* value = query.UpdateValues[i].ValueExpression.get();
    const auto* field = value != nullptr ? dynamic_cast<const TResultField*>(value->SourceField) : nullptr;
    // A plain column (or an aggregate of one) holds its table's bytes; anything computed is text
    // of the SELECT's locale. An UPDATE's value is a column of a joined table, or of its own.
    const TSourceTable* table = field != nullptr && !field->IsExpression ? field->SourceTable : nullptr;
    if (query.InsertQuery == nullptr)
      table = value != nullptr && value->Kind == ekColumn ? dynamic_cast<const TSourceTable*>(value->SourceField)
                                                          : nullptr;
    const index::TCodePageTable* from =
        table != nullptr && table->Cursor ? CodePageOf(table->Cursor->GetLanguageId(), table->Cursor->GetSortId())
                                          : CodePageOf(select.LanguageId, select.SortId);
    recodings[i] = TTextRecoding::Between(from, CodePageOf(cursor.GetLanguageId(), cursor.GetSortId()));
    any = any || recodings[i] != nullptr;
  }
  if (!any) recodings.clear();
  return recodings;
}

void TDataChange::CopyFields(const std::vector<TFieldCopy>& copies, index::TDataCursor& cursor, std::uint8_t* record) {
  thread_local std::vector<std::uint8_t> text;
  for (const TFieldCopy& copy : copies) {
    const TSourceTable& table = *copy.Table;
    const storage::TFieldDescriptor& in = *copy.In;
    const storage::TFieldDescriptor& out = *copy.Out;
    const std::span<const std::uint8_t> source(table.RecordBuffer.data(), table.RecordBuffer.size());
    if (table.AtEnd || (!in.IsAutoInc() && storage::IsFieldNull(source, in))) {
      if (!out.IsAutoInc()) cursor.PutField(out.FieldNo, record, nullptr);
      continue;
    }
    if (copy.Counter) {
      const std::int32_t counter = static_cast<std::int32_t>(storage::GetInteger(source, in).value_or(0));
      cursor.PutField(out.FieldNo, record, reinterpret_cast<const std::uint8_t*>(&counter));
      continue;
    }
    const std::uint8_t* value = table.RecordBuffer.data() + in.RecordOffset + 1;
    if (out.FieldType == storage::fldString) {
      // As a value handed on: at most 250 characters, ended by a zero.
      text.assign(out.StoredSize + 1u, 0);
      std::memcpy(text.data(), value, std::min<std::size_t>(in.StoredSize, std::min<std::size_t>(out.StoredSize, 250)));
      if (copy.Recoding != nullptr)
        copy.Recoding->Recode(text.data(), strlen(reinterpret_cast<const char*>(text.data())), out.FieldName,
                              cursor.GetTableName());
      value = text.data();
    }
    cursor.PutField(out.FieldNo, record, value);
  }
}

void TDataChange::InsertWalkedRows(TDataQuery& query) {
  TSourceTable& table = *query.DrivingTable;
  index::TDataCursor& cursor = *table.Cursor;
  table.Conditions.clear();
  query.RowCondition.reset();
  TDataQuery& select = *query.InsertQuery;
  cursor.SetAutoIncSupplied(query.NoAutoInc);
  // The SELECT's execution up to its first row, as it would run it itself.
  select.StartExecution();
  select.PlaceConditions(false);
  if (select.MultipleTables) select.OptimizeJoinOrder();
  select.PlaceConditions(true);
  select.FilterConditions();
  if (select.RowCondition) select.CompiledRow.reset(select.CompileForRows(select.RowCondition.get()));
  select.ProgressTotal = select.DrivingTable->Cursor->GetRecordCount();
  select.ProgressDone = 1;
  select.ProgressLast = 0;
  select.ProgressRecord = 0;
  CompileValues(query, *select.Columns);
  index::TDataCursor& result = *select.ResultCursor;
  std::vector<std::uint8_t> row(result.GetRecordSize());
  std::vector<std::uint8_t>& record = table.RecordBuffer;
  const std::vector<TFieldCopy> copies = PlanFieldCopies(query);
  const std::vector<const TTextRecoding*> recodings = PlanRecodings(query);
  TPortions portions(query, cursor);
  std::int32_t count = 0;
  const std::int32_t limit = select.TopCount;
  bool more = limit != 0 && select.FirstRow();
  if (more) select.ProgressRecord = select.DrivingTable->Cursor->GetPhysicalRecordNumber();
  while (more) {
    const bool goOn = select.Progress();
    if (select.RowQualifies()) {
      // The row is built as the result table would hold it and read from there by the values,
      // but it is never stored.
      try {
        cursor.InitRecord(record.data());
        if (!copies.empty()) {
          CopyFields(copies, cursor, record.data());
        } else {
          result.InitRecord(row.data());
          select.BuildRow(row.data());
          WriteValues(query, record.data(), row.data(), *select.Columns, false, recodings);
        }
        cursor.InsertRecord(record.data(), false);
      } catch (...) {
        cursor.FreeBlobs(true);
        result.FreeBlobs(true);
        throw;
      }
      cursor.FreeBlobs(true);
      if (select.HasBlobColumns) result.FreeBlobs(true);
      portions.Changed(++count, NumberOf(record.data()));
      if (limit >= 0 && count >= limit) break;
    }
    more = goOn && select.NextRow();
  }
  portions.Finish(count);
  select.FinalProgress();
}

void TDataChange::InsertSelect(TDataQuery& query) {
  TSourceTable& table = *query.DrivingTable;
  index::TDataCursor& cursor = *table.Cursor;
  table.Conditions.clear();
  query.RowCondition.reset();
  for (auto& function : query.FunctionTables) {
    if (!function->Cursor) Fail("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    function->Cursor->Refresh();
  }
  TDataQuery& select = *query.InsertQuery;
  index::TDataCursor& source = *select.ResultCursor;
  cursor.SetAutoIncSupplied(query.NoAutoInc);
  CompileValues(query, *select.Columns);
  std::vector<std::uint8_t>& record = table.RecordBuffer;
  std::vector<std::uint8_t> row(source.GetRecordSize());
  const std::vector<const TTextRecoding*> recodings = PlanRecodings(query);
  TPortions portions(query, cursor);
  TRowProgress progress(query.Statement, source.GetRecordCount());
  std::int32_t count = 0;
  source.First();
  while (source.GetNextRecord(row.data()) == 0) {
    const bool goOn = progress.Row(static_cast<std::uint32_t>(count) + 1);
    try {
      cursor.InitRecord(record.data());
      WriteValues(query, record.data(), row.data(), *select.Columns, false, recodings);
      cursor.InsertRecord(record.data(), false);
    } catch (...) {
      cursor.FreeBlobs(true);
      throw;
    }
    cursor.FreeBlobs(true);
    portions.Changed(++count, NumberOf(record.data()));
    if (!goOn) break;
  }
  portions.Finish(count);
  progress.Final();
}

namespace {

//! Whether the tree reads one of the fields.
bool ReadsField(const TExpToken* node, const std::vector<std::uint16_t>& fields) {
  if (node == nullptr) return false;
  if (node->Kind == ekColumn && std::find(fields.begin(), fields.end(), node->FieldNo) != fields.end()) return true;
  if (ReadsField(node->Left, fields) || ReadsField(node->Right, fields)) return true;
  for (const TExpToken* argument : node->Arguments)
    if (ReadsField(argument, fields)) return true;
  return false;
}

}  // namespace

void TDataChange::StartWalk(TDataQuery& query) {
  query.StartExecution();
  query.PlaceConditions(false);
  if (query.MultipleTables) query.OptimizeJoinOrder();
  query.PlaceConditions(true);
  if (query.DrivingTable != query.SourceTables.front().get()) Fail("Internal join optimization error");
  TSourceTable& changed = *query.DrivingTable;
  // The conditions become filters of their cursors, so that an index narrows the changed
  // table as it narrows a SELECT's. A record the change moves out of its filter leaves the
  // cursor's view, and the walk goes on from the record after it; through a join that would
  // drop the record's remaining rows, so there a condition on a field being set stays a check
  // of each row read.
  std::vector<std::unique_ptr<TTableCondition>> held;
  if (query.MultipleTables && query.StatementKind == skUpdate) {
    std::vector<std::uint16_t> written;
    for (const TUpdateField& target : query.UpdateFields) written.push_back(target.FieldNo);
    for (auto it = changed.Conditions.begin(); it != changed.Conditions.end();) {
      if (ReadsField((*it)->Tree(), written)) {
        held.push_back(std::move(*it));
        it = changed.Conditions.erase(it);
      } else {
        ++it;
      }
    }
  }
  query.FilterConditions();
  for (auto& condition : held) changed.Conditions.push_back(std::move(condition));
  if (query.RowCondition) query.CompiledRow.reset(query.CompileForRows(query.RowCondition.get()));
  query.ProgressTotal = changed.Cursor->GetRecordCount();
  query.ProgressDone = 1;
  query.ProgressLast = 0;
  query.ProgressRecord = 0;
}

bool TDataChange::WalkOnAfter(TDataQuery& query, std::uint32_t record) {
  TSourceTable& table = *query.DrivingTable;
  index::TDataCursor& cursor = *table.Cursor;
  // The record left the view (deleted, or no longer passing a filter): the cursor stands on
  // the record after it, or, when none is left, on the one before it, which the walk has seen.
  bool row = false;
  if (cursor.GetPhysicalRecordNumber() > record && cursor.GetCurrentRecord(table.RecordBuffer.data()) == 0) {
    table.AtEnd = false;
    row = query.Accepted(table) && query.PositionSteps(table);
  } else {
    table.AtEnd = true;
  }
  while (!row && !table.AtEnd && query.ReadNext(table)) row = query.PositionSteps(table);
  return row;
}

template <class TChange>
void TDataChange::WalkRows(TDataQuery& query, TChange&& change) {
  index::TDataCursor& cursor = *query.DrivingTable->Cursor;
  bool row = query.FirstRow();
  if (row) query.ProgressRecord = cursor.GetPhysicalRecordNumber();
  while (row) {
    const bool goOn = query.Progress();
    if (!query.RowQualifies()) {
      row = goOn && query.NextRow();
      continue;
    }
    const std::uint32_t number = cursor.GetPhysicalRecordNumber();
    const bool left = change(number);
    if (!goOn) break;
    row = left ? WalkOnAfter(query, number) : query.NextRow();
  }
}

void TDataChange::Update(TDataQuery& query) {
  TSourceTable& table = *query.DrivingTable;
  index::TDataCursor& cursor = *table.Cursor;
  cursor.SetAutoIncSupplied(query.NoAutoInc);
  TPortions portions(query, cursor);
  StartWalk(query);
  CompileValues(query, *query.Columns);
  const std::vector<const TTextRecoding*> recodings = PlanRecodings(query);
  std::vector<std::uint8_t>& record = table.RecordBuffer;
  std::int32_t count = 0;
  std::uint32_t previous = 0;
  WalkRows(query, [&](std::uint32_t number) {
    const TEngineErrorCode code = cursor.GetCurrentRecord(record.data(), true);
    if (code != 0) cursor.RaiseError(code);
    try {
      WriteValues(query, record.data(), nullptr, *query.Columns, true, recodings);
      // Only this record is judged again for the view; the buffer then holds it as stored.
      cursor.ModifyRecord(record.data(), true, true);
    } catch (...) {
      try {
        cursor.CancelRecordLock();
        cursor.FreeBlobs(true);
      } catch (...) {
        // The change's own failure is the one to report.
      }
      throw;
    }
    cursor.FreeBlobs(true);
    // A record reached through several joined rows is written each time, counted once.
    if (number != previous) {
      previous = number;
      portions.Changed(++count, number);
    }
    // A record that left the view: the walk goes on from the one after it.
    return cursor.GetPhysicalRecordNumber() != number;
  });
  portions.Finish(count);
  query.FinalProgress();
}

void TDataChange::Delete(TDataQuery& query) {
  TSourceTable& table = *query.DrivingTable;
  index::TDataCursor& cursor = *table.Cursor;
  TPortions portions(query, cursor);
  StartWalk(query);
  std::int32_t count = 0;
  WalkRows(query, [&](std::uint32_t number) {
    // Only this record leaves the view: the filters are not run again over the table.
    cursor.DeleteRecord(table.RecordBuffer.data(), true);
    portions.Changed(++count, number);
    // The walk goes on from the record after it, whatever rows of the joined tables were
    // still to come for the deleted one.
    return true;
  });
  portions.Finish(count);
  query.FinalProgress();
}

}  // namespace korvel::sql
