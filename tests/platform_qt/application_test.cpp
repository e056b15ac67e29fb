/*
 * Exercises the application object from start-up to shutdown: which form becomes the main one,
 * when the event loop ends, how exceptions turn into message boxes, and how boxes are captioned.
 * Tests that need the loop create forms with App().CreateForm and hand RunSteps a list of lambdas
 * that act as the user while the loop runs. Boxes need nobody to answer them: the fixture records
 * them in shown_ and takes replies from answers_. The application owns the forms, so their
 * destruction is observed through the file-wide destroyedForms.
 */
#include "platform/qt/application.h"

#include "platform/core/database_error.h"
#include "platform_qt/qt_fixture.h"

#include <QCloseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::platform {
namespace {

// Outlives the forms, whose destructors may run as late as TearDown. Names left by an earlier test
// stay here, so a test that compares the list clears it first.
std::vector<std::string> destroyedForms;

// A window that notes its destruction and may refuse to be closed.
class TProbeForm : public QWidget {
public:
  explicit TProbeForm(std::string name) : name_(std::move(name)) {}
  ~TProbeForm() override { destroyedForms.push_back(name_); }
  bool refuseClose = false;

protected:
  void closeEvent(QCloseEvent* event) override {
    // An ignored close event makes QWidget::close() return false and leaves the window open.
    if (refuseClose) event->ignore();
    else event->accept();
  }

private:
  std::string name_;
};

// What a data module is to the application: no window.
struct TProbeModule {
  // Writes to the same list as the windows, so one comparison covers the order in which modules
  // and windows are freed.
  ~TProbeModule() { destroyedForms.push_back("module"); }
};

using ApplicationTest = QtTest;

// Five steps are queued, but the fourth closes the main window and the loop ends there: next_
// stops at 4 and the fifth step never sets its flag.
TEST_F(ApplicationTest, TheFirstWindowCreatedIsTheMainOneAndOnlyItsClosingEndsTheLoop) {
  destroyedForms.clear();
  TProbeModule* module = nullptr;
  TProbeForm* start = nullptr;
  TProbeForm* catalog = nullptr;
  App().CreateForm(module);  // a data module before the windows does not become the main one
  App().CreateForm(start, "start");
  App().CreateForm(catalog, "catalog");
  ASSERT_EQ(App().MainForm(), start);
  EXPECT_FALSE(start->isVisible());
  EXPECT_FALSE(catalog->isVisible());

  bool ranAfterMainClosed = false;
  ASSERT_TRUE(RunSteps({
      [&] {
        EXPECT_TRUE(start->isVisible());  // Run shows the main window only
        EXPECT_FALSE(catalog->isVisible());
        catalog->show();
        start->hide();  // the windows take turns; hiding the main one ends nothing
      },
      [&] { EXPECT_TRUE(catalog->close()); },  // nor does closing the last visible window
      [&] {
        EXPECT_FALSE(App().Terminated());
        start->show();
        start->refuseClose = true;
        EXPECT_FALSE(start->close());  // a main window that stays open keeps the program
      },
      [&] {
        EXPECT_FALSE(App().Terminated());
        // Without this the close below would be refused as well, and nothing would end the loop.
        start->refuseClose = false;
        EXPECT_TRUE(start->close());
      },
      [&] { ranAfterMainClosed = true; },
  }));
  EXPECT_TRUE(App().Terminated());
  EXPECT_FALSE(ranAfterMainClosed);
  EXPECT_EQ(next_, 4u);

  EXPECT_TRUE(destroyedForms.empty());  // closed windows stay until the application goes
  // Called by hand so that the freeing can be checked inside the test. GoogleTest calls it again
  // after the body, so it has to bear a second call. Forms go in reverse order of creation:
  // module, start, catalog were created, and catalog, start, module are freed.
  TearDown();
  EXPECT_EQ(destroyedForms, (std::vector<std::string>{"catalog", "start", "module"}));
}

TEST_F(ApplicationTest, RunReturnsAtOnceWithoutAMainWindowOrAfterTerminate) {
  App().Run();  // nothing created
  TProbeForm* start = nullptr;
  App().CreateForm(start, "start");
  App().Terminate();
  // Terminate came before the loop, so Run has to notice it on entry; no step is queued here that
  // could end a loop once entered. The window still being hidden shows that Run returned before
  // showing it.
  App().Run();
  EXPECT_FALSE(start->isVisible());
}

TEST_F(ApplicationTest, AMainWindowDeletedElsewhereEndsTheLoopAndIsNotFreedTwice) {
  destroyedForms.clear();
  TProbeForm* start = nullptr;
  App().CreateForm(start, "start");
  // From this step on start dangles, so the test asks only MainForm() and the list of names. A
  // second delete by the application would be undefined behaviour, which is why it must forget the
  // form.
  ASSERT_TRUE(RunSteps({[&] { delete start; }}));
  EXPECT_EQ(App().MainForm(), nullptr);
  TearDown();
  EXPECT_EQ(destroyedForms, (std::vector<std::string>{"start"}));
}

TEST_F(ApplicationTest, AFormWhoseConstructorThrowsIsNotKept) {
  struct TFailing : QWidget {
    TFailing() { throw std::runtime_error("no window"); }
  };
  TFailing* failing = nullptr;
  // The constructor throws before there is an object to hand back, so the caller's pointer stays
  // null and no main window is set.
  EXPECT_THROW(App().CreateForm(failing), std::runtime_error);
  EXPECT_EQ(failing, nullptr);
  EXPECT_EQ(App().MainForm(), nullptr);
}

TEST_F(ApplicationTest, AnExceptionInAClickHandlerIsShownAndTheLoopGoesOn) {
  QWidget* form = nullptr;
  App().CreateForm(form);
  auto* layout = new QVBoxLayout(form);
  auto* failing = new QPushButton(QStringLiteral("Удалить"), form);
  auto* working = new QPushButton(QStringLiteral("Обновить"), form);
  layout->addWidget(failing);
  layout->addWidget(working);
  int failures = 0;
  int clicks = 0;
  QObject::connect(failing, &QPushButton::clicked, [&] {
    ++failures;
    throw EDatabaseError("KORVEL Engine Error # 10241 Запись заблокирована");
  });
  QObject::connect(working, &QPushButton::clicked, [&] { ++clicks; });

  ASSERT_TRUE(RunSteps({
      [&] { QTest::mouseClick(failing, Qt::LeftButton); },
      [&] { QTest::mouseClick(failing, Qt::LeftButton); },  // the button still works
      [&] { QTest::mouseClick(working, Qt::LeftButton); },
      [&] { form->close(); },
  }));
  // The three clicks split into two failures and one success, so the loop outlived both exceptions
  // and still took the close that ended it.
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(clicks, 1);
  ASSERT_EQ(shown_.size(), 2u);
  for (const TShownBox& box : shown_) {
    EXPECT_EQ(box.caption, QStringLiteral("Вещарь"));
    EXPECT_EQ(box.text, QStringLiteral("KORVEL Engine Error # 10241 Запись заблокирована"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
  }
}

TEST_F(ApplicationTest, AnExceptionOfNoStandardTypeIsShownToo) {
  QWidget* form = nullptr;
  App().CreateForm(form);
  auto* button = new QPushButton(form);
  // An int has no what(), so the box can carry only a fixed text.
  QObject::connect(button, &QPushButton::clicked, [] { throw 42; });
  ASSERT_TRUE(RunSteps({[&] { QTest::mouseClick(button, Qt::LeftButton); }, [&] { form->close(); }}));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, QStringLiteral("Unknown exception."));
}

TEST_F(ApplicationTest, AGuardedHandlerReportsItsExceptionItself) {
  QWidget* form = nullptr;
  App().CreateForm(form);
  auto* button = new QPushButton(form);
  // Checkable, so the click turns the button on and clicked carries true. checkedSeen starts as
  // false and becomes true only if Guarded passes the argument on; the first handler takes none,
  // so Guarded has to fit both kinds.
  button->setCheckable(true);
  bool checkedSeen = false;
  QObject::connect(button, &QPushButton::clicked, Guarded([] { throw std::runtime_error("Нет"); }));
  QObject::connect(button, &QPushButton::clicked, Guarded([&](bool checked) {
    checkedSeen = checked;
    throw std::runtime_error("Да");
  }));
  ASSERT_TRUE(RunSteps({[&] { QTest::mouseClick(button, Qt::LeftButton); }, [&] { form->close(); }}));
  ASSERT_EQ(shown_.size(), 2u);  // both handlers ran: the first one's exception stopped nothing
  // Qt calls the slots of a signal in the order they were connected, which fixes the order of the
  // boxes.
  EXPECT_EQ(shown_[0].text, QStringLiteral("Нет"));
  EXPECT_EQ(shown_[1].text, QStringLiteral("Да"));
  EXPECT_TRUE(checkedSeen);
}

TEST_F(ApplicationTest, AnExceptionEscapingStartUpIsShownAndGivesAFailureStatus) {
  QWidget* start = nullptr;
  const int status = App().RunGuarded([&] {
    // Created before the throw, so start is set and can still be asked about its visibility after
    // RunGuarded has returned.
    App().CreateForm(start);
    throw EDatabaseError("KORVEL Engine Error # 10024 Файл не найден: ../DB/TipPredmeta.DAT");
  });
  EXPECT_NE(status, 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].caption, QStringLiteral("Вещарь"));
  EXPECT_EQ(shown_[0].text,
            QStringLiteral("KORVEL Engine Error # 10024 Файл не найден: ../DB/TipPredmeta.DAT"));
  EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(start->isVisible());  // no window was shown
}

TEST_F(ApplicationTest, AStartUpThatEndsNormallyGivesStatusZero) {
  QWidget* start = nullptr;
  // Starts at -1, so a zero can come only from RunGuarded.
  int status = -1;
  // The second argument is what starts the loop, here by way of RunGuarded. The step captures
  // start by reference: it is null when the list is built and is set by CreateForm before the loop
  // reaches the step.
  ASSERT_TRUE(RunSteps({[&] { start->close(); }}, [&] {
    status = App().RunGuarded([&] {
      App().CreateForm(start);
      App().Run();
    });
  }));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(ApplicationTest, QtsRussianTranslationsAreLoaded) {
  ASSERT_TRUE(App().TranslationsLoaded());
  // translate returns the source text when it finds no translation, so a missing one would give
  // "Cancel" here.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}

TEST_F(ApplicationTest, ApplicationMessageBoxIsCaptionedWithTheTitleUnlessGivenOne) {
  // Replies are used in order: mrOk for the first box, mrNo for the second. The empty caption of
  // the first call is replaced by the title.
  answers_ = {mrOk, mrNo};
  EXPECT_EQ(App().MessageBox(QStringLiteral("Поиск не дал результатов."), {}, mtInformation, {mbOK}),
            mrOk);
  EXPECT_EQ(App().MessageBox(QStringLiteral("Удалить?"), QStringLiteral("Каталог"), mtConfirmation,
                             {mbYes, mbNo}),
            mrNo);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].caption, QStringLiteral("Вещарь"));
  EXPECT_EQ(shown_[1].caption, QStringLiteral("Каталог"));
}

}  // namespace
}  // namespace korvel::platform
