/*
 * Builds the ITEMS table in a temporary directory and gives tests cursors on it, together with a
 * model to compare them with. CreateItems makes the table, OpenCursor opens it, and Insert or Fill
 * writes rows through the cursor's table while recording each one in Rows. A test then passes Rows
 * to Ordered and compares the result with the rows that Current reads at the cursor. SetUp and
 * TearDown own the session, the directory and the cursors, which have to go in the reverse of the
 * order they were made.
 */
#pragma once
// A table for cursor tests: ID (auto-increment, primary key), Name string(20) with a
// non-unique index "ByName", and Num integer with a descending non-unique index "ByNumDesc".
// A model of the inserted rows gives the expected order of each index.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/values/field_values.h"
#include "engine/tables/table_definition.h"
#include "table_writer.h"

namespace korvel::index::testing {

// Sets just the declared properties. Callers collect the fields in a list and run
// ValidateFieldDefinitions over it before they build an index on it.
inline storage::TFieldDescriptor Field(std::uint16_t number, const std::string& name, std::uint8_t type,
                                       std::uint8_t subType = storage::fldstNone, std::uint8_t size = 0) {
  storage::TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = name;
  field.FieldType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  return field;
}

// Describes an index over one field. The direction is set both for the index and for its single
// field, and the key size is computed last, from the finished descriptor and the validated field
// list.
inline TIndexDescriptor IndexOn(const std::string& name, std::uint16_t field, bool unique, bool descending,
                                const std::vector<storage::TFieldDescriptor>& fields) {
  TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  index.SetDescending(descending);
  index.SetFieldCount(1);
  index.SetFieldNumber(0, field);
  index.SetFieldDescending(0, descending);
  index.SetKeySize(std::uint16_t(ComputeKeySize(MakeKeyLayout(0, index, fields))));
  return index;
}

// The order of SecondaryIndexes fixes the numbers Ordered uses: ByName is 1 and ByNumDesc is 2,
// with the primary index at 0.
inline storage::TTableDefinition ItemsDefinition(bool encrypted = false) {
  using namespace storage;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Name", fldString, fldstNone, 20));
  fields.push_back(Field(3, "Num", fldInteger));
  ValidateFieldDefinitions(fields, {});
  definition.PrimaryIndex = IndexOn("", 1, true, false, fields);
  definition.SecondaryIndexes.push_back(IndexOn("ByName", 2, false, false, fields));
  definition.SecondaryIndexes.push_back(IndexOn("ByNumDesc", 3, false, true, fields));
  if (encrypted) {
    definition.Data.Encrypted = true;
    definition.Data.Password = "Secret";
  }
  return definition;
}

struct TRow {
  std::int32_t Id = 0;  // auto-increment value
  std::string Name;
  std::int32_t Num = 0;
  // Set by Insert from the result of InsertTestRecord. RowOf leaves it at 0, so it cannot be
  // compared for rows read back through a cursor.
  std::int32_t RecordNo = 0;
};

//! The expected order of index `number` (0 primary, 1 ByName, 2 ByNumDesc, 255 natural).
inline std::vector<TRow> Ordered(std::vector<TRow> rows, std::uint8_t number) {
  // The ID breaks ties between equal names: ("N1", 4) comes before ("N1", 9).
  auto key = [&](const TRow& r) { return std::tuple(r.Name, r.Id); };
  switch (number) {
    case 0: std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Id < b.Id; }); break;
    case 1: std::sort(rows.begin(), rows.end(), [&](auto& a, auto& b) { return key(a) < key(b); }); break;
    // The descending index turns the tie order round as well: with Num 9 in both rows, ID 3 comes
    // before ID 2.
    case 2:
      std::sort(rows.begin(), rows.end(),
                [](auto& a, auto& b) { return std::tuple(a.Num, a.Id) > std::tuple(b.Num, b.Id); });
      break;
    default: std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.RecordNo < b.RecordNo; });
  }
  return rows;
}

class CursorTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-cursor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    Session = std::make_unique<storage::TDataSession>();
    Directory = &Session->OpenDirectory("DB", Dir);
  }
  void TearDown() override {
    // Cursors are built on the directory and the directory comes from the session, so they are
    // torn down in that order before the files are removed.
    Cursors.clear();
    Session->CloseDirectory(*Directory);
    Session.reset();
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, so a failed removal
    // cannot fail the test.
    std::filesystem::remove_all(Dir, ignored);
  }

  void CreateItems(bool encrypted = false) {
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("ITEMS", false, false, ItemsDefinition(encrypted), table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  // The reference stays good when Cursors grows, because the vector holds pointers to the cursors.
  // It ends when Cursors is cleared.
  TDataCursor& OpenCursor(const std::string& index = "") {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName("ITEMS");
    cursor.Open();
    if (!index.empty()) cursor.SwitchToIndex(index);
    return cursor;
  }

  //! Inserts a row through the storage layers into the open table.
  TRow Insert(storage::TDataTable& table, const std::string& name, std::int32_t num) {
    TRow row;
    row.Name = name;
    row.Num = num;
    row.RecordNo = InsertTestRecord(table, [&](std::span<std::uint8_t> image, const auto& fields) {
      // The callback finds the auto-increment value already in the record image, so the model
      // takes its ID from there.
      row.Id = storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc);
      storage::PutString(image, fields[1], name);
      storage::PutInteger(image, fields[2], num);
    });
    Rows.push_back(row);
    return row;
  }

  //! Fills ITEMS with `count` rows of pseudo-random names and numbers (duplicates included).
  void Fill(TDataCursor& cursor, int count, unsigned seed = 7) {
    // A fixed seed repeats the same rows in each run with the same C library.
    std::srand(seed);
    for (int i = 0; i < count; ++i) {
      // With count 30 there are 30 / 3 + 1 = 11 possible names, N0 to N10, so names must repeat.
      // The numbers run from 0 to 49.
      std::string name = "N" + std::to_string(std::rand() % (count / 3 + 1));
      Insert(*cursor.GetTable(), name, std::rand() % 50);
    }
  }

  // A NULL number is read as 0 and a NULL name as an empty string, so the model cannot tell them
  // from stored values of that kind.
  static TRow RowOf(const TDataCursor& cursor, const std::uint8_t* image) {
    const auto& fields = cursor.GetFieldDescriptors();
    std::span<const std::uint8_t> bytes(image, cursor.GetRecordSize());
    TRow row;
    row.Id = std::int32_t(storage::GetInteger(bytes, fields[0]).value_or(0));
    row.Name = storage::GetString(bytes, fields[1]).value_or("");
    row.Num = std::int32_t(storage::GetInteger(bytes, fields[2]).value_or(0));
    return row;
  }
  TRow Current(const TDataCursor& cursor) const { return RowOf(cursor, cursor.GetCurrentRecordImage()); }

  std::string Dir;
  std::unique_ptr<storage::TDataSession> Session;
  storage::TDataDirectory* Directory = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> Cursors;
  std::vector<TRow> Rows;
};

}  // namespace korvel::index::testing
