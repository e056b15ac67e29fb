/*
 * Builds the item-type chooser in code at fixed pixel positions and turns its buttons into
 * operations on one dataset. The grid and the edit box share the data source given to BindData, so
 * the box edits the record that is current in the grid. Add and Edit reveal the edit area and put
 * the dataset into an editing state; the area's two buttons shrink the window again and post or
 * cancel. BindData must come before any handler that touches records, because they all reach the
 * dataset through Types(), which raises an error without one.
 */
#include "app/frm_start.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "app/pictures.h"
#include "platform/core/database_error.h"
#include "platform/qt/application.h"

namespace korvel::app {

using namespace platform;

namespace {

constexpr int ClientWidth = 313;

// The bar becomes the button's parent and so deletes it. A picture name with no matching resource
// makes Picture throw, which ends the window's construction.
QToolButton* ToolButton(QToolBar* bar, const char* name, const QString& caption, const QString& picture) {
  auto* button = new QToolButton(bar);
  button->setObjectName(QString::fromLatin1(name));
  button->setText(caption);
  button->setIcon(Picture(picture));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setFixedSize(58, 36);
  // The chooser's buttons are narrow: their captions take a pixel less to fit whole.
  QFont narrow = WindowFont();
  narrow.setPixelSize(10);
  button->setFont(narrow);
  bar->addWidget(button);
  return button;
}

}  // namespace

// Works from the available area, which leaves out task bars. Only the caption's height is added;
// side borders are not counted. With an area of 1920 x 1040 at 0,0, a 313 x 203 client and a frame
// of 27, the window goes to x = 1607 / 2 = 803, y = 810 / 2 = 405.
void CentreOnScreen(QWidget& window, int frameHeight) {
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  window.move(area.x() + (area.width() - window.width()) / 2,
              area.y() + (area.height() - window.height() - frameHeight) / 2);
}

// A size in pixels, not points, keeps text in step with the fixed pixel geometry whatever the
// screen's DPI.
QFont WindowFont() {
  QFont font = QApplication::font();
  font.setPixelSize(11);
  return font;
}

void StyleToolBar(QToolBar& bar) {
  bar.setMovable(false);
  bar.setIconSize(QSize(16, 16));
  bar.setStyleSheet(QStringLiteral("QToolButton { padding: 0px; margin: 0px; }"));
}

TfrmStart::TfrmStart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmStart"));
  setFont(WindowFont());
  setWindowTitle(QStringLiteral("Вещарь"));
  setWindowIcon(ProgramIcon());
  // A dialog border: the user cannot resize it; only the buttons change its height.
  // (A window, not a dialog: it is the program's main window and belongs in the task bar.)
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  // 230 - 27 leaves a client height of 203, so the edit area, which starts at y = 207, falls
  // outside it. EditHeight gives 277 - 27 = 250, exactly the area's bottom edge (207 + 43).
  SetHeight(BrowseHeight);

  DBGrid1 = new TDBGrid(this);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
  // The negative left edge lets the window clip the grid's first 13 pixels, while its right edge
  // still meets the client's: -13 + 326 = 313.
  DBGrid1->setGeometry(-13, -1, 326, 153);
  DBGrid1->SetOptions({dgTitles, dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs, dgRowSelect,
                       dgAlwaysShowSelection, dgConfirmDelete, dgCancelOnExit});
  connect(DBGrid1, &TDBGrid::DblClick, this, Guarded([this] { Choose(); }));

  ToolBar1 = new QToolBar(this);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setGeometry(0, 159, ClientWidth, 49);
  StyleToolBar(*ToolBar1);
  ToolButton1 = ToolButton(ToolBar1, "ToolButton1", QStringLiteral("Добавить"), QStringLiteral("add"));
  ToolButton2 = ToolButton(ToolBar1, "ToolButton2", QStringLiteral("Изменить"), QStringLiteral("edit"));
  ToolButton3 = ToolButton(ToolBar1, "ToolButton3", QStringLiteral("Удалить"), QStringLiteral("delete"));
  ToolButton4 = ToolButton(ToolBar1, "ToolButton4", QStringLiteral("Обновить"), QStringLiteral("refresh"));
  connect(ToolButton1, &QToolButton::clicked, this, Guarded([this] { AddClick(); }));
  connect(ToolButton2, &QToolButton::clicked, this, Guarded([this] { EditClick(); }));
  connect(ToolButton3, &QToolButton::clicked, this, Guarded([this] { DeleteClick(); }));
  connect(ToolButton4, &QToolButton::clicked, this, Guarded([this] { RefreshClick(); }));

  // Created after the tool bar, whose full width it overlaps, so it is stacked on top and gets the
  // clicks. The four tool buttons need 4 * 58 = 232 pixels, short of its left edge at 236.
  BitBtn1 = new QPushButton(Picture(QStringLiteral("yes")), QStringLiteral("Да"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry(236, 163, 68, 36);
  BitBtn1->setIconSize(QSize(20, 20));
  connect(BitBtn1, &QPushButton::clicked, this, Guarded([this] { Choose(); }));

  FramEdit = new QGroupBox(QStringLiteral("*"), this);
  FramEdit->setObjectName(QStringLiteral("FramEdit"));
  FramEdit->setGeometry(0, 207, ClientWidth, 43);
  QFont captionFont = FramEdit->font();
  captionFont.setPixelSize(24);
  FramEdit->setFont(captionFont);
  FramEdit->setVisible(false);
  // Only the caption is large; the controls inside keep the window's font.
  const QFont controlsFont = WindowFont();
  Label1 = new QLabel(QStringLiteral("Название"), FramEdit);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->move(8, 23);
  DBEdit1 = new TDBEdit(FramEdit);
  DBEdit1->setObjectName(QStringLiteral("DBEdit1"));
  DBEdit1->setGeometry(64, 17, 180, 21);
  DBEdit1->SetDataField("NameTip");
  Button1 = new QPushButton(QStringLiteral("Да"), FramEdit);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(245, 16, 33, 25);
  Button2 = new QPushButton(QStringLiteral("Нет"), FramEdit);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(277, 16, 33, 25);
  for (QWidget* control : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(DBEdit1),
                           static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2)})
    control->setFont(controlsFont);
  // The label has to be measured after its font is set, or its size would follow the large caption
  // font it inherited from the group box.
  Label1->adjustSize();
  connect(Button1, &QPushButton::clicked, this, Guarded([this] { SaveClick(); }));
  connect(Button2, &QPushButton::clicked, this, Guarded([this] { DiscardClick(); }));
}

void TfrmStart::BindData(TDataSource* types) {
  Types_ = types;
  DBGrid1->SetDataSource(types);
  DBEdit1->SetDataSource(types);
}

// Covers both an unbound window and a source without a dataset, so callers can use the reference
// unchecked.
TDataSet& TfrmStart::Types() const {
  if (!Types_ || !Types_->DataSet()) RaiseDatabaseError("Missing data source or dataset", {}, "frmStart");
  return *Types_->DataSet();
}

void TfrmStart::SetHeight(int outer) { setFixedSize(ClientWidth, outer - FrameHeight); }

// The catalog is shown before this window hides, so one of the two stays on screen throughout.
void TfrmStart::Choose() {
  if (Catalog_) Catalog_->show();
  hide();
}

// The edit box gets the focus before the insert, ready for typing the new name. The dataset call
// comes last, so if it throws, the edit area is already open.
void TfrmStart::AddClick() {
  FramEdit->setVisible(true);
  SetHeight(EditHeight);
  DBEdit1->setFocus();
  Types().Insert();
}

void TfrmStart::EditClick() {
  FramEdit->setVisible(true);
  SetHeight(EditHeight);
  Types().Edit();
}

// Any answer other than Yes, including closing the box, leaves the record alone.
void TfrmStart::DeleteClick() {
  if (MessageDlg(QStringLiteral("Удалить запись?"), mtConfirmation, {mbYes, mbNo}) == mrYes) Types().Delete();
}

void TfrmStart::RefreshClick() { Types().Refresh(); }

void TfrmStart::SaveClick() {
  // The height first: a post that fails leaves the record in edit mode with the area hidden.
  SetHeight(BrowseHeight);
  Types().Post();
}

void TfrmStart::DiscardClick() {
  SetHeight(BrowseHeight);
  Types().Cancel();
}

void TfrmStart::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centres on the first showing only; when the window is hidden and shown again, it stays where
  // the user moved it.
  if (Centred_) return;
  Centred_ = true;
  CentreOnScreen(*this, FrameHeight);
}

void TfrmStart::keyPressEvent(QKeyEvent* event) {
  // Esc is the window's cancel button, "Нет", while that can be reached.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && Button2->isVisible() &&
      Button2->isEnabled()) {
    // Going through click() emits the same signal as the mouse, so Esc takes the guarded path to
    // DiscardClick. Until Add or Edit first shows the edit area the button is not visible, and Esc
    // goes to the base class.
    Button2->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace korvel::app
