// The data grid over a large dataset: 30 visible rows over 10,000 to 1,000,000 records. Each
// size runs in a child process of its own, so that its peak resident memory (ru_maxrss) is
// its own. Operations go through the grid as a user's keys do, each followed by the repaint.
//
//   build/release/bench/grid_bench                    # 10,000, 100,000 and 1,000,000 records
//   build/release/bench/grid_bench 50000 2000000      # other sizes
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/generated_data_set.h"
#include "platform/core/data_source.h"
#include "platform/qt/application.h"
#include "platform/qt/db_grid.h"

namespace {

using namespace korvel::platform;
using korvel::bench::TGeneratedDataSet;
using Clock = std::chrono::steady_clock;

// The value is a high-water mark that never falls, so the reading taken before the dataset exists
// can be set against the one in the printed row only within a single process. Linux reports it in
// kilobytes.
long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// sendEvent delivers at once, so the key's handler has finished when this returns. Repaints the
// handler schedules wait for the next processEvents, which is what lets RunOne time a key with or
// without painting.
void Press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers);
  QApplication::sendEvent(target, &release);
}

// One size, in this process. Prints one line of the table.
int RunOne(int records) {
  // Qt goes on using argc and argv for as long as the application object lives, so all three are
  // declared before app and outlive it.
  static char name[] = "grid_bench";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  TApplication app(argc, argv);
  // Taken after the application object is built, so Qt's own start-up is part of the base and not
  // of the growth.
  const long baseKb = PeakKilobytes();

  // The order of declaration matters: the window goes first at return and takes its layout and
  // grid with it, then the source, then the dataset, so nothing is destroyed while the grid still
  // uses it.
  TGeneratedDataSet dataSet(records);
  TDataSource source;
  source.SetDataSet(&dataSet);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* grid = new TDBGrid(&window);
  grid->SetOptions({dgTitles, dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs, dgRowSelect,
                    dgAlwaysShowSelection, dgConfirmDelete, dgCancelOnExit});
  grid->SetDataSource(&source);
  layout->addWidget(grid);
  // 30 rows: the titles, the rows and the frame.
  const int rowHeight = static_cast<QTableView*>(grid->View())->verticalHeader()->defaultSectionSize();
  // 30 rows, one more row height for the titles, the frame above and below, and 8 pixels to spare:
  // with 20-pixel rows and a 1-pixel frame, 600 + 20 + 2 + 8 = 630. The count the grid really
  // reaches is read back later through VisibleRowCount.
  window.resize(500, 30 * rowHeight + rowHeight + 2 * grid->frameWidth() + 8);
  window.show();
  // Showing the window and its first layout are finished here, so that they are not charged to the
  // opening below.
  QApplication::processEvents();
  QWidget* view = grid->View();
  view->setFocus();

  auto start = Clock::now();
  dataSet.Open();
  QApplication::processEvents();
  const double openUs = Microseconds(Clock::now() - start);

  // Cleared just before the key, so that the count covers this one jump and its repaint.
  dataSet.Reads = 0;
  start = Clock::now();
  Press(view, Qt::Key_End, Qt::ControlModifier);
  QApplication::processEvents();
  const double lastUs = Microseconds(Clock::now() - start);
  const long lastReads = dataSet.Reads;

  const int pages = 100;
  dataSet.Reads = 0;
  start = Clock::now();
  for (int i = 0; i < pages; ++i) {
    Press(view, Qt::Key_PageUp);
    QApplication::processEvents();
  }
  const double pageUs = Microseconds(Clock::now() - start) / pages;
  const double pageReads = static_cast<double>(dataSet.Reads) / pages;

  // The same without painting each page: the grid's own work (model, selection, scroll bar).
  Press(view, Qt::Key_End, Qt::ControlModifier);
  // Paints the jump to the end before the clock starts; otherwise its repaint would be left
  // pending during the unpainted pages.
  QApplication::processEvents();
  start = Clock::now();
  for (int i = 0; i < pages; ++i) Press(view, Qt::Key_PageUp);
  const double pageNoPaintUs = Microseconds(Clock::now() - start) / pages;
  // The repaint left over from the whole loop happens here, after the time has been taken.
  QApplication::processEvents();

  const int rows = grid->VisibleRowCount();
  // Each page up should move the current record by one screenful from the last record: 10,000
  // records and 30 rows give 10,000 - 100 * 30 = 7,000. A size therefore has to exceed 100
  // screenfuls, or the first record stops the movement early and the check fails.
  const int expected = records - pages * rows;
  if (dataSet.RecNo() != expected) {
    std::fprintf(stderr, "after %d pages up at record %d, expected %d\n", pages, dataSet.RecNo(), expected);
    return 1;
  }
  std::printf("%10d %5d %9d %10.0f %10.0f %6ld %12.1f %8.1f %10.1f %10ld %10ld\n", records, rows,
              dataSet.LiveBuffers(), openUs, lastUs, lastReads, pageUs, pageReads, pageNoPaintUs, baseKb,
              PeakKilobytes());
  // The child leaves through _exit, which does not flush stdio, so without this the row would be
  // lost whenever stdout is a pipe or a file.
  std::fflush(stdout);
  dataSet.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a platform the caller has already set; offscreen is only the
  // default.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  std::printf("grid of 30 visible rows; each size in a child process; times include the repaint but\n"
              "\"unpainted\" (a page up without it); reads: records the dataset read for the operation;\n"
              "base KB: peak before the dataset and grid exist\n");
  std::printf("%10s %5s %9s %10s %10s %6s %12s %8s %10s %10s %10s\n", "records", "rows", "buffers", "open us",
              "last us", "reads", "page-up us", "reads", "unpainted", "base KB", "peak KB");
  int failures = 0;
  for (int records : sizes) {
    // Text still buffered at the fork would be copied into the child and printed a second time by
    // its own flush.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(RunOne(records));
    int status = 0;
    // Waiting before the next fork keeps the sizes from running side by side and disturbing each
    // other's times.
    waitpid(child, &status, 0);
    // A child killed by a signal has not exited normally, so a crash counts as a failure just as a
    // wrong final record does, and the remaining sizes still run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
