// A window of the controls together, as the catalog window uses them, saved as pictures for
// a visual check (db_controls_browse.png, db_controls_edit.png beside the test program).
#include "platform/qt/db_check_box.h"
#include "platform/qt/db_edit.h"
#include "platform/qt/db_grid.h"
#include "platform/qt/db_memo.h"
#include "platform/qt/db_text.h"
#include "platform/qt/widget_png.h"

#include "platform_qt/data_controls_fixture.h"

#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSet>
#include <QTableView>

namespace korvel::platform {
namespace {

using DataControlsWindowTest = DataControlTest;

// Counts the distinct colours in area, a rough measure of whether something is drawn there: a flat
// cell gives 1, a mark on it gives more. QRect's bottom() and right() are the last row and column
// inside the rectangle, hence the <= in both loops. The area must lie within the image.
int ColoursIn(const QImage& image, const QRect& area) {
  QSet<QRgb> colours;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) colours.insert(image.pixel(x, y));
  return colours.size();
}

// All the controls share one TDataSource, so a single move or edit in the dataset has to reach the
// grid, the memo, the text, the edits and the check box alike.
TEST_F(DataControlsWindowTest, TheCatalogControlsDrawTheirTitlesIndicatorAndCyrillicText) {
  DataSet->AddColumn("NamePredm", ftString, 50);
  DataSet->AddColumn("KodPredm", ftLargeint);
  DataSet->AddColumn("VziatPredm", ftBoolean);
  DataSet->AddColumn("KommentPredm", ftMemo);
  const char* names[] = {"Ваза синяя", "Кувшин глиняный", "Самовар тульский", "Часы с кукушкой",
                         "Марка «Гагарин»", "Значок ГТО"};
  // Codes run from 1000 to 1005 and the flag alternates, beginning with true at i = 0, so both of
  // its values appear in the grid.
  for (int i = 0; i < 6; ++i)
    DataSet->AddRow({names[i], 1000 + i, i % 2 == 0, "Описание предмета\r\nвторая строка"});
  DataSet->Open();
  DataSet->FieldByName("NamePredm").SetDisplayLabel("Название");
  DataSet->FieldByName("KodPredm").SetDisplayLabel("Код");
  DataSet->FieldByName("VziatPredm").SetDisplayLabel("Взят");
  DataSet->FieldByName("KommentPredm").SetVisible(false);

  Window->setWindowTitle(QStringLiteral("Вещарь"));
  auto* top = new QHBoxLayout;
  auto* grid = new TDBGrid(Window.get());
  grid->SetOptions({dgTitles, dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs, dgRowSelect,
                    dgAlwaysShowSelection, dgConfirmDelete, dgCancelOnExit});
  // Each entry gives the field, title, width, alignment and colour, and an empty part leaves the
  // default. The titles are empty, so they come from the display labels set above: the first
  // column reads "Название" and is 179 wide.
  grid->SetColumns({{"NamePredm", {}, 179, {}, {}},
                    {"KodPredm", {}, {}, TAlignment::taLeftJustify, {}},
                    {"VziatPredm", {}, {}, {}, QApplication::palette().color(QPalette::ToolTipBase)}});
  grid->SetDataSource(Source.get());
  top->addWidget(grid, 3);
  auto* description = new TDBMemo(Window.get());
  description->SetDataSource(Source.get());
  description->SetDataField("KommentPredm");
  top->addWidget(description, 2);
  // Inserted at 0, 1 and 2, the three parts stand above Other, which the fixture has already put
  // into the layout.
  Layout->insertLayout(0, top);

  auto* caption = new QHBoxLayout;
  caption->addWidget(new QLabel(QStringLiteral("Кто взял "), Window.get()), 0, Qt::AlignRight);
  auto* who = new TDBText(Window.get());
  who->SetDataSource(Source.get());
  who->SetDataField("NamePredm");
  QFont bold = who->font();
  bold.setBold(true);
  who->setFont(bold);
  caption->addWidget(who, 1);
  Layout->insertLayout(1, caption);

  auto* form = new QFormLayout;
  auto* name = new TDBEdit(Window.get());
  name->SetDataSource(Source.get());
  name->SetDataField("NamePredm");
  form->addRow(QStringLiteral("Название"), name);
  auto* code = new TDBEdit(Window.get());
  code->SetDataSource(Source.get());
  code->SetDataField("KodPredm");
  form->addRow(QStringLiteral("Код"), code);
  auto* lent = new TDBCheckBox(QStringLiteral("Взят"), Window.get());
  lent->SetDataSource(Source.get());
  lent->SetDataField("VziatPredm");
  lent->SetCaptionLeft(true);
  // The empty label keeps the check box in the column of the edits; its caption belongs to the box
  // itself.
  form->addRow(QString(), lent);
  Layout->insertLayout(2, form);
  Other->hide();

  Window->resize(620, 420);
  Window->show();
  Window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
  grid->setFocus();
  // Makes row 1 the current one, so the indicator has to have followed the dataset and not merely
  // stand at the top.
  DataSet->Next();
  QApplication::processEvents();

  auto* view = static_cast<QTableView*>(grid->View());
  for (int c = 0; c < grid->ColumnCount(); ++c) {
    // Sets 6 pixels of the column aside, so the title must fit with room to spare.
    EXPECT_GE(view->columnWidth(c) - 6, view->horizontalHeader()->fontMetrics().horizontalAdvance(grid->ColumnTitle(c)))
        << grid->ColumnTitle(c).toStdString();
  }
  EXPECT_EQ(who->text(), QStringLiteral("Кувшин глиняный"));
  EXPECT_EQ(grid->RowCount(), 6);

  const QString browse = QDir::current().filePath(QStringLiteral("db_controls_browse.png"));
  SaveWidgetPng(*Window, browse);
  // Read back from the disk, so the colour checks look at what was really saved, and a failed save
  // or load stops the test here.
  const QImage picture(browse, "PNG");
  ASSERT_FALSE(picture.isNull());
  // The indicator marks the current row: its cell has more than the header's colours.
  const QRect row = grid->CellRect(1, 0);
  // The indicator stands in the vertical header, left of the viewport, so the row's top is mapped
  // into window coordinates and the header's width is taken off. The inset of 2 pixels on each
  // side keeps the borders out: a header 20 wide would give a strip 16 wide.
  const QPoint origin = view->viewport()->mapTo(Window.get(), QPoint(0, row.top()));
  const QRect indicator(origin.x() - view->verticalHeader()->width() + 2, origin.y() + 2,
                        view->verticalHeader()->width() - 4, row.height() - 4);
  // Two rows below the current row 1 is row 3, which exists among the six and bears no mark.
  const QRect plain(indicator.translated(0, row.height() * 2));
  EXPECT_GT(ColoursIn(picture, indicator), ColoursIn(picture, plain));

  // Typing in the edit puts the record into edit mode; the indicator says so.
  Focus(*name);
  // Selected first, so that the typing replaces the old name instead of adding to it.
  name->selectAll();
  TypeText(QStringLiteral("Кувшин расписной"));
  EXPECT_EQ(DataSet->State(), dsEdit);
  SaveWidgetPng(*Window, QDir::current().filePath(QStringLiteral("db_controls_edit.png")));
  // The focus is still in the edit, so Post itself has to fetch the typed text. The grid then
  // shows it in row 1.
  DataSet->Post();
  EXPECT_EQ(grid->CellText(1, 0), QStringLiteral("Кувшин расписной"));
}

}  // namespace
}  // namespace korvel::platform
