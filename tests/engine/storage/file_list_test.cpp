/*
 * Checks the registry behind FileList(), which maps names to shared file objects and hands out a
 * numbered handle for an open. Calls report failure as a negated error code instead of raising, so
 * a positive id means success. Tests create a file with MakeFile, reach it again through Open,
 * work on the object with the handle, and must Close it before a rename, a delete or an exclusive
 * open can succeed. Most of this runs for memory and disk files alike; separate tests cover
 * temporary names, memory file lifetime and extensions.
 */
#include "engine/storage/file_list.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "engine/errors/error_codes.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

// Every rule of the registry holds for both kinds of file.
class FileListTest : public testing::TTempDirectoryTest, public ::testing::WithParamInterface<bool> {
protected:
  bool InMemory() const { return GetParam(); }

  //! Creates the file with the content and closes it again.
  void MakeFile(const std::string& name, const std::string& content) {
    // The id serves as handle once it is known to be positive, hence the assertion before the
    // cast. The close at the end matters: a created file stays exclusive until then, and the Open
    // that usually follows would be refused.
    TAbstractFile* file = nullptr;
    const std::int64_t id = FileList().CreateFile(name, InMemory(), false, file);
    ASSERT_GT(id, 0);
    ASSERT_EQ(file->Write(static_cast<std::uint32_t>(id), content.data(), static_cast<std::int64_t>(content.size())),
              static_cast<std::int64_t>(content.size()));
    ASSERT_EQ(FileList().CloseFile(file, InMemory(), static_cast<std::uint32_t>(id)), 0);
  }

  // The outcome of one open. Id stays signed and 64 bits wide so that a negated error code can be
  // compared as it is; Handle() has a meaning only if Id is positive. There is no destructor that
  // closes, so a test must call Close itself.
  struct TOpened {
    TAbstractFile* File = nullptr;
    std::int64_t Id = 0;
    bool ReadOnly = false;
    bool ReadOnlyAttribute = false;
    std::uint32_t Handle() const { return static_cast<std::uint32_t>(Id); }
  };
  // Does not assert success, because several tests open files just to look at the error code in
  // Id.
  TOpened Open(const std::string& name, bool exclusive = false) {
    TOpened opened;
    opened.Id = FileList().OpenFile(name, InMemory(), false, exclusive, opened.ReadOnly, opened.ReadOnlyAttribute,
                                    opened.File);
    return opened;
  }
  void Close(const TOpened& opened) { EXPECT_EQ(FileList().CloseFile(opened.File, InMemory(), opened.Handle()), 0); }

  // Moves the position of this handle to the start and leaves it at the end of the file. The
  // length comes from GetSize, so a read that falls short of it fails the test.
  std::string ReadAll(const TOpened& opened) {
    std::vector<char> bytes(static_cast<std::size_t>(opened.File->GetSize()));
    opened.File->Seek(opened.Handle(), soBeginning, 0);
    EXPECT_EQ(opened.File->Read(opened.Handle(), bytes.data(), static_cast<std::int64_t>(bytes.size())),
              static_cast<std::int64_t>(bytes.size()));
    return std::string(bytes.begin(), bytes.end());
  }
};

// The parameter is true for memory and false for disk; the lambda turns it into the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(BothKinds, FileListTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Memory" : "Disk"; });

TEST_P(FileListTest, ReadsStopAtTheEnd) {
  MakeFile(Path("A.DAT"), "hello world");
  TOpened a = Open(Path("A.DAT"));
  ASSERT_GT(a.Id, 0);
  char buffer[16] = {};
  // Of the 11 bytes, 3 remain from position 8, and the position advances by those 3, not by the 10
  // asked for. Seeking to 40 is allowed but does not lengthen the file: its end is still at 11.
  EXPECT_EQ(a.File->Seek(a.Handle(), soBeginning, 8), 8);
  EXPECT_EQ(a.File->Read(a.Handle(), buffer, 10), 3);
  EXPECT_EQ(std::string(buffer, 3), "rld");
  EXPECT_EQ(a.File->Seek(a.Handle(), soCurrent, 0), 11);
  EXPECT_EQ(a.File->Read(a.Handle(), buffer, 10), 0);
  a.File->Seek(a.Handle(), soBeginning, 40);
  EXPECT_EQ(a.File->Read(a.Handle(), buffer, 10), 0);
  EXPECT_EQ(a.File->Seek(a.Handle(), soEnd, 0), 11);
  Close(a);
}

TEST_P(FileListTest, ZeroLengthWriteTruncatesAndGapsReadAsZero) {
  MakeFile(Path("A.DAT"), std::string(100, 'x'));
  TOpened a = Open(Path("A.DAT"));
  // The write of no bytes at 40 cuts the 100 bytes down to 40. The two bytes written at 60 then
  // make 62: 40 old ones, 20 zeros and "yz".
  a.File->Seek(a.Handle(), soBeginning, 40);
  EXPECT_EQ(a.File->Write(a.Handle(), "", 0), 0);
  EXPECT_EQ(a.File->GetSize(), 40);
  // Writing beyond the new end leaves a gap of zeros, not the bytes cut off before.
  a.File->Seek(a.Handle(), soBeginning, 60);
  EXPECT_EQ(a.File->Write(a.Handle(), "yz", 2), 2);
  EXPECT_EQ(ReadAll(a), std::string(40, 'x') + std::string(20, '\0') + "yz");
  Close(a);
}

TEST_P(FileListTest, NamesDifferingInCaseOrBlanksNameOneObject) {
  MakeFile(Path("Items.DAT"), "abc");
  // Blanks before or after the name and the case of its letters do not count. Both opens reach the
  // same object, which counts two handles, and the two ids differ so that they can be closed
  // separately.
  TOpened a = Open("  " + Path("ITEMS.dat"));
  TOpened b = Open(Path("items.DAT") + " ");
  ASSERT_GT(a.Id, 0);
  ASSERT_GT(b.Id, 0);
  EXPECT_EQ(a.File, b.File);
  EXPECT_NE(a.Id, b.Id);
  EXPECT_EQ(a.File->OpenCount(), 2);
  EXPECT_EQ(ReadAll(b), "abc");
  Close(a);
  Close(b);
}

TEST_P(FileListTest, SharingRulesWithinTheProcess) {
  MakeFile(Path("A.DAT"), "abc");
  TAbstractFile* created = nullptr;
  {
    TOpened shared = Open(Path("A.DAT"));
    ASSERT_GT(shared.Id, 0);
    // One shared handle is enough to refuse an exclusive open, a create, a rename and a delete.
    EXPECT_EQ(Open(Path("A.DAT"), true).Id, -KORVEL_OSEACCES);
    EXPECT_EQ(FileList().CreateFile(Path("A.DAT"), InMemory(), false, created), -KORVEL_OSEACCES);
    EXPECT_EQ(FileList().RenameFile(Path("A.DAT"), InMemory(), Path("B.DAT")), -KORVEL_OSEACCES);
    EXPECT_EQ(FileList().DeleteFile(Path("A.DAT"), InMemory()), -KORVEL_OSEACCES);
    Close(shared);
  }
  {
    // This open needs the shared handle above to be gone, and while it lasts even a shared open is
    // refused.
    TOpened exclusive = Open(Path("A.DAT"), true);
    ASSERT_GT(exclusive.Id, 0);
    EXPECT_EQ(Open(Path("A.DAT")).Id, -KORVEL_OSEACCES);
    Close(exclusive);
  }
  // Create leaves the object exclusive while its handle is open.
  const std::int64_t id = FileList().CreateFile(Path("A.DAT"), InMemory(), false, created);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Open(Path("A.DAT")).Id, -KORVEL_OSEACCES);
  // The name already held "abc"; creating it again empties the file.
  EXPECT_EQ(created->GetSize(), 0);
  EXPECT_EQ(FileList().CloseFile(created, InMemory(), static_cast<std::uint32_t>(id)), 0);
}

TEST_P(FileListTest, RenameAndDeleteOnceClosed) {
  MakeFile(Path("A.DAT"), "abc");
  ASSERT_EQ(FileList().RenameFile(Path("a.dat"), InMemory(), Path("B.DAT")), 0);
  EXPECT_FALSE(FileList().FileExists(Path("A.DAT"), InMemory()));
  EXPECT_TRUE(FileList().FileExists(Path("B.DAT"), InMemory()));
  TOpened b = Open(Path("B.DAT"));
  EXPECT_EQ(ReadAll(b), "abc");
  Close(b);
  EXPECT_EQ(FileList().DeleteFile(Path("B.DAT"), InMemory()), 0);
  EXPECT_FALSE(FileList().FileExists(Path("B.DAT"), InMemory()));
  EXPECT_EQ(FileList().DeleteFile(Path("B.DAT"), InMemory()), -KORVEL_OSENOENT);
  EXPECT_EQ(FileList().RenameFile(Path("B.DAT"), InMemory(), Path("C.DAT")), -KORVEL_OSENOENT);
}

TEST_P(FileListTest, RenameNeverReplacesAnExistingFile) {
  MakeFile(Path("A.DAT"), "abc");
  MakeFile(Path("B.DAT"), "keep");
  // The target is spelled in another case and still collides with B.DAT. The code differs from the
  // KORVEL_OSEACCES given for open files, and neither file is open here.
  EXPECT_EQ(FileList().RenameFile(Path("A.DAT"), InMemory(), Path("b.dat")), -KORVEL_OSUNKNOWN);
  TOpened b = Open(Path("B.DAT"));
  EXPECT_EQ(ReadAll(b), "keep");
  Close(b);
}

TEST_P(FileListTest, MissingFileIsNotFound) {
  EXPECT_FALSE(FileList().FileExists(Path("NONE.DAT"), InMemory()));
  EXPECT_EQ(Open(Path("NONE.DAT")).Id, -KORVEL_OSENOENT);
  // A failed open must not leave the name looking taken.
  EXPECT_FALSE(FileList().FileExists(Path("NONE.DAT"), InMemory()));
}

TEST_P(FileListTest, LockRangesOfOneFileObject) {
  MakeFile(Path("A.DAT"), "short");
  TOpened first = Open(Path("A.DAT"));
  TOpened second = Open(Path("A.DAT"));
  TAbstractFile& file = *first.File;
  // The last offset below 2^32. The locked ranges lie far beyond the 5 bytes of the file, since a
  // lock need not cover existing data.
  constexpr std::uint64_t Top = 0xFFFF'FFFFull;
  struct Step {
    enum { Lock, Unlock } Action;
    std::uint64_t Length, Offset;
    bool Expected;
  };
  // The steps depend on one another and must stay in order. After the fourth, the held ranges are
  // the byte at Top - 10 and the bytes Top - 9 to Top - 5. The refused lock of 20 from Top - 25
  // would reach Top - 6 and so overlap both.
  const Step steps[] = {
      {Step::Lock, 1, Top - 10, true},
      {Step::Lock, 1, Top - 10, false},   // the same range again, even through the same handle
      {Step::Lock, 20, Top - 25, false},  // contains the held start
      {Step::Lock, 5, Top - 9, true},     // adjacent
      {Step::Lock, 1, Top - 7, false},    // inside the second range
      {Step::Unlock, 2, Top - 10, false},  // only exactly the held offset and length
      {Step::Unlock, 1, Top - 11, false},
      {Step::Unlock, 1, Top - 10, true},
      {Step::Unlock, 1, Top - 10, false},
      {Step::Lock, 1, Top - 10, true},
      {Step::Lock, 1, Top, true},  // the very last byte below 2^32 of a 5-byte file
  };
  for (const Step& step : steps) {
    const bool result =
        step.Action == Step::Lock ? file.LockRegion(step.Length, step.Offset) : file.UnlockRegion(step.Length, step.Offset);
    EXPECT_EQ(result, step.Expected) << (step.Action == Step::Lock ? "lock " : "unlock ") << step.Length << " at "
                                     << step.Offset;
  }
  // Locking past the end has not lengthened the file. Three ranges are still held at this point,
  // and closing succeeds nevertheless.
  EXPECT_EQ(second.File->GetSize(), 5);
  Close(first);
  Close(second);
}

TEST_P(FileListTest, CopyToAndFromFiles) {
  std::string content(2 * 65536 + 123, '\0');
  // The length is two runs of 65536 bytes and 123 more. Since 65536 * 7 is a multiple of 256, the
  // first term repeats in every run; the second shifts it by one per run. Bytes 0, 65536 and
  // 131072 are thus 0, 1 and 2, and a run copied twice or in the wrong place is noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 65536);
  MakeFile(Path("A.DAT"), content);
  TOpened a = Open(Path("A.DAT"));
  // The position must not matter: the copy below is expected to hold the whole content, not what
  // follows byte 1000.
  a.File->Seek(a.Handle(), soBeginning, 1000);
  ASSERT_EQ(FileList().CopyToFile(a.File, a.Handle(), Path("COPY.DAT"), InMemory()), 0);
  TOpened copy = Open(Path("COPY.DAT"));
  EXPECT_EQ(ReadAll(copy), content);
  Close(copy);

  // Copying from a shorter file overwrites the start and keeps the rest.
  MakeFile(Path("SHORT.DAT"), "0123456789");
  ASSERT_EQ(FileList().CopyFromFile(a.File, a.Handle(), Path("short.dat"), InMemory()), 0);
  EXPECT_EQ(ReadAll(a), "0123456789" + content.substr(10));
  // The target is the source itself, which is open, so it cannot be created anew.
  EXPECT_EQ(FileList().CopyToFile(a.File, a.Handle(), Path("A.DAT"), InMemory()), -KORVEL_OSEACCES);
  EXPECT_EQ(FileList().CopyFromFile(a.File, a.Handle(), Path("NONE.DAT"), InMemory()), -KORVEL_OSENOENT);
  Close(a);
}

TEST_P(FileListTest, TempFileNamesSkipTakenNames) {
  const std::string first = MakeTempFileName(Dir, ".TMP", InMemory());
  const std::string prefix = std::to_string(::syscall(SYS_gettid)) + "_";
  EXPECT_EQ(first, Dir + "\\" + prefix + "0.TMP");
  MakeFile(first, "x");
  // The directory comes with its backslash this time, and the result must not double it. The
  // number goes up to 1 because the file made above has taken 0.
  EXPECT_EQ(MakeTempFileName(Dir + "\\", ".TMP", InMemory()), Dir + "\\" + prefix + "1.TMP");
}

TEST(TempNamePrefixTest, NoTwoThreadsShareAName) {
  // Ids whose names met before: the same first five digits, or one id and a counter
  // spelling another id.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {123451, 123452}, {1234567, 1234589}, {1234, 12345}, {1, 12}, {-77, 7}};
  for (const auto& [a, b] : cases) {
    std::set<std::string> names;
    // Joining id and counter directly would collide within these 200 counters: id 1 with counter
    // 20 and id 12 with counter 0 both spell 120.
    for (int counter = 0; counter < 200; ++counter) names.insert(TempNamePrefix(a) + std::to_string(counter));
    for (int counter = 0; counter < 200; ++counter)
      EXPECT_EQ(names.count(TempNamePrefix(b) + std::to_string(counter)), 0u) << a << " and " << b;
  }
}

class MemoryFileListTest : public testing::TTempDirectoryTest {};

TEST_F(MemoryFileListTest, OrdinaryFileSurvivesItsLastCloseTemporaryDoesNot) {
  for (const bool temporary : {false, true}) {
    const std::string name = Path(temporary ? "TEMP.DAT" : "KEPT.DAT");
    TAbstractFile* file = nullptr;
    const std::int64_t id = FileList().CreateFile(name, true, temporary, file);
    ASSERT_GT(id, 0);
    ASSERT_EQ(file->Write(static_cast<std::uint32_t>(id), "data", 4), 4);
    ASSERT_EQ(FileList().CloseFile(file, true, static_cast<std::uint32_t>(id)), 0);
    // The last close removes the temporary file, while the ordinary one stays until it is deleted.
    EXPECT_EQ(FileList().FileExists(name, true), !temporary);
    EXPECT_FALSE(FileList().FileExists(name, false)) << "memory and disk files are kept apart";
  }
  bool readOnly = false, attribute = false;
  TAbstractFile* file = nullptr;
  const std::int64_t id = FileList().OpenFile(Path("kept.dat"), true, false, false, readOnly, attribute, file);
  ASSERT_GT(id, 0);
  char bytes[8] = {};
  EXPECT_EQ(file->Read(static_cast<std::uint32_t>(id), bytes, 8), 4);
  EXPECT_EQ(std::string(bytes), "data");
  EXPECT_EQ(FileList().CloseFile(file, true, static_cast<std::uint32_t>(id)), 0);
  // The handle was given up by the close before, so a second close with the same id is reported as
  // not found.
  EXPECT_EQ(FileList().CloseFile(file, true, static_cast<std::uint32_t>(id)), -KORVEL_OSENOENT);
  EXPECT_EQ(FileList().DeleteFile(Path("KEPT.DAT"), true), 0);
  EXPECT_FALSE(FileList().FileExists(Path("KEPT.DAT"), true));
}

// The name is trimmed and its extension compared without regard to case. A match is replaced; with
// none, the replacement is appended, as in ITEMS.OLD.DAT. The dot in the directory DB.X does not
// count as an extension of ITEMS.
TEST(ForceExtensionTest, ReplacesOnlyTheExpectedExtension) {
  struct Case {
    const char* name;
    const char* expected;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"ITEMS", ".DAT", ".DAT", "ITEMS.DAT"},
      {" ITEMS.dat ", ".DAT", ".IDX", "ITEMS.IDX"},
      {"ITEMS.DAT", ".DAT", ".DAT", "ITEMS.DAT"},
      {"ITEMS.OLD", ".DAT", ".DAT", "ITEMS.OLD.DAT"},
      {"..\\DB.X\\ITEMS", ".X", ".DAT", "..\\DB.X\\ITEMS.DAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForceExtension(c.name, c.expected, c.replacement), c.result) << c.name;
}

}  // namespace
}  // namespace korvel::storage
