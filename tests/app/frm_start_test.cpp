/*
 * Drives the type chooser window through its buttons, keys and grid, and checks the widgets
 * together with the type table of the data module behind them. Tests begin with Start, where false
 * gives a catalog without types. Message boxes take their replies from answers_ and are recorded
 * in shown_, so a test has to set the answers before the click that opens a box. The window's
 * height tells whether the editing area is open, 230 for closed and 277 for open, and it is
 * checked apart from the table's state because the two can disagree after a failed post.
 */
#include "app_fixture.h"

#include <QTest>

#include "engine/api/errors.h"

namespace korvel::app::testing {
namespace {

class FrmStartTest : public AppTest {};

TEST_F(FrmStartTest, IsLaidOutAsDesigned) {
  Start(false);
  TfrmStart& w = Chooser();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Вещарь"));
  EXPECT_EQ(w.size(), QSize(313, 203));
  // Height() is 27 more than the client height of 203, so the two numbers have to change together.
  EXPECT_EQ(w.Height(), 230);
  EXPECT_EQ(w.DBGrid1->geometry(), QRect(-13, -1, 326, 153));
  EXPECT_EQ(w.ToolBar1->geometry(), QRect(0, 159, 313, 49));
  EXPECT_EQ(w.BitBtn1->geometry(), QRect(236, 163, 68, 36));
  // The area starts at y 207, below the 203 visible client pixels, so it is out of sight at the
  // normal height. At Height 277 the client part is 277 - 27 = 250, exactly 207 + 43, which brings
  // the whole area into view.
  EXPECT_EQ(w.FramEdit->geometry(), QRect(0, 207, 313, 43));
  EXPECT_EQ(w.FramEdit->title(), QStringLiteral("*"));
  EXPECT_EQ(w.FramEdit->font().pixelSize(), 24);
  EXPECT_EQ(w.DBEdit1->geometry(), QRect(64, 17, 180, 21));
  EXPECT_EQ(w.Button1->geometry(), QRect(245, 16, 33, 25));
  EXPECT_EQ(w.Button2->geometry(), QRect(277, 16, 33, 25));
  const std::vector<std::pair<QToolButton*, QString>> buttons{{w.ToolButton1, QStringLiteral("Добавить")},
                                                             {w.ToolButton2, QStringLiteral("Изменить")},
                                                             {w.ToolButton3, QStringLiteral("Удалить")},
                                                             {w.ToolButton4, QStringLiteral("Обновить")}};
  for (const auto& [button, caption] : buttons) {
    EXPECT_EQ(button->text(), caption);
    EXPECT_EQ(button->size(), QSize(58, 36));
    EXPECT_FALSE(button->icon().isNull()) << caption.toStdString();
  }
  EXPECT_EQ(w.BitBtn1->text(), QStringLiteral("Да"));
  EXPECT_FALSE(w.BitBtn1->icon().isNull());
  EXPECT_EQ(w.Label1->text(), QStringLiteral("Название"));
  EXPECT_EQ(w.Button1->text(), QStringLiteral("Да"));
  EXPECT_EQ(w.Button2->text(), QStringLiteral("Нет"));
  // Stops the test here on a wrong count, because the next check reads column 0.
  ASSERT_EQ(w.DBGrid1->ColumnCount(), 1);
  EXPECT_EQ(w.DBGrid1->ColumnTitle(0), QStringLiteral("Название"));
}

TEST_F(FrmStartTest, AddsRenamesAndDeletesAType) {
  Start(false);
  ShowChooser();
  TfrmStart& w = Chooser();
  w.ToolButton1->click();
  EXPECT_EQ(w.Height(), 277);
  EXPECT_TRUE(w.FramEdit->isVisible());
  // The table must already be inserting when the typing starts, as the name goes into the record
  // being made.
  EXPECT_EQ(DM().TTipPredmeta->State(), dsInsert);
  Type(w.DBEdit1, QStringLiteral("Часы"));
  w.Button1->click();
  EXPECT_EQ(w.Height(), 230);
  EXPECT_EQ(DM().TTipPredmeta->State(), dsBrowse);
  EXPECT_EQ(Column(w.DBGrid1, 0), QStringList{QStringLiteral("Часы")});
  // The engine numbers the new type.
  EXPECT_GT(DM().TTipPredmeta->FieldByName("NumTip").AsInteger(), 0);

  w.ToolButton2->click();
  EXPECT_EQ(w.Height(), 277);
  EXPECT_EQ(DM().TTipPredmeta->State(), dsEdit);
  // With the old name selected the typing replaces it; otherwise the new text would be added to
  // the old.
  w.DBEdit1->selectAll();
  Type(w.DBEdit1, QStringLiteral("Часы карманные"));
  w.Button1->click();
  EXPECT_EQ(Column(w.DBGrid1, 0), QStringList{QStringLiteral("Часы карманные")});

  // Refusing comes first: the record must survive "Нет", so that the same record can then be
  // deleted with "Да".
  answers_ = {mrNo};
  w.ToolButton3->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, QStringLiteral("Удалить запись?"));
  EXPECT_EQ(shown_[0].buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
  EXPECT_EQ(DM().TTipPredmeta->RecordCount(), 1);
  // Set anew for the second question, since the earlier answer belonged to the first click.
  answers_ = {mrYes};
  w.ToolButton3->click();
  EXPECT_EQ(DM().TTipPredmeta->RecordCount(), 0);
  EXPECT_EQ(w.DBGrid1->RowCount(), 0);
}

TEST_F(FrmStartTest, NoDiscardsTheEditAndOnlyRestoresTheHeightWhileBrowsing) {
  Start();
  ShowChooser();
  TfrmStart& w = Chooser();
  // Taken before editing, to show at the end that cancelling brought back the stored name.
  const std::string before = DM().TTipPredmeta->FieldByName("NameTip").AsString();
  w.ToolButton2->click();
  w.DBEdit1->selectAll();
  Type(w.DBEdit1, QStringLiteral("Другое"));
  // Esc is the window's cancel button.
  QTest::keyClick(w.DBEdit1, Qt::Key_Escape);  // the edit drops the typed text first
  // Only this second press reaches the window and cancels the edit, closing the area and returning
  // the table to browsing.
  QTest::keyClick(w.DBEdit1, Qt::Key_Escape);
  EXPECT_EQ(w.Height(), 230);
  EXPECT_EQ(DM().TTipPredmeta->State(), dsBrowse);
  EXPECT_EQ(DM().TTipPredmeta->FieldByName("NameTip").AsString(), before);

  // Opens the area by hand while nothing is being edited, so "Нет" has no change to cancel and
  // must still put the height back.
  w.SetHeight(277);
  w.Button2->click();
  EXPECT_EQ(w.Height(), 230);
  EXPECT_EQ(DM().TTipPredmeta->State(), dsBrowse);
  EXPECT_TRUE(shown_.empty());
}

// An engine error while posting or deleting (say another program holds the record) goes to the
// error box; the window stays usable and nothing typed is lost.
TEST_F(FrmStartTest, AnEngineErrorOnPostOrDeleteIsShownAndTheWindowStaysUsable) {
  Start(false);
  ShowChooser();
  TfrmStart& w = Chooser();
  // Raised from a Before handler, the error stops the operation before the table is changed, which
  // is why the record is still pending after a refused post and still there after a refused
  // delete.
  auto refuse = [](platform::TDataSet&) { RaiseEngineError(KORVEL_RECLOCKFAILED, {}, {}, {}, "TipPredmeta"); };
  DM().TTipPredmeta->BeforePost = refuse;
  w.ToolButton1->click();
  Type(w.DBEdit1, QStringLiteral("Часы"));
  w.Button1->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].text.startsWith(QStringLiteral("KORVEL Engine Error # 10258"))) << shown_[0].text.toStdString();
  // The height was set before the post: the area is hidden with the record still being made.
  EXPECT_EQ(w.Height(), 230);
  EXPECT_EQ(DM().TTipPredmeta->State(), dsInsert);
  // The pending insert must be carried on, not dropped or replaced by an edit of another record;
  // the text typed earlier proves it.
  w.ToolButton2->click();  // "Изменить" shows it again
  EXPECT_EQ(w.Height(), 277);
  EXPECT_EQ(w.DBEdit1->text(), QStringLiteral("Часы"));
  // Lifting the refusal lets the very same record be posted by the next click.
  DM().TTipPredmeta->BeforePost = nullptr;
  w.Button1->click();
  // Still the one box from the refused post, so the second post raised no error.
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_EQ(Column(w.DBGrid1, 0), QStringList{QStringLiteral("Часы")});

  DM().TTipPredmeta->BeforeDelete = refuse;
  // Two boxes follow one another here: the question takes mrYes and the error box takes mrOk. With
  // the earlier error that makes 1 + 2 = 3 boxes.
  answers_ = {mrYes, mrOk};
  w.ToolButton3->click();
  EXPECT_EQ(shown_.size(), 3u);
  EXPECT_EQ(DM().TTipPredmeta->RecordCount(), 1);
  DM().TTipPredmeta->BeforeDelete = nullptr;
}

TEST_F(FrmStartTest, ChoosingShowsTheCatalogAndHidesTheChooser) {
  Start();
  ChooseType("Марки");
  EXPECT_TRUE(Main().isVisible());
  EXPECT_FALSE(Chooser().isVisible());
  // Only the chosen type's items.
  EXPECT_EQ(DM().TPredmety->RecordCount(), 7);
  // The first name belongs to the chosen type and the second to another, so the grid is checked
  // for what it leaves out as well.
  EXPECT_TRUE(Column(Main().DBGrid2, 0).contains(QStringLiteral("Первая марка СССР")));
  EXPECT_FALSE(Column(Main().DBGrid2, 0).contains(QStringLiteral("Рубль 1924 года")));

  Main().ToolButton5->click();  // "Выбор группы"
  EXPECT_TRUE(Chooser().isVisible());
  EXPECT_FALSE(Main().isVisible());
  // A double click chooses as well.
  emit Chooser().DBGrid1->DblClick();
  EXPECT_TRUE(Main().isVisible());
}

TEST_F(FrmStartTest, ChoosingWithoutTypesShowsEmptyGrids) {
  Start(false);
  ShowChooser();
  // With no type to choose, the click must still open the main window; its grids then have no
  // record to follow and stay empty.
  Chooser().BitBtn1->click();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_EQ(Main().DBGrid2->RowCount(), 0);
  EXPECT_EQ(Main().DBGrid3->RowCount(), 0);
  EXPECT_EQ(Main().DBGrid1->RowCount(), 0);
}

TEST_F(FrmStartTest, DeletingATypeKeepsItsItems) {
  Start();
  ChooseType("Открытки");
  Main().ToolButton5->click();
  answers_ = {mrYes};
  Chooser().ToolButton3->click();
  // The items stay in their table, reachable no more: every remaining type lists its own.
  int items = 0;
  // The item table follows the current type, so its record count changes with each step, and
  // adding the counts gives the items reachable through the remaining types.
  for (DM().TTipPredmeta->First(); !DM().TTipPredmeta->Eof(); DM().TTipPredmeta->Next())
    items += DM().TPredmety->RecordCount();
  EXPECT_EQ(items, 8 + 7 + 8 + 7);
  // A separate table with no link to a type sees every stored item. It finds 35 where the walk
  // over the types found 30, and the 5 between them are those of the deleted type.
  auto all = MakeComponent<components::TKORVELTable>();
  all->SetDatabaseName("DB");
  all->SetSessionName("Session1");
  all->SetTableName("Predmety");
  all->Open();
  EXPECT_EQ(all->RecordCount(), 8 + 7 + 8 + 5 + 7);
}

}  // namespace
}  // namespace korvel::app::testing
