/*
 * Builds the catalog window in code and turns its buttons, pages and keys into calls on three data
 * sources. The constructor creates all widgets without data; BindData then connects them, and from
 * there on the handlers reach the datasets through Items, Borrower and AllBorrowers. AddClick or
 * EditClick opens the editor group and puts the item dataset into an editing state, which
 * SaveClick or CancelClick ends. The four searches share one routine and one progress bar. The
 * window is hidden when the user goes back to the chooser, and closing it closes the chooser as
 * well.
 */
#include "app/frm_main.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "app/frm_start.h"
#include "app/pictures.h"
#include "app/record_search.h"
#include "platform/core/database_error.h"
#include "platform/qt/application.h"
#include "platform/qt/data_control.h"
#include "platform/qt/message_box.h"

namespace korvel::app {

using namespace platform;

namespace {

// QWidget::resize takes a size without the window frame, so the frame's share is taken off the
// outer size here.
constexpr int ClientWidth = TfrmMain::OuterWidth - TfrmMain::FrameWidth;
constexpr int ClientHeight = TfrmMain::OuterHeight - TfrmMain::FrameHeight;

// Shared by DBGrid1, DBGrid2 and DBGrid3, so a change here alters all three.
const TDBGridOptions GridOptions{dgTitles,   dgIndicator,           dgColumnResize,  dgColLines,     dgRowLines, dgTabs,
                                 dgRowSelect, dgAlwaysShowSelection, dgConfirmDelete, dgCancelOnExit};

// The system's info colour: the background of tool tips.
QColor InfoColour() { return QToolTip::palette().color(QPalette::ToolTipBase); }

// Hands the same pointer back with its own type, so that a widget can be created, named and stored
// in one expression. Ownership does not change.
template <class T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// The label is placed by hand, so no layout will size it. A caller that changes the font
// afterwards has to call adjustSize again, as is done for Label9, Label11 and Label13, or the
// wider text would be cut off.
QLabel* LabelAt(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* label = Named(new QLabel(text, parent), name);
  label->move(x, y);
  label->adjustSize();
  return label;
}

// Sets just the field name. Which dataset the field is looked up in is decided later, when
// BindData gives the edit its data source.
TDBEdit* EditAt(QWidget* parent, const char* name, const char* field, int x, int y, int width) {
  auto* edit = Named(new TDBEdit(parent), name);
  edit->setGeometry(x, y, width, 21);
  edit->SetDataField(field);
  return edit;
}

QToolButton* ToolButton(QToolBar* bar, const char* name, const QString& caption, const QString& picture) {
  auto* button = Named(new QToolButton(bar), name);
  button->setText(caption);
  button->setIcon(Picture(picture));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setFixedSize(79, 36);
  QFont narrow = WindowFont();
  narrow.setPixelSize(10);
  button->setFont(narrow);
  bar->addWidget(button);
  return button;
}

// The borrower fields, under their labels, as wide as the window has room for them.
std::vector<TDBGridColumn> BorrowerColumns() {
  // Used by both DBGrid3 and DBGrid1, 820 pixels wide in all. NumMan is left out, as it is a link
  // value that the data module also marks as not visible.
  return {TDBGridColumn{"NameMan", {}, 200, {}, {}}, TDBGridColumn{"AdresMan", {}, 250, {}, {}},
          TDBGridColumn{"TelefonMan", {}, 130, {}, {}}, TDBGridColumn{"EMail", {}, 160, {}, {}},
          TDBGridColumn{"DataVydachi", {}, 80, {}, {}}};
}

// Passes the key presses that type a character to a handler before the edit sees them.
class TKeyPressFilter : public QObject {
public:
  // The parent owns the filter. Given the watched edit as parent, the filter lives exactly as long
  // as it is needed.
  TKeyPressFilter(QObject* parent, std::function<void()> handler) : QObject(parent), Handler(std::move(handler)) {}

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Keys without text, such as the arrows or Shift, go on without calling the handler. A key
    // that yields a control character does carry text and counts as typing.
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->text().isEmpty())
      return QObject::eventFilter(watched, event);
    // An exception must not travel through Qt's event dispatch, so it is reported and ended here.
    try {
      Handler();
    } catch (...) {
      ReportException();
      return true;  // a handler that failed swallows the key
    }
    // False lets the event go on to the edit, which receives the character after the handler has
    // prepared the dataset.
    return false;
  }

private:
  std::function<void()> Handler;
};

// Shown in Memo1. The text quotes pages and buttons by their captions, so a caption changed in one
// of the Build methods has to be changed here too.
const char* const AboutText =
    "Вещарь — каталог частной коллекции. В нём хранятся типы предметов, сами предметы "
    "с кодами и описаниями и сведения о том, кому и когда предмет выдан.\n"
    "\n"
    "Как пользоваться\n"
    "\n"
    "1. В окне выбора группы выберите тип предметов и нажмите «Да» (или дважды щёлкните "
    "по нему). Кнопки «Добавить», «Изменить», «Удалить» и «Обновить» правят список типов; "
    "название вводится внизу окна и сохраняется кнопкой «Да», «Нет» (или Esc) отменяет ввод.\n"
    "\n"
    "2. В окне каталога слева — предметы выбранного типа, справа — описание текущего "
    "предмета, ниже — кто его взял.\n"
    "\n"
    "3. На странице «Операции с записями» предметы добавляют, изменяют, удаляют и "
    "перечитывают; «Выбор группы» возвращает к списку типов. Изменения вносятся на странице "
    "«Редактор» и сохраняются кнопкой «Сохранить» (Enter), «Отменить» (Esc) отменяет их.\n"
    "\n"
    "4. Чтобы выдать предмет, нажмите «Изменить», отметьте «Взят», впишите имя, адрес, "
    "телефон, e-mail и дату выдачи (дд.мм.гггг) и нажмите «Сохранить». Чтобы принять предмет "
    "обратно, снимите отметку «Взят», подтвердите удаление должника и нажмите «Сохранить».\n"
    "\n"
    "5. На странице «Поиск» предмет ищут по названию или коду, должника — по дате выдачи или "
    "имени. Текст должен совпасть полностью; регистр букв имеет значение.\n"
    "\n"
    "6. На странице «Все должники» перечислены все, кто сейчас держит предметы.\n"
    "\n"
    "Каталог хранится в таблицах TipPredmeta, Predmety и Man, по умолчанию в папке ..\\DB "
    "(папка DB рядом с рабочей папкой программы); другую папку указывают параметром "
    "--catalog.";

}  // namespace

// The base class goes first because it toggles the box: OnMouseUp reads checkState and would
// otherwise see the state from before the click. As in the key filter, an exception from the
// handler is reported here and does not reach Qt.
void TMouseUpCheckBox::mouseReleaseEvent(QMouseEvent* event) {
  TDBCheckBox::mouseReleaseEvent(event);
  if (!OnMouseUp) return;
  try {
    OnMouseUp();
  } catch (...) {
    ReportException();
  }
}

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmMain"));
  setFont(WindowFont());
  setWindowTitle(QStringLiteral("Вещарь"));
  setWindowIcon(ProgramIcon());
  setWindowFlags(Qt::Window);
  resize(ClientWidth, ClientHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Creates Splitter1, Panel1 and DBGrid3, which the next three lines add to the layout, so it
  // must run before them.
  BuildTop();
  // The splitter alone has a stretch factor. The caption row, borrower grid and pages have fixed
  // heights of 17, 59 and 203, so it gets the client height less 279 pixels and takes up any
  // change in the window's height.
  layout->addWidget(Splitter1, 1);
  layout->addWidget(Panel1);
  layout->addWidget(DBGrid3);

  PageControl1 = Named(new QTabWidget(this), "PageControl1");
  PageControl1->setFixedHeight(203);
  PageControl1->setUsesScrollButtons(false);
  PageControl1->setIconSize(QSize(16, 16));
  // The pages start without a parent; addTab below makes the tab widget their owner. They must
  // exist before the Build methods fill them.
  TabEditor = Named(new QWidget, "TabSheet1");
  TabSearch = Named(new QWidget, "TabSheet2");
  TabRecords = Named(new QWidget, "TabSheet3");
  TabDebtors = Named(new QWidget, "TabSheet4");
  TabAbout = Named(new QWidget, "TabSheet5");
  PageControl1->addTab(TabEditor, Picture(QStringLiteral("editor")), QStringLiteral("Редактор"));
  PageControl1->addTab(TabSearch, Picture(QStringLiteral("search")), QStringLiteral("Поиск"));
  PageControl1->addTab(TabRecords, Picture(QStringLiteral("records")), QStringLiteral("Операции с записями"));
  PageControl1->addTab(TabDebtors, Picture(QStringLiteral("debtors")), QStringLiteral("Все должники"));
  PageControl1->addTab(TabAbout, Picture(QStringLiteral("about")), QStringLiteral("О программе"));
  layout->addWidget(PageControl1);
  BuildEditor();
  BuildSearch();
  BuildRecords();
  BuildDebtors();
  BuildAbout();
  PageControl1->setCurrentWidget(TabRecords);
}

void TfrmMain::BuildTop() {
  Splitter1 = Named(new QSplitter(Qt::Horizontal, this), "Splitter1");
  Splitter1->setHandleWidth(3);
  // Keeps the user from dragging either side down to nothing.
  Splitter1->setChildrenCollapsible(false);

  DBGrid2 = Named(new TDBGrid, "DBGrid2");
  DBGrid2->SetOptions(GridOptions);
  // The widths add up to 443 of the 473 pixels the grid gets in setSizes below. VziatPredm appears
  // as "Да" or "Нет", because the field's OnGetText in TDM::Build supplies the display text.
  DBGrid2->SetColumns({TDBGridColumn{"NamePredm", {}, 279, {}, {}},
                       TDBGridColumn{"KodPredm", {}, 92, TAlignment::taLeftJustify, {}},
                       TDBGridColumn{"VziatPredm", {}, 72, {}, InfoColour()}});
  Splitter1->addWidget(DBGrid2);

  Panel2 = Named(new QFrame, "Panel2");
  auto* panelLayout = new QVBoxLayout(Panel2);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panelLayout->setSpacing(0);
  Panel2Header = Named(new QLabel(QStringLiteral("Описание")), "Panel3");
  Panel2Header->setFrameShape(QFrame::Box);
  Panel2Header->setAlignment(Qt::AlignCenter);
  Panel2Header->setFixedHeight(21);
  panelLayout->addWidget(Panel2Header);
  DBMemo1 = Named(new TDBMemo, "DBMemo1");
  DBMemo1->setFrameShape(QFrame::NoFrame);
  DBMemo1->SetDataField("KommentPredm");
  panelLayout->addWidget(DBMemo1, 1);
  Splitter1->addWidget(Panel2);
  // Added width goes to the description on the right, while the item grid keeps its own.
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  // The 3 is the handle width set above, so the grid, the handle and the description together fill
  // ClientWidth.
  Splitter1->setSizes({473, ClientWidth - 473 - 3});

  Panel1 = Named(new QFrame(this), "Panel1");
  Panel1->setFixedHeight(17);
  auto* captionLayout = new QHBoxLayout(Panel1);
  captionLayout->setContentsMargins(0, 0, 0, 0);
  captionLayout->setSpacing(0);
  Label3 = Named(new QLabel(QStringLiteral("Кто взял ")), "Label3");
  // Right alignment and the trailing space in the caption make it run straight into the item name,
  // which DBText1 shows from pixel 456 on.
  Label3->setFixedWidth(456);
  Label3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  captionLayout->addWidget(Label3);
  DBText1 = Named(new TDBText, "DBText1");
  DBText1->SetDataField("NamePredm");
  QFont bold = DBText1->font();
  bold.setBold(true);
  DBText1->setFont(bold);
  captionLayout->addWidget(DBText1, 1);

  DBGrid3 = Named(new TDBGrid(this), "DBGrid3");
  DBGrid3->setFixedHeight(59);
  DBGrid3->SetOptions(GridOptions);
  DBGrid3->SetColumns(BorrowerColumns());
}

void TfrmMain::BuildEditor() {
  auto* layout = new QVBoxLayout(TabEditor);
  layout->setContentsMargins(0, 0, 0, 0);
  Frame1 = Named(new QGroupBox, "Frame1");
  layout->addWidget(Frame1);
  // Hidden until AddClick or EditClick. This also keeps Enter and Esc from saving or cancelling,
  // since keyPressEvent clicks a button only while it is visible.
  Frame1->setVisible(false);

  Label1 = LabelAt(Frame1, "Label1", QStringLiteral("Название"), 12, 18);
  DBEdit1 = EditAt(Frame1, "DBEdit1", "NamePredm", 80, 14, 300);
  Label2 = LabelAt(Frame1, "Label2", QStringLiteral("Код"), 12, 46);
  DBEdit2 = EditAt(Frame1, "DBEdit2", "KodPredm", 80, 42, 160);
  DBCheckBox1 = Named(new TMouseUpCheckBox(QStringLiteral("Взят"), Frame1), "DBCheckBox1");
  DBCheckBox1->SetDataField("VziatPredm");
  // These two words must match what the VziatPredm handler in TDM::Build returns for text that is
  // not for display.
  DBCheckBox1->SetValueChecked("True");
  DBCheckBox1->SetValueUnchecked("False");
  DBCheckBox1->SetCaptionLeft(true);
  DBCheckBox1->setGeometry(12, 72, 84, 21);
  DBCheckBox1->OnMouseUp = [this] { LentMouseUp(); };
  Button1 = Named(new QPushButton(QStringLiteral("Сохранить"), Frame1), "Button1");
  Button1->setGeometry(12, 108, 110, 30);
  // In a plain QWidget the default property does not make Enter press the button, as it would in a
  // QDialog; keyPressEvent does that here.
  Button1->setDefault(true);
  Button2 = Named(new QPushButton(QStringLiteral("Отменить"), Frame1), "Button2");
  Button2->setGeometry(130, 108, 110, 30);
  connect(Button1, &QPushButton::clicked, this, Guarded([this] { SaveClick(); }));
  connect(Button2, &QPushButton::clicked, this, Guarded([this] { CancelClick(); }));

  // The borrower's labels and edits are children of this group, so AddClick and EditClick hide or
  // show them all with one call.
  FramMan = Named(new QGroupBox(QStringLiteral("Кто взял"), Frame1), "FramMan");
  FramMan->setGeometry(400, 2, 440, 144);
  Label4 = LabelAt(FramMan, "Label4", QStringLiteral("Имя"), 10, 24);
  DBEdit3 = EditAt(FramMan, "DBEdit3", "NameMan", 90, 20, 340);
  Label5 = LabelAt(FramMan, "Label5", QStringLiteral("Адрес"), 10, 48);
  DBEdit4 = EditAt(FramMan, "DBEdit4", "AdresMan", 90, 44, 340);
  Label6 = LabelAt(FramMan, "Label6", QStringLiteral("Телефон"), 10, 72);
  DBEdit5 = EditAt(FramMan, "DBEdit5", "TelefonMan", 90, 68, 200);
  Label7 = LabelAt(FramMan, "Label7", QStringLiteral("E-mail"), 10, 96);
  DBEdit6 = EditAt(FramMan, "DBEdit6", "EMail", 90, 92, 340);
  Label8 = LabelAt(FramMan, "Label8", QStringLiteral("Когда взял"), 10, 120);
  DBEdit7 = EditAt(FramMan, "DBEdit7", "DataVydachi", 90, 116, 100);
  // Typing a name is what ties the borrower record to the item, so this edit alone gets the
  // filter. The edit is also the filter's parent and deletes it.
  DBEdit3->installEventFilter(new TKeyPressFilter(DBEdit3, [this] { BorrowerNameKeyPress(); }));
}

void TfrmMain::BuildSearch() {
  auto* layout = new QVBoxLayout(TabSearch);
  layout->setContentsMargins(0, 0, 0, 0);
  GroupBox1 = Named(new QGroupBox, "GroupBox1");
  layout->addWidget(GroupBox1);
  auto* boxLayout = new QVBoxLayout(GroupBox1);
  boxLayout->setContentsMargins(4, 4, 4, 4);
  auto* area = new QWidget;
  boxLayout->addWidget(area, 1);

  auto* left = Named(new QFrame(area), "Panel4");
  left->setFrameShape(QFrame::StyledPanel);
  left->setGeometry(4, 4, 170, 116);
  // The four buttons share one parent, which is enough for Qt to let only one of them be checked
  // at a time.
  optName = Named(new QRadioButton(QStringLiteral("Название"), left), "optName");
  optKod = Named(new QRadioButton(QStringLiteral("Код"), left), "optKod");
  optData = Named(new QRadioButton(QStringLiteral("Когда взял"), left), "optData");
  optMan = Named(new QRadioButton(QStringLiteral("Имя должника"), left), "optMan");
  // The buttons land at 8, 34, 60 and 86; the last ends at 108, inside the frame's height of 116.
  int y = 8;
  for (QRadioButton* option : {optName, optKod, optData, optMan}) {
    option->setGeometry(10, y, 150, 22);
    y += 26;
  }

  // Builds one search row and stores its edit and button in the members passed by reference. All
  // four rows get the same place, and ShowSearchRow decides which of them is seen.
  auto row = [area](const char* name, const char* editName, const char* buttonName, QLineEdit*& edit,
                    QPushButton*& button) {
    auto* panel = Named(new QFrame(area), name);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setGeometry(184, 4, 380, 44);
    edit = Named(new QLineEdit(panel), editName);
    edit->setGeometry(10, 11, 260, 22);
    button = Named(new QPushButton(Picture(QStringLiteral("search")), QStringLiteral("Искать"), panel), buttonName);
    button->setGeometry(278, 8, 92, 28);
    return panel;
  };
  framName = row("framName", "Edit1", "btnName", Edit1, btnName);
  framKod = row("framKod", "Edit2", "btnKod", Edit2, btnKod);
  framData = row("framData", "Edit3", "btnData", Edit3, btnData);
  framMan = row("framMan", "Edit4", "btnMan", Edit4, btnMan);
  connect(optName, &QRadioButton::clicked, this, [this] { ShowSearchRow(framName); });
  connect(optKod, &QRadioButton::clicked, this, [this] { ShowSearchRow(framKod); });
  connect(optData, &QRadioButton::clicked, this, [this] { ShowSearchRow(framData); });
  connect(optMan, &QRadioButton::clicked, this, [this] { ShowSearchRow(framMan); });
  connect(btnName, &QPushButton::clicked, this, Guarded([this] { SearchName(); }));
  connect(btnKod, &QPushButton::clicked, this, Guarded([this] { SearchCode(); }));
  connect(btnData, &QPushButton::clicked, this, Guarded([this] { SearchDate(); }));
  connect(btnMan, &QPushButton::clicked, this, Guarded([this] { SearchBorrower(); }));
  // setChecked does not emit clicked, so the matching row has to be shown by a call of its own.
  optName->setChecked(true);
  ShowSearchRow(framName);

  auto* right = Named(new QFrame(area), "Panel5");
  right->setFrameShape(QFrame::StyledPanel);
  right->setGeometry(574, 4, 262, 60);
  Label9 = LabelAt(right, "Label9", QStringLiteral("Внимание: "), 10, 8);
  QFont warning = Label9->font();
  warning.setBold(true);
  Label9->setFont(warning);
  QPalette red = Label9->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  Label9->setPalette(red);
  // LabelAt measured the text before the font became bold.
  Label9->adjustSize();
  Label10 = LabelAt(right, "Label10", QStringLiteral("Регистр имеет значение"), 10, 30);

  prgPoisk = Named(new QProgressBar, "prgPoisk");
  prgPoisk->setFixedHeight(17);
  prgPoisk->setTextVisible(false);
  prgPoisk->setRange(0, 100);
  prgPoisk->setValue(0);
  prgPoisk->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: 1px solid #808080; }"
                                         " QProgressBar::chunk { background-color: navy; }")
                              .arg(InfoColour().name()));
  boxLayout->addWidget(prgPoisk);
}

void TfrmMain::BuildRecords() {
  ToolBar1 = Named(new QToolBar(TabRecords), "ToolBar1");
  ToolBar1->setGeometry(0, 0, ClientWidth, 44);
  StyleToolBar(*ToolBar1);
  ToolButton1 = ToolButton(ToolBar1, "ToolButton1", QStringLiteral("Добавить"), QStringLiteral("add"));
  ToolButton2 = ToolButton(ToolBar1, "ToolButton2", QStringLiteral("Изменить"), QStringLiteral("edit"));
  ToolButton3 = ToolButton(ToolBar1, "ToolButton3", QStringLiteral("Удалить"), QStringLiteral("delete"));
  ToolButton4 = ToolButton(ToolBar1, "ToolButton4", QStringLiteral("Обновить"), QStringLiteral("refresh"));
  ToolBar1->addSeparator();
  ToolButton5 = ToolButton(ToolBar1, "ToolButton5", QStringLiteral("Выбор группы"), QStringLiteral("group"));
  connect(ToolButton1, &QToolButton::clicked, this, Guarded([this] { AddClick(); }));
  connect(ToolButton2, &QToolButton::clicked, this, Guarded([this] { EditClick(); }));
  connect(ToolButton3, &QToolButton::clicked, this, Guarded([this] { DeleteClick(); }));
  connect(ToolButton4, &QToolButton::clicked, this, Guarded([this] { RefreshClick(); }));
  connect(ToolButton5, &QToolButton::clicked, this, Guarded([this] { ChooseGroupClick(); }));
}

void TfrmMain::BuildDebtors() {
  auto* layout = new QVBoxLayout(TabDebtors);
  layout->setContentsMargins(0, 0, 0, 0);
  DBGrid1 = Named(new TDBGrid, "DBGrid1");
  DBGrid1->SetOptions(GridOptions);
  DBGrid1->SetColumns(BorrowerColumns());
  layout->addWidget(DBGrid1);
}

void TfrmMain::BuildAbout() {
  Image1 = Named(new QLabel(TabAbout), "Image1");
  Image1->setPixmap(ProgramIcon().pixmap(96, 96));
  Image1->setGeometry(12, 12, 96, 96);
  Label11 = LabelAt(TabAbout, "Label11", QStringLiteral("Вещарь"), 124, 10);
  QFont title(QStringLiteral("Arial"));
  title.setPixelSize(24);
  title.setBold(true);
  title.setItalic(true);
  Label11->setFont(title);
  Label11->adjustSize();
  Label12 = LabelAt(TabAbout, "Label12", QStringLiteral("Версия"), 124, 50);
  Label13 = LabelAt(TabAbout, "Label13", QStringLiteral("1.0"), 174, 50);
  QFont bold = Label13->font();
  bold.setBold(true);
  Label13->setFont(bold);
  Label13->adjustSize();
  Label14 = LabelAt(TabAbout, "Label14", QStringLiteral("Каталог предметов коллекции"), 124, 74);
  Label15 = LabelAt(TabAbout, "Label15", QStringLiteral("и тех, кто их взял"), 124, 92);
  Memo1 = Named(new QPlainTextEdit(TabAbout), "Memo1");
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setPlainText(QString::fromUtf8(AboutText));
  // Placed by hand from the starting width, with 16 pixels left free on the right; it does not
  // follow a later resize.
  Memo1->setGeometry(330, 6, ClientWidth - 330 - 16, 160);
}

// The sources are kept as plain pointers for the handlers and are not owned. The editor's five
// borrower edits share a source with DBGrid3 and so work on the record that is current there,
// while DBGrid1 has a source of its own.
void TfrmMain::BindData(TDataSource* items, TDataSource* borrower, TDataSource* allBorrowers) {
  Items_ = items;
  Borrower_ = borrower;
  AllBorrowers_ = allBorrowers;
  DBGrid2->SetDataSource(items);
  DBMemo1->SetDataSource(items);
  DBText1->SetDataSource(items);
  DBEdit1->SetDataSource(items);
  DBEdit2->SetDataSource(items);
  DBCheckBox1->SetDataSource(items);
  DBGrid3->SetDataSource(borrower);
  for (TDBEdit* edit : {DBEdit3, DBEdit4, DBEdit5, DBEdit6, DBEdit7}) edit->SetDataSource(borrower);
  DBGrid1->SetDataSource(allBorrowers);
}

// Both the source and its dataset are checked at each call, so a handler that runs before BindData
// ends in a database error instead of following a null pointer. Borrower and AllBorrowers keep the
// same rule.
TDataSet& TfrmMain::Items() const {
  if (!Items_ || !Items_->DataSet()) RaiseDatabaseError("Missing data source or dataset", {}, "frmMain");
  return *Items_->DataSet();
}

TDataSet& TfrmMain::Borrower() const {
  if (!Borrower_ || !Borrower_->DataSet()) RaiseDatabaseError("Missing data source or dataset", {}, "frmMain");
  return *Borrower_->DataSet();
}

TDataSet& TfrmMain::AllBorrowers() const {
  if (!AllBorrowers_ || !AllBorrowers_->DataSet()) RaiseDatabaseError("Missing data source or dataset", {}, "frmMain");
  return *AllBorrowers_->DataSet();
}

void TfrmMain::AddClick() {
  PageControl1->setCurrentWidget(TabEditor);
  Frame1->setVisible(true);
  // A new item is entered without a borrower. Lending goes through EditClick, which makes both of
  // these visible again.
  DBCheckBox1->setVisible(false);
  FramMan->setVisible(false);
  // A hidden widget cannot take the focus at once, so the page is switched and Frame1 shown first.
  DBEdit1->setFocus();
  Items().Insert();
}

// Puts only the item dataset into editing. The borrower's follows when a character is typed into
// the name, through BorrowerNameKeyPress.
void TfrmMain::EditClick() {
  PageControl1->setCurrentWidget(TabEditor);
  Frame1->setVisible(true);
  DBCheckBox1->setVisible(true);
  FramMan->setVisible(true);
  Items().Edit();
}

void TfrmMain::DeleteClick() {
  if (MessageDlg(QStringLiteral("Удалить запись?"), mtConfirmation, {mbYes, mbNo}) == mrYes) Items().Delete();
}

void TfrmMain::RefreshClick() { Items().Refresh(); }

// The chooser is shown before this window goes, so there is no moment with neither on the screen.
// This window is hidden, not closed, and keeps its state for the next time.
void TfrmMain::ChooseGroupClick() {
  if (Chooser_) Chooser_->show();
  hide();
}

void TfrmMain::SaveClick() {
  // The post first: when it fails, the editor stays open on the record being edited.
  Items().Post();
  PageControl1->setCurrentWidget(TabRecords);
  Frame1->setVisible(false);
}

// Both datasets are cancelled, because typing a borrower's name puts the second one into editing
// alongside the item.
void TfrmMain::CancelClick() {
  Items().Cancel();
  Borrower().Cancel();
  PageControl1->setCurrentWidget(TabRecords);
  Frame1->setVisible(false);
}

// Takes the state from the check box itself, which the base class has already toggled. Ticking it
// just enables the borrower edits; clearing it disables them and may go on to remove the borrower.
void TfrmMain::LentMouseUp() {
  const bool lent = DBCheckBox1->checkState() == Qt::Checked;
  for (TDBEdit* edit : {DBEdit3, DBEdit4, DBEdit5, DBEdit6, DBEdit7}) edit->setEnabled(lent);
  if (lent) return;
  // A positive NumMan is the sign that the item has a borrower record; without one no question is
  // asked. Answering no keeps the record, though the edits stay disabled.
  if (Borrower().FieldByName("NumMan").AsInteger() > 0 &&
      MessageDlg(QStringLiteral("Удалить должника?"), mtConfirmation, {mbYes, mbNo}) == mrYes)
    Borrower().Delete();
}

// Runs ahead of each typed character. Edit must come first, since a field can be assigned only
// while its dataset is being edited. With item number 7 current, NumMan becomes 7, and the link on
// NumPredm finds the borrower under that item; later characters assign the same number again.
void TfrmMain::BorrowerNameKeyPress() {
  Borrower().Edit();
  Borrower().FieldByName("NumMan").SetAsInteger(Items().FieldByName("NumPredm").AsInteger());
}

// The rows lie on top of each other, so showing one has to hide the other three.
void TfrmMain::ShowSearchRow(QFrame* row) {
  for (QFrame* each : {framName, framKod, framData, framMan}) each->setVisible(each == row);
}

// textOf turns a field's value into the text that is compared with the edit's content. The source
// is checked here because the callers pass the bare member, not the result of Items or
// AllBorrowers. A true value for borrowers brings up the page with the full list of borrowers.
void TfrmMain::Search(TDataSource* source, const std::string& fieldName,
                      const std::function<std::string(const TField&)>& textOf, QLineEdit* edit, bool borrowers) {
  if (!source || !source->DataSet()) RaiseDatabaseError("Missing data source or dataset", {}, "frmMain");
  // The callbacks run inside SearchRecords: Start receives the record count that sets the scale,
  // and Step moves the gauge on by one.
  TSearchProgress progress;
  progress.Start = [this](int count) {
    // A gauge of no records still has a range: a zero one would make it a busy indicator.
    prgPoisk->setRange(0, std::max(count, 1));
    prgPoisk->setValue(0);
  };
  // The window is not repainted per record; the gauge repaints itself at once, but only when
  // its bar grows visibly, so it is seen to move while the search runs.
  progress.Step = [this] { prgPoisk->setValue(prgPoisk->value() + 1); };
  const bool found = SearchRecords(*source->DataSet(), fieldName, textOf, FromQt(edit->text()), progress);
  // Comes before the message, so the borrower list is already in view when the user is told that
  // nothing was found.
  if (borrowers) PageControl1->setCurrentWidget(TabDebtors);
  if (!found) MessageDlg(QStringLiteral("Поиск не дал результатов."), mtInformation, {mbOK});
  // Reached once the message has been answered; the gauge is then empty for the next search.
  prgPoisk->setValue(0);
}

void TfrmMain::SearchName() { Search(Items_, "NamePredm", NameText, Edit1, false); }
// The code is compared as the text CodeText makes of it, not as a number, so the input has to
// match that text.
void TfrmMain::SearchCode() { Search(Items_, "KodPredm", CodeText, Edit2, false); }
// Both borrower searches go through the source bound to DBGrid1, not the one that DBGrid3 shows.
void TfrmMain::SearchDate() { Search(AllBorrowers_, "DataVydachi", DateText, Edit3, true); }
void TfrmMain::SearchBorrower() { Search(AllBorrowers_, "NameMan", NameText, Edit4, true); }

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The event comes at each show, also on the way back from the chooser. Centring just the first
  // time leaves the window where the user has moved it.
  if (Centred_) return;
  Centred_ = true;
  CentreOnScreen(*this, FrameHeight);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // The base class accepts the event, and the check below reads that result.
  QWidget::closeEvent(event);
  // Closing the catalog closes the chooser, the main window, which ends the program.
  if (event->isAccepted() && Chooser_) Chooser_->close();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
  // Enter is the default button, "Сохранить"; Esc the cancel button, "Отменить"; each while
  // the editor shows it.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  // Stays null for any other key, which then goes to the base class.
  QPushButton* button = nullptr;
  // Key_Enter is the key on the keypad and arrives with KeypadModifier, which is why that modifier
  // is masked out above. Ctrl+Enter or Shift+Enter is not plain and saves nothing here.
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) button = Button1;
  if (plain && event->key() == Qt::Key_Escape) button = Button2;
  // isVisible is false when another page is in front or Frame1 is hidden, so outside the editor
  // the key is passed on.
  if (button && button->isVisible() && button->isEnabled()) {
    // click goes through the connected slot, so the key takes the same guarded path as the mouse.
    button->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace korvel::app
