// SELECT statements run against small tables: columns, joins, grouping, ordering, unions.

#include "query_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/storage/file_fault_injector.h"
#include "engine/storage/file_list.h"
#include "engine/storage/lock_regions.h"
#include "engine/tables/data_table.h"
#include "tests/engine/storage/child_process.h"

namespace korvel::sql::testing {
namespace {

// The tests share two small tables whose rows hold deliberate gaps: "ink" has no Man, "lid" points
// to a Man 3 that does not exist, "dan" is nobody's Man, and "box" has no Qty. Expected rows
// throughout are worked out from these values, so a change to one row shifts counts, sums and join
// results in many tests.
class DataQueryTest : public QueryTest {
protected:
  void SetUp() override {
    QueryTest::SetUp();
    using namespace storage;
    // Name and Qty have an index while Cat and Man have none. The tests of live ordering and of
    // filter record reads depend on that split.
    CreateTable("Items", {{"ID", fldInteger, 0, fldstAutoInc}, {"Name", fldString, 20}, {"Cat", fldInteger},
                          {"Qty", fldSmallInt}, {"Man", fldInteger}},
                {{"", {"ID"}, true}, {"ByName", {"Name"}}, {"ByQty", {"Qty"}}});
    // The values start at Name because ID is auto-increment, so the insertion order fixes the IDs:
    // "pen" is 1, "ink" 2, "cup" 3, "jar" 4, "box" 5 and "lid" 6. Tests that look rows up by ID
    // count on it.
    Insert("Items", {{"pen", "1", "2", "1"}, {"ink", "1", "3", "NULL"}, {"cup", "2", "-5", "2"},
                     {"jar", "2", "-3", "2"}, {"box", "2", "NULL", "1"}, {"lid", "3", "5", "3"}});
    CreateTable("Man", {{"ManId", fldInteger}, {"NameMan", fldString, 20}}, {{"", {"ManId"}, true}});
    Insert("Man", {{"1", "ann"}, {"2", "bob"}, {"4", "dan"}});
  }

  // Used where the order of rows is not under test, mainly for joins, whose order depends on which
  // table drives. Rows compare as text, column by column, so expected lists must be written in
  // text order.
  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(DataQueryTest, SelectsColumnsWithAWhereCondition) {
  // "lid" also has a Qty above 1 but is in category 3, so the second half of the AND drops it.
  EXPECT_EQ(Run("select Name, Qty from Items where Qty > 1 and Cat = 1"), (TRows{{"pen", "2"}, {"ink", "3"}}));
  // "jar" comes in by its name and "box" by its missing Qty; the rows keep the order of their IDs.
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Name LIKE 'j%' OR Qty IS NULL"), (TRows{{"jar"}, {"box"}}));
}

TEST_F(DataQueryTest, NamesItsColumns) {
  // An aggregate is named after its function and column. Expressions without a name share one, so
  // the second gets the suffix _1. An alias works with or without AS, and quotes let it hold a
  // space.
  Run("SELECT SUM(Qty), Qty + 1, Qty * 2, COUNT(*), Name N, Cat AS \"The Cat\" FROM Items GROUP BY Name, Cat");
  EXPECT_EQ(ColumnNames(), (std::vector<std::string>{"Sum Of Qty", "Expression", "Expression_1", "Count Of *", "N",
                                                     "The Cat"}));
  // The star expands table by table in FROM order, so Man's two columns precede those of Items.
  // With I.* below, the columns follow the select list instead, although Man is still first in
  // FROM.
  Run("SELECT * FROM Man, Items I WHERE ManId = I.Man");
  EXPECT_EQ(ColumnNames(), (std::vector<std::string>{"ManId", "NameMan", "ID", "Name", "Cat", "Qty", "Man"}));
  Run("SELECT I.*, m.NameMan FROM Man m, Items I WHERE m.ManId = I.Man");
  EXPECT_EQ(ColumnNames().front(), "ID");
  EXPECT_EQ(ColumnNames().back(), "NameMan");
}

TEST_F(DataQueryTest, ResultColumnTypesWidenForAggregates) {
  // Qty is a small integer and its sum becomes an integer; Cat is an integer and its sum becomes a
  // large integer. An average is a float even over whole numbers, and a count is an integer.
  Run("SELECT SUM(Qty), SUM(Cat), AVG(Cat), COUNT(Qty) FROM Items");
  const auto& fields = Statement->ResultCursor->GetFieldDescriptors();
  EXPECT_EQ(fields[0].FieldType, storage::fldInteger);
  EXPECT_EQ(fields[1].FieldType, storage::fldLargeInt);
  EXPECT_EQ(fields[2].FieldType, storage::fldFloat);
  EXPECT_EQ(fields[3].FieldType, storage::fldInteger);
}

TEST_F(DataQueryTest, AggregatesOverAGroupWithNulls) {
  // NULLs take no part: category 2 has -5, -3 and a NULL, so its count is 2 and its average -8 / 2
  // = -4, not -8 / 3.
  EXPECT_EQ(Run("SELECT Cat, MAX(Qty), MIN(Qty), COUNT(Qty), AVG(Qty), SUM(Qty) FROM Items GROUP BY Cat"),
            (TRows{{"1", "3", "2", "2", "2.5", "5"}, {"2", "-3", "-5", "2", "-4", "-8"}, {"3", "5", "5", "1", "5", "5"}}));
  // Without GROUP BY an empty input still gives one row. The sum is then NULL, while the count and
  // the average are 0.
  EXPECT_EQ(Run("SELECT SUM(Qty), COUNT(Qty), AVG(Qty) FROM Items WHERE 1 = 0"), (TRows{{"NULL", "0", "0"}}));
  // COUNT(*) counts rows, so "box" with its NULL Qty is among the 6.
  EXPECT_EQ(Run("SELECT COUNT(*), MAX(Qty) FROM Items"), (TRows{{"6", "5"}}));
  // An auto-increment value is kept in the record's header, not behind an indicator byte.
  EXPECT_EQ(Run("SELECT Cat, SUM(ID), MIN(ID), MAX(ID), COUNT(ID) FROM Items GROUP BY Cat"),
            (TRows{{"1", "3", "1", "2", "2"}, {"2", "12", "3", "5", "3"}, {"3", "6", "6", "6", "1"}}));
  // "ann" has items 1 and 5, "bob" 3 and 4. "dan" has none: his row from the outer join carries a
  // NULL ID, which COUNT(ID) skips and which leaves the sum NULL.
  EXPECT_EQ(Run("SELECT ManId, COUNT(ID), SUM(ID) FROM Man LEFT OUTER JOIN Items ON Man.ManId = Items.Man GROUP BY ManId"),
            (TRows{{"1", "2", "6"}, {"2", "2", "7"}, {"4", "0", "NULL"}}));
}

TEST_F(DataQueryTest, RunningSumCarriesAcrossGroups) {
  // The sum is not reset between groups: 1 + 1 = 2, then three times 2 makes 8, then 3 makes 11.
  EXPECT_EQ(Run("SELECT Cat, RUNSUM(Cat) FROM Items GROUP BY Cat"), (TRows{{"1", "2"}, {"2", "8"}, {"3", "11"}}));
}

TEST_F(DataQueryTest, FastCountCountsTheFilteredTable) {
  TQueryStatement& statement = Prepare("SELECT COUNT(*) FROM Items WHERE Qty > 1");
  // The choice of the fast count is made during Prepare, so it can be checked before the statement
  // runs.
  EXPECT_TRUE(statement.MasterQuery->FastCount);
  EXPECT_EQ(RowsOf(*statement.Execute()), (TRows{{"3"}}));
  // A table without rows must still yield one result row holding 0, not an empty result.
  CreateTable("Empty", {{"A", storage::fldInteger}});
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Empty"), (TRows{{"0"}}));
}

TEST_F(DataQueryTest, ConditionsOfOneTableAreFiltersOfItsCursor) {
  // An indexed condition counts from the view: no record is read, again on a second run.
  TQueryStatement& count = Prepare("SELECT COUNT(*) FROM Items WHERE Qty > 1 AND Name <> 'ink'");
  // The reference is taken once and used after both runs, so the statement has to keep the same
  // source cursor from one execution to the next.
  index::TDataCursor& items = *count.MasterQuery->SourceTables.front()->Cursor;
  for (int run = 0; run < 2; ++run) {
    // Qty above 1 holds for "pen", "ink" and "lid", and the name condition takes "ink" out, which
    // leaves 2. Both columns are indexed, which is what allows zero record reads.
    EXPECT_EQ(RowsOf(*count.Execute()), (TRows{{"2"}}));
    EXPECT_EQ(items.GetFilterRecordReads(), 0u);
    // Both conditions form a single filter, and a second run must not add another beside it.
    EXPECT_EQ(items.GetFilterCount(), 1u);
  }
  // A live result is the source cursor restricted by its filters, placed anew on each run.
  TQueryStatement& live = Prepare("SELECT * FROM Items WHERE Qty > 1 OR Cat = 3", true);
  ASSERT_TRUE(live.MasterQuery->LiveResult);
  for (int run = 0; run < 2; ++run) {
    // "lid" meets both sides of the OR and still appears once. All columns are returned, the ID
    // first, because the rows come straight from the table.
    EXPECT_EQ(Sorted(RowsOf(*live.Execute())),
              (TRows{{"1", "pen", "1", "2", "1"}, {"2", "ink", "1", "3", "NULL"}, {"6", "lid", "3", "5", "3"}}));
    EXPECT_EQ(live.ResultCursor->GetRecordCount(), 3u);
    EXPECT_EQ(live.ResultCursor->GetFilterCount(), 1u);
  }
  // Renamed columns or a sub-select keep the result canned, with the same rows.
  EXPECT_FALSE(Prepare("SELECT Name FROM Items WHERE Qty > 1", true).MasterQuery->LiveResult);
  EXPECT_FALSE(Prepare("SELECT * FROM Items WHERE Man IN (SELECT ManId FROM Man)", true).MasterQuery->LiveResult);
  // Of the three rows with a Qty above 1, "ink" has no Man and "lid" has Man 3, which the
  // sub-select does not return.
  EXPECT_EQ(Sorted(Run("SELECT Name FROM Items WHERE Qty > 1 AND Man IN (SELECT ManId FROM Man)", true)),
            (TRows{{"pen"}}));
}

TEST_F(DataQueryTest, HavingRefersToTheAggregateColumn) {
  // Category 3 has a single Qty and drops out. HAVING finds its aggregate among the selected
  // columns, so COUNT(Qty) has to be selected as well; the query below fails because AVG(Qty) is
  // not.
  EXPECT_EQ(Run("SELECT Cat, SUM(Qty), COUNT(Qty) FROM Items GROUP BY Cat HAVING COUNT(Qty) > 1"),
            (TRows{{"1", "5", "2"}, {"2", "-8", "2"}}));
  EXPECT_EQ(ErrorOf("SELECT Cat, SUM(Qty) FROM Items GROUP BY Cat HAVING AVG(Qty) > 1"),
            "Expression in HAVING clause not found in source columns");
}

TEST_F(DataQueryTest, DistinctAndOrderBy) {
  EXPECT_EQ(Run("SELECT DISTINCT Cat FROM Items"), (TRows{{"1"}, {"2"}, {"3"}}));
  // The direction belongs to its own column: DESC applies to Cat alone, and Name still ascends
  // within a category.
  EXPECT_EQ(Run("SELECT Name, Cat FROM Items ORDER BY Cat DESC, Name"),
            (TRows{{"lid", "3"}, {"box", "2"}, {"cup", "2"}, {"jar", "2"}, {"ink", "1"}, {"pen", "1"}}));
  // The limit applies after sorting. The first three rows as produced would have been "pen", "ink"
  // and "cup".
  EXPECT_EQ(Run("SELECT Name FROM Items ORDER BY Name TOP 3"), (TRows{{"box"}, {"cup"}, {"ink"}}));
}

TEST_F(DataQueryTest, TopWithoutOrderStopsProduction) {
  EXPECT_EQ(Run("SELECT Name FROM Items TOP 2"), (TRows{{"pen"}, {"ink"}}));
}

TEST_F(DataQueryTest, TopOfAUnionWithoutOrderKeepsItsFirstRows) {
  // The TOP stands outside the parentheses and so covers both parts: two rows from Items and one
  // from Man.
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Cat = 1 UNION ALL (SELECT NameMan FROM Man) TOP 3"),
            (TRows{{"pen"}, {"ink"}, {"ann"}}));
  // A TOP after the first part also limits the whole union. Were it to limit only its own part,
  // Man's three names would follow and give 4 rows.
  EXPECT_EQ(Run("SELECT Name FROM Items TOP 1 UNION ALL SELECT NameMan FROM Man"), (TRows{{"pen"}}));
  // Zero is a real limit that gives no rows, not a sign for "no limit". A limit above the 6 + 3
  // rows available, as in the next line, changes nothing.
  EXPECT_EQ(Run("SELECT Name FROM Items UNION ALL (SELECT NameMan FROM Man) TOP 0").size(), 0u);
  EXPECT_EQ(Run("SELECT Name FROM Items UNION ALL (SELECT NameMan FROM Man) TOP 20").size(), 9u);
}

// A TOP after the last part of a union limits the whole union's rows: the first ones in the
// union's order, or in the ORDER BY's when one precedes it; the SELECT of an INSERT too.
TEST_F(DataQueryTest, TopAfterAUnionLimitsTheWholeUnion) {
  // A plain UNION delivers its rows sorted and once each, so its first three differ from those of
  // UNION ALL, which come as produced. In the mixed chain the first part stays in front ("pen",
  // "ink") and the UNION of the other two follows in order ("ann", "bob", "dan", "lid"), of which
  // TOP 4 keeps two.
  const struct {
    const char* Sql;
    TRows Rows;
  } cases[] = {
      {"SELECT Name FROM Items UNION SELECT NameMan FROM Man TOP 3", {{"ann"}, {"bob"}, {"box"}}},
      {"SELECT Name FROM Items UNION ALL SELECT NameMan FROM Man TOP 3", {{"pen"}, {"ink"}, {"cup"}}},
      {"SELECT Name FROM Items UNION SELECT NameMan FROM Man ORDER BY 1 DESC TOP 3", {{"pen"}, {"lid"}, {"jar"}}},
      {"SELECT Name FROM Items UNION ALL SELECT NameMan FROM Man ORDER BY 1 TOP 3", {{"ann"}, {"bob"}, {"box"}}},
      {"SELECT Name FROM Items WHERE Cat = 1 UNION ALL SELECT NameMan FROM Man UNION SELECT Name FROM Items "
       "WHERE Cat = 3 TOP 4",
       {{"pen"}, {"ink"}, {"ann"}, {"bob"}}},
      {"SELECT Cat FROM Items UNION SELECT ManId FROM Man ORDER BY 1 DESC TOP 2", {{"4"}, {"3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.Sql), c.Rows) << c.Sql;

  CreateTable("Names", {{"Name", storage::fldString, 20}});
  for (const auto& c : cases) {
    // Twelve characters cover "SELECT Name " with its trailing space. The case that selects Cat is
    // left out, as Names holds a single string column.
    if (std::strncmp(c.Sql, "SELECT Name ", 12) != 0) continue;
    // Emptied before each insert, so that the table holds just the rows of the current case.
    Run("DELETE FROM Names");
    Run(std::string("INSERT INTO Names ") + c.Sql);
    // Sorted on both sides because this checks which rows the limit let through, not the order in
    // which the table stores them.
    EXPECT_EQ(Sorted(Run("SELECT Name FROM Names")), Sorted(c.Rows)) << "INSERT INTO Names " << c.Sql;
  }
}

TEST_F(DataQueryTest, RowLimitHoldsForACannedResultOnly) {
  auto statement = std::make_unique<TQueryStatement>(Directory);
  // The limit is set before Prepare and stays on the statement when it is prepared again below.
  statement->SetMaxRowCount(2);
  statement->Prepare("SELECT Name FROM Items WHERE Cat > 1");
  // Four items have a Cat above 1, and the limit cuts them to 2.
  EXPECT_EQ(RowsOf(*statement->Execute()).size(), 2u);
  statement->RequestLive = true;
  statement->Prepare("SELECT * FROM Items");
  EXPECT_TRUE(statement->MasterQuery->LiveResult);
  // The limit of 2 is still set, yet the live result shows all 6 rows, because it is the source
  // table's cursor and no rows are copied.
  EXPECT_EQ(RowsOf(*statement->Execute()).size(), 6u);
}

TEST_F(DataQueryTest, LiveOnlyWhereTheSourceCursorCanServe) {
  EXPECT_TRUE(Prepare("SELECT * FROM Items", true).MasterQuery->LiveResult);
  // Ordering by Qty can stay live because an index on Qty supplies the order. Cat has no index, so
  // the same request ordered by Cat below gives a canned result.
  EXPECT_TRUE(Prepare("SELECT Name, Qty FROM Items ORDER BY Qty", true).MasterQuery->LiveResult);
  // A NULL sorts before every value, so "box" precedes "cup" with its -5.
  EXPECT_EQ(Run("SELECT Name, Qty FROM Items ORDER BY Qty", true).front(), (std::vector<std::string>{"box", "NULL"}));
  EXPECT_FALSE(Prepare("SELECT * FROM Items ORDER BY Cat", true).MasterQuery->LiveResult);
  EXPECT_FALSE(Prepare("SELECT DISTINCT Cat FROM Items", true).MasterQuery->LiveResult);
  EXPECT_FALSE(Prepare("SELECT * FROM Items, Man", true).MasterQuery->LiveResult);
  EXPECT_FALSE(Prepare("SELECT * FROM Items", false).MasterQuery->LiveResult);
}

TEST_F(DataQueryTest, InnerAndOuterJoins) {
  // "ink" with a NULL Man and "lid" with the unknown Man 3 find no partner and drop out, as does
  // "dan".
  EXPECT_EQ(Sorted(Run("SELECT Name, NameMan FROM Items JOIN Man ON Items.Man = Man.ManId")),
            (TRows{{"box", "ann"}, {"cup", "bob"}, {"jar", "bob"}, {"pen", "ann"}}));
  EXPECT_EQ(Sorted(Run("SELECT Name, NameMan, ManId FROM Items LEFT OUTER JOIN Man ON Items.Man = Man.ManId")),
            (TRows{{"box", "ann", "1"}, {"cup", "bob", "2"}, {"ink", "NULL", "NULL"}, {"jar", "bob", "2"},
                   {"lid", "NULL", "NULL"}, {"pen", "ann", "1"}}));
  // The right table is the one kept whole here: "dan" appears with a NULL name, while "ink" and
  // "lid" are gone.
  EXPECT_EQ(Sorted(Run("SELECT NameMan, Name FROM Items RIGHT JOIN Man ON Items.Man = Man.ManId")),
            (TRows{{"ann", "box"}, {"ann", "pen"}, {"bob", "cup"}, {"bob", "jar"}, {"dan", "NULL"}}));
  // Without a join condition each of the 6 items meets each of the 3 rows of Man, which makes 18.
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items, Man"), (TRows{{"18"}}));
}

TEST_F(DataQueryTest, AnOuterJoinWithoutAMatchGivesNullsToTheAutoIncrementColumnToo) {
  // The condition on Qty is part of the ON clause, so it decides what matches and does not remove
  // rows of Man. Both of bob's items have a negative Qty, so he is left without a match and gets a
  // NULL ID; "ann" matches "pen" only, since box's Qty is NULL.
  EXPECT_EQ(Sorted(Run("SELECT NameMan, ID FROM Man LEFT JOIN Items ON Items.Man = Man.ManId AND Items.Qty > 0")),
            (TRows{{"ann", "1"}, {"bob", "NULL"}, {"dan", "NULL"}}));
}

TEST_F(DataQueryTest, ARequiredSourceColumnTakesTheNullOfAnOuterJoin) {
  // Both columns are declared required. The result's own Tag column must still accept NULL, or the
  // unmatched rows for "bob" and "dan" could not be stored.
  CreateTable("Tags", {{"Item", storage::fldInteger, 0, storage::fldstNone, true},
                       {"Tag", storage::fldString, 10, storage::fldstNone, true}});
  Insert("Tags", {{"1", "blue"}});
  EXPECT_EQ(Sorted(Run("SELECT NameMan, Tag FROM Man LEFT JOIN Tags ON Tags.Item = Man.ManId")),
            (TRows{{"ann", "blue"}, {"bob", "NULL"}, {"dan", "NULL"}}));
}

TEST_F(DataQueryTest, TheSmallerInnerJoinedTableDrives) {
  // ManId > 1 leaves 2 rows of Man against 6 of Items, so Man drives although Items comes first in
  // FROM.
  TQueryStatement& statement = Prepare("SELECT Name, NameMan FROM Items, Man WHERE Items.Man = Man.ManId AND ManId > 1");
  statement.Execute();
  EXPECT_EQ(statement.MasterQuery->DrivingTable->CorrelationName, "Man");
  // "bob" has "cup" and "jar"; "dan" passes the condition but has no item.
  EXPECT_EQ(RowsOf(*statement.ResultCursor).size(), 2u);
  TQueryStatement& fixed =
      Prepare("SELECT Name, NameMan FROM Items, Man WHERE Items.Man = Man.ManId AND ManId > 1 NOJOINOPTIMIZE");
  fixed.Execute();
  // NOJOINOPTIMIZE keeps the order of the FROM clause, so Items drives; the number of rows must
  // not depend on the choice.
  EXPECT_EQ(fixed.MasterQuery->DrivingTable->CorrelationName, "Items");
  EXPECT_EQ(RowsOf(*fixed.ResultCursor).size(), 2u);
}

TEST_F(DataQueryTest, ConditionsArePlacedOnTheirTables) {
  // Two of the conditions touch Items alone and leave one row: Qty > 0 holds for "pen", "ink" and
  // "lid", and the parentheses keep only "pen". Man still has 3 rows, so Items is the smaller.
  TQueryStatement& statement =
      Prepare("SELECT Name FROM Items, Man WHERE Items.Man = Man.ManId AND Qty > 0 AND (Name = 'pen' OR Cat = 2)");
  statement.Execute();
  const TDataQuery& query = *statement.MasterQuery;
  const TSourceTable& items = *query.FindSourceTable("Items");
  // Qty is indexed, so the AND of Items' parts is a condition of Items, placed before the join
  // order is chosen: Items, now the smaller, drives.
  EXPECT_TRUE(items.Conditions.empty());
  EXPECT_EQ(items.Cursor->GetFilterCount(), 1u);
  // Nothing may be left over to be judged on joined rows: the join condition is handled by the
  // join step and the rest by the filter on Items.
  EXPECT_FALSE(query.ResidualCondition);
  EXPECT_FALSE(query.RowCondition);
  EXPECT_EQ(query.DrivingTable, &items);
  EXPECT_EQ(Sorted(RowsOf(*statement.ResultCursor)), (TRows{{"pen"}}));
  // This OR spans both tables and cannot be placed on either. "ink" and "lid" meet its first half
  // but have no row in Man, so only bob's two items remain.
  EXPECT_EQ(Sorted(Run("SELECT Name FROM Items, Man WHERE Items.Man = Man.ManId AND (Qty > 2 OR NameMan = 'bob')")),
            (TRows{{"cup"}, {"jar"}}));
}

TEST_F(DataQueryTest, UnionRemovesDuplicatesAndUnionAllKeepsProductionOrder) {
  // Categories 1, 2, 3 and the IDs 1, 2, 4 merge into four sorted values.
  EXPECT_EQ(Run("SELECT Cat FROM Items UNION SELECT ManId FROM Man"), (TRows{{"1"}, {"2"}, {"3"}, {"4"}}));
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Cat = 3 UNION ALL SELECT NameMan FROM Man"),
            (TRows{{"lid"}, {"ann"}, {"bob"}, {"dan"}}));
  // The ORDER BY covers the whole union, not just its last part: "lid" from Items sorts ahead of
  // Man's names.
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Cat = 3 UNION ALL SELECT NameMan FROM Man ORDER BY 1 DESC"),
            (TRows{{"lid"}, {"dan"}, {"bob"}, {"ann"}}));
}

// Grouping, DISTINCT, UNION and ORDER BY give the same rows in the same order when the
// rows do not fit the sort's memory (run files, groups that cannot all be folded at once) as
// when they do, and again when the statement runs a second time over its old result.
TEST_F(DataQueryTest, RowsBeyondTheSortMemoryComeOutInTheSameOrder) {
  using namespace storage;
  CreateTable("Big", {{"ID", fldInteger, 0, fldstAutoInc}, {"Cat", fldInteger}, {"Name", fldString, 10}},
              {{"", {"ID"}, true}});
  // "a" stands twice, so rows that differ in production can still be duplicates. "B" and "b" tell
  // an ordering by bytes from one that ignores case.
  const char* names[] = {"b", "a", "c", "a", "B"};
  TRows rows;
  // 7 and 37 share no factor, so the categories run through all of 0 to 36 and each gets 8 or 9 of
  // the 300 rows, scattered over the table instead of lying together.
  for (int i = 0; i < 300; ++i) rows.push_back({std::to_string(i * 7 % 37), names[i % 5]});
  Insert("Big", rows);
  // The model: row i has ID i + 1.
  std::map<int, std::vector<int>> byCat;
  // IDs are added in ascending order, so the first and last of each list serve below as MIN and
  // MAX. Category 0 holds the IDs 1, 38, 75 and so on to 297: nine of them, with the sum 1341.
  for (int i = 0; i < 300; ++i) byCat[i * 7 % 37].push_back(i + 1);
  TRows grouped;
  for (const auto& [cat, ids] : byCat) {
    long sum = 0;
    for (int id : ids) sum += id;
    grouped.push_back({std::to_string(cat), std::to_string(ids.size()), std::to_string(sum),
                       std::to_string(ids.front()), std::to_string(ids.back())});
  }
  // The set removes duplicates and sorts by category, then by the bytes of the name, which is the
  // order DISTINCT and UNION must deliver. It ends up with 37 * 4 = 148 pairs.
  std::set<std::pair<int, std::string>> pairs;
  for (int i = 0; i < 300; ++i) pairs.emplace(i * 7 % 37, names[i % 5]);
  TRows distinct;
  for (const auto& [cat, name] : pairs) distinct.push_back({std::to_string(cat), name});
  // Byte order of the names without a locale; equal names keep the order of production.
  std::vector<int> order(300);
  for (int i = 0; i < 300; ++i) order[i] = i;
  // The sort must be stable: equal names have to keep their ID order, and an unstable sort would
  // make the model itself arbitrary.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::string(names[a % 5]) < std::string(names[b % 5]); });
  TRows ordered;
  for (int i : order) ordered.push_back({std::to_string(i + 1), names[i % 5]});
  // These are the first seven "B" rows, IDs 5, 10 and on to 35, so the limited query also depends
  // on ties being kept in order.
  const TRows top(ordered.begin(), ordered.begin() + 7);
  // A UNION ALL (B UNION C): A's rows as produced, then those of B and C once each, in order.
  TRows chain;
  std::set<std::pair<int, std::string>> later;
  for (int i = 0; i < 300; ++i) {
    // i < 100 corresponds to ID <= 100, the first part of the chained query. Its duplicates stay,
    // and a pair may appear again among the later rows.
    if (i < 100) chain.push_back({std::to_string(i * 7 % 37), names[i % 5]});
    else later.emplace(i * 7 % 37, names[i % 5]);
  }
  for (const auto& [cat, name] : later) chain.push_back({std::to_string(cat), name});

  // Each query is paired with the model it must match. When UNION comes first and UNION ALL
  // second, the outer UNION still removes the duplicates of everything after it, so the result
  // equals the plain DISTINCT.
  const std::pair<const char*, TRows> cases[] = {
      {"SELECT Cat, COUNT(*), SUM(ID), MIN(ID), MAX(ID) FROM Big GROUP BY Cat", grouped},
      {"SELECT DISTINCT Cat, Name FROM Big", distinct},
      {"SELECT Cat, Name FROM Big WHERE ID <= 150 UNION SELECT Cat, Name FROM Big WHERE ID > 150", distinct},
      {"SELECT Cat, Name FROM Big WHERE ID <= 100 UNION SELECT Cat, Name FROM Big WHERE ID > 100 AND ID <= 200 "
       "UNION ALL SELECT Cat, Name FROM Big WHERE ID > 200",
       distinct},
      {"SELECT Cat, Name FROM Big WHERE ID <= 100 UNION ALL SELECT Cat, Name FROM Big WHERE ID > 100 AND ID <= 200 "
       "UNION SELECT Cat, Name FROM Big WHERE ID > 200",
       chain},
      {"SELECT ID, Name FROM Big ORDER BY Name", ordered},
      {"SELECT ID, Name FROM Big ORDER BY Name TOP 7", top},
  };
  // With 8192 records all 300 rows fit in memory; with 8 they do not. The setting is changed
  // before the statements of each round are prepared.
  for (const std::uint32_t records : {8192u, 8u}) {
    Session->Settings.MaxRecordBufferCount = records;
    for (const auto& [text, expected] : cases) {
      TQueryStatement& statement = Prepare(text);
      EXPECT_EQ(RowsOf(*statement.Execute()), expected) << text << ", " << records;
      // The same prepared statement runs again, so a leftover row or sort state from the first
      // execution would show up here.
      EXPECT_EQ(RowsOf(*statement.Execute()), expected) << text << ", " << records << ", again";
    }
  }
}

TEST_F(DataQueryTest, InWithASubSelect) {
  // The sub-select returns 2 and 4; only bob's number occurs in Items.
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Man IN (SELECT ManId FROM Man WHERE NameMan <> 'ann')"),
            (TRows{{"cup"}, {"jar"}}));
  // A NULL is in no result, so NOT IN holds for it.
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Man NOT IN (SELECT ManId FROM Man)"), (TRows{{"ink"}, {"lid"}}));
}

TEST_F(DataQueryTest, ParametersAreBoundByPosition) {
  TQueryStatement& statement = Prepare("SELECT Name FROM Items WHERE Cat = ? AND Qty > ?");
  storage::TFieldDescriptor descriptors[2];
  descriptors[0].FieldType = storage::fldInteger;
  descriptors[0].StoredSize = 4;
  // The offset points at a parameter's indicator byte, with the four value bytes after it. Each
  // parameter takes 5 bytes, so the second starts at 5.
  descriptors[0].RecordOffset = 0;
  descriptors[1].FieldType = storage::fldInteger;
  descriptors[1].StoredSize = 4;
  descriptors[1].RecordOffset = 5;
  // An indicator of 1 means a value follows, lowest byte first: FC FF FF FF is -4. In category 2
  // only "jar" with -3 lies above it; "cup" has -5 and "box" has NULL.
  std::uint8_t buffer[10] = {1, 2, 0, 0, 0, 1, 0xFC, 0xFF, 0xFF, 0xFF};  // 2 and -4
  EXPECT_EQ(RowsOf(*statement.Execute(2, descriptors, buffer)), (TRows{{"jar"}}));
  // Clearing the indicator alone makes the parameter NULL; the old value bytes remain behind it
  // and must be ignored.
  buffer[5] = 0;  // Qty > NULL holds for no row
  EXPECT_EQ(RowsOf(*statement.Execute(2, descriptors, buffer)), (TRows{}));
}

TEST_F(DataQueryTest, ExecutingAgainGivesTheSameRows) {
  TQueryStatement& statement = Prepare("SELECT Name FROM Items, Man WHERE Items.Man = Man.ManId AND Cat = 2");
  const TRows first = RowsOf(*statement.Execute());
  // Compared without sorting, so the second run must repeat the order as well as the rows.
  EXPECT_EQ(RowsOf(*statement.Execute()), first);
  EXPECT_EQ(first.size(), 3u);
}

// One integer parameter of a prepared statement, as a caller binds it.
struct TIntegerParameter {
  storage::TFieldDescriptor Descriptor;
  // The first byte is the indicator, set once to "has a value"; each call rewrites only the four
  // bytes after it.
  std::uint8_t Buffer[5] = {1, 0, 0, 0, 0};
  TIntegerParameter() {
    Descriptor.FieldType = storage::fldInteger;
    Descriptor.StoredSize = 4;
  }
  // The descriptor and the buffer belong to this object, so it must outlive the execution that
  // reads them.
  index::TDataCursor* Execute(TQueryStatement& statement, std::int32_t value) {
    std::memcpy(Buffer + 1, &value, 4);
    return statement.Execute(1, &Descriptor, Buffer);
  }
};

TEST_F(DataQueryTest, ExecutingAgainWithNewParametersGivesTheNewRows) {
  // Indexed by ID minus 1, and the counts below by category minus 1. Neither has an entry for the
  // value that matches nothing, so that case is split off before the lookup.
  const std::vector<std::string> names = {"pen", "ink", "cup", "jar", "box", "lid"};
  const std::vector<std::string> counts = {"2", "3", "1"};
  TQueryStatement point(Directory);
  point.Prepare("SELECT Name, Cat FROM Items WHERE ID = ?");
  TQueryStatement count(Directory);
  count.Prepare("SELECT COUNT(*) FROM Items WHERE Cat = ?");
  TQueryStatement live(Directory);
  live.RequestLive = true;
  live.Prepare("SELECT * FROM Items WHERE Cat = ?");
  ASSERT_TRUE(live.MasterQuery->LiveResult);
  TIntegerParameter parameter;
  // The cycles of 7 and 4 make every pairing of ID and category occur within 28 runs. Empty
  // results fall between filled ones, so both changes, from rows to none and back, are repeated
  // many times.
  for (int run = 0; run < 300; ++run) {
    const int id = 1 + run % 7;  // 7 matches no row
    const TRows rows = RowsOf(*parameter.Execute(point, id));
    if (id == 7) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u) << "run " << run;
      EXPECT_EQ(rows[0][0], names[std::size_t(id - 1)]);
    }
    // The rows of earlier runs leave nothing behind in the result table.
    EXPECT_LE(point.ResultCursor->GetTable()->DataFile.PhysicalRecordCount(), 1);
    EXPECT_LE(point.ResultCursor->GetTable()->IndexFile.NextPageNumber(), 4u);
    const int cat = 1 + run % 4;  // 4 matches no row
    // A count over no rows is still one row with "0", unlike the point query, which returns
    // nothing.
    EXPECT_EQ(RowsOf(*parameter.Execute(count, cat)), (TRows{{cat == 4 ? "0" : counts[std::size_t(cat - 1)]}}));
    EXPECT_EQ(parameter.Execute(live, cat)->GetRecordCount(), std::uint32_t(cat == 4 ? 0 : std::stoi(counts[std::size_t(cat - 1)])));
  }
  // Memos are copied into the result's blob file, which goes with the rows.
  CreateTable("Notes", {{"K", storage::fldInteger}, {"Note", storage::fldBlob, 0, storage::fldstMemo}},
              {{"", {"K"}, true}});
  // The 3000-character memo sits between two short ones, so each cycle of three runs goes from
  // short to long and back to short.
  Insert("Notes", {{"1", "first note"}, {"2", std::string(3000, 'x')}, {"3", "third"}});
  TQueryStatement note(Directory);
  note.Prepare("SELECT Note FROM Notes WHERE K = ?");
  for (int run = 0; run < 9; ++run) {
    const int k = 1 + run % 3;
    EXPECT_EQ(RowsOf(*parameter.Execute(note, k)),
              (TRows{{k == 1 ? "first note" : k == 2 ? std::string(3000, 'x') : "third"}}));
  }
  TQueryStatement secret(Directory);
  // An encrypted result goes through the same reuse; every run must read back its own row.
  secret.Prepare("SELECT Name FROM Items WHERE ID = ? ENCRYPTED WITH 'Secret'");
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(RowsOf(*parameter.Execute(secret, id)), (TRows{{names[std::size_t(id - 1)]}}));
  // A result of many rows, then of few: the few alone.
  TQueryStatement range(Directory);
  range.Prepare("SELECT Name FROM Items WHERE ID >= ?");
  // Six rows first and then one. The physical count of 1 at the end shows that the five surplus
  // rows are gone from the file and not merely hidden.
  EXPECT_EQ(RowsOf(*parameter.Execute(range, 1)).size(), 6u);
  EXPECT_EQ(RowsOf(*parameter.Execute(range, 6)), (TRows{{"lid"}}));
  EXPECT_EQ(range.ResultCursor->GetTable()->DataFile.PhysicalRecordCount(), 1);
}

TEST_F(DataQueryTest, AFailedExecutionLeavesNoRowOfTheLastOne) {
  TQueryStatement point(Directory);
  point.Prepare("SELECT Name FROM Items WHERE ID = ?");
  TIntegerParameter parameter;
  EXPECT_EQ(RowsOf(*parameter.Execute(point, 1)), (TRows{{"pen"}}));
  // The final progress report fails: the rows made so far stay, and only they.
  point.SetProgressCallback(nullptr, [](void*, int, bool&) { throw std::runtime_error("stopped"); });
  EXPECT_THROW(parameter.Execute(point, 2), std::runtime_error);
  // The failed call returned no cursor, so the result is reached through the query. "pen" from the
  // run before must not be there, only the row this run had made.
  EXPECT_EQ(RowsOf(*point.MasterQuery->ResultCursor), (TRows{{"ink"}}));
  // No item has the ID 7, so the failed run leaves an empty result, not the "ink" of the previous
  // failure.
  EXPECT_THROW(parameter.Execute(point, 7), std::runtime_error);
  EXPECT_EQ(RowsOf(*point.MasterQuery->ResultCursor), TRows{});
  // The callback is removed so that the next executions can finish; they must work normally after
  // two failures in a row.
  point.SetProgressCallback(nullptr, nullptr);
  EXPECT_EQ(RowsOf(*parameter.Execute(point, 3)), (TRows{{"cup"}}));
  EXPECT_EQ(RowsOf(*parameter.Execute(point, 4)), (TRows{{"jar"}}));
}

TEST_F(DataQueryTest, AFailedWriteOverTheLastRowLeavesTheNextExecutionRight) {
  TQueryStatement point(Directory);
  point.Prepare("SELECT Name, Cat FROM Items WHERE ID = ?");
  TQueryStatement count(Directory);
  count.Prepare("SELECT COUNT(*) FROM Items WHERE Cat = ?");
  TIntegerParameter parameter;
  EXPECT_EQ(RowsOf(*parameter.Execute(point, 1)), (TRows{{"pen", "1"}}));
  EXPECT_EQ(RowsOf(*parameter.Execute(count, 1)), (TRows{{"2"}}));
  // The first round makes the write fail outright, the second lets part of it reach the file, so
  // the old row may be half overwritten.
  for (const bool torn : {false, true}) {
    storage::TFileFaultInjector injector;
    storage::TFaultPlan plan;
    plan.Operations = storage::OperationBit(storage::fopWrite);
    // Only writes are counted, and the first one fails.
    plan.FailAt = 1;
    plan.ShortWrite = torn;
    // The one write of either execution is its row's, over the last one.
    injector.Arm(plan);
    EXPECT_ANY_THROW(parameter.Execute(point, 2));
    // Arming again starts a new count, so the second statement meets the failure at its own first
    // write.
    injector.Arm(plan);
    EXPECT_ANY_THROW(parameter.Execute(count, 2));
    injector.Disarm();
    EXPECT_EQ(RowsOf(*parameter.Execute(point, 3)), (TRows{{"cup", "2"}})) << torn;
    // The first run after the failure must repair the result; the repeat then overwrites a good
    // row and has to give the same answer.
    EXPECT_EQ(RowsOf(*parameter.Execute(point, 3)), (TRows{{"cup", "2"}})) << torn;
    EXPECT_EQ(RowsOf(*parameter.Execute(count, 3)), (TRows{{"1"}})) << torn;
    EXPECT_EQ(point.ResultCursor->GetTable()->DataFile.PhysicalRecordCount(), 1);
  }
}

TEST_F(DataQueryTest, ANewExecutionSeesWhatAnotherProgramChanged) {
  // Without it a cursor looks for other programs' changes only when its cache misses.
  Session->Settings.StrictChangeDetection = true;
  TQueryStatement point(Directory);
  point.Prepare("SELECT Name FROM Items WHERE ID = ?");
  TQueryStatement count(Directory);
  count.Prepare("SELECT COUNT(*) FROM Items WHERE Cat = ?");
  TQueryStatement live(Directory);
  live.RequestLive = true;
  live.Prepare("SELECT Name FROM Items WHERE Cat = ?");
  TIntegerParameter parameter;
  // All three statements run once before the change, so their cursors hold data from the old
  // state. ID 7 does not exist yet.
  EXPECT_EQ(RowsOf(*parameter.Execute(point, 7)), TRows{});
  EXPECT_EQ(RowsOf(*parameter.Execute(count, 1)), (TRows{{"2"}}));
  EXPECT_EQ(RowsOf(*parameter.Execute(live, 1)).size(), 2u);
  // Another program adds a row of category 1 (ID 7) and takes "pen" out of it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the parent's list of open files through fork. It drops the list and opens
    // the tables itself, as a separate program would.
    storage::DestroyFileList();
    int status = 0;
    // No exception may leave this block, or the child would go on running the parent's tests. A
    // failure becomes exit status 1, and _exit ends the child without running the parent's exit
    // handlers.
    try {
      storage::TDataSession session;
      storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
      TQueryStatement change(&directory);
      change.Prepare("INSERT INTO Items (Name, Cat, Qty, Man) VALUES ('pad', 1, 7, 1)");
      change.Execute();
      change.Prepare("UPDATE Items SET Cat = 3 WHERE Name = 'pen'");
      change.Execute();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = -1;
  // The parent waits for the child to end, so both changes are complete before the statements run
  // again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(RowsOf(*parameter.Execute(point, 7)), (TRows{{"pad"}}));
  // Still 2, since "pad" came as "pen" left. The count of category 3 below goes from 1 to 2 and
  // shows that the change was seen.
  EXPECT_EQ(RowsOf(*parameter.Execute(count, 1)), (TRows{{"2"}}));
  EXPECT_EQ(RowsOf(*parameter.Execute(count, 3)), (TRows{{"2"}}));
  EXPECT_EQ(Sorted(RowsOf(*parameter.Execute(live, 1))), (TRows{{"ink"}, {"pad"}}));
}

TEST_F(DataQueryTest, AStatementSeesWhatAnotherProgramCommittedBeforeItStarted) {
  // The default change detection: the small tables stay cached, so no cache miss would make a
  // reading cursor look at the files.
  struct TCase {
    const char* Text;
    TRows Before;
    TRows After;
  };
  // Each case lists the sorted rows before and after the same three changes: "pad" is added to
  // category 1, "pen" moves to category 3, and Man gains number 3, "cid". That last row gives
  // "lid" a partner in the join, and the DISTINCT query gains a 3 through "pen".
  const std::vector<TCase> cases = {
      {"SELECT Name FROM Items WHERE Cat = 1", {{"ink"}, {"pen"}}, {{"ink"}, {"pad"}}},
      {"SELECT Cat, COUNT(*) FROM Items GROUP BY Cat",
       {{"1", "2"}, {"2", "3"}, {"3", "1"}},
       {{"1", "2"}, {"2", "3"}, {"3", "2"}}},
      {"SELECT COUNT(*) FROM Items", {{"6"}}, {{"7"}}},
      {"SELECT Name, NameMan FROM Items JOIN Man ON Items.Man = Man.ManId",
       {{"box", "ann"}, {"cup", "bob"}, {"jar", "bob"}, {"pen", "ann"}},
       {{"box", "ann"}, {"cup", "bob"}, {"jar", "bob"}, {"lid", "cid"}, {"pad", "ann"}, {"pen", "ann"}}},
      {"SELECT Cat FROM Items WHERE Cat = 3 UNION ALL SELECT ManId FROM Man WHERE ManId = 3",
       {{"3"}},
       {{"3"}, {"3"}, {"3"}}},
      {"SELECT DISTINCT Cat FROM Items WHERE Name >= 'p'", {{"1"}}, {{"1"}, {"3"}}},
  };
  // The statements stay alive across the change, so the second round runs with the cursors and
  // caches of the first.
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  for (const TCase& test : cases) {
    statements.push_back(std::make_unique<TQueryStatement>(Directory));
    statements.back()->Prepare(test.Text);
    EXPECT_EQ(Sorted(RowsOf(*statements.back()->Execute())), test.Before) << test.Text;
  }
  // The child opens its own session and directory, so its changes reach this program only through
  // the files.
  storage::testing::TChildProcess other([&](storage::testing::TChildProcess&) {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
    TQueryStatement change(&directory);
    for (const char* text : {"INSERT INTO Items (Name, Cat, Qty, Man) VALUES ('pad', 1, 7, 1)",
                             "UPDATE Items SET Cat = 3 WHERE Name = 'pen'", "INSERT INTO Man VALUES (3, 'cid')"}) {
      change.Prepare(text);
      change.Execute();
    }
    return 0;
  });
  ASSERT_EQ(other.Wait(), 0);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Sorted(RowsOf(*statements[i]->Execute())), cases[i].After) << cases[i].Text;
}

TEST_F(DataQueryTest, AnotherProgramsWriterWaitsWhileAStatementReads) {
  // A cross join without conditions, so the statement reads 18 combinations and reports progress
  // on the way.
  TQueryStatement& statement = Prepare("SELECT Name, NameMan FROM Items, Man");
  const storage::TFileLockTiming timing = storage::FileLockTiming();
  storage::testing::TChildProcess writer([&](storage::testing::TChildProcess& self) {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
    TQueryStatement insert(&directory);
    insert.Prepare("INSERT INTO Items (Name, Cat, Qty, Man) VALUES ('pad', 1, 7, 1)");
    // The child holds back until the callback below signals it, which places its first attempt in
    // the middle of the statement's reading.
    if (self.Await() != '!') return 1;
    // Asked to give up soon, the writer gets its lock error while the statement reads...
    storage::FileLockTiming() = {std::chrono::milliseconds(60)};
    try {
      // Getting through here would mean the reader holds no lock, hence the failing return value.
      // Each failure has its own number, so the exit code tells which step went wrong.
      insert.Execute();
      return 2;
    } catch (const EKORVELEngineError& error) {
      if (error.ErrorCode() != KORVEL_LOCKTIMEOUT) return 3;
    }
    // ... and with the usual patience it gets through once the statement has ended.
    storage::FileLockTiming() = timing;
    // Tells the waiting callback that the lock error has been seen; from here on the callback
    // sleeps for 250 ms.
    self.Tell();
    const auto start = std::chrono::steady_clock::now();
    insert.Execute();
    // The insert must have waited for the reader. 150 ms leaves a margin of 100 ms below the
    // callback's sleep for the time the message takes.
    return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(150) ? 0 : 4;
  });
  struct TState {
    storage::testing::TChildProcess& Writer;
    int Calls = 0;
    char Answer = 0;
  } state{writer};
  // The lambda captures nothing, so it can be passed as a plain function with the state handed
  // over as a pointer. Only the first report takes part in the exchange; later ones return at
  // once.
  statement.SetProgressCallback(&state, [](void* owner, int, bool&) {
    auto& seen = *static_cast<TState*>(owner);
    if (seen.Calls++ > 0) return;
    seen.Writer.Send();
    seen.Answer = seen.Writer.Expect();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  });
  // The count stays at 18: the row "pad" comes in only after the statement has ended.
  EXPECT_EQ(RowsOf(*statement.Execute()).size(), 18u);
  EXPECT_EQ(state.Answer, '!');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items"), (TRows{{"7"}}));
}

TEST_F(DataQueryTest, AStatementKeepsATableLockItDidNotTake) {
  // This cursor stands for a caller that locked the table before the statements run. The three
  // queries below cover a plain read, WITH LOCKS, and a table joined with itself.
  index::TDataCursor cursor(*Directory);
  cursor.SetTableName("Items");
  cursor.Open();
  cursor.LockTable();
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Cat = 3"), (TRows{{"lid"}}));
  EXPECT_EQ(Run("SELECT Name FROM Items, Man WHERE Items.Man = Man.ManId AND Cat = 1 WITH LOCKS"), (TRows{{"pen"}}));
  EXPECT_EQ(Run("SELECT a.Name FROM Items a, Items b WHERE a.ID = b.ID AND a.Cat = 3"), (TRows{{"lid"}}));
  // The statements found the table locked already, so they must not release the lock at their end.
  EXPECT_TRUE(cursor.GetTable()->QueryReadLocked);
  cursor.UnlockTable();
  // The same self-join without a lock from outside: now the statement takes its own, and although
  // it uses the table twice, nothing may remain locked afterwards.
  EXPECT_EQ(Run("SELECT a.Name FROM Items a, Items b WHERE a.ID = b.ID AND a.Cat = 3"), (TRows{{"lid"}}));
  EXPECT_FALSE(cursor.GetTable()->QueryReadLocked);
  EXPECT_FALSE(cursor.GetTable()->ReadLocked);
}

TEST_F(DataQueryTest, SeveralStatementsAndTransactions) {
  TQueryStatement& statement = Prepare("SELECT Name FROM Items WHERE Cat = 3; SELECT NameMan FROM Man");
  // The cursor returned is that of the last SELECT, while the affected rows add up over both: 1 +
  // 3 = 4.
  EXPECT_EQ(RowsOf(*statement.Execute()), (TRows{{"ann"}, {"bob"}, {"dan"}}));
  EXPECT_EQ(statement.RowsAffected, 4);
  // The transaction belongs to the directory, not the statement, so it stays open after this
  // statement and a later one commits it.
  Run("START TRANSACTION");
  EXPECT_TRUE(Directory->InTransaction);
  EXPECT_EQ(ErrorOf("START TRANSACTION"), "Transaction already in progress for database '" + Directory->DisplayName() + "'");
  Run("COMMIT WORK");
  EXPECT_FALSE(Directory->InTransaction);
  EXPECT_EQ(ErrorOf("COMMIT"), "Transaction not in progress for database '" + Directory->DisplayName() + "'");
  EXPECT_EQ(ErrorOf("ROLLBACK"), "Transaction not in progress for database '" + Directory->DisplayName() + "'");
  TQueryStatement& rolled = Prepare("SELECT Name FROM Items; START TRANSACTION; SELECT NameMan FROM Man; ROLLBACK");
  // The last part is a ROLLBACK, which has no result, so no cursor is returned. The count of 6
  // equals the rows of Items; the three rows selected inside the rolled-back transaction are not
  // in it.
  EXPECT_EQ(rolled.Execute(), nullptr);
  EXPECT_EQ(rolled.RowsAffected, 6);
}

TEST_F(DataQueryTest, ProgressMayEndAQueryEarly) {
  TQueryStatement& statement = Prepare("SELECT Name FROM Items, Man");
  struct TSeen {
    std::vector<int> Percents;
  } seen;
  statement.SetProgressCallback(&seen, [](void* owner, int percent, bool& abort) {
    static_cast<TSeen*>(owner)->Percents.push_back(percent);
    // Asking to stop at 30 percent comes after some rows have been made but before all 18 are
    // there, as the two checks on the row count require.
    abort = percent >= 30;
  });
  const TRows rows = RowsOf(*statement.Execute());
  EXPECT_LT(rows.size(), 18u);
  EXPECT_FALSE(rows.empty());
  ASSERT_FALSE(seen.Percents.empty());
  // The final report of 100 is sent even when the query was ended early.
  EXPECT_EQ(seen.Percents.back(), 100);
}

TEST_F(DataQueryTest, ErrorsOfPreparation) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  // Where the message is null, some error has to occur but its wording is not fixed. The other
  // cases need the exact text, including its double spaces, and the parse error code.
  const TCase cases[] = {
      {"SELECT * AS x FROM Items", "Invalid use of column correlation name 'x' for '*' specified in source columns"},
      {"SELECT Name, COUNT(*) FROM Items", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"SELECT Cat FROM Items UNION SELECT ManId, NameMan FROM Man",
       "The number of columns  in the UNION query must match the  number of columns in the master query"},
      {"SELECT Cat FROM Items UNION ALL SELECT ManId, NameMan FROM Man",
       "The number of columns  in the UNION ALL query must match the  number of columns in the master query"},
      {"SELECT Cat FROM Items UNION SELECT NameMan FROM Man",
       "Type mismatch between column expression 'NameMan' in the UNION query and column expression 'Cat' in the master query"},
      {"SELECT Name FROM Items HAVING COUNT(Qty) > 1", "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT Name FROM Items ORDER BY 3", "Invalid column number '3' specified in ORDER BY clause"},
      {"SELECT Name FROM Items ORDER BY Qty", "Invalid column name 'Qty' or table correlation name '' specified in ORDER BY clause"},
      {"SELECT Name FROM Items GROUP BY 2", "Invalid column number '2' specified in GROUP BY clause"},
      {"SELECT Nope FROM Items", "Invalid column name 'Nope' or table correlation name '' specified in source columns"},
      {"SELECT Name FROM Items i WHERE i.Qty + Man.ManId = 5, Man", nullptr},
      {"SELECT Name FROM Items, Man WHERE Items.Qty + Man.ManId = 5", "Internal table filter error"},
      {"SELECT Name FROM Items WHERE Name", "WHERE or JOIN clause must be a boolean expression"},
      {"SELECT Name FROM Items WHERE Qty = 'abc'", nullptr},
      {"SELECT Name FROM Items WHERE Man IN (SELECT ManId, NameMan FROM Man)", "More than 1 column for sub-select  specified in WHERE or JOIN clause"},
  };
  for (const TCase& c : cases) {
    TEngineErrorCode code = 0;
    const std::string message = ErrorOf(c.Text, &code);
    if (c.Message == nullptr) {
      EXPECT_NE(message, "") << c.Text;
      continue;
    }
    EXPECT_EQ(message, c.Message) << c.Text;
    EXPECT_EQ(code, KORVEL_SQLPARSE) << c.Text;
  }
  TEngineErrorCode code = 0;
  ErrorOf("SELECT * FROM Nowhere", &code);
  // A missing table is reported with an error code of its own, not as a parse error.
  EXPECT_EQ(code, KORVEL_OSENOENT);
}

TEST_F(DataQueryTest, IntoMemoryAndAnEncryptedResult) {
  Run("SELECT Name INTO MEMORY Work FROM Items WHERE Cat = 1");
  // The statement is released first, so the next query has to find the table by name and not
  // through the cursor that made it.
  Statement.reset();
  EXPECT_EQ(Run("SELECT * FROM MEMORY Work"), (TRows{{"pen"}, {"ink"}}));
  Run("SELECT Name FROM Items WHERE Cat = 3 ENCRYPTED WITH 'Secret'");
  EXPECT_TRUE(Statement->ResultCursor->IsEncrypted());
  EXPECT_EQ(RowsOf(*Statement->ResultCursor), (TRows{{"lid"}}));
  // The password given in the statement opens its own result but must not be added to the
  // session's passwords.
  EXPECT_FALSE(Session->HasPassword("Secret"));
}

TEST_F(DataQueryTest, MemoColumnsAreCopiedWhole) {
  CreateTable("Notes", {{"N", storage::fldInteger}, {"Note", storage::fldBlob, 0, storage::fldstMemo}});
  const std::string longNote(3000, 'x');
  Insert("Notes", {{"1", longNote}, {"2", "short"}, {"3", "NULL"}});
  // 3000 characters must come back complete next to a short memo in the following row.
  EXPECT_EQ(Run("SELECT N, Note FROM Notes WHERE N < 3"), (TRows{{"1", longNote}, {"2", "short"}}));
  EXPECT_EQ(Run("SELECT Note || '!' FROM Notes WHERE N = 2"), (TRows{{"short!"}}));
  // A NULL memo stays NULL when copied and does not turn into an empty text.
  EXPECT_EQ(Run("SELECT Note FROM Notes WHERE N = 2 UNION ALL SELECT Note FROM Notes WHERE N = 3"),
            (TRows{{"short"}, {"NULL"}}));
  EXPECT_EQ(ErrorOf("SELECT DISTINCT Note FROM Notes"), "Invalid BLOB column 'Note' specified in DISTINCT clause");
}

TEST_F(DataQueryTest, LastAutoIncReadsTheNamedTable) {
  // The last ID given out in Items is 6, the one of "lid".
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE ID = LASTAUTOINC('Items')"), (TRows{{"lid"}}));
  // The function names its table itself, so it works although Items is not in the FROM clause.
  EXPECT_EQ(Run("SELECT COUNT(*), IDENT_CURRENT('Items') FROM Man"), (TRows{{"3", "6"}}));
}

TEST_F(DataQueryTest, WithLocksReleasesTheTablesAfterwards) {
  EXPECT_EQ(Run("SELECT Name FROM Items, Man WHERE Items.Man = Man.ManId AND Cat = 1 WITH LOCKS"), (TRows{{"pen"}}));
  // The insert needs Man to be free again; a lock left over from the statement above would stop
  // it.
  Insert("Man", {{"5", "eve"}});
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Man"), (TRows{{"4"}}));
}

TEST_F(DataQueryTest, AStatementThatFailedToPrepareDoesNotRun) {
  auto statement = std::make_unique<TQueryStatement>(Directory);
  EXPECT_THROW(statement->Prepare("SELECT Nope FROM Items"), EKORVELEngineError);
  // Caught by hand instead of with EXPECT_THROW, because the text of the error is checked as well.
  try {
    statement->Execute();
    FAIL() << "ran a statement that failed to prepare";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorDetail(), "The SQL statement has not been prepared");
  }
}

TEST_F(DataQueryTest, TheTemporaryResultLeavesNoFiles) {
  Run("SELECT DISTINCT Cat FROM Items");
  // Destroying the statement is what removes the temporary result, so the directory is checked
  // only afterwards.
  Statement.reset();
  EXPECT_TRUE(std::filesystem::is_empty(Dir + "/work"));
}

TEST_F(DataQueryTest, IntoNamesAResultTableThatStays) {
  Run("SELECT Name, Cat INTO Kept FROM Items WHERE Cat = 3");
  // After the statement is gone, the table can only be found if INTO made it a lasting one; a
  // temporary result would have disappeared here.
  Statement.reset();
  EXPECT_EQ(Run("SELECT * FROM Kept"), (TRows{{"lid", "3"}}));
}

}  // namespace
}  // namespace korvel::sql::testing
