/*
 * Checks that a file handler reports failures by raising engine errors that carry a code and the
 * full path of the file, and that reading, writing, truncating and copying work through it. A test
 * declares a handler, lets Prepare set its name and kind, then creates or opens the file. The
 * suite runs once in memory and once on disk. Created files are exclusive, so a test that reopens
 * one has to close it first, by CloseFile or by the handler's destructor.
 */
#include "engine/storage/file_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_list.h"
#include "engine/test_support/engine_error_catch.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using test_support::Catch;

class FileHandlerTest : public testing::TTempDirectoryTest, public ::testing::WithParamInterface<bool> {
protected:
  // Sets just the name and the kind. Nothing is created or opened here, so the test still has to
  // call CreateFile or OpenFile.
  void Prepare(TFileHandler& handler, const std::string& name) {
    handler.FileName = Path(name);
    handler.InMemory = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(BothKinds, FileHandlerTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Memory" : "Disk"; });

TEST_P(FileHandlerTest, ErrorsNameTheFile) {
  TFileHandler handler;
  Prepare(handler, "NONE.DAT");
  EKORVELEngineError missing = Catch([&] { handler.OpenFile(); });
  EXPECT_EQ(missing.ErrorCode(), KORVEL_OSENOENT);
  EXPECT_EQ(missing.ErrorTableName(), Path("NONE.DAT"));
  EXPECT_FALSE(handler.IsOpen);
  // The failed open left the handler closed. Transfers and the delete raise in that state, while
  // LockRegion and Seek answer false and 0 without raising.
  EXPECT_EQ(Catch([&] { handler.ReadBuffer(nullptr, 1); }).ErrorCode(), KORVEL_READERR);
  EXPECT_EQ(Catch([&] { handler.WriteBuffer("x", 1); }).ErrorCode(), KORVEL_WRITEERR);
  EXPECT_EQ(Catch([&] { handler.DeleteFile(); }).ErrorCode(), KORVEL_OSENOENT);
  EXPECT_FALSE(handler.LockRegion(1, 0));
  EXPECT_EQ(handler.Seek(soEnd, 0), 0);
}

TEST_P(FileHandlerTest, CreateWriteReopenRead) {
  {
    TFileHandler writer;
    Prepare(writer, "A.DAT");
    writer.CreateFile();
    ASSERT_TRUE(writer.IsOpen);
    writer.WriteAt(0, "header", 6);
    writer.WriteAt(10, "tail", 4);
    writer.FlushFile();
    EXPECT_EQ(writer.GetSize(), 14);
    TFileHandler other;
    // The spelling differs in case on purpose: were it taken for a different file, the code would
    // be KORVEL_OSENOENT.
    Prepare(other, "a.dat");
    EXPECT_EQ(Catch([&] { other.OpenFile(); }).ErrorCode(), KORVEL_OSEACCES) << "created files are exclusive";
  }  // closed by the destructor
  TFileHandler reader;
  Prepare(reader, "A.DAT");
  reader.OpenFile();
  EXPECT_TRUE(reader.FileExists());
  EXPECT_FALSE(reader.ReadOnly);
  char bytes[8] = {};
  EXPECT_EQ(reader.ReadAt(10, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "tail");
  // The file has 14 bytes, so from 12 just 2 of the 8 asked for exist. The last argument accepts
  // that; without it the same read raises.
  EXPECT_EQ(reader.ReadAt(12, bytes, 8, true), 2) << "short read allowed";
  EKORVELEngineError shortRead = Catch([&] { reader.ReadAt(12, bytes, 8); });
  EXPECT_EQ(shortRead.ErrorCode(), KORVEL_READERR);
  EXPECT_EQ(shortRead.ErrorTableName(), Path("A.DAT"));

  // The failed transfer left the file's lock: another thread can still enter it.
  auto entered = std::async(std::launch::async, [&] {
    reader.BeginAccess();
    reader.EndAccess();
  });
  EXPECT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // An open file cannot be deleted. After CloseFile, which may be repeated, the rename goes
  // through and also updates FileName, so the DeleteFile below acts on B.DAT.
  EXPECT_EQ(Catch([&] { reader.DeleteFile(); }).ErrorCode(), KORVEL_OSEACCES);
  reader.CloseFile();
  reader.CloseFile();
  EXPECT_FALSE(reader.IsOpen);
  reader.RenameFile(Path("B.DAT"));
  EXPECT_EQ(reader.FileName, Path("B.DAT"));
  reader.DeleteFile();
  EXPECT_FALSE(reader.FileExists());
}

TEST_P(FileHandlerTest, ZeroLengthWriteTruncatesAtThePosition) {
  TFileHandler handler;
  Prepare(handler, "A.DAT");
  handler.CreateFile();
  handler.WriteAt(0, "0123456789", 10);
  handler.WriteAt(4, "", 0);
  EXPECT_EQ(handler.GetSize(), 4);
  char bytes[4];
  EXPECT_EQ(handler.ReadAt(4, bytes, 4, true), 0);
}

TEST_P(FileHandlerTest, CopiesRaiseTheRegistryCode) {
  TFileHandler handler;
  Prepare(handler, "A.DAT");
  handler.CreateFile();
  handler.WriteAt(0, "abc", 3);
  handler.CopyToFile(Path("B.DAT"));
  // The target is the handler's own file, which it still holds open exclusively, so the copy is
  // refused.
  EXPECT_EQ(Catch([&] { handler.CopyToFile(Path("A.DAT")); }).ErrorCode(), KORVEL_OSEACCES);
  EXPECT_EQ(Catch([&] { handler.CopyFromFile(Path("NONE.DAT")); }).ErrorCode(), KORVEL_OSENOENT);
  TFileHandler copy;
  Prepare(copy, "B.DAT");
  copy.OpenFile();
  char bytes[3];
  EXPECT_EQ(copy.ReadAt(0, bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
}

}  // namespace
}  // namespace korvel::storage
