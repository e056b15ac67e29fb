/*
 * Checks how a check box maps field values to its three states and back. Two boxes watch the same
 * record, one over a text column with its own checked and unchecked words, the other over a
 * boolean column. Tests move the dataset to see the boxes follow, then click them and read the
 * field, the dataset's state and the stored row.
 */
#include "platform/qt/db_check_box.h"

#include "platform_qt/data_controls_fixture.h"

namespace korvel::platform {
namespace {

// The four rows hold a checked pair, an unchecked pair, a pair of nulls, and a word that matches
// neither list beside a null flag. Window owns both boxes, so the pointers are good only until
// TearDown.
class DBCheckBoxTest : public DataControlTest {
protected:
  void SetUp() override {
    DataControlTest::SetUp();
    DataSet->AddColumn("Vziat", ftString, 5);
    DataSet->AddColumn("VziatPredm", ftBoolean);
    DataSet->AddRow({"Да", true});
    DataSet->AddRow({"нет", false});
    DataSet->AddRow({});
    DataSet->AddRow({"может", {}});
    Text = &Add(new TDBCheckBox(QStringLiteral("Взят"), Window.get()));
    // Two values are listed, parted by a semicolon; checking the box writes the first, "Да", and
    // not the whole string.
    Text->SetValueChecked("Да;Д");
    Text->SetValueUnchecked("Нет");
    Text->SetDataField("Vziat");
    Flag = &Add(new TDBCheckBox(QStringLiteral("Взят"), Window.get()));
    Flag->SetDataField("VziatPredm");
  }
  //! A click on the box itself (a wide check box takes clicks on its box and caption only).
  static void Click(TDBCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }

  TDBCheckBox* Text = nullptr;
  TDBCheckBox* Flag = nullptr;
};

TEST_F(DBCheckBoxTest, ShowsCheckedUncheckedOrGreyFromTheValues) {
  DataSet->Open();
  const Qt::CheckState expected[][2] = {{Qt::Checked, Qt::Checked},
                                        {Qt::Unchecked, Qt::Unchecked},  // letter case aside
                                        {Qt::PartiallyChecked, Qt::PartiallyChecked},  // null
                                        {Qt::PartiallyChecked, Qt::PartiallyChecked}};  // neither value
  for (const auto& row : expected) {
    // Names the record in a failure, as every row runs through the same two checks.
    SCOPED_TRACE(DataSet->RecNo());
    EXPECT_EQ(Text->checkState(), row[0]);
    EXPECT_EQ(Flag->checkState(), row[1]);
    DataSet->Next();
  }
}

TEST_F(DBCheckBoxTest, ClickingWritesTheCheckedAndUncheckedValues) {
  DataSet->Open();
  Show(*Text);
  Click(Text);
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_EQ(Text->checkState(), Qt::Unchecked);
  EXPECT_EQ(DataSet->FieldByName("Vziat").AsString(), "Нет");  // at once, before any post
  Click(Flag);
  EXPECT_FALSE(DataSet->FieldByName("VziatPredm").AsBoolean());
  DataSet->Post();
  // Row and column count from 0 here, so this is the first record's text column.
  EXPECT_EQ(DataSet->StoredText(0, 0), "Нет");

  DataSet->Next();
  DataSet->Next();  // the null row: a greyed box becomes checked
  Click(Text);
  Click(Flag);
  EXPECT_EQ(Text->checkState(), Qt::Checked);
  EXPECT_EQ(DataSet->FieldByName("Vziat").AsString(), "Да");
  EXPECT_TRUE(DataSet->FieldByName("VziatPredm").AsBoolean());
  // The space bar toggles it as a click does.
  Focus(*Text);
  QTest::keyClick(Text, Qt::Key_Space);
  // The click above had made it "Да", so the space bar turns it back.
  EXPECT_EQ(DataSet->FieldByName("Vziat").AsString(), "Нет");
  DataSet->Post();
  EXPECT_EQ(DataSet->StoredText(2, 0), "Нет");
}

TEST_F(DBCheckBoxTest, AReadOnlyFieldOrBoxDoesNotToggle) {
  DataSet->Open();
  Show(*Text);
  // One box is locked through its field and the other by its own property, so each way is tested
  // alone.
  DataSet->FieldByName("Vziat").SetReadOnly(true);
  Flag->SetReadOnly(true);
  Click(Text);
  Click(Flag);
  // A refused click must not even start an edit, or a later post would have a record to write.
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(Text->checkState(), Qt::Checked);
  EXPECT_EQ(Flag->checkState(), Qt::Checked);
}

}  // namespace
}  // namespace korvel::platform
