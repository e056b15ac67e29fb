// Two sessions of one process on one table share nothing in the registry: they contend through
// the table files' locks exactly as two programs do.

#include <gtest/gtest.h>

#include <chrono>

#include "components/database.h"
#include "components/session.h"
#include "components_fixture.h"

namespace korvel::components {
namespace {

using Clock = std::chrono::steady_clock;
using testing::EngineCodeOf;

// Two users, each with a session, a database and a cursor of its own, all on the same directory.
// One retry and a wait of 5 ms keep the refused locks short.
class SessionContentionTest : public testing::ComponentsTest {
protected:
  // Members are destroyed in reverse order, so the cursor goes before the database and the
  // database before the session.
  struct TUser {
    platform::TComponentPtr<TKORVELSession> Session;
    platform::TComponentPtr<TKORVELDatabase> Database;
    std::unique_ptr<index::TDataCursor> Cursor;
  };

  void SetUp() override {
    ComponentsTest::SetUp();
    CreateItems(Dir, 3);
    for (auto* user : {&First, &Second}) {
      // The database finds its session by this name, so the session is named first. Both databases
      // can be called "DB" because they belong to different sessions.
      const std::string name = user == &First ? "First" : "Second";
      user->Session = platform::MakeComponent<TKORVELSession>();
      user->Session->SetSessionName(name);
      user->Session->SetLockRetryCount(1);
      user->Session->SetLockWaitTime(5);
      user->Database = platform::MakeComponent<TKORVELDatabase>();
      user->Database->SetSessionName(name);
      user->Database->SetDatabaseName("DB");
      user->Database->SetDirectory(Dir);
      user->Database->Open();
    }
  }
  void TearDown() override {
    for (auto* user : {&Second, &First}) {
      // Closing a cursor calls the engine, so it happens under the session's lock; the guard ends
      // before the database and the session are freed.
      if (user->Cursor) {
        TSessionLockGuard guard(*user->Session);
        user->Cursor.reset();
      }
      user->Database.reset();
      user->Session.reset();  // before the session list frees it
    }
    ComponentsTest::TearDown();
  }

  //! The user's cursor opened on ITEMS; the engine error code of the open.
  TEngineErrorCode Open(TUser& user, bool exclusive = false) {
    TSessionLockGuard guard(*user.Session);
    user.Cursor = std::make_unique<index::TDataCursor>(*user.Database->DirectoryHandle());
    user.Cursor->SetTableName("ITEMS");
    user.Cursor->SetExclusive(exclusive);
    const TEngineErrorCode code = EngineCodeOf([&] { user.Cursor->Open(); });
    // A cursor that failed to open is dropped at once, so a set Cursor means an open table.
    if (code != KORVEL_NONE) user.Cursor.reset();
    return code;
  }
  //! The engine error code of locking the first record.
  TEngineErrorCode LockFirst(TUser& user) {
    TSessionLockGuard guard(*user.Session);
    user.Cursor->First();
    // First() is followed by a read, which must succeed so that there is a current record to lock.
    EXPECT_EQ(user.Cursor->GetNextRecord(), KORVEL_NONE);
    return EngineCodeOf([&] { user.Cursor->LockCurrentRecord(); });
  }
  void Unlock(TUser& user) {
    TSessionLockGuard guard(*user.Session);
    user.Cursor->UnlockCurrentRecord();
  }

  TUser First;
  TUser Second;
};

TEST_F(SessionContentionTest, ARecordLockedInOneSessionIsInUseForTheOther) {
  ASSERT_EQ(Open(First), KORVEL_NONE);
  ASSERT_EQ(Open(Second), KORVEL_NONE);
  // Different table objects prove that the sessions do not share one open table within the
  // process.
  EXPECT_NE(First.Cursor->GetTable(), Second.Cursor->GetTable());
  EXPECT_EQ(LockFirst(First), KORVEL_NONE);
  try {
    TSessionLockGuard guard(*Second.Session);
    Second.Cursor->LockCurrentRecord();
    FAIL() << "one record locked by two sessions";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_RECLOCKFAILED);
    EXPECT_EQ(error.ErrorTableName(), "ITEMS");
    // The engine names the database by its directory, with a closing slash, and not by the
    // component's name "DB".
    EXPECT_EQ(error.ErrorDatabaseName(), Dir + "/");
  }
  Unlock(First);
  EXPECT_EQ(LockFirst(Second), KORVEL_NONE);
  // The same refusal in the other direction, now that the second session holds the record.
  EXPECT_EQ(LockFirst(First), KORVEL_RECLOCKFAILED);
  Unlock(Second);
}

TEST_F(SessionContentionTest, AnExclusiveOpenInOneSessionShutsTheOtherOut) {
  ASSERT_EQ(Open(First, true), KORVEL_NONE);
  // Shared or exclusive makes no difference to the one shut out. After the reset below, the roles
  // change: a shared open by the second session is enough to refuse an exclusive one.
  EXPECT_EQ(Open(Second), KORVEL_OSEACCES);
  EXPECT_EQ(Open(Second, true), KORVEL_OSEACCES);
  {
    TSessionLockGuard guard(*First.Session);
    First.Cursor.reset();
  }
  ASSERT_EQ(Open(Second), KORVEL_NONE);
  EXPECT_EQ(Open(First, true), KORVEL_OSEACCES);
}

TEST_F(SessionContentionTest, ANewLockRetryCountCountsForTheNextLockWithoutReactivation) {
  ASSERT_EQ(Open(First), KORVEL_NONE);
  ASSERT_EQ(Open(Second), KORVEL_NONE);
  EXPECT_EQ(LockFirst(First), KORVEL_NONE);
  storage::TDataSession* engine = Second.Session->EngineSession();
  // With the 5 ms and single retry from SetUp, the attempt would be over long before the 180 ms
  // expected below. The unchanged engine session shows that the new values reached it directly.
  Second.Session->SetLockWaitTime(60);
  Second.Session->SetLockRetryCount(3);
  EXPECT_EQ(Second.Session->EngineSession(), engine);
  const auto start = Clock::now();
  EXPECT_EQ(LockFirst(Second), KORVEL_RECLOCKFAILED);
  // Four tries with a pause of 60 ms between them.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3 * 60));
  Unlock(First);
}

}  // namespace
}  // namespace korvel::components
