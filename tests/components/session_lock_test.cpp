// The process-wide session lock: re-entrant for one thread, exclusive between threads, whether
// they go through one session or two.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "components/session.h"
#include "components/session_list.h"
#include "components_fixture.h"

namespace korvel::components {
namespace {

using namespace std::chrono_literals;
using testing::MessageOf;

class SessionLockTest : public testing::ComponentsTest {
protected:
  platform::TComponentPtr<TKORVELSession> MakeSession(const std::string& name) {
    auto session = platform::MakeComponent<TKORVELSession>();
    session->SetSessionName(name);
    return session;
  }
};

// The first lock activates the session. Two locks need two unlocks, an unlock at zero leaves the
// count there, and releasing the lock does not deactivate the session.
TEST_F(SessionLockTest, NestedLocksOfOneThreadCountAndActivateOnDemand) {
  auto session = MakeSession("Work");
  session->LockSession();
  EXPECT_TRUE(session->Active());
  session->LockSession();
  EXPECT_EQ(session->LockCount(), 2);
  session->UnlockSession();
  session->UnlockSession();
  EXPECT_EQ(session->LockCount(), 0);
  session->UnlockSession();  // one too many does nothing
  EXPECT_EQ(session->LockCount(), 0);
  EXPECT_TRUE(session->Active());
}

TEST_F(SessionLockTest, AFailedActivationLeavesTheLockAsItWas) {
  auto session = MakeSession("");
  EXPECT_EQ(MessageOf([&] { session->LockSession(); }), "Session name is missing.");
  EXPECT_EQ(session->LockCount(), 0);
  // The attempt is made on another thread because the lock is re-entrant: on this thread try_lock
  // would succeed even if the failed call still held it.
  auto free = std::async(std::launch::async, [] {
    const bool taken = Sessions().SessionLock().try_lock();
    if (taken) Sessions().SessionLock().unlock();
    return taken;
  });
  EXPECT_TRUE(free.get());
}

// Another thread must wait while this one holds the lock, through the same session or another.
class SessionLockThreadsTest : public SessionLockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionLockThreadsTest, ASecondThreadWaitsUntilTheLastUnlock) {
  auto holder = MakeSession("Holder");
  auto other = MakeSession("Other");
  TKORVELSession& target = GetParam() ? *holder : *other;
  // Activated beforehand, so that the waiter has nothing to do but take the lock.
  other->SetActive(true);
  holder->LockSession();
  holder->LockSession();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    TSessionLockGuard guard(target);
    entered = true;
  });
  // The pause gives the waiter time to get in if the lock let it. A waiter that starts late can
  // hide an error but cannot make this check fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  holder->UnlockSession();
  std::this_thread::sleep_for(50ms);
  // One of two locks is still held, so a single unlock must not let the waiter in.
  EXPECT_FALSE(entered);
  holder->UnlockSession();
  waiter.join();
  EXPECT_TRUE(entered);
}

INSTANTIATE_TEST_SUITE_P(SameOrOtherSession, SessionLockThreadsTest, ::testing::Bool());

TEST_F(SessionLockTest, EngineCallsOfAllSessionsAreSerialised) {
  std::vector<platform::TComponentPtr<TKORVELSession>> sessions;
  for (const char* name : {"A", "B"}) sessions.push_back(MakeSession(name));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use session A, threads 1 and 3 use session B, so both kinds of contention
      // occur at once.
      TKORVELSession& session = *sessions[static_cast<std::size_t>(t % 2)];
      for (int i = 0; i < 200; ++i) {
        TSessionLockGuard outer(session);
        TSessionLockGuard inner(session);
        // fetch_add returns the count before the addition: anything but 0 means that another
        // thread is inside the guarded part. The yield below makes such an overlap more likely to
        // show.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  // Each guard must have given back its lock, the nested one included.
  for (auto& session : sessions) EXPECT_EQ(session->LockCount(), 0);
}

}  // namespace
}  // namespace korvel::components
