/*
 * Drives the main window as a user would, by clicks and keys, and checks the result both in the
 * data module's datasets and in the widgets. A test starts the program on a fresh demo catalog,
 * picks an item type in the chooser, and then adds, changes or deletes through ToolButton1 to
 * ToolButton3, saving with Button1 or cancelling with Button2. Message boxes collect in shown_ and
 * take their answers from answers_, so an answer has to be set before the click that raises the
 * question.
 */
#include "app_fixture.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QTest>

#include "app/record_search.h"
#include "engine/api/errors.h"

namespace korvel::app::testing {
namespace {

class FrmMainTest : public AppTest {
protected:
  //! Moves the item grid to the item of that name.
  void GoToItem(const std::string& name) {
    // Moves the dataset, and the grid follows it. The search covers just the items the dataset
    // holds, so the item's type must have been chosen first.
    auto& items = *DM().TPredmety;
    for (items.First(); !items.Eof(); items.Next())
      if (items.FieldByName("NamePredm").AsString() == name) return;
    // FAIL leaves this helper only; the calling test runs on with the dataset at its end.
    FAIL() << "no item " << name;
  }
  //! A click on "Взят" as the mouse gives it: the box toggles, then the release handler runs.
  void ClickLent() { QTest::mouseClick(Main().DBCheckBox1, Qt::LeftButton); }
  // Counts borrowers across items, where TMan holds just the current item's borrower. Changes made
  // through TMan are counted after a Refresh of TManBezSviazi, so the tests refresh it before
  // comparing.
  int BorrowerCount() { return DM().TManBezSviazi->RecordCount(); }
};

TEST_F(FrmMainTest, IsLaidOutAsDesigned) {
  Start();
  ChooseType("Монеты");
  TfrmMain& w = Main();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Вещарь"));
  // QWidget::size() leaves out the window frame, so the frame is subtracted from the designed
  // outer size.
  EXPECT_EQ(w.size(), QSize(TfrmMain::OuterWidth - TfrmMain::FrameWidth, TfrmMain::OuterHeight - TfrmMain::FrameHeight));
  EXPECT_EQ(w.DBGrid2->width(), 473);
  EXPECT_EQ(w.Panel1->height(), 17);
  EXPECT_EQ(w.Label3->text(), QStringLiteral("Кто взял "));
  EXPECT_EQ(w.Label3->width(), 456);
  EXPECT_TRUE(w.DBText1->font().bold());
  EXPECT_EQ(w.DBText1->text(), QStringLiteral("Рубль 1924 года"));
  EXPECT_EQ(w.DBGrid3->height(), 59);
  EXPECT_EQ(w.PageControl1->height(), 203);
  const QStringList pages{QStringLiteral("Редактор"), QStringLiteral("Поиск"), QStringLiteral("Операции с записями"),
                          QStringLiteral("Все должники"), QStringLiteral("О программе")};
  ASSERT_EQ(w.PageControl1->count(), pages.size());
  for (int i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(w.PageControl1->tabText(i), pages[i]);
    EXPECT_FALSE(w.PageControl1->tabIcon(i).isNull());
  }
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabRecords);
  // Asked relative to the tab because the records page is the current one: isVisible() would be
  // false for anything on the editor page, whether or not the frame itself was hidden.
  EXPECT_FALSE(w.Frame1->isVisibleTo(w.TabEditor));
  const QStringList captions{QStringLiteral("Добавить"), QStringLiteral("Изменить"), QStringLiteral("Удалить"),
                             QStringLiteral("Обновить"), QStringLiteral("Выбор группы")};
  const std::vector<QToolButton*> buttons{w.ToolButton1, w.ToolButton2, w.ToolButton3, w.ToolButton4, w.ToolButton5};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i]->text(), captions[int(i)]);
    EXPECT_EQ(buttons[i]->size(), QSize(79, 36));
    EXPECT_FALSE(buttons[i]->icon().isNull());
  }
  // The item grid's columns, with the flag in words.
  ASSERT_EQ(w.DBGrid2->ColumnCount(), 3);
  EXPECT_EQ(w.DBGrid2->ColumnTitle(0), QStringLiteral("Название"));
  EXPECT_EQ(w.DBGrid2->ColumnTitle(1), QStringLiteral("Код"));
  EXPECT_EQ(w.DBGrid2->ColumnTitle(2), QStringLiteral("Взят/Отдан"));
  // These cells depend on the demo records and their order: row 0 is the coin named in DBText1,
  // not lent, and row 3 is a lent one.
  EXPECT_EQ(w.DBGrid2->CellText(0, 1), QStringLiteral("1924001"));
  EXPECT_EQ(w.DBGrid2->CellText(0, 2), QStringLiteral("Нет"));
  EXPECT_EQ(w.DBGrid2->CellText(3, 2), QStringLiteral("Да"));
  EXPECT_EQ(w.Label9->text(), QStringLiteral("Внимание: "));
  EXPECT_EQ(w.Label10->text(), QStringLiteral("Регистр имеет значение"));
  EXPECT_EQ(w.prgPoisk->height(), 17);
  EXPECT_EQ(w.prgPoisk->value(), 0);
  EXPECT_EQ(w.Label11->text(), QStringLiteral("Вещарь"));
  EXPECT_EQ(w.Label11->font().pixelSize(), 24);
  EXPECT_TRUE(w.Label11->font().bold() && w.Label11->font().italic());
  EXPECT_EQ(w.Label13->text(), QStringLiteral("1.0"));
  EXPECT_TRUE(w.Memo1->isReadOnly());
  EXPECT_FALSE(w.Image1->pixmap().isNull());
  // The borrower grid and the debtor list show the labels of the borrower fields.
  const QStringList borrowerTitles{QStringLiteral("Имя"), QStringLiteral("Адрес"), QStringLiteral("Телефон"),
                                   QStringLiteral("E-mail"), QStringLiteral("Когда взял")};
  for (TDBGrid* grid : {w.DBGrid3, w.DBGrid1}) {
    ASSERT_EQ(grid->ColumnCount(), borrowerTitles.size());
    for (int i = 0; i < borrowerTitles.size(); ++i) EXPECT_EQ(grid->ColumnTitle(i), borrowerTitles[i]);
  }
}

TEST_F(FrmMainTest, AddsChangesAndDeletesItems) {
  Start();
  ChooseType("Значки");
  TfrmMain& w = Main();
  const int before = DM().TPredmety->RecordCount();
  w.ToolButton1->click();
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabEditor);
  EXPECT_TRUE(w.Frame1->isVisible());
  // A new item offers no lending: the tick box and the borrower panel appear only when an existing
  // item is changed, as checked further down.
  EXPECT_FALSE(w.DBCheckBox1->isVisible());
  EXPECT_FALSE(w.FramMan->isVisible());
  EXPECT_EQ(DM().TPredmety->State(), dsInsert);
  Type(w.DBEdit1, QStringLiteral("Значок «Мир»"));
  Type(w.DBEdit2, QStringLiteral("777"));
  // Enter is the default button.
  QTest::keyClick(w.DBEdit2, Qt::Key_Return);
  EXPECT_EQ(DM().TPredmety->State(), dsBrowse);
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabRecords);
  EXPECT_FALSE(w.Frame1->isVisible());
  EXPECT_EQ(DM().TPredmety->RecordCount(), before + 1);
  // The test never enters a type; the new item must take the number of the type that is current in
  // the chooser's dataset.
  EXPECT_EQ(DM().TPredmety->FieldByName("NumTipPredm").AsInteger(), DM().TTipPredmeta->FieldByName("NumTip").AsInteger());
  EXPECT_EQ(DM().TPredmety->FieldByName("KodPredm").AsLargeInt(), 777);

  w.ToolButton2->click();
  EXPECT_TRUE(w.DBCheckBox1->isVisible());
  EXPECT_TRUE(w.FramMan->isVisible());
  // With the old name selected, the first key typed replaces it; otherwise the new text would be
  // inserted into the old.
  w.DBEdit1->selectAll();
  Type(w.DBEdit1, QStringLiteral("Значок «Труд»"));
  w.Button1->click();
  EXPECT_EQ(DM().TPredmety->FieldByName("NamePredm").AsString(), "Значок «Труд»");

  // Set before the click, since the question is asked and answered while click() is still running.
  answers_ = {mrYes};
  w.ToolButton3->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, QStringLiteral("Удалить запись?"));
  // One item was added and one deleted, so the count is back where it began.
  EXPECT_EQ(DM().TPredmety->RecordCount(), before);
}

TEST_F(FrmMainTest, RefusesACodeThatIsNoNumberAndADateThatIsNoDate) {
  Start();
  ChooseType("Монеты");
  TfrmMain& w = Main();
  GoToItem("Пятак 1763 года");
  w.ToolButton2->click();
  w.DBEdit2->selectAll();
  Type(w.DBEdit2, QStringLiteral("сто"));
  w.Button1->click();
  // The number of boxes is left open; what counts is that the last one quotes the rejected text,
  // so the user can see which entry was wrong.
  ASSERT_FALSE(shown_.empty());
  EXPECT_TRUE(shown_.back().text.contains(QStringLiteral("сто"))) << shown_.back().text.toStdString();
  EXPECT_EQ(shown_.back().icon, QMessageBox::Critical);
  // The editor stays open on the record, and nothing was stored.
  EXPECT_EQ(DM().TPredmety->State(), dsEdit);
  EXPECT_TRUE(w.Frame1->isVisible());
  // Cancelling must bring back the stored code, which shows that the failed save left the record
  // alone.
  w.Button2->click();
  EXPECT_EQ(DM().TPredmety->FieldByName("KodPredm").AsLargeInt(), 1763005);

  // Emptied so that the checks below cannot be satisfied by the box from the first half.
  shown_.clear();
  w.ToolButton2->click();
  // Ticking comes first because it enables the borrower edits; while they are disabled they take
  // no typing.
  ClickLent();
  Type(w.DBEdit3, QStringLiteral("Орлов"));
  // Both the day and the month are out of range, so the text cannot be read as a date in either
  // order.
  Type(w.DBEdit7, QStringLiteral("32.13.2024"));
  w.Button1->click();
  ASSERT_FALSE(shown_.empty());
  EXPECT_TRUE(shown_.back().text.contains(QStringLiteral("32.13.2024"))) << shown_.back().text.toStdString();
  EXPECT_TRUE(w.Frame1->isVisible());
}

TEST_F(FrmMainTest, AnEngineErrorOnSaveLeavesTheEditorOpenOnTheRecord) {
  Start();
  ChooseType("Монеты");
  TfrmMain& w = Main();
  // Makes the save fail inside the post itself, after the typed text has been accepted and before
  // the record is stored, without needing a second user to hold a lock.
  DM().TPredmety->BeforePost = [](platform::TDataSet&) {
    RaiseEngineError(KORVEL_RECLOCKFAILED, {}, {}, {}, "Predmety");
  };
  w.ToolButton2->click();
  w.DBEdit1->selectAll();
  Type(w.DBEdit1, QStringLiteral("Рубль 1925 года"));
  w.Button1->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].text.startsWith(QStringLiteral("KORVEL Engine Error # 10258")));
  EXPECT_EQ(DM().TPredmety->State(), dsEdit);
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabEditor);
  EXPECT_TRUE(w.Frame1->isVisible());
  // With the hook gone, the same button saves the same open edit. Nothing is typed again, so the
  // new name can only come from the text kept through the failure.
  DM().TPredmety->BeforePost = nullptr;
  w.Button1->click();
  EXPECT_EQ(DM().TPredmety->FieldByName("NamePredm").AsString(), "Рубль 1925 года");
  EXPECT_FALSE(w.Frame1->isVisible());
}

TEST_F(FrmMainTest, LendsAnItemAndTakesItBack) {
  Start();
  ChooseType("Марки");
  TfrmMain& w = Main();
  GoToItem("Космос, блок 1961");
  // The item's number is what links the two tables: the borrower's NumMan must equal it.
  const int number = DM().TPredmety->FieldByName("NumPredm").AsInteger();
  const int borrowers = BorrowerCount();
  // TMan follows the current item, so zero here means that this item has no borrower yet, not that
  // the table is empty.
  EXPECT_EQ(DM().TMan->RecordCount(), 0);

  w.ToolButton2->click();
  ClickLent();
  EXPECT_EQ(DM().TPredmety->FieldByName("VziatPredm").AsBoolean(), true);
  for (TDBEdit* edit : {w.DBEdit3, w.DBEdit4, w.DBEdit5, w.DBEdit6, w.DBEdit7}) EXPECT_TRUE(edit->isEnabled());
  Type(w.DBEdit3, QStringLiteral("Орлов Игорь"));
  Type(w.DBEdit4, QStringLiteral("Омск"));
  Type(w.DBEdit5, QStringLiteral("123-45-67"));
  Type(w.DBEdit6, QStringLiteral("orlov@example.ru"));
  Type(w.DBEdit7, QStringLiteral("01.02.2025"));
  // One click has to post two datasets, the item with its flag and the borrower, which is why both
  // states are checked below.
  w.Button1->click();
  // The streamed text is evaluated only if the check fails, so shown_[0] is not touched while the
  // list is empty.
  EXPECT_TRUE(shown_.empty()) << shown_[0].text.toStdString();
  EXPECT_EQ(DM().TPredmety->State(), dsBrowse);
  EXPECT_EQ(DM().TMan->State(), dsBrowse);
  ASSERT_EQ(DM().TMan->RecordCount(), 1);
  EXPECT_EQ(DM().TMan->FieldByName("NumMan").AsInteger(), number);
  EXPECT_EQ(DM().TMan->FieldByName("NameMan").AsString(), "Орлов Игорь");
  EXPECT_EQ(DM().TMan->FieldByName("DataVydachi").AsString(), "01.02.2025");
  EXPECT_EQ(w.DBGrid3->CellText(0, 0), QStringLiteral("Орлов Игорь"));
  DM().TManBezSviazi->Refresh();
  EXPECT_EQ(BorrowerCount(), borrowers + 1);

  // Back again: untick, confirm, save.
  w.ToolButton2->click();
  // Unticking asks as soon as the mouse is released, so the answer must already be waiting.
  answers_ = {mrYes};
  ClickLent();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, QStringLiteral("Удалить должника?"));
  // Confirming disables the borrower edits at once, but the test saves the item before it checks
  // that the flag is cleared.
  for (TDBEdit* edit : {w.DBEdit3, w.DBEdit4, w.DBEdit5, w.DBEdit6, w.DBEdit7}) EXPECT_FALSE(edit->isEnabled());
  w.Button1->click();
  EXPECT_EQ(DM().TPredmety->FieldByName("VziatPredm").AsBoolean(), false);
  EXPECT_EQ(DM().TMan->RecordCount(), 0);
  DM().TManBezSviazi->Refresh();
  EXPECT_EQ(BorrowerCount(), borrowers);

  // Unticking an item without a borrower asks nothing.
  shown_.clear();
  // Ticked and unticked within one edit with no name typed, so there is no borrower to delete and
  // no reason to ask.
  w.ToolButton2->click();
  ClickLent();
  ClickLent();
  EXPECT_TRUE(shown_.empty());
  w.Button2->click();
}

TEST_F(FrmMainTest, LentWithoutANameAndTypingOverAnExistingBorrower) {
  Start();
  ChooseType("Монеты");
  TfrmMain& w = Main();
  const int borrowers = BorrowerCount();
  // Ticked without a name: lent, without a borrower record.
  GoToItem("Пятак 1763 года");
  w.ToolButton2->click();
  ClickLent();
  w.Button1->click();
  // The flag and the borrower record are independent: the item counts as lent though TMan has no
  // row for it.
  EXPECT_TRUE(DM().TPredmety->FieldByName("VziatPredm").AsBoolean());
  EXPECT_EQ(DM().TMan->RecordCount(), 0);
  // Typing over the borrower an item has edits that record, with the same NumMan.
  GoToItem("3 рубля «Олимпиада-80»");
  const int number = DM().TPredmety->FieldByName("NumPredm").AsInteger();
  ASSERT_EQ(DM().TMan->RecordCount(), 1);
  w.ToolButton2->click();
  w.DBEdit3->setFocus();
  // Puts the cursor at the end without selecting, so the typed suffix is added to the existing
  // name instead of replacing it.
  w.DBEdit3->end(false);
  Type(w.DBEdit3, QStringLiteral(" мл."));
  // dsEdit rather than dsInsert: typing changes the borrower already there. An insert would leave
  // the item with two borrowers and raise the total checked below.
  EXPECT_EQ(DM().TMan->State(), dsEdit);
  EXPECT_EQ(DM().TMan->FieldByName("NumMan").AsInteger(), number);
  w.Button1->click();
  EXPECT_EQ(DM().TMan->FieldByName("NameMan").AsString(), "Иванов Пётр Сергеевич мл.");
  DM().TManBezSviazi->Refresh();
  // Neither half adds a borrower: the first leaves the name empty and the second edits an existing
  // record, so the total stays the same.
  EXPECT_EQ(BorrowerCount(), borrowers);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(FrmMainTest, CancelKeepsWhatWasTypedIntoTheBorrowerFields) {
  Start();
  ChooseType("Книги");
  TfrmMain& w = Main();
  GoToItem("Война и мир");
  w.ToolButton2->click();
  ClickLent();
  w.DBEdit1->selectAll();
  Type(w.DBEdit1, QStringLiteral("Анна Каренина"));
  // Typing here starts a borrower record next to the item's own edit. The two end differently on
  // cancel: the item goes back to its stored values and the borrower stays.
  Type(w.DBEdit3, QStringLiteral("Лебедев"));
  // Esc is the window's cancel button, "Отменить".
  QTest::keyClick(w.DBEdit4, Qt::Key_Escape);
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabRecords);
  EXPECT_FALSE(w.Frame1->isVisible());
  // The item is as it was; the borrower record was posted as the item was cancelled.
  EXPECT_EQ(DM().TPredmety->FieldByName("NamePredm").AsString(), "Война и мир");
  // The outcome is an item marked as not lent that still has one borrower record.
  EXPECT_FALSE(DM().TPredmety->FieldByName("VziatPredm").AsBoolean());
  ASSERT_EQ(DM().TMan->RecordCount(), 1);
  EXPECT_EQ(DM().TMan->FieldByName("NameMan").AsString(), "Лебедев");
}

TEST_F(FrmMainTest, DeletingAnItemKeepsItsBorrower) {
  Start();
  ChooseType("Монеты");
  GoToItem("3 рубля «Олимпиада-80»");
  // Taken over the whole borrower list, because after the deletion TMan follows whichever item
  // becomes current.
  const int borrowers = BorrowerCount();
  answers_ = {mrYes};
  Main().ToolButton3->click();
  DM().TManBezSviazi->Refresh();
  EXPECT_EQ(BorrowerCount(), borrowers);
  // Column 0 is the borrower's name. Column() reads the rows the grid is showing, not the whole
  // table, so the name has to be among those on the screen.
  EXPECT_TRUE(Column(Main().DBGrid1, 0).contains(QStringLiteral("Иванов Пётр Сергеевич")));
}

TEST_F(FrmMainTest, ClosingTheCatalogEndsTheProgram) {
  Start();
  // Starts false, so the test also fails if the closing step never runs.
  bool closedByCatalog = false;
  ASSERT_TRUE(RunSteps({[&] { ChooseType("Монеты"); },
                        [&] {
                          closedByCatalog = Main().close();
                        }}));
  EXPECT_TRUE(closedByCatalog);
  EXPECT_TRUE(App().Terminated());
  // Closing the main window must end the program, not lead back to the chooser.
  EXPECT_FALSE(Chooser().isVisible());
}

}  // namespace
}  // namespace korvel::app::testing
