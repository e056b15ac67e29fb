// The program over a large catalog: 100,000 items in one item type (another count may be
// given). Measures, as a user meets them: the start to the chooser shown, choosing the type to
// the catalog window shown, and a name search that finds the last item; then the program's
// peak resident memory. The catalog is made first in a child process of its own, and the
// program runs in another, so that the peak memory is the program's alone.
//
//   build/release/bench/veshchar_bench            # 100,000 items
//   build/release/bench/veshchar_bench 300000
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/catalog.h"
#include "app/demo_catalog.h"
#include "app/dm.h"
#include "app/frm_main.h"
#include "app/frm_start.h"
#include "app/program.h"
#include "components/session_list.h"
#include "platform/core/component.h"
#include "platform/qt/application.h"
#include "platform/qt/message_box.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int InChild(const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const int status = body();
    std::fflush(stdout);
    std::_Exit(status);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int MakeCatalog(const std::string& directory, int items) {
  const auto start = Clock::now();
  app::CreateCatalog(directory);
  {
    platform::TComponentPtr<app::TDM> dm(new app::TDM(nullptr, directory));
    app::FillLargeCatalog(*dm, items);
  }
  components::FinalizeSessions();
  std::printf("catalog of %d items made in %.0f ms\n", items, Milliseconds(Clock::now() - start));
  return 0;
}

int RunProgram(const std::string& directory, int items) {
  static char name[] = "veshchar_bench";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  const auto start = Clock::now();
  double shown = 0, chosen = 0, searched = 0;
  bool found = false;
  {
    platform::TApplication application(argc, argv);
    platform::SetMessageAnswerer([&](QMessageBox&) {
      found = false;
      return platform::mrOk;
    });
    const app::TProgramForms forms = app::CreateProgramForms(directory);
    forms.frmStart->show();
    QApplication::processEvents();
    shown = Milliseconds(Clock::now() - start);

    auto t = Clock::now();
    forms.frmStart->BitBtn1->click();
    QApplication::processEvents();
    chosen = Milliseconds(Clock::now() - t);

    forms.frmMain->PageControl1->setCurrentWidget(forms.frmMain->TabSearch);
    forms.frmMain->Edit1->setText(QString::fromStdString("Книга " + std::to_string(items)));
    QApplication::processEvents();
    found = true;
    t = Clock::now();
    forms.frmMain->btnName->click();
    QApplication::processEvents();
    searched = Milliseconds(Clock::now() - t);
    found = found && forms.DM->TPredmety->FieldByName("NamePredm").AsString() == "Книга " + std::to_string(items);
    platform::SetMessageAnswerer({});
  }
  components::FinalizeSessions();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-40s %10.1f ms   (goal < 500)\n", "start to the chooser shown", shown);
  std::printf("%-40s %10.1f ms   (goal < 500)\n", "choosing the type to the catalog shown", chosen);
  std::printf("%-40s %10.1f ms   (goal < 500)%s\n", "name search finding the last item", searched,
              found ? "" : "   NOT FOUND");
  std::printf("%-40s %10ld KiB\n", "peak resident memory", usage.ru_maxrss);
  return found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QTemporaryDir temp;
  const std::string directory = QDir(temp.path()).filePath(QStringLiteral("DB")).toStdString();
  if (InChild([&] { return MakeCatalog(directory, items); }) != 0) return 1;
  return InChild([&] { return RunProgram(directory, items); });
}
