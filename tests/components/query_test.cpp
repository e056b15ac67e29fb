// The query component over the catalog-shaped tables: parameters by name and from a master,
// live and canned results, the row limit, ExecSQL, progress, and what bad input gets.

#include "components/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/exception_handler.h"
#include "table_fixture.h"

namespace korvel::components::testing {
namespace {

using platform::TComponentPtr;

// A date that cannot be encoded is recorded as a test failure, but the test goes on: EXPECT is
// used because gtest's ASSERT macros need a function that returns void.
platform::TDateTime Date(int year, int month, int day) {
  platform::TDateTime date = 0;
  EXPECT_TRUE(platform::TryEncodeDate(year, month, day, date));
  return date;
}

// Fixture with two types and five items: two of type Spoons, then three of type Cups. Many tests
// count on these numbers and on "Пиала" being the last row, the one with Kod 5, so a changed or
// reordered seed row changes their expected results.
class QueryTest : public TableTest {
protected:
  // Types go in before items because AddItem needs the key that AddType returned. Both tables are
  // closed again, so a test that uses one as a master opens it itself and starts on its first row,
  // "Ложки".
  void SetUp() override {
    TableTest::SetUp();
    TKORVELTable& types = Table("TYPES");
    TKORVELTable& items = Table("ITEMS");
    types.Open();
    items.Open();
    Spoons = AddType(types, "Ложки");
    Cups = AddType(types, "Чашки");
    AddItem(items, Spoons, "Ложка");
    AddItem(items, Spoons, "Половник");
    AddItem(items, Cups, "Чашка");
    AddItem(items, Cups, "Кружка");
    AddItem(items, Cups, "Пиала");
    types.Close();
    items.Close();
  }
  // The queries go before the base fixture is taken down, since they refer to its database and may
  // be linked to data sources made through it.
  void TearDown() override {
    Queries.clear();
    TableTest::TearDown();
  }

  // The component lives behind a pointer in Queries, so the returned reference stays valid when a
  // later call makes the vector grow. The size is read after push_back, which names the components
  // Query1, Query2 and so on; error messages begin with that name, and tests build the expected
  // text from query.Name().
  TKORVELQuery& Query(const std::string& sql) {
    Queries.push_back(platform::MakeComponent<TKORVELQuery>());
    TKORVELQuery& query = *Queries.back();
    query.SetName("Query" + std::to_string(Queries.size()));
    query.SetDatabaseName("DB");
    query.SetSQLText(sql);
    return query;
  }
  //! The item names as the table has them now, in key order.
  std::vector<std::string> StoredNames() {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    std::vector<std::string> names = Column(items, "Name");
    items.Close();
    return names;
  }
  // The forks all get the type Spoons: with a count of 400, a query on that type finds 402 rows,
  // the two seeded ones included.
  void AddForks(int count) {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    for (int i = 0; i < count; ++i) AddItem(items, Spoons, "Вилка " + std::to_string(i));
    items.Close();
  }
  // Both flags are checked because a query can be closed and still hold a prepared statement.
  // After a failed Open, an ExecSQL or a change of text, neither may remain.
  static void ExpectClosedAndUnprepared(const TKORVELQuery& query) {
    EXPECT_FALSE(query.Active());
    EXPECT_FALSE(query.Prepared());
  }

  // The keys that AddType returned, to be compared with KodTip.
  int Spoons = 0, Cups = 0;
  std::vector<TComponentPtr<TKORVELQuery>> Queries;
};

TEST_F(QueryTest, AParameterBoundByNameSelectsTheRows) {
  TKORVELQuery& query = Query("SELECT * FROM ITEMS WHERE KodTip = :Tip");
  ASSERT_EQ(query.ParamCount(), 1);
  // The named parameter is replaced by a question mark in the statement text, and the text's
  // single line gets a line end.
  EXPECT_EQ(query.StatementText(), "SELECT * FROM ITEMS WHERE KodTip = ?\n");
  // The lookup ignores case: "tip" finds the parameter written as :Tip.
  query.ParamByName("tip").SetAsInteger(Cups);
  query.Open();
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Чашка", "Кружка", "Пиала"}));
  // For a SELECT the count of affected rows is the number of rows in the result.
  EXPECT_EQ(query.RowsAffected(), 3);
  query.Close();
  // Close also drops the prepared statement, so the next Open prepares again and uses the new
  // value. The parameter itself outlives the close.
  EXPECT_FALSE(query.Prepared());
  query.ParamByName("Tip").SetAsInteger(Spoons);
  query.Open();
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Ложка", "Половник"}));
}

TEST_F(QueryTest, ParametersFromAMasterFollowEveryMove) {
  TKORVELTable& types = Table("TYPES");
  types.Open();
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE KodTip = :Kod");
  // From here on, an unbound parameter takes its value from the master's field of the same name,
  // here Kod of the current type.
  query.SetDataSource(&SourceOf(types));
  int runs = 0;
  // AfterOpen fires for the first open and for every rerun, so the counter tells a real rerun from
  // a result that merely looks right.
  query.AfterOpen = [&](platform::TDataSet&) { ++runs; };
  query.Open();
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Ложка", "Половник"}));
  EXPECT_FALSE(query.ParamByName("Kod").Bound());  // taken afresh at every open
  types.Next();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Чашка", "Кружка", "Пиала"}));
  types.Prior();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Ложка", "Половник"}));

  // A value given to the parameter wins over the master's.
  query.ParamByName("Kod").SetAsInteger(Cups);
  // The master is back on "Ложки", so its own key would list the two spoons. Getting the three
  // cups shows that the refresh reran the query and that the bound value was the one used.
  types.First();
  types.Refresh();
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Чашка", "Кружка", "Пиала"}));
}

// A master that edits a search key exposes the key-editing state the query must not run in.
class TKeyEditingTable : public TKORVELTable {
public:
  using TKORVELTable::TKORVELTable;
  // These two switch only the state. The event is sent separately by Changed(), so a test can
  // choose the state in which the query hears it.
  void EditKey() { SetState(platform::dsSetKey); }
  void EndKey() { SetState(platform::dsBrowse); }
  void Changed() { DataEvent(platform::deDataSetChange); }
};

TEST_F(QueryTest, AMasterEditingAKeyDoesNotRunTheQuery) {
  TComponentPtr<TKeyEditingTable> types = platform::MakeComponent<TKeyEditingTable>();
  types->SetDatabaseName("DB");
  types->SetTableName("TYPES");
  types->Open();
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE KodTip = :Kod");
  query.SetDataSource(&SourceOf(*types));
  int runs = 0;
  query.AfterOpen = [&](platform::TDataSet&) { ++runs; };
  query.Open();
  // The open made runs 1. The change sent during dsSetKey is ignored and leaves it at 1; the same
  // event sent in dsBrowse reruns the query and makes it 2.
  types->EditKey();
  types->Changed();
  EXPECT_EQ(runs, 1);
  types->EndKey();
  types->Changed();
  EXPECT_EQ(runs, 2);
}

TEST_F(QueryTest, ALiveResultEditedThroughTheDatasetChangesTheTable) {
  TKORVELQuery& query = Query("SELECT * FROM ITEMS");
  // Asking for a live result matters here: without it the same statement opens read-only, as the
  // next test shows.
  query.SetRequestLive(true);
  query.Open();
  ASSERT_TRUE(query.CanModify());
  EXPECT_FALSE(query.ReadOnly());
  ASSERT_TRUE(query.Locate("Name", {platform::TVariant(std::string("Кружка"))}, {}));
  query.Edit();
  query.FieldByName("Name").SetAsString("Кувшин");
  query.Post();
  query.Close();
  // Read back through the table and not through the query, to prove that the edit was stored. The
  // row keeps its key, so the new name stands where "Кружка" was, in fourth place.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Ложка", "Половник", "Чашка", "Кувшин", "Пиала"}));
}

// Opening without RequestLive sets the ReadOnly property, and that setting outlives the close. A
// later live request therefore still gives an unmodifiable result until ReadOnly is cleared, which
// is refused while the query is open.
TEST_F(QueryTest, ACannedResultIsReadOnlyUntilReadOnlyIsClearedWhileClosed) {
  TKORVELQuery& query = Query("SELECT * FROM ITEMS");
  query.Open();
  EXPECT_TRUE(query.ReadOnly());
  EXPECT_FALSE(query.CanModify());
  EXPECT_ANY_THROW(query.Edit());
  EXPECT_EQ(MessageOf([&] { query.SetReadOnly(false); }), query.Name() + ": Cannot perform this operation on an open dataset");
  query.Close();
  query.SetRequestLive(true);
  query.Open();
  EXPECT_FALSE(query.CanModify());  // still read-only: the property stays set
  query.Close();
  query.SetReadOnly(false);
  query.Open();
  EXPECT_TRUE(query.CanModify());
  query.Close();
  EXPECT_EQ(StoredNames().size(), 5u);
}

TEST_F(QueryTest, MaxRowCountLimitsACannedResult) {
  // The condition holds for all five rows, so a count of 2 can come only from the limit.
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE Kod > 0");
  query.SetMaxRowCount(2);
  query.Open();
  EXPECT_EQ(query.RecordCount(), 2);
  query.Close();
  // With -1 the limit is off and all five rows come back.
  query.SetMaxRowCount(-1);
  query.Open();
  EXPECT_EQ(query.RecordCount(), 5);
}

TEST_F(QueryTest, ExecSqlRunsWithoutOpeningAndCountsTheRows) {
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE KodTip = :t");
  query.ParamByName("t").SetAsInteger(Cups);
  // ExecSQL accepts a SELECT too: the statement runs and its three rows are counted, but no
  // dataset is opened.
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 3);
  // Zero is allowed, because a short statement may take less time than the clock can show.
  EXPECT_GE(query.ExecutionTime(), 0.0);
  ExpectClosedAndUnprepared(query);
  EXPECT_EQ(query.Database(), nullptr);  // the database is given back
}

TEST_F(QueryTest, ExecSqlChangesTheTableAndCountsTheChangedRows) {
  // Three items are cups and the condition leaves out "Чашка", so two rows are renamed.
  TKORVELQuery& rename = Query("UPDATE ITEMS SET Name = :n WHERE KodTip = :t AND Name <> 'Чашка'");
  rename.ParamByName("n").SetAsString("Бокал");
  rename.ParamByName("t").SetAsInteger(Cups);
  rename.ExecSQL();
  EXPECT_EQ(rename.RowsAffected(), 2);
  ExpectClosedAndUnprepared(rename);
  // No Kod is given. The new row shows up last in key order in the final check, after the seeded
  // rows.
  TKORVELQuery& add = Query("INSERT INTO ITEMS (KodTip, Name) VALUES (:t, 'Вилка')");
  add.ParamByName("t").SetAsInteger(Spoons);
  add.ExecSQL();
  EXPECT_EQ(add.RowsAffected(), 1);
  TKORVELQuery& remove = Query("DELETE FROM ITEMS WHERE Name = 'Ложка'");
  remove.ExecSQL();
  EXPECT_EQ(remove.RowsAffected(), 1);
  // In key order: the first row was deleted, the third kept its name, the fourth and fifth were
  // renamed, and the inserted row follows.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Половник", "Чашка", "Бокал", "Бокал", "Вилка"}));
}

TEST_F(QueryTest, ExecSqlOfAFailingStatementRaisesTheEnginesErrorAndChangesNothing) {
  // Refused whether or not the engine runs changing statements: no such column.
  TKORVELQuery& query = Query("UPDATE ITEMS SET Nosuch = 'x'");
  EXPECT_EQ(EngineCodeOf([&] { query.ExecSQL(); }), KORVEL_SQLPARSE);
  ExpectClosedAndUnprepared(query);
  // The failed statement must give the database back just as a successful one does.
  EXPECT_EQ(query.Database(), nullptr);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Ложка", "Половник", "Чашка", "Кружка", "Пиала"}));
  TKORVELQuery& open = Query("SELECT * FROM ITEMS");
  open.Open();
  EXPECT_EQ(MessageOf([&] { open.ExecSQL(); }), open.Name() + ": Cannot perform this operation on an open dataset");
  // ExecSQL on an open query is refused before anything is closed, so the result that was there
  // stays usable.
  EXPECT_TRUE(open.Active());
}

TEST_F(QueryTest, ProgressIsReportedAndAbortEndsTheRowsEarly) {
  // Enough rows for progress to be reported during the run and for an abort to leave some of them
  // out.
  AddForks(400);
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE KodTip = :t");
  query.ParamByName("t").SetAsInteger(Spoons);
  std::vector<int> percents;
  query.OnQueryProgress = [&](TKORVELQuery& sender, std::uint16_t percent, bool&) {
    EXPECT_EQ(&sender, &query);
    percents.push_back(percent);
  };
  query.Open();
  EXPECT_EQ(query.RecordCount(), 402);
  ASSERT_FALSE(percents.empty());
  query.Close();

  // The very first report asks to stop. That is no error: the open succeeds with the rows gathered
  // so far, more than none and fewer than 402.
  query.OnQueryProgress = [&](TKORVELQuery&, std::uint16_t, bool& abort) { abort = true; };
  query.Open();
  EXPECT_GT(query.RecordCount(), 0);
  EXPECT_LT(query.RecordCount(), 402);
}

TEST_F(QueryTest, TheSameTextKeepsTheQueryOpenAndANewOneKeepsSurvivingValues) {
  TKORVELQuery& query = Query("SELECT * FROM ITEMS WHERE KodTip = :t AND Name <> :n");
  query.ParamByName("t").SetAsInteger(Cups);
  query.ParamByName("n").SetAsString("Пиала");
  query.Open();
  // Setting the identical text changes nothing, so the open result is kept. A different text
  // closes the query and rebuilds the parameters from the new statement.
  query.SetSQLText("SELECT * FROM ITEMS WHERE KodTip = :t AND Name <> :n");
  EXPECT_TRUE(query.Active());
  query.SetSQLText("SELECT Name FROM ITEMS WHERE KodTip = :t");
  ExpectClosedAndUnprepared(query);
  ASSERT_EQ(query.ParamCount(), 1);
  // Values are carried over by name: "t" occurs in the new text and keeps its value, while "n" is
  // gone.
  EXPECT_EQ(query.Params()[0].AsInteger(), Cups);
  query.Open();
  // Three rows instead of two, since the new text no longer leaves out "Пиала".
  EXPECT_EQ(query.RecordCount(), 3);
}

TEST_F(QueryTest, ARepeatedNameMakesTwoParametersAndByNameSetsTheFirst) {
  // Each occurrence becomes a parameter of its own, and ParamByName finds the first. The second
  // has to be set by its index, otherwise the open fails for want of a value.
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE KodTip = :x OR Kod = :x");
  ASSERT_EQ(query.ParamCount(), 2);
  query.ParamByName("x").SetAsInteger(Spoons);
  EXPECT_TRUE(query.Params()[0].Bound());
  EXPECT_FALSE(query.Params()[1].Bound());
  EXPECT_EQ(MessageOf([&] { query.Open(); }), "No value for parameter 'x'");
  ExpectClosedAndUnprepared(query);
  query.Params()[1].SetAsInteger(5);
  query.Open();
  // The two spoons match by type and "Пиала" matches by Kod 5.
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Ложка", "Половник", "Пиала"}));
}

TEST_F(QueryTest, StringParametersLoseTrailingBlanksAndBlankOnesAreNull) {
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE Name = :n");
  struct Case {
    std::string Value;
    int Rows;
  };
  // "Чашка" with three trailing blanks is cut to "Чашка" and finds its row. Blanks alone and the
  // empty string are sent as null, and a comparison with null matches no row.
  for (const Case& c : {Case{"Чашка   ", 1}, Case{"Чашка", 1}, Case{"   ", 0}, Case{"", 0}}) {
    query.ParamByName("n").SetAsString(c.Value);
    query.Open();
    EXPECT_EQ(query.RecordCount(), c.Rows) << '"' << c.Value << '"';
    query.Close();
  }
}

TEST_F(QueryTest, ALongStringParameterGoesAsABlob) {
  const std::string note(4000, 'z');
  {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    // The last row is "Пиала", so it alone carries the long note that the memo query looks for.
    items.Last();
    items.Edit();
    items.FieldByName("Note").SetAsString(note);
    items.Post();
    items.Close();
  }
  // 250 characters still make a string value, which a string column compares with.
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE Name = :n");
  // No item has this name. The point is that the comparison is accepted and yields zero rows
  // instead of an engine error.
  query.ParamByName("n").SetAsString(std::string(250, 'x'));
  query.Open();
  EXPECT_EQ(query.RecordCount(), 0);
  query.Close();
  // 251 travel as a binary blob, which a string column does not compare with.
  query.ParamByName("n").SetAsString(std::string(251, 'x'));
  // The type mismatch is found by the engine as it takes the statement, so it comes back with the
  // same code as a syntax error.
  EXPECT_EQ(EngineCodeOf([&] { query.Open(); }), KORVEL_SQLPARSE);
  ExpectClosedAndUnprepared(query);
  // A memo parameter goes as a text blob, whole.
  TKORVELQuery& memo = Query("SELECT Name FROM ITEMS WHERE Note = :n");
  memo.ParamByName("n").SetAsMemo(note);
  memo.Open();
  // The match needs all 4000 characters; a note cut short on the way would find nothing.
  EXPECT_EQ(Column(memo, "Name"), (std::vector<std::string>{"Пиала"}));
}

TEST_F(QueryTest, ParametersOfEveryValueTypeReachTheStatement) {
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE Kod = :k AND Price = :p AND Day = :d");
  {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    items.Last();
    items.Edit();
    // 12.5 has an exact binary form, so comparing for equality holds whichever numeric type
    // carries the value.
    items.FieldByName("Price").SetAsFloat(12.5);
    items.FieldByName("Day").SetAsDateTime(Date(2024, 3, 8));
    items.Post();
    items.Close();
  }
  query.ParamByName("k").SetAsSmallInt(5);
  query.ParamByName("p").SetAsBCD(12.5);
  query.ParamByName("d").SetAsDate(Date(2024, 3, 8));
  query.Open();
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Пиала"}));
  query.Close();
  // The same three values again under other types: a float for the integer key, currency for BCD,
  // date and time for the date. The row found must be the same.
  query.ParamByName("k").SetAsFloat(5.0);
  query.ParamByName("p").SetAsCurrency(12.5);
  query.ParamByName("d").SetAsDateTime(Date(2024, 3, 8));
  query.Open();
  EXPECT_EQ(query.RecordCount(), 1);
}

TEST_F(QueryTest, BadParametersAreRefusedAndLeaveTheQueryClosed) {
  struct Case {
    std::function<void(platform::TParam&)> Give;
    std::string Message;
  };
  // The last two cases set a type without giving a value. A wide string is refused for its type
  // even so, while a variant gets the message about the missing value.
  const std::vector<Case> cases = {
      {[](platform::TParam&) {}, "No value for parameter 'n'"},
      {[](platform::TParam& p) { p.SetAsLargeInt(1); }, "Field 'n' is of an unsupported type"},
      {[](platform::TParam& p) { p.SetDataType(platform::ftWideString); }, "Field 'n' is of an unsupported type"},
      {[](platform::TParam& p) { p.SetDataType(platform::ftVariant); }, "No value for parameter 'n'"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh query, so no value or type is left over from the case before.
    TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE Kod = :n");
    c.Give(query.ParamByName("n"));
    EXPECT_EQ(MessageOf([&] { query.Open(); }), c.Message);
    ExpectClosedAndUnprepared(query);
    EXPECT_EQ(query.Database(), nullptr);
  }
}

TEST_F(QueryTest, MoreThan1024ParametersAreRefused) {
  // Builds a list of distinct parameters: a count of 3 gives "IN (:p0, :p1, :p2)".
  auto text = [](int count) {
    std::string sql = "SELECT Name FROM ITEMS WHERE Kod IN (";
    for (int i = 0; i < count; ++i) sql += (i ? ", :p" : ":p") + std::to_string(i);
    return sql + ")";
  };
  TKORVELQuery& query = Query(text(1025));
  // Every parameter has a value, so the refusal can only come from their number.
  for (int i = 0; i < query.ParamCount(); ++i) query.Params()[i].SetAsInteger(i);
  EXPECT_EQ(MessageOf([&] { query.Open(); }), query.Name() + ": Too many parameters: a statement takes at most 1024");
  ExpectClosedAndUnprepared(query);
  query.SetSQLText(text(1024));
  for (int i = 0; i < query.ParamCount(); ++i) query.Params()[i].SetAsInteger(i);
  query.Open();
  // The values run from 0 to 1023 and so cover the keys of all five rows.
  EXPECT_EQ(query.RecordCount(), 5);
}

TEST_F(QueryTest, ASyntaxErrorFailsAtOpenAndTheCorrectedTextPreparesAnew) {
  TKORVELQuery& query = Query("SELEKT * FROM ITEMS");
  EXPECT_EQ(EngineCodeOf([&] { query.Open(); }), KORVEL_SQLPARSE);
  ExpectClosedAndUnprepared(query);
  // The failed text must leave nothing prepared behind, or the corrected one would not get its own
  // preparation.
  query.SetSQLText("SELECT * FROM ITEMS");
  query.Open();
  EXPECT_EQ(query.RecordCount(), 5);
}

TEST_F(QueryTest, AMissingTableIsTheEnginesErrorAndTheQueryStaysClosed) {
  TKORVELQuery& query = Query("SELECT * FROM NOTHERE");
  // The engine reports the missing table as a missing file, with an operating system code and not
  // with the parse error.
  EXPECT_EQ(EngineCodeOf([&] { query.Open(); }), KORVEL_OSENOENT);
  ExpectClosedAndUnprepared(query);
  EXPECT_EQ(query.Database(), nullptr);
}

TEST_F(QueryTest, MisuseGetsThePlatformsMessages) {
  TKORVELQuery& empty = Query("");
  EXPECT_EQ(MessageOf([&] { empty.Open(); }), empty.Name() + ": No SQL statement available");
  EXPECT_EQ(MessageOf([&] { empty.ExecSQL(); }), empty.Name() + ": No SQL statement available");
  // One empty line: the text is too short to be a statement.
  TKORVELQuery& blank = Query("");
  blank.SQL().Add("");
  EXPECT_EQ(MessageOf([&] { blank.Open(); }), blank.Name() + ": No SQL statement available");
  TKORVELQuery& self = Query("SELECT * FROM ITEMS");
  platform::TDataSource& own = SourceOf(self);
  // A query linked to a source that it feeds itself would have to rerun on its own changes, so the
  // link is refused as it is made.
  EXPECT_EQ(MessageOf([&] { self.SetDataSource(&own); }), self.Name() + ": Circular data links are not allowed.");
}

TEST_F(QueryTest, AStatementWithoutAResultRunsThenHasNoHandle) {
  TKORVELQuery& query = Query("START TRANSACTION");
  // Open executes the statement and only afterwards finds that there is no result to show. The
  // error therefore does not undo it: the transaction stays begun and has to be ended below.
  EXPECT_EQ(MessageOf([&] { query.Open(); }), query.Name() + ": Error creating table handle.");
  ExpectClosedAndUnprepared(query);
  TKORVELQuery& rollback = Query("ROLLBACK");
  // Another query can end the transaction, so it does not belong to the query that began it.
  rollback.ExecSQL();  // the transaction had begun
}

TEST_F(QueryTest, UnicodeTextGoesThroughTheCodePage) {
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE Name = 'Половник'");
  query.Open();
  EXPECT_EQ(Column(query, "Name"), (std::vector<std::string>{"Половник"}));
  query.Close();
  // This character has no place in the code page. The conversion fails with an exception instead
  // of sending a replacement character, both for the statement text and, below, for a parameter
  // value.
  query.SetSQLText("SELECT Name FROM ITEMS WHERE Name = '中'");
  EXPECT_THROW(query.Open(), ETextConversionError);
  ExpectClosedAndUnprepared(query);
  TKORVELQuery& param = Query("SELECT Name FROM ITEMS WHERE Name = :n");
  param.ParamByName("n").SetAsString("中");
  EXPECT_THROW(param.Open(), ETextConversionError);
  ExpectClosedAndUnprepared(param);
}

TEST_F(QueryTest, AFailedRunAfterAMasterMoveGoesToTheErrorHandler) {
  TKORVELTable& types = Table("TYPES");
  types.Open();
  TKORVELQuery& query = Query("SELECT Name FROM ITEMS WHERE KodTip = :Kod");
  platform::TDataSource& source = SourceOf(types);
  query.SetDataSource(&source);
  query.Open();
  std::vector<std::string> handled;
  // The rerun happens inside the master's move, where an exception would break the move for
  // everyone else. It goes to this handler instead, which keeps the message for the check.
  platform::SetExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      handled.push_back(e.what());
    }
  });
  // The master's field changes its type under the parameter: a large integer is refused.
  int heard = 0;
  source.OnDataChange = [&](platform::TDataSource&, platform::TField*) { ++heard; };
  // A bound value wins over the master's, so the rerun started by Next() meets a type that is
  // refused.
  query.ParamByName("Kod").SetAsLargeInt(1);
  types.Next();
  // The handler refers to local variables of this test and is cleared before they go out of scope.
  platform::SetExceptionHandler({});
  EXPECT_EQ(handled, (std::vector<std::string>{"Field 'Kod' is of an unsupported type"}));
  EXPECT_EQ(heard, 1);  // the move was still told to everyone
  // The master stands on its second row: the failed query did not hold back the move.
  EXPECT_EQ(types.FieldByName("Name").AsString(), "Чашки");
  ExpectClosedAndUnprepared(query);
}

}  // namespace
}  // namespace korvel::components::testing
