/*
 * Gives SQL tests a throwaway database directory and turns statement results into plain texts that
 * can be compared. A test creates its tables, fills them through a cursor and then runs SQL, which
 * prepares a fresh statement, executes it and walks the result cursor. The session, the open
 * directory and the last statement are shared by the helpers, so a result can be read only until
 * the next statement is prepared. Values go in and come out by field type, with one fixed form for
 * NULL and for numbers.
 */
#pragma once
// Tables for SQL statement tests: made from a list of columns and indexes, filled from rows of
// texts ("NULL" for a NULL), and a statement's result read back as rows of texts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_maintenance.h"
#include "engine/index/keys.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/table_definition.h"
#include "engine/tables/table_definition_validation.h"
#include "engine/values/field_values.h"

namespace korvel::sql::testing {

// Filled by position in brace lists such as {"ID", fldInteger, 0, fldstAutoInc}, so the order of
// the members matters to the tests that use it.
struct TColumn {
  std::string Name;
  std::uint8_t Type = storage::fldInteger;
  std::uint8_t Size = 0;
  std::uint8_t SubType = storage::fldstNone;
  bool Required = false;
};

// Also filled by position: {"", {"ID"}, true} is a unique primary index on ID.
struct TIndex {
  std::string Name;  // empty: the primary index
  std::vector<std::string> Fields;
  bool Unique = false;
  bool Descending = false;
  bool CaseInsensitive = false;
};

using TRows = std::vector<std::vector<std::string>>;

//! A double as both engines are compared: six significant digits.
inline std::string NumberText(double value) {
  char text[64];
  // Whole values lose their point: 100.0 gives "100", 12.25 stays "12.25" and 1234567 becomes
  // "1.23457e+06".
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Each test gets its own object and so its own directory, which keeps tables of equal names in
// different tests apart.
class QueryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X's, so the template has to be a string that can
    // be changed in place.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-sql-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    Session = std::make_unique<storage::TDataSession>();
    // The work directory lies inside the test's own, so one remove_all at the end takes both.
    Session->SetPrivateDir(Dir + "/work");
    std::filesystem::create_directories(Dir + "/work");
    Directory = &Session->OpenDirectory("DB", Dir);
  }
  void TearDown() override {
    // The statement goes first because it was built on the directory, and the directory is closed
    // before its session is destroyed.
    Statement.reset();
    Session->CloseDirectory(*Directory);
    Session.reset();
    // With an error code passed in, a failed removal does not throw out of the tear-down.
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  //! `language`: the table's locale (0: none, text in the default code page).
  void CreateTable(const std::string& name, const std::vector<TColumn>& columns, const std::vector<TIndex>& indexes = {},
                   std::uint16_t language = 0) {
    using namespace storage;
    TTableDefinition definition;
    definition.Data.LocaleLanguage = language;
    std::uint16_t number = 0;
    for (const TColumn& column : columns) {
      TFieldDescriptor field;
      // Counted up before use, so the first column gets number 1.
      field.FieldNo = ++number;
      field.FieldName = column.Name;
      field.FieldType = column.Type;
      field.SubType = column.SubType;
      field.DeclaredSize = column.Size;
      field.Required = column.Required;
      definition.Data.Fields.push_back(field);
    }
    ValidateFieldDefinitions(definition.Data.Fields, {});
    // Stays true unless an index with an empty name turns up below.
    definition.NoPrimaryKey = true;
    for (const TIndex& wanted : indexes) {
      index::TIndexDescriptor descriptor;
      descriptor.SetName(wanted.Name);
      descriptor.SetUnique(wanted.Unique);
      descriptor.SetDescending(wanted.Descending);
      descriptor.SetCaseInsensitive(wanted.CaseInsensitive);
      descriptor.SetFieldCount(static_cast<std::uint8_t>(wanted.Fields.size()));
      for (std::size_t i = 0; i < wanted.Fields.size(); ++i) {
        // Names are compared exactly, so an index field "id" does not find a column "ID".
        for (const auto& field : definition.Data.Fields)
          if (field.FieldName == wanted.Fields[i]) descriptor.SetFieldNumber(i, field.FieldNo);
        descriptor.SetFieldDescending(i, wanted.Descending);
      }
      // Comes after the flags and fields are set, because the key layout is made from the
      // descriptor. Every named index uses 1 as the first argument, the primary one 0.
      descriptor.SetKeySize(std::uint16_t(
          index::ComputeKeySize(index::MakeKeyLayout(wanted.Name.empty() ? 0 : 1, descriptor, definition.Data.Fields))));
      if (wanted.Name.empty()) {
        definition.PrimaryIndex = descriptor;
        definition.NoPrimaryKey = false;
      } else {
        definition.SecondaryIndexes.push_back(descriptor);
      }
    }
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable(name, false, false, definition, table), 0);
    // Closed again at once, since Insert opens the table by its name with a cursor of its own.
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  //! Appends rows: one text per column that is not auto-increment, "NULL" for none.
  void Insert(const std::string& name, const TRows& rows) {
    index::TDataCursor cursor(*Directory);
    cursor.SetTableName(name);
    cursor.Open();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    const auto& fields = cursor.GetFieldDescriptors();
    for (const auto& row : rows) {
      // One buffer serves all rows, so it is reset here to keep values of the row before out of
      // columns that are skipped.
      cursor.InitRecord(record.data());
      std::span<std::uint8_t> image(record);
      std::size_t column = 0;
      for (const auto& field : fields) {
        if (field.IsAutoInc()) continue;
        // Moves on for every column that takes a text, NULL ones too, but not for an
        // auto-increment one. With columns ID (auto-increment) and Name, the row {"abc"} puts
        // "abc" into Name. A row with too few texts makes at() throw.
        const std::string& text = row.at(column++);
        if (text == "NULL") continue;
        switch (field.FieldType) {
          case storage::fldString: storage::PutString(image, field, text); break;
          case storage::fldFloat: storage::PutFloat(image, field, std::strtod(text.c_str(), nullptr)); break;
          case storage::fldBoolean: storage::PutBoolean(image, field, text == "TRUE"); break;
          case storage::fldDate: storage::PutDate(image, field, std::strtod(text.c_str(), nullptr)); break;
          case storage::fldBlob: {
            std::uint32_t size = 0;
            // Opening and writing the blob both work on the record buffer, so they come before
            // InsertRecord.
            ASSERT_EQ(cursor.OpenBlob(field.FieldNo, record.data(), index::bomReadWrite, size), 0);
            ASSERT_EQ(cursor.WriteBlob(field.FieldNo, record.data(), 0, std::uint32_t(text.size()), text.data()), 0);
            break;
          }
          default: storage::PutInteger(image, field, std::strtoll(text.c_str(), nullptr, 10)); break;
        }
      }
      cursor.InsertRecord(record.data(), false);
      cursor.FreeBlobs(true);
    }
  }

  //! A new statement, prepared.
  TQueryStatement& Prepare(const std::string& text, bool live = false) {
    // Ends the life of the last statement, and with it any reference Prepare returned earlier.
    Statement.reset();
    Statement = std::make_unique<TQueryStatement>(Directory);
    // Has to be set before Prepare, because parsing reads it.
    Statement->RequestLive = live;
    Statement->Prepare(text);
    return *Statement;
  }

  //! The value of a field of a record image as a text.
  static std::string FieldText(index::TDataCursor& cursor, const storage::TFieldDescriptor& field,
                               std::span<const std::uint8_t> image) {
    using namespace storage;
    if (!field.IsAutoInc() && IsFieldNull(image, field)) return "NULL";
    switch (field.FieldType) {
      case fldString: return GetString(image, field).value_or("NULL");
      case fldFloat: return NumberText(GetFloat(image, field).value_or(0));
      case fldBoolean: return GetBoolean(image, field).value_or(false) ? "TRUE" : "FALSE";
      case fldDate:
      case fldTime:
      case fldTimeStamp: return NumberText(GetDateTime(image, field).value_or(0));
      case fldBCD: return std::to_string(GetCurrency(image, field).value_or(0));
      case fldBlob: {
        // The blob calls take a record they may change, while the image here is const.
        std::vector<std::uint8_t> copy(image.begin(), image.end());
        std::uint32_t size = 0, read = 0;
        // A mark that differs from both "NULL" and the text of an empty blob.
        if (cursor.OpenBlob(field.FieldNo, copy.data(), index::bomReadOnly, size) != 0) return "?";
        std::string text(size, '\0');
        if (size > 0) cursor.ReadBlob(field.FieldNo, copy.data(), 0, size, text.data(), read);
        cursor.CloseBlob(field.FieldNo, copy.data());
        return text;
      }
      default: return std::to_string(GetInteger(image, field).value_or(0));
    }
  }

  //! Every row of the cursor from its first, in its order; hidden columns left out.
  static TRows RowsOf(index::TDataCursor& cursor, std::size_t columns = 0) {
    TRows rows;
    const auto& fields = cursor.GetFieldDescriptors();
    // The loop below prints the first `columns` fields, so hidden counters must come after the
    // visible fields. Three visible fields and one counter give 3, and fields 0 to 2 are printed.
    if (columns == 0) {
      for (const auto& field : fields)
        if (field.FieldName.rfind("Sys__Avg__Count", 0) != 0) ++columns;
    }
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::vector<std::string> row;
      for (std::size_t i = 0; i < columns && i < fields.size(); ++i)
        row.push_back(FieldText(cursor, fields[i], record));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  //! Prepares and runs the text; the rows of its result.
  TRows Run(const std::string& text, bool live = false) {
    TQueryStatement& statement = Prepare(text, live);
    index::TDataCursor* result = statement.Execute();
    // A statement without a result cursor gives no rows, the same as an empty result.
    return result != nullptr ? RowsOf(*result) : TRows{};
  }

  //! The column names of the last result.
  std::vector<std::string> ColumnNames() {
    std::vector<std::string> names;
    // Hidden columns are listed here too, unlike in RowsOf.
    for (const auto& field : Statement->ResultCursor->GetFieldDescriptors()) names.push_back(field.FieldName);
    return names;
  }

  //! The message of the engine error the text raises when prepared and run; "" for none.
  std::string ErrorOf(const std::string& text, TEngineErrorCode* code = nullptr) {
    try {
      Run(text);
    } catch (const EKORVELEngineError& error) {
      // Written only when an engine error is caught; otherwise the caller's value stays.
      // Exceptions of other types pass through.
      if (code != nullptr) *code = error.ErrorCode();
      return error.ErrorDetail().empty() ? std::string(error.what()) : error.ErrorDetail();
    }
    return "";
  }

  std::string Dir;
  std::unique_ptr<storage::TDataSession> Session;
  storage::TDataDirectory* Directory = nullptr;
  // Declared after Session, so it is also destroyed before it.
  std::unique_ptr<TQueryStatement> Statement;
};

}  // namespace korvel::sql::testing
