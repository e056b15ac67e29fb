// The filter of a search on fields no index serves, against a model of the rows; and key
// searches and bookmarks that meet a record the view hides.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cursor_fixture.h"
#include "engine/api/locate_filter.h"
#include "engine/errors/engine_error.h"
#include "engine/values/field_values.h"

namespace korvel::index::testing {
namespace {

// Builds the items table before each test. The helpers turn a cursor's view and the model in Rows
// into lists of row ids, so that the two can be compared.
class LocateFilterTest : public CursorTest {
protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateItems();
  }

  //! A record image with the name (empty: none) and the number.
  static std::vector<std::uint8_t> Values(const TDataCursor& cursor, const std::string& name, std::int32_t num) {
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    // Clearing puts the buffer in a defined state first. An empty name then leaves its field as
    // cleared, which goes with the IsNull condition set in the test below.
    cursor.ClearRecord(image.data());
    const auto& fields = cursor.GetFieldDescriptors();
    if (!name.empty()) storage::PutString(image, fields[1], name);
    storage::PutInteger(image, fields[2], num);
    return image;
  }

  static std::vector<std::int32_t> ViewIds(TDataCursor& cursor) {
    std::vector<std::int32_t> ids;
    // First leaves the cursor before the first record, so the first GetNextRecord call already
    // yields that record. A non-zero result ends the view.
    cursor.First();
    while (cursor.GetNextRecord() == 0) ids.push_back(Current(cursor).Id);
    return ids;
  }
  static std::vector<std::int32_t> Ids(const std::vector<TRow>& rows, const std::function<bool(const TRow&)>& pass) {
    std::vector<std::int32_t> ids;
    for (const TRow& row : rows)
      if (pass(row)) ids.push_back(row.Id);
    return ids;
  }
  static std::string Upper(std::string text) {
    // toupper needs a value in the unsigned char range; passing a negative char would be undefined
    // behaviour.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
  }
  static TRow Current(const TDataCursor& cursor) { return RowOf(cursor, cursor.GetCurrentRecordImage()); }
};

TEST_F(LocateFilterTest, TheConditionsSelectWhatTheyCompareInEveryOrder) {
  TDataCursor& cursor = OpenCursor();
  // The number comes from the count of rows already inserted, so it cycles through 0, 1, 2: "abc"
  // gets 1 and "Abd" gets 2, and these are the sole matches of the two cases that also compare
  // Num.
  for (const char* name : {"Abc", "abc", "Abd", "", "Xyz", "ABC", "Ab"}) Insert(*cursor.GetTable(), name, int(Rows.size()) % 3);
  struct TCase {
    const char* Text;
    std::int32_t Num;
    bool NameOnly;
    bool CaseInsensitive;
    // Number of leading characters to compare; 0 compares the whole value.
    std::uint16_t Partial;
    std::function<bool(const TRow&)> Pass;
  };
  const std::vector<TCase> cases = {
      {"Abc", 0, true, false, 0, [](const TRow& r) { return r.Name == "Abc"; }},
      {"abc", 0, true, true, 0, [](const TRow& r) { return Upper(r.Name) == "ABC"; }},
      {"Ab", 0, true, false, 2, [](const TRow& r) { return r.Name.rfind("Ab", 0) == 0; }},
      {"ab", 0, true, true, 2, [](const TRow& r) { return Upper(r.Name).rfind("AB", 0) == 0; }},
      {"", 0, true, false, 0, [](const TRow& r) { return r.Name.empty(); }},
      {"Abc", 1, false, true, 0, [](const TRow& r) { return Upper(r.Name) == "ABC" && r.Num == 1; }},
      {"Ab", 2, false, false, 2, [](const TRow& r) { return r.Name.rfind("Ab", 0) == 0 && r.Num == 2; }},
  };
  for (const char* index : {"", "ByName", "ByNumDesc"}) {
    cursor.SwitchToIndex(index);
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(index) + " / " + c.Text);
      const auto image = Values(cursor, c.Text, c.Num);
      std::vector<TLocateCondition> conditions(c.NameOnly ? 1 : 2);
      // FieldNo counts from 1 while the descriptor array counts from 0, so field 2 is fields[1],
      // the name.
      conditions[0].FieldNo = 2;
      conditions[0].IsNull = *c.Text == 0;
      conditions[0].PartialLength = c.Partial;
      if (!c.NameOnly) conditions[1].FieldNo = 3;
      const TFilterHandle handle = AddLocateFilter(cursor, image.data(), conditions, c.CaseInsensitive);
      EXPECT_FALSE(cursor.IsFilterActive(handle));
      cursor.ActivateFilter(handle);
      std::vector<std::int32_t> view = ViewIds(cursor), expected = Ids(Rows, c.Pass);
      // The view comes in index order and the model in the order of Rows, so the view is sorted by
      // id first. The expected ids are not sorted and have to rise with Rows already.
      std::sort(view.begin(), view.end());
      EXPECT_EQ(view, expected);
      // A filter left in place would narrow the view of the next case and break the count check at
      // the end.
      cursor.DropFilter(handle);
    }
  }
  std::vector<TLocateCondition> unknown(1);
  unknown[0].FieldNo = 9;
  EXPECT_THROW(AddLocateFilter(cursor, Values(cursor, "x", 0).data(), unknown, false), korvel::EKORVELEngineError);
  // The refused condition must leave no filter behind, and the filters of the cases above must all
  // be gone.
  EXPECT_EQ(cursor.GetFilterCount(), 0u);
}

TEST_F(LocateFilterTest, AKeySearchOrBookmarkOfARecordTheViewHidesFindsNothing) {
  TDataCursor& cursor = OpenCursor();
  for (const char* name : {"Anna", "Boris", "Vera"}) Insert(*cursor.GetTable(), name, 1);
  // The clone is taken before the filter is added, so it can stand on Boris while the other cursor
  // hides that record.
  std::unique_ptr<TDataCursor> other = cursor.Clone();
  ASSERT_EQ(other->GetNextRecord(), 0);
  ASSERT_EQ(other->GetNextRecord(), 0);  // on Boris
  std::vector<std::uint8_t> bookmark(cursor.GetBookmarkSize());
  other->GetBookmark(bookmark.data());

  const TFilterHandle handle = cursor.AddFilter("Name <> 'Boris'");
  cursor.ActivateFilter(handle);
  std::vector<std::uint8_t> key(cursor.GetRecordSize());
  cursor.ClearRecord(key.data());
  storage::PutInteger(key, cursor.GetFieldDescriptors()[0], Rows[1].Id);
  EXPECT_FALSE(cursor.FindKey(false, key.data(), nullptr, 0, false, 0));
  EXPECT_FALSE(cursor.GotoBookmark(bookmark.data(), false));
  // GotoCursorRecord reports the miss as an error code, whereas FindKey and GotoBookmark return
  // false.
  EXPECT_EQ(cursor.GotoCursorRecord(*other), KORVEL_RECNOTFOUND);
  // The record after it is still found by its own key.
  storage::PutInteger(key, cursor.GetFieldDescriptors()[0], Rows[2].Id);
  EXPECT_TRUE(cursor.FindKey(false, key.data(), nullptr, 0, false, 0));
  EXPECT_EQ(Current(cursor).Name, "Vera");

  // The bookmark stays valid while its record is hidden: with the filter off, the same bytes lead
  // back to Boris.
  cursor.DeactivateFilter(handle);
  EXPECT_TRUE(cursor.GotoBookmark(bookmark.data(), false));
  EXPECT_EQ(Current(cursor).Name, "Boris");
  other->Close();
}

}  // namespace
}  // namespace korvel::index::testing
