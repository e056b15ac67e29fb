// Four programs change one shared table at once; afterwards the table holds exactly the changes
// each reported as done, and every index agrees with the records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <cstdio>

#include "changes_fixture.h"
#include "engine/tables/table_check.h"
#include "engine/tables/data_session.h"
#include "engine/storage/file_list.h"

namespace korvel::index {
namespace {

using testing::fCode;
using testing::fId;
using testing::fMemo;
using testing::fName;

// What a program remembers of a row it stored, keyed by name in Work; RecordNo is the way back to
// the row for a later modify or delete.
struct TOwnRow {
  std::int32_t Code = 0;
  std::string Memo;
  std::uint32_t RecordNo = 0;
};

// Runs once for each lock protocol. Work runs in a forked child and its return value becomes the
// exit status, so each kind of failure has its own number.
class ChangesStressTest : public testing::ChangesTest, public ::testing::WithParamInterface<storage::TLockProtocol> {
protected:
  //! One program's work: inserts, modifies and deletes of its own rows for `seconds`, with
  //! retries on lock conflicts; writes the rows it believes are stored to `result`.
  static int Work(const std::string& dir, int program, storage::TLockProtocol protocol, double seconds,
                  const std::string& result) {
    storage::TDataSession session;
    session.Settings.LockProtocol = protocol;
    session.Settings.LockRetryCount = 50;
    session.Settings.LockWaitTime = 1;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", dir);
    // An entry changes only after the cursor call has returned, so a failed attempt leaves the
    // model as it was.
    std::map<std::string, TOwnRow> rows;
    {
      TDataCursor cursor(directory);
      cursor.SetTableName("GOODS");
      cursor.Open();
      // In natural order a bookmark is just the record number, which lets the code below build one
      // from RecordNo.
      cursor.SwitchToIndexNumber(NaturalOrder);
      std::mt19937 random(program * 7919u);
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      int serial = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        ++serial;
        // With fewer than five rows the action is an insert, so modify and delete have a valid
        // iterator.
        const int action = rows.size() < 5 ? 0 : int(random() % 3);
        auto it = rows.begin();
        if (!rows.empty()) std::advance(it, random() % rows.size());
        // Codes of different programs stay apart while serial is below a million: program 2,
        // serial 17 gives 2000017.
        const std::int32_t code = program * 1'000'000 + serial;
        // The length runs from 0 to 1199 bytes, so a memo takes between no block and three.
        const std::string memo(random() % 1200, char('a' + serial % 26));
        // The action, row, code and memo are chosen before this loop, so a retry repeats the same
        // change.
        for (int attempt = 0;; ++attempt) {
          try {
            if (action == 0) {
              const std::string name = "P" + std::to_string(program) + "-" + std::to_string(serial);
              cursor.InitRecord(record.data());
              PutString(cursor, record, fName, name);
              PutInt(cursor, record, fCode, code);
              if (!memo.empty()) SetMemo(cursor, record, memo);
              cursor.InsertRecord(record.data());
              rows[name] = {code, memo, cursor.GetPhysicalRecordNumber()};
            } else {
              std::uint8_t bookmark[kNaturalBookmarkSize];
              storage::StoreLE<std::uint32_t>(bookmark, it->second.RecordNo);
              if (!cursor.GotoBookmark(bookmark, false)) return 10;
              if (cursor.GetCurrentRecord(record.data()) != 0) return 11;
              // A modify keeps the name, so a matching name shows that the slot still holds this
              // program's row.
              if (GetString(cursor, record, fName) != it->first) return 12;
              if (action == 1) {
                if (cursor.GetCurrentRecord(record.data(), true) != 0) return 13;
                PutInt(cursor, record, fCode, code);
                // Set even when empty, unlike on insert, because the stored row may still have an
                // earlier memo to replace.
                SetMemo(cursor, record, memo);
                cursor.ModifyRecord(record.data());
                it->second.Code = code;
                it->second.Memo = memo;
              } else {
                cursor.DeleteRecord(record.data());
                rows.erase(it);
              }
            }
            break;
          } catch (const EKORVELEngineError& error) {
            // Drops what the failed attempt left on the cursor before the next attempt starts or
            // the program gives up.
            cursor.FreeBlobs(true);
            cursor.CancelRecordLock();
            const TEngineErrorCode failure = error.ErrorCode();
            // Only these three codes are retried; another code, or a failure after attempt 100,
            // ends the program with 20.
            if ((failure != KORVEL_RECLOCKFAILED && failure != KORVEL_LOCKTIMEOUT && failure != KORVEL_KEYORRECDELETED) ||
                attempt > 100) {
              std::fprintf(stderr, "program %d action %d attempt %d: %s\n", program, action, attempt, error.what());
              return 20;
            }
          }
        }
      }
      cursor.Close();
    }
    session.CloseDirectory(directory);
    // Names contain no blanks, so the parent can read the three values back with >>.
    std::ofstream out(result);
    for (const auto& [name, row] : rows) out << name << ' ' << row.Code << ' ' << row.Memo.size() << '\n';
    return out ? 0 : 30;
  }
};

TEST_P(ChangesStressTest, FourProgramsChangeOneTable) {
  CreateGoods();
  constexpr int Programs = 4;
  std::vector<pid_t> children;
  for (int p = 1; p <= Programs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stays 255 if an exception escapes Work; _exit then keeps the child from running on into
      // the parent's part of the test.
      int status = 255;
      try {
        // The child drops the file list it inherited through fork before it opens the table
        // itself.
        storage::DestroyFileList();
        status = Work(Dir, p, GetParam(), 1.5, Dir + "/result" + std::to_string(p));
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  std::map<std::string, std::pair<std::int32_t, std::size_t>> expected;
  for (int p = 1; p <= Programs; ++p) {
    std::ifstream in(Dir + "/result" + std::to_string(p));
    std::string name;
    std::int32_t code;
    std::size_t memo;
    while (in >> name >> code >> memo) expected[name] = {code, memo};
  }
  // Without this floor the comparisons below would also pass if hardly a change had succeeded.
  ASSERT_GT(expected.size(), 20u) << "the programs got work done";
  TDataCursor& cursor = OpenGoods();
  const testing::TTableImage image = testing::CaptureTable(*cursor.GetTable());
  EXPECT_EQ(image.Records.size(), expected.size());
  EXPECT_EQ(image.RecordCount, expected.size());
  EXPECT_EQ(image.Keys.at(1).size(), expected.size());
  EXPECT_EQ(image.Keys.at(2).size(), expected.size());
  // This index must have one key for each record number handed out so far: NextRecordNo 41 means
  // 40 keys.
  EXPECT_EQ(image.Keys.at(DeletedSlot).size(), std::size_t(image.NextRecordNo - 1));
  for (const char* index : {"", "ByName", "ByCode"}) {
    SCOPED_TRACE(index);
    cursor.SwitchToIndex(index);
    cursor.First();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    std::map<std::string, std::pair<std::int32_t, std::size_t>> found;
    while (cursor.GetNextRecord(record.data()) == 0)
      found[*GetString(cursor, record, fName)] = {*GetInt(cursor, record, fCode), Memo(cursor, record).size()};
    EXPECT_EQ(found, expected);
  }
  // Every block is either free or in one of the stored memos.
  std::size_t used = 0;
  // Rounds up to whole blocks of 494 data bytes: an empty memo takes 0, 494 bytes take 1 and 495
  // take 2.
  for (const auto& entry : expected) used += (entry.second.second + 493) / 494;
  EXPECT_EQ(used + image.FreeBlocks.size(), std::size_t(image.NextBlockNo - 1));
  // And the deep check agrees: every index with the records, every chain whole.
  cursor.Close();
  for (const auto& finding : CheckTable(*Directory, "GOODS").Findings) ADD_FAILURE() << DescribeFinding(finding);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChangesStressTest,
                         ::testing::Values(storage::lpPessimistic, storage::lpOptimistic));

}  // namespace
}  // namespace korvel::index
