#pragma once
// The korvel tool as a process: a fresh directory per test (with a database directory "db"
// in it), and the tool run without a terminal and without KORVEL_PASSWORD unless asked.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::tools::testing {

//! A small table definition: an auto-increment ID as the primary index and a 20-character Name.
inline const char* const TableJson = R"({"Fields": [
  {"FieldNo": 1, "FieldName": "ID", "FieldType": 6, "SubType": 29},
  {"FieldNo": 2, "FieldName": "Name", "FieldType": 1, "DeclaredSize": 20}],
  "PrimaryIndex": {"Fields": [1]}})";

struct TRun {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
  std::string All() const { return Out + Err; }
  //! Standard output, line by line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

class TToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    std::filesystem::create_directory(Db());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  std::string Path(const std::string& name) const { return Dir + "/" + name; }
  std::string Db() const { return Dir + "/db"; }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  //! `environment` is put before the command ("KORVEL_PASSWORD='...'").
  TRun Run(const std::string& arguments, const std::string& environment = "") {
    std::string command = "env -u KORVEL_PASSWORD " + environment + " setsid -w '" + KORVEL_TOOL_PATH + "' " +
                          arguments + " >'" + Path("out.txt") + "' 2>'" + Path("err.txt") + "' </dev/null";
    const int status = std::system(command.c_str());
    TRun run;
    EXPECT_TRUE(WIFEXITED(status)) << "the tool did not exit normally: " << arguments;
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Out = Slurp(Path("out.txt"));
    run.Err = Slurp(Path("err.txt"));
    return run;
  }

  std::string Dir;
};

}  // namespace korvel::tools::testing
