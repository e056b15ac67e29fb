#pragma once
// TfrmStart: the item-type chooser, the program's main window. Lists the item types, adds,
// renames, deletes and re-reads them, and opens the catalog window for the chosen one. The
// edit area lies below the client area and is seen only while the window is made taller.

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include "platform/core/data_source.h"
#include "platform/qt/db_edit.h"
#include "platform/qt/db_grid.h"
#include "platform/qt/message_box.h"

namespace korvel::app {

class TfrmStart : public QWidget {
  Q_OBJECT

public:
  //! The window's height with its caption and border: browsing, and with the edit area shown.
  static constexpr int BrowseHeight = 230;
  static constexpr int EditHeight = 277;
  //! What the caption and border add to the client area's height.
  static constexpr int FrameHeight = 27;

  explicit TfrmStart(QWidget* parent = nullptr);

  //! The data module's source of item types; the controls show it from now on.
  void BindData(platform::TDataSource* types);
  //! The catalog window that "choose" shows.
  void SetCatalogWindow(QWidget* catalog) { Catalog_ = catalog; }

  //! The outer height (client area + FrameHeight), and setting it.
  int Height() const { return height() + FrameHeight; }
  void SetHeight(int outer);

  // The handlers, one per user action.
  void Choose();
  void AddClick();
  void EditClick();
  void DeleteClick();
  void RefreshClick();
  void SaveClick();
  void DiscardClick();

  platform::TDBGrid* DBGrid1;
  QToolBar* ToolBar1;
  QToolButton* ToolButton1;
  QToolButton* ToolButton2;
  QToolButton* ToolButton3;
  QToolButton* ToolButton4;
  QPushButton* BitBtn1;
  QGroupBox* FramEdit;
  QLabel* Label1;
  platform::TDBEdit* DBEdit1;
  QPushButton* Button1;
  QPushButton* Button2;
  //! What BitBtn1 would close a modal window with.
  static constexpr platform::TModalResult BitBtn1ModalResult = platform::mrYes;

protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  platform::TDataSet& Types() const;

  platform::TDataSource* Types_ = nullptr;
  QWidget* Catalog_ = nullptr;
  bool Centred_ = false;
};

//! Moves a window to the middle of its screen (its outer size counted).
void CentreOnScreen(QWidget& window, int frameHeight);
//! The windows' font: 11 pixels, the size their layouts are measured for.
QFont WindowFont();
//! Tool buttons with their caption under the picture, as narrow as the windows have them.
void StyleToolBar(QToolBar& bar);

}  // namespace korvel::app
