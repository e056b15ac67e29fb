// The sharing protocol between programs (forked processes with their own file lists) and
// between sessions of one program, which must contend exactly alike.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "child_process.h"
#include "engine/errors/engine_error.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"
#include "engine/storage/lock_regions.h"
#include "engine/storage/lock_wait.h"
#include "table_fixture.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using testing::TChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int Ok = 0;
const int LockTimeout = TChildProcess::ResultOf(KORVEL_LOCKTIMEOUT);
const int RecLockFailed = TChildProcess::ResultOf(KORVEL_RECLOCKFAILED);
const int AccessDenied = TChildProcess::ResultOf(KORVEL_OSEACCES);

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

//! One program's view of the table: its own session, directory and shared table.
struct TUser {
  TUser(const std::string& dir, TOpenTableRequest request = {}) : Directory(Session.OpenDirectory("Items", dir)) {
    Session.Settings.LockRetryCount = 3;
    Session.Settings.LockWaitTime = 20;
    RaiseIfFailed(Directory.OpenTable("ITEMS", request, Table), "ITEMS");
  }
  ~TUser() {
    Directory.CloseTable(Table, false, false, false);
    Session.CloseDirectory(Directory);
  }

  //! Appends a record with the given name inside a write operation.
  std::int32_t Append(const std::string& name) {
    Table->BeginWrite();
    TRecord* record = nullptr;
    Table->DataFile.AllocateRecord(nullptr, record);
    const std::int32_t number = record->RecordNo;
    std::span<std::uint8_t> image = record->ImageBytes();
    StoreLE<std::int32_t>(image.data() + RecAutoInc, Table->DataFile.NextAutoInc());
    PutString(image, Table->DataFile.GetFieldDescriptor(2), name);
    record->Modified = true;
    Table->DataFile.ReleaseRecord(record);
    Table->IndexFile.IncRecordCount();
    Table->WriteBuffers(false, true);
    Table->EndWrite();
    return number;
  }

  TDataSession Session;
  TDataDirectory& Directory;
  TDataTable* Table = nullptr;
};

class TableLockingTest : public testing::TTempDirectoryTest {
protected:
  void SetUp() override {
    TTempDirectoryTest::SetUp();
    SavedTiming = FileLockTiming();
    TDataSession session;
    TDataDirectory& directory = session.OpenDirectory("Items", Dir);
    TDataTable* table = nullptr;
    ASSERT_EQ(directory.CreateTable("ITEMS", false, false, testing::ItemsDefinition(), table), 0);
    directory.CloseTable(table, false, false, false);
    session.CloseDirectory(directory);
  }
  void TearDown() override {
    FileLockTiming() = SavedTiming;
    TTempDirectoryTest::TearDown();
  }

  //! Short waits for refused read slots, write ranges and write bytes.
  static void ShortFileLockWaits() { FileLockTiming() = {ShortWait}; }
  static constexpr std::chrono::milliseconds ShortWait{60};

  TFileLockTiming SavedTiming;
};

TEST_F(TableLockingTest, TwoProgramsReadAtOnce) {
  TUser user(Dir);
  ASSERT_FALSE(user.Table->BeginRead());
  ASSERT_TRUE(user.Table->ReadLocked);
  ShortFileLockWaits();
  TChildProcess reader([&](TChildProcess&) {
    TUser other(Dir);
    other.Table->BeginRead();
    const bool held = other.Table->ReadLocked;
    other.Table->EndRead();
    return held ? Ok : 1;
  });
  EXPECT_EQ(reader.Wait(), Ok);
  user.Table->EndRead();
}

TEST_F(TableLockingTest, WriterWaitsForReadersThenGoesAhead) {
  TUser user(Dir);
  user.Table->BeginRead();
  TChildProcess writer([&](TChildProcess& self) {
    TUser other(Dir);
    // Timed from before the word to the parent, which holds its read lock for 250 ms after
    // it: a writer slow to be scheduled after telling still counts the whole wait.
    const auto start = Clock::now();
    self.Tell();
    other.Table->BeginWrite();
    const long waited = MillisecondsSince(start);
    other.Table->EndWrite();
    return waited >= 150 ? Ok : 1;
  });
  ASSERT_EQ(writer.Expect(), '!');
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  user.Table->EndRead();
  EXPECT_EQ(writer.Wait(), Ok);
}

// The wait is the system's: it wakes when the reader lets go, so however long the reader keeps
// its slot the writer tries a bounded number of times (pauses of 3 milliseconds would be 100).
TEST_F(TableLockingTest, WriterWaitingForAReaderGetsTheLockWhenItLetsGo) {
  TUser user(Dir);
  user.Table->BeginRead();
  TChildProcess writer([&](TChildProcess& self) {
    TUser other(Dir);
    const std::uint64_t attempts = LockWaitCounters().Attempts;
    const std::uint64_t waits = LockWaitCounters().Waits;
    self.Tell();
    other.Table->BeginWrite();
    const std::uint64_t tried = LockWaitCounters().Attempts - attempts;
    const std::uint64_t waited = LockWaitCounters().Waits - waits;
    other.Table->EndWrite();
    if (waited == 0) return 1;  // never refused: the reader's slot was not in the way
    return tried <= SpinAttempts + 4 && waited <= 2 ? Ok : 2;
  });
  ASSERT_EQ(writer.Expect(), '!');
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  user.Table->EndRead();
  EXPECT_EQ(writer.Wait(), Ok);
}

TEST_F(TableLockingTest, WriterGivesUpWhenReadersNeverEnd) {
  TUser user(Dir);
  user.Table->BeginRead();
  ShortFileLockWaits();
  TChildProcess writer([&](TChildProcess&) {
    TUser other(Dir);
    const std::uint64_t attempts = LockWaitCounters().Attempts;
    const auto start = Clock::now();
    try {
      other.Table->BeginWrite();
    } catch (const EKORVELEngineError& error) {
      if (error.ErrorCode() != KORVEL_LOCKTIMEOUT) throw;
      if (other.Table->WriteLocked) return 3;
      if (MillisecondsSince(start) < ShortWait.count()) return 4;
      // It waited in the system for the whole limit instead of trying again and again.
      if (LockWaitCounters().Attempts - attempts > SpinAttempts + 6) return 5;
      throw;
    }
    return Ok;
  });
  EXPECT_EQ(writer.Wait(), LockTimeout);
  user.Table->EndRead();
}

TEST_F(TableLockingTest, ReadersWaitWhileAWriterHoldsTheTable) {
  TUser user(Dir);
  user.Table->BeginWrite();
  ShortFileLockWaits();
  TChildProcess reader([&](TChildProcess&) {
    TUser other(Dir);
    other.Table->BeginRead();
    return Ok;
  });
  EXPECT_EQ(reader.Wait(), LockTimeout);
  user.Table->EndWrite();
}

TEST_F(TableLockingTest, RecordLockIsRetriedThenRefused) {
  TUser user(Dir);
  EXPECT_FALSE(user.Table->LockRecord(7));
  TChildProcess locker([&](TChildProcess&) {
    TUser other(Dir);  // LockRetryCount 3, LockWaitTime 20 ms
    const auto start = Clock::now();
    try {
      other.Table->LockRecord(7);
      other.Table->EndRead();
    } catch (const EKORVELEngineError& error) {
      // Four attempts, three pauses between them; and no read lock is left behind.
      const long waited = MillisecondsSince(start);
      if (error.ErrorCode() != KORVEL_RECLOCKFAILED || other.Table->ReadLocked) return 1;
      return waited >= 60 && waited < 1000 ? RecLockFailed : 2;
    }
    return Ok;
  });
  EXPECT_EQ(locker.Wait(), RecLockFailed);
  TChildProcess neighbour([&](TChildProcess&) {
    TUser other(Dir);
    other.Table->LockRecord(8);
    other.Table->EndRead();
    other.Table->UnlockRecord(8);
    return Ok;
  });
  EXPECT_EQ(neighbour.Wait(), Ok);
  user.Table->UnlockRecord(7);
}

TEST_F(TableLockingTest, RecordLockSucceedsOnceTheHolderLetsGo) {
  TUser user(Dir);
  user.Table->LockRecord(7);
  user.Table->EndRead();
  TChildProcess locker([&](TChildProcess& self) {
    TUser other(Dir);
    other.Session.Settings.LockRetryCount = 50;
    self.Tell();
    other.Table->LockRecord(7);
    other.Table->EndRead();
    return other.Table->LockedRecords.Test(7) ? Ok : 1;
  });
  ASSERT_EQ(locker.Expect(), '!');
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  user.Table->UnlockRecord(7);
  EXPECT_EQ(locker.Wait(), Ok);
}

TEST_F(TableLockingTest, ReaderSeesAnotherProgramsWriteAndDropsItsCaches) {
  TUser user(Dir);
  const std::int32_t first = user.Append("Первый");
  // Fill the caches: the record, and the blob file's header state.
  TRecord* record = nullptr;
  ASSERT_TRUE(user.Table->DataFile.GetRecord(nullptr, first, record));
  user.Table->DataFile.ReleaseRecord(record);
  ASSERT_GT(user.Table->DataFile.CachedRecordCount(), 0u);
  const auto indexCounter = user.Table->IndexFile.GetChangeCounter();
  EXPECT_FALSE(user.Table->BeginRead());
  user.Table->EndRead();

  TChildProcess writer([&](TChildProcess&) {
    TUser other(Dir);
    other.Append("Второй");
    return Ok;
  });
  ASSERT_EQ(writer.Wait(), Ok);

  EXPECT_TRUE(user.Table->BeginRead());
  EXPECT_EQ(user.Table->DataFile.CachedRecordCount(), 0u);
  EXPECT_EQ(user.Table->DataFile.PhysicalRecordCount(), 2);
  EXPECT_NE(user.Table->IndexFile.GetChangeCounter(), indexCounter);
  EXPECT_EQ(user.Table->IndexFile.GetRecordCount(), 2);
  user.Table->EndRead();
  // Nothing changed since: nothing more to drop.
  EXPECT_FALSE(user.Table->BeginRead());
  user.Table->EndRead();
}

// Which caches a reader drops depends on which file another program changed.
TEST_F(TableLockingTest, ReaderDropsOnlyTheCachesOfWhatChanged) {
  TUser user(Dir);
  const std::int32_t first = user.Append("Первый");
  // Give the reader a cached record, a cached index page and a cached blob block.
  user.Table->BeginWrite();
  bool changed = false;
  index::TPage* page = user.Table->IndexFile.AllocatePage(nullptr, index::PrimarySlot, changed);
  user.Table->IndexFile.ReleasePage(page);
  TBlock* block = user.Table->BlobFile.AllocateBlock(nullptr);
  user.Table->BlobFile.ReleaseBlock(block);
  user.Table->WriteBuffers(false, false);
  user.Table->EndWrite();
  auto cacheRecord = [&] {
    TRecord* record = nullptr;
    ASSERT_TRUE(user.Table->DataFile.GetRecord(nullptr, first, record));
    user.Table->DataFile.ReleaseRecord(record);
  };
  cacheRecord();
  ASSERT_GT(user.Table->IndexFile.CachedPageCount(index::PrimarySlot), 0u);
  ASSERT_GT(user.Table->BlobFile.CachedCount(), 0u);

  enum TWhat { BlobHeader, DataHeader, IndexHeader };
  auto otherProgramWrites = [&](TWhat what) {
    TChildProcess writer([&](TChildProcess&) {
      TUser other(Dir);
      other.Table->BeginWrite();
      if (what == BlobHeader) other.Table->BlobFile.MarkChanged();
      if (what == DataHeader) other.Table->DataFile.MarkChanged();
      if (what == IndexHeader) other.Table->IndexFile.MarkHeaderModified();
      other.Table->WriteBuffers(false, false);
      other.Table->EndWrite();
      return Ok;
    });
    ASSERT_EQ(writer.Wait(), Ok);
  };

  otherProgramWrites(BlobHeader);
  EXPECT_TRUE(user.Table->BeginRead());
  user.Table->EndRead();
  EXPECT_EQ(user.Table->BlobFile.CachedCount(), 0u);
  EXPECT_GT(user.Table->DataFile.CachedRecordCount(), 0u);
  EXPECT_GT(user.Table->IndexFile.CachedPageCount(index::PrimarySlot), 0u);

  otherProgramWrites(DataHeader);
  EXPECT_TRUE(user.Table->BeginRead());
  user.Table->EndRead();
  EXPECT_EQ(user.Table->DataFile.CachedRecordCount(), 0u);
  EXPECT_GT(user.Table->IndexFile.CachedPageCount(index::PrimarySlot), 0u);

  cacheRecord();
  otherProgramWrites(IndexHeader);
  EXPECT_TRUE(user.Table->BeginRead());
  user.Table->EndRead();
  EXPECT_EQ(user.Table->IndexFile.CachedPageCount(index::PrimarySlot), 0u);
  EXPECT_EQ(user.Table->DataFile.CachedRecordCount(), 0u);
}

TEST_F(TableLockingTest, ExclusiveOpenRefusesSharedOpensOfOtherProgramsAndTheReverse) {
  {
    TOpenTableRequest exclusive;
    exclusive.Exclusive = true;
    TUser owner(Dir, exclusive);
    TChildProcess shared([&](TChildProcess&) {
      TUser other(Dir);
      return Ok;
    });
    EXPECT_EQ(shared.Wait(), AccessDenied);
  }
  TUser user(Dir);
  TChildProcess exclusiveOpen([&](TChildProcess&) {
    TOpenTableRequest exclusive;
    exclusive.Exclusive = true;
    TUser other(Dir, exclusive);
    return Ok;
  });
  EXPECT_EQ(exclusiveOpen.Wait(), AccessDenied);
}

TEST_F(TableLockingTest, TransactionHoldsTheWriteByteUntilCommit) {
  TUser user(Dir);
  user.Directory.StartTransaction();
  ASSERT_TRUE(user.Table->TransactionLock);
  ShortFileLockWaits();
  TChildProcess writer([&](TChildProcess&) {
    TUser other(Dir);
    other.Table->BeginWrite();
    return Ok;
  });
  EXPECT_EQ(writer.Wait(), LockTimeout);

  // Writing inside the transaction takes only the write ranges: readers still wait.
  EXPECT_FALSE(user.Table->BeginWrite());
  user.Table->EndWrite();
  user.Directory.Commit(true, false);
  EXPECT_FALSE(user.Table->TransactionLock);
  TChildProcess after([&](TChildProcess&) {
    TUser other(Dir);
    other.Table->BeginWrite();
    other.Table->EndWrite();
    return Ok;
  });
  EXPECT_EQ(after.Wait(), Ok);
}

TEST_F(TableLockingTest, TransactionKeepsReleasedRecordLocksUntilItEnds) {
  TUser user(Dir);
  user.Directory.StartTransaction();
  user.Table->LockRecord(5);
  user.Table->EndRead();
  user.Table->UnlockRecord(5);
  EXPECT_TRUE(user.Table->LockedRecords.Test(5));
  EXPECT_TRUE(user.Table->DeferredUnlocks.Test(5));
  // Locking it again inside the transaction needs no new byte.
  EXPECT_FALSE(user.Table->LockRecord(5));
  user.Table->UnlockRecord(5);
  auto tryLock = [&] {
    TChildProcess locker([&](TChildProcess&) {
      TUser other(Dir);
      other.Table->LockRecord(5);
      other.Table->EndRead();
      return Ok;
    });
    return locker.Wait();
  };
  EXPECT_EQ(tryLock(), RecLockFailed);
  user.Directory.Rollback();
  EXPECT_FALSE(user.Table->LockedRecords.Test(5));
  EXPECT_EQ(tryLock(), Ok);
}

TEST_F(TableLockingTest, ACommitReleasesItsRecordsTogetherAndEveryOtherRecordLockStays) {
  TUser user(Dir);
  TUser otherSession(Dir);
  // Another session of this program holds a record among the transaction's: the same file
  // object, so a release spanning it would take it too.
  otherSession.Table->LockRecord(4);
  otherSession.Table->EndRead();
  user.Directory.StartTransaction();
  for (std::uint32_t r : {3u, 5u, 6u, 9u, 7u}) {
    user.Table->LockRecord(r);
    user.Table->EndRead();
  }
  // 7 stays locked: an edit still open when the transaction ends.
  for (std::uint32_t r : {3u, 5u, 6u, 9u}) user.Table->UnlockRecord(r);

  const std::uint32_t records[] = {3, 4, 5, 6, 7, 8, 9};
  // Bit i of the result: another program could lock records[i].
  auto lockable = [&] {
    TChildProcess other([&](TChildProcess&) {
      TUser program(Dir);
      program.Session.Settings.LockRetryCount = 0;
      int mask = 0;
      for (std::size_t i = 0; i < std::size(records); ++i) {
        try {
          program.Table->LockRecord(records[i]);
          program.Table->EndRead();
          mask |= 1 << i;
        } catch (const EKORVELEngineError&) {
        }
      }
      return mask;
    });
    return other.Wait();
  };
  EXPECT_EQ(lockable(), 0b0100000) << "only 8 is free during the transaction";
  user.Directory.Commit(true, false);
  EXPECT_EQ(lockable(), 0b1101101) << "3, 5, 6, 8 and 9 are free after the commit; 4 and 7 are not";
  EXPECT_TRUE(user.Table->LockedRecords.Test(7));
  EXPECT_FALSE(user.Table->LockedRecords.Test(5));
  EXPECT_FALSE(user.Table->DeferredUnlocks.Test(5));
  user.Table->UnlockRecord(7);
  otherSession.Table->UnlockRecord(4);
  EXPECT_EQ(lockable(), 0b1111111);
}

TEST_F(TableLockingTest, TwoSessionsOfOneProgramContendAsTwoProgramsDo) {
  TUser first(Dir);
  TUser second(Dir);
  ASSERT_NE(first.Table, second.Table);
  ShortFileLockWaits();

  // Readers share.
  first.Table->BeginRead();
  second.Table->BeginRead();
  EXPECT_TRUE(second.Table->ReadLocked);
  second.Table->EndRead();
  // A reader keeps the other session's writer out.
  EXPECT_THROW(second.Table->BeginWrite(), EKORVELEngineError);
  EXPECT_FALSE(second.Table->WriteLocked);
  first.Table->EndRead();
  second.Table->BeginWrite();
  EXPECT_THROW(first.Table->BeginRead(), EKORVELEngineError);
  EXPECT_THROW(first.Table->BeginWrite(), EKORVELEngineError);
  second.Table->EndWrite();

  first.Table->LockRecord(3);
  first.Table->EndRead();

  first.Table->EndRead();
  try {
    second.Table->LockRecord(3);
    second.Table->EndRead();
    FAIL() << "the record was locked twice";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_RECLOCKFAILED);
  }
  first.Table->UnlockRecord(3);
  second.Table->LockRecord(3);
  second.Table->EndRead();
  second.Table->UnlockRecord(3);
}

// Two sessions of one program in two threads share the file's description: a refusal between
// them comes from the file object's own list, and its release wakes the waiting thread.
TEST_F(TableLockingTest, SessionWaitingForAnotherSessionOfItsProgramWakesWhenItLetsGo) {
  TUser reader(Dir);
  TUser writer(Dir);
  reader.Table->BeginRead();
  std::atomic<bool> started{false};
  std::atomic<bool> written{false};
  std::uint64_t tried = 0, waited = 0;
  std::thread writing([&] {
    const std::uint64_t attempts = LockWaitCounters().Attempts;
    const std::uint64_t waits = LockWaitCounters().Waits;
    started = true;
    writer.Table->BeginWrite();
    written = true;
    tried = LockWaitCounters().Attempts - attempts;
    waited = LockWaitCounters().Waits - waits;
    writer.Table->EndWrite();
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(written);
  reader.Table->EndRead();
  writing.join();
  EXPECT_TRUE(written);
  EXPECT_GE(waited, 1u);
  EXPECT_LE(tried, 4u);
  EXPECT_LE(waited, 3u);
}

// While one session waits for another program's read slot, the range it waits for is its own
// to every other session of the program: their locks go through the same description, which
// the system never sets against itself, so a reader of this process that locked meanwhile
// would be handed to the writer inside its range.
TEST_F(TableLockingTest, RangeAwaitedFromAnotherProgramKeepsTheOtherSessionsOut) {
  TChildProcess holder([&](TChildProcess& self) {
    TUser other(Dir);
    other.Table->BeginRead();
    self.Tell();
    self.Await();
    other.Table->EndRead();
    self.Await();
    return Ok;
  });
  ASSERT_EQ(holder.Expect(), '!');
  TUser writer(Dir);
  TUser reader(Dir);
  std::atomic<int> state{0};  // 1 writing, 2 written, 3 read
  std::atomic<bool> readWhileWriting{false};
  const std::uint64_t waitsBefore = LockWaitCounters().Waits;
  std::thread writing([&] {
    writer.Table->BeginWrite();
    state = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = 2;
    writer.Table->EndWrite();
  });
  // Until the writer waits in the system for the other program's slot.
  for (int i = 0; i < 5000 && LockWaitCounters().Waits == waitsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(LockWaitCounters().Waits, waitsBefore);
  std::thread reading([&] {
    reader.Table->BeginRead();
    if (state == 1) readWhileWriting = true;
    state = 3;
    reader.Table->EndRead();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state, 0) << "a session of this program read inside the range its writer awaited";
  holder.Send();
  writing.join();
  reading.join();
  holder.Send();
  EXPECT_EQ(holder.Wait(), Ok);
  EXPECT_FALSE(readWhileWriting);
  EXPECT_EQ(state, 3);
}

TEST_F(TableLockingTest, InMemoryTablesOfTwoSessionsLockThroughTheMemoryFile) {
  TDataSession creator;
  TDataDirectory& memory = creator.OpenDirectory("Memory", "");
  TDataTable* created = nullptr;
  ASSERT_EQ(memory.CreateTable("ITEMS", true, false, testing::ItemsDefinition(), created), 0);
  memory.CloseTable(created, false, false, false);

  TOpenTableRequest inMemory;
  inMemory.InMemory = true;
  TDataSession one, two;
  TDataDirectory& dirOne = one.OpenDirectory("Memory", "");
  TDataDirectory& dirTwo = two.OpenDirectory("Memory", "");
  TDataTable *a = nullptr, *b = nullptr;
  ASSERT_EQ(dirOne.OpenTable("ITEMS", inMemory, a), 0);
  ASSERT_EQ(dirTwo.OpenTable("ITEMS", inMemory, b), 0);
  one.Settings.LockRetryCount = two.Settings.LockRetryCount = 1;
  one.Settings.LockWaitTime = two.Settings.LockWaitTime = 1;
  a->LockRecord(9);
  a->EndRead();
  EXPECT_THROW(b->LockRecord(9), EKORVELEngineError);
  a->UnlockRecord(9);
  b->LockRecord(9);
  b->EndRead();
  b->UnlockRecord(9);
  // A transaction's records go back together at its end, and only then.
  dirOne.StartTransaction();
  for (std::uint32_t r : {3u, 4u, 9u}) {
    a->LockRecord(r);
    a->EndRead();
    a->UnlockRecord(r);
  }
  EXPECT_THROW(b->LockRecord(4), EKORVELEngineError);
  dirOne.Commit(true, false);
  for (std::uint32_t r : {3u, 4u, 9u}) {
    b->LockRecord(r);
    b->EndRead();
    b->UnlockRecord(r);
  }
  dirOne.CloseTable(a, false, false, false);
  dirTwo.CloseTable(b, false, false, false);
  memory.DeleteTable("ITEMS", true);
}

TEST_F(TableLockingTest, LocksOfAKilledProgramAreReleased) {
  TChildProcess holder([&](TChildProcess& self) {
    TUser other(Dir);
    other.Table->LockRecord(4);
    other.Table->EndRead();
    other.Table->BeginWrite();
    self.Tell();
    self.Await();  // killed while waiting
    return Ok;
  });
  ASSERT_EQ(holder.Expect(), '!');
  holder.Kill();
  EXPECT_EQ(holder.Wait(), -1);
  ShortFileLockWaits();
  TUser user(Dir);
  user.Table->BeginWrite();
  user.Table->EndWrite();
  user.Table->LockRecord(4);
  user.Table->EndRead();
  user.Table->UnlockRecord(4);
}

// Several programs take read, write and record locks on one table at random for a few
// seconds; one of them is killed half-way. No one deadlocks, no lock outlives its holder, and
// the files still verify.
TEST_F(TableLockingTest, StressManyProgramsOneTable) {
  constexpr int Programs = 4;
  constexpr auto Duration = std::chrono::milliseconds(2500);
  std::vector<std::unique_ptr<TChildProcess>> programs;
  for (int p = 0; p < Programs; ++p) {
    programs.push_back(std::make_unique<TChildProcess>([&, p](TChildProcess& self) {
      TUser user(Dir);
      user.Session.Settings.LockRetryCount = 100;
      user.Session.Settings.LockWaitTime = 2;
      std::mt19937 random(static_cast<unsigned>(p) * 7919u + 1);
      const auto stop = Clock::now() + Duration;
      bool told = false;
      while (Clock::now() < stop) {
        switch (random() % 3) {
          case 0:
            user.Table->BeginRead();
            user.Table->EndRead();
            break;
          case 1:
            user.Append("p" + std::to_string(p));
            break;
          case 2: {
            const std::uint32_t record = 2 + random() % 16;  // record 1 is program 0's
            user.Table->LockRecord(record);
            user.Table->EndRead();
            user.Table->UnlockRecord(record);
            break;
          }
        }
        if (p == 0 && !told && Clock::now() + Duration / 2 > stop) {
          // Program 0 stops half-way holding every kind of lock, and is killed.
          user.Table->LockRecord(1);
          user.Table->EndRead();
          user.Table->BeginWrite();
          self.Tell();
          self.Await();
          told = true;
        }
      }
      return Ok;
    }));
  }
  ASSERT_EQ(programs[0]->Expect(), '!');
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  programs[0]->Kill();
  EXPECT_EQ(programs[0]->Wait(), -1);
  for (int p = 1; p < Programs; ++p) EXPECT_EQ(programs[p]->Wait(), Ok) << "program " << p;

  ShortFileLockWaits();
  TUser user(Dir);
  user.Table->BeginWrite();  // nothing left behind
  user.Table->EndWrite();
  user.Table->BeginRead();
  user.Table->DataFile.VerifyHeader();
  user.Table->BlobFile.VerifyHeader();
  EXPECT_EQ(user.Table->IndexFile.GetRecordCount(), user.Table->DataFile.PhysicalRecordCount());
  user.Table->EndRead();
}

}  // namespace
}  // namespace korvel::storage
