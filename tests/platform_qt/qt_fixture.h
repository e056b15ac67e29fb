#pragma once
// One application per test, as the program has one; every message box it shows is recorded and
// answered instead of waiting for a user.

#include "platform/qt/application.h"
#include "platform/qt/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace korvel::platform {

struct TShownBox {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;  // their texts without the "&" of the shortcut, in the box's order
};

//! Types text as keys into the widget with the focus (or `widget` when none has it), one key
//! per character, whatever the script: QTest's own keyClicks knows only ASCII.
inline void TypeText(const QString& text, QWidget* widget = nullptr) {
  for (QChar ch : text) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : widget;
    const auto key = static_cast<Qt::Key>(ch.toUpper().unicode());
    QTest::sendKeyEvent(QTest::Click, target, key, QString(ch), Qt::NoModifier);
  }
}

class QtTest : public ::testing::Test {
protected:
  void SetUp() override {
    app_ = std::make_unique<TApplication>(argc_, argv_);
    app_->SetTitle(QStringLiteral("Вещарь"));
    SetMessageAnswerer([this](QMessageBox& box) {
      TShownBox shown{box.windowTitle(), box.text(), box.icon(), {}};
      for (QAbstractButton* button : box.buttons()) shown.buttons << button->text().remove('&');
      shown_.push_back(shown);
      if (answers_.empty()) return mrOk;
      const TModalResult answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }
  void TearDown() override {
    SetMessageAnswerer({});
    app_.reset();
  }

  //! Runs the application's message loop (through `run`, Run itself by default) with each step
  //! in turn as an event of its own; the steps must end the loop. False when it was still
  //! running 10 seconds later.
  bool RunSteps(std::vector<std::function<void()>> steps, std::function<void()> run = {}) {
    steps_ = std::move(steps);
    next_ = 0;
    bool timedOut = false;
    QTimer::singleShot(10000, app_.get(), [&] { timedOut = true; app_->Terminate(); });
    QTimer::singleShot(0, app_.get(), [this] { NextStep(); });
    if (run) run();
    else app_->Run();
    return !timedOut;
  }

  TApplication& App() { return *app_; }

  std::vector<TShownBox> shown_;
  std::deque<TModalResult> answers_;  // given in turn; OK when none is left
  std::size_t next_ = 0;  // the steps that have run

private:
  void NextStep() {
    if (next_ >= steps_.size()) return;
    steps_[next_++]();
    QTimer::singleShot(0, app_.get(), [this] { NextStep(); });
  }

  static inline char name_[] = "platform_qt_tests";
  static inline char* argv_[] = {name_, nullptr};
  static inline int argc_ = 1;
  std::unique_ptr<TApplication> app_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace korvel::platform
