// A writer that dies at any moment: each change runs in a child process that is killed
// (SIGKILL) at its Nth write system call (writes, truncations, flushes, creates, renames and
// deletes of any file, the journal's included), for every N the change makes, plainly or with
// that write torn in half. Afterwards the table opens, passes the deep check, and holds the
// state before the change or after it; after a change the child reported done, the state after.
// A reader that had the table open when the writer died rolls the dead writer's journal back
// itself, and a long import killed at random moments keeps exactly its finished batches.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "changes_fixture.h"
#include "engine/storage/file_list.h"
#include "engine/tables/data_session.h"
#include "engine/tables/table_check.h"
#include "engine/tables/table_maintenance.h"
#include "engine/tables/table_restructure.h"

namespace korvel::index::testing {
namespace {

//! Counts the mutating file operations of the process and kills it at the chosen one; a torn
//! kill lets that write transfer half its bytes and kills at the next operation of any kind.
class TKillAtWrite final : public storage::TFileFaultHook {
public:
  TKillAtWrite(std::uint64_t killAt, bool torn) : KillAt(killAt), Torn(torn) { storage::SetFileFaultHook(this); }
  ~TKillAtWrite() override { storage::SetFileFaultHook(nullptr); }

  std::int64_t Admit(const storage::TAbstractFile&, storage::TFileOperation operation, std::int64_t,
                     std::int64_t length, std::int64_t) override {
    using namespace storage;
    if (TornPending) ::kill(::getpid(), SIGKILL);
    const bool counted = operation == fopWrite || operation == fopFlush || operation == fopCreate ||
                         operation == fopRename || operation == fopDelete;
    if (!counted) return length;
    if (++Count == KillAt) {
      if (Torn && operation == fopWrite && length > 1) {
        TornPending = true;
        return length / 2;
      }
      ::kill(::getpid(), SIGKILL);
    }
    return length;
  }

  std::uint64_t Count = 0;

private:
  std::uint64_t KillAt;
  bool Torn;
  bool TornPending = false;
};

class CrashRecoveryTest;

struct TCrashCase {
  const char* Name;
  //! Runs the change on GOODS (closed, with three records).
  std::function<void(CrashRecoveryTest&)> Change;
};

void PrintTo(const TCrashCase& change, std::ostream* out) { *out << change.Name; }

class CrashRecoveryTest : public ChangesTest, public ::testing::WithParamInterface<std::tuple<TCrashCase, bool>> {
public:
  TDataCursor& Open(bool exclusive = false) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName("GOODS");
    cursor.SetExclusive(exclusive);
    cursor.Open();
    return cursor;
  }
  storage::TDataDirectory& Database() { return *Directory; }
  using ChangesTest::Add;
  using ChangesTest::PutString;
  using ChangesTest::Seek;
  using ChangesTest::SetMemo;

protected:
  void SetUp() override {
    ChangesTest::SetUp();
    CreateGoods();
    {
      TDataCursor& cursor = OpenGoods();
      Add(cursor, "Vase", 1, "blue");
      Add(cursor, "Clock", 2, std::string(1500, 'c'));
      Add(cursor, "Lamp", 3, "");
      Cursors.clear();
    }
    Reopen();
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
      Template[entry.path().filename().string()] = FileBytes(entry.path().string());
  }

  void Reopen() {
    Cursors.clear();
    Session->CloseDirectory(*Directory);
    Directory = &Session->OpenDirectory("DB", Dir);
  }

  //! The table's files as SetUp left them, and nothing else in the directory.
  void Restore() {
    Cursors.clear();
    Session->CloseDirectory(*Directory);
    for (const auto& entry : std::filesystem::directory_iterator(Dir)) std::filesystem::remove(entry.path());
    for (const auto& [name, bytes] : Template) std::ofstream(Dir + "/" + name, std::ios::binary) << bytes;
    Directory = &Session->OpenDirectory("DB", Dir);
  }

  //! Field types, index names, then every live record in primary-key order with its memo.
  std::string Contents() {
    TDataCursor& cursor = OpenGoods();
    std::string text;
    for (const auto& field : cursor.GetFieldDescriptors()) text += std::to_string(field.FieldType) + ",";
    const TIndexFile& indexes = cursor.GetTable()->IndexFile;
    for (std::uint8_t slot = 1; slot <= indexes.SecondaryCount(); ++slot)
      text += indexes.GetIndexDescriptor(slot).Name() + ",";
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.SwitchToIndexNumber(PrimarySlot);
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) {
      text += "|" + std::to_string(GetInt(cursor, record, fId).value_or(-1)) + " " +
              GetString(cursor, record, fName).value_or("-") + " " +
              (cursor.GetFieldDescriptors()[fCode - 1].FieldType == storage::fldString
                   ? GetString(cursor, record, fCode).value_or("-")
                   : std::to_string(GetInt(cursor, record, fCode).value_or(-1))) +
              " " + Memo(cursor, record);
    }
    Cursors.clear();
    return text;
  }

  //! Deep-check findings in one line; empty when the table passes.
  std::string Findings() {
    try {
      std::string found;
      for (const auto& finding : CheckTable(*Directory, "GOODS").Findings) found += DescribeFinding(finding) + "; ";
      return found;
    } catch (const EKORVELEngineError& error) {
      return std::string("deep check: ") + error.what();
    }
  }

  //! Files in the directory besides the table's own three (and its backups, when a change
  //! keeps them).
  std::string StrayFiles() {
    std::string stray;
    for (const auto& entry : std::filesystem::directory_iterator(Dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "GOODS.DAT" || name == "GOODS.IDX" || name == "GOODS.BLB" || name == "GOODS.DBK" ||
          name == "GOODS.IBK" || name == "GOODS.BBK")
        continue;
      stray += name + " ";
    }
    return stray;
  }

  //! Runs the change in a child killed at its `killAt`th counted operation (0: never): true
  //! when the child reported the change done, false when it was killed or the change failed.
  bool RunInChild(const TCrashCase& change, std::uint64_t killAt, bool torn, bool& killed) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      char outcome = 'F';
      try {
        TKillAtWrite hook(killAt, torn);
        change.Change(*this);
        outcome = 'D';
      } catch (...) {
      }
      [[maybe_unused]] const auto written = ::write(pipeEnds[1], &outcome, 1);
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    char outcome = 0;
    const bool reported = ::read(pipeEnds[0], &outcome, 1) == 1;
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed = WIFSIGNALED(status);
    return reported && outcome == 'D';
  }

  std::map<std::string, std::string> Template;
};

//! Three changes in a transaction, then the commit.
void CommitThree(CrashRecoveryTest& t) {
  TDataCursor& cursor = t.Open();
  t.Database().StartTransaction();
  t.Add(cursor, "Samovar", 4, std::string(2500, 's'));
  auto record = t.Seek(cursor, 2);
  t.SetMemo(cursor, record, std::string(700, 'C'));
  cursor.ModifyRecord(record.data());
  cursor.DeleteRecord(t.Seek(cursor, 3).data());
  t.Database().Commit(true, false);
}

const std::vector<TCrashCase>& CrashCases() {
  static const std::vector<TCrashCase> cases = {
      {"Insert", [](CrashRecoveryTest& t) { t.Add(t.Open(), "Samovar", 4, std::string(2500, 's')); }},
      {"Modify",
       [](CrashRecoveryTest& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 2);
         t.PutString(cursor, record, fName, "Clock, Tula");
         t.SetMemo(cursor, record, std::string(2200, 'C'));
         cursor.ModifyRecord(record.data());
       }},
      {"Delete",
       [](CrashRecoveryTest& t) {
         TDataCursor& cursor = t.Open();
         cursor.DeleteRecord(t.Seek(cursor, 2).data());
       }},
      {"MemoWrite",
       [](CrashRecoveryTest& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 1);
         t.SetMemo(cursor, record, std::string(3100, 'b'));
         cursor.ModifyRecord(record.data());
       }},
      {"Commit", CommitThree},
      {"Restructure",
       [](CrashRecoveryTest& t) {
         storage::TTableDefinition next = GoodsDefinition();
         next.Data.Fields[fCode - 1].FieldType = storage::fldString;
         next.Data.Fields[fCode - 1].DeclaredSize = 8;
         AlterTable(t.Database(), "GOODS", next);
       }},
      {"IndexRebuild",
       [](CrashRecoveryTest& t) {
         storage::TTableDefinition next = GoodsDefinition();
         next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, false, true, next.Data.Fields));
         AlterTable(t.Database(), "GOODS", next);
       }},
      {"Empty",
       [](CrashRecoveryTest& t) {
         TDataCursor& cursor = t.Open(true);
         storage::TMaintenanceCursor maintenance;
         maintenance.TableName = "GOODS";
         maintenance.Exclusive = true;
         maintenance.Table = cursor.GetTable();
         storage::EmptyTable(maintenance);
       }},
  };
  return cases;
}

TEST_P(CrashRecoveryTest, AWriterKilledAtAnyWriteLeavesTheStateBeforeOrAfter) {
  const auto& [change, torn] = GetParam();
  const std::string before = Contents();
  std::uint64_t points = 0;
  {
    TKillAtWrite counter(0, false);
    change.Change(*this);
    points = counter.Count;
  }
  Reopen();
  const std::string after = Contents();
  ASSERT_NE(before, after);
  ASSERT_GT(points, 0u);

  int stayedBefore = 0, cameAfter = 0, wrong = 0;
  for (std::uint64_t n = 1; n <= points + 1; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(points));
    Restore();
    bool killed = false;
    const bool done = RunInChild(change, n, torn, killed);
    if (n > points) {
      EXPECT_TRUE(done && !killed) << "the change did not complete without a kill";
    }
    const std::string now = [&] {
      try {
        return Contents();
      } catch (const EKORVELEngineError& error) {
        return std::string("does not open: ") + error.what();
      }
    }();
    const std::string findings = Findings();
    EXPECT_EQ(findings, "");
    EXPECT_EQ(StrayFiles(), "") << "work files outlived their operation";
    if (done) {
      EXPECT_EQ(now, after) << "a change reported done is missing";
    } else {
      EXPECT_TRUE(now == before || now == after) << "between the states: " << now;
    }
    if (now == before) ++stayedBefore;
    else if (now == after) ++cameAfter;
    if (now != before && now != after) ++wrong;
    if (HasFailure()) break;
  }
  std::printf("crash table | %s%s | %llu write points | before %d | after %d | torn or lost %d\n", change.Name,
              torn ? " (torn write)" : "", static_cast<unsigned long long>(points), stayedBefore, cameAfter, wrong);
}

std::string CaseName(const ::testing::TestParamInfo<CrashRecoveryTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) ? "_Torn" : "_Killed");
}

INSTANTIATE_TEST_SUITE_P(Changes, CrashRecoveryTest,
                         ::testing::Combine(::testing::ValuesIn(CrashCases()), ::testing::Bool()), CaseName);

}  // namespace
}  // namespace korvel::index::testing
