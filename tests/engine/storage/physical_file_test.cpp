/*
 * Tests disk files and their locks as other file objects and other processes see them. RunInChild
 * forks, the child opens the file through an object of its own, and its verdict comes back as the
 * exit status. Each fixture test starts with a five-byte T.DAT, and the locks lie near the top of
 * 32 bits, far beyond that data. The tests with TFileHandler go through the layer above, for name
 * lookup, temporary files and read-only files.
 */
#include "engine/storage/physical_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_handler.h"
#include "engine/storage/file_list.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

constexpr std::uint64_t Top = 0xFFFF'FFFFull;

//! Runs `body` in a forked process and returns its result (0 means every check held). The
//! child must open files through objects of its own: the registry it inherits holds the
//! parent's descriptions, whose locks are shared with the parent.
int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it
  // inherited, which would repeat the parent's output.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status carries 8 bits, so a body may return 0 to 255 only. A child ended by a signal
  // counts as 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

//! Bit n of the result is set when check n failed.
int Failures(std::initializer_list<bool> checks) {
  // Checks {true, false, true} give 2, as the second one failed. No more than eight checks fit
  // into an exit status.
  int result = 0, bit = 1;
  for (bool check : checks) {
    if (!check) result |= bit;
    bit <<= 1;
  }
  return result;
}

std::int64_t OpenOwn(TPhysicalFile& file, bool exclusive) {
  // The mode has to be set before OpenHandle, which applies it. The result is a positive handle or
  // a negated error code.
  file.Exclusive = exclusive;
  return file.OpenHandle();
}

class PhysicalFileTest : public testing::TTempDirectoryTest {
protected:
  void SetUp() override {
    TTempDirectoryTest::SetUp();
    Name = Path("T.DAT");
    // Several tests depend on this content being five bytes long, and on the letter at each
    // position.
    WriteDiskFile("T.DAT", "short");
  }
  std::string Name;
};

TEST_F(PhysicalFileTest, LocksNearTheTopOf32BitsConflictAcrossProcesses) {
  // A reader holds one byte of a slot range, a writer wants the whole range, in a 5-byte file.
  struct Case {
    std::uint64_t HeldLength, HeldOffset, WantedLength, WantedOffset;
    bool Granted;
  } cases[] = {
      {1, Top - 100, 1, Top - 100, false},
      {1, Top - 100, 256, Top - 255, false},
      {256, Top - 255, 1, Top - 100, false},
      {1, Top - 100, 1, Top - 99, true},
      {1, Top, 1, Top - 1, true},
  };
  for (const Case& c : cases) {
    TPhysicalFile holder(Name);
    ASSERT_GT(OpenOwn(holder, false), 0);
    ASSERT_TRUE(holder.LockRegion(c.HeldLength, c.HeldOffset));
    EXPECT_EQ(RunInChild([&] {
                TPhysicalFile other(Name);
                // 100 tells a failed open from a wrong lock result, which returns 1.
                if (OpenOwn(other, false) <= 0) return 100;
                return other.LockRegion(c.WantedLength, c.WantedOffset) == c.Granted ? 0 : 1;
              }),
              0)
        << "held " << c.HeldLength << " at " << c.HeldOffset << ", wanted " << c.WantedLength << " at "
        << c.WantedOffset;
    ASSERT_TRUE(holder.UnlockRegion(c.HeldLength, c.HeldOffset));
    EXPECT_EQ(RunInChild([&] {
                TPhysicalFile other(Name);
                if (OpenOwn(other, false) <= 0) return 100;
                return other.LockRegion(c.WantedLength, c.WantedOffset) ? 0 : 1;
              }),
              0)
        << "after the unlock";
    // Locking beyond the end must not extend the file.
    EXPECT_EQ(holder.GetSize(), 5);
  }
}

TEST_F(PhysicalFileTest, TwoFileObjectsOfOneProcessContendLikeTwoProcesses) {
  TPhysicalFile first(Name), second(Name);
  ASSERT_GT(OpenOwn(first, false), 0);
  ASSERT_GT(OpenOwn(second, false), 0);
  ASSERT_TRUE(first.LockRegion(1, Top - 3));
  EXPECT_FALSE(second.LockRegion(1, Top - 3));
  // Ten bytes from Top - 5 contain Top - 3, and they end above 32 bits.
  EXPECT_FALSE(second.LockRegion(10, Top - 5));
  EXPECT_FALSE(second.UnlockRegion(1, Top - 3)) << "a file object releases only its own locks";
  EXPECT_TRUE(first.UnlockRegion(1, Top - 3));
  EXPECT_TRUE(second.LockRegion(10, Top - 5));
  EXPECT_FALSE(first.LockRegion(1, Top - 3));
  // Closing the last handle releases what the object held.
  second.CloseHandle(1);
  EXPECT_TRUE(first.LockRegion(1, Top - 3));
}

TEST_F(PhysicalFileTest, ReleasingSeveralRangesLeavesEveryOtherHeldRangeHeld) {
  TPhysicalFile file(Name), neighbour(Name);
  ASSERT_GT(OpenOwn(file, false), 0);
  ASSERT_GT(OpenOwn(neighbour, false), 0);
  // Released: Top-1..Top-3 and Top-6; kept, between them: Top-4 (this object) and Top-5
  // (another object of this process, as another session's table has).
  for (std::uint64_t at : {Top - 1, Top - 2, Top - 3, Top - 4, Top - 6}) ASSERT_TRUE(file.LockRegion(1, at));
  ASSERT_TRUE(neighbour.LockRegion(1, Top - 5));
  // What another program sees: bit n set when Top - n could be locked.
  auto freeBytes = [&] {
    return RunInChild([&] {
      TPhysicalFile other(Name);
      if (OpenOwn(other, false) <= 0) return 255;
      int mask = 0;
      // Each lock the child obtains covers one byte and lasts until the child exits, so the probes
      // neither disturb each other nor outlive the call. The largest mask is 126, which keeps 255
      // free for a failed open.
      for (int n = 1; n <= 6; ++n)
        if (other.LockRegion(1, Top - std::uint64_t(n))) mask |= 1 << n;
      return mask;
    });
  };
  // The offsets are unsorted, and the second argument of UnlockRegions is the length common to
  // them. Joining them into one range from Top - 6 to Top - 1 would also free Top - 4 and Top - 5,
  // which must stay held.
  const std::uint64_t released[] = {Top - 6, Top - 1, Top - 3, Top - 2};
  EXPECT_TRUE(file.UnlockRegions(released, 1));
  EXPECT_EQ(freeBytes(), (1 << 1) | (1 << 2) | (1 << 3) | (1 << 6));
  const std::uint64_t again[] = {Top - 2, Top - 4};
  // One offset that is not held makes the result false but does not stop the others from being
  // released.
  EXPECT_FALSE(file.UnlockRegions(again, 1)) << "Top - 2 is no longer held";
  EXPECT_EQ(freeBytes(), (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4) | (1 << 6)) << "Top - 4 went all the same";
  EXPECT_TRUE(neighbour.UnlockRegion(1, Top - 5));
}

TEST_F(PhysicalFileTest, AProcessThatDiesReleasesItsLocks) {
  // The child sends one byte through this pipe after its lock attempt, so the parent does not test
  // the range too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    TPhysicalFile file(Name);
    const char state = OpenOwn(file, false) > 0 && file.LockRegion(1, Top - 7) ? 'L' : 'F';
    // After reporting, the child sleeps with the lock held until the parent kills it. It must not
    // return into the test code, where it would run the parent's remaining checks.
    if (::write(ready[1], &state, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char state = 0;
  // Blocks until the child has reported.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(state, 'L');
  TPhysicalFile file(Name);
  ASSERT_GT(OpenOwn(file, false), 0);
  EXPECT_FALSE(file.LockRegion(1, Top - 7));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been killed and waited for, so its descriptors are closed and its lock is gone.
  EXPECT_TRUE(file.LockRegion(1, Top - 7));
}

TEST_F(PhysicalFileTest, ExclusiveAndSharedOpensExcludeEachOtherAcrossProcesses) {
  struct Case {
    bool ParentExclusive, ChildExclusive, Granted;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, false}, {false, false, true}};
  // Only two shared opens go together. Each of the other three combinations has an exclusive side
  // and must be refused, whichever side came first.
  for (const Case& c : cases) {
    TPhysicalFile parent(Name);
    ASSERT_GT(OpenOwn(parent, c.ParentExclusive), 0);
    EXPECT_EQ(RunInChild([&] {
                TPhysicalFile child(Name);
                const std::int64_t result = OpenOwn(child, c.ChildExclusive);
                // A refusal has to come with the access error. An open that fails for another
                // reason counts as a failed check.
                return c.Granted ? (result > 0 ? 0 : 1) : (result == -KORVEL_OSEACCES ? 0 : 1);
              }),
              0)
        << "parent " << (c.ParentExclusive ? "exclusive" : "shared") << ", child "
        << (c.ChildExclusive ? "exclusive" : "shared");
  }
}

TEST_F(PhysicalFileTest, CreateIsRefusedWithoutTruncatingAFileOpenElsewhere) {
  TPhysicalFile parent(Name);
  ASSERT_GT(OpenOwn(parent, false), 0);
  EXPECT_EQ(RunInChild([&] {
              TPhysicalFile child(Name);
              // Even a shared open elsewhere refuses the create. The content check that follows
              // shows that the refusal comes before the file is emptied.
              return child.CreateHandle() == -KORVEL_OSEACCES ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadDiskFile("T.DAT"), "short");
  parent.CloseHandle(1);
  // And a created file keeps others out until it is closed.
  TPhysicalFile creator(Name);
  // Creating succeeds now that the parent has closed its handle, and it empties the file.
  ASSERT_GT(creator.CreateHandle(), 0);
  EXPECT_EQ(creator.GetSize(), 0);
  EXPECT_EQ(RunInChild([&] {
              TPhysicalFile child(Name);
              return OpenOwn(child, false) == -KORVEL_OSEACCES ? 0 : 1;
            }),
            0);
}

TEST_F(PhysicalFileTest, HandlesOfOneObjectShareOnePosition) {
  TPhysicalFile file(Name);
  const auto a = static_cast<std::uint32_t>(OpenOwn(file, false));
  const auto b = static_cast<std::uint32_t>(file.OpenHandle());
  EXPECT_EQ(file.OpenCount(), 2);
  char byte = 0;
  // The seek goes through a and the read through b: position 3 of "short" is 'r', and the read
  // moves the shared position to 4.
  EXPECT_EQ(file.Seek(a, soBeginning, 3), 3);
  EXPECT_EQ(file.Read(b, &byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  EXPECT_EQ(file.Seek(a, soCurrent, 0), 4);
  // 4 - 10 would be -6. The refused seek leaves the position at 4.
  EXPECT_EQ(file.Seek(a, soCurrent, -10), -1) << "a position before the start is refused";
  EXPECT_EQ(file.Seek(a, soCurrent, 0), 4);
}

TEST_F(PhysicalFileTest, BackslashesAndLetterCaseFindTheFileOnDisk) {
  std::filesystem::create_directory(Path("Data"));
  WriteDiskFile("Data/Items.DAT", "items");
  // Differs from the path on disk in both its separators and its letter case, in the directory as
  // well as in the file name.
  const std::string asked = Dir + "\\data\\ITEMS.dat";
  EXPECT_EQ(ResolveDiskPath(asked), Path("Data/Items.DAT"));
  EXPECT_TRUE(FileList().FileExists(asked, false));
  EXPECT_FALSE(FileList().FileExists(Dir + "\\data", false)) << "a directory is not a file";

  TFileHandler handler;
  handler.FileName = asked;
  handler.OpenFile();
  char bytes[5];
  EXPECT_EQ(handler.ReadAt(0, bytes, 5), 5);
  EXPECT_EQ(std::string(bytes, 5), "items");
  handler.CloseFile();

  // A new file goes into the existing directory with the name as given.
  TFileHandler created;
  created.FileName = Dir + "\\DATA\\New.IDX";
  created.CreateFile();
  created.CloseFile();
  EXPECT_TRUE(std::filesystem::exists(Path("Data/New.IDX")));
}

TEST_F(PhysicalFileTest, TemporaryFileVanishesOnceOpen) {
  TFileHandler handler;
  handler.FileName = Path("RUN.TMP");
  handler.Temporary = true;
  handler.CreateFile();
  // The name is removed from the directory while the file stays open. POSIX keeps the data until
  // the last descriptor closes, so the write and read below still work.
  EXPECT_FALSE(std::filesystem::exists(Path("RUN.TMP")));
  EXPECT_TRUE(handler.FileExists()) << "still listed while open";
  handler.WriteAt(0, "run", 3);
  char bytes[3];
  EXPECT_EQ(handler.ReadAt(0, bytes, 3), 3);
  handler.CloseFile();
  EXPECT_FALSE(handler.FileExists());

  WriteDiskFile("OLD.TMP", "x");
  TFileHandler opened;
  opened.FileName = Path("OLD.TMP");
  opened.Temporary = true;
  // Opening an existing file as temporary removes its name in the same way as creating one.
  opened.OpenFile();
  EXPECT_FALSE(std::filesystem::exists(Path("OLD.TMP")));
}

TEST_F(PhysicalFileTest, FileWithoutWriteBitsOpensReadOnly) {
  ASSERT_EQ(::chmod(Name.c_str(), 0444), 0);
  TFileHandler handler;
  handler.FileName = Name;
  handler.OpenFile();
  // Expected from the mode bits even when the tests run as root, whom those bits do not stop from
  // writing.
  EXPECT_TRUE(handler.ReadOnly);
  EXPECT_TRUE(handler.ReadOnlyAttribute);
  char bytes[5];
  EXPECT_EQ(handler.ReadAt(0, bytes, 5), 5);
  EXPECT_THROW(handler.WriteAt(0, "x", 1), korvel::EKORVELEngineError);
  // A read-only descriptor still locks, and overlap through it is still refused.
  EXPECT_TRUE(handler.LockRegion(1, Top - 2));
  EXPECT_FALSE(handler.LockRegion(1, Top - 2));
  EXPECT_TRUE(handler.UnlockRegion(1, Top - 2));
  handler.CloseFile();
  TFileHandler creator;
  creator.FileName = Name;
  // Creating over a file without write bits fails before anything is cut, as the content check
  // shows.
  EXPECT_THROW(creator.CreateFile(), korvel::EKORVELEngineError);
  EXPECT_EQ(ReadDiskFile("T.DAT"), "short");
}

TEST_F(PhysicalFileTest, ReadOnlyExclusiveOpenStillExcludesAcrossProcesses) {
  ASSERT_EQ(::chmod(Name.c_str(), 0444), 0);
  struct Case {
    bool ParentExclusive, ChildExclusive, Granted;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, false}, {false, false, true}};
  for (const Case& c : cases) {
    TPhysicalFile parent(Name);
    ASSERT_GT(OpenOwn(parent, c.ParentExclusive), 0);
    // Makes sure that the cases below really run on a file opened read-only.
    ASSERT_TRUE(parent.ReadOnly);
    EXPECT_EQ(RunInChild([&] {
                TPhysicalFile child(Name);
                const std::int64_t result = OpenOwn(child, c.ChildExclusive);
                return c.Granted ? (result > 0 ? 0 : 1) : (result == -KORVEL_OSEACCES ? 0 : 1);
              }),
              0)
        << "parent " << (c.ParentExclusive ? "exclusive" : "shared") << ", child "
        << (c.ChildExclusive ? "exclusive" : "shared");
  }
  // A writable exclusive open meets a read-only shared one as well.
  ASSERT_EQ(::chmod(Name.c_str(), 0644), 0);
  TPhysicalFile writer(Name);
  ASSERT_GT(OpenOwn(writer, true), 0);
  // The order matters: the writer opens while the file is writable, and the bits go away before
  // the child opens. Permissions are checked at open, so the writer's descriptor stays writable.
  ASSERT_EQ(::chmod(Name.c_str(), 0444), 0);
  EXPECT_EQ(RunInChild([&] {
              TPhysicalFile child(Name);
              return OpenOwn(child, false) == -KORVEL_OSEACCES ? 0 : 1;
            }),
            0);
}

TEST_F(PhysicalFileTest, FileTheUserMayNotWriteOpensReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Root may write any file; an ordinary user may not write root's 0644 file.
  ASSERT_EQ(::chmod(Dir.c_str(), 0755), 0);
  EXPECT_EQ(RunInChild([&] {
              // The group is changed first, because a process that has given up root may no longer
              // change it.
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
              TPhysicalFile file(Name);
              if (OpenOwn(file, false) <= 0) return 101;
              // Four checks give at most 15, which cannot be confused with 100 or 101.
              return Failures({file.ReadOnly, file.ReadOnlyAttribute, file.Write(1, "x", 1) < 0,
                               file.LockRegion(1, Top)});
            }),
            0);
}

TEST_F(PhysicalFileTest, TheHeadViewShowsOtherWritersAndRefusesAFileTooShort) {
  TPhysicalFile reader(Name);
  const std::int64_t handle = OpenOwn(reader, false);
  ASSERT_GT(handle, 0);
  char head[8] = {};
  EXPECT_FALSE(reader.ReadHead(head, sizeof head)) << "the file holds 5 bytes";
  ASSERT_TRUE(reader.ReadHead(head, 5));
  EXPECT_EQ(std::string(head, 5), "short");

  // Another program's write shows without a read of our own.
  ASSERT_EQ(0, RunInChild([&] {
    TPhysicalFile writer(Name);
    const std::int64_t own = OpenOwn(writer, false);
    return Failures({own > 0, writer.Write(std::uint32_t(own), "SHORT-AND-MORE", 14) == 14});
  }));
  ASSERT_TRUE(reader.ReadHead(head, 5));
  EXPECT_EQ(std::string(head, 5), "SHORT");
  ASSERT_TRUE(reader.ReadHead(head, sizeof head)) << "a longer view once the file holds it";
  EXPECT_EQ(std::string(head, 8), "SHORT-AN");

  // Cutting the file below the view drops it; the bytes must then be read.
  ASSERT_EQ(reader.Seek(std::uint32_t(handle), soBeginning, 2), 2);
  // A write of length 0 cuts the file at the current position, 2, which leaves "SH".
  ASSERT_EQ(reader.Write(std::uint32_t(handle), nullptr, 0), 0);
  EXPECT_FALSE(reader.ReadHead(head, sizeof head));
  ASSERT_TRUE(reader.ReadHead(head, 2));
  EXPECT_EQ(std::string(head, 2), "SH");
  EXPECT_TRUE(reader.CloseHandle(std::uint32_t(handle)));
  EXPECT_FALSE(reader.ReadHead(head, 2)) << "no view without an open descriptor";
}

TEST_F(PhysicalFileTest, AHeadCutByAnotherProgramIsRefusedNotAFault) {
  // Larger than the head that is read, so the first view succeeds before the file is emptied.
  WriteDiskFile("T.DAT", std::string(8192, 'h'));
  TPhysicalFile reader(Name);
  const std::int64_t handle = OpenOwn(reader, false);
  ASSERT_GT(handle, 0);
  char head[512] = {};
  ASSERT_TRUE(reader.ReadHead(head, sizeof head));
  ASSERT_EQ(::truncate(Name.c_str(), 0), 0);  // another program empties the file
  // Touching a mapping past the end of its file raises a signal. The call has to notice the new
  // size and return false instead.
  EXPECT_FALSE(reader.ReadHead(head, sizeof head));
  EXPECT_TRUE(reader.CloseHandle(std::uint32_t(handle)));
}

}  // namespace
}  // namespace korvel::storage
