#pragma once
// TfrmMain: the catalog window for the chosen item type. The items with their descriptions
// and borrowers above; below, the pages: the editor, the searches, the record operations, the
// list of everybody who holds an item, and the page about the program.

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/core/data_source.h"
#include "platform/qt/db_check_box.h"
#include "platform/qt/db_edit.h"
#include "platform/qt/db_grid.h"
#include "platform/qt/db_memo.h"
#include "platform/qt/db_text.h"

namespace korvel::app {

//! The data check box that also reports the mouse button's release, after its own click.
class TMouseUpCheckBox : public platform::TDBCheckBox {
public:
  using TDBCheckBox::TDBCheckBox;
  std::function<void()> OnMouseUp;

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TfrmMain : public QWidget {
  Q_OBJECT

public:
  //! The window's outer size, and what its caption and borders take of it.
  static constexpr int OuterWidth = 867;
  static constexpr int OuterHeight = 614;
  static constexpr int FrameWidth = 8;
  static constexpr int FrameHeight = 34;

  explicit TfrmMain(QWidget* parent = nullptr);

  //! The data module's sources: the items of the chosen type, the current item's borrower
  //! and every borrower.
  void BindData(platform::TDataSource* items, platform::TDataSource* borrower, platform::TDataSource* allBorrowers);
  //! The chooser window that "Выбор группы" shows and that closing this window closes.
  void SetChooserWindow(QWidget* chooser) { Chooser_ = chooser; }

  // The handlers.
  void AddClick();
  void EditClick();
  void DeleteClick();
  void RefreshClick();
  void ChooseGroupClick();
  void SaveClick();
  void CancelClick();
  void LentMouseUp();
  void BorrowerNameKeyPress();
  void SearchName();
  void SearchCode();
  void SearchDate();
  void SearchBorrower();

  platform::TDBGrid* DBGrid2;
  QSplitter* Splitter1;
  QFrame* Panel2;
  QLabel* Panel2Header;
  platform::TDBMemo* DBMemo1;
  QFrame* Panel1;
  QLabel* Label3;
  platform::TDBText* DBText1;
  platform::TDBGrid* DBGrid3;
  QTabWidget* PageControl1;
  QWidget* TabEditor;
  QWidget* TabSearch;
  QWidget* TabRecords;
  QWidget* TabDebtors;
  QWidget* TabAbout;

  // "Редактор"
  QGroupBox* Frame1;
  QLabel* Label1;
  platform::TDBEdit* DBEdit1;
  QLabel* Label2;
  platform::TDBEdit* DBEdit2;
  TMouseUpCheckBox* DBCheckBox1;
  QPushButton* Button1;
  QPushButton* Button2;
  QGroupBox* FramMan;
  QLabel* Label4;
  platform::TDBEdit* DBEdit3;
  QLabel* Label5;
  platform::TDBEdit* DBEdit4;
  QLabel* Label6;
  platform::TDBEdit* DBEdit5;
  QLabel* Label7;
  platform::TDBEdit* DBEdit6;
  QLabel* Label8;
  platform::TDBEdit* DBEdit7;

  // "Поиск"
  QGroupBox* GroupBox1;
  QRadioButton* optName;
  QRadioButton* optKod;
  QRadioButton* optData;
  QRadioButton* optMan;
  QFrame* framName;
  QFrame* framKod;
  QFrame* framData;
  QFrame* framMan;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QLineEdit* Edit3;
  QLineEdit* Edit4;
  QPushButton* btnName;
  QPushButton* btnKod;
  QPushButton* btnData;
  QPushButton* btnMan;
  QLabel* Label9;
  QLabel* Label10;
  QProgressBar* prgPoisk;

  // "Операции с записями"
  QToolBar* ToolBar1;
  QToolButton* ToolButton1;
  QToolButton* ToolButton2;
  QToolButton* ToolButton3;
  QToolButton* ToolButton4;
  QToolButton* ToolButton5;

  // "Все должники"
  platform::TDBGrid* DBGrid1;

  // "О программе"
  QLabel* Image1;
  QLabel* Label11;
  QLabel* Label12;
  QLabel* Label13;
  QLabel* Label14;
  QLabel* Label15;
  QPlainTextEdit* Memo1;

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void BuildTop();
  void BuildEditor();
  void BuildSearch();
  void BuildRecords();
  void BuildDebtors();
  void BuildAbout();
  void ShowSearchRow(QFrame* row);
  void Search(platform::TDataSource* source, const std::string& fieldName,
              const std::function<std::string(const platform::TField&)>& textOf, QLineEdit* edit, bool borrowers);
  platform::TDataSet& Items() const;
  platform::TDataSet& Borrower() const;
  platform::TDataSet& AllBorrowers() const;

  platform::TDataSource* Items_ = nullptr;
  platform::TDataSource* Borrower_ = nullptr;
  platform::TDataSource* AllBorrowers_ = nullptr;
  QWidget* Chooser_ = nullptr;
  bool Centred_ = false;
};

}  // namespace korvel::app
