// TKORVELTable over a real table: opening by name in a database, navigation, changes that
// reach the files, orders, ranges from a master, persistent fields and the errors of misuse.

#include <gtest/gtest.h>

#include "platform/core/data_link.h"
#include "platform/core/data_module.h"
#include "table_fixture.h"

namespace korvel::components {
namespace {

using testing::EngineCodeOf;
using testing::MessageOf;

// The tests below share this fixture class. Table, AddItem, Column, SourceOf and the database come
// from its base.
class TableComponentTest : public testing::TableTest {};

TEST_F(TableComponentTest, OpensByNameAndDescribesTheFieldsByTheTypeTable) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  EXPECT_TRUE(items.Active());
  EXPECT_TRUE(items.IsEmpty());
  // An assertion that stops the test, because the loop below indexes six definitions and would
  // read past the end of a shorter list.
  ASSERT_EQ(items.FieldDefs().Count(), 6);
  struct TExpected {
    const char* Name;
    platform::TFieldType Type;
    int Size;
  };
  const TExpected expected[] = {{"Kod", platform::ftAutoInc, 0},   {"KodTip", platform::ftInteger, 0},
                                {"Name", platform::ftString, 20},  {"Price", platform::ftBCD, 2},
                                {"Day", platform::ftDate, 0},      {"Note", platform::ftMemo, 0}};
  for (int i = 0; i < 6; ++i) {
    const platform::TFieldDef& def = items.FieldDefs().Items(i);
    EXPECT_EQ(def.Name(), expected[i].Name);
    EXPECT_EQ(def.DataType(), expected[i].Type) << def.Name();
    EXPECT_EQ(def.Size(), expected[i].Size) << def.Name();
    // Field numbers count from 1 while Items counts from 0, so the definition at index 0 has the
    // number 1.
    EXPECT_EQ(def.FieldNo(), i + 1);
  }
  EXPECT_EQ(items.FieldByName("Name").Origin(), "ITEMS.Name");
  EXPECT_EQ(items.FieldByName("Name").DisplayLabel(), "Name");
  items.Close();
  // The switch is set while the dataset is closed and shows after the next opening. Name then
  // takes the label "Item name", while KodTip keeps its own name as its label.
  items.SetAutoDisplayLabels(true);
  items.Open();
  EXPECT_EQ(items.FieldByName("Name").DisplayLabel(), "Item name");
  EXPECT_EQ(items.FieldByName("KodTip").DisplayLabel(), "KodTip");
}

TEST_F(TableComponentTest, ChangesReachTheTableAndSurviveReopening) {
  {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    AddItem(items, 1, "Ваза");
    AddItem(items, 1, "Кувшин");
    AddItem(items, 2, "Блюдо");
    // A posted append stays the current record, so this reads the key the third record was given:
    // 1, 2, then 3.
    EXPECT_EQ(items.FieldByName("Kod").AsInteger(), 3);
    EXPECT_EQ(items.RecordCount(), 3);

    items.First();
    // First and one Next lead to the record with Kod 2, the one edited here and checked again
    // after reopening.
    items.Next();
    items.Edit();
    items.FieldByName("Name").SetAsString("Кувшин синий");
    items.FieldByName("Price").SetAsFloat(12.5);
    items.FieldByName("Day").SetAsDateTime(46000);
    items.Post();

    items.First();
    items.Delete();
    // Deleting the first record makes the one after it current, not the one at the end.
    EXPECT_EQ(items.FieldByName("Name").AsString(), "Кувшин синий");

    items.Append();
    items.FieldByName("Name").SetAsString("Черновик");
    items.Cancel();
    EXPECT_EQ(items.FieldByName("Name").AsString(), "Блюдо");  // an append cancelled stays at the end
    items.Edit();
    items.FieldByName("Name").SetAsString("Брошено");
    // Cancelling an edit brings back the stored value and stays on the same record, unlike the
    // cancelled append above, which had a new record to drop.
    items.Cancel();
    EXPECT_EQ(items.FieldByName("Name").AsString(), "Блюдо");
    items.Close();
  }
  // The database is closed and another component opens the table, so the values below come from
  // what was stored and not from the buffers of the first component.
  Database->Close();
  TKORVELTable& again = Table("ITEMS");
  again.Open();
  EXPECT_EQ(Column(again, "Name"), (std::vector<std::string>{"Кувшин синий", "Блюдо"}));
  again.First();
  // The deletion of Kod 1 renumbers nothing: the first record left still has the key 2.
  EXPECT_EQ(again.FieldByName("Kod").AsInteger(), 2);
  EXPECT_DOUBLE_EQ(again.FieldByName("Price").AsFloat(), 12.5);
  EXPECT_EQ(again.FieldByName("Day").AsDateTime(), 46000);
  EXPECT_TRUE(again.FieldByName("KodTip").AsInteger() == 1);
  again.Next();
  // The price of this record was not set before its post, so it reads back as null and not as 0.
  EXPECT_TRUE(again.FieldByName("Price").IsNull());
  again.Next();
  EXPECT_TRUE(again.Eof());
}

TEST_F(TableComponentTest, NavigatesBookmarksAndRecordNumbers) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  for (const char* name : {"A", "B", "C", "D"}) AddItem(items, 1, name);
  items.First();
  EXPECT_TRUE(items.Bof());
  EXPECT_EQ(items.RecNo(), 1);
  items.Next();
  // The bookmark marks B, the second of the four records. The checks below compare it with other
  // places, return to it and at last delete its record.
  const platform::TBookmark second = items.GetBookmark();
  items.Last();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "D");
  EXPECT_EQ(items.RecNo(), 4);
  items.Next();
  EXPECT_TRUE(items.Eof());
  // The Next past the end raised Eof but left D current, so this compares B with D and gives -1
  // for the earlier one.
  EXPECT_EQ(items.CompareBookmarks(second, items.GetBookmark()), -1);
  // An empty bookmark compares as later than a filled one, whichever side it stands on: -1 here
  // and 1 with the arguments swapped.
  EXPECT_EQ(items.CompareBookmarks(second, {}), -1);
  EXPECT_EQ(items.CompareBookmarks({}, second), 1);
  items.GotoBookmark(second);
  EXPECT_EQ(items.FieldByName("Name").AsString(), "B");
  items.SetRecNo(3);
  EXPECT_EQ(items.FieldByName("Name").AsString(), "C");
  EXPECT_TRUE(items.BookmarkValid(second));
  items.GotoBookmark(second);
  items.Delete();
  // A bookmark lives no longer than its record: valid while B existed, refused once B is deleted.
  EXPECT_FALSE(items.BookmarkValid(second));
  items.Append();
  // A record being appended has no place in the order yet, so its number is -1 until it is posted
  // or cancelled.
  EXPECT_EQ(items.RecNo(), -1);
  items.Cancel();
}

TEST_F(TableComponentTest, IndexNameAndIndexFieldNamesOrderTheRecords) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  AddItem(items, 2, "Ваза");
  AddItem(items, 1, "Блюдо");
  AddItem(items, 3, "Арфа");
  // With no index chosen the records come by Kod, which here is the order they were added in. The
  // three types and names are picked so that each order tried gives a different list.
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Ваза", "Блюдо", "Арфа"}));
  items.SetIndexName("ByName");
  EXPECT_EQ(items.IndexName(), "ByName");
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Арфа", "Блюдо", "Ваза"}));
  items.SetIndexFieldNames("KodTip");
  // The two ways to choose an order exclude each other: setting the fields clears the index name,
  // and the choice made last counts.
  EXPECT_EQ(items.IndexName(), "");
  EXPECT_EQ(items.IndexFieldNames(), "KodTip");
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Блюдо", "Ваза", "Арфа"}));
  items.Close();
  // Chosen before opening, by name or by fields.
  items.SetIndexName("ByName");
  items.Open();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Арфа", "Блюдо", "Ваза"}));
  items.Close();
  items.SetIndexFieldNames("KodTip");
  items.Open();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Блюдо", "Ваза", "Арфа"}));
}

TEST_F(TableComponentTest, AnIndexSwitchKeepsTheCurrentRecord) {
  TKORVELTable& items = Table("ITEMS");
  auto& source = SourceOf(items);
  (void)source;
  items.Open();
  // Names fall while keys grow: Kod 1 is N100, Kod 2 is N99, and Kod 30 is N71. The name order
  // therefore differs from the key order, and a switch that kept the position instead of the
  // record would be noticed.
  for (int i = 0; i < 30; ++i) AddItem(items, i % 3, "N" + std::to_string(100 - i));
  items.First();
  // Seven steps from Kod 1 lead to Kod 8, whose name is N93.
  items.MoveBy(7);
  const std::string current = items.FieldByName("Name").AsString();
  const int kod = items.FieldByName("Kod").AsInteger();
  const platform::TBookmark primary = items.GetBookmark();
  items.SetIndexName("ByName");
  EXPECT_EQ(items.FieldByName("Name").AsString(), current);
  EXPECT_EQ(items.FieldByName("Kod").AsInteger(), kod);
  // A bookmark of the other order names no record of this one.
  EXPECT_NE(items.GetBookmark().size(), primary.size());
  EXPECT_FALSE(items.BookmarkValid(primary));
  // Going to a bookmark that is not valid in this order raises nothing and leaves the current
  // record where it was.
  items.GotoBookmark(primary);
  EXPECT_EQ(items.FieldByName("Kod").AsInteger(), kod);
  items.Next();
  // The neighbour now comes from the name order: after N93 stands N94, which is Kod 7. In the key
  // order it would have been N92.
  EXPECT_LT(current, items.FieldByName("Name").AsString());
  items.Prior();
  items.SetIndexName("");
  EXPECT_EQ(items.FieldByName("Kod").AsInteger(), kod);
  items.Next();
  // Back in the key order the record after Kod 8 is Kod 9, so the cursor really changed its order
  // and not just the name it reports.
  EXPECT_EQ(items.FieldByName("Kod").AsInteger(), kod + 1);
}

TEST_F(TableComponentTest, ADetailFollowsItsMasterThroughARange) {
  TKORVELTable& types = Table("TYPES");
  TKORVELTable& items = Table("ITEMS", "ByTip");
  types.Open();
  // The keys are kept because the detail records below refer to them. The third type gets no
  // items, which gives the test an empty range.
  const int vases = AddType(types, "Вазы");
  const int bowls = AddType(types, "Чаши");
  const int empty = AddType(types, "Пусто");
  items.Open();
  AddItem(items, vases, "Ваза 1");
  AddItem(items, bowls, "Чаша 1");
  AddItem(items, vases, "Ваза 2");
  items.Close();

  items.SetMasterSource(&SourceOf(types));
  // The master's Kod is matched with the first field of the detail's current index, KodTip in
  // ByTip. The two names need not be equal, since the index decides which field is limited.
  items.SetMasterFields("Kod");
  types.First();
  items.Open();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Ваза 1", "Ваза 2"}));
  // The count covers the range and not the table: two of the three stored items belong to the
  // first type.
  EXPECT_EQ(items.RecordCount(), 2);
  types.Next();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Чаша 1"}));
  types.Next();
  EXPECT_EQ(types.FieldByName("Kod").AsInteger(), empty);
  EXPECT_TRUE(items.IsEmpty());
  items.First();
  // In an empty range both ends hold at once, and neither First nor Last may escape into the
  // records of another type.
  EXPECT_TRUE(items.Bof() && items.Eof());
  items.Last();
  EXPECT_TRUE(items.Bof() && items.Eof());

  // A new detail record takes the master's key, before OnNewRecord sees it.
  int seen = 0;
  // The handler notes what KodTip holds when it is called. The value equals the key of the third
  // type, so the master's key was filled in before the handler ran.
  items.OnNewRecord = [&](platform::TDataSet& dataSet) { seen = dataSet.FieldByName("KodTip").AsInteger(); };
  items.Append();
  EXPECT_EQ(seen, empty);
  items.FieldByName("Name").SetAsString("Новое");
  items.Post();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Новое"}));

  // The master's moves post a modified detail record first.
  items.Edit();
  items.FieldByName("Name").SetAsString("Новое 2");
  types.First();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Ваза 1", "Ваза 2"}));
  // Returning to the third type shows the new name, which proves that the move away stored the
  // edit and did not drop it.
  types.Last();
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Новое 2"}));

  // An index the table has not leaves the order and the range as they were.
  EXPECT_EQ(EngineCodeOf([&] { items.SetIndexName("NoSuch"); }), KORVEL_INVALIDINDEXNAME);
  EXPECT_EQ(items.IndexName(), "ByTip");
  EXPECT_EQ(Column(items, "Name"), (std::vector<std::string>{"Новое 2"}));

  // Without the master the detail shows everything.
  items.SetMasterSource(nullptr);
  // Four records are three added at the start and one appended through the range.
  EXPECT_EQ(items.RecordCount(), 4);
}

TEST_F(TableComponentTest, MasterFieldsMustFitTheCurrentIndex) {
  TKORVELTable& types = Table("TYPES");
  types.Open();
  AddType(types, "Вазы");
  TKORVELTable& items = Table("ITEMS", "ByTip");
  items.SetMasterSource(&SourceOf(types));
  // Two master fields need two index fields to match, and ByTip has none for the second. The
  // mismatch is found at opening, not when the property is set.
  items.SetMasterFields("Kod;Name");
  EXPECT_EQ(MessageOf([&] { items.Open(); }), items.Name() + ": Field index out of range.");
  EXPECT_FALSE(items.Active());

  TKORVELTable& partial = Table("ITEMS", "ByTip");
  // Once a persistent field is added the dataset has just the fields given to it. KodTip is then
  // no field of this dataset, although the index of the table is built on it, and the range cannot
  // be set.
  partial.AddField<platform::TStringField>("Name", 20);
  partial.SetMasterSource(&SourceOf(types));
  partial.SetMasterFields("Kod");
  EXPECT_EQ(MessageOf([&] { partial.Open(); }), partial.Name() + ": Cannot access index field KodTip.");
  EXPECT_FALSE(partial.Active());

  // The first table already follows types, so making types follow it would close a loop. The
  // assignment itself is refused, before anything is opened.
  EXPECT_EQ(MessageOf([&] { types.SetMasterSource(&SourceOf(items)); }),
            types.Name() + ": Circular data links are not allowed.");
}

TEST_F(TableComponentTest, PersistentFieldsAreBoundByName) {
  TKORVELTable& items = Table("ITEMS");
  // The references to the persistent fields are taken before opening and used after it: opening
  // binds these same objects to the columns and does not replace them.
  platform::TField& name = items.AddField<platform::TStringField>("Name", 20);
  items.AddField<platform::TIntegerField>("KodTip");
  platform::TField& label = items.AddField(platform::ftString, "Label", 30, platform::fkCalculated);
  // The label has no column in the table. It is worked out from the record at hand, so type 4 and
  // the name Ваза give "Ваза/4", and the next record gives its own text.
  items.OnCalcFields = [&](platform::TDataSet& dataSet) {
    label.SetAsString(dataSet.FieldByName("Name").AsString() + "/" + dataSet.FieldByName("KodTip").AsString());
  };
  items.Open();
  // Two bound fields and one calculated field, not the six columns of the table.
  EXPECT_EQ(items.FieldCount(), 3);
  AddItem(items, 4, "Ваза");
  AddItem(items, 5, "Чаша");
  items.First();
  EXPECT_EQ(name.AsString(), "Ваза");
  EXPECT_EQ(label.AsString(), "Ваза/4");
  items.Next();
  EXPECT_EQ(label.AsString(), "Чаша/5");
  items.Close();

  TKORVELTable& wrong = Table("ITEMS");
  // The column Name holds text, so an integer field of that name cannot be bound to it, and the
  // failed opening leaves the dataset closed.
  wrong.AddField<platform::TIntegerField>("Name");
  EXPECT_NE(MessageOf([&] { wrong.Open(); }).find("Type mismatch for field 'Name'"), std::string::npos);
  EXPECT_FALSE(wrong.Active());
}

TEST_F(TableComponentTest, MisuseRaisesTheComponentMessages) {
  TKORVELTable& unnamed = Table("");
  EXPECT_EQ(MessageOf([&] { unnamed.Open(); }), unnamed.Name() + ": Missing table name.");
  EXPECT_FALSE(unnamed.Active());

  TKORVELTable& items = Table("ITEMS");
  items.Open();
  AddItem(items, 1, "Ваза");
  // A value can be set just after Edit, Insert or Append. In the browse state the assignment
  // raises an error and does not start an edit by itself.
  EXPECT_EQ(MessageOf([&] { items.FieldByName("Name").SetAsString("Чаша"); }),
            items.Name() + ": Table is not in edit or insert mode.");
  items.FieldByName("Name").SetReadOnly(true);
  items.Edit();
  // The dataset is in edit mode now, so the read-only field is the one reason left for the
  // refusal.
  EXPECT_EQ(MessageOf([&] { items.FieldByName("Name").SetAsString("Чаша"); }),
            items.Name() + ": Field Name cannot be modified.");
  items.Cancel();
  // The shortest loop: a table that would be its own master.
  EXPECT_EQ(MessageOf([&] { items.SetMasterSource(&SourceOf(items)); }),
            items.Name() + ": Circular data links are not allowed.");
}

TEST_F(TableComponentTest, AMissingTableIsAnEngineErrorAndTheDatasetStaysClosed) {
  TKORVELTable& missing = Table("NOSUCH");
  try {
    missing.Open();
    FAIL() << "opened";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_OSENOENT);
    EXPECT_EQ(error.ErrorTableName(), "NOSUCH");
  }
  EXPECT_FALSE(missing.Active());
  // The failed opening also takes the dataset off the database's list, so the database does not
  // count a table that never opened.
  EXPECT_EQ(Database->DataSetCount(), 0);
}

TEST_F(TableComponentTest, AFailedPostStoresNothingAndKeepsTheEdit) {
  TKORVELTable& types = Table("TYPES");
  types.Open();
  AddType(types, "Вазы");
  // A second table of the same definition with a unique name index refuses duplicates.
  storage::TTableDefinition definition = testing::TypesDefinition();
  definition.SecondaryIndexes.push_back(
      index::testing::IndexOn("ByName", 2, true, false, definition.Data.Fields));
  MakeTable("UNIQUE", definition);
  TKORVELTable& unique = Table("UNIQUE");
  unique.Open();
  AddType(unique, "Вазы");
  unique.Append();
  unique.FieldByName("Name").SetAsString("Вазы");
  // Вазы is taken in this table, so the unique index refuses the second one.
  EXPECT_EQ(EngineCodeOf([&] { unique.Post(); }), KORVEL_KEYVIOL);
  // The failed post leaves the insert open with the typed values in it. The user can correct the
  // name and post the same record again, as the next lines do.
  EXPECT_EQ(unique.State(), platform::dsInsert);
  EXPECT_EQ(unique.FieldByName("Name").AsString(), "Вазы");
  unique.FieldByName("Name").SetAsString("Чаши");
  unique.Post();
  EXPECT_EQ(Column(unique, "Name"), (std::vector<std::string>{"Вазы", "Чаши"}));

  unique.First();
  unique.Edit();
  unique.FieldByName("Name").SetAsString("Чаши");
  // The same rule for a changed record: Вазы renamed to Чаши meets the other record's name, and
  // the dataset stays in edit mode with the new text.
  EXPECT_EQ(EngineCodeOf([&] { unique.Post(); }), KORVEL_KEYVIOL);
  EXPECT_EQ(unique.State(), platform::dsEdit);
  EXPECT_EQ(unique.FieldByName("Name").AsString(), "Чаши");
  unique.Cancel();
  // The cancelled edit left no trace in the table: both names and the count are as they were
  // before it.
  EXPECT_EQ(Column(unique, "Name"), (std::vector<std::string>{"Вазы", "Чаши"}));
  EXPECT_EQ(unique.RecordCount(), 2);
}

TEST_F(TableComponentTest, CopyOnAppendStartsFromTheCurrentRecord) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  AddItem(items, 7, "Ваза");
  items.SetCopyOnAppend(true);
  items.Append();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза");
  EXPECT_EQ(items.FieldByName("KodTip").AsInteger(), 7);
  items.Post();
  EXPECT_EQ(items.RecordCount(), 2);
  // The copy takes the name and the type but not the key: the new record gets the next number, 2.
  EXPECT_EQ(items.FieldByName("Kod").AsInteger(), 2);
}

}  // namespace
}  // namespace korvel::components

namespace korvel::components {
namespace {

// Republishes GetLookupCursor so that the test can call it directly, and adds no behaviour of its
// own.
class TLookupTable : public TKORVELTable {
public:
  using TKORVELTable::GetLookupCursor;
  using TKORVELTable::TKORVELTable;
};

TEST_F(TableComponentTest, TheLookupCursorIsAnIndexCloneForTheFieldsAsked) {
  auto items = platform::MakeComponent<TLookupTable>();
  items->SetDatabaseName("DB");
  items->SetTableName("ITEMS");
  items->Open();
  AddItem(*items, 2, "Ваза");
  AddItem(*items, 1, "Блюдо");
  index::TDataCursor* byName = items->GetLookupCursor("name", false);
  ASSERT_NE(byName, nullptr);
  // The lookup has a cursor apart from the dataset's own. The name given in lower case still finds
  // the field Name.
  EXPECT_NE(byName, items->Handle());
  EXPECT_EQ(byName->GetIndexName(), "ByName");
  EXPECT_EQ(items->GetLookupCursor("name", false), byName);  // kept for the same fields
  EXPECT_EQ(items->GetLookupCursor("Name", true), nullptr);  // the index is case-sensitive
  index::TDataCursor* byTip = items->GetLookupCursor("KodTip", false);
  ASSERT_NE(byTip, nullptr);
  EXPECT_EQ(byTip->GetIndexName(), "ByTip");
  EXPECT_EQ(items->GetLookupCursor("Price", false), nullptr);
  // Each of the two fields has an index of its own, but no index serves both together, so there is
  // no cursor, as for Price, which has none.
  EXPECT_EQ(items->GetLookupCursor("KodTip;Name", false), nullptr);

  // None while a range is applied.
  TKORVELTable& types = Table("TYPES");
  types.Open();
  AddType(types, "Вазы");
  items->Close();
  items->SetIndexName("ByTip");
  items->SetMasterSource(&SourceOf(types));
  items->SetMasterFields("Kod");
  items->Open();
  // The master stands on its first type, Kod 1, and one of the two items has that type. This shows
  // the range is in force before the lookup is asked.
  EXPECT_EQ(items->RecordCount(), 1);
  // The same request gave a cursor earlier in this test, so the range alone explains the null.
  EXPECT_EQ(items->GetLookupCursor("Name", false), nullptr);
  items->Close();
}

}  // namespace
}  // namespace korvel::components

namespace korvel::components {
namespace {

// A window of rows over the dataset's ring, as a grid has.
class TRowsLink : public platform::TDataLink {
public:
  // Returns the given field for each row of the window, from top to bottom. RecordCount here is
  // the link's own count of rows held, at most the buffer count, and not the number of records in
  // the table.
  std::vector<std::string> Rows(const std::string& field) {
    std::vector<std::string> rows;
    for (int r = 0; r < RecordCount(); ++r) {
      // While the scope lives, the fields of the dataset read row r. It ends with each turn of the
      // loop, so the dataset's current record is not left on a row of the window.
      platform::TActiveRecordScope scope(*this, r);
      rows.push_back(DataSet()->FieldByName(field).AsString());
    }
    return rows;
  }
};

TEST_F(TableComponentTest, AWindowOfRowsFollowsMovesInsertsAndDeletes) {
  TKORVELTable& items = Table("ITEMS", "ByName");
  TRowsLink link;
  link.SetBufferCount(4);
  link.SetDataSource(&SourceOf(items));
  items.Open();
  for (const char* name : {"Б", "Г", "Е", "Ж", "И", "К"}) AddItem(items, 1, name);
  items.First();
  EXPECT_EQ(link.Rows("Name"), (std::vector<std::string>{"Б", "Г", "Е", "Ж"}));
  // Four steps from Б lead to И, one row below the window, which has to scroll so that И becomes
  // its last row.
  items.MoveBy(4);
  EXPECT_EQ(items.FieldByName("Name").AsString(), "И");
  EXPECT_EQ(link.Rows("Name").back(), "И");
  items.Insert();
  items.FieldByName("Name").SetAsString("В");
  items.Post();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "В");
  const std::vector<std::string> rows = link.Rows("Name");
  // Checks just that the new record is in the window, not in which row.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "В"), rows.end());
  items.Last();
  // In name order the seven records are Б, В, Г, Е, Ж, И, К, and at the end the window holds the
  // last four.
  EXPECT_EQ(link.Rows("Name"), (std::vector<std::string>{"Е", "Ж", "И", "К"}));
  items.Delete();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "И");
  // With К gone there is nothing below И, so the window fills its free row from above with Г.
  EXPECT_EQ(link.Rows("Name"), (std::vector<std::string>{"Г", "Е", "Ж", "И"}));
  EXPECT_EQ(items.RecordCount(), 6);
  // The link is local to the test, so it is taken off the source before it goes out of scope.
  link.SetDataSource(nullptr);
}

TEST_F(TableComponentTest, LocateAndLookupOfTheBaseWorkOverTheCursor) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  AddItem(items, 1, "Ваза");
  AddItem(items, 2, "Чаша");
  AddItem(items, 3, "Блюдо");
  items.First();
  // Finds Чаша by a text in lower case, so the comparison folds Cyrillic letters too.
  EXPECT_TRUE(items.Locate("Name", {platform::TVariant("чаша")}, {platform::loCaseInsensitive}));
  EXPECT_EQ(items.FieldByName("KodTip").AsInteger(), 2);
  EXPECT_FALSE(items.Locate("Name", {platform::TVariant("Кувшин")}));
  // A search that finds nothing leaves the current record alone.
  EXPECT_EQ(items.FieldByName("KodTip").AsInteger(), 2);
  const auto found = items.Lookup("KodTip", {platform::TVariant(3)}, "Name");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].AsString(), "Блюдо");
  // Lookup read a value of the third record, yet the dataset still stands on the second.
  EXPECT_EQ(items.FieldByName("KodTip").AsInteger(), 2);
}

TEST_F(TableComponentTest, AValueOutsideTheFieldsLimitsIsRefusedWithTheField) {
  storage::TTableDefinition definition = testing::TypesDefinition();
  storage::TFieldDescriptor count = index::testing::Field(3, "Count", storage::fldInteger);
  count.MinValue = "1";
  count.MaxValue = "10";
  definition.Data.Fields.push_back(count);
  // The changed list of fields is validated before the table is made from it.
  storage::ValidateFieldDefinitions(definition.Data.Fields, {});
  MakeTable("LIMITED", definition);
  TKORVELTable& limited = Table("LIMITED");
  limited.Open();
  limited.Append();
  limited.FieldByName("Name").SetAsString("Ваза");
  // One above the upper limit of 10. The later values 0 and 5 try the lower limit and the inside
  // of the range on the same pending record.
  limited.FieldByName("Count").SetAsInteger(11);
  try {
    limited.Post();
    ADD_FAILURE() << "posted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_MAXVALERR);
    EXPECT_EQ(error.ErrorFieldName(), "Count");
    EXPECT_EQ(error.ErrorTableName(), "LIMITED");
  }
  EXPECT_EQ(limited.State(), platform::dsInsert);
  limited.FieldByName("Count").SetAsInteger(0);
  EXPECT_EQ(EngineCodeOf([&] { limited.Post(); }), KORVEL_MINVALERR);
  limited.FieldByName("Count").SetAsInteger(5);
  limited.Post();
  // Three posts were tried and the one accepted is stored once.
  EXPECT_EQ(limited.RecordCount(), 1);
}

}  // namespace
}  // namespace korvel::components

namespace korvel::components {
namespace {

// A data module as the program builds one: every setting given while loading, the database
// connected and the tables opened in the loaded notification, the detail first.
class TCatalogModule : public platform::TDataModule {
public:
  // The settings run inside Load, where asking for a connection or an open table is held back
  // until loading ends. That is why the detail may be activated before its master.
  TCatalogModule(platform::TComponent* owner, const std::string& dir) : TDataModule(owner) {
    Load([&] {
      auto* database = platform::Create<TKORVELDatabase>(this);
      database->SetDatabaseName("Catalog");
      database->SetDirectory(dir);
      database->SetConnected(true);
      Items = platform::Create<TKORVELTable>(this);
      Items->SetDatabaseName("Catalog");
      Items->SetTableName("ITEMS");
      Items->SetIndexName("ByTip");
      Items->SetMasterFields("Kod");
      Types = platform::Create<TKORVELTable>(this);
      Types->SetDatabaseName("Catalog");
      Types->SetTableName("TYPES");
      TypesSource = platform::Create<platform::TDataSource>(this);
      TypesSource->SetDataSet(Types);
      // The source is created after the detail table, so this link is set last and not together
      // with the detail's other settings.
      Items->SetMasterSource(TypesSource);
      Items->SetActive(true);
      Types->SetActive(true);
    });
  }
  // The module owns these components as their creator's owner argument says. The pointers are for
  // access and must not be deleted through.
  TKORVELTable* Types = nullptr;
  TKORVELTable* Items = nullptr;
  platform::TDataSource* TypesSource = nullptr;
};

TEST_F(TableComponentTest, ADataModuleOpensItsTablesWhenLoadedAndTheDetailFollows) {
  {
    TKORVELTable& types = Table("TYPES");
    TKORVELTable& items = Table("ITEMS");
    types.Open();
    items.Open();
    const int vases = AddType(types, "Вазы");
    const int bowls = AddType(types, "Чаши");
    // The item of the second type is stored first. A detail that ignored its master would show
    // Чаша at the start, so the check for Ваза below has meaning.
    AddItem(items, bowls, "Чаша");
    AddItem(items, vases, "Ваза");
    // Destroys the fixture's tables, after which the two references above must not be used. The
    // module then opens the tables through components of its own.
    Tables.clear();
  }
  auto module = platform::MakeComponent<TCatalogModule>(Dir);
  ASSERT_TRUE(module->Types->Active());
  ASSERT_TRUE(module->Items->Active());
  EXPECT_EQ(Column(*module->Items, "Name"), (std::vector<std::string>{"Ваза"}));
  module->Types->Next();
  EXPECT_EQ(Column(*module->Items, "Name"), (std::vector<std::string>{"Чаша"}));
  module.reset();
}

}  // namespace
}  // namespace korvel::components
