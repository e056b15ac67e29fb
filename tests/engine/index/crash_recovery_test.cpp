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
#include "engine/storage/file_fault_injector.h"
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

// A commit over two tables that fails at any I/O point of its write-outs (the second table's
// included, after the first one's went through) stores neither table's changes; the first
// attempt that meets no failure stores both. The journals are cleared one by one at the end:
// the clear of the first table fails as a write-out does, but once it went through the
// commit is partial if the last one fails, so that point is left out.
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
  for (std::uint64_t n = 1; n <= points + 1; ++n) {
    if (n == points) continue;  // the last journal's clear
    SCOPED_TRACE("failed at I/O point " + std::to_string(n) + " of " + std::to_string(points));
    prepare();
    const bool committed = commit(n);
    EXPECT_EQ(committed, n > points);
    EXPECT_EQ(contentsOf("GOODS"), committed ? goodsAfter : goodsBefore);
    EXPECT_EQ(contentsOf("OTHER"), committed ? otherAfter : otherBefore);
    EXPECT_EQ(findingsOf("GOODS"), "");
    EXPECT_EQ(findingsOf("OTHER"), "");
    if (HasFailure()) break;
  }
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
