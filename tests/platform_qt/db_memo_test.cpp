/*
 * Drives a TDBMemo bound to the memo column of a two-row data set and checks both directions: what
 * the control shows for a record, and what typing leaves in the field. SetUp adds the rows and
 * binds the control, but each test opens the data set itself. Stored text parts its lines with CR
 * LF and shown text with a bare LF, so the strings expected from StoredText and toPlainText
 * differ.
 */
#include "platform/qt/db_memo.h"

#include "platform_qt/data_controls_fixture.h"

#include <QTextCursor>

namespace korvel::platform {
namespace {

class DBMemoTest : public DataControlTest {
protected:
  void SetUp() override {
    DataControlTest::SetUp();
    DataSet->AddColumn("NamePredm", ftString, 10);
    DataSet->AddColumn("KommentPredm", ftMemo);
    DataSet->AddRow({"Ваза", "Синяя,\r\nс трещиной"});
    // This row gives no memo value; the round trip steps onto it to see the control emptied.
    DataSet->AddRow({"Кувшин"});
    Memo = &Add(new TDBMemo(Window.get()));
    Memo->SetDataField("KommentPredm");
  }
  TDBMemo* Memo = nullptr;
};

TEST_F(DBMemoTest, MultiLineTextRoundTrips) {
  DataSet->Open();
  EXPECT_EQ(Memo->toPlainText(), QStringLiteral("Синяя,\nс трещиной"));
  Show(*Memo);
  Memo->moveCursor(QTextCursor::End);
  QTest::keyClick(Memo, Qt::Key_Return);
  // Return alone, before any letter is typed, must already have started the edit.
  EXPECT_EQ(DataSet->State(), dsEdit);
  TypeText(QStringLiteral("из Гжели"));
  DataSet->Post();
  EXPECT_EQ(DataSet->StoredText(0, 1), "Синяя,\r\nс трещиной\r\nиз Гжели");
  // Stepping away and back makes the control load the stored text again, so the last comparison
  // does not merely see what typing left there.
  DataSet->Next();
  EXPECT_EQ(Memo->toPlainText(), QString());
  DataSet->Prior();
  EXPECT_EQ(Memo->toPlainText(), QStringLiteral("Синяя,\nс трещиной\nиз Гжели"));
  // Lone line feeds (a memo written elsewhere) show as lines too.
  EXPECT_EQ(TDBMemo::ShownText("a\nb\rc"), QStringLiteral("a\nb\nc"));
}

TEST_F(DBMemoTest, AReadOnlyFieldRefusesTyping) {
  DataSet->Open();
  DataSet->FieldByName("KommentPredm").SetReadOnly(true);
  Show(*Memo);
  TypeText(QStringLiteral("x"));
  QTest::keyClick(Memo, Qt::Key_Return);
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(Memo->toPlainText(), QStringLiteral("Синяя,\nс трещиной"));
}

// A change that comes without a key (the context menu's undo, paste or delete) edits as typing does.
TEST_F(DBMemoTest, AChangeWithoutAKeyStartsTheEditOrIsUndone) {
  DataSet->Open();
  Show(*Memo);
  DataSet->FieldByName("KommentPredm").SetReadOnly(true);
  Memo->moveCursor(QTextCursor::End);
  // Inserting through a cursor changes the document without a key event, so refusing keys is not
  // enough here: the old text has to be put back.
  Memo->textCursor().insertText(QStringLiteral("!"));
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(Memo->toPlainText(), QStringLiteral("Синяя,\nс трещиной"));
  DataSet->FieldByName("KommentPredm").SetReadOnly(false);
  Memo->moveCursor(QTextCursor::End);
  Memo->textCursor().insertText(QStringLiteral("!"));
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_EQ(Memo->toPlainText(), QStringLiteral("Синяя,\nс трещиной!"));
  DataSet->Post();
  EXPECT_EQ(DataSet->StoredText(0, 1), "Синяя,\r\nс трещиной!");
}

TEST_F(DBMemoTest, LeavingTheMemoWritesTheField) {
  DataSet->Open();
  Show(*Memo);
  Memo->selectAll();
  TypeText(QStringLiteral("целая"));
  Focus(*Other);
  // The field has the text once the focus is gone, before any Post, and Cancel can still discard
  // it.
  EXPECT_EQ(DataSet->FieldByName("KommentPredm").AsString(), "целая");
  DataSet->Cancel();
  EXPECT_EQ(Memo->toPlainText(), QStringLiteral("Синяя,\nс трещиной"));
}

}  // namespace
}  // namespace korvel::platform
