// The dataset's filters, FindRecord, Locate, Lookup and block reading over a real table: the
// catalog-shaped ITEMS table in the Russian locale, with its primary key, the indexes ByTip and
// ByName (case-sensitive), and the unindexed Price, Day and Note.

#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <string>
#include <vector>

#include "engine/api/errors.h"
#include "platform/core/data_link.h"
#include "platform/core/exception_handler.h"
#include "table_fixture.h"

namespace korvel::components {
namespace {

using platform::TVariant;
using testing::EngineCodeOf;
using Names = std::vector<std::string>;

struct TItem {
  int Type;
  const char* Name;
  double Price;  // < 0: none
};

// Kod 1..8 in this order.
const std::vector<TItem> Items = {
    {1, "Ваза", 10.5}, {2, "Чаша", 20},   {1, "Блюдо", 30}, {2, "ваза", 40},
    {3, "", 50},       {2, "Вазон", 60}, {1, "Кувшин", -1}, {3, "Ведро", 80},
};

class DataSetFiltersTest : public testing::TableTest {
protected:
  //! ITEMS (in the order of `index`) holding Items, open.
  TKORVELTable& FilledItems(const std::string& index = {}) {
    TKORVELTable& items = Table("ITEMS", index);
    items.Open();
    for (const TItem& item : Items) {
      items.Append();
      items.FieldByName("KodTip").SetAsInteger(item.Type);
      if (*item.Name) items.FieldByName("Name").SetAsString(item.Name);
      if (item.Price >= 0) items.FieldByName("Price").SetAsFloat(item.Price);
      items.Post();
    }
    items.First();
    return items;
  }
  static std::string Name(platform::TDataSet& items) { return items.FieldByName("Name").AsString(); }
  static int Kod(platform::TDataSet& items) { return items.FieldByName("Kod").AsInteger(); }
};

// --- Filter, FilterOptions and Filtered -------------------------------------------------------

TEST_F(DataSetFiltersTest, AFilterOfAClosedDatasetIsRegisteredAtOpenAndActiveOnlyWhileFiltered) {
  FilledItems().Close();
  TKORVELTable& items = Table("ITEMS");
  // As the program's data module sets its item table up: a filter that is never switched on.
  items.SetFilterText("Name = ''");
  items.Open();
  ASSERT_EQ(items.Handle()->GetFilterCount(), 1u);
  EXPECT_FALSE(items.Handle()->IsFilterActive(1));
  EXPECT_EQ(items.RecordCount(), 8);
  EXPECT_EQ(Column(items, "Name").size(), 8u);  // the item without a name is listed

  items.SetFiltered(true);
  EXPECT_EQ(Column(items, "Kod"), Names{"5"});
  items.SetFiltered(false);
  EXPECT_EQ(items.RecordCount(), 8);

  // Filtered before opening: active from the start.
  items.Close();
  items.SetFilterText("KodTip = 2");
  items.SetFiltered(true);
  items.Open();
  EXPECT_EQ(Column(items, "Name"), (Names{"Чаша", "ваза", "Вазон"}));
  EXPECT_EQ(items.RecordCount(), 3);
}

TEST_F(DataSetFiltersTest, FilteredOnAndOffAlwaysMovesToTheFirstRecord) {
  TKORVELTable& items = FilledItems("ByName");
  items.SetFilterText("KodTip = 1");
  items.Last();
  EXPECT_EQ(Name(items), "Чаша");
  items.SetFiltered(true);
  EXPECT_EQ(Name(items), "Блюдо");  // the first of the view, in the order of ByName
  EXPECT_EQ(Column(items, "Name"), (Names{"Блюдо", "Ваза", "Кувшин"}));
  items.Last();
  items.SetFiltered(true);  // unchanged, and still a move to the first
  EXPECT_EQ(Name(items), "Блюдо");
  items.SetFiltered(false);
  EXPECT_EQ(items.RecordCount(), 8);
  EXPECT_TRUE(items.Bof());
}

TEST_F(DataSetFiltersTest, ANewFilterTextOrOptionReplacesTheFilter) {
  TKORVELTable& items = FilledItems();
  items.SetFilterText("Name = 'ваза'");
  items.SetFiltered(true);
  EXPECT_EQ(Column(items, "Kod"), Names{"4"});
  items.SetFilterOptions({platform::foCaseInsensitive});
  EXPECT_EQ(Column(items, "Kod"), (Names{"1", "4"}));
  EXPECT_EQ(items.Handle()->GetFilterCount(), 1u);

  items.SetFilterOptions({});
  items.SetFilterText("Name = 'Ва*'");  // a trailing star compares a prefix
  EXPECT_EQ(Column(items, "Kod"), (Names{"1", "6"}));
  items.SetFilterOptions({platform::foNoPartialCompare});
  EXPECT_EQ(items.RecordCount(), 0);
  items.SetFilterOptions({platform::foNoPartialCompare, platform::foCaseInsensitive});
  EXPECT_EQ(items.RecordCount(), 0);
  items.SetFilterOptions({});

  // Replaced while not filtered: the new one waits inactive.
  items.SetFiltered(false);
  items.SetFilterText("KodTip = 3");
  EXPECT_EQ(items.RecordCount(), 8);
  ASSERT_EQ(items.Handle()->GetFilterCount(), 1u);
  items.SetFiltered(true);
  EXPECT_EQ(Column(items, "Kod"), (Names{"5", "8"}));

  // An empty text leaves no filter.
  items.SetFilterText("");
  EXPECT_EQ(items.Handle()->GetFilterCount(), 0u);
  EXPECT_EQ(items.RecordCount(), 8);
}

TEST_F(DataSetFiltersTest, ABadFilterTextIsRefusedWithTheParsersMessageAndChangesNothing) {
  TKORVELTable& items = FilledItems();
  items.SetFilterText("KodTip = 2");
  items.SetFiltered(true);
  items.Next();
  const int kod = Kod(items);
  struct TCase {
    const char* Text;
    const char* Detail;
  };
  for (const TCase& bad : {TCase{"KodTip = ", "expected"}, TCase{"KodTip + 1", "must be a boolean expression"},
                           TCase{"Nazvanie = 'Ваза'", "Nazvanie"}, TCase{"Name = 'Ваза", "Ваза"}}) {
    SCOPED_TRACE(bad.Text);
    try {
      items.SetFilterText(bad.Text);
      ADD_FAILURE() << "accepted";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDFILTER);
      EXPECT_EQ(error.ErrorTableName(), "ITEMS");
      EXPECT_NE(std::string(error.what()).find(bad.Detail), std::string::npos) << error.what();
    }
    EXPECT_EQ(items.Filter(), "KodTip = 2");
    EXPECT_EQ(Kod(items), kod);
    EXPECT_EQ(items.RecordCount(), 3);
    EXPECT_EQ(items.Handle()->GetFilterCount(), 1u);
  }

  // At open the dataset stays closed, as for a missing table.
  items.Close();
  items.SetFilterText("KodTip = ");
  EXPECT_EQ(EngineCodeOf([&] { items.Open(); }), KORVEL_INVALIDFILTER);
  EXPECT_FALSE(items.Active());
  items.SetFilterText("KodTip = 1");
  items.Open();
  EXPECT_EQ(items.RecordCount(), 3);
}

TEST_F(DataSetFiltersTest, ARussianFilterTextIsConvertedToTheTablesCodePage) {
  TKORVELTable& items = FilledItems();
  items.SetFilterText("Name = 'Чаша' OR UPPER(Name) = 'ВАЗОН'");
  items.SetFiltered(true);
  EXPECT_EQ(Column(items, "Kod"), (Names{"2", "6"}));
  items.SetFilterText("Name > 'Ч'");
  EXPECT_EQ(Column(items, "Name"), Names{"Чаша"});

  // A character that windows-1251 cannot hold is refused; the filter stays.
  try {
    items.SetFilterText("Name = '中'");
    ADD_FAILURE() << "accepted";
  } catch (const ETextConversionError& error) {
    EXPECT_NE(std::string(error.what()).find("filter"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("中"), std::string::npos) << error.what();
  }
  EXPECT_EQ(items.Filter(), "Name > 'Ч'");
  EXPECT_EQ(items.RecordCount(), 1);
}

// --- OnFilterRecord ---------------------------------------------------------------------------

TEST_F(DataSetFiltersTest, OnFilterRecordJudgesTheRecordsThatPassTheExpressionFilter) {
  TKORVELTable& items = FilledItems();
  Names seen;
  items.SetOnFilterRecord([&](platform::TDataSet& dataSet, bool& accept) {
    EXPECT_EQ(dataSet.State(), platform::dsFilter);
    seen.push_back(dataSet.FieldByName("Name").AsString());
    accept = dataSet.FieldByName("Price").AsFloat() >= 30;
  });
  EXPECT_TRUE(seen.empty());  // registered, not active
  EXPECT_EQ(items.RecordCount(), 8);
  items.SetFiltered(true);
  EXPECT_EQ(Column(items, "Kod"), (Names{"3", "4", "5", "6", "8"}));
  EXPECT_EQ(items.State(), platform::dsBrowse);

  // Evaluated last: the handler sees only what the expression let through.
  seen.clear();
  items.SetFilterText("KodTip = 2");
  EXPECT_EQ(seen, (Names{"Чаша", "ваза", "Вазон"}));
  EXPECT_EQ(Column(items, "Kod"), (Names{"4", "6"}));

  // A record posted while filtered is judged by the handler too.
  items.Append();
  items.FieldByName("KodTip").SetAsInteger(2);
  items.FieldByName("Name").SetAsString("Дешёвая");
  items.FieldByName("Price").SetAsFloat(1);
  items.Post();
  EXPECT_EQ(Column(items, "Kod"), (Names{"4", "6"}));

  // The handler reads a memo of the candidate record.
  ASSERT_TRUE(items.Locate("Kod", {6}));
  items.Edit();
  items.FieldByName("Note").SetAsString("Зелёный");
  items.Post();
  items.SetOnFilterRecord([](platform::TDataSet& dataSet, bool& accept) {
    accept = dataSet.FieldByName("Note").AsString() == "Зелёный";
  });
  EXPECT_EQ(Column(items, "Kod"), Names{"6"});

  // Cleared: only the expression filter is left.
  items.SetOnFilterRecord(nullptr);
  EXPECT_EQ(Column(items, "Kod"), (Names{"2", "4", "6", "9"}));
  EXPECT_EQ(items.Handle()->GetFilterCount(), 1u);
}

TEST_F(DataSetFiltersTest, AnExceptionInOnFilterRecordGoesToTheApplicationAndFilteringGoesOn) {
  TKORVELTable& items = FilledItems();
  std::vector<std::string> shown;
  platform::SetExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      shown.push_back(e.what());
    }
  });
  items.SetOnFilterRecord([](platform::TDataSet& dataSet, bool& accept) {
    const int type = dataSet.FieldByName("KodTip").AsInteger();
    if (type == 3) throw std::runtime_error("no type 3");
    accept = type == 1;  // type 3 keeps the verdict it had: accepted
  });
  items.SetFiltered(true);
  platform::SetExceptionHandler({});
  EXPECT_EQ(Column(items, "Kod"), (Names{"1", "3", "5", "7", "8"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"no type 3", "no type 3"}));
}

// --- FindRecord ------------------------------------------------------------------------------

TEST_F(DataSetFiltersTest, FindRecordAppliesTheFiltersForOneMoveWhenNotFiltered) {
  TKORVELTable& items = FilledItems();
  items.SetFilterText("KodTip = 2");
  items.SetOnFilterRecord([](platform::TDataSet& dataSet, bool& accept) {
    accept = dataSet.FieldByName("Name").AsString() != "ваза";
  });
  EXPECT_TRUE(items.FindFirst());
  EXPECT_EQ(Kod(items), 2);
  EXPECT_EQ(items.RecordCount(), 8);  // the view is whole again
  EXPECT_TRUE(items.FindNext());
  EXPECT_EQ(Kod(items), 6);
  EXPECT_FALSE(items.FindNext());
  EXPECT_FALSE(items.Found());
  EXPECT_EQ(Kod(items), 6);
  EXPECT_TRUE(items.FindLast());
  EXPECT_EQ(Kod(items), 6);
  EXPECT_TRUE(items.FindPrior());
  EXPECT_EQ(Kod(items), 2);
  EXPECT_FALSE(items.FindPrior());

  // From a record the filters refuse, the next one they accept.
  items.First();
  items.MoveBy(2);
  ASSERT_EQ(Kod(items), 3);
  EXPECT_TRUE(items.FindNext());
  EXPECT_EQ(Kod(items), 6);
  items.First();
  items.MoveBy(4);
  ASSERT_EQ(Kod(items), 5);
  EXPECT_TRUE(items.FindPrior());
  EXPECT_EQ(Kod(items), 2);
  EXPECT_EQ(items.Handle()->GetFilterCount(), 2u);
  EXPECT_FALSE(items.Handle()->IsFilterActive(1));

  // Filtered: a move within the view.
  items.SetFiltered(true);
  EXPECT_TRUE(items.FindLast());
  EXPECT_EQ(Kod(items), 6);
}

// --- Locate and Lookup -------------------------------------------------------------------------

TEST_F(DataSetFiltersTest, LocateFindsByKeyByLookupCursorOrThroughAFilterAlike) {
  struct TCase {
    const char* Fields;
    std::vector<TVariant> Values;
    platform::TLocateOptions Options;
    int Kod;  // 0: not found
  };
  const platform::TLocateOptions none, nocase{platform::loCaseInsensitive}, partial{platform::loPartialKey},
      both{platform::loCaseInsensitive, platform::loPartialKey};
  const std::vector<TCase> cases = {
      {"Name", {"Вазон"}, none, 6},
      {"Name", {"ваза"}, none, 4},
      {"Name", {"ВАЗОН"}, nocase, 6},
      {"Name", {"ВЕ"}, both, 8},
      {"Name", {"Ваз"}, none, 0},
      {"Name", {"Ваз"}, partial, 1},
      {"Name", {"Ваз*"}, partial, 1},
      {"Name", {"вАЗо"}, both, 6},
      {"Name", {"Г"}, partial, 0},
      {"Name", {""}, none, 5},
      {"Name", {TVariant()}, none, 5},
      {"Kod", {7}, none, 7},
      {"Kod", {"3"}, none, 3},
      {"Kod", {70}, none, 0},
      {"KodTip", {3}, none, 5},
      {"KodTip;Name", {2, "Вазон"}, none, 6},
      {"KodTip;Name", {1, "Кув"}, partial, 7},
      {"KodTip;Name", {2, "Ваза"}, nocase, 4},
      {"Price", {60.0}, none, 6},
      {"Price", {TVariant()}, none, 7},
      {"Price;KodTip", {30, 1}, none, 3},
      {"Price;KodTip", {30, 2}, none, 0},
  };
  // The primary index serves Kod; ByName serves Name as the order or through the lookup
  // cursor; ByTip serves KodTip; Price and the case-insensitive names go through a filter.
  FilledItems().Close();
  for (const char* index : {"", "ByName", "ByTip"}) {
    TKORVELTable& items = Table("ITEMS", index);
    items.Open();
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(index) + ": " + c.Fields + " " + (c.Values[0].IsNull() ? "null" : c.Values[0].AsString()));
      items.Last();
      const int before = Kod(items);
      EXPECT_EQ(items.Locate(c.Fields, c.Values, c.Options), c.Kod != 0);
      EXPECT_EQ(Kod(items), c.Kod ? c.Kod : before);
      EXPECT_EQ(items.Handle()->GetFilterCount(), 0u);
      // The dataset and its cursor agree on the record.
      items.Next();
      if (c.Kod && c.Kod != before) {
        EXPECT_NE(Kod(items), c.Kod);
      }
    }
    items.Close();
  }
}

TEST_F(DataSetFiltersTest, LocateAndLookupSeeOnlyTheFilteredView) {
  TKORVELTable& items = FilledItems("ByName");
  items.SetFilterText("KodTip <> 1");
  items.SetFiltered(true);
  const auto bookmark = [&] {
    items.SetFiltered(false);
    EXPECT_TRUE(items.Locate("Kod", {1}));
    auto mark = items.GetBookmark();
    items.SetFiltered(true);
    return mark;
  }();
  EXPECT_FALSE(items.Locate("Kod", {1}));    // primary key, lookup cursor
  EXPECT_FALSE(items.Locate("Name", {"Ваза"}));  // the current index
  EXPECT_FALSE(items.Locate("Price", {10.5}));  // a filter
  EXPECT_TRUE(items.Locate("Name", {"Ва"}, {platform::loPartialKey}));
  EXPECT_EQ(Kod(items), 6);  // "Ваза" (1) is hidden, "Вазон" follows it
  EXPECT_FALSE(items.BookmarkValid(bookmark));
  EXPECT_TRUE(items.Lookup("Kod", {1}, "Name").empty());
  EXPECT_EQ(items.Lookup("Kod", {4}, "Name")[0].AsString(), "ваза");

  // The lookup cursor kept between searches sees the changes made through the dataset.
  items.Append();
  items.FieldByName("KodTip").SetAsInteger(2);
  items.FieldByName("Name").SetAsString("Кружка");
  items.Post();
  items.Append();
  items.FieldByName("KodTip").SetAsInteger(1);
  items.FieldByName("Name").SetAsString("Крынка");
  items.Post();
  EXPECT_TRUE(items.Locate("Kod", {9}));
  EXPECT_EQ(Name(items), "Кружка");
  EXPECT_FALSE(items.Locate("Kod", {10}));
  ASSERT_TRUE(items.Locate("Kod", {4}));
  items.Delete();
  EXPECT_FALSE(items.Locate("Kod", {4}));
  EXPECT_TRUE(items.Lookup("Kod", {4}, "Name").empty());
}

TEST_F(DataSetFiltersTest, LocateRefusesFieldsTheCursorDoesNotHave) {
  TKORVELTable& items = Table("ITEMS");
  platform::TField& label = items.AddField(platform::ftString, "Label", 30, platform::fkCalculated);
  items.AddField<platform::TIntegerField>("Kod");
  items.AddField<platform::TStringField>("Name", 20);
  items.OnCalcFields = [&](platform::TDataSet& dataSet) { label.SetAsString("<" + Name(dataSet) + ">"); };
  items.Open();
  items.Append();
  items.FieldByName("Name").SetAsString("Ваза");
  items.Post();
  EXPECT_EQ(testing::MessageOf([&] { items.Locate("Label", {"<Ваза>"}); }),
            items.Name() + ": Field 'Label' not found");
  EXPECT_NE(testing::MessageOf([&] { items.Locate("Nothing", {1}); }).find("Field 'Nothing' not found"),
            std::string::npos);
  // A value the code page cannot hold is refused, naming the field.
  EXPECT_NE(testing::MessageOf([&] { items.Locate("Name", {"中"}); }).find("Field Name"), std::string::npos);
  EXPECT_EQ(items.State(), platform::dsBrowse);
  // Lookup computes the calculated fields of the record it finds, without moving.
  items.Append();
  items.FieldByName("Name").SetAsString("Чаша");
  items.Post();
  const auto found = items.Lookup("Kod", {1}, "Label;Name");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].AsString(), "<Ваза>");
  EXPECT_EQ(found[1].AsString(), "Ваза");
  EXPECT_EQ(Name(items), "Чаша");
  EXPECT_TRUE(items.Lookup("Kod", {5}, "Name").empty());
}

TEST_F(DataSetFiltersTest, ADetailRangeCombinesWithItsFilterAndItsSearches) {
  TKORVELTable& types = Table("TYPES");
  types.Open();
  for (const char* name : {"Вазы", "Чаши", "Вёдра"}) AddType(types, name);
  FilledItems().Close();
  TKORVELTable& items = Table("ITEMS", "ByTip");
  items.SetMasterSource(&SourceOf(types));
  items.SetMasterFields("Kod");
  items.SetFilterText("Price >= 20");
  items.SetFiltered(true);
  items.Open();
  types.First();
  EXPECT_EQ(Column(items, "Kod"), Names{"3"});  // type 1 costing 20 or more; Кувшин has no price
  types.Next();
  EXPECT_EQ(Column(items, "Kod"), (Names{"2", "4", "6"}));
  EXPECT_TRUE(items.Locate("Name", {"ваза"}, {platform::loCaseInsensitive}));
  EXPECT_EQ(Kod(items), 4);
  EXPECT_FALSE(items.Locate("Name", {"Блюдо"}));  // outside the range
  EXPECT_FALSE(items.Locate("KodTip", {1}));
  EXPECT_TRUE(items.FindLast());
  EXPECT_EQ(Kod(items), 6);
  items.SetFiltered(false);
  items.Last();
  types.Last();
  EXPECT_EQ(Column(items, "Kod"), (Names{"5", "8"}));
  items.SetFilterText("Name = ''");
  items.SetFiltered(true);
  EXPECT_EQ(Column(items, "Kod"), Names{"5"});
}

// --- Block reading ------------------------------------------------------------------------------

TEST_F(DataSetFiltersTest, BlockReadingReadsTheRecordsInBlocksFromTheCurrentOne) {
  TKORVELTable& items = Table("ITEMS");
  platform::TField& label = items.AddField(platform::ftString, "Label", 30, platform::fkCalculated);
  items.AddField<platform::TIntegerField>("Kod");
  items.AddField<platform::TIntegerField>("KodTip");
  items.AddField<platform::TStringField>("Name", 20);
  items.OnCalcFields = [&](platform::TDataSet& dataSet) { label.SetAsString("#" + dataSet.FieldByName("Kod").AsString()); };
  items.Open();
  for (const TItem& item : Items) {
    items.Append();
    items.FieldByName("KodTip").SetAsInteger(item.Type);
    items.FieldByName("Name").SetAsString(item.Name);
    items.Post();
  }
  for (int size : {1, 3, 8, 20, INT_MAX}) {
    SCOPED_TRACE(size);
    items.First();
    items.Next();
    items.SetBlockReadSize(size);
    ASSERT_EQ(items.State(), platform::dsBlockRead);
    Names kods, labels;
    while (!items.Eof()) {
      kods.push_back(items.FieldByName("Kod").AsString());
      labels.push_back(label.AsString());
      items.Next();
    }
    EXPECT_EQ(kods, (Names{"2", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(labels, (Names{"#2", "#3", "#4", "#5", "#6", "#7", "#8"}));
    EXPECT_EQ(items.State(), platform::dsBrowse);
    EXPECT_EQ(items.BlockReadSize(), 0);
    EXPECT_EQ(Kod(items), 8);
  }

  // Ended in the middle of a block: on the record it had reached.
  items.First();
  items.SetBlockReadSize(3);
  for (int i = 0; i < 4; ++i) items.Next();
  EXPECT_EQ(Kod(items), 5);
  items.SetBlockReadSize(0);
  EXPECT_EQ(items.State(), platform::dsBrowse);
  EXPECT_EQ(Kod(items), 5);
  items.Next();
  EXPECT_EQ(Kod(items), 6);

  // Only the filtered view is read.
  items.SetFilterText("KodTip = 2");
  items.SetFiltered(true);
  items.SetBlockReadSize(2);
  Names kods;
  while (!items.Eof()) {
    kods.push_back(items.FieldByName("Kod").AsString());
    items.Next();
  }
  EXPECT_EQ(kods, (Names{"2", "4", "6"}));
}

TEST_F(DataSetFiltersTest, BlockReadingWaitsForTheEndAndForAWindowOfRows) {
  TKORVELTable& items = FilledItems();
  items.Last();
  items.Next();
  ASSERT_TRUE(items.Eof());
  items.SetBlockReadSize(4);
  EXPECT_EQ(items.State(), platform::dsBrowse);
  EXPECT_EQ(items.BlockReadSize(), 0);

  // A grid's window of rows keeps the ring.
  platform::TDataLink link;
  link.SetBufferCount(3);
  link.SetDataSource(&SourceOf(items));
  items.First();
  items.SetBlockReadSize(4);
  EXPECT_EQ(items.State(), platform::dsBrowse);
  link.SetDataSource(nullptr);
}

}  // namespace
}  // namespace korvel::components
