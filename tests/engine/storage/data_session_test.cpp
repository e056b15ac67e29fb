/*
 * Checks how TDataSession keeps its directories, work paths, progress setting and passwords.
 * Opening a directory normalises the path first and then looks for an object with the same one, so
 * a second open adds a reference and a close takes one away. Every test builds its own session, so
 * no state passes between them.
 */
#include "engine/tables/data_session.h"

#include <gtest/gtest.h>

#include "engine/tables/data_directory.h"

namespace korvel::storage {
namespace {

TEST(DataSessionTest, OneDirectoryObjectPerPathWhateverTheSpelling) {
  TDataSession session;
  auto& first = session.OpenDirectory("Items", "/data/Catalog");
  // Blanks, letter case and the trailing slash don't count in the comparison. The first open
  // decides the stored name and spelling, so "Other" leaves no trace.
  auto& second = session.OpenDirectory("Other", " /DATA/catalog/ ");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.ReferenceCount, 2);
  EXPECT_EQ(first.Name(), "Items");
  EXPECT_EQ(first.Path(), "/data/Catalog/");
  session.CloseDirectory(second);
  ASSERT_EQ(session.Directories().size(), 1u);
  session.CloseDirectory(first);
  EXPECT_TRUE(session.Directories().empty());
}

TEST(DataSessionTest, BackslashesAndRelativePathsBecomeOnePath) {
  TDataSession session;
  auto& directory = session.OpenDirectory("DB", "..\\DB");
  EXPECT_EQ(directory.Path(), "../DB/");
  EXPECT_EQ(directory.DisplayName(), "../DB/");
}

TEST(DataSessionTest, MemoryDatabasesWithoutPathShareTheEmptyPath) {
  TDataSession session;
  auto& a = session.OpenDirectory("Memory", "");
  auto& b = session.OpenDirectory("MEMORY", "  ");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.Path(), "");
  // An empty path stays empty for the name Memory in either case, while another name gets the
  // current directory.
  auto& named = session.OpenDirectory("Work", "");
  EXPECT_EQ(named.Path(), session.CurrentDirectory());
}

TEST(DataSessionTest, WorkDirectoryFallsBackToTheCurrentDirectory) {
  TDataSession session;
  EXPECT_FALSE(session.PrivateDir().empty());
  session.SetPrivateDir("  /var/tmp/korvel ");
  EXPECT_EQ(session.WorkDirectory(), "/var/tmp/korvel/");
  session.SetPrivateDir("");
  EXPECT_EQ(session.WorkDirectory(), session.CurrentDirectory());
}

TEST(DataSessionTest, ProgressStepPercent) {
  TDataSession session;
  // The result is 100 / steps in whole percent, so 3 steps give 33. Zero steps give 100 instead of
  // dividing by zero.
  struct Case { std::uint16_t steps; int percent; } cases[] = {{0, 100}, {20, 5}, {3, 33}, {1, 100}, {100, 1}};
  for (const auto& c : cases) {
    session.Settings.ProgressSteps = c.steps;
    EXPECT_EQ(session.ProgressStepPercent(), c.percent) << c.steps;
  }
}

TEST(DataSessionTest, PasswordsMatchExactly) {
  TDataSession session;
  session.AddPassword("Secret");
  // Adding the password twice still needs just one removal, and an empty one isn't kept.
  session.AddPassword("Secret");
  session.AddPassword("");
  EXPECT_TRUE(session.HasPassword("Secret"));
  EXPECT_FALSE(session.HasPassword("secret"));
  EXPECT_FALSE(session.HasPassword(""));
  session.RemovePassword("Secret");
  EXPECT_FALSE(session.HasPassword("Secret"));
  session.AddPassword("a");
  session.AddPassword("b");
  session.RemoveAllPasswords();
  EXPECT_FALSE(session.HasPassword("a"));
}

}  // namespace
}  // namespace korvel::storage
