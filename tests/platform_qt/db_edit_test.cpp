/*
 * Checks the path of text between an edit and its field. The dataset's current record fills the
 * edit, the first key that changes the text puts the record into edit mode, and the typed text
 * reaches the field only when the focus leaves or the dataset posts. Escape and Cancel bring the
 * old value back. Tests with typing call Show first, since keys need an active window and a
 * focused edit.
 */
#include "platform/qt/db_edit.h"

#include "platform_qt/data_controls_fixture.h"

#include <QClipboard>

namespace korvel::platform {
namespace {

class DBEditTest : public DataControlTest {
protected:
  void SetUp() override {
    DataControlTest::SetUp();
    // The size limits the edit to 10 characters, not bytes: "Ваза синяя", typed in a later test,
    // is exactly 10 characters long.
    DataSet->AddColumn("NamePredm", ftString, 10);
    DataSet->AddColumn("DataVydachi", ftDate);
    // Dates are day numbers counted from 30.12.1899, so 46000 is shown as 09.12.2025.
    DataSet->AddRow({"Ваза", TVariant::FromDateTime(46000)});
    // The date is left out, so the second edit has to become empty on this record.
    DataSet->AddRow({"Кувшин"});
    Name = &Add(new TDBEdit(Window.get()));
    Name->SetDataField("NamePredm");
    Day = &Add(new TDBEdit(Window.get()));
    Day->SetDataField("DataVydachi");
  }
  TDBEdit* Name = nullptr;
  TDBEdit* Day = nullptr;
};

TEST_F(DBEditTest, ShowsTheCurrentRecordAndFollowsTheDataset) {
  EXPECT_EQ(Name->text(), QString());
  DataSet->Open();
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза"));
  EXPECT_EQ(Day->text(), QStringLiteral("09.12.2025"));
  EXPECT_EQ(Name->maxLength(), 10);
  DataSet->Next();
  EXPECT_EQ(Name->text(), QStringLiteral("Кувшин"));
  EXPECT_EQ(Day->text(), QString());
  DataSet->Close();
  EXPECT_EQ(Name->text(), QString());
}

TEST_F(DBEditTest, TypingStartsTheEditAndPostingStoresTheText) {
  DataSet->Open();
  Show(*Name);
  // Puts the cursor behind "Ваза", so that the typed text is appended.
  QTest::keyClick(Name, Qt::Key_End);
  EXPECT_EQ(DataSet->State(), dsBrowse);  // moving the cursor changes nothing
  TypeText(QStringLiteral(" синяя"));
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза синяя"));
  // The focus has not left the edit, so Post has to collect the pending text itself.
  DataSet->Post();
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->StoredText(0, 0), "Ваза синяя");
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза синяя"));
}

TEST_F(DBEditTest, LeavingTheEditWritesTheFieldBeforeThePost) {
  DataSet->Open();
  Show(*Name);
  Name->selectAll();
  TypeText(QStringLiteral("Блюдо"));
  EXPECT_EQ(DataSet->FieldByName("NamePredm").AsString(), "Ваза");  // not yet
  Focus(*Day);
  EXPECT_EQ(DataSet->FieldByName("NamePredm").AsString(), "Блюдо");
  EXPECT_EQ(DataSet->State(), dsEdit);
  // A value the field refuses keeps the focus in the edit and is shown to the user.
  Day->selectAll();
  // Not a date, so the write on leaving fails: one box is shown and the focus goes back to Day.
  TypeText(QStringLiteral("31.02.x"));
  Focus(*Other);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(QApplication::focusWidget(), Day);
  // Undoes the whole record, including "Блюдо", which had already reached the field.
  DataSet->Cancel();
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза"));
  EXPECT_EQ(DataSet->StoredText(0, 0), "Ваза");
}

TEST_F(DBEditTest, TypingIntoAnEmptyDatasetInsertsARecord) {
  DataSet->Open();
  // One delete for each of the two rows, which leaves the dataset empty.
  DataSet->Delete();
  DataSet->Delete();
  Show(*Name);
  TypeText(QStringLiteral("Чаша"));
  EXPECT_EQ(DataSet->State(), dsInsert);
  DataSet->Post();
  ASSERT_EQ(DataSet->RowCount(), 1);
  EXPECT_EQ(DataSet->StoredText(0, 0), "Чаша");
}

TEST_F(DBEditTest, AReadOnlyFieldOrEditRefusesTheKeys) {
  DataSet->Open();
  Show(*Name);
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "read-only field" : "read-only edit");
    // Each pass sets one lock and lifts the other, so a refusal can be put down to that lock
    // alone. Typing, Backspace and pasting are tried in turn.
    DataSet->FieldByName("NamePredm").SetReadOnly(which == 0);
    Name->SetReadOnly(which == 1);
    TypeText(QStringLiteral("x"));
    QTest::keyClick(Name, Qt::Key_Backspace);
    QApplication::clipboard()->setText(QStringLiteral("вставка"));
    QTest::keyClick(Name, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(DataSet->State(), dsBrowse);
    EXPECT_EQ(Name->text(), QStringLiteral("Ваза"));
  }
}

TEST_F(DBEditTest, EscapeDropsWhatWasTyped) {
  DataSet->Open();
  Show(*Name);
  TypeText(QStringLiteral("ааа"));
  QTest::keyClick(Name, Qt::Key_Escape);
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза"));
  // Text left over in the edit would be stored by this post, so the unchanged row shows that
  // Escape dropped it.
  DataSet->Post();
  EXPECT_EQ(DataSet->StoredText(0, 0), "Ваза");
}

}  // namespace
}  // namespace korvel::platform
