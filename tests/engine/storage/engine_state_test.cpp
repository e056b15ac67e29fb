/*
 * Checks the life of the process-wide engine state: the default session and the file list.
 * Initialising creates the session once, even when several threads call it together, and
 * finalizing drops it along with the in-memory files. Because the state outlives a single test,
 * tests set it up themselves and finalize at the end.
 */
#include "engine/tables/engine_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_session.h"
#include "engine/storage/file_list.h"

namespace korvel::storage {
namespace {

TEST(EngineStateTest, DefaultSessionExistsOnlyWhileInitialised) {
  // An earlier test may have left the engine initialised, so it is shut down first.
  FinalizeEngine();
  try {
    DefaultEngineSession();
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_NOTINITIALIZED);
    EXPECT_STREQ(error.what(), "KORVEL Engine Error # 10758 The database engine is not initialized");
  }
  InitializeEngine();
  TDataSession* first = &DefaultEngineSession();
  InitializeEngine();  // a second call changes nothing
  EXPECT_EQ(&DefaultEngineSession(), first);
  FinalizeEngine();
  EXPECT_FALSE(EngineInitialized());
}

TEST(EngineStateTest, ThreadsInitialisingAtOnceShareOneDefaultSession) {
  constexpr int Threads = 8;
  // A race shows up just now and then, hence the many rounds, each starting from a finalized
  // engine.
  for (int round = 0; round < 300; ++round) {
    FinalizeEngine();
    std::atomic<int> ready{0};
    std::vector<TDataSession*> seen(Threads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        // Holds the threads until all eight are running, so that they reach InitializeEngine
        // together.
        while (ready.load() < Threads) {
        }
        InitializeEngine();
        // Each thread writes its own slot, and the slots are read after the joins, so no lock is
        // needed.
        seen[t] = &DefaultEngineSession();
      });
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < Threads; ++t) ASSERT_EQ(seen[t], seen[0]) << "round " << round;
    ASSERT_EQ(&DefaultEngineSession(), seen[0]) << "round " << round;
  }
  FinalizeEngine();
}

TEST(EngineStateTest, FinalizingDropsInMemoryFiles) {
  InitializeEngine();
  TAbstractFile* file = nullptr;
  auto handle = FileList().CreateFile("MEM.DAT", true, false, file);
  ASSERT_GT(handle, 0);
  FileList().CloseFile(file, true, static_cast<std::uint32_t>(handle));
  // Closing the file doesn't remove it from memory.
  EXPECT_TRUE(FileList().FileExists("MEM.DAT", true));
  FinalizeEngine();
  EXPECT_FALSE(FileList().FileExists("MEM.DAT", true));
}

}  // namespace
}  // namespace korvel::storage
