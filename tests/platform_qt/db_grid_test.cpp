#include "platform/qt/db_grid.h"

#include "platform/test_data_set.h"
#include "platform_qt/qt_fixture.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

namespace korvel::platform {
namespace {

using testing::TTestDataSet;

// The options the program's grids have.
constexpr TDBGridOptions ProgramOptions{dgTitles,     dgIndicator,          dgColumnResize,  dgColLines,
                                        dgRowLines,   dgTabs,               dgRowSelect,     dgAlwaysShowSelection,
                                        dgConfirmDelete, dgCancelOnExit};

class DBGridTest : public QtTest {
protected:
  void SetUp() override {
    QtTest::SetUp();
    DataSet = std::make_unique<TTestDataSet>();
    DataSet->AddColumn("NamePredm", ftString, 30);
    DataSet->AddColumn("KodPredm", ftInteger);
    Source = std::make_unique<TDataSource>();
    Source->SetDataSet(DataSet.get());
  }
  void TearDown() override {
    Window.reset();
    DataSet->Close();
    Source.reset();
    DataSet.reset();
    QtTest::TearDown();
  }

  void Fill(int rows) {
    for (int i = 1; i <= rows; ++i) DataSet->AddRow({"предмет " + std::to_string(i), i});
  }

  //! Opens the dataset and shows a window with the grid (and an edit to take the focus away).
  TDBGrid& Show(TDBGridOptions options = ProgramOptions, int height = 200) {
    DataSet->Open();
    DataSet->FieldByName("NamePredm").SetDisplayLabel("Название");
    Window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(Window.get());
    Grid = new TDBGrid(Window.get());
    Grid->SetOptions(options);
    Grid->SetDataSource(Source.get());
    layout->addWidget(Grid);
    Other = new QLineEdit(Window.get());
    layout->addWidget(Other);
    Window->resize(400, height);
    Window->show();
    Window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(Window.get()));
    Grid->setFocus();
    QApplication::processEvents();
    return *Grid;
  }

  QWidget* Viewport() { return static_cast<QTableView*>(Grid->View())->viewport(); }
  std::string Name() { return DataSet->FieldByName("NamePredm").AsString(); }

  std::unique_ptr<TTestDataSet> DataSet;
  std::unique_ptr<TDataSource> Source;
  std::unique_ptr<QWidget> Window;
  TDBGrid* Grid = nullptr;
  QLineEdit* Other = nullptr;
};

TEST_F(DBGridTest, ShowsTheRowsThatFitWithTitlesFromTheDisplayLabels) {
  Fill(100);
  TDBGrid& grid = Show();
  ASSERT_EQ(grid.ColumnCount(), 2);
  EXPECT_EQ(grid.ColumnTitle(0), QStringLiteral("Название"));
  EXPECT_EQ(grid.ColumnTitle(1), QStringLiteral("KodPredm"));
  auto* view = static_cast<QTableView*>(grid.View());
  EXPECT_EQ(view->model()->headerData(0, Qt::Horizontal), QStringLiteral("Название"));
  // Every title fits its column.
  for (int c = 0; c < 2; ++c)
    EXPECT_GE(view->columnWidth(c), view->horizontalHeader()->fontMetrics().horizontalAdvance(grid.ColumnTitle(c)));

  const int visible = grid.VisibleRowCount();
  EXPECT_GT(visible, 3);
  EXPECT_LT(visible, 100);
  EXPECT_EQ(grid.RowCount(), visible);
  EXPECT_EQ(view->model()->rowCount(), visible);
  EXPECT_EQ(grid.CellText(0, 0), QStringLiteral("предмет 1"));
  EXPECT_EQ(grid.CellText(visible - 1, 1), QString::number(visible));
  // All shown rows fit: the last one's bottom lies inside the view.
  EXPECT_LE(grid.CellRect(visible - 1, 0).bottom(), Viewport()->height());
  EXPECT_EQ(grid.Row(), 0);
  EXPECT_EQ(grid.ScrollBar()->maximum(), 99);
  EXPECT_EQ(grid.ScrollBar()->value(), 0);
}

TEST_F(DBGridTest, TheSelectionFollowsTheDataset) {
  Fill(100);
  TDBGrid& grid = Show();
  auto* view = static_cast<QTableView*>(grid.View());
  DataSet->Next();
  DataSet->Next();
  EXPECT_EQ(grid.Row(), 2);
  EXPECT_EQ(view->currentIndex().row(), 2);
  EXPECT_TRUE(view->selectionModel()->isRowSelected(2, {}));
  EXPECT_EQ(grid.ScrollBar()->value(), 2);

  DataSet->Last();
  EXPECT_EQ(grid.Row(), grid.RowCount() - 1);
  EXPECT_EQ(grid.CellText(grid.Row(), 0), QStringLiteral("предмет 100"));
  EXPECT_EQ(view->currentIndex().row(), grid.Row());
  EXPECT_EQ(grid.ScrollBar()->value(), 99);

  DataSet->First();
  EXPECT_EQ(grid.Row(), 0);
  EXPECT_EQ(grid.CellText(0, 0), QStringLiteral("предмет 1"));
}

TEST_F(DBGridTest, ClicksAndKeysMoveTheDataset) {
  Fill(100);
  TDBGrid& grid = Show();
  const int visible = grid.VisibleRowCount();
  QTest::mouseClick(Viewport(), Qt::LeftButton, {}, grid.CellRect(3, 0).center());
  EXPECT_EQ(DataSet->RecNo(), 4);
  EXPECT_EQ(Name(), "предмет 4");

  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int recNo;
  } steps[] = {
      {Qt::Key_Down, {}, 5},
      {Qt::Key_Up, {}, 4},
      {Qt::Key_PageDown, {}, 4 + visible},
      {Qt::Key_PageUp, {}, 4},
      {Qt::Key_End, {}, 100},
      {Qt::Key_Down, {}, 100},  // nothing after the last
      {Qt::Key_Home, {}, 1},
      {Qt::Key_Up, {}, 1},
      {Qt::Key_End, Qt::ControlModifier, 100},
      {Qt::Key_Home, Qt::ControlModifier, 1},
  };
  for (const Step& step : steps) {
    QTest::keyClick(grid.View(), step.key, step.modifiers);
    EXPECT_EQ(DataSet->RecNo(), step.recNo) << QTest::toString(QKeySequence(step.key | step.modifiers));
    EXPECT_EQ(grid.CellText(grid.Row(), 1), QString::number(step.recNo));
  }
  // The wheel moves three records a notch.
  QWheelEvent wheel(QPointF(10, 10), Viewport()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120), Qt::NoButton, {},
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(Viewport(), &wheel);
  EXPECT_EQ(DataSet->RecNo(), 4);
}

TEST_F(DBGridTest, TheScrollBarMovesTheDataset) {
  Fill(100);
  TDBGrid& grid = Show();
  grid.ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(DataSet->RecNo(), 2);
  grid.ScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(DataSet->RecNo(), 100);
  EXPECT_EQ(grid.ScrollBar()->value(), 99);
  grid.ScrollBar()->setSliderPosition(49);  // a drag to the middle
  EXPECT_EQ(DataSet->RecNo(), 50);
  EXPECT_EQ(grid.CellText(grid.Row(), 1), QStringLiteral("50"));
}

TEST_F(DBGridTest, ConfirmDeleteAsksFirstAndNoKeepsTheRecord) {
  Fill(5);
  TDBGrid& grid = Show();
  DataSet->Next();  // "предмет 2"
  answers_ = {mrNo};
  QTest::keyClick(grid.View(), Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, QStringLiteral("Удалить запись?"));
  EXPECT_EQ(shown_[0].icon, QMessageBox::Question);
  if (App().TranslationsLoaded()) {
    EXPECT_EQ(shown_[0].buttons, (QStringList{"Да", "Нет"}));
  }
  EXPECT_EQ(DataSet->RowCount(), 5);
  EXPECT_EQ(Name(), "предмет 2");

  answers_ = {mrYes};
  QTest::keyClick(grid.View(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(shown_.size(), 2u);
  EXPECT_EQ(DataSet->RowCount(), 4);
  EXPECT_EQ(DataSet->StoredText(1, 0), "предмет 3");
  EXPECT_EQ(grid.CellText(1, 0), QStringLiteral("предмет 3"));
  EXPECT_EQ(grid.RowCount(), 4);
}

TEST_F(DBGridTest, WithoutConfirmDeleteCtrlDeleteDeletesAtOnceAndAReadOnlyGridNever) {
  Fill(3);
  TDBGridOptions options = ProgramOptions;
  TDBGrid& grid = Show(options.Exclude(dgConfirmDelete));
  QTest::keyClick(grid.View(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(DataSet->RowCount(), 2);
  grid.SetReadOnly(true);
  QTest::keyClick(grid.View(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(DataSet->RowCount(), 2);
  QTest::keyClick(grid.View(), Qt::Key_Delete);  // Delete alone never deletes
  grid.SetReadOnly(false);
  QTest::keyClick(grid.View(), Qt::Key_Delete);
  EXPECT_EQ(DataSet->RowCount(), 2);
}

TEST_F(DBGridTest, TypingInACellEditsItsFieldAndMovingOnPosts) {
  Fill(3);
  TDBGridOptions options = ProgramOptions;
  TDBGrid& grid = Show(options.Include(dgEditing));
  TypeText(QStringLiteral("Ваза"), grid.View());
  EXPECT_EQ(DataSet->State(), dsEdit);
  QWidget* editor = QApplication::focusWidget();
  ASSERT_NE(editor, nullptr);
  ASSERT_NE(editor, grid.View());
  QTest::keyClick(editor, Qt::Key_Return);  // closes the cell's editor, writing the field
  QApplication::processEvents();
  EXPECT_EQ(Name(), "Ваза");
  QTest::keyClick(grid.View(), Qt::Key_Down);
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->StoredText(0, 0), "Ваза");

  // Escape drops the edit.
  TypeText(QStringLiteral("Кувшин"), grid.View());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(Name(), "Кувшин");
  QTest::keyClick(grid.View(), Qt::Key_Escape);
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->StoredText(1, 0), "предмет 2");
  EXPECT_EQ(grid.CellText(1, 0), QStringLiteral("предмет 2"));
}

TEST_F(DBGridTest, AReadOnlyGridOrFieldRefusesTyping) {
  Fill(3);
  TDBGridOptions options = ProgramOptions;
  TDBGrid& grid = Show(options.Include(dgEditing));
  grid.SetReadOnly(true);
  QTest::keyClicks(grid.View(), "x");
  EXPECT_EQ(DataSet->State(), dsBrowse);
  grid.SetReadOnly(false);
  DataSet->FieldByName("NamePredm").SetReadOnly(true);
  QTest::keyClicks(grid.View(), "x");
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->StoredText(0, 0), "предмет 1");
  // The program's grids do not edit at all.
  DataSet->FieldByName("NamePredm").SetReadOnly(false);
  grid.SetOptions(ProgramOptions);
  QTest::keyClicks(grid.View(), "x");
  EXPECT_EQ(DataSet->State(), dsBrowse);
}

TEST_F(DBGridTest, InsertMakesARecordAndLeavingTheGridCancelsItWhenNothingWasTyped) {
  Fill(3);
  TDBGridOptions options = ProgramOptions;
  TDBGrid& grid = Show(options.Include(dgEditing));
  DataSet->Next();
  QTest::keyClick(grid.View(), Qt::Key_Insert);
  EXPECT_EQ(DataSet->State(), dsInsert);
  EXPECT_EQ(grid.RowCount(), 4);
  EXPECT_EQ(grid.Row(), 1);
  EXPECT_EQ(grid.CellText(1, 0), QString());
  Other->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(DataSet->State(), dsBrowse);
  EXPECT_EQ(DataSet->RowCount(), 3);
  EXPECT_EQ(grid.RowCount(), 3);

  // A record something was typed into stays when the focus leaves.
  grid.setFocus();
  QApplication::processEvents();
  QTest::keyClick(grid.View(), Qt::Key_Insert);
  DataSet->FieldByName("NamePredm").SetAsString("новый");
  Other->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(DataSet->State(), dsInsert);
  DataSet->Post();
  EXPECT_EQ(DataSet->RowCount(), 4);
}

TEST_F(DBGridTest, AnErrorOfAMoveIsShownAndTheRecordStaysInEdit) {
  Fill(3);
  TDBGrid& grid = Show();
  DataSet->Edit();
  DataSet->FieldByName("NamePredm").SetAsString("дубль");
  DataSet->FailNextPost = "Key violation";
  QTest::keyClick(grid.View(), Qt::Key_Down);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, QStringLiteral("Key violation"));
  EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(DataSet->State(), dsEdit);
  EXPECT_EQ(DataSet->RecNo(), 1);
  EXPECT_EQ(grid.Row(), 0);
}

TEST_F(DBGridTest, ADoubleClickIsSignalled) {
  Fill(3);
  TDBGrid& grid = Show();
  QSignalSpy spy(&grid, &TDBGrid::DblClick);
  // What a double click delivers: a click, then the double click and its release.
  const QPoint cell = grid.CellRect(1, 0).center();
  QTest::mouseClick(Viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseDClick(Viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseRelease(Viewport(), Qt::LeftButton, {}, cell);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(DataSet->RecNo(), 2);
}

TEST_F(DBGridTest, ColumnsTakeTheirWidthAlignmentAndColour) {
  Fill(3);
  TDBGrid& grid = Show();
  grid.SetColumns({{"NamePredm", {}, 279, {}, {}},
                   {"KodPredm", QStringLiteral("Код"), {}, TAlignment::taLeftJustify, QColor(255, 255, 225)}});
  auto* view = static_cast<QTableView*>(grid.View());
  QAbstractItemModel* model = view->model();
  EXPECT_EQ(view->columnWidth(0), 279);
  EXPECT_EQ(grid.ColumnTitle(0), QStringLiteral("Название"));
  EXPECT_EQ(grid.ColumnTitle(1), QStringLiteral("Код"));
  // Numbers stand right by default; the column's setting wins.
  EXPECT_EQ(DataSet->FieldByName("KodPredm").Alignment(), TAlignment::taRightJustify);
  EXPECT_EQ(model->data(model->index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask,
            Qt::AlignLeft);
  EXPECT_EQ(model->data(model->index(0, 1), Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 225));
  EXPECT_FALSE(model->data(model->index(0, 0), Qt::BackgroundRole).isValid());
  // Hidden fields have no default column.
  grid.SetColumns({});
  DataSet->FieldByName("KodPredm").SetVisible(false);
  EXPECT_EQ(grid.ColumnCount(), 1);
}

TEST_F(DBGridTest, TheOptionsShowOrHideTitlesAndIndicator) {
  Fill(3);
  TDBGrid& grid = Show();
  auto* view = static_cast<QTableView*>(grid.View());
  EXPECT_TRUE(view->horizontalHeader()->isVisible());
  EXPECT_TRUE(view->verticalHeader()->isVisible());
  EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(view->tabKeyNavigation());
  grid.SetOptions({dgColLines});
  EXPECT_FALSE(view->horizontalHeader()->isVisible());
  EXPECT_FALSE(view->verticalHeader()->isVisible());
  EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectItems);
  EXPECT_FALSE(view->tabKeyNavigation());
  EXPECT_EQ(view->horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
}

TEST_F(DBGridTest, ClosingTheDatasetEmptiesTheGrid) {
  Fill(3);
  TDBGrid& grid = Show();
  DataSet->Close();
  EXPECT_EQ(grid.RowCount(), 0);
  EXPECT_EQ(grid.ColumnCount(), 0);
  DataSet->Open();
  EXPECT_EQ(grid.ColumnCount(), 2);
  EXPECT_EQ(grid.CellText(0, 0), QStringLiteral("предмет 1"));
}

TEST_F(DBGridTest, OverALargeTableItHoldsOnlyTheRowsItShows) {
  Fill(20000);
  TDBGrid& grid = Show();
  const int visible = grid.VisibleRowCount();
  // The ring: the rows shown and one spare, plus the dataset's work and old-value buffers.
  EXPECT_LE(DataSet->PeakBuffers(), visible + 3);
  DataSet->GetRecordCalls = 0;
  DataSet->Last();
  EXPECT_LE(DataSet->GetRecordCalls, visible + 2);
  for (int i = 0; i < 10; ++i) QTest::keyClick(grid.View(), Qt::Key_PageUp);
  EXPECT_EQ(DataSet->RecNo(), 20000 - 10 * visible);
  EXPECT_EQ(grid.ScrollBar()->value(), 20000 - 10 * visible - 1);
  EXPECT_LE(DataSet->LiveBuffers(), visible + 3);
  EXPECT_EQ(grid.RowCount(), visible);

  // A taller grid asks for more rows, a shorter for fewer.
  Window->resize(400, 400);
  QApplication::processEvents();
  EXPECT_GT(grid.VisibleRowCount(), visible);
  EXPECT_EQ(grid.RowCount(), grid.VisibleRowCount());
  Window->resize(400, 120);
  QApplication::processEvents();
  EXPECT_LT(grid.VisibleRowCount(), visible);
  EXPECT_LE(DataSet->LiveBuffers(), grid.VisibleRowCount() + 3);
}

}  // namespace
}  // namespace korvel::platform
