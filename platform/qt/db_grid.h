#pragma once
// The data grid: rows of a data source's dataset, one column per field. The grid is a thin
// window over the dataset: its rows are the records its data link holds (as many as fit on
// the screen), never the whole table; moving through it moves the dataset and a move of the
// dataset moves the selection. The scroll bar shows RecNo out of RecordCount when the dataset
// knows them.

#include <QColor>
#include <QFrame>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/data_link.h"
#include "platform/core/data_source.h"
#include "platform/core/set.h"

class QScrollBar;

namespace korvel::platform {

enum class TDBGridOption {
  dgEditing,            // typing in a cell edits its field
  dgTitles,             // a title row with the columns' captions
  dgIndicator,          // a column on the left marking the current record and its state
  dgColumnResize,       // the user may drag column widths
  dgColLines,           // lines between columns
  dgRowLines,           // lines between rows
  dgTabs,               // Tab moves between columns instead of out of the grid
  dgRowSelect,          // the whole current row is selected, not one cell
  dgAlwaysShowSelection,  // the selection stays visible while the grid has no focus
  dgConfirmDelete,      // Ctrl+Delete asks "Удалить запись?" first
  dgCancelOnExit,       // leaving the grid cancels a new record nothing was typed into
};
using TDBGridOptions = TSet<TDBGridOption>;
inline constexpr auto dgEditing = TDBGridOption::dgEditing;
inline constexpr auto dgTitles = TDBGridOption::dgTitles;
inline constexpr auto dgIndicator = TDBGridOption::dgIndicator;
inline constexpr auto dgColumnResize = TDBGridOption::dgColumnResize;
inline constexpr auto dgColLines = TDBGridOption::dgColLines;
inline constexpr auto dgRowLines = TDBGridOption::dgRowLines;
inline constexpr auto dgTabs = TDBGridOption::dgTabs;
inline constexpr auto dgRowSelect = TDBGridOption::dgRowSelect;
inline constexpr auto dgAlwaysShowSelection = TDBGridOption::dgAlwaysShowSelection;
inline constexpr auto dgConfirmDelete = TDBGridOption::dgConfirmDelete;
inline constexpr auto dgCancelOnExit = TDBGridOption::dgCancelOnExit;

//! The grid's options until set: editing, titles, indicator, resizing, lines, tabs, confirm
//! delete, cancel on exit.
inline constexpr TDBGridOptions DefaultDBGridOptions{
    dgEditing, dgTitles, dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs,
    dgConfirmDelete, dgCancelOnExit};

//! One column: a field by name and how it looks. Unset settings come from the field.
struct TDBGridColumn {
  std::string FieldName;
  std::optional<QString> Title;             // the field's DisplayLabel when unset
  std::optional<int> Width;                 // pixels; from the field's DisplayWidth when unset
  std::optional<TAlignment> Alignment;      // the field's Alignment when unset
  std::optional<QColor> Color;              // the cells' background; the grid's base when unset
  bool ReadOnly = false;
};

class TDBGridView;
class TDBGridModel;
class TDBGridDelegate;
class TIndicatorHeader;
class TGridDataLink;

class TDBGrid : public QFrame {
  Q_OBJECT

public:
  explicit TDBGrid(QWidget* parent = nullptr);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  //! Shows source's dataset (null: nothing).
  void SetDataSource(TDataSource* source);
  //! The dataset of the source, or null.
  TDataSet* DataSet() const;

  TDBGridOptions Options() const { return Options_; }
  void SetOptions(TDBGridOptions options);
  //! A read-only grid never edits, inserts or deletes.
  bool ReadOnly() const { return ReadOnly_; }
  void SetReadOnly(bool readOnly);

  //! The columns set by the program; empty: one per visible field, in field order.
  const std::vector<TDBGridColumn>& Columns() const { return Columns_; }
  void SetColumns(std::vector<TDBGridColumn> columns);
  //! Columns on the screen now (the set ones, or the default ones).
  int ColumnCount() const;
  //! The field column `column` shows (null when it names no field of the open dataset).
  TField* ColumnField(int column) const;
  QString ColumnTitle(int column) const;

  //! Records the grid shows at its height (the data link's BufferCount).
  int VisibleRowCount() const;
  //! The rows it shows now (<= VisibleRowCount) and which of them is the current record.
  int RowCount() const;
  int Row() const;
  //! The text of a shown cell (REQUIRES: row < RowCount(), column < ColumnCount()).
  QString CellText(int row, int column) const;
  //! The column of the current cell.
  int SelectedIndex() const;
  void SetSelectedIndex(int column);

  //! The table part of the grid (for tests: clicks and keys go here).
  QWidget* View() const;
  //! The rectangle of a cell in View() coordinates.
  QRect CellRect(int row, int column) const;
  QScrollBar* ScrollBar() const { return ScrollBar_; }

  //! Deletes the current record, asking first when dgConfirmDelete is set; true when deleted.
  bool DeleteRecord();

signals:
  //! A double click on a record (the program's "choose").
  void DblClick();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  friend class TGridDataLink;
  friend class TDBGridView;
  friend class TDBGridModel;
  friend class TDBGridDelegate;
  friend class TIndicatorHeader;

  // From the data link.
  void LinkActiveChanged();
  void LinkDataChanged();
  void LinkRecordChanged(TField* field);
  void LinkEditingChanged();

  // From the view.
  void KeyPressed(QKeyEvent* event, bool& handled);
  void CurrentRowChosen(int row);
  void FocusLeft();
  void Wheel(int steps);
  void ScrollAction(int action);

  //! Runs a dataset operation from a user's action; an exception goes to the error box.
  void Apply(const std::function<void()>& operation);
  QString CellText(int row, int column, bool forEditing) const;
  bool HasFocusInside() const;
  bool CellEditable(int column) const;
  void UpdateRowCount();
  void UpdateColumns();
  void UpdateSelection();
  void UpdateScrollBar();
  void ApplyOptions();
  bool CanEdit() const;
  int DefaultWidth(int column) const;

  std::unique_ptr<TGridDataLink> Link_;
  TDBGridModel* Model_ = nullptr;
  TDBGridView* View_ = nullptr;
  QScrollBar* ScrollBar_ = nullptr;
  TDBGridOptions Options_ = DefaultDBGridOptions;
  bool ReadOnly_ = false;
  std::vector<TDBGridColumn> Columns_;
  // The fields of the default columns (when Columns_ is empty), refreshed on layout changes.
  std::vector<TField*> Fields_;
  bool Syncing_ = false;
};

}  // namespace korvel::platform
