/*
 * Checks that the JSON table definitions and CreateCatalog produce the same tables, and that
 * CreateCatalog refuses a directory that already holds some of them. The first test makes one
 * catalog in this process and another through the command-line tool, then compares what the tool
 * reports about each pair of data files.
 */
#include "app/catalog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "components/session_list.h"
#include "engine/api/errors.h"

namespace korvel::app {
namespace {

// Runs the tool through the shell and returns its standard output; the exit code goes to `status`
// when asked for. Each argument is wrapped in single quotes, which keeps spaces intact but means
// that an argument must not contain a single quote itself.
QString Korvel(const QStringList& arguments, int* status = nullptr) {
  std::string command = "'" KORVEL_TOOL_PATH "'";
  for (const QString& argument : arguments) command += " '" + argument.toStdString() + "'";
  FILE* output = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  // Reads to the end of the output before pclose waits for the tool; a tool with more to print
  // than the pipe holds could not finish otherwise.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) text.append(buffer, n);
  const int result = pclose(output);
  if (status) *status = WEXITSTATUS(result);
  return QString::fromStdString(text);
}

// What a table's headers say, without the stamps of its making.
QString Definition(const QString& dataFile) {
  QStringList lines = Korvel({QStringLiteral("info"), QStringLiteral("--json"), dataFile}).split('\n');
  // Works line by line, so it relies on the tool printing each of these keys on a line of its own.
  lines.removeIf([](const QString& line) {
    return line.contains(QStringLiteral("\"LastUpdated\"")) || line.contains(QStringLiteral("\"ChangeCount\""));
  });
  return lines.join('\n');
}

TEST(Catalog, TheShippedDefinitionsMakeTheTablesTheProgramMakes) {
  QTemporaryDir temp;
  const QString made = QDir(temp.path()).filePath(QStringLiteral("made"));
  const QString shipped = QDir(temp.path()).filePath(QStringLiteral("shipped"));
  CreateCatalog(made.toStdString());
  QDir().mkpath(shipped);
  for (const TCatalogTable& table : CatalogTables()) {
    const QString name = QString::fromStdString(table.Name);
    int status = -1;
    Korvel({QStringLiteral("create"), shipped,
            QStringLiteral(VESHCHAR_SOURCE_DIR "/app/catalog/%1.json").arg(name)},
           &status);
    ASSERT_EQ(status, 0) << table.Name;
    const QString fromProgram = Definition(made + "/" + name + ".DAT");
    // Also guards the comparison below: Definition does not look at the exit code, so two runs
    // that printed nothing would compare as equal.
    EXPECT_TRUE(fromProgram.contains(QStringLiteral("\"LocaleLanguage\": 1049"))) << table.Name;
    EXPECT_EQ(Definition(shipped + "/" + name + ".DAT"), fromProgram) << table.Name;
  }
  // The two secondary indexes the data module selects.
  EXPECT_TRUE(Definition(made + "/Predmety.DAT").contains(QStringLiteral("NumTipPredm_Index")));
  EXPECT_TRUE(Definition(made + "/Man.DAT").contains(QStringLiteral("NumMan_Index")));
  components::FinalizeSessions();
}

TEST(Catalog, NeverReplacesATable) {
  QTemporaryDir temp;
  const std::string directory = temp.path().toStdString();
  CreateCatalog(directory);
  // Only this table is removed and the others stay, so the refusal has to come from one of those.
  // That TipPredmeta is still absent afterwards shows that it was not recreated before the error.
  ASSERT_TRUE(QFile::remove(temp.filePath(QStringLiteral("TipPredmeta.DAT"))));
  ASSERT_TRUE(QFile::remove(temp.filePath(QStringLiteral("TipPredmeta.IDX"))));
  try {
    CreateCatalog(directory);
    FAIL() << "an existing catalog was created over";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_TABLEEXISTS);
  }
  // Nothing was made before the refusal.
  EXPECT_FALSE(QFile::exists(temp.filePath(QStringLiteral("TipPredmeta.DAT"))));
  components::FinalizeSessions();
}

}  // namespace
}  // namespace korvel::app
