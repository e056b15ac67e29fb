// Filters on the items table (ID primary, Name with the case-sensitive ByName, Num with the
// descending ByNumDesc): what an index answers reads no record, estimates are key counts, the
// errors, and how the view and the current record follow filters being added, dropped and
// replaced and records being inserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "changes_fixture.h"
#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/tables/data_table.h"
#include "engine/test_support/engine_error_catch.h"

namespace korvel::index::testing {
namespace {

using test_support::Catch;
using test_support::CodeOf;

// Lets the SQL parser and checker resolve column names against an open cursor. It supplies field
// layout and record size but no data: the image is empty and blob reads report failure. It is
// therefore fit for checking and compiling an expression, not for evaluating one.
class TCursorSource final : public sql::TRecordSource {
public:
  explicit TCursorSource(const TDataCursor& cursor) : Cursor(cursor) {}
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override {
    return Cursor.GetFieldDescriptors();
  }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  std::span<const std::uint8_t> RecordImage() const override { return {}; }
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override { return false; }
  // Held by reference, so the cursor must outlive the source; Compiled keeps the source as a
  // local, which satisfies that.
  const TDataCursor& Cursor;
};

//! The compiled tree of a filter text over the cursor's fields, as the SQL engine hands it over.
sql::TExpToken* Compiled(const TDataCursor& cursor, const std::string& text) {
  // The column list is built on top of the source, so the source has to be declared first and
  // destroyed last.
  TCursorSource source(cursor);
  sql::TRecordColumns columns(source);
  sql::TExpressionParser parser;
  parser.SetText(text);
  // Loads the first token; ParseExpression starts from the token already read.
  parser.NextToken();
  // The parsed tree is only an intermediate. The smart pointer releases it when the check or the
  // compile step throws, and also after a successful compile, so the caller receives a separate
  // tree.
  std::unique_ptr<sql::TExpToken, sql::TTreeReleaser> tree(parser.ParseExpression(sql::FilterParseFlags));
  sql::CheckFilterExpression("", "ITEMS", &columns, tree.get());
  // The result is a raw pointer the caller has to place: either a filter takes it over or the test
  // frees it with ReleaseTree.
  return sql::CompileExpression(tree.get(), &columns, false, false, 0, 0);
}

// Starts each test with the items table created. Expected results come from the fixture's Rows, a
// plain in-memory list scanned without the engine, so an index error cannot hide in both sides of
// a comparison.
class FiltersTest : public CursorTest {
protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateItems();
  }

  //! The rows of the view in its order.
  static std::vector<TRow> ViewRows(TDataCursor& cursor) {
    // Reading the view moves the cursor: it ends behind the last record, so a test that cares
    // about the current record has to position again afterwards.
    std::vector<TRow> rows;
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    // First stands before the first record, so the first GetNextRecord delivers row one instead of
    // skipping it.
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) rows.push_back(RowOf(cursor, record.data()));
    return rows;
  }

  // Brute-force count over the model rows, used as the expected size of a view or of a key range.
  std::size_t CountRows(const std::function<bool(const TRow&)>& pass) const {
    return std::size_t(std::count_if(Rows.begin(), Rows.end(), pass));
  }

};

TEST_F(FiltersTest, AnIndexedConditionReadsNoRecordAndTheSameCaseInsensitiveOneReadsThemAll) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 600);
  const std::size_t wanted = CountRows([](const TRow& r) { return r.Name == "N5"; });
  // Without a match the count checks below would also hold for a view that is wrongly empty.
  ASSERT_GT(wanted, 0u);

  // The read counter runs on for the life of the cursor, so what a filter costs is the difference
  // from a value taken beforehand.
  const std::uint64_t before = cursor.GetFilterRecordReads();
  const TFilterHandle byIndex = cursor.AddFilter("Name = 'N5'");
  cursor.ActivateFilter(byIndex);
  // Level 2 means answered wholly from indexes, 1 partly, and 0 record by record; the tests below
  // rely on the same scale.
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(byIndex), 2);
  EXPECT_EQ(cursor.GetFilterRecordReads(), before);
  EXPECT_EQ(cursor.GetRecordCount(), wanted);
  cursor.DropFilter(byIndex);

  // ByName is case-sensitive: ignoring case, every record is read once.
  TFilterOptions insensitive;
  insensitive.CaseInsensitive = true;
  // The lower-case text has to find the same rows as 'N5' did, so wanted serves both halves and
  // only the cost may differ.
  const TFilterHandle perRecord = cursor.AddFilter("Name = 'n5'", insensitive);
  cursor.ActivateFilter(perRecord);
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(perRecord), 0);
  // The earlier snapshot is still the right base, because the first filter added nothing to the
  // counter.
  EXPECT_EQ(cursor.GetFilterRecordReads(), before + Rows.size());
  EXPECT_EQ(cursor.GetRecordCount(), wanted);
}

TEST_F(FiltersTest, AnAndReadsOnlyTheRecordsThatPassItsIndexedSide) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 600);
  const std::size_t named = CountRows([](const TRow& r) { return r.Name == "N7"; });
  // Num * 2 > 40 is the same as Num > 20, but the arithmetic around the column keeps ByNumDesc
  // from answering it.
  const std::size_t both = CountRows([](const TRow& r) { return r.Name == "N7" && r.Num * 2 > 40; });
  // The unindexed side first in the text: the indexed one is still built first.
  const std::uint64_t before = cursor.GetFilterRecordReads();
  const TFilterHandle handle = cursor.AddFilter("Num * 2 > 40 AND Name = 'N7'");
  cursor.ActivateFilter(handle);
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(handle), 1);
  // The index on Name narrows the candidates first, so the arithmetic is evaluated for the N7 rows
  // alone and not for the whole table.
  EXPECT_EQ(cursor.GetFilterRecordReads() - before, named);
  EXPECT_EQ(cursor.GetRecordCount(), both);
  const std::vector<TFilterCondition> conditions = cursor.ExplainFilter(handle);
  // Conditions are listed in text order, not in the order they are evaluated: entry 0 is the
  // arithmetic one although it runs second.
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_FALSE(conditions[0].AnsweredByIndex);
  EXPECT_TRUE(conditions[1].AnsweredByIndex);
  EXPECT_EQ(conditions[1].IndexName, "ByName");

  // Both sides indexed: nothing is read.
  cursor.DropFilter(handle);
  const std::uint64_t again = cursor.GetFilterRecordReads();
  // AND binds tighter than OR, so this is (Num > 20 AND Name = 'N7') OR (Num IN (1, 2) AND NOT (ID
  // < 100)), as the lambda below spells out. It draws on both secondary indexes and the primary
  // one, and the negation must not cost a read either.
  cursor.ActivateFilter(cursor.AddFilter("Num > 20 AND Name = 'N7' OR Num IN (1, 2) AND NOT (ID < 100)"));
  EXPECT_EQ(cursor.GetFilterRecordReads(), again);
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) {
              return (r.Num > 20 && r.Name == "N7") || ((r.Num == 1 || r.Num == 2) && !(r.Id < 100));
            }));
}

TEST_F(FiltersTest, EstimatesAreTheKeyCountsOfTheConditionsRanges) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 900);
  TFilterOptions options;
  // The filters in this test are never activated; the estimates have to be there once AddFilter
  // returns.
  options.UseEstimates = true;
  struct TCase {
    const char* Text;
    std::function<bool(const TRow&)> Pass;
  };
  // One text for each shape of key range: a single key, open on either side, a range with a hole,
  // closed at both ends, a list, a prefix and the primary key. A trailing star is a prefix match,
  // so 'N1*' takes in N1, N10 and N123 alike.
  const std::vector<TCase> cases = {
      {"Name = 'N12'", [](const TRow& r) { return r.Name == "N12"; }},
      {"Num > 30", [](const TRow& r) { return r.Num > 30; }},
      {"Num <= 7", [](const TRow& r) { return r.Num <= 7; }},
      {"Num <> 3", [](const TRow& r) { return r.Num != 3; }},
      {"Num BETWEEN 10 AND 19", [](const TRow& r) { return r.Num >= 10 && r.Num <= 19; }},
      {"Num IN (4, 5, 6)", [](const TRow& r) { return r.Num >= 4 && r.Num <= 6; }},
      {"Name = 'N1*'", [](const TRow& r) { return r.Name.rfind("N1", 0) == 0; }},
      {"ID >= 400", [](const TRow& r) { return r.Id >= 400; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TFilterHandle handle = cursor.AddFilter(c.Text, options);
    const std::vector<TFilterCondition> conditions = cursor.ExplainFilter(handle);
    ASSERT_EQ(conditions.size(), 1u);
    // The comparison is exact on purpose: an estimate that is merely close fails.
    EXPECT_EQ(conditions[0].EstimatedCount, std::int32_t(CountRows(c.Pass)));
    cursor.DropFilter(handle);
  }
}

// Both columns have an index here, unlike in the AND test above. Num <> 3 spans nearly the whole
// index while Name = 'N12' leaves a handful of rows, so testing that handful is cheaper than
// collecting the keys.
TEST_F(FiltersTest, WithEstimatesAConditionWhoseKeysCostMoreThanItsFewCandidatesIsEvaluated) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 900);
  TFilterOptions options;
  options.UseEstimates = true;
  const std::size_t named = CountRows([](const TRow& r) { return r.Name == "N12"; });
  const std::uint64_t before = cursor.GetFilterRecordReads();
  const TFilterHandle handle = cursor.AddFilter("Name = 'N12' AND Num <> 3", options);
  cursor.ActivateFilter(handle);
  const std::vector<TFilterCondition> conditions = cursor.ExplainFilter(handle);
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_TRUE(conditions[0].AnsweredByIndex);
  EXPECT_FALSE(conditions[1].AnsweredByIndex);
  // One read for each N12 row is the price of evaluating the second condition on the candidates.
  EXPECT_EQ(cursor.GetFilterRecordReads() - before, named);
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) { return r.Name == "N12" && r.Num != 3; }));
}

TEST_F(FiltersTest, AnSqlSourceCursorRefusesKeysThatCoverMostOfTheTableUnlessTheOtherSideIsIndexed) {
  {
    // The rows are loaded through an ordinary cursor, which is closed before the one under test
    // opens.
    TDataCursor& filler = OpenCursor();
    Fill(filler, 400);
    filler.Close();
  }
  // Built by hand instead of with OpenCursor because the SQL source flag is set before Open. The
  // fixture's Cursors list owns it.
  Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
  TDataCursor& cursor = *Cursors.back();
  cursor.SetTableName("ITEMS");
  cursor.SetSqlSource(true);
  cursor.Open();
  TFilterOptions options;
  // Estimates supply the key counts and the cost rules act on them; both are needed for a
  // condition to be turned away from its index.
  options.UseEstimates = options.CostBased = true;
  // Num <> 99 holds every record: its keys cost more than reading the table.
  const TFilterHandle wide = cursor.AddFilter("Num <> 99", options);
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(wide), 0);
  cursor.ActivateFilter(wide);
  // Giving up the index may change the cost but not the answer: no row has Num 99, so the view
  // stays complete.
  EXPECT_EQ(cursor.GetRecordCount(), Rows.size());
  // Beside an indexed condition it is answered from its keys after all.
  const TFilterHandle both = cursor.AddFilter("Name = 'N3' AND Num <> 99", options);
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(both), 2);
  // Without cost rules the wide condition is rated as any other.
  TFilterOptions plain;
  plain.UseEstimates = true;
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(cursor.AddFilter("Num <> 99", plain)), 2);
}

TEST_F(FiltersTest, NullsPassTheNegationsAndFailEveryComparisonWithAValue) {
  TDataCursor& cursor = OpenCursor();
  // The table ends up as B/1, NULL/2, D/3 and C/NULL, and each expected count below can be worked
  // out from these four rows.
  Insert(*cursor.GetTable(), "B", 1);
  Insert(*cursor.GetTable(), "", 2);  // a NULL name
  Insert(*cursor.GetTable(), "D", 3);
  // The helper above always sets a number, so the row with a NULL Num is written into the image
  // directly. The descriptor array counts from 0, which makes fields[1] Name and fields[2] Num.
  InsertTestRecord(*cursor.GetTable(), [&](std::span<std::uint8_t> image, const auto& fields) {
    storage::PutString(image, fields[1], "C");
    storage::SetFieldNull(image, fields[2]);
  });
  // A comparison with a NULL is simply false here and NOT turns it into true, unlike the
  // three-valued logic of standard SQL. NOT (Num > 1) thus counts the row with 1 and the NULL row,
  // giving 2, and Name NOT BETWEEN 'A' AND 'C' counts D and the NULL name.
  struct TCase {
    const char* Text;
    std::size_t Count;
  };
  // Each through ByName or ByNumDesc and, with the column inside an expression that keeps a
  // NULL a NULL, per record.
  for (const TCase& c : std::vector<TCase>{{"Name < 'C'", 1},
                                           {"Name <= 'Z'", 3},
                                           {"Name > 'A'", 3},
                                           {"Name <> 'B'", 3},
                                           {"NOT (Name = 'B')", 3},
                                           {"NOT (Name < 'C')", 3},
                                           {"Num IS NULL", 1},
                                           {"Num > 0", 3},
                                           {"Num < 10", 3},
                                           {"NOT (Num > 1)", 2},
                                           {"Num NOT IN (1, 2)", 2},
                                           {"Name BETWEEN 'A' AND 'Z'", 3},
                                           {"Name NOT BETWEEN 'A' AND 'C'", 2}}) {
    // The same text is run down both evaluation paths, which have to agree on NULLs.
    for (const bool indexed : {true, false}) {
      std::string text = c.Text;
      if (!indexed) {
        // Wraps the column where it first occurs: NOT (Num > 1) becomes NOT ((Num + 0) > 1). The
        // names are already upper case, so UPPER changes no result.
        const auto at = text.find(text.find("Name") != std::string::npos ? "Name" : "Num");
        const bool name = text.compare(at, 4, "Name") == 0;
        text.replace(at, name ? 4 : 3, name ? "UPPER(Name)" : "(Num + 0)");
      }
      SCOPED_TRACE(text);
      const TFilterHandle handle = cursor.AddFilter(text);
      cursor.ActivateFilter(handle);
      // Proves that the rewritten text really took the other path; otherwise both rounds could
      // test the same code.
      EXPECT_EQ(cursor.GetFilterOptimizeLevel(handle), indexed ? 2 : 0);
      EXPECT_EQ(cursor.GetRecordCount(), c.Count);
      cursor.DropFilter(handle);
    }
  }
}

TEST_F(FiltersTest, BadFilterTextsAreRefusedWithTheParsersMessageAndLeaveTheViewAsItWas) {
  TDataCursor& cursor = OpenCursor("ByName");
  Fill(cursor, 50);
  // A filter is already active and the cursor stands inside its view, so a refused text that
  // disturbed either one would show in the checks below.
  cursor.ActivateFilter(cursor.AddFilter("Num < 25"));
  const std::uint32_t count = cursor.GetRecordCount();
  cursor.SetRecordNumber(3);
  const std::uint32_t current = cursor.GetPhysicalRecordNumber();
  // The parentheses are balanced, so the syntax is fine and it is the depth of 300 levels that has
  // to be refused instead of exhausting the stack.
  std::string deep(300, '(');
  deep += "Num = 1" + std::string(300, ')');
  struct TCase {
    std::string Text;
    std::string Detail;  // a part of the detail text
  };
  for (const TCase& c : std::vector<TCase>{{"Num = ", ""},
                                           {"Num + 1", "filter expression must be a boolean expression"},
                                           {"Nope = 1", "Nope"},
                                           {"   ", "filter expression is empty"},
                                           {"Num = 1 )", "')'"},
                                           {deep, ""}}) {
    // Shortened because the nested text is 607 characters long: 300 + 7 + 300.
    SCOPED_TRACE(c.Text.substr(0, 40));
    const EKORVELEngineError error = Catch([&] { cursor.AddFilter(c.Text); });
    EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDFILTER);
    EXPECT_EQ(error.ErrorTableName(), "ITEMS");
    EXPECT_FALSE(error.ErrorDetail().empty());
    EXPECT_NE(error.ErrorDetail().find(c.Detail), std::string::npos) << error.ErrorDetail();
    EXPECT_EQ(cursor.GetRecordCount(), count);
    EXPECT_EQ(cursor.GetPhysicalRecordNumber(), current);
    // The refused filter must not stay registered beside the first one.
    EXPECT_EQ(cursor.GetFilterCount(), 1u);
  }
  // A callback that holds no function is refused with the same code as a bad text, though it never
  // reaches the parser.
  const EKORVELEngineError invalid = Catch([&] { cursor.AddFilter(TRecordFilterCallback{}, nullptr); });
  EXPECT_EQ(invalid.ErrorCode(), KORVEL_INVALIDFILTER);
  EXPECT_EQ(invalid.ErrorDetail(), "filter expression is invalid");
}

TEST_F(FiltersTest, SixtyFourFiltersAtMostAndUnknownHandlesAreRefused) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 20);
  std::vector<TFilterHandle> handles;
  // Adds Num <> 100 up to Num <> 163, which fills the limit exactly; the next filter is refused
  // whether it is a text or a callback.
  for (int i = 0; i < 64; ++i) handles.push_back(cursor.AddFilter("Num <> " + std::to_string(100 + i)));
  EXPECT_EQ(CodeOf([&] { cursor.AddFilter("Num > 0"); }), KORVEL_INTERNALLIMIT);
  EXPECT_EQ(CodeOf([&] { cursor.AddFilter([](void*, TDataCursor&, const std::uint8_t*, std::uint32_t) { return true; },
                                          nullptr); }),
            KORVEL_INTERNALLIMIT);
  // Without a handle the call activates all the filters. None of the 20 rows has a number from 100
  // to 163, so they all remain.
  cursor.ActivateFilter();
  EXPECT_EQ(cursor.GetRecordCount(), 20u);
  const TFilterHandle unknown = handles.back() + 1000;
  EXPECT_EQ(CodeOf([&] { cursor.DropFilter(unknown); }), KORVEL_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { cursor.ActivateFilter(unknown); }), KORVEL_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { cursor.DeactivateFilter(unknown); }), KORVEL_NOSUCHFILTER);
  // The handle stays known but inactive, which is the state the replacement below must refuse.
  cursor.DeactivateFilter(handles[0]);
  // Replacing the expression needs an active expression filter of this cursor.
  sql::TExpToken* tree = Compiled(cursor, "Num = 1");
  EXPECT_EQ(CodeOf([&] { cursor.SetFilterExpression(handles[0], tree); }), KORVEL_NOSUCHFILTER);
  // A refused replacement leaves the tree with the caller, so it is freed here; once accepted, as
  // in the replacement tests below, it is not.
  sql::ReleaseTree(tree);
  cursor.DropFilter();
  EXPECT_EQ(cursor.GetFilterCount(), 0u);
  // Dropping everything makes room below the limit again, and a valid handle is never expected to
  // be 0.
  EXPECT_EQ(cursor.AddFilter("Num > 0") != 0, true);
}

TEST_F(FiltersTest, TwoFiltersMakeTheViewAndDroppingOneKeepsTheCurrentRecord) {
  TDataCursor& cursor = OpenCursor("ByName");
  Fill(cursor, 300);
  const TFilterHandle small = cursor.AddFilter("Num < 20");
  const TFilterHandle named = cursor.AddFilter("Name >= 'N5'");
  cursor.ActivateFilter();
  const auto both = [](const TRow& r) { return r.Num < 20 && r.Name >= "N5"; };
  std::vector<TRow> expected;
  // The expected view is the model sorted as index 1 and then filtered, so comparing IDs checks
  // the order as well as the membership.
  for (const TRow& row : Ordered(Rows, 1))
    if (both(row)) expected.push_back(row);
  const std::vector<TRow> view = ViewRows(cursor);
  ASSERT_EQ(view.size(), expected.size());
  for (std::size_t i = 0; i < view.size(); ++i) EXPECT_EQ(view[i].Id, expected[i].Id);
  // Record numbers count from 1 within the view, so for ten rows this picks the sixth, well away
  // from both ends.
  ASSERT_TRUE(cursor.SetRecordNumber(std::uint32_t(expected.size() / 2 + 1)));
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  const std::int32_t id = Current(cursor).Id;
  // The remaining filter still accepts the current record, so widening the view may change its
  // record number but not which record it is.
  cursor.DropFilter(small);
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) { return r.Name >= "N5"; }));
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  EXPECT_EQ(Current(cursor).Id, id);
  cursor.DeactivateFilter(named);
  EXPECT_EQ(cursor.GetRecordCount(), Rows.size());
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  EXPECT_EQ(Current(cursor).Id, id);
}

TEST_F(FiltersTest, ARecordInsertedModifiedOrDeletedThroughTheCursorJoinsOrLeavesTheView) {
  // Natural order and an index keep the view in different ways, so the whole sequence runs once
  // under each.
  for (const std::uint8_t order : {std::uint8_t(NaturalOrder), std::uint8_t(1)}) {
    SCOPED_TRACE(int(order));
    TDataCursor& cursor = OpenCursor();
    cursor.SwitchToIndexNumber(order);
    cursor.ActivateFilter(cursor.AddFilter("Num >= 10"));
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    // PutField counts fields from 1: 2 is Name and 3 is Num.
    auto insert = [&](const char* name, std::int32_t num) {
      cursor.InitRecord(record.data());
      cursor.PutField(2, record.data(), reinterpret_cast<const std::uint8_t*>(name));
      cursor.PutField(3, record.data(), reinterpret_cast<const std::uint8_t*>(&num));
      cursor.InsertRecord(record.data());
    };
    // Rows of the first round stay in the table, Low with 3 and High changed to 4, so the counts
    // are taken relative to the start of each round.
    const std::uint32_t start = cursor.GetRecordCount();
    insert("Low", 3);
    EXPECT_EQ(cursor.GetRecordCount(), start);
    insert("High", 30);
    EXPECT_EQ(cursor.GetRecordCount(), start + 1);
    // An insert that passes the filter leaves the cursor on the new record, which the next steps
    // change.
    ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
    EXPECT_EQ(RowOf(cursor, record.data()).Name, "High");
    // Changed to fail the filter: out of the view.
    ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
    const std::int32_t low = 4;
    cursor.PutField(3, record.data(), reinterpret_cast<const std::uint8_t*>(&low));
    cursor.ModifyRecord(record.data());
    EXPECT_EQ(cursor.GetRecordCount(), start);
    insert("Gone", 50);
    EXPECT_EQ(cursor.GetRecordCount(), start + 1);
    ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
    cursor.DeleteRecord(record.data());
    EXPECT_EQ(cursor.GetRecordCount(), start);
    cursor.Close();
  }
}

// A walk that changes each record it meets, some out of the view: the record number stays
// the record's place in the view as it is after each change.
TEST_F(FiltersTest, OwnChangesAlongTheViewInNaturalOrderKeepTheRecordNumber) {
  TDataCursor& cursor = OpenCursor();
  cursor.SwitchToIndexNumber(NaturalOrder);
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  // Model of the table by physical record number; a map iterates in ascending key order, which is
  // natural order.
  std::map<std::uint32_t, std::int32_t> nums;
  for (std::int32_t i = 0; i < 40; ++i) {
    // Runs 0, 3, 2, 1 and repeats, so the 40 records hold each value ten times and 20 of them pass
    // Num >= 2.
    const std::int32_t num = i * 7 % 4;
    const std::string name = "R" + std::to_string(i);
    cursor.InitRecord(record.data());
    cursor.PutField(2, record.data(), reinterpret_cast<const std::uint8_t*>(name.c_str()));
    cursor.PutField(3, record.data(), reinterpret_cast<const std::uint8_t*>(&num));
    cursor.InsertRecord(record.data());
    nums[cursor.GetPhysicalRecordNumber()] = num;
  }
  cursor.ActivateFilter(cursor.AddFilter("Num >= 2"));
  // The expected record number is 1 plus the passing records that lie before the given one. With
  // 0, 3, 2, 1 in the first four slots the third record is number 2.
  auto ordinalOf = [&](std::uint32_t at) {
    std::uint32_t ordinal = 1;
    for (const auto& [number, num] : nums) ordinal += number < at && num >= 2 ? 1 : 0;
    return ordinal;
  };
  int changed = 0;
  cursor.First();
  bool row = cursor.GetNextRecord(record.data()) == 0;
  while (row) {
    const std::uint32_t number = cursor.GetPhysicalRecordNumber();
    ASSERT_EQ(cursor.GetRecordNumber(), ordinalOf(number));
    ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
    // A 2 becomes 0 and leaves the view; a 3 is written back unchanged and stays. The walk thus
    // meets both kinds of change alternately.
    const std::int32_t num = nums[number] == 2 ? 0 : 3;
    cursor.PutField(3, record.data(), reinterpret_cast<const std::uint8_t*>(&num));
    cursor.ModifyRecord(record.data());
    nums[number] = num;
    ++changed;
    const std::uint32_t now = cursor.GetPhysicalRecordNumber();
    // Zero means that the change left the cursor without a current record, so there is no place to
    // compare.
    if (now != 0) {
      ASSERT_EQ(cursor.GetRecordNumber(), ordinalOf(now)) << "after changing " << number;
    }
    // When the changed record dropped out, the cursor already stands on its successor, which has
    // to be read in place; GetNextRecord would skip it. When the record stayed, the walk moves on
    // as usual.
    row = now > number ? cursor.GetCurrentRecord(record.data()) == 0 : cursor.GetNextRecord(record.data()) == 0;
  }
  // Each of the 20 records is met exactly once. The ten that held 2 are gone afterwards, which
  // leaves the ten that hold 3.
  EXPECT_EQ(changed, 20);
  EXPECT_EQ(cursor.GetRecordCount(), 10u);
  // A change of a record before the one the cursor last stood on: a new record in the slot
  // the first one of the view freed, made after a change of the last one.
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  const std::uint32_t freed = cursor.GetPhysicalRecordNumber();
  cursor.DeleteRecord(record.data());
  nums.erase(freed);
  // Last stands behind the last record, so GetPriorRecord delivers that record itself.
  cursor.Last();
  ASSERT_EQ(cursor.GetPriorRecord(record.data()), 0);
  const std::uint32_t last = cursor.GetPhysicalRecordNumber();
  ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
  // Writes the record back unchanged: the point is to leave the cursor's remembered place at the
  // far end of the view before something changes near its start.
  cursor.ModifyRecord(record.data());
  ASSERT_EQ(cursor.GetRecordNumber(), ordinalOf(last));
  const std::int32_t three = 3;
  cursor.InitRecord(record.data());
  cursor.PutField(3, record.data(), reinterpret_cast<const std::uint8_t*>(&three));
  cursor.InsertRecord(record.data());
  // Confirms the premise of this part, that the insert took the freed slot and so lies before the
  // remembered place.
  ASSERT_EQ(cursor.GetPhysicalRecordNumber(), freed);
  nums[freed] = three;
  EXPECT_EQ(cursor.GetRecordNumber(), ordinalOf(freed));
  cursor.Last();
  ASSERT_EQ(cursor.GetPriorRecord(record.data()), 0);
  ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
  cursor.ModifyRecord(record.data());
  // Nine records were left after the deletion and the insert made ten, so the last one must have
  // moved from 9 to 10.
  EXPECT_EQ(cursor.GetRecordNumber(), 10u);
  cursor.Close();
}

TEST_F(FiltersTest, AnEvaluateLastCallbackSeesOnlyTheRecordsThatPassedTheFiltersBeforeIt) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 400);
  std::vector<std::uint32_t> seen;
  // Only its address matters: it checks that the pointer given to AddFilter comes back to the
  // callback unaltered.
  int marker = 0;
  TFilterOptions last;
  last.EvaluateLast = true;
  const TFilterHandle callback = cursor.AddFilter(
      [&](void* dataset, TDataCursor& on, const std::uint8_t* record, std::uint32_t recordNo) {
        EXPECT_EQ(dataset, &marker);
        EXPECT_EQ(&on, &cursor);
        // One entry for each call, so the size tells how many records reached the callback.
        seen.push_back(recordNo);
        return RowOf(on, record).Num % 2 == 0;
      },
      &marker, last);
  // Added later, still evaluated before the callback.
  const TFilterHandle expression = cursor.AddFilter("Num > 40");
  cursor.ActivateFilter(callback);
  EXPECT_EQ(seen.size(), Rows.size());
  // Cleared so that the next count covers the second activation alone.
  seen.clear();
  // Activating another filter evaluates the callback anew, and by then the index has removed the
  // rows up to 40.
  cursor.ActivateFilter(expression);
  EXPECT_EQ(seen.size(), CountRows([](const TRow& r) { return r.Num > 40; }));
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) { return r.Num > 40 && r.Num % 2 == 0; }));
  const std::vector<TFilterCondition> conditions = cursor.ExplainFilter(callback);
  ASSERT_EQ(conditions.size(), 1u);
  // A function gives the engine nothing to look up in an index, so it is reported as a single
  // condition at level 0.
  EXPECT_EQ(conditions[0].OptimizeLevel, 0);
}

TEST_F(FiltersTest, ACompiledTreeCanBeGivenAndReplacedAndACloneKeepsTheFilters) {
  TDataCursor& cursor = OpenCursor("ByNumDesc");
  Fill(cursor, 300);
  // The tree is passed on with true and not freed here, in contrast to the refused replacement
  // above.
  const TFilterHandle handle = cursor.AddFilter(Compiled(cursor, "Num = 7"), true);
  cursor.ActivateFilter(handle);
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) { return r.Num == 7; }));
  // The handle stays valid and the view follows at once, with no new ActivateFilter.
  cursor.SetFilterExpression(handle, Compiled(cursor, "Num >= 45"));
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(handle), 2);
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) { return r.Num >= 45; }));
  for (const TRow& row : ViewRows(cursor)) EXPECT_GE(row.Num, 45);
  cursor.ActivateFilter(cursor.AddFilter("Name = 'N1*'"));
  const auto both = [](const TRow& r) { return r.Num >= 45 && r.Name.rfind("N1", 0) == 0; };
  EXPECT_EQ(cursor.GetRecordCount(), CountRows(both));
  std::unique_ptr<TDataCursor> clone = cursor.Clone();
  EXPECT_EQ(clone->GetFilterCount(), 2u);
  // The clone's filters are active as well as copied: its count is right before anything is
  // activated on it.
  EXPECT_EQ(clone->GetRecordCount(), CountRows(both));
  clone->Close();
}

// A filter replaced key after key, as a join step does row by row: each scan may start in the
// leaf the last one started in. Keys at either end of leaves, keys in no leaf, both directions
// of a descending index, and leaves split between the scans by more records.
TEST_F(FiltersTest, AFilterReplacedKeyByKeyFindsEveryKeysRecords) {
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 3000);
  const TFilterHandle handle = cursor.AddFilter(Compiled(cursor, "Num = 1"), true);
  cursor.ActivateFilter(handle);
  // Going up and then down makes the next key lie after the last one in one half and before it in
  // the other, so a scan that reuses a leaf has to look in both directions.
  std::vector<int> order;
  for (int v = 1; v <= 52; ++v) order.push_back(v);
  for (int v = 52; v >= 1; --v) order.push_back(v);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int v : order) {
      // With 104 values and four operators this makes 416 replacements a round, each of them
      // checked against the model.
      for (const char* op : {"=", ">", ">=", "<"}) {
        cursor.SetFilterExpression(handle, Compiled(cursor, "Num " + std::string(op) + " " + std::to_string(v)));
        const std::string o = op;
        const auto pass = [&](const TRow& r) {
          return o == "=" ? r.Num == v : o == ">" ? r.Num > v : o == ">=" ? r.Num >= v : r.Num < v;
        };
        ASSERT_EQ(cursor.GetRecordCount(), CountRows(pass)) << "Num " << op << " " << v;
      }
    }
    // The same handle now moves from the index on Num to the one on Name, so a place remembered in
    // the former must not be applied to the latter. Steps of 7 up to 1001 give 144 names.
    for (int k = 0; k <= 1002; k += 7) {
      const std::string name = "N" + std::to_string(k);
      cursor.SetFilterExpression(handle, Compiled(cursor, "Name = '" + name + "'"));
      // Walks the view instead of just counting it, since a scan started in the wrong leaf could
      // return the right number of wrong rows.
      const std::vector<TRow> view = ViewRows(cursor);
      ASSERT_EQ(view.size(), CountRows([&](const TRow& r) { return r.Name == name; })) << name;
      for (const TRow& row : view) ASSERT_EQ(row.Name, name);
    }
    // More keys between the old ones: the leaves the scans started in are split.
    Fill(cursor, 3000, 11);
  }
  // Compared with 0 and not with a snapshot because the cursor was opened in this test: no
  // replacement may have fallen back to reading records.
  EXPECT_EQ(cursor.GetFilterRecordReads(), 0u);
}

TEST_F(FiltersTest, ARangeAndAFilterMakeTheViewTogether) {
  TDataCursor& cursor = OpenCursor("ByNumDesc");
  Fill(cursor, 300);
  std::vector<std::uint8_t> high(cursor.GetRecordSize()), low(cursor.GetRecordSize());
  const std::int32_t top = 30, bottom = 10;
  cursor.PutField(3, high.data(), reinterpret_cast<const std::uint8_t*>(&top));
  cursor.PutField(3, low.data(), reinterpret_cast<const std::uint8_t*>(&bottom));
  // In a descending index 30 comes before 10, so the larger value is the start of the range. One
  // key field is compared on each side, and both ends belong to the range.
  cursor.SetRange(false, high.data(), 1, low.data(), 1);
  cursor.ActivateFilter(cursor.AddFilter("Name < 'N4'"));
  const auto pass = [](const TRow& r) { return r.Num >= 10 && r.Num <= 30 && r.Name < "N4"; };
  EXPECT_EQ(cursor.GetRecordCount(), CountRows(pass));
  const std::vector<TRow> view = ViewRows(cursor);
  EXPECT_EQ(view.size(), CountRows(pass));
  // Comparing with > accepts equal neighbours, so repeated numbers do not fail the check.
  EXPECT_TRUE(std::is_sorted(view.begin(), view.end(), [](const TRow& a, const TRow& b) { return a.Num > b.Num; }));
  // Ends the range alone; the filter on Name stays active and the view widens to whatever passes
  // it.
  cursor.CancelRange();
  EXPECT_EQ(cursor.GetRecordCount(), CountRows([](const TRow& r) { return r.Name < "N4"; }));
}

class MemoFiltersTest : public ChangesTest {};

TEST_F(MemoFiltersTest, AMemoConditionReadsTheMemosAndADamagedChainIsAnErrorNotANull) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  Add(cursor, "a", 1, "ein langer Text");
  const std::int32_t damaged = Add(cursor, "b", 2, "kurz");
  Add(cursor, "c", 3);
  // The first row matches the LIKE and the third has no memo, while "kurz" meets neither side,
  // hence 2. The IS NULL half matters later: a memo that failed to load and passed for NULL would
  // slip into the view unnoticed.
  const TFilterHandle handle = cursor.AddFilter("Memo LIKE '%Text%' OR Memo IS NULL");
  cursor.ActivateFilter(handle);
  EXPECT_EQ(cursor.GetRecordCount(), 2u);
  // Inactive while the record is damaged, so the later activation has to read the memos again.
  cursor.DeactivateFilter(handle);

  // The second record's memo now starts past the end of the blob file.
  std::vector<std::uint8_t> record = Seek(cursor, damaged);
  const std::uint32_t number = cursor.GetPhysicalRecordNumber();
  storage::TDataTable& table = *cursor.GetTable();
  // Writes to the stored record beneath the cursor, because an ordinary modify would give the memo
  // a valid start. The record fetched from the data file has to be released before the lock ends.
  UnderWriteLock(table, [&] {
    storage::TRecord* stored = nullptr;
    table.DataFile.GetRecord(nullptr, std::int32_t(number), stored);
    const storage::TFieldDescriptor& memo = cursor.GetFieldDescriptors()[fMemo - 1];
    // The start is stored one byte after the field's offset, and that leading byte is left as it
    // is. The new value is 1,073,741,824, far beyond a file holding two short memos.
    storage::StoreLE<std::uint32_t>(stored->Image() + memo.RecordOffset + 1, 1u << 30);
    stored->Modified = true;
    table.DataFile.ReleaseRecord(stored);
    return 0;
  });
  const TEngineErrorCode code = CodeOf([&] { cursor.ActivateFilter(handle); });
  EXPECT_NE(code, KORVEL_NONE);
  // A failed activation must leave the filter off, not half applied.
  EXPECT_FALSE(cursor.IsFilterActive(handle));
}

}  // namespace
}  // namespace korvel::index::testing
