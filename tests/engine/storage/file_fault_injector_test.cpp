// The fault injector under the file layer: the Nth point fails, falls short or starts a run of
// failures, a byte budget ends in ENOSPC, on disk and in memory alike.
#include "engine/storage/file_fault_injector.h"

#include <gtest/gtest.h>

#include "engine/storage/file_handler.h"
#include "engine/storage/file_list.h"
#include "engine/test_support/engine_error_catch.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using test_support::CodeOf;

class FileFaultInjectorTest : public testing::TTempDirectoryTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    TTempDirectoryTest::SetUp();
    File.FileName = Path("F.DAT");
    File.InMemory = GetParam();
    File.CreateFile();
  }
  void TearDown() override {
    Injector.Disarm();
    File.CloseFile();
    FileList().DeleteFile(File.FileName, File.InMemory);
    TTempDirectoryTest::TearDown();
  }
  std::string Content() {
    std::string bytes(std::size_t(File.GetSize()), '\0');
    File.ReadAt(0, bytes.data(), std::int64_t(bytes.size()));
    return bytes;
  }

  TFileFaultInjector Injector;
  TFileHandler File;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, FileFaultInjectorTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Memory" : "Disk"; });

TEST_P(FileFaultInjectorTest, TheChosenPointFailsAndOnlyThatOne) {
  Injector.Arm({.FailAt = 2});
  File.WriteAt(0, "aaaa", 4);
  EXPECT_EQ(CodeOf([&] { File.WriteAt(4, "bbbb", 4); }), KORVEL_WRITEERR);
  File.WriteAt(4, "cccc", 4);
  char buffer[8];
  File.ReadAt(0, buffer, 8);
  EXPECT_EQ(Injector.Points(), 4u);
  EXPECT_EQ(Injector.Faults(), 1u);
  Injector.Disarm();
  EXPECT_EQ(Content(), "aaaacccc");

  Injector.Arm({.FailAt = 1});
  EXPECT_EQ(CodeOf([&] { File.ReadAt(0, buffer, 8); }), KORVEL_READERR);
}

TEST_P(FileFaultInjectorTest, AShortWriteWritesHalfAndIsAWriteError) {
  Injector.Arm({.FailAt = 1, .ShortWrite = true});
  EXPECT_EQ(CodeOf([&] { File.WriteAt(0, "abcdefgh", 8); }), KORVEL_WRITEERR);
  Injector.Disarm();
  EXPECT_EQ(Content(), "abcd");
}

TEST_P(FileFaultInjectorTest, APersistentFaultLastsUntilDisarmed) {
  Injector.Arm({.FailAt = 2, .Persistent = true});
  File.WriteAt(0, "a", 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CodeOf([&] { File.WriteAt(1, "b", 1); }), KORVEL_WRITEERR);
  Injector.Disarm();
  File.WriteAt(1, "b", 1);
  EXPECT_EQ(Content(), "ab");
}

TEST_P(FileFaultInjectorTest, AFullDiskStopsGrowthAtTheBudgetButAllowsOverwrites) {
  File.WriteAt(0, "0123456789", 10);
  Injector.Arm({.SpaceLeft = 6});
  File.WriteAt(0, "ABCDEFGHIJ", 10);  // no growth
  File.WriteAt(8, "xxxx", 4);         // grows by 2
  EXPECT_EQ(CodeOf([&] { File.WriteAt(12, "yyyyyy", 6); }), KORVEL_WRITEERR);  // 4 of 6 fit
  EXPECT_EQ(CodeOf([&] { File.WriteAt(16, "z", 1); }), KORVEL_WRITEERR);
  File.WriteAt(0, "a", 1);
  EXPECT_EQ(Injector.Faults(), 2u);
  Injector.Disarm();
  EXPECT_EQ(Content(), "aBCDEFGHxxxxyyyy");
}

TEST_P(FileFaultInjectorTest, OperationsBeyondTransfersCountWhenAsked) {
  File.CloseFile();
  Injector.Arm({.Operations = OperationBit(fopRename) | OperationBit(fopOpen), .FailAt = 1});
  EXPECT_LT(FileList().RenameFile(File.FileName, File.InMemory, Path("G.DAT")), 0);
  EXPECT_TRUE(FileList().FileExists(File.FileName, File.InMemory));
  EXPECT_FALSE(FileList().FileExists(Path("G.DAT"), File.InMemory));
  File.OpenFile();  // point 2
  char buffer[1];
  File.ReadAt(0, buffer, 0, true);  // reads do not count here
  EXPECT_EQ(Injector.Points(), 2u);
}

// The write guard of the file handler: a write-out that fails part way is put back, and an
// undo that fails too is made before the next write-out.
TEST_P(FileFaultInjectorTest, AGuardedWriteOutThatFailsIsPutBack) {
  File.WriteAt(0, "0123456789", 10);
  File.BeginWriteGuard();
  File.WriteAt(2, "ab", 2);
  File.WriteAt(10, "tail", 4);
  Injector.Arm({.FailAt = 3});  // the read that keeps what the next write overwrites counts too
  File.WriteAt(6, "cd", 2);
  EXPECT_EQ(CodeOf([&] { File.WriteAt(0, "zz", 2); }), KORVEL_WRITEERR);
  Injector.Disarm();
  EXPECT_TRUE(File.UndoWrites());
  EXPECT_EQ(Content(), "0123456789");

  File.BeginWriteGuard();
  File.WriteAt(0, "xy", 2);
  File.WriteAt(10, "more", 4);
  Injector.Arm({.Operations = OperationBit(fopWrite), .FailAt = 1, .Persistent = true});
  EXPECT_FALSE(File.UndoWrites());
  Injector.Disarm();
  File.BeginWriteGuard();  // the pending undo first
  EXPECT_EQ(Content(), "0123456789");
  File.WriteAt(0, "A", 1);
  File.EndWriteGuard();
  EXPECT_TRUE(File.UndoWrites());  // nothing kept any more
  EXPECT_EQ(Content(), "A123456789");
}

// A power loss drops what was written since the file's last flush, or tears it sector by
// sector; the machine is off afterwards, so nothing else goes through.
TEST_P(FileFaultInjectorTest, APowerLossKeepsWhatWasFlushedAndStopsEverything) {
  if (GetParam()) GTEST_SKIP() << "a file in memory does not outlive its process";
  const std::uint32_t points = OperationBit(fopWrite) | OperationBit(fopFlush);
  Injector.Arm({.Operations = points, .FailAt = 4, .PowerLoss = true});
  File.WriteAt(0, "aaaa", 4);
  File.FlushFile();
  File.WriteAt(4, "bbbb", 4);
  EXPECT_EQ(CodeOf([&] { File.WriteAt(0, "cc", 2); }), KORVEL_WRITEERR);
  EXPECT_TRUE(Injector.PowerLost());
  char buffer[4];
  EXPECT_EQ(CodeOf([&] { File.ReadAt(0, buffer, 4); }), KORVEL_READERR);
  Injector.Disarm();
  EXPECT_EQ(Content(), "aaaa");

  // Torn: each sector is the flushed one or the new one, never a mix within it.
  const std::string flushed(2048, 'a'), written(2048, 'b');
  bool sawBoth = false;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    Injector.Arm({.Operations = points, .FailAt = 4, .PowerLoss = true, .TornPowerLoss = true, .Seed = seed});
    File.WriteAt(0, flushed.data(), 2048);
    File.FlushFile();
    File.WriteAt(0, written.data(), 2048);
    EXPECT_EQ(CodeOf([&] { File.FlushFile(); }), KORVEL_WRITEERR);
    Injector.Disarm();
    const std::string now = Content();
    ASSERT_EQ(now.size(), 2048u);
    int old = 0;
    for (std::size_t at = 0; at < now.size(); at += 512) {
      const std::string sector = now.substr(at, 512);
      EXPECT_TRUE(sector == flushed.substr(0, 512) || sector == written.substr(0, 512)) << "sector at " << at;
      old += sector[0] == 'a';
    }
    sawBoth = sawBoth || (old > 0 && old < 4);
  }
  EXPECT_TRUE(sawBoth);
}

}  // namespace
}  // namespace korvel::storage
