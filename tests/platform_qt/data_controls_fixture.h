#pragma once
// A shown window over an in-memory dataset, for the tests of the single-field controls.

#include "platform/test_data_set.h"
#include "platform_qt/qt_fixture.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include <memory>

namespace korvel::platform {

class DataControlTest : public QtTest {
protected:
  void SetUp() override {
    QtTest::SetUp();
    DataSet = std::make_unique<testing::TTestDataSet>();
    Source = std::make_unique<TDataSource>();
    Source->SetDataSet(DataSet.get());
    Window = std::make_unique<QWidget>();
    Layout = new QVBoxLayout(Window.get());
    Other = new QLineEdit(Window.get());
    Layout->addWidget(Other);
  }
  void TearDown() override {
    Window.reset();
    DataSet->Close();
    Source.reset();
    DataSet.reset();
    QtTest::TearDown();
  }

  //! Adds control to the window, shows it and gives control the focus.
  template <class T>
  T& Add(T* control) {
    Layout->addWidget(control);
    control->SetDataSource(Source.get());
    return *control;
  }
  void Show(QWidget& focus) {
    Window->resize(300, 200);
    Window->show();
    Window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(Window.get()));
    Focus(focus);
  }
  static void Focus(QWidget& widget) {
    widget.setFocus();
    QApplication::processEvents();
  }

  std::unique_ptr<testing::TTestDataSet> DataSet;
  std::unique_ptr<TDataSource> Source;
  std::unique_ptr<QWidget> Window;
  QVBoxLayout* Layout = nullptr;
  QLineEdit* Other = nullptr;
};

}  // namespace korvel::platform
