#include "engine/tables/engine_state.h"

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_session.h"
#include "engine/storage/file_list.h"

namespace korvel::storage {
namespace {

TEST(EngineStateTest, DefaultSessionExistsOnlyWhileInitialised) {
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

TEST(EngineStateTest, FinalizingDropsInMemoryFiles) {
  InitializeEngine();
  TAbstractFile* file = nullptr;
  auto handle = FileList().CreateFile("MEM.DAT", true, false, file);
  ASSERT_GT(handle, 0);
  FileList().CloseFile(file, true, static_cast<std::uint32_t>(handle));
  EXPECT_TRUE(FileList().FileExists("MEM.DAT", true));
  FinalizeEngine();
  EXPECT_FALSE(FileList().FileExists("MEM.DAT", true));
}

}  // namespace
}  // namespace korvel::storage
