// korvel verify --deep, run as a process over tables written through the storage layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/index/cursor_fixture.h"
#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TRun;

namespace fs = std::filesystem;
using namespace korvel::index;
using namespace korvel::index::testing;

// Writes an ITEMS table through the storage layer inside the test process, closes it, and then
// lets the tool check the files as a separate process. Damage is done either by the callback given
// to Build, while the table is still open, or by removing a file afterwards. The expected figures
// follow from Build: 60 records go in and every fourth is deleted, which leaves 45.
class VerifyDeepTest : public testing::TToolTest {
protected:
  // Run removes an inherited KORVEL_PASSWORD and starts the tool in a session without a terminal,
  // so a password can reach it only through `environment`.
  TRun Deep(const std::string& environment = "") { return Run("verify --deep '" + Db() + "' ITEMS", environment); }

  //! ITEMS with 60 records, every fourth deleted; `change` then runs on the open table.
  //! `words`: Name is text-indexed.
  void Build(bool encrypted = false, const std::function<void(storage::TDataTable&)>& change = {},
             bool words = false) {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", Db());
    storage::TDataTable* table = nullptr;
    storage::TTableDefinition definition = ItemsDefinition(encrypted);
    if (words) {
      // Field number 2 is Name; the text index comes on top of the table's four other indexes.
      definition.TextIndex.SetFieldCount(1);
      definition.TextIndex.SetFieldNumber(0, 2);
    }
    ASSERT_EQ(directory.CreateTable("ITEMS", false, false, definition, table), 0);
    for (int i = 1; i <= 60; ++i)
      InsertTestRecord(*table, [&](std::span<std::uint8_t> image, const auto& fields) {
        // The remainder gives only nine names, N0 to N8, so several records share each one: 7, 25
        // and 34 are all "N7".
        storage::PutString(image, fields[1], "N" + std::to_string(i % 9));
        storage::PutInteger(image, fields[2], i);
      });
    for (int i = 4; i <= 60; i += 4) DeleteTestRecord(*table, i);
    if (change) change(*table);
    // Closing comes before any test starts the tool, so the other process does not meet a table
    // still held open here.
    ASSERT_EQ(directory.CloseTable(table, false, false, false), 0);
    session.CloseDirectory(directory);
  }
};

TEST_F(VerifyDeepTest, HealthyTableExitsZeroWithASummaryLine) {
  Build();
  const TRun run = Deep();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  ASSERT_EQ(run.Lines().size(), 1u) << run.Out;
  // A deleted record keeps its slot, hence 60 slots but 45 live records.
  EXPECT_EQ(run.Lines()[0],
            "ITEMS: 60 record slots, 45 live records; 4 indexes, 195 entries on 4 pages; 0 blobs in 0 blocks: "
            "no faults found");
  EXPECT_EQ(run.Err, "");
}

TEST_F(VerifyDeepTest, DamagedTableExitsOneWithOneLinePerFault) {
  Build(false, [](storage::TDataTable& table) {
    UnderWriteLock(table, [&] {
      // The first of two independent faults: the index file now counts 46 while the data file
      // still holds 45.
      table.IndexFile.IncRecordCount();
      // Record 5 loses its ByName entry.
      storage::TRecord* record = nullptr;
      table.DataFile.GetRecord(nullptr, 5, record);
      // The image is copied because the record is released before the key is built from it.
      std::vector<std::uint8_t> image(record->Image(), record->Image() + record->ImageSize());
      table.DataFile.ReleaseRecord(record);
      TTestMaintenance maintenance(table);
      std::vector<std::uint8_t> key(maintenance.Tree(1).KeySize());
      // Building the key from the record's own image gives exactly the key its entry was stored
      // under. The record must be a live one; 4 or 8 would already have lost its entry.
      maintenance.Tree(1).Keys().BuildKey(image.data(), key.data());
      maintenance.Tree(1).DeleteExistingKey(key.data());
      return 0;
    });
  });
  const TRun run = Deep();
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  const auto lines = run.Lines();
  // One line for each of the two faults, then the summary.
  ASSERT_EQ(lines.size(), 3u) << run.Out;
  EXPECT_EQ(lines[0], "ITEMS: index ByName: record 5: the live record has no entry");
  EXPECT_EQ(lines[1], "ITEMS: record count: the index file counts 46 live records, the data file holds 45");
  EXPECT_NE(lines[2].find("2 faults found"), std::string::npos) << lines[2];
}

TEST_F(VerifyDeepTest, TheTextIndexIsComparedWordByWord) {
  Build(false, {}, true);
  TRun run = Deep();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  // Each of the 45 live records has a one-word Name, so the text index adds 45 entries to the 195
  // of the plain table.
  EXPECT_NE(run.Out.find("5 indexes, 240 entries"), std::string::npos) << run.Out;

  // This second Build runs in the same directory, so CreateTable has to succeed although ITEMS is
  // already there.
  Build(false, [](storage::TDataTable& table) {
    UnderWriteLock(table, [&] {
      // Record 7 ("N7") loses its word.
      TTestMaintenance maintenance(table);
      std::vector<std::uint8_t> key(kTextKeySize);
      // The key joins field, word and record number. Record 25 also holds "N7" and keeps its own
      // entry, so exactly one fault is expected.
      maintenance.Tree(TextSlot).Keys().BuildTextKey(2, "N7", 7, key.data());
      maintenance.Tree(TextSlot).DeleteExistingKey(key.data());
      return 0;
    });
  }, true);
  run = Deep();
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  ASSERT_EQ(run.Lines().size(), 2u) << run.Out;
  EXPECT_EQ(run.Lines()[0], "ITEMS: index Sys Text: record 7: the word \"N7\" of field Name has no entry");
}

TEST_F(VerifyDeepTest, MissingIndexFileIsReportedAndNotRecreated) {
  Build();
  fs::remove(Db() + "/ITEMS.IDX");
  const TRun run = Deep();
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  ASSERT_EQ(run.Lines().size(), 2u) << run.Out;
  EXPECT_NE(run.Lines()[0].find("ITEMS.IDX is missing"), std::string::npos) << run.Out;
  // A check that made a new index file on opening would hide the loss, so the file must still be
  // absent afterwards.
  EXPECT_FALSE(fs::exists(Db() + "/ITEMS.IDX"));
}

TEST_F(VerifyDeepTest, EncryptedTableTakesItsPasswordFromTheEnvironmentOnly) {
  Build(true);
  TRun run = Deep("KORVEL_PASSWORD=Secret");
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("no faults found"), std::string::npos);

  run = Deep("KORVEL_PASSWORD=Wrong");
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  // The space after the number keeps a longer error number from matching.
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 10498 "), std::string::npos) << run.Err;

  // No variable and no terminal to ask on.
  run = Deep();
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 10498 "), std::string::npos) << run.Err;
  // `run` still holds the result without a password, so all three outcomes are searched, on both
  // streams, for the password's text.
  for (const TRun& each : {run, Deep("KORVEL_PASSWORD=Secret"), Deep("KORVEL_PASSWORD=Wrong")})
    EXPECT_EQ((each.Out + each.Err).find("Secret"), std::string::npos);
}

TEST_F(VerifyDeepTest, DeepNeedsDirectoryAndTableAndPlainVerifyStays) {
  Build();
  EXPECT_NE(Run("verify --deep '" + Db() + "/ITEMS.DAT'").ExitCode, 0);
  const TRun plain = Run("verify '" + Db() + "' ITEMS");
  EXPECT_EQ(plain.ExitCode, 0) << plain.Err;
  EXPECT_NE(plain.Out.find("header and 3 field descriptors are consistent"), std::string::npos) << plain.Out;
}

}  // namespace
}  // namespace korvel::tools
