/*
 * Shows a window of a dataset's records in a table view and turns keys, clicks, the wheel and the
 * scroll bar into dataset moves and edits. Input does not move the records itself: the grid calls
 * the dataset, mostly through Apply, and the dataset's events come back through TGridDataLink to
 * refresh the model, then the selection, then the scroll bar. The model keeps just row and column
 * counts; cell text is read from the link when the view asks for it. Syncing_ marks the grid's own
 * changes to the view, so that they are not taken for the user's.
 */
#include "platform/qt/db_grid.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWheelEvent>

#include <algorithm>

#include "platform/core/field.h"
#include "platform/qt/application.h"
#include "platform/qt/message_box.h"

namespace korvel::platform {

// --- The link: the dataset's events, passed to the grid ----------------------------------------

class TGridDataLink : public TDataLink {
public:
  explicit TGridDataLink(TDBGrid& grid) : Grid_(grid) {}

protected:
  void ActiveChanged() override { Grid_.LinkActiveChanged(); }
  void DataSetChanged() override { Grid_.LinkDataChanged(); }
  // The distance is not used: after a scroll each row of the window may hold another record, so
  // all are shown anew.
  void DataSetScrolled(int) override { Grid_.LinkDataChanged(); }
  void LayoutChanged() override { Grid_.LinkActiveChanged(); }
  void RecordChanged(TField* field) override { Grid_.LinkRecordChanged(field); }
  void EditingChanged() override { Grid_.LinkEditingChanged(); }
  void UpdateData() override;

private:
  TDBGrid& Grid_;
};

// --- The model: the link's rows, nothing more ----------------------------------------------------

class TDBGridModel : public QAbstractTableModel {
public:
  explicit TDBGridModel(TDBGrid& grid) : QAbstractTableModel(&grid), Grid_(grid) {}

  // Qt expects the counts to change between the begin and end calls of a reset, insertion or
  // removal. These copies therefore answer for the model until Reset or SyncRows catches up with
  // the link.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : Rows_; }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : Columns_; }

  QVariant data(const QModelIndex& index, int role) const override {
    // The link may already hold fewer records than Rows_ says, so the row is checked against the
    // link itself.
    if (!index.isValid() || index.row() >= Grid_.Link_->RecordCount()) return {};
    const int column = index.column();
    switch (role) {
      case Qt::DisplayRole:
      case Qt::EditRole:
        return Grid_.CellText(index.row(), column, role == Qt::EditRole);
      case Qt::TextAlignmentRole: {
        // The column's own alignment wins, then the field's; a column with neither is set to the
        // left.
        TAlignment alignment = TAlignment::taLeftJustify;
        if (column < static_cast<int>(Grid_.Columns_.size()) && Grid_.Columns_[static_cast<std::size_t>(column)].Alignment)
          alignment = *Grid_.Columns_[static_cast<std::size_t>(column)].Alignment;
        else if (TField* field = Grid_.ColumnField(column))
          alignment = field->Alignment();
        const Qt::Alignment horizontal = alignment == TAlignment::taRightJustify ? Qt::AlignRight
                                         : alignment == TAlignment::taCenter     ? Qt::AlignHCenter
                                                                                 : Qt::AlignLeft;
        return QVariant::fromValue(horizontal | Qt::AlignVCenter);
      }
      case Qt::BackgroundRole:
        if (column < static_cast<int>(Grid_.Columns_.size()) && Grid_.Columns_[static_cast<std::size_t>(column)].Color)
          return *Grid_.Columns_[static_cast<std::size_t>(column)].Color;
        return {};
      default:
        return {};
    }
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || !index.isValid()) return false;
    TField* field = Grid_.ColumnField(index.column());
    // Only the current record is ever edited: the editor opens on it.
    if (!field || index.row() != Grid_.Link_->ActiveRecord()) return false;
    // Apply catches what SetText throws and reports it, so stored stays false for a value the
    // field refuses, and the view learns that nothing was written.
    bool stored = false;
    Grid_.Apply([&] {
      field->SetText(value.toString().toStdString());
      stored = true;
    });
    return stored;
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Editability is decided by column alone; setData is what turns away rows other than the
    // current one.
    if (index.isValid() && Grid_.CellEditable(index.column())) flags |= Qt::ItemIsEditable;
    return flags;
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return Grid_.ColumnTitle(section);
    return {};  // the indicator column is painted, not written
  }

  //! Columns and rows read again.
  void Reset() {
    // A reset makes the view forget its current cell and selection, so the caller has to set them
    // again, as UpdateColumns does through UpdateSelection.
    beginResetModel();
    Columns_ = Grid_.ColumnCount();
    Rows_ = Grid_.Link_->RecordCount();
    endResetModel();
  }

  //! The rows now in the link's window: added or removed at the end, the rest shown anew.
  void SyncRows() {
    // Rows are places in the window, not particular records, so it does not matter which record
    // came or went. Going from 10 rows to 12 inserts rows 10 and 11 at the end; going from 12 to 9
    // removes rows 9 to 11. The dataChanged that follows makes the remaining places show their new
    // records.
    const int rows = Grid_.Link_->RecordCount();
    if (rows > Rows_) {
      beginInsertRows({}, Rows_, rows - 1);
      Rows_ = rows;
      endInsertRows();
    } else if (rows < Rows_) {
      beginRemoveRows({}, rows, Rows_ - 1);
      Rows_ = rows;
      endRemoveRows();
    }
    RowsChanged(0, Rows_ - 1);
  }

  void RowsChanged(int first, int last) {
    // With no rows the caller passes 0 and -1, which ends here before an invalid index is made.
    if (first > last || Columns_ == 0) return;
    emit dataChanged(index(first, 0), index(last, Columns_ - 1));
  }

private:
  TDBGrid& Grid_;
  int Rows_ = 0;
  int Columns_ = 0;
};

// --- The indicator column --------------------------------------------------------------------

class TIndicatorHeader : public QHeaderView {
public:
  TIndicatorHeader(TDBGrid& grid, QWidget* parent) : QHeaderView(Qt::Vertical, parent), Grid_(grid) {
    setSectionsClickable(false);
    setHighlightSections(false);
    setSectionResizeMode(QHeaderView::Fixed);
  }

  QSize sizeHint() const override { return {IndicatorWidth, QHeaderView::sizeHint().height()}; }

protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
    // The style leaves the painter clipped to nothing; the mark is drawn on a painter of its own.
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    // Row() is -1 when there is no current record, which matches no section, so no mark is drawn.
    if (logicalIndex != Grid_.Row()) return;
    TDataSet* dataSet = Grid_.DataSet();
    if (!dataSet) return;
    painter->save();
    painter->setClipRect(rect);
    painter->setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette().color(QPalette::WindowText);
    const QPointF c = QRectF(rect).center();
    switch (dataSet->State()) {
      case dsEdit: {  // a text cursor: the record is being changed
        painter->setPen(QPen(ink, 1.5));
        painter->drawLine(QPointF(c.x(), c.y() - 5), QPointF(c.x(), c.y() + 5));
        painter->drawLine(QPointF(c.x() - 2, c.y() - 5), QPointF(c.x() + 2, c.y() - 5));
        painter->drawLine(QPointF(c.x() - 2, c.y() + 5), QPointF(c.x() + 2, c.y() + 5));
        break;
      }
      case dsInsert: {  // a star: a new record
        painter->setPen(QPen(ink, 1.5));
        // Three strokes make a six-pointed star. Each ray is 4.5 long from the centre, turned to
        // 90, 150 and 210 degrees, and pointAt(-1) extends it as far to the other side, so a
        // stroke is 9 long.
        for (int i = 0; i < 3; ++i) {
          QLineF ray(c, c + QPointF(0, 4.5));
          ray.setAngle(90 + 60.0 * i);
          painter->drawLine(QLineF(ray.pointAt(-1), ray.p2()));
        }
        break;
      }
      default: {  // a triangle: the current record
        painter->setPen(Qt::NoPen);
        painter->setBrush(ink);
        const QPointF points[] = {{c.x() - 2.5, c.y() - 4.5}, {c.x() + 2.5, c.y()}, {c.x() - 2.5, c.y() + 4.5}};
        painter->drawPolygon(points, 3);
        break;
      }
    }
    painter->restore();
  }

private:
  static constexpr int IndicatorWidth = 13;
  TDBGrid& Grid_;
};

// --- Cells: the lines the options ask for, the selection when it is to be seen -----------------

class TDBGridDelegate : public QStyledItemDelegate {
public:
  TDBGridDelegate(TDBGrid& grid, QObject* parent) : QStyledItemDelegate(parent), Grid_(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem cell(option);
    // An open cell editor counts as focus too, so the selection does not fade while the user types
    // in a cell.
    const bool focused = Grid_.HasFocusInside();
    if (!focused) {
      if (Grid_.Options_.Contains(dgAlwaysShowSelection)) {
        // Shown as strongly as with the focus: the user sees which record the buttons act on.
        cell.palette.setColor(QPalette::Inactive, QPalette::Highlight,
                              cell.palette.color(QPalette::Active, QPalette::Highlight));
        cell.palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                              cell.palette.color(QPalette::Active, QPalette::HighlightedText));
      } else {
        cell.state &= ~QStyle::State_Selected;
      }
    }
    cell.state &= ~QStyle::State_HasFocus;  // no dotted frame inside a selected row
    QStyledItemDelegate::paint(painter, cell, index);
    // The lines come after the cell, whose background would otherwise cover them. A cell draws
    // just its right and bottom edges, so neighbours do not double a line.
    painter->save();
    painter->setPen(option.palette.color(QPalette::Mid));
    const QRect r = option.rect;
    if (Grid_.Options_.Contains(dgColLines)) painter->drawLine(r.topRight(), r.bottomRight());
    if (Grid_.Options_.Contains(dgRowLines)) painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    // Remembered so that a post can fetch the text while the editor is still open; see
    // CommitOpenEditor.
    Editor_ = editor;
    EditorIndex_ = index;
    return editor;
  }

  //! Writes the open editor's text into its field (the dataset is about to post).
  void CommitOpenEditor(QAbstractItemModel* model) const {
    // This takes the same way as a normal commit, through the model's setData, but leaves the
    // editor open.
    if (Editor_ && EditorIndex_.isValid()) setModelData(Editor_, model, EditorIndex_);
  }

private:
  TDBGrid& Grid_;
  // Mutable because createEditor is const. The QPointer turns null when the view deletes the
  // editor, and the persistent index turns invalid when its row is removed or the model is reset,
  // so a stale pair is not committed.
  mutable QPointer<QWidget> Editor_;
  mutable QPersistentModelIndex EditorIndex_;
};


// --- The view: keys, clicks and the wheel go to the grid ----------------------------------------

class TDBGridView : public QTableView {
public:
  TDBGridView(TDBGrid& grid, QWidget* parent) : QTableView(parent), Grid_(grid) {}

  //! A cell's editor is open.
  bool Editing() const { return state() == EditingState; }

protected:
  void keyPressEvent(QKeyEvent* event) override {
    bool handled = false;
    // The grid sees the key first. What it leaves unhandled goes to the table, which moves between
    // columns or opens the cell editor.
    Grid_.KeyPressed(event, handled);
    if (handled) event->accept();
    else QTableView::keyPressEvent(event);
  }
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
    QTableView::currentChanged(current, previous);
    // A move within the row changes the selected column and leaves the dataset alone.
    if (current.isValid() && current.row() != previous.row()) Grid_.CurrentRowChosen(current.row());
  }
  void wheelEvent(QWheelEvent* event) override {
    // A usual wheel notch is 120 units. One notch away from the user gives 1 step and Wheel(-3),
    // three records back; towards the user it gives three forward.
    const int steps = event->angleDelta().y() / 120;
    if (steps != 0) Grid_.Wheel(-steps * 3);
    event->accept();
  }
  bool viewportEvent(QEvent* event) override {
    const bool result = QTableView::viewportEvent(event);
    // The viewport can change height while the grid does not, for instance when the titles or the
    // horizontal scroll bar appear, so the grid's own resizeEvent is not enough.
    if (event->type() == QEvent::Resize) Grid_.UpdateRowCount();
    return result;
  }
  void focusInEvent(QFocusEvent* event) override {
    QTableView::focusInEvent(event);
    // The delegate paints the selection by where the focus is, so gaining or losing it needs a
    // repaint.
    viewport()->update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QTableView::focusOutEvent(event);
    viewport()->update();
  }

private:
  TDBGrid& Grid_;
};

// Runs when the dataset wants pending text. It is defined down here because it needs the full view
// and delegate classes.
void TGridDataLink::UpdateData() {
  // Only an editor still open holds text the field has not got.
  if (!Grid_.View_ || !Grid_.View_->Editing()) return;
  if (auto* delegate = dynamic_cast<TDBGridDelegate*>(Grid_.View_->itemDelegate()))
    delegate->CommitOpenEditor(Grid_.Model_);
}

// --- The grid ----------------------------------------------------------------------------------

TDBGrid::TDBGrid(QWidget* parent) : QFrame(parent), Link_(std::make_unique<TGridDataLink>(*this)) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  auto* layout = new QHBoxLayout(this);
  const int frame = frameWidth();
  layout->setContentsMargins(frame, frame, frame, frame);
  layout->setSpacing(0);

  View_ = new TDBGridView(*this, this);
  View_->setFrameStyle(QFrame::NoFrame);
  View_->setVerticalHeader(new TIndicatorHeader(*this, View_));
  // The view's own bar would cover just the records in the window; ScrollBar_ stands for the whole
  // dataset.
  View_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  View_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  View_->setItemDelegate(new TDBGridDelegate(*this, View_));
  View_->setShowGrid(false);  // the delegate draws the lines the options ask for
  View_->setWordWrap(false);
  View_->setCornerButtonEnabled(false);
  View_->setSelectionMode(QAbstractItemView::SingleSelection);
  QHeaderView* titles = View_->horizontalHeader();
  titles->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  titles->setHighlightSections(false);
  titles->setSectionsClickable(false);
  titles->setStretchLastSection(false);
  const int rowHeight = fontMetrics().height() + 5;
  // The minimum is lowered along with the default, since a style's own minimum may be taller than
  // this row. UpdateRowCount divides by the default size, so rows have to keep this one height.
  View_->verticalHeader()->setMinimumSectionSize(rowHeight);
  View_->verticalHeader()->setDefaultSectionSize(rowHeight);
  layout->addWidget(View_);

  Model_ = new TDBGridModel(*this);
  View_->setModel(Model_);
  setFocusProxy(View_);
  connect(View_, &QAbstractItemView::doubleClicked, this, [this] { emit DblClick(); });

  ScrollBar_ = new QScrollBar(Qt::Vertical, this);
  ScrollBar_->setEnabled(false);
  layout->addWidget(ScrollBar_);
  // actionTriggered comes from the user's actions and not from setValue, so UpdateScrollBar does
  // not set off a move. At that moment the slider position is already new while the value is still
  // old, which is why ScrollAction reads sliderPosition.
  connect(ScrollBar_, &QAbstractSlider::actionTriggered, this, [this](int action) { ScrollAction(action); });

  // Focus passing between the view and its cell editor stays inside the grid; FocusLeft runs just
  // when it goes from inside to outside.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    const bool wasInside = old && isAncestorOf(old);
    const bool isInside = now && isAncestorOf(now);
    if (wasInside && !isInside) FocusLeft();
  });
  // Comes after setModel, because it ends in UpdateSelection, which needs both the model and the
  // selection model that setModel creates.
  ApplyOptions();
}

TDBGrid::~TDBGrid() {
  // The view and the link go before the rest, so that neither a focus change nor a dataset
  // event reaches a half-destroyed grid.
  disconnect(qApp, nullptr, this, nullptr);
  delete View_;
  // The link is still alive here, and its UpdateData tests View_ for null before using it.
  View_ = nullptr;
  Link_.reset();
}

TDataSource* TDBGrid::DataSource() const { return Link_->DataSource(); }

void TDBGrid::SetDataSource(TDataSource* source) {
  Link_->SetDataSource(source);
  // Fields_ holds pointers into the dataset, so the columns are rebuilt at once when the source is
  // taken away.
  if (!source) LinkActiveChanged();
}

// Null while the link is inactive, so callers treat a closed dataset just like none at all.
TDataSet* TDBGrid::DataSet() const { return Link_->Active() ? Link_->DataSet() : nullptr; }

void TDBGrid::SetOptions(TDBGridOptions options) {
  Options_ = options;
  ApplyOptions();
}

void TDBGrid::SetReadOnly(bool readOnly) {
  ReadOnly_ = readOnly;
  ApplyOptions();
}

void TDBGrid::ApplyOptions() {
  View_->horizontalHeader()->setVisible(Options_.Contains(dgTitles));
  View_->verticalHeader()->setVisible(Options_.Contains(dgIndicator));
  View_->horizontalHeader()->setSectionResizeMode(Options_.Contains(dgColumnResize) ? QHeaderView::Interactive
                                                                                    : QHeaderView::Fixed);
  View_->setTabKeyNavigation(Options_.Contains(dgTabs));
  View_->setSelectionBehavior(Options_.Contains(dgRowSelect) ? QAbstractItemView::SelectRows
                                                             : QAbstractItemView::SelectItems);
  // A double click is not among the triggers: it is passed on as DblClick and does not open an
  // editor.
  View_->setEditTriggers(Options_.Contains(dgEditing) && !ReadOnly_
                             ? QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed
                             : QAbstractItemView::NoEditTriggers);
  UpdateSelection();
  View_->viewport()->update();
}

void TDBGrid::SetColumns(std::vector<TDBGridColumn> columns) {
  Columns_ = std::move(columns);
  UpdateColumns();
}

int TDBGrid::ColumnCount() const {
  // With no columns set, the grid shows the dataset's visible fields, which UpdateColumns gathers
  // in Fields_.
  return Columns_.empty() ? static_cast<int>(Fields_.size()) : static_cast<int>(Columns_.size());
}

TField* TDBGrid::ColumnField(int column) const {
  if (column < 0 || column >= ColumnCount()) return nullptr;
  if (Columns_.empty()) return Fields_[static_cast<std::size_t>(column)];
  TDataSet* dataSet = DataSet();
  // Looked up by name on each call, so no field pointer is kept for a set column. The result is
  // null when the dataset is closed or has no such field.
  return dataSet ? dataSet->FindField(Columns_[static_cast<std::size_t>(column)].FieldName) : nullptr;
}

QString TDBGrid::ColumnTitle(int column) const {
  if (column < 0 || column >= ColumnCount()) return {};
  if (!Columns_.empty()) {
    const TDBGridColumn& set = Columns_[static_cast<std::size_t>(column)];
    if (set.Title) return *set.Title;
    if (TField* field = ColumnField(column)) return QString::fromStdString(field->DisplayLabel());
    return QString::fromStdString(set.FieldName);
  }
  return QString::fromStdString(Fields_[static_cast<std::size_t>(column)]->DisplayLabel());
}

int TDBGrid::VisibleRowCount() const { return Link_->BufferCount(); }
int TDBGrid::RowCount() const { return Link_->RecordCount(); }
// Gives -1 when the link is inactive or holds no rows; callers test for that before using it as a
// row.
int TDBGrid::Row() const { return Link_->Active() && RowCount() > 0 ? Link_->ActiveRecord() : -1; }

QString TDBGrid::CellText(int row, int column) const { return CellText(row, column, false); }

QString TDBGrid::CellText(int row, int column, bool forEditing) const {
  TField* field = ColumnField(column);
  if (!field || row < 0 || row >= Link_->RecordCount()) return {};
  try {
    // The field is not told which row is meant; the scope ties the read to it, so it has to live
    // until the text is taken.
    TActiveRecordScope scope(*Link_, row);
    return QString::fromStdString(forEditing ? field->Text() : field->DisplayText());
  } catch (...) {
    return {};  // a value that cannot be shown leaves its cell empty rather than stop painting
  }
}

// With no current cell the view reports column -1, which is given out as column 0.
int TDBGrid::SelectedIndex() const { return std::max(0, View_->currentIndex().column()); }

void TDBGrid::SetSelectedIndex(int column) {
  if (column < 0 || column >= ColumnCount()) return;
  const int row = std::max(0, Row());
  // The row is the dataset's own current one, so selecting the cell changes the column without
  // moving the dataset.
  if (row < Model_->rowCount()) View_->setCurrentIndex(Model_->index(row, column));
}

QWidget* TDBGrid::View() const { return View_; }

QRect TDBGrid::CellRect(int row, int column) const { return View_->visualRect(Model_->index(row, column)); }

bool TDBGrid::HasFocusInside() const {
  QWidget* focus = QApplication::focusWidget();
  return focus && (focus == View_ || View_->isAncestorOf(focus));
}

bool TDBGrid::CanEdit() const {
  TDataSet* dataSet = DataSet();
  return Options_.Contains(dgEditing) && !ReadOnly_ && dataSet && dataSet->CanModify();
}

bool TDBGrid::CellEditable(int column) const {
  if (!CanEdit()) return false;
  if (column < static_cast<int>(Columns_.size()) && Columns_[static_cast<std::size_t>(column)].ReadOnly) return false;
  TField* field = ColumnField(column);
  return field && field->CanModify();
}

bool TDBGrid::DeleteRecord() {
  TDataSet* dataSet = DataSet();
  // dgEditing is not asked for here, so a grid without cell editing can still delete; ReadOnly_
  // forbids it. Errors from Delete go to the caller, and KeyPressed catches them with Apply.
  if (!dataSet || ReadOnly_ || !dataSet->CanModify() || dataSet->IsEmpty()) return false;
  if (Options_.Contains(dgConfirmDelete) &&
      MessageDlg(QStringLiteral("Удалить запись?"), mtConfirmation, {mbYes, mbNo}) != mrYes)
    return false;
  dataSet->Delete();
  return true;
}

void TDBGrid::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  UpdateRowCount();
}

// Runs a dataset operation called from a Qt event and reports its exceptions here, since they must
// not pass through Qt's event handling.
void TDBGrid::Apply(const std::function<void()>& operation) {
  try {
    operation();
  } catch (...) {
    ReportException();
  }
  // Done after a failure too: if the dataset refused to move, the view's current row goes back to
  // the dataset's.
  UpdateSelection();
}

void TDBGrid::UpdateRowCount() {
  const int rowHeight = std::max(1, View_->verticalHeader()->defaultSectionSize());
  // Just whole rows count: a viewport 215 high with rows of 21 gives 10. At least one row is kept,
  // however low the grid, so there is room for the current record.
  const int rows = std::max(1, View_->viewport()->height() / rowHeight);
  if (rows == Link_->BufferCount()) return;
  try {
    Link_->SetBufferCount(rows);
  } catch (...) {
    ReportException();
  }
  LinkDataChanged();
}

int TDBGrid::DefaultWidth(int column) const {
  const QFontMetrics metrics = fontMetrics();
  const QFontMetrics titleMetrics = View_->horizontalHeader()->fontMetrics();
  // The wider of title and contents, at most 800. A title 60 wide needs 72; a field of 20
  // characters averaging 7 needs 148, so the column gets 148.
  int width = titleMetrics.horizontalAdvance(ColumnTitle(column)) + 12;
  if (TField* field = ColumnField(column))
    width = std::max(width, field->DisplayWidth() * metrics.averageCharWidth() + 8);
  return std::min(width, 800);
}

void TDBGrid::UpdateColumns() {
  Fields_.clear();
  if (TDataSet* dataSet = DataSet(); dataSet && Columns_.empty()) {
    for (int i = 0; i < dataSet->FieldCount(); ++i)
      if (dataSet->Fields()[i].Visible()) Fields_.push_back(&dataSet->Fields()[i]);
  }
  // The reset comes before the widths, as a width can be set just for a column the header already
  // has. Widths the user dragged are replaced here.
  Model_->Reset();
  for (int column = 0; column < ColumnCount(); ++column) {
    const bool set = column < static_cast<int>(Columns_.size()) && Columns_[static_cast<std::size_t>(column)].Width;
    View_->setColumnWidth(column, set ? *Columns_[static_cast<std::size_t>(column)].Width : DefaultWidth(column));
  }
  UpdateSelection();
  UpdateScrollBar();
}

void TDBGrid::UpdateSelection() {
  // setCurrentIndex below calls back through currentChanged into CurrentRowChosen. Syncing_ makes
  // that call return, or the grid's own update would move the dataset as a click does.
  if (Syncing_) return;
  Syncing_ = true;
  const int row = Row();
  if (row >= 0 && row < Model_->rowCount() && Model_->columnCount() > 0) {
    // The user's column is kept across record moves, and clamped for when there was no current
    // cell (-1) or there are now fewer columns.
    const int column = std::clamp(View_->currentIndex().column(), 0, Model_->columnCount() - 1);
    const QModelIndex index = Model_->index(row, column);
    QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect;
    if (Options_.Contains(dgRowSelect)) flags |= QItemSelectionModel::Rows;
    View_->selectionModel()->setCurrentIndex(index, flags);
  } else {
    View_->selectionModel()->clear();
  }
  Syncing_ = false;
  View_->verticalHeader()->viewport()->update();
}

void TDBGrid::UpdateScrollBar() {
  TDataSet* dataSet = DataSet();
  Syncing_ = true;
  if (!dataSet || dataSet->IsEmpty()) {
    ScrollBar_->setRange(0, 0);
    ScrollBar_->setEnabled(false);
  } else if (dataSet->State() != dsInsert) {
    // An insert does not get here: the bar stays where it was while the new record is being
    // entered.
    int count = -1, recNo = -1;
    try {
      count = dataSet->RecordCount();
      recNo = dataSet->RecNo();
    } catch (...) {
      count = recNo = -1;  // an unknown position is shown as such
    }
    ScrollBar_->setEnabled(true);
    if (count > 0 && recNo > 0) {
      // The bar counts from 0 and RecNo from 1: record 10 of 50 gives the range 0 to 49 and the
      // value 9.
      ScrollBar_->setRange(0, count - 1);
      ScrollBar_->setPageStep(std::max(1, VisibleRowCount()));
      ScrollBar_->setValue(recNo - 1);
    } else {
      // Without positions the bar tells only the start, the middle or the end.
      ScrollBar_->setRange(0, 2);
      ScrollBar_->setPageStep(1);
      ScrollBar_->setValue(dataSet->Bof() ? 0 : dataSet->Eof() ? 2 : 1);
    }
  }
  Syncing_ = false;
}

void TDBGrid::LinkActiveChanged() {
  // The columns go first, as their reset also reads the rows again. UpdateRowCount then fits the
  // link's window to the viewport, and refreshes the rows if the size changed.
  UpdateColumns();
  UpdateRowCount();
}

void TDBGrid::LinkDataChanged() {
  // The rows go first: UpdateSelection checks the current row against the model's count and would
  // clear the selection if a new row were not there yet.
  Model_->SyncRows();
  UpdateSelection();
  UpdateScrollBar();
}

void TDBGrid::LinkRecordChanged(TField*) {
  const int row = Row();
  if (row >= 0) Model_->RowsChanged(row, row);
  View_->verticalHeader()->viewport()->update();
}

void TDBGrid::LinkEditingChanged() {
  View_->verticalHeader()->viewport()->update();
  UpdateScrollBar();
}

void TDBGrid::KeyPressed(QKeyEvent* event, bool& handled) {
  TDataSet* dataSet = DataSet();
  if (!dataSet) return;
  const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
  const auto move = [&](const std::function<void()>& operation) {
    // Set before the operation runs, so the table does not move its own cursor as well, even when
    // the dataset refuses.
    handled = true;
    Apply(operation);
  };
  switch (event->key()) {
    case Qt::Key_Up: return move([&] { dataSet->Prior(); });
    case Qt::Key_Down: return move([&] { dataSet->Next(); });
    case Qt::Key_PageUp: return move([&] { dataSet->MoveBy(-VisibleRowCount()); });
    case Qt::Key_PageDown: return move([&] { dataSet->MoveBy(VisibleRowCount()); });
    case Qt::Key_Home:
      // Without Ctrl or row selection the key is left to the table, which goes to the first cell
      // of the row; End works the same way for the last.
      if (ctrl || Options_.Contains(dgRowSelect)) move([&] { dataSet->First(); });
      return;
    case Qt::Key_End:
      if (ctrl || Options_.Contains(dgRowSelect)) move([&] { dataSet->Last(); });
      return;
    case Qt::Key_Insert:
      if (!ctrl && CanEdit()) move([&] { dataSet->Insert(); });
      return;
    case Qt::Key_Delete:
      if (ctrl) move([&] { DeleteRecord(); });
      return;
    case Qt::Key_Escape:
      // In any other state Escape stays unhandled and is passed on to the view.
      if (dataSet->State() == dsEdit || dataSet->State() == dsInsert) move([&] { dataSet->Cancel(); });
      return;
    default:
      break;
  }
  // Typing starts the edit before the editor opens, as the dataset must be told first; a
  // record or field that cannot change swallows the key.
  const QString text = event->text();
  if (!text.isEmpty() && text.at(0).isPrint() && !ctrl && Options_.Contains(dgEditing) && !ReadOnly_) {
    if (!CellEditable(SelectedIndex())) {
      handled = true;
      QApplication::beep();
      return;
    }
    bool editing = false;
    // On success the key stays unhandled on purpose: it goes on to the view, whose AnyKeyPressed
    // trigger opens the editor with it. If Edit fails or throws, editing stays false and the key
    // stops here.
    Apply([&] { editing = Link_->Edit(); });
    if (!editing) handled = true;
  }
}

void TDBGrid::CurrentRowChosen(int row) {
  if (Syncing_) return;
  TDataSet* dataSet = DataSet();
  if (!dataSet) return;
  // Both rows are places in the window, so their difference is the number of records to move: a
  // click on row 5 with row 2 current gives MoveBy(3).
  const int distance = row - Link_->ActiveRecord();
  if (distance != 0) Apply([&] { dataSet->MoveBy(distance); });
}

void TDBGrid::FocusLeft() {
  View_->viewport()->update();
  TDataSet* dataSet = DataSet();
  if (!dataSet || !Options_.Contains(dgCancelOnExit)) return;
  // Just a new record nobody has typed into is dropped; one with changes stays in insert mode.
  if (dataSet->State() == dsInsert && !dataSet->Modified()) Apply([&] { dataSet->Cancel(); });
}

void TDBGrid::Wheel(int steps) {
  if (TDataSet* dataSet = DataSet()) Apply([&] { dataSet->MoveBy(steps); });
}

void TDBGrid::ScrollAction(int action) {
  TDataSet* dataSet = DataSet();
  if (!dataSet || Syncing_) return;
  const int position = ScrollBar_->sliderPosition();
  // A maximum of 2 can mean the start, middle and end scale or a dataset of exactly three records,
  // so RecNo settles which it is.
  const bool positions = ScrollBar_->maximum() != 2 || dataSet->RecNo() > 0;
  Apply([&] {
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd: dataSet->Next(); break;
      case QAbstractSlider::SliderSingleStepSub: dataSet->Prior(); break;
      case QAbstractSlider::SliderPageStepAdd: dataSet->MoveBy(VisibleRowCount()); break;
      case QAbstractSlider::SliderPageStepSub: dataSet->MoveBy(-VisibleRowCount()); break;
      case QAbstractSlider::SliderToMinimum: dataSet->First(); break;
      case QAbstractSlider::SliderToMaximum: dataSet->Last(); break;
      case QAbstractSlider::SliderMove:
        // The bar's 9 is record 10. On the three-step scale the ends go to the first or last
        // record, and the middle names no record, so nothing moves.
        if (positions) dataSet->SetRecNo(position + 1);
        else if (position == 0) dataSet->First();
        else if (position == 2) dataSet->Last();
        break;
      default: break;
    }
  });
  // Puts the slider where the dataset really is, which matters when the move was refused or the
  // slider was left in the middle.
  UpdateScrollBar();
}

}  // namespace korvel::platform
