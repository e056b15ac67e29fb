// How a single-field control binds to a field: shown on changes, written back on post.
#include "platform/core/field_data_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/data_source.h"
#include "test_data_set.h"

namespace korvel::platform {
namespace {

using testing::TTestDataSet;

// Only the two states this fixture's event test expects get names; anything else reads as "other",
// so an unexpected state still shows up as a mismatch in the list.
const char* testing_state(TDataSetState state) { return state == dsBrowse ? "Browse" : state == dsEdit ? "Edit" : "other"; }

// An edit box: what it shows, and the text the user typed.
struct TEditBox {
  // The handlers capture this, so a box must stay where it was built: neither copied nor moved
  // while its link is alive.
  explicit TEditBox(TDataSource& source, const std::string& field) {
    Link.SetDataSource(&source);
    Link.SetFieldName(field);
    Link.OnDataChange = [this] { Shown = Link.Field() ? Link.Field()->Text() : ""; };
    // SetText parses the text, so a text the field refuses throws from here, out through the Post
    // that asked for it.
    Link.OnUpdateData = [this] { Link.Field()->SetText(Shown); };
    Link.OnFocus = [this] { Focused = true; };
    // The source and field name were set before OnDataChange existed, so the first text has to be
    // fetched by hand.
    Shown = Link.Field() ? Link.Field()->Text() : "";
  }
  //! The user types: the dataset goes into edit mode first, as a data-aware edit does.
  bool Type(const std::string& text) {
    // A refused edit returns before Shown changes, so the box goes on showing the field's value.
    if (!Link.Edit()) return false;
    Shown = text;
    // Marks the link as holding a pending change; Post then asks for the text through
    // OnUpdateData.
    Link.Modified();
    return true;
  }
  TFieldDataLink Link;
  std::string Shown;
  bool Focused = false;
};

class FieldDataLinkTest : public ::testing::Test {
protected:
  FieldDataLinkTest() {
    DataSet.AddColumn("Name", ftString, 20);
    DataSet.AddColumn("Day", ftDate);
    DataSet.AddRow({"first", TVariant::FromDateTime(46000)});
    // Day gets no value here and stays null, which the first test sees as an empty box.
    DataSet.AddRow({"second"});
    Source.SetDataSet(&DataSet);
  }
  TTestDataSet DataSet;
  TDataSource Source;
};

TEST_F(FieldDataLinkTest, AnEditShowsTheCurrentRecordAndWritesItsTextBackOnPost) {
  TEditBox name(Source, "Name");
  TEditBox day(Source, "Day");
  // The link has its source and field name, but there is no field to bind to until the dataset
  // opens.
  EXPECT_EQ(name.Link.Field(), nullptr);
  DataSet.Open();
  EXPECT_EQ(name.Shown, "first");
  // Day number 46000 is 9 December 2025.
  EXPECT_EQ(day.Shown, "09.12.2025");
  DataSet.Next();
  EXPECT_EQ(name.Shown, "second");
  EXPECT_EQ(day.Shown, "");

  ASSERT_TRUE(name.Type("renamed"));
  EXPECT_EQ(DataSet.State(), dsEdit);
  // The dataset is already in dsEdit from the first box; a second box can join the same edit, and
  // one Post collects both texts.
  EXPECT_TRUE(day.Type("1.1.2026"));
  DataSet.Post();
  EXPECT_EQ(DataSet.StoredText(1, 0), "renamed");
  // The box held "1.1.2026"; the padded form proves it was filled again from the field after the
  // post.
  EXPECT_EQ(day.Shown, "01.01.2026");
  EXPECT_FALSE(name.Link.IsModified());
}

TEST_F(FieldDataLinkTest, APendingChangeSurvivesALayoutChangeOfItsField) {
  TEditBox name(Source, "Name");
  DataSet.Open();
  ASSERT_TRUE(name.Type("typed"));
  // A new label is a layout change, not a data change: it must neither drop the pending flag nor
  // overwrite the typed text.
  DataSet.FieldByName("Name").SetDisplayLabel("Название");
  EXPECT_TRUE(name.Link.IsModified());
  DataSet.Post();
  EXPECT_EQ(DataSet.StoredText(0, 0), "typed");
}

TEST_F(FieldDataLinkTest, TheSourceReportsStateAndDataChanges) {
  std::vector<std::string> seen;
  Source.OnStateChange = [&](TDataSource& s) { seen.push_back(std::string("state ") + testing_state(s.State())); };
  // A null field means the whole record may have changed, logged as "*"; a single field is logged
  // by its name.
  Source.OnDataChange = [&](TDataSource&, TField* f) { seen.push_back("data " + (f ? f->FieldName() : std::string("*"))); };
  DataSet.Open();
  DataSet.Edit();
  DataSet.FieldByName("Name").SetAsString("x");
  DataSet.Cancel();
  // Opening, editing and cancelling each report the new state first and then the whole record;
  // only the assignment names a field.
  EXPECT_THAT(seen, ::testing::ElementsAre("state Browse", "data *", "state Edit", "data *", "data Name",
                                           "state Browse", "data *"));
  Source.OnStateChange = nullptr;  // the fixture's dataset closes after seen is gone
  Source.OnDataChange = nullptr;
}

TEST_F(FieldDataLinkTest, ABadTextStopsThePostAndKeepsTheEdit) {
  TEditBox day(Source, "Day");
  DataSet.Open();
  ASSERT_TRUE(day.Type("31.02.2026"));
  EXPECT_THROW(DataSet.Post(), EDatabaseError);
  // The failed post leaves the dataset in edit mode with the typed text still in the box, so the
  // user can correct it.
  EXPECT_EQ(DataSet.State(), dsEdit);
  EXPECT_EQ(day.Shown, "31.02.2026");
}

TEST_F(FieldDataLinkTest, AReadOnlyFieldOrSourceDoesNotStartAnEdit) {
  TEditBox name(Source, "Name");
  DataSet.Open();
  Source.SetAutoEdit(false);
  EXPECT_FALSE(name.Type("x"));
  EXPECT_EQ(DataSet.State(), dsBrowse);
  // Automatic editing is switched on again so that the read-only field alone is what makes
  // CanModify refuse.
  Source.SetAutoEdit(true);
  DataSet.FieldByName("Name").SetReadOnly(true);
  EXPECT_FALSE(name.Link.CanModify());
}

TEST_F(FieldDataLinkTest, AnEmptyRequiredFieldFocusesItsControl) {
  TEditBox name(Source, "Name");
  DataSet.Open();
  // Set after Open, because the default fields are created while the dataset opens.
  DataSet.FieldByName("Name").SetRequired(true);
  DataSet.Append();
  EXPECT_THROW(DataSet.Post(), EDatabaseError);
  EXPECT_TRUE(name.Focused);
}

TEST_F(FieldDataLinkTest, BlockReadingWalksTheRecordsAndEndsBackInBrowse) {
  TEditBox name(Source, "Name");
  DataSet.Open();
  DataSet.SetBlockReadSize(10);
  EXPECT_EQ(DataSet.State(), dsBlockRead);
  std::string seen;
  for (; !DataSet.Eof(); DataSet.Next()) seen += DataSet.FieldByName("Name").AsString() + ";";
  EXPECT_EQ(seen, "first;second;");
  // A size of 0 ends block reading. The walk ran to Eof, so the box then shows the last record,
  // "second".
  DataSet.SetBlockReadSize(0);
  EXPECT_EQ(DataSet.State(), dsBrowse);
  EXPECT_EQ(name.Shown, "second");
}

}  // namespace
}  // namespace korvel::platform
