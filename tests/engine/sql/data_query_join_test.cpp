// The join walk: each step narrows its target with a filter whose constants come from the
// source's current row, answered by the target's index where one fits.

#include "query_fixture.h"

#include <algorithm>

namespace korvel::sql::testing {
namespace {

using storage::fldBoolean;
using storage::fldInteger;
using storage::fldSmallInt;
using storage::fldString;

class DataQueryJoinTest : public QueryTest {
protected:
  //! Things that belong to owners by a string code; some codes differ from an owner's only in
  //! letter case, one owner and one thing have no code, one thing's owner does not exist.
  void MakeOwnersAndThings(const std::vector<TIndex>& ownerIndexes) {
    CreateTable("Owners", {{"Code", fldString, 8}, {"Name", fldString, 20}, {"City", fldInteger}, {"Rank", fldInteger}},
                ownerIndexes);
    Insert("Owners", {{"a1", "Ann", "1", "2"},
                      {"b2", "Bob", "2", "3"},
                      {"B2", "Big Bob", "1", "9"},
                      {"c3", "Cid", "3", "1"},
                      {"NULL", "Nobody", "1", "NULL"}});
    CreateTable("Things", {{"Name", fldString, 20}, {"OwnerCode", fldString, 8}, {"Weight", fldSmallInt}},
                {{"ByWeight", {"Weight"}}});
    Insert("Things", {{"pen", "a1", "1"},
                      {"cup", "b2", "2"},
                      {"box", "B2", "3"},
                      {"jar", "zz", "2"},
                      {"lid", "NULL", "3"},
                      {"ink", "a1", "9"}});
  }

  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  //! The step of the query that positions the table.
  static const TTableJoin& StepTo(const TDataQuery& query, const std::string& target) {
    for (const auto& table : query.SourceTables)
      for (const auto& step : table->Joins)
        if (step->Target->CorrelationName == target && step->Kind != TTableJoin::jkCross) return *step;
    ADD_FAILURE() << "no step to " << target;
    return *query.SourceTables.front()->Joins.front();
  }
};

TEST_F(DataQueryJoinTest, AStringJoinColumnIsAnsweredByTheTargetsIndex) {
  struct TCase {
    const char* Name;
    std::vector<TIndex> Indexes;
    bool ByIndex;
  };
  const std::vector<TCase> cases = {
      {"unique primary index", {{"", {"Code"}, true}}, true},
      {"secondary index", {{"ByCode", {"Code"}}}, true},
      // A case-sensitive comparison cannot use keys that ignore letter case.
      {"case-insensitive index only", {{"ByCode", {"Code"}, false, false, true}}, false},
      {"no index", {}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeOwnersAndThings(c.Indexes);
    TQueryStatement& statement =
        Prepare("SELECT T.Name, O.Name FROM Things T JOIN Owners O ON T.OwnerCode = O.Code NOJOINOPTIMIZE");
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(Sorted(RowsOf(*statement.Execute())),
                (TRows{{"box", "Big Bob"}, {"cup", "Bob"}, {"ink", "Ann"}, {"pen", "Ann"}}));
      const TDataQuery& query = *statement.MasterQuery;
      index::TDataCursor& owners = *query.FindSourceTable("O")->Cursor;
      const TTableJoin& step = StepTo(query, "O");
      ASSERT_NE(step.JoinFilter, 0u);
      // One filter for the step, its expression replaced row by row.
      EXPECT_EQ(owners.GetFilterCount(), 1u);
      const auto plan = owners.ExplainFilter(step.JoinFilter);
      ASSERT_EQ(plan.size(), 1u);
      EXPECT_EQ(plan.front().AnsweredByIndex, c.ByIndex);
      EXPECT_EQ(owners.GetFilterOptimizeLevel(step.JoinFilter), c.ByIndex ? 2 : 0);
      EXPECT_EQ(owners.GetFilterRecordReads() == 0, c.ByIndex);
    }
    Statement.reset();
    ASSERT_EQ(Directory->DeleteTable("Owners", false), 0);
    ASSERT_EQ(Directory->DeleteTable("Things", false), 0);
  }
}

TEST_F(DataQueryJoinTest, AnIntegerValueMeetsASmallIntegerIndex) {
  // Owners' integer rank against the things' small-integer weight, which is indexed.
  MakeOwnersAndThings({});
  TQueryStatement& statement =
      Prepare("SELECT O.Name, T.Name FROM Owners O JOIN Things T ON O.Rank = T.Weight NOJOINOPTIMIZE");
  EXPECT_EQ(Sorted(RowsOf(*statement.Execute())),
            (TRows{{"Ann", "cup"}, {"Ann", "jar"}, {"Big Bob", "ink"}, {"Bob", "box"}, {"Bob", "lid"}, {"Cid", "pen"}}));
  EXPECT_EQ(statement.MasterQuery->FindSourceTable("T")->Cursor->GetFilterRecordReads(), 0u);
}

TEST_F(DataQueryJoinTest, OuterJoinsWithoutAMatchGiveNullRows) {
  MakeOwnersAndThings({{"", {"Code"}, true}});
  // No owner for "zz", and a NULL code meets no owner, not even the one without a code.
  EXPECT_EQ(Sorted(Run("SELECT T.Name, O.Name, O.City FROM Things T LEFT OUTER JOIN Owners O ON T.OwnerCode = O.Code")),
            (TRows{{"box", "Big Bob", "1"},
                   {"cup", "Bob", "2"},
                   {"ink", "Ann", "1"},
                   {"jar", "NULL", "NULL"},
                   {"lid", "NULL", "NULL"},
                   {"pen", "Ann", "1"}}));
  EXPECT_EQ(Sorted(Run("SELECT O.Name, T.Name FROM Things T RIGHT JOIN Owners O ON T.OwnerCode = O.Code")),
            (TRows{{"Ann", "ink"}, {"Ann", "pen"}, {"Big Bob", "box"}, {"Bob", "cup"}, {"Cid", "NULL"}, {"Nobody", "NULL"}}));
  // An outer join's own condition on the target narrows the target, not the result.
  EXPECT_EQ(Sorted(Run("SELECT T.Name, O.Name FROM Things T LEFT JOIN Owners O ON T.OwnerCode = O.Code AND O.City = 1 "
                       "WHERE T.Weight > 2")),
            (TRows{{"box", "Big Bob"}, {"ink", "Ann"}, {"lid", "NULL"}}));
  // An empty target gives every source row once, with NULLs.
  CreateTable("Nobody", {{"Code", fldString, 8}, {"Tag", fldString, 8}}, {{"", {"Code"}, true}});
  EXPECT_EQ(Sorted(Run("SELECT T.Name, N.Tag FROM Things T LEFT JOIN Nobody N ON T.OwnerCode = N.Code WHERE T.Weight < 3")),
            (TRows{{"cup", "NULL"}, {"jar", "NULL"}, {"pen", "NULL"}}));
  // A NULL code does not meet the owner without one in an inner join either.
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Things T JOIN Owners O ON T.OwnerCode = O.Code"), (TRows{{"4"}}));
}

TEST_F(DataQueryJoinTest, AChainOfThreeTablesWithFilters) {
  MakeOwnersAndThings({{"", {"Code"}, true}, {"ByCity", {"City"}}});
  CreateTable("Cities", {{"CityId", fldInteger}, {"CityName", fldString, 20}, {"Big", fldBoolean}},
              {{"", {"CityId"}, true}});
  Insert("Cities", {{"1", "Tver", "TRUE"}, {"2", "Orel", "FALSE"}, {"3", "Omsk", "TRUE"}});
  TQueryStatement& inner = Prepare(
      "SELECT T.Name, O.Name, C.CityName FROM Things T JOIN Owners O ON T.OwnerCode = O.Code "
      "JOIN Cities C ON O.City = C.CityId WHERE C.Big = TRUE AND T.Weight < 9 AND O.Name <> 'Nobody' NOJOINOPTIMIZE");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Sorted(RowsOf(*inner.Execute())), (TRows{{"box", "Big Bob", "Tver"}, {"pen", "Ann", "Tver"}}));
    const TDataQuery& query = *inner.MasterQuery;
    for (const char* target : {"O", "C"}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(query.FindSourceTable(target)->Cursor->GetFilterRecordReads(), 0u);
      EXPECT_NE(StepTo(query, target).JoinFilter, 0u);
    }
  }
  // Outer steps down the chain: a thing without an owner has no city either.
  EXPECT_EQ(Sorted(Run("SELECT T.Name, O.Name, C.CityName FROM Things T LEFT JOIN Owners O ON T.OwnerCode = O.Code "
                       "LEFT JOIN Cities C ON O.City = C.CityId WHERE T.Weight >= 2")),
            (TRows{{"box", "Big Bob", "Tver"},
                   {"cup", "Bob", "Orel"},
                   {"ink", "Ann", "Tver"},
                   {"jar", "NULL", "NULL"},
                   {"lid", "NULL", "NULL"}}));
  // With the join order left to the engine the smaller table drives and the rows stay.
  EXPECT_EQ(Sorted(Run("SELECT T.Name, C.CityName FROM Cities C, Owners O, Things T WHERE T.OwnerCode = O.Code "
                       "AND O.City = C.CityId AND C.CityName = 'Orel'")),
            (TRows{{"cup", "Orel"}}));
}

TEST_F(DataQueryJoinTest, AWholeNumberKeyTakesTheValuesItCanHold) {
  CreateTable("Items", {{"Id", fldInteger, 0, storage::fldstAutoInc}, {"Name", fldString, 20}, {"Kind", fldInteger}},
              {{"", {"Id"}, true}});
  Insert("Items", {{"pen", "1"}, {"cup", "2"}, {"box", "1"}, {"lid", "3"}});
  CreateTable("Kinds", {{"KindId", fldSmallInt}, {"Label", fldString, 20}, {"Big", fldBoolean}}, {{"", {"KindId"}, true}});
  Insert("Kinds", {{"1", "small", "FALSE"}, {"2", "large", "TRUE"}, {"4", "none", "TRUE"}});
  CreateTable("Uses", {{"ItemRef", storage::fldFloat}, {"Note", fldString, 20}});
  Insert("Uses", {{"1", "whole"}, {"2.5", "between"}, {"NULL", "none"}, {"9", "missing"}, {"3", "lid"}});
  struct TCase {
    const char* Text;
    TRows Rows;
  };
  const std::vector<TCase> cases = {
      {"SELECT I.Name, K.Label FROM Items I JOIN Kinds K ON I.Kind = K.KindId NOJOINOPTIMIZE",
       {{"box", "small"}, {"cup", "large"}, {"pen", "small"}}},
      {"SELECT I.Name, K.Label FROM Items I LEFT JOIN Kinds K ON I.Kind = K.KindId",
       {{"box", "small"}, {"cup", "large"}, {"lid", "NULL"}, {"pen", "small"}}},
      // A condition of the target alone is judged on each row the step finds.
      {"SELECT I.Name FROM Items I JOIN Kinds K ON I.Kind = K.KindId WHERE K.Big = FALSE NOJOINOPTIMIZE",
       {{"box"}, {"pen"}}},
      {"SELECT I.Name, K.Big FROM Items I LEFT JOIN Kinds K ON I.Kind = K.KindId AND K.Big = TRUE",
       {{"box", "NULL"}, {"cup", "TRUE"}, {"lid", "NULL"}, {"pen", "NULL"}}},
      // An auto-increment key, a value that becomes the key's type, one that cannot, and NULL.
      {"SELECT U.Note, I.Name FROM Uses U LEFT JOIN Items I ON U.ItemRef = I.Id",
       {{"between", "NULL"}, {"lid", "box"}, {"missing", "NULL"}, {"none", "NULL"}, {"whole", "pen"}}},
      {"SELECT A.Name, B.Name FROM Items A JOIN Items B ON A.Id = B.Id WHERE A.Kind = 1",
       {{"box", "box"}, {"pen", "pen"}}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Text);
    TQueryStatement& statement = Prepare(test.Text);
    for (int run = 0; run < 2; ++run) EXPECT_EQ(Sorted(RowsOf(*statement.Execute())), test.Rows);
  }
}

}  // namespace
}  // namespace korvel::sql::testing
