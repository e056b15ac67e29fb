// Sorting a query result table through its cursor.

#include <gtest/gtest.h>

#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "engine/tables/record_sort.h"

namespace korvel::index::testing {
namespace {

// CreateResult, Add and Names go through the cursor's own field and record calls. CreateItems from
// the base class is used only where a table with indexes is needed.
class CursorSortTest : public CursorTest {
protected:
  //! RESULT: Name string(20), Num integer; no index at all, as a query result has.
  TDataCursor& CreateResult(bool exclusive) {
    using namespace storage;
    TTableDefinition definition;
    definition.Data.Fields = {Field(1, "Name", fldString, fldstNone, 20), Field(2, "Num", fldInteger)};
    ValidateFieldDefinitions(definition.Data.Fields, {});
    definition.NoPrimaryKey = true;
    storage::TDataTable* table = nullptr;
    EXPECT_EQ(Directory->CreateTable("RESULT", false, false, definition, table), 0);
    // Closed so that the cursor can open the table itself in the mode the test asks for;
    // SetExclusive has to come before Open.
    Directory->CloseTable(table, false, false, false);
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName("RESULT");
    cursor.SetExclusive(exclusive);
    cursor.Open();
    return cursor;
  }

  void Add(TDataCursor& cursor, const std::string& name, std::int32_t num) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    std::string text = name;
    // The field is passed as raw bytes: 20 characters and a closing zero, 21 in all. Padding the
    // copy keeps PutField from reading past a short name such as "fig".
    text.resize(21, '\0');
    cursor.PutField(1, record.data(), reinterpret_cast<const std::uint8_t*>(text.data()));
    cursor.PutField(2, record.data(), reinterpret_cast<const std::uint8_t*>(&num));
    cursor.InsertRecord(record.data());
  }

  std::vector<std::string> Names(TDataCursor& cursor) {
    std::vector<std::string> names;
    cursor.First();
    while (cursor.GetNextRecord() == 0) {
      const auto image = std::span<const std::uint8_t>(cursor.GetCurrentRecordImage(), cursor.GetRecordSize());
      names.push_back(storage::GetString(image, cursor.GetFieldDescriptors()[0]).value_or(""));
    }
    return names;
  }
};

TEST_F(CursorSortTest, SortsAndRenumbersTheRowsOfAResultTable) {
  TDataCursor& cursor = CreateResult(true);
  for (auto [name, num] : {std::pair{"pear", 3}, {"apple", 9}, {"fig", 1}, {"apple", 2}, {"kiwi", 5}}) Add(cursor, name, num);
  storage::TSortRequest request;
  request.Fields = {cursor.GetFieldDescriptor(1)};
  // Distinct goes by the sort field, Name: the two apples differ in Num, yet one remains and five
  // rows become four.
  request.Distinct = true;
  cursor.SortRecords(request);
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"apple", "fig", "kiwi", "pear"}));
  EXPECT_EQ(cursor.GetRecordCount(), 4u);
  // Natural order is now the sorted order, numbered from 1.
  cursor.SetRecordNumber(2);
  EXPECT_EQ(cursor.GetRecordNumber(), 2u);
}

TEST_F(CursorSortTest, DescendingAndLimited) {
  TDataCursor& cursor = CreateResult(true);
  for (int i = 0; i < 10; ++i) Add(cursor, "n" + std::to_string(i), i);
  storage::TSortRequest request;
  request.Fields = {cursor.GetFieldDescriptor(2)};
  // Set on the request's own copy of the descriptor, before the request is handed over.
  storage::SetSortDescending(request.Fields[0], true);
  request.Limit = 3;
  cursor.SortRecords(request);
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"n9", "n8", "n7"}));
  // Three rows are left and numbered 1 to 3, so the next record gets 4. The header must follow the
  // limit as well as the visible rows.
  EXPECT_EQ(cursor.GetTable()->DataFile.Header().NextRecordNo, 4);
}

TEST_F(CursorSortTest, NeedsExclusiveUse) {
  TDataCursor& cursor = CreateResult(false);
  Add(cursor, "b", 1);
  storage::TSortRequest request;
  request.Fields = {cursor.GetFieldDescriptor(1)};
  try {
    cursor.SortRecords(request);
    // Reached only if no exception is thrown; without it the test would pass when a shared table
    // is sorted.
    FAIL() << "sorted a shared table";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_NEEDEXCLACCESS);
  }
}

TEST_F(CursorSortTest, TableWithAnIndexIsLeftAlone) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  cursor.Close();
  // Exclusive use rules out the refusal tested above, so the indexes are the remaining reason for
  // the table to stay unsorted.
  cursor.SetExclusive(true);
  cursor.Open();
  Insert(*cursor.GetTable(), "b", 1);
  Insert(*cursor.GetTable(), "a", 2);
  storage::TSortRequest request;
  // Field 2 is Name, and "b" went in before "a": a sort that did run would put "a" first.
  request.Fields = {cursor.GetFieldDescriptor(2)};
  cursor.SortRecords(request);
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  EXPECT_EQ(Current(cursor).Name, "b");  // unchanged: natural order is insertion order
}

}  // namespace
}  // namespace korvel::index::testing
