// The table's definitions both ways: field definitions from the engine's descriptors by the
// type table (and values of every type through the dataset), index definitions from the index
// descriptors, a table created from definitions, and the table operations around it.

#include <gtest/gtest.h>

#include <filesystem>

#include "table_fixture.h"

namespace korvel::components {
namespace {

using testing::EngineCodeOf;
using testing::MessageOf;

// Exercises table components against real tables in the test's directory and compares what they
// report with what went in. The fixture leaves TYPES and ITEMS there without records and a
// database component named "DB" that a table's Open brings up on demand. Table() makes a new
// component on every call, so two calls with one name give two independent views of the same
// table, and a second view shows what was really stored. Further tables come from MakeTable,
// through the engine, or from CreateTable, through the component. Refused operations are checked
// by message or engine code, usually followed by a look at the state they leave behind.
class TableDefinitionsTest : public testing::TableTest {};

// Every engine type but the text ones, as the fixture's tables have those.
storage::TTableDefinition AllTypesDefinition() {
  using namespace storage;
  using index::testing::Field;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "Kod", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Fixed", fldString, fldstFixed, 5));
  fields.push_back(Field(3, "Small", fldSmallInt));
  fields.push_back(Field(4, "Word", fldWord));
  fields.push_back(Field(5, "Long", fldLongWord));
  fields.push_back(Field(6, "Real", fldFloat));
  fields.push_back(Field(7, "Money", fldFloat, fldstMoney));
  fields.push_back(Field(8, "Amount", fldBCD));
  // Refers to "Amount", the field just pushed, so this has to stay directly below that push_back.
  // The two decimals come back as the Size of its field definition.
  fields.back().DeclaredDecimals = 2;
  fields.push_back(Field(9, "Flag", fldBoolean));
  fields.push_back(Field(10, "Moment", fldTime));
  fields.push_back(Field(11, "Stamp", fldTimeStamp));
  fields.push_back(Field(12, "Raw", fldBytes, fldstNone, 4));
  fields.push_back(Field(13, "VarRaw", fldVarBytes, fldstNone, 6));
  fields.push_back(Field(14, "Big", fldLargeInt));
  fields.push_back(Field(15, "Picture", fldBlob, fldstGraphic));
  fields.push_back(Field(16, "Binary", fldBlob, 23));
  fields.push_back(Field(17, "Ext", fldExtended));
  fields.push_back(Field(18, "Formatted", fldBlob, fldstFmtMemo));
  fields.push_back(Field(19, "Day", fldDate));
  // Runs once the list is complete and before the index is built from it, the same order as in the
  // fixture's definitions.
  ValidateFieldDefinitions(fields, {});
  definition.PrimaryIndex = index::testing::IndexOn("", 1, true, false, fields);
  return definition;
}

TEST_F(TableDefinitionsTest, FieldDefinitionsFollowTheTypeTable) {
  MakeTable("ALLTYPES", AllTypesDefinition());
  TKORVELTable& table = Table("ALLTYPES");
  table.FieldDefs().Update();  // read through a cursor of its own while closed
  EXPECT_FALSE(table.Active());
  struct TExpected {
    const char* Name;
    platform::TFieldType Type;
    int Size;
    int FieldNo;
  };
  using namespace platform;
  // Size is the length for the text and byte fields and the number of decimals for the BCD one;
  // the others report 0, blobs included. FieldNo is the engine's number, not the position: without
  // "Ext" (17), "Formatted" sits at position 16 with number 18 and "Day" at 17 with number 19.
  const std::vector<TExpected> expected = {
      {"Kod", ftAutoInc, 0, 1},     {"Fixed", ftFixedChar, 5, 2},  {"Small", ftSmallint, 0, 3},
      {"Word", ftWord, 0, 4},       {"Long", ftInteger, 0, 5},     {"Real", ftFloat, 0, 6},
      {"Money", ftCurrency, 0, 7},  {"Amount", ftBCD, 2, 8},       {"Flag", ftBoolean, 0, 9},
      {"Moment", ftTime, 0, 10},    {"Stamp", ftDateTime, 0, 11},  {"Raw", ftBytes, 4, 12},
      {"VarRaw", ftVarBytes, 6, 13}, {"Big", ftLargeint, 0, 14},  {"Picture", ftGraphic, 0, 15},
      {"Binary", ftBlob, 0, 16},    {"Formatted", ftFmtMemo, 0, 18}, {"Day", ftDate, 0, 19}};
  // An ASSERT, because the loop below would otherwise index past the end of a shorter list.
  ASSERT_EQ(table.FieldDefs().Count(), static_cast<int>(expected.size()));  // no "Ext": not visible
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TFieldDef& def = table.FieldDefs().Items(static_cast<int>(i));
    EXPECT_EQ(def.Name(), expected[i].Name);
    EXPECT_EQ(def.DataType(), expected[i].Type) << def.Name();
    EXPECT_EQ(def.Size(), expected[i].Size) << def.Name();
    EXPECT_EQ(def.FieldNo(), expected[i].FieldNo) << def.Name();
  }
  EXPECT_EQ(table.FieldDefs().Find("Amount").Precision(), 32);
}

TEST_F(TableDefinitionsTest, ValuesOfEveryTypeRoundTripThroughTheTable) {
  MakeTable("ALLTYPES", AllTypesDefinition());
  using platform::TVariant;
  // The zero in second place would cut the value to one byte if it were handled as a C string. The
  // four bytes fill "Raw" exactly and also serve as blob content for "Picture".
  const platform::TBytes raw = {std::byte{1}, std::byte{0}, std::byte{0xFF}, std::byte{7}};
  // Values are picked near the limits of their types: 65000 does not fit a signed 16-bit integer,
  // and 2 to the 40th does not fit 32 bits, which is also why the cast comes before the shift.
  // "Аб" is shorter than the declared 5 and must come back without padding.
  const std::vector<std::pair<const char*, TVariant>> values = {
      {"Fixed", TVariant("Аб")},
      {"Small", TVariant(-1234)},
      {"Word", TVariant(65000)},
      {"Long", TVariant(2000000000)},
      {"Real", TVariant(3.25)},
      {"Money", TVariant(19.99)},
      {"Flag", TVariant(true)},
      {"Big", TVariant(std::int64_t(1) << 40)},
      {"Raw", TVariant(raw)},
      {"Picture", TVariant(raw)},
  };
  {
    // The block only limits the reference's scope. The component itself stays in Tables until
    // TearDown, so it has to be closed explicitly.
    TKORVELTable& table = Table("ALLTYPES");
    table.Open();
    table.Append();
    for (const auto& [name, value] : values) table.FieldByName(name).SetAsVariant(value);
    // Set as text with a decimal comma; two decimals are declared, so the same text is expected
    // back.
    table.FieldByName("Amount").SetAsString("12,34");
    // Date-times count days, with the time as a fraction: 0.75 is 18:00, and 46000.5 below is noon
    // of day 46000.
    table.FieldByName("Moment").SetAsDateTime(0.75);
    table.FieldByName("Stamp").SetAsDateTime(46000.5);
    table.FieldByName("Day").SetAsDateTime(46001);
    table.FieldByName("VarRaw").SetAsBytes({std::byte{9}, std::byte{8}});
    table.Post();
    table.Close();
  }
  // Closing the database as well makes the second component start from a fresh open, so the values
  // are read from the stored table and not from state kept by the first.
  Database->Close();
  TKORVELTable& table = Table("ALLTYPES");
  table.Open();
  // "Kod" was never assigned; the first record gets 1 from the auto-increment.
  EXPECT_EQ(table.FieldByName("Kod").AsInteger(), 1);
  for (const auto& [name, value] : values) EXPECT_EQ(table.FieldByName(name).AsVariant(), value) << name;
  EXPECT_EQ(table.FieldByName("Amount").AsString(), "12,34");
  EXPECT_DOUBLE_EQ(table.FieldByName("Moment").AsDateTime(), 0.75);
  EXPECT_DOUBLE_EQ(table.FieldByName("Stamp").AsDateTime(), 46000.5);
  EXPECT_DOUBLE_EQ(table.FieldByName("Day").AsDateTime(), 46001);
  const platform::TBytes varRaw = table.FieldByName("VarRaw").AsBytes();
  // Two bytes went into a field of six, and the value read back may be longer than what was set,
  // so only its start is compared.
  ASSERT_GE(varRaw.size(), 2u);
  EXPECT_EQ(varRaw[0], std::byte{9});
  EXPECT_EQ(varRaw[1], std::byte{8});
  // Not assigned above, so an untouched blob has to read as null.
  EXPECT_TRUE(table.FieldByName("Binary").IsNull());
  EXPECT_EQ(table.FindField("Ext"), nullptr);
}

TEST_F(TableDefinitionsTest, IndexDefinitionsComeFromTheIndexDescriptors) {
  TKORVELTable& items = Table("ITEMS");
  items.IndexDefs().Update();
  // The primary index comes first, under an empty name, then the secondary ones in the order the
  // fixture's definition lists them.
  ASSERT_EQ(items.IndexDefs().Count(), 3);
  const platform::TIndexDef& primary = items.IndexDefs().Items(0);
  EXPECT_EQ(primary.Name(), "");
  EXPECT_EQ(primary.Fields(), "Kod");
  EXPECT_TRUE(primary.Options().Contains(platform::ixPrimary));
  EXPECT_TRUE(primary.Options().Contains(platform::ixUnique));
  EXPECT_EQ(items.IndexDefs().Items(1).Name(), "ByTip");
  EXPECT_EQ(items.IndexDefs().Items(1).Fields(), "KodTip");
  EXPECT_FALSE(items.IndexDefs().Items(1).Options().Contains(platform::ixUnique));
  EXPECT_EQ(items.IndexDefs().Items(2).Fields(), "Name");
}

TEST_F(TableDefinitionsTest, CreateTableWritesTheDefinitionsAndTheyReadBack) {
  TKORVELTable& made = Table("MADE");
  EXPECT_FALSE(made.Exists());
  made.FieldDefs().Add("Kod", platform::ftAutoInc);
  // The last argument makes the field required, which is read back below through Required().
  made.FieldDefs().Add("Name", platform::ftString, 30, true);
  made.FieldDefs().Add("Price", platform::ftCurrency);
  made.FieldDefs().Add("Note", platform::ftMemo);
  made.IndexDefs().Add("ByName", "Name", {platform::ixCaseInsensitive, platform::ixDescending});
  made.IndexDefs().Add("Main", "Kod", {platform::ixPrimary});  // not first: it goes to the front
  made.CreateTable();
  EXPECT_TRUE(made.Exists());
  EXPECT_TRUE(std::filesystem::exists(Path("MADE.DAT")));
  EXPECT_TRUE(std::filesystem::exists(Path("MADE.BLB")));

  // A second component has no definitions of its own yet, so what it lists must come from the
  // created table and not from the Add calls above.
  TKORVELTable& again = Table("MADE");
  again.IndexDefs().Update();
  ASSERT_EQ(again.IndexDefs().Count(), 2);
  EXPECT_TRUE(again.IndexDefs().Items(0).Options().Contains(platform::ixPrimary));
  EXPECT_EQ(again.IndexDefs().Items(0).Fields(), "Kod");
  const platform::TIndexDef& byName = again.IndexDefs().Items(1);
  EXPECT_EQ(byName.Name(), "ByName");
  EXPECT_TRUE(byName.Options().Contains(platform::ixCaseInsensitive));
  EXPECT_TRUE(byName.Options().Contains(platform::ixDescending));
  again.Open();
  EXPECT_TRUE(again.Exists());
  // No Update is called for the fields here: opening the table has filled them.
  ASSERT_EQ(again.FieldDefs().Count(), 4);
  EXPECT_EQ(again.FieldDefs().Items(1).Size(), 30);
  EXPECT_TRUE(again.FieldDefs().Items(1).Required());
  EXPECT_EQ(again.FieldDefs().Items(2).DataType(), platform::ftCurrency);
  EXPECT_EQ(again.FieldDefs().Items(3).DataType(), platform::ftMemo);
  again.SetIndexName("ByName");
  for (const char* name : {"б", "В", "а"}) {
    again.Append();
    again.FieldByName("Name").SetAsString(name);
    again.Post();
  }
  // Shows both index options at once. Ignoring case and descending gives В, б, а; by character
  // code the capital В comes before the small letters, so a case-sensitive descending index would
  // give б, а, В.
  EXPECT_EQ(Column(again, "Name"), (std::vector<std::string>{"В", "б", "а"}));
  again.Close();

  // The comma operator puts both calls in one lambda: Open succeeds and DeleteTable is refused.
  // The table is still open afterwards, hence the Close that follows.
  EXPECT_EQ(MessageOf([&] { again.Open(), again.DeleteTable(); }), again.Name() + ": Cannot perform this operation on an open dataset");
  again.Close();
  again.DeleteTable();
  EXPECT_FALSE(again.Exists());
  EXPECT_FALSE(std::filesystem::exists(Path("MADE.DAT")));
  // Deleting a table that is already gone is an error, not a silent success.
  EXPECT_EQ(EngineCodeOf([&] { again.DeleteTable(); }), KORVEL_OSENOENT);
}

TEST_F(TableDefinitionsTest, CreateTableWithoutDefinitionsTakesThePersistentFields) {
  TKORVELTable& made = Table("PLAIN");
  made.AddField<platform::TStringField>("Name", 12).SetRequired(true);
  made.AddField<platform::TIntegerField>("Count");
  // A calculated field has no place in the stored record, so three persistent fields give two
  // definitions below.
  made.AddField(platform::ftString, "Shown", 20, platform::fkCalculated);
  made.CreateTable();
  made.Open();
  ASSERT_EQ(made.FieldDefs().Count(), 2);
  EXPECT_EQ(made.FieldDefs().Items(0).Size(), 12);
  EXPECT_TRUE(made.FieldDefs().Items(0).Required());
  made.IndexDefs().Update();
  EXPECT_EQ(made.IndexDefs().Count(), 0);  // no primary index: natural order
  made.AppendRecord({platform::TVariant("раз"), platform::TVariant(1)});
  made.AppendRecord({platform::TVariant("два"), platform::TVariant(2)});
  // Records come in the order they were appended; sorting by name would put "два" first.
  EXPECT_EQ(Column(made, "Name"), (std::vector<std::string>{"раз", "два"}));
}

TEST_F(TableDefinitionsTest, ATableNameWithADirectorySetsTheDatabaseName) {
  TKORVELTable& table = Table("");
  // The last part of the path becomes the table name and the rest replaces "DB" as the database
  // name, with backslashes and a trailing separator: /tmp/x/ITEMS gives ITEMS and \tmp\x\.
  table.SetTableName(Dir + "/ITEMS");
  EXPECT_EQ(table.TableName(), "ITEMS");
  std::string directory = Dir + "/";
  std::replace(directory.begin(), directory.end(), '/', '\\');
  EXPECT_EQ(table.DatabaseName(), directory);
  table.Open();  // a temporary database on that directory
  EXPECT_TRUE(table.Database()->IsTemporary());
  EXPECT_EQ(MessageOf([&] { table.SetTableName("TYPES"); }),
            table.Name() + ": Cannot perform this operation on an open dataset");
  table.Close();

  TKORVELTable& memory = Table("");
  // Unlike "DB" above, this database name is kept when the table name brings a directory; the
  // directory part is dropped.
  memory.SetDatabaseName("Memory");
  memory.SetTableName("C:\\Work\\Scratch");
  EXPECT_EQ(memory.TableName(), "Scratch");
  EXPECT_EQ(memory.DatabaseName(), "Memory");
}

TEST_F(TableDefinitionsTest, ExclusiveAndReadOnlyUse) {
  TKORVELTable& exclusive = Table("ITEMS");
  // Has to be set before Open, as an open table refuses the change, which is checked further down.
  exclusive.SetExclusive(true);
  exclusive.Open();
  AddItem(exclusive, 1, "Ваза");
  exclusive.Refresh();
  EXPECT_EQ(exclusive.FieldByName("Name").AsString(), "Ваза");
  TKORVELTable& other = Table("ITEMS");
  // While the first component holds the table exclusively, a second open is denied and leaves that
  // component closed, so it can be reused once the first has let go.
  EXPECT_EQ(EngineCodeOf([&] { other.Open(); }), KORVEL_OSEACCES);
  EXPECT_FALSE(other.Active());
  EXPECT_EQ(MessageOf([&] { exclusive.SetExclusive(false); }),
            exclusive.Name() + ": Cannot perform this operation on an open dataset");
  exclusive.Close();

  other.SetReadOnly(true);
  other.Open();
  EXPECT_FALSE(other.CanModify());
  EXPECT_NE(MessageOf([&] { other.Append(); }).find("Cannot modify a read-only dataset"), std::string::npos);
  // The refused Append must not leave the dataset in insert state.
  EXPECT_EQ(other.State(), platform::dsBrowse);
}

TEST_F(TableDefinitionsTest, PublishedPropertiesAndEventsInTheirOrder) {
  EXPECT_EQ(TKORVELTable::PublishedProperties().front(), "EngineVersion");
  EXPECT_EQ(TKORVELTable::PublishedProperties().back(), "StoreDefs");
  EXPECT_EQ(TKORVELTable::PublishedProperties().size(), 24u);
  TKORVELTable& table = Table("ITEMS");
  EXPECT_EQ(table.EngineVersion(), "3.19");
  EXPECT_FALSE(table.Exclusive());
  EXPECT_FALSE(table.ReadOnly());
  EXPECT_FALSE(table.StoreDefs());
  EXPECT_EQ(table.IndexName(), "");
  // The events are only kept: no operation of the table raises them.
  int fired = 0;
  // Both handlers add to one counter, so a single check covers them after the open, index change
  // and close.
  table.OnIndexProgress = [&](platform::TComponent&, TProgressStage, std::uint8_t, bool, const TProgressRect&,
                              const std::string&) { ++fired; };
  table.OnVerifyLog = [&](platform::TComponent&, const std::string&) { ++fired; };
  table.Open();
  // The index may be changed while the table is open, unlike the table name, the database name and
  // exclusive use.
  table.SetIndexName("ByName");
  table.Close();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(static_cast<bool>(table.OnIndexProgress));
}

TEST_F(TableDefinitionsTest, ADatasetWithoutACursorCannotOpen) {
  // Inherits only the constructors and supplies no cursor, so Open runs into the base class's own
  // behaviour.
  class TNoCursor : public TKORVELDBDataSet {
  public:
    using TKORVELDBDataSet::TKORVELDBDataSet;
  };
  auto none = platform::MakeComponent<TNoCursor>();
  none->SetName("None");
  none->SetDatabaseName("DB");
  EXPECT_EQ(MessageOf([&] { none->Open(); }), "None: Error creating table handle.");
  EXPECT_FALSE(none->Active());
  // A failed open must not leave the dataset counted among the database's open ones.
  EXPECT_EQ(Database->DataSetCount(), 0);
}

TEST_F(TableDefinitionsTest, DisconnectingTheDatabaseClosesItsTables) {
  TKORVELTable& items = Table("ITEMS");
  TKORVELTable& types = Table("TYPES");
  items.Open();
  types.Open();
  EXPECT_EQ(Database->DataSetCount(), 2);
  Database->Close();
  EXPECT_FALSE(items.Active());
  EXPECT_FALSE(types.Active());
  // The table's Open works again after the disconnect; it is the change of database name on the
  // open table that is refused.
  EXPECT_EQ(MessageOf([&] { items.Open(), items.SetDatabaseName("Other"); }),
            items.Name() + ": Cannot perform this operation on an open dataset");
}

TEST_F(TableDefinitionsTest, OldValuesAreTheRecordBeforeTheEdit) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  AddItem(items, 1, "Ваза");
  items.Edit();
  items.FieldByName("Name").SetAsString("Чаша");
  // During an edit the field holds two values: OldValue stays at the posted "Ваза" while the
  // current one is already "Чаша".
  EXPECT_EQ(items.FieldByName("Name").OldValue().AsString(), "Ваза");
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Чаша");
  // Ends the edit without posting, so "Чаша" is not written.
  items.Cancel();
}

}  // namespace
}  // namespace korvel::components
