// Where the korvel verbs write: table files never through a link, an export's output into the
// file it names, and standard output that cannot be written is a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TableJson;
using testing::TRun;
namespace fs = std::filesystem;

class OutputSafetyTest : public testing::TToolTest {
protected:
  void CreateTable(const std::string& name, const std::string& environment = "", bool encrypted = false) {
    std::string json = TableJson;
    if (encrypted) json.replace(1, 0, "\"Encrypted\": true, ");
    Write(name + ".json", json);
    ASSERT_EQ(Run("create '" + Db() + "' '" + Path(name + ".json") + "'", environment).ExitCode, 0);
    Write("rows.csv", "Name\nfirst\nsecond\n");
    ASSERT_EQ(Run("import '" + Db() + "' " + name + " '" + Path("rows.csv") + "'", environment).ExitCode, 0);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  }
  //! The tool with its standard output on `target` (a device, say).
  TRun RunTo(const std::string& arguments, const std::string& target) {
    return Run(arguments + " >'" + target + "' 2>'" + Path("err.txt") + "' </dev/null; exit $?; : ");
  }
};

TEST_F(OutputSafetyTest, CreateDoesNotCutTheFileALinkInTheTablesPlacePointsAt) {
  Write("precious.txt", "keep me");
  for (const char* extension : {".IDX", ".DAT"}) {
    fs::remove_all(Db());
    fs::create_directory(Db());
    fs::create_symlink(Path("precious.txt"), Db() + "/T" + extension);
    Write("T.json", TableJson);
    TRun run = Run("create '" + Db() + "' '" + Path("T.json") + "'");
    EXPECT_NE(run.ExitCode, 0) << extension;
    EXPECT_EQ(Slurp(Path("precious.txt")), "keep me") << extension;
  }
}

TEST_F(OutputSafetyTest, ExportWritesIntoTheFileItNames) {
  CreateTable("T");
  const std::string rows = "ID,Name\r\n1,first\r\n2,second\r\n";
  // An existing file keeps its mode; a link stays a link and its target gets the rows.
  Write("kept.csv", "old");
  ::chmod(Path("kept.csv").c_str(), 0640);
  fs::create_symlink(Path("kept.csv"), Path("link.csv"));
  TRun run = Run("export -o '" + Path("link.csv") + "' '" + Db() + "' T");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(fs::is_symlink(Path("link.csv")));
  EXPECT_EQ(Slurp(Path("kept.csv")), rows);
  EXPECT_EQ(ModeOf(Path("kept.csv")) & 07777, 0640u);
  // A device is written, not replaced.
  run = Run("export -o /dev/null '" + Db() + "' T");
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(S_ISCHR(ModeOf("/dev/null")));
  // What cannot be written into is refused, and left as it was.
  fs::create_directory(Path("folder"));
  run = Run("export -o '" + Path("folder") + "' '" + Db() + "' T");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("cannot write into '" + Path("folder") + "': Is a directory"), std::string::npos) << run.Err;
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_TRUE(fs::is_empty(Path("folder")));
}

TEST_F(OutputSafetyTest, ANewExportOfAnEncryptedTableIsPrivate) {
  const std::string password = "KORVEL_PASSWORD='tajna'";
  CreateTable("S", password, true);
  CreateTable("P");
  ASSERT_EQ(Run("export -o '" + Path("s.csv") + "' '" + Db() + "' S", password).ExitCode, 0);
  ASSERT_EQ(Run("export -o '" + Path("p.csv") + "' '" + Db() + "' P", "").ExitCode, 0);
  EXPECT_EQ(ModeOf(Path("s.csv")) & 0777, 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(Path("p.csv")) & 0777, 0666u & ~mask);
}

TEST_F(OutputSafetyTest, AFullStandardOutputFailsEveryVerbWithAMessage) {
  CreateTable("T");
  const std::string table = "'" + Db() + "' T";
  for (const std::string& arguments : {"info " + table, "info --json " + table, "verify " + table,
                                       "verify --deep " + table, "dump " + table, "dump --json " + table,
                                       "export " + table}) {
    TRun run = RunTo(arguments, "/dev/full");
    EXPECT_NE(run.ExitCode, 0) << arguments;
    EXPECT_NE(run.Err.find("cannot write to the standard output"), std::string::npos) << arguments << ": " << run.Err;
  }
}

}  // namespace
}  // namespace korvel::tools
