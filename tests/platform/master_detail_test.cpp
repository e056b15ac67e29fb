// A detail dataset following its master through a master data link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_log.h"
#include "platform/core/data_source.h"
#include "test_data_set.h"

namespace korvel::platform {
namespace {

using testing::TTestDataSet;
using ::testing::ElementsAre;

// Types 1 and 2; items of type 1 ("x", "y") and 2 ("z"); nothing of type 3.
class MasterDetailTest : public ::testing::Test {
protected:
  MasterDetailTest() {
    Types.SetName("Types");
    Types.AddColumn("NumTip", ftInteger);
    Types.AddColumn("NameTip", ftString, 20);
    Types.AddRow({1, "one"});
    Types.AddRow({2, "two"});
    Types.AddRow({3, "three"});
    Items.SetName("Items");
    Items.AddColumn("NumTipPredm", ftInteger);
    Items.AddColumn("NamePredm", ftString, 20);
    Items.AddRow({1, "x"});
    Items.AddRow({2, "z"});
    Items.AddRow({1, "y"});
    // The links are set while both datasets are closed, and the master opens first. When the
    // detail then opens, it finds an active master and starts already limited to the items of type
    // 1.
    TypesSource.SetDataSet(&Types);
    Items.SetMasterSource(&TypesSource);
    Items.SetMasterFields("NumTip");
    Items.SetDetailField("NumTipPredm");
    Types.Open();
    Items.Open();
  }
  // Walks the detail's visible records and joins their names, then returns to the first one. It
  // moves the detail's cursor, so a test that cares about the current record must look before
  // calling this.
  std::string ItemNames() {
    std::string names;
    for (Items.First(); !Items.Eof(); Items.Next()) names += Items.FieldByName("NamePredm").AsString();
    Items.First();
    return names;
  }

  TTestDataSet Types;
  TTestDataSet Items;
  TDataSource TypesSource;
};

TEST_F(MasterDetailTest, MovingTheMasterMovesTheDetail) {
  EXPECT_EQ(ItemNames(), "xy");
  Types.Next();
  // The detail stands on the first record of its new range without any call on Items itself.
  EXPECT_EQ(Items.FieldByName("NamePredm").AsString(), "z");
  EXPECT_EQ(ItemNames(), "z");
  Types.Next();
  // Type 3 has no items: an empty range is at its beginning and its end at once.
  EXPECT_TRUE(Items.IsEmpty());
  EXPECT_TRUE(Items.Bof());
  EXPECT_TRUE(Items.Eof());
  Types.First();
  EXPECT_EQ(ItemNames(), "xy");
}

TEST_F(MasterDetailTest, ANewDetailRecordTakesTheMastersKey) {
  Types.Next();
  Items.Append();
  // The key comes from the master's current record, type 2, when the new record is started; the
  // test does not set it.
  EXPECT_EQ(Items.FieldByName("NumTipPredm").AsInteger(), 2);
  Items.FieldByName("NamePredm").SetAsString("w");
  Items.Post();
  // The posted row carries key 2, so it falls inside the current range and shows up after "z".
  EXPECT_EQ(ItemNames(), "zw");
}

TEST_F(MasterDetailTest, PostingTheMasterFirstPostsAModifiedDetail) {
  testing::TLog log;
  Items.AfterPost = [&](TDataSet&) { log.push_back("detail posted"); };
  Types.BeforePost = [&](TDataSet&) { log.push_back("master posting"); };
  Types.Edit();
  Types.FieldByName("NameTip").SetAsString("first");
  Items.Edit();
  Items.FieldByName("NamePredm").SetAsString("x2");
  Types.Post();
  // The detail must be stored before the master's own BeforePost runs.
  EXPECT_THAT(log, ElementsAre("detail posted", "master posting"));
  EXPECT_EQ(Items.State(), dsBrowse);
  EXPECT_EQ(Items.StoredText(0, 1), "x2");
  EXPECT_EQ(Types.StoredText(0, 1), "first");
}

TEST_F(MasterDetailTest, CancellingTheMasterPostsAModifiedDetailAndDropsAnUnmodifiedOne) {
  Types.Edit();
  Items.Edit();
  Items.FieldByName("NamePredm").SetAsString("kept");
  Types.Cancel();
  // Cancelling the master does not throw away what was typed in the detail: a modified detail
  // record is posted.
  EXPECT_EQ(Items.StoredText(0, 1), "kept");

  Types.Edit();
  // An insert without any change is dropped instead, so the row count stays at 3.
  Items.Insert();  // nothing typed
  Types.Cancel();
  EXPECT_EQ(Items.State(), dsBrowse);
  EXPECT_EQ(Items.RowCount(), 3);
}

TEST_F(MasterDetailTest, MovingTheMasterPostsTheDetailBeforeTheDetailFollows) {
  Items.Edit();
  Items.FieldByName("NamePredm").SetAsString("moved");
  Types.Next();
  // MasterChanged leaves the edit before it sets the new range, so "x" is stored as "moved" while
  // its row is still the current one.
  EXPECT_EQ(Items.StoredText(0, 1), "moved");
  EXPECT_EQ(ItemNames(), "z");
}

TEST_F(MasterDetailTest, ClosingTheMasterLiftsTheRangeAndOpeningItAppliesItAgain) {
  Types.Close();
  // Without an active master there is no range, and all items appear in the order they were added.
  EXPECT_EQ(ItemNames(), "xzy");
  Types.Open();
  EXPECT_EQ(ItemNames(), "xy");
}

TEST_F(MasterDetailTest, ChangingAMasterKeyFieldMovesTheDetail) {
  Types.Edit();
  // The detail follows the edited key at once, before the master is posted.
  Types.FieldByName("NumTip").SetAsInteger(2);
  EXPECT_EQ(ItemNames(), "z");
  Types.FieldByName("NameTip").SetAsString("other");  // not a key field: no move
  EXPECT_EQ(Items.FieldByName("NamePredm").AsString(), "z");
  Types.Cancel();
  // Cancelling puts the key back to 1, and the detail moves back with it.
  EXPECT_EQ(ItemNames(), "xy");
}

TEST_F(MasterDetailTest, ALinkBackToItselfIsRefused) {
  TDataSource itemsSource;
  itemsSource.SetDataSet(&Items);
  // The loop would run from Types through itemsSource to Items and through TypesSource back to
  // Types. It is refused from both ends: when a master source is set, and when a source is given
  // its dataset. Only the first message carries the dataset's name.
  EXPECT_THAT([&] { Types.SetMasterSource(&itemsSource); },
              ::testing::ThrowsMessage<EDatabaseError>("Types: Circular data links are not allowed."));
  EXPECT_THAT([&] { TypesSource.SetDataSet(&Items); },
              ::testing::ThrowsMessage<EDatabaseError>("Circular data links are not allowed."));
}

}  // namespace
}  // namespace korvel::platform
