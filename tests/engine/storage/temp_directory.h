/*
 * Hands each test its own Dir through SetUp and TearDown; derived tests reach files by name
 * through the helpers, which join it to Dir.
 */
#pragma once
// A fresh directory per test, removed with everything in it afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvel::storage::testing {

class TTempDirectoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so Dir is taken from it only after success.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  //! A path inside the test's directory.
  std::string Path(const std::string& name) const { return Dir + "/" + name; }

  void WriteDiskFile(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string ReadDiskFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Dir;
};

}  // namespace korvel::storage::testing
