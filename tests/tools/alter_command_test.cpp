// korvel alter, run as a process: data losses on standard error, --stop-on-loss, --progress,
// --no-backup, encrypted tables with the password from KORVEL_PASSWORD.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/values/field_values.h"
#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TRun;

namespace fs = std::filesystem;

// Builds the table definition given to both create and alter. `nameField` is the whole JSON object
// of field 2 and `secondary` holds index objects parted by commas; both are pasted in as they
// stand, so an empty `secondary` gives an empty index list.
std::string ItemsJson(bool encrypted, const std::string& nameField, const std::string& secondary) {
  return std::string(R"({"Encrypted": )") + (encrypted ? "true" : "false") + R"(,
  "Fields": [
    {"FieldNo": 1, "FieldName": "ID", "FieldType": 6, "SubType": 29},
    )" + nameField + R"(,
    {"FieldNo": 3, "FieldName": "Memo", "FieldType": 3, "SubType": 22}
  ],
  "PrimaryIndex": {"Fields": [1]},
  "SecondaryIndexes": [)" + secondary + "]}";
}

const std::string NameString = R"({"FieldNo": 2, "FieldName": "Name", "FieldType": 1, "DeclaredSize": 20})";
// Altering field 2 from the string form to this one forces a conversion of each name: "12" becomes
// 12, while "abc" cannot be converted and counts as a loss.
const std::string NameInteger = R"({"FieldNo": 2, "FieldName": "Name", "FieldType": 6})";

// Makes ITEMS, runs the tool on it as a separate process, then reads the table back through the
// engine, so the results are not judged by the tool's messages alone.
class AlterCommandTest : public testing::TToolTest {
protected:
  // The bytes of the three table files joined together: equal before and after means that the
  // table was not touched, and searching them shows whether text is stored in the clear.
  std::string Files() const {
    return Slurp(Db() + "/ITEMS.DAT") + Slurp(Db() + "/ITEMS.IDX") + Slurp(Db() + "/ITEMS.BLB");
  }

  //! ITEMS with the names (and a memo on each) through the engine, in this process.
  void CreateItems(const std::vector<std::string>& names, const std::string& password = "") {
    Write("ITEMS.json", ItemsJson(!password.empty(), NameString, R"({"Name": "ByName", "Fields": [2]})"));
    // The variable reaches only the tool's process; the session opened below needs the password
    // added separately.
    const std::string env = password.empty() ? "" : "KORVEL_PASSWORD='" + password + "'";
    ASSERT_EQ(Run("create '" + Db() + "' '" + Path("ITEMS.json") + "'", env).ExitCode, 0);
    storage::TDataSession session;
    if (!password.empty()) session.AddPassword(password);
    storage::TDataDirectory& directory = session.OpenDirectory("db", Db());
    {
      // The inner block destroys the cursor before its directory is closed.
      index::TDataCursor cursor(directory);
      cursor.SetTableName("ITEMS");
      cursor.Open();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      for (const std::string& name : names) {
        cursor.InitRecord(record.data());
        std::vector<std::uint8_t> value(name.begin(), name.end());
        // Pads the name with zeros to a fixed buffer, so PutField finds a terminated text and has
        // bytes to read beyond a short name.
        value.resize(256, 0);
        cursor.PutField(2, record.data(), value.data());
        std::uint32_t size = 0;
        // The memo is opened and written on the record buffer first, so that InsertRecord stores a
        // row that already has it.
        ASSERT_EQ(cursor.OpenBlob(3, record.data(), index::TDataCursor::bomReadWrite, size), 0);
        const std::string memo = "memo of " + name;
        ASSERT_EQ(cursor.WriteBlob(3, record.data(), 0, std::uint32_t(memo.size()), memo.data()), 0);
        cursor.InsertRecord(record.data());
      }
    }
    session.CloseDirectory(directory);
  }

  //! The Name values as integers (nullopt = null) and the memos, read back in this process.
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> ReadItems(const std::string& password = "") {
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> rows;
    storage::TDataSession session;
    if (!password.empty()) session.AddPassword(password);
    storage::TDataDirectory& directory = session.OpenDirectory("db", Db());
    {
      index::TDataCursor cursor(directory);
      cursor.SetTableName("ITEMS");
      cursor.Open();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      cursor.First();
      // Any non-zero result ends the loop, an error as well as the end of the table, so the tests
      // compare the number of rows too.
      while (cursor.GetNextRecord(record.data()) == 0) {
        const auto value =
            storage::GetInteger(std::span(record.data(), record.size()), cursor.GetFieldDescriptors()[1]);
        std::uint32_t size = 0;
        EXPECT_EQ(cursor.OpenBlob(3, record.data(), index::TDataCursor::bomReadOnly, size), 0);
        std::string memo(size, '\0');
        std::uint32_t read = 0;
        // An empty memo is not read at all and comes back as an empty string.
        if (size) {
          EXPECT_EQ(cursor.ReadBlob(3, record.data(), 0, size, memo.data(), read), 0);
        }
        cursor.CloseBlob(3, record.data());
        rows.emplace_back(value, memo);
      }
    }
    session.CloseDirectory(directory);
    return rows;
  }
};

TEST_F(AlterCommandTest, ReportsEachLossOnStandardErrorAndKeepsBackups) {
  // Only "abc" fails to convert, hence exactly one loss among three records.
  CreateItems({"12", "abc", "-7"});
  Write("NEW.json", ItemsJson(false, NameInteger, R"({"Name": "ByName", "Fields": [2]})"));
  const TRun run = Run("alter '" + Db() + "' ITEMS '" + Path("NEW.json") + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Err, "data loss 4: value cannot be converted for field 'Name'\n");
  EXPECT_EQ(run.Out, "Altered table ITEMS: records rewritten, 1 data loss\n");
  const auto rows = ReadItems();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::pair(std::optional<std::int64_t>(12), std::string("memo of 12")));
  // An empty optional does not equal 0, so this also shows that the field was not left null.
  EXPECT_EQ(rows[1].first, 0);  // the text did not parse
  EXPECT_EQ(rows[2].first, -7);
  EXPECT_EQ(rows[2].second, "memo of -7");
  for (const char* file : {"ITEMS.DBK", "ITEMS.IBK", "ITEMS.BBK"}) EXPECT_TRUE(fs::exists(Db() + "/" + file)) << file;
  // Only the table's own files and its backups are left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(Db()), fs::directory_iterator()), 6);
}

TEST_F(AlterCommandTest, DuplicateKeysOfANewUniqueIndexAreNamed) {
  // The second "same" breaks the unique index, giving one loss, while the non-unique ByName
  // accepts both. The fields stay as they were, so the expected message speaks of rebuilt indexes
  // and not of rewritten records.
  CreateItems({"same", "same", "other"});
  Write("NEW.json",
        ItemsJson(false, NameString, R"({"Name": "ByName", "Fields": [2]}, {"Name": "Uniq", "Fields": [2], "Unique": true})"));
  const TRun run = Run("alter --no-backup '" + Db() + "' ITEMS '" + Path("NEW.json") + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Err, "data loss 1: key violation in index 'Uniq'\n");
  EXPECT_EQ(run.Out, "Altered table ITEMS: indexes rebuilt, 1 data loss\n");
  EXPECT_FALSE(fs::exists(Db() + "/ITEMS.IBK"));
}

TEST_F(AlterCommandTest, StopOnLossLeavesTheTableUntouched) {
  // Two names cannot be converted, yet one loss is expected on standard error: the run ends at "x"
  // and never reports "y".
  CreateItems({"1", "x", "y"});
  const std::string before = Files();
  Write("NEW.json", ItemsJson(false, NameInteger, ""));
  const TRun run = Run("alter --stop-on-loss '" + Db() + "' ITEMS '" + Path("NEW.json") + "'");
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.Err,
            "data loss 4: value cannot be converted for field 'Name'\n"
            "Stopped at a data loss: table ITEMS left unchanged\n");
  EXPECT_EQ(Files(), before);
  EXPECT_FALSE(fs::exists(Db() + "/ITEMS.DBK"));
  // Just the three table files: neither backups nor working files may remain after the stop.
  EXPECT_EQ(std::distance(fs::directory_iterator(Db()), fs::directory_iterator()), 3);
}

TEST_F(AlterCommandTest, ProgressOnlyWhenAsked) {
  CreateItems({"1", "2"});
  Write("NEW.json", ItemsJson(false, NameInteger, ""));
  TRun run = Run("alter --progress '" + Db() + "' ITEMS '" + Path("NEW.json") + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Two records, so the progress goes by halves.
  EXPECT_EQ(run.Err, "progress 50%\nprogress 100%\n");
  // Turning the integers back into strings is a second real conversion, and one without losses, so
  // an empty standard error shows that progress stays silent unless requested.
  Write("BACK.json", ItemsJson(false, NameString, ""));
  run = Run("alter '" + Db() + "' ITEMS '" + Path("BACK.json") + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
}

TEST_F(AlterCommandTest, EncryptedTableTakesThePasswordFromTheEnvironmentOnly) {
  CreateItems({"5", "6"}, "Tajna1");
  Write("NEW.json", ItemsJson(true, NameInteger, ""));
  // Taken once and compared after each refused run, so a partial change by either of them would
  // show.
  const std::string before = Files();
  // No variable and no terminal: refused, nothing changed.
  TRun run = Run("alter '" + Db() + "' ITEMS '" + Path("NEW.json") + "'");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(Files(), before);
  // A wrong password is not taken.
  run = Run("alter '" + Db() + "' ITEMS '" + Path("NEW.json") + "'", "KORVEL_PASSWORD=Wrong1");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(Files(), before);

  run = Run("alter '" + Db() + "' ITEMS '" + Path("NEW.json") + "'", "KORVEL_PASSWORD=Tajna1");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The password must not be echoed on either stream.
  EXPECT_EQ((run.Out + run.Err).find("Tajna1"), std::string::npos);
  // Each memo starts with these words, so finding them in the raw files would mean that the
  // altered table holds its memos unencrypted.
  EXPECT_EQ(Files().find("memo of"), std::string::npos);
  // Reading with the same password shows that the rewritten table still opens with it and that
  // values and memos stayed together.
  const auto rows = ReadItems("Tajna1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].first, 6);
  EXPECT_EQ(rows[1].second, "memo of 6");
}

}  // namespace
}  // namespace korvel::tools
