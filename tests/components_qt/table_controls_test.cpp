// The Qt controls over a TKORVELTable: Russian text typed into an edit and a memo bound to
// fields of a Russian-locale table is stored in windows-1251 and shown back unchanged; a
// character the code page has not is refused with an error naming the field.

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTextCursor>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "components/text_codec.h"
#include "components/table_fixture.h"
#include "engine/index/text_1251.h"
#include "platform/core/data_source.h"
#include "platform/qt/application.h"
#include "platform/qt/db_edit.h"
#include "platform/qt/db_memo.h"
#include "platform/qt/message_box.h"

namespace korvel::components {
namespace {

// Types text as keys into the widget with the focus, one key per character, whatever the script.
void TypeText(const QString& text, QWidget* widget) {
  for (QChar ch : text) {
    // Looked up for each key, so typing follows the focus if it moves; the given widget serves
    // only when nothing has the focus.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : widget;
    const auto key = static_cast<Qt::Key>(ch.toUpper().unicode());
    QTest::sendKeyEvent(QTest::Click, target, key, QString(ch), Qt::NoModifier);
  }
}

class TableControlsTest : public testing::TableTest {
protected:
  void SetUp() override {
    testing::TableTest::SetUp();
    App = std::make_unique<platform::TApplication>(Argc, Argv);
    platform::SetMessageAnswerer([](QMessageBox&) { return platform::mrOk; });
    Items = &Table("ITEMS");
    Source = &SourceOf(*Items);
    Window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(Window.get());
    Name = new platform::TDBEdit(Window.get());
    Name->SetDataSource(Source);
    Name->SetDataField("Name");
    Note = new platform::TDBMemo(Window.get());
    Note->SetDataSource(Source);
    Note->SetDataField("Note");
    layout->addWidget(Name);
    layout->addWidget(Note);
    Window->resize(300, 200);
    Window->show();
    Window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(Window.get()));
  }
  void TearDown() override {
    // The controls go first, along with Window, while the table they are bound to still exists;
    // the tables follow, and the application goes after them.
    Window.reset();
    Tables.clear();
    platform::SetMessageAnswerer({});
    App.reset();
    testing::TableTest::TearDown();
  }
  void Focus(QWidget& widget) {
    widget.setFocus();
    // Lets pending focus events be handled before the first key is sent.
    QApplication::processEvents();
  }

  static inline char Name_[] = "components_qt_tests";
  static inline char* Argv[] = {Name_, nullptr};
  static inline int Argc = 1;
  std::unique_ptr<platform::TApplication> App;
  TKORVELTable* Items = nullptr;
  platform::TDataSource* Source = nullptr;
  std::unique_ptr<QWidget> Window;
  // Name and Note are children of Window, which deletes them, so these are plain pointers.
  platform::TDBEdit* Name = nullptr;
  platform::TDBMemo* Note = nullptr;
};

TEST_F(TableControlsTest, RussianTextTypedIsStoredInTheCodePageAndShownBackUnchanged) {
  Items->Open();
  Focus(*Name);
  TypeText(QStringLiteral("Ёлочная игрушка"), Name);
  // No insert was requested: typing into the bound control puts the table into this state.
  EXPECT_EQ(Items->State(), platform::dsInsert);
  Focus(*Note);
  TypeText(QStringLiteral("Шар, стекло"), Note);
  // Posted with the focus still in the memo, so its text has to reach the field without a focus
  // change.
  Items->Post();
  EXPECT_EQ(Name->text(), QStringLiteral("Ёлочная игрушка"));
  Items->Close();
  Database->Close();
  // The raw bytes are searched after table and database are closed. Ё is the byte A8 in
  // windows-1251 but D0 81 in UTF-8, so the check after this one catches text stored unconverted.
  EXPECT_NE(ReadDiskFile("ITEMS.DAT").find(Cp1251("Ёлочная игрушка")), std::string::npos);
  EXPECT_EQ(ReadDiskFile("ITEMS.DAT").find("Ёлочная"), std::string::npos);
  EXPECT_NE(ReadDiskFile("ITEMS.BLB").find(Cp1251("Шар, стекло")), std::string::npos);

  // Reopened so that the controls show what was read from the table, not what was typed.
  Items->Open();
  EXPECT_EQ(Name->text(), QStringLiteral("Ёлочная игрушка"));
  EXPECT_EQ(Note->toPlainText(), QStringLiteral("Шар, стекло"));
}

TEST_F(TableControlsTest, ACharacterOutsideTheCodePageIsRefusedAndNothingIsStored) {
  Items->Open();
  AddItem(*Items, 1, "Ваза");
  Focus(*Name);
  // Selected so that the typing replaces the stored name instead of adding to it.
  Name->selectAll();
  TypeText(QStringLiteral("Ваза ♥"), Name);
  EXPECT_EQ(Items->State(), platform::dsEdit);
  // Typing the character is accepted; the conversion, and with it the refusal, comes at Post.
  try {
    Items->Post();
    ADD_FAILURE() << "a character windows-1251 has not was stored";
  } catch (const ETextConversionError& error) {
    EXPECT_EQ(error.FieldName(), "Name");
    EXPECT_NE(std::string(error.what()).find("U+2665"), std::string::npos) << error.what();
  }
  // A refused Post keeps the edit state and the typed text, so the user can correct it or cancel.
  EXPECT_EQ(Items->State(), platform::dsEdit);
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза ♥"));
  Items->Cancel();
  EXPECT_EQ(Name->text(), QStringLiteral("Ваза"));
  // Read again so that the last check sees the stored value, not just what Cancel restored.
  Items->Refresh();
  EXPECT_EQ(Items->FieldByName("Name").AsString(), "Ваза");
}

}  // namespace
}  // namespace korvel::components
