// The program file's command line: the catalog commands, their errors and exit statuses.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct TRun {
  int Status = -1;
  std::string Output;  // standard output and standard error
};

// Runs the program through the shell without a display and waits for it to end. The arguments are
// pasted into the command as they are, so callers put paths in single quotes themselves. Error
// output is merged into standard output, which lets a test search one string for either.
TRun Veshchar(const std::string& arguments) {
  const std::string command = "QT_QPA_PLATFORM=offscreen '" VESHCHAR_PROGRAM_PATH "' " + arguments + " 2>&1";
  FILE* output = popen(command.c_str(), "r");
  TRun run;
  char buffer[4096];
  // Reads until the end of the output before closing the pipe; a program with more output than the
  // pipe holds would otherwise be left waiting to write.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) run.Output.append(buffer, n);
  // pclose returns a wait status, from which the exit code has to be extracted.
  run.Status = WEXITSTATUS(pclose(output));
  return run;
}

TEST(Program, CreatesACatalogOnceAndRefusesToCreateOverIt) {
  QTemporaryDir temp;
  // The parent folder "new" does not exist yet, so creating the catalog includes creating the
  // folders above it.
  const std::string catalog = QDir(temp.path()).filePath(QStringLiteral("new/DB")).toStdString();
  TRun run = Veshchar("--create-catalog '" + catalog + "' --demo");
  EXPECT_EQ(run.Status, 0) << run.Output;
  for (const char* file : {"TipPredmeta.DAT", "Predmety.DAT", "Predmety.BLB", "Man.DAT"})
    EXPECT_TRUE(QFile::exists(QString::fromStdString(catalog + "/" + file))) << file;
  // Noted between the two runs: the second must leave the demo items alone, and an unchanged size
  // is the sign of it.
  const qint64 size = QFile(QString::fromStdString(catalog + "/Predmety.DAT")).size();

  run = Veshchar("--create-catalog '" + catalog + "'");
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Output.find("KORVEL Engine Error # 13060"), std::string::npos) << run.Output;
  EXPECT_EQ(QFile(QString::fromStdString(catalog + "/Predmety.DAT")).size(), size);
}

TEST(Program, RefusesOptionsThatDoNotGoTogether) {
  const TRun demo = Veshchar("--demo");
  EXPECT_NE(demo.Status, 0);
  EXPECT_NE(demo.Output.find("--demo goes with --create-catalog"), std::string::npos) << demo.Output;
  const TRun help = Veshchar("--help");
  EXPECT_EQ(help.Status, 0);
  for (const char* option : {"--catalog", "--create-catalog", "--demo", "--save-pictures"})
    EXPECT_NE(help.Output.find(option), std::string::npos) << option;
}

TEST(Program, SavesThePicturesOfItsWindows) {
  QTemporaryDir temp;
  const std::string catalog = QDir(temp.path()).filePath(QStringLiteral("DB")).toStdString();
  // The pictures are taken of a filled catalog, so the test stops here if it could not be made.
  ASSERT_EQ(Veshchar("--create-catalog '" + catalog + "' --demo").Status, 0);
  const std::string pictures = QDir(temp.path()).filePath(QStringLiteral("pictures")).toStdString();
  const TRun run = Veshchar("--catalog '" + catalog + "' --save-pictures '" + pictures + "'");
  EXPECT_EQ(run.Status, 0) << run.Output;
  // The count is exact, so a picture added to or dropped from the program's set needs a new number
  // here.
  EXPECT_EQ(QDir(QString::fromStdString(pictures)).entryList({QStringLiteral("*.png")}).size(), 11);
}

}  // namespace
