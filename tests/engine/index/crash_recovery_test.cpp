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
#include <tuple>

#include <zlib.h>

#include "changes_fixture.h"
#include "engine/storage/commit_record.h"
#include "engine/storage/file_fault_injector.h"
#include "engine/storage/file_list.h"
#include "engine/storage/lock_regions.h"
#include "engine/storage/rollback_journal.h"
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

class CrashFixture;

struct TCrashCase {
  const char* Name;
  //! Runs the change on GOODS (closed, with three records).
  std::function<void(CrashFixture&)> Change;
};

void PrintTo(const TCrashCase& change, std::ostream* out) { *out << change.Name; }

class CrashFixture : public ChangesTest {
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
    const std::string text = Contents(OpenGoods());
    Cursors.clear();
    return text;
  }
  static std::string Contents(TDataCursor& cursor) {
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

  //! Forks a child that is a program of its own: its own descriptors (so its own locks) and
  //! its own session on the directory. Returns its pid; `report` is its end of a pipe.
  pid_t ForkProgram(int& readEnd, const std::function<void(int report)>& body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      try {
        storage::DestroyFileList();
        // The parent's objects stay as they are, unused: their descriptors are the parent's.
        (void)new decltype(Cursors)(std::move(Cursors));
        (void)Session.release();
        Session = std::make_unique<storage::TDataSession>();
        Directory = &Session->OpenDirectory("DB", Dir);
        body(pipeEnds[1]);
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    readEnd = pipeEnds[0];
    return child;
  }

  //! Runs the change in a child killed at its `killAt`th counted operation (0: never): true
  //! when the child reported the change done, false when it was killed or the change failed.
  bool RunInChild(const TCrashCase& change, std::uint64_t killAt, bool torn, bool& killed) {
    int readEnd = -1;
    const pid_t child = ForkProgram(readEnd, [&](int report) {
      char outcome = 'F';
      try {
        TKillAtWrite hook(killAt, torn);
        change.Change(*this);
        outcome = 'D';
      } catch (...) {
      }
      [[maybe_unused]] const auto written = ::write(report, &outcome, 1);
    });
    char outcome = 0;
    const bool reported = ::read(readEnd, &outcome, 1) == 1;
    ::close(readEnd);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed = WIFSIGNALED(status);
    return reported && outcome == 'D';
  }

  std::map<std::string, std::string> Template;
};

class CrashRecoveryTest : public CrashFixture, public ::testing::WithParamInterface<std::tuple<TCrashCase, bool>> {};

//! Three changes in a transaction, then the commit.
void CommitThree(CrashFixture& t) {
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
      {"Insert", [](CrashFixture& t) { t.Add(t.Open(), "Samovar", 4, std::string(2500, 's')); }},
      {"Modify",
       [](CrashFixture& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 2);
         t.PutString(cursor, record, fName, "Clock, Tula");
         t.SetMemo(cursor, record, std::string(2200, 'C'));
         cursor.ModifyRecord(record.data());
       }},
      {"Delete",
       [](CrashFixture& t) {
         TDataCursor& cursor = t.Open();
         cursor.DeleteRecord(t.Seek(cursor, 2).data());
       }},
      {"MemoWrite",
       [](CrashFixture& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 1);
         t.SetMemo(cursor, record, std::string(3100, 'b'));
         cursor.ModifyRecord(record.data());
       }},
      {"Commit", CommitThree},
      {"CommitWithForcedFlush",
       [](CrashFixture& t) {
         t.Database().Session().Settings.ForceBufferFlush = true;
         CommitThree(t);
       }},
      {"Restructure",
       [](CrashFixture& t) {
         storage::TTableDefinition next = GoodsDefinition();
         next.Data.Fields[fCode - 1].FieldType = storage::fldString;
         next.Data.Fields[fCode - 1].DeclaredSize = 8;
         AlterTable(t.Database(), "GOODS", next);
       }},
      {"IndexRebuild",
       [](CrashFixture& t) {
         storage::TTableDefinition next = GoodsDefinition();
         next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, false, true, next.Data.Fields));
         AlterTable(t.Database(), "GOODS", next);
       }},
      {"Empty",
       [](CrashFixture& t) {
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

// The writer dies while this process has the table open with its caches warm: this process's
// next read finds the dead writer's journal under its read slot, rolls it back itself and goes
// on with the state before the change.
TEST_F(CrashFixture, AReaderThatHadTheTableOpenRollsBackWhatADeadWriterLeft) {
  const TCrashCase insert = CrashCases()[0];
  std::uint64_t points = 0;
  {
    TKillAtWrite counter(0, false);
    insert.Change(*this);
    points = counter.Count;
  }
  Reopen();
  const std::string after = Contents();
  Restore();
  const std::string before = Contents();
  Session->Settings.StrictChangeDetection = true;
  int rolledBack = 0;
  for (std::uint64_t n = 1; n <= points; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    Restore();
    TDataCursor& reader = OpenGoods();
    ASSERT_EQ(Contents(reader), before);
    bool killed = false;
    const bool done = RunInChild(insert, n, false, killed);
    ASSERT_TRUE(killed && !done);
    const bool hot = FileBytes(Dir + "/GOODS.JNL").starts_with("KRVJRNL1");
    const std::string seen = Contents(reader);
    EXPECT_TRUE(seen == before || seen == after) << seen;
    if (hot) {
      ++rolledBack;
      EXPECT_EQ(seen, before);
      EXPECT_FALSE(FileBytes(Dir + "/GOODS.JNL").starts_with("KRVJRNL1")) << "the reader left the journal hot";
    }
    Cursors.clear();
    EXPECT_EQ(Contents(), seen);
    EXPECT_EQ(Findings(), "");
    if (HasFailure()) break;
  }
  EXPECT_GT(rolledBack, 0);
  std::printf("crash table | Insert, reader open in this process | %llu write points | rolled back by the reader %d\n",
              static_cast<unsigned long long>(points), rolledBack);
}

// An import (rows with memos under a write lock held across five rows, as the tool's import
// holds it) killed at random moments: every row it reported stored is there with its memo, the
// row in progress is there whole or not at all, and the table passes the deep check.
TEST_F(CrashFixture, AnImportKilledAtRandomMomentsKeepsEveryStoredRowWhole) {
  constexpr int RowsPerBatch = 5;
  auto memoOf = [](int row) { return std::string(200 + 97 * (row % 11), char('a' + row % 26)); };
  auto nameOf = [](int row) { return "Row" + std::to_string(row); };
  std::mt19937 random(20261221);
  int partial = 0, trials = 0;
  for (int trial = 0; trial < 24; ++trial, ++trials) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Restore();
    {
      TDataCursor& cursor = OpenGoods();
      for (int id = 3; id >= 1; --id) cursor.DeleteRecord(Seek(cursor, id).data());
      Cursors.clear();
    }
    Reopen();
    int readEnd = -1;
    const pid_t child = ForkProgram(readEnd, [&](int report) {
      TDataCursor cursor(*Directory);
      cursor.SetTableName("GOODS");
      cursor.Open();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      for (int row = 1; row <= 100000; row += RowsPerBatch) {
        cursor.BeginWriteOperation();
        for (int r = row; r < row + RowsPerBatch; ++r) {
          cursor.InitRecord(record.data());
          PutString(cursor, record, fName, nameOf(r));
          PutInt(cursor, record, fCode, r);
          const std::string memo = memoOf(r);
          std::uint32_t size = 0;
          cursor.RaiseError(cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadWrite, size));
          cursor.RaiseError(cursor.WriteBlob(fMemo, record.data(), 0, std::uint32_t(memo.size()), memo.data()));
          cursor.InsertRecord(record.data(), false);
          const std::int32_t stored = r;
          if (::write(report, &stored, sizeof stored) != sizeof stored) return;
        }
        cursor.EndWriteOperation();
      }
    });
    // The moment is counted from the first stored row, however slowly the child starts.
    std::int32_t reported = 0, value = 0;
    if (::read(readEnd, &value, sizeof value) == sizeof value) reported = value;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    while (::read(readEnd, &value, sizeof value) == sizeof value) reported = value;
    ::close(readEnd);

    EXPECT_EQ(Findings(), "");
    TDataCursor& cursor = OpenGoods();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.SwitchToIndexNumber(PrimarySlot);
    cursor.First();
    int rows = 0;
    while (cursor.GetNextRecord(record.data()) == 0) {
      ++rows;
      const int code = GetInt(cursor, record, fCode).value_or(-1);
      EXPECT_EQ(GetString(cursor, record, fName).value_or("-"), nameOf(code));
      EXPECT_EQ(Memo(cursor, record), memoOf(code)) << nameOf(code);
    }
    Cursors.clear();
    EXPECT_TRUE(rows == reported || rows == reported + 1) << rows << " rows after " << reported << " reported";
    EXPECT_GT(reported, 0);
    if (rows != reported) ++partial;
    EXPECT_EQ(StrayFiles(), "");
    if (HasFailure()) break;
  }
  std::printf("crash table | import killed at random moments | %d kills | stored but unreported row kept %d\n",
              trials, partial);
}

// The first program to come after the dead writer is the tool: plain verify and verify --deep
// each put the table right before they read it, and find it whole.
TEST_F(CrashFixture, TheToolsVerifyRollsBackWhatADeadWriterLeftBeforeItReads) {
  const TCrashCase modify = CrashCases()[1];
  std::uint64_t points = 0;
  {
    TKillAtWrite counter(0, false);
    modify.Change(*this);
    points = counter.Count;
  }
  for (const bool deep : {false, true}) {
    for (std::uint64_t n = 1; n <= points; ++n) {
      SCOPED_TRACE(std::string(deep ? "verify --deep" : "verify") + ", killed at write " + std::to_string(n));
      Restore();
      Cursors.clear();
      Session->CloseDirectory(*Directory);
      bool killed = false;
      RunInChild(modify, n, true, killed);
      ASSERT_TRUE(killed);
      const std::string command = std::string(KORVEL_TOOL_PATH) + " verify " +
                                  (deep ? "--deep '" + Dir + "' GOODS" : "'" + Dir + "/GOODS.DAT'") + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0);
      Directory = &Session->OpenDirectory("DB", Dir);
      EXPECT_EQ(Findings(), "");
      if (HasFailure()) return;
    }
  }
}

// While another program swaps the table's files (its swap record held), the table is in its
// hands: an open, a delete, a rename and a create over it are refused with KORVEL_OSEACCES and
// change nothing. Once that program is dead, its record is finished off and all of them work.
TEST_F(CrashFixture, ATableWhoseFilesAnotherProgramSwapsIsRefusedUntilItDies) {
  Reopen();
  const std::string before = Contents();
  int readEnd = -1;
  const pid_t child = ForkProgram(readEnd, [&](int report) {
    storage::TTableFileSwap swap(Dir + "/", "GOODS", "DB", "9990", false);
    const char ready = 'R';
    if (::write(report, &ready, 1) != 1) return;
    ::pause();
  });
  char ready = 0;
  ASSERT_EQ(::read(readEnd, &ready, 1), 1);
  ::close(readEnd);
  EXPECT_EQ(CodeOf([&] { OpenGoods(); }), KORVEL_OSEACCES);
  Cursors.clear();
  EXPECT_EQ(Directory->DeleteTable("GOODS", false), -std::int16_t(KORVEL_OSEACCES));
  EXPECT_EQ(Directory->RenameTable("GOODS", "OTHER", false, false), -std::int16_t(KORVEL_OSEACCES));
  storage::TDataTable* created = nullptr;
  EXPECT_EQ(Directory->CreateTable("GOODS", false, false, GoodsDefinition(), created), -std::int16_t(KORVEL_OSEACCES));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(StrayFiles(), "");
  EXPECT_EQ(Directory->RenameTable("GOODS", "OTHER", false, false), 0);
  EXPECT_EQ(Directory->DeleteTable("OTHER", false), 0);
}

class PowerLossTest : public CrashFixture, public ::testing::WithParamInterface<std::tuple<TCrashCase, bool>> {
protected:
  //! The change, then an insert after it, with durable writes, the first reported through `report`.
  void ChangeThenInsert(const TCrashCase& change, int report) {
    Database().Session().Settings.ForceBufferFlush = true;
    change.Change(*this);
    const char done = 'D';
    if (report >= 0 && ::write(report, &done, 1) != 1) return;
    Cursors.clear();
    Add(Open(), "Teapot", 9, std::string(900, 't'));
  }
};

constexpr std::uint32_t MutatingOperations =
    storage::OperationBit(storage::fopWrite) | storage::OperationBit(storage::fopFlush) |
    storage::OperationBit(storage::fopCreate) | storage::OperationBit(storage::fopRename) |
    storage::OperationBit(storage::fopDelete);

// With the session's ForceBufferFlush on, the power goes off at each mutating file operation of
// a change and of an insert made after it: every file loses what was written to it since it was
// last flushed, or keeps it torn sector by sector. Afterwards the table opens, passes the deep
// check and holds the state before the change or after it, and after it for certain once the
// change was reported done (with the insert after it whole or not at all).
TEST_P(PowerLossTest, APowerLossAtAnyWriteKeepsEveryChangeReportedDone) {
  const auto& [change, torn] = GetParam();
  const std::string before = Contents();
  std::uint64_t changePoints = 0, points = 0;
  {
    storage::TFileFaultInjector counter;
    counter.Arm({.Operations = MutatingOperations});
    Database().Session().Settings.ForceBufferFlush = true;
    change.Change(*this);
    changePoints = counter.Points();
    Cursors.clear();
    Add(Open(), "Teapot", 9, std::string(900, 't'));
    points = counter.Points();
    Database().Session().Settings.ForceBufferFlush = false;
  }
  Reopen();
  const std::string afterBoth = Contents();
  Restore();
  change.Change(*this);
  Reopen();
  const std::string after = Contents();
  ASSERT_NE(before, after);
  ASSERT_NE(after, afterBoth);

  int stayedBefore = 0, cameAfter = 0, wrong = 0;
  for (std::uint64_t n = 1; n <= points; ++n) {
    SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(changePoints) + " + " +
                 std::to_string(points - changePoints));
    Restore();
    int readEnd = -1;
    const pid_t child = ForkProgram(readEnd, [&](int report) {
      storage::TFileFaultInjector injector;
      injector.Arm({.Operations = MutatingOperations, .FailAt = n, .PowerLoss = true, .TornPowerLoss = torn,
                    .Seed = std::uint32_t(n)});
      ChangeThenInsert(change, report);
    });
    char outcome = 0;
    const bool done = ::read(readEnd, &outcome, 1) == 1 && outcome == 'D';
    ::close(readEnd);
    ::waitpid(child, nullptr, 0);
    const std::string now = [&] {
      try {
        return Contents();
      } catch (const EKORVELEngineError& error) {
        return std::string("does not open: ") + error.what();
      }
    }();
    EXPECT_EQ(Findings(), "");
    EXPECT_EQ(StrayFiles(), "") << "work files outlived their operation";
    if (done) {
      EXPECT_TRUE(now == after || now == afterBoth) << "a change reported done is missing: " << now;
    } else {
      EXPECT_LE(n, changePoints) << "the change failed although the power went only after it";
      EXPECT_TRUE(now == before || now == after) << "between the states: " << now;
    }
    if (now == before) ++stayedBefore;
    else if (now == after || now == afterBoth) ++cameAfter;
    else ++wrong;
    if (HasFailure()) break;
  }
  std::printf("crash table | %s, power lost%s | %llu + %llu write points | before %d | after %d | torn or lost %d\n",
              change.Name, torn ? " (torn)" : "", static_cast<unsigned long long>(changePoints),
              static_cast<unsigned long long>(points - changePoints), stayedBefore, cameAfter, wrong);
}

//! Runs `action` at the first operation of the kind, before the operation itself.
class TAtOperation final : public storage::TFileFaultHook {
public:
  TAtOperation(storage::TFileOperation operation, std::function<void()> action)
      : Operation(operation), Action(std::move(action)) {
    storage::SetFileFaultHook(this);
  }
  ~TAtOperation() override { storage::SetFileFaultHook(nullptr); }
  std::int64_t Admit(const storage::TAbstractFile&, storage::TFileOperation operation, std::int64_t, std::int64_t length,
                     std::int64_t) override {
    if (operation == Operation && Action) std::exchange(Action, nullptr)();
    return length;
  }

private:
  storage::TFileOperation Operation;
  std::function<void()> Action;
};

// A delete or a rename holds the table across its unlinks and renames: another program that
// opens the table at the moment of the first of them is refused, and is never left with files
// that are no longer the table's.
TEST_F(CrashFixture, ADeleteOrRenameHoldsTheTableAcrossItsSystemCalls) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "delete");
    Restore();
    Reopen();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int readEnd = -1;
    const pid_t child = ForkProgram(readEnd, [&](int report) {
      char signal = 0;
      if (::read(go[0], &signal, 1) != 1) return;
      char got = 'O';
      try {
        Open();
      } catch (const EKORVELEngineError& error) {
        got = error.ErrorCode() == KORVEL_OSEACCES ? 'R' : 'E';
      }
      [[maybe_unused]] const auto written = ::write(report, &got, 1);
    });
    ::close(go[0]);
    char got = 0;
    {
      TAtOperation hook(rename ? storage::fopRename : storage::fopDelete, [&] {
        if (::write(go[1], "g", 1) == 1 && ::read(readEnd, &got, 1) != 1) got = '?';
      });
      if (rename)
        EXPECT_EQ(Directory->RenameTable("GOODS", "OTHER", false, false), 0);
      else
        EXPECT_EQ(Directory->DeleteTable("GOODS", false), 0);
    }
    ::close(go[1]);
    ::close(readEnd);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(got, 'R') << "the other program's open at the first system call: O opened, E failed otherwise";
    EXPECT_FALSE(std::filesystem::exists(Dir + "/GOODS.DAT"));
    EXPECT_EQ(std::filesystem::exists(Dir + "/OTHER.DAT"), rename);
  }
}

// A commit over two tables that fails at any I/O point (of its write-outs, the second table's
// included after the first one's went through, of its commit record or of the journals'
// clearing) stores both tables' changes or neither, and reports which: a failure before the
// commit record is removed fails the commit, one in the clearing after it does not.
TEST_F(CrashFixture, ACommitOverTwoTablesThatFailsStoresNeitherTable) {
  auto contentsOf = [&](const std::string& name) {
    TDataCursor cursor(*Directory);
    cursor.SetTableName(name);
    cursor.Open();
    return Contents(cursor);
  };
  auto findingsOf = [&](const std::string& name) {
    std::string found;
    for (const auto& finding : CheckTable(*Directory, name).Findings) found += DescribeFinding(finding) + "; ";
    return found;
  };
  auto prepare = [&] {
    Restore();
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("OTHER", false, false, GoodsDefinition(), table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  };
  storage::TFileFaultInjector injector;
  const std::uint32_t operations = storage::TransferOperations | storage::OperationBit(storage::fopFlush);
  auto commit = [&](std::uint64_t failAt) {
    TDataCursor& goods = Open();
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& other = *Cursors.back();
    other.SetTableName("OTHER");
    other.Open();
    Directory->StartTransaction();
    Add(goods, "Samovar", 4, std::string(2500, 's'));
    Add(other, "Kettle", 5, std::string(1800, 'k'));
    Add(other, "Jug", 6);
    injector.Arm({.Operations = operations, .FailAt = failAt});
    bool committed = true;
    try {
      Directory->Commit(true, false);
    } catch (const EKORVELEngineError&) {
      committed = false;
      injector.Disarm();
      Directory->Rollback();
    }
    injector.Disarm();
    Cursors.clear();
    Reopen();
    return committed;
  };

  prepare();
  const std::string goodsBefore = contentsOf("GOODS"), otherBefore = contentsOf("OTHER");
  ASSERT_TRUE(commit(0));
  const std::uint64_t points = injector.Points();
  const std::string goodsAfter = contentsOf("GOODS"), otherAfter = contentsOf("OTHER");
  ASSERT_GT(points, 2u);
  int failed = 0;
  for (std::uint64_t n = 1; n <= points + 1; ++n) {
    SCOPED_TRACE("failed at I/O point " + std::to_string(n) + " of " + std::to_string(points));
    prepare();
    const bool committed = commit(n);
    if (n > points) {
      EXPECT_TRUE(committed);
    }
    if (!committed) ++failed;
    EXPECT_EQ(contentsOf("GOODS"), committed ? goodsAfter : goodsBefore);
    EXPECT_EQ(contentsOf("OTHER"), committed ? otherAfter : otherBefore);
    EXPECT_EQ(findingsOf("GOODS"), "");
    EXPECT_EQ(findingsOf("OTHER"), "");
    if (HasFailure()) break;
  }
  EXPECT_GT(failed, 0);
}

// --- Commits over several tables --------------------------------------------------------------

enum TDeath { dKilled, dKilledTorn, dPowerLost, dPowerLostTorn };

struct TMultiCommitCase {
  const char* Name;
  int Tables;
  TDeath Death;
};

void PrintTo(const TMultiCommitCase& change, std::ostream* out) { *out << change.Name; }

const char* const CommitTables[] = {"GOODS", "OTHER", "THIRD"};

class MultiTableCommitTest : public CrashFixture, public ::testing::WithParamInterface<TMultiCommitCase> {
protected:
  void SetUp() override {
    CrashFixture::SetUp();
    Cursors.clear();
    for (const char* name : {"OTHER", "THIRD"}) {
      storage::TDataTable* table = nullptr;
      ASSERT_EQ(Directory->CreateTable(name, false, false, GoodsDefinition(), table), 0);
      ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
      Add(OpenTable(name), std::string("Cup of ") + name, 1, std::string(600, 'u'));
      Cursors.clear();
    }
    Reopen();
    Template.clear();
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
      Template[entry.path().filename().string()] = FileBytes(entry.path().string());
  }

  TDataCursor& OpenTable(const std::string& name) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName(name);
    cursor.Open();
    return cursor;
  }

  //! One transaction that inserts, rewrites a memo and deletes across the first `tables`.
  void CommitAcross(int tables) {
    TDataCursor& goods = OpenTable("GOODS");
    TDataCursor* others[2] = {};
    for (int i = 1; i < tables; ++i) others[i - 1] = &OpenTable(CommitTables[i]);
    Directory->StartTransaction();
    Add(goods, "Samovar", 4, std::string(2500, 's'));
    auto record = Seek(goods, 2);
    SetMemo(goods, record, std::string(700, 'C'));
    goods.ModifyRecord(record.data());
    for (int i = 1; i < tables; ++i) {
      TDataCursor& cursor = *others[i - 1];
      Add(cursor, "Kettle", 5 + i, std::string(1800 + 100 * i, 'k'));
      cursor.DeleteRecord(Seek(cursor, 1).data());
      Add(cursor, "Jug", 8 + i);
    }
    Directory->Commit(true, false);
  }

  //! A transaction that adds a row with a memo to each of the three tables, left uncommitted.
  std::tuple<TDataCursor&, TDataCursor&, TDataCursor&> StartChangeOfThree() {
    TDataCursor& goods = OpenTable("GOODS");
    TDataCursor& other = OpenTable("OTHER");
    TDataCursor& third = OpenTable("THIRD");
    Directory->StartTransaction();
    Add(goods, "Samovar", 4, std::string(2500, 's'));
    Add(other, "Kettle", 5, std::string(1800, 'k'));
    Add(third, "Plate", 6, std::string(900, 'p'));
    return {goods, other, third};
  }

  //! Every table's contents, each read by a cursor of its own.
  std::vector<std::string> States(int tables) {
    std::vector<std::string> states;
    for (int i = 0; i < tables; ++i) {
      try {
        states.push_back(Contents(OpenTable(CommitTables[i])));
      } catch (const EKORVELEngineError& error) {
        states.push_back(std::string("does not open: ") + error.what());
      }
      Cursors.clear();
    }
    return states;
  }

  //! Files in the directory besides the three tables' own.
  std::string StrayTableFiles() {
    std::string stray;
    for (const auto& entry : std::filesystem::directory_iterator(Dir)) {
      const std::string name = entry.path().filename().string();
      bool own = false;
      for (const char* table : CommitTables)
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) own = own || name == table + std::string(extension);
      if (!own) stray += name + " ";
    }
    return stray;
  }
};

// A program that dies at any step of a commit over two or three tables (killed at any write,
// truncation, flush, create or delete of any file, plainly or with that write torn; or with
// ForceBufferFlush on, the power lost there, what was not flushed lost or torn): afterwards
// each table passes verify --deep, run first, by another program, one table at a time; and
// either every table holds the transaction or none does, every one of them once the commit
// was reported done. No journal or commit record is left once the tables were opened again.
TEST_P(MultiTableCommitTest, AProgramThatDiesAtAnyStepStoresEveryTableOrNone) {
  const TMultiCommitCase& change = GetParam();
  const bool power = change.Death == dPowerLost || change.Death == dPowerLostTorn;
  const bool torn = change.Death == dKilledTorn || change.Death == dPowerLostTorn;
  const std::vector<std::string> before = States(change.Tables);
  std::uint64_t points = 0;
  {
    if (power) {
      storage::TFileFaultInjector counter;
      counter.Arm({.Operations = MutatingOperations});
      Session->Settings.ForceBufferFlush = true;
      CommitAcross(change.Tables);
      points = counter.Points();
      Session->Settings.ForceBufferFlush = false;
    } else {
      TKillAtWrite counter(0, false);
      CommitAcross(change.Tables);
      points = counter.Count;
    }
  }
  Reopen();
  const std::vector<std::string> after = States(change.Tables);
  for (int i = 0; i < change.Tables; ++i) ASSERT_NE(before[i], after[i]) << CommitTables[i];
  ASSERT_GT(points, 0u);

  int stayedBefore = 0, cameAfter = 0;
  for (std::uint64_t n = 1; n <= points + 1; ++n) {
    SCOPED_TRACE(std::string(power ? "power lost" : "killed") + " at write " + std::to_string(n) + " of " +
                 std::to_string(points));
    Restore();
    Cursors.clear();
    Session->CloseDirectory(*Directory);
    int readEnd = -1;
    const pid_t child = ForkProgram(readEnd, [&](int report) {
      char outcome = 'F';
      try {
        if (power) {
          storage::TFileFaultInjector injector;
          injector.Arm({.Operations = MutatingOperations, .FailAt = n, .PowerLoss = true, .TornPowerLoss = torn,
                        .Seed = std::uint32_t(n)});
          Session->Settings.ForceBufferFlush = true;
          CommitAcross(change.Tables);
          if (!injector.PowerLost()) outcome = 'D';
        } else {
          TKillAtWrite hook(n, torn);
          CommitAcross(change.Tables);
          outcome = 'D';
        }
      } catch (...) {
      }
      [[maybe_unused]] const auto written = ::write(report, &outcome, 1);
    });
    char outcome = 0;
    const bool done = ::read(readEnd, &outcome, 1) == 1 && outcome == 'D';
    ::close(readEnd);
    ::waitpid(child, nullptr, 0);
    if (n > points) {
      EXPECT_TRUE(done) << "the commit did not complete without a fault";
    }
    for (int i = 0; i < change.Tables; ++i) {
      const std::string command = std::string(KORVEL_TOOL_PATH) + " verify --deep '" + Dir + "' " + CommitTables[i] +
                                  " >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << "verify --deep " << CommitTables[i];
    }
    Directory = &Session->OpenDirectory("DB", Dir);
    const std::vector<std::string> now = States(change.Tables);
    if (done) {
      EXPECT_EQ(now, after) << "a commit reported done is missing from a table";
    } else {
      EXPECT_TRUE(now == before || now == after) << "the tables disagree: " << ::testing::PrintToString(now);
    }
    EXPECT_EQ(StrayTableFiles(), "") << "journals or the commit record outlived their tables' opens";
    if (now == before) ++stayedBefore;
    else if (now == after) ++cameAfter;
    if (HasFailure()) break;
  }
  std::printf("crash table | commit over %d tables, %s | %llu write points | before %d | after %d\n", change.Tables,
              change.Name, static_cast<unsigned long long>(points), stayedBefore, cameAfter);
}

std::string MultiCommitCaseName(const ::testing::TestParamInfo<TMultiCommitCase>& param) { return param.param.Name; }

INSTANTIATE_TEST_SUITE_P(Commits, MultiTableCommitTest,
                         ::testing::Values(TMultiCommitCase{"TwoKilled", 2, dKilled},
                                           TMultiCommitCase{"TwoKilledTorn", 2, dKilledTorn},
                                           TMultiCommitCase{"TwoPowerLost", 2, dPowerLost},
                                           TMultiCommitCase{"TwoPowerLostTorn", 2, dPowerLostTorn},
                                           TMultiCommitCase{"ThreeKilled", 3, dKilled},
                                           TMultiCommitCase{"ThreeKilledTorn", 3, dKilledTorn},
                                           TMultiCommitCase{"ThreePowerLost", 3, dPowerLost},
                                           TMultiCommitCase{"ThreePowerLostTorn", 3, dPowerLostTorn}),
                         MultiCommitCaseName);

//! Appends one journal entry in the journal's layout: kind, file, two zero bytes, length,
//! offset, the bytes, and the CRC-32 of the salt, the entry's header and its bytes.
void AppendJournalEntry(std::string& journal, std::uint32_t salt, std::uint8_t kind, std::uint8_t file,
                        std::int64_t offset, const std::string& bytes) {
  std::string entry;
  entry += char(kind);
  entry += char(file);
  entry += std::string(2, '\0');
  for (int i = 0; i < 4; ++i) entry += char(std::uint32_t(bytes.size()) >> (8 * i));
  for (int i = 0; i < 8; ++i) entry += char(std::uint64_t(offset) >> (8 * i));
  entry += bytes;
  std::string seed;
  for (int i = 0; i < 4; ++i) seed += char(salt >> (8 * i));
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(seed.data()), 4);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(entry.size()));
  for (int i = 0; i < 4; ++i) entry += char(std::uint32_t(crc) >> (8 * i));
  journal += entry;
}

// A journal left by a dead writer, built byte by byte: in the form every earlier build wrote
// (naming no commit record) it is rolled back, as it is when it names a commit record still in
// the directory (which then goes with it); naming one that is gone, its commit stood and it is
// only cleared.
TEST_F(MultiTableCommitTest, AHotJournalIsRolledBackUnlessItsCommitRecordIsGone) {
  const std::vector<std::string> before = States(1);
  std::string journal = "KRVJRNL1";
  const std::uint32_t salt = 0x5eed1234;
  for (int i = 0; i < 4; ++i) journal += char(salt >> (8 * i));
  std::uint8_t fileNo = 0;
  for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
    const std::string bytes = Template.at(std::string("GOODS") + extension);
    AppendJournalEntry(journal, salt, storage::jeSize, fileNo, std::int64_t(bytes.size()), {});
    AppendJournalEntry(journal, salt, storage::jeBytes, fileNo, 0, bytes);
    ++fileNo;
  }
  enum TRecordCase { rcNone, rcThere, rcGone };
  const struct {
    const char* Name;
    TRecordCase Record;
    bool RolledBack;
  } cases[] = {
      {"the earlier form, no commit record", rcNone, true},
      {"naming a commit record that is there", rcThere, true},
      {"naming a commit record that is gone", rcGone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Restore();
    Add(OpenTable("GOODS"), "Samovar", 4, std::string(2500, 's'));
    Reopen();
    const std::vector<std::string> after = States(1);
    ASSERT_NE(after, before);
    Session->CloseDirectory(*Directory);
    std::string hot = journal;
    storage::TCommitRecord record;
    if (c.Record == rcThere) {
      record.Write({storage::JournalFileNameFor(Dir + "/GOODS.DAT"), Dir + "/GONE.JNL"}, false);
      AppendJournalEntry(hot, salt, storage::jeCommitRecord, 0, std::int64_t(record.Id()),
                         std::filesystem::path(record.FileName()).filename().string());
      record.Keep();
    } else if (c.Record == rcGone) {
      AppendJournalEntry(hot, salt, storage::jeCommitRecord, 0, std::int64_t(0x00C0FFEE00C0FFEEull),
                         "00C0FFEE00C0FFEE.CMT");
    }
    std::ofstream(Dir + "/GOODS.JNL", std::ios::binary) << hot;
    Directory = &Session->OpenDirectory("DB", Dir);
    EXPECT_EQ(States(1), c.RolledBack ? before : after);
    EXPECT_EQ(Findings(), "");
    EXPECT_EQ(StrayTableFiles(), "") << "the journal or the commit record stayed";
  }
}

// A commit over three tables whose second table's write fails stores none of them, reports the
// failure, and leaves every table as a rollback does: its locks released, so that another
// program writes each at once, and no change of the transaction kept in a cache, where the
// next write-out of this program would store it.
TEST_F(MultiTableCommitTest, ACommitWhoseSecondTableFailsLeavesEveryTableRolledBack) {
  //! Refuses the first write to the data, index or blob file of the table named.
  class TFailWriteOf final : public storage::TFileFaultHook {
  public:
    explicit TFailWriteOf(std::string table) : Table("/" + std::move(table) + ".") { storage::SetFileFaultHook(this); }
    ~TFailWriteOf() override { storage::SetFileFaultHook(nullptr); }
    std::int64_t Admit(const storage::TAbstractFile& file, storage::TFileOperation operation, std::int64_t,
                       std::int64_t length, std::int64_t) override {
      const bool ours = file.FileName().find(Table) != std::string::npos && !file.FileName().ends_with(".JNL");
      if (operation != storage::fopWrite || !ours || Failed) return length;
      Failed = true;
      return -EIO;
    }
    bool Failed = false;

  private:
    std::string Table;
  };
  const storage::TFileLockTiming saved = storage::FileLockTiming();
  storage::FileLockTiming() = {std::chrono::milliseconds(60)};
  // What the tables hold after each gets a bowl from another program and a spoon from this one.
  Restore();
  for (const char* name : CommitTables) {
    Add(OpenTable(name), "Bowl", 20);
    Add(OpenTable(name), "Spoon", 21);
    Cursors.clear();
  }
  Reopen();
  const std::vector<std::string> expected = States(3);
  // The commit goes through the tables from the last opened: OTHER is its second.
  {
    Restore();
    auto [goods, other, third] = StartChangeOfThree();
    EXPECT_NE(CodeOf([&] {
                TFailWriteOf refuse("OTHER");
                Directory->Commit(true, false);
                EXPECT_TRUE(refuse.Failed);
              }),
              0)
        << "the commit reported success";
    EXPECT_FALSE(Directory->InTransaction);
    // Another program changes every table at once: no lock of the failed commit is left.
    int childEnd = -1;
    const pid_t writer = ForkProgram(childEnd, [&](int report) {
      char outcome = 'D';
      for (const char* name : CommitTables) {
        try {
          TDataCursor cursor(*Directory);
          cursor.SetTableName(name);
          cursor.Open();
          Add(cursor, "Bowl", 20);
        } catch (...) {
          outcome = 'F';
        }
      }
      [[maybe_unused]] auto told = ::write(report, &outcome, 1);
    });
    char outcome = 0;
    EXPECT_TRUE(::read(childEnd, &outcome, 1) == 1 && outcome == 'D') << "another program could not write a table";
    ::close(childEnd);
    ::waitpid(writer, nullptr, 0);
    // This program's own next change of each table stores that change alone.
    for (TDataCursor* cursor : {&goods, &other, &third}) Add(*cursor, "Spoon", 21);
    Reopen();
    EXPECT_EQ(States(3), expected);
    for (const char* name : CommitTables) {
      std::string found;
      for (const auto& finding : CheckTable(*Directory, name).Findings) found += DescribeFinding(finding) + "; ";
      EXPECT_EQ(found, "") << name;
    }
    EXPECT_EQ(StrayTableFiles(), "");
  }
  storage::FileLockTiming() = saved;
}

// A commit whose write lock on its second table is refused, because another program reads that
// table, raises the lock error and leaves the transaction as it stood, to be committed again:
// the lock it took on the first table goes back, so that another program reads that table
// meanwhile, and the commit made once the reader has gone stores every table's change.
TEST_F(MultiTableCommitTest, ACommitWhoseWriteLockIsRefusedKeepsTheTransaction) {
  const storage::TFileLockTiming saved = storage::FileLockTiming();
  storage::FileLockTiming() = {std::chrono::milliseconds(60)};
  Restore();
  StartChangeOfThree();
  // Reads the table named until told to stop, and reports whether it could.
  auto reader = [&](const char* name, int go, int& readEnd) {
    return ForkProgram(readEnd, [&, name, go](int report) {
      TDataCursor cursor(*Directory);
      cursor.SetTableName(name);
      cursor.Open();
      char outcome = 'R';
      try {
        cursor.GetTable()->BeginRead();
      } catch (...) {
        outcome = 'F';
      }
      [[maybe_unused]] auto told = ::write(report, &outcome, 1);
      char signal = 0;
      [[maybe_unused]] auto heard = ::read(go, &signal, 1);
      if (outcome == 'R') cursor.GetTable()->EndRead();
    });
  };
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int otherEnd = -1;
  const pid_t otherReader = reader("OTHER", go[0], otherEnd);
  char ready = 0;
  ASSERT_EQ(::read(otherEnd, &ready, 1), 1);
  ASSERT_EQ(ready, 'R');
  // The commit goes through the tables from the last opened: THIRD is locked first, OTHER refused.
  EXPECT_EQ(CodeOf([&] { Directory->Commit(true, false); }), KORVEL_LOCKTIMEOUT);
  EXPECT_TRUE(Directory->InTransaction);
  int thirdEnd = -1;
  const pid_t thirdReader = reader("THIRD", go[0], thirdEnd);
  char outcome = 0;
  EXPECT_TRUE(::read(thirdEnd, &outcome, 1) == 1 && outcome == 'R') << "the refused commit kept THIRD's write lock";
  [[maybe_unused]] auto told = ::write(go[1], "GG", 2);
  ::waitpid(otherReader, nullptr, 0);
  ::waitpid(thirdReader, nullptr, 0);
  ::close(otherEnd);
  ::close(thirdEnd);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(CodeOf([&] { Directory->Commit(true, false); }), 0);
  EXPECT_FALSE(Directory->InTransaction);
  Reopen();
  for (const char* name : CommitTables) {
    std::string found;
    for (const auto& finding : CheckTable(*Directory, name).Findings) found += DescribeFinding(finding) + "; ";
    EXPECT_EQ(found, "") << name;
  }
  const std::vector<std::string> states = States(3);
  const char* const added[] = {"Samovar", "Kettle", "Plate"};
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_NE(states[i].find(added[i]), std::string::npos) << added[i];
  EXPECT_EQ(StrayTableFiles(), "");
  storage::FileLockTiming() = saved;
}

std::string CaseName(const ::testing::TestParamInfo<CrashRecoveryTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) ? "_Torn" : "_Killed");
}

INSTANTIATE_TEST_SUITE_P(Changes, CrashRecoveryTest,
                         ::testing::Combine(::testing::ValuesIn(CrashCases()), ::testing::Bool()), CaseName);
INSTANTIATE_TEST_SUITE_P(Changes, PowerLossTest,
                         ::testing::Combine(::testing::ValuesIn(CrashCases()), ::testing::Bool()), CaseName);

}  // namespace
}  // namespace korvel::index::testing
