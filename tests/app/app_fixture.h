#pragma once
// The program's windows over a catalog of their own: a fresh catalog directory per test (empty
// or with the demo records), the entry sequence as the program runs it, and message boxes
// answered in place of a user.

#include "app/catalog.h"
#include "app/demo_catalog.h"
#include "app/dm.h"
#include "app/frm_main.h"
#include "app/frm_start.h"
#include "app/program.h"
#include "components/session_list.h"
#include "platform_qt/qt_fixture.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <string>

namespace korvel::app::testing {

using namespace korvel::platform;

class AppTest : public QtTest {
protected:
  void SetUp() override {
    QtTest::SetUp();
    ASSERT_TRUE(Temp.isValid());
    Catalog = QDir(Temp.path()).filePath(QStringLiteral("DB")).toStdString();
  }
  void TearDown() override {
    QtTest::TearDown();  // the windows and the data module go with the application
    components::FinalizeSessions();
  }

  //! Creates the catalog (with the demo records when asked) and starts the program on it.
  void Start(bool demo = true) {
    CreateCatalog(Catalog);
    Forms = CreateProgramForms(Catalog);
    if (demo) FillDemoCatalog(*Forms.DM);
    Forms.DM->TTipPredmeta->First();
  }
  //! Shows the chooser as the message loop's start does.
  void ShowChooser() {
    Forms.frmStart->show();
    QApplication::processEvents();
  }
  //! Chooses the item type of that name in the chooser, as a user does.
  void ChooseType(const std::string& name) {
    ShowChooser();
    auto& types = *Forms.DM->TTipPredmeta;
    types.First();
    while (!types.Eof() && types.FieldByName("NameTip").AsString() != name) types.Next();
    ASSERT_EQ(types.FieldByName("NameTip").AsString(), name);
    Forms.frmStart->BitBtn1->click();
    QApplication::processEvents();
  }
  //! Gives the widget the focus and types into it, key by key.
  static void Type(QWidget* widget, const QString& text) {
    widget->setFocus();
    QApplication::processEvents();
    TypeText(text, widget);
  }
  //! The cells of one column of a grid as shown.
  static QStringList Column(TDBGrid* grid, int column) {
    QStringList cells;
    for (int row = 0; row < grid->RowCount(); ++row) cells << grid->CellText(row, column);
    return cells;
  }

  TfrmStart& Chooser() { return *Forms.frmStart; }
  TfrmMain& Main() { return *Forms.frmMain; }
  TDM& DM() { return *Forms.DM; }

  QTemporaryDir Temp;
  std::string Catalog;
  TProgramForms Forms;
};

}  // namespace korvel::app::testing
