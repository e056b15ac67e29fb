// The journal under write-outs that change part of what they write, write a range twice or
// grow the file: whichever write of the operation fails, a roll-back gives back the file
// exactly as it was before the operation.

#include "engine/storage/rollback_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_fault_injector.h"
#include "engine/storage/file_handler.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

constexpr std::int64_t Page = 4096;

//! One batch of the operation: the writes it holds back, then WriteBatch.
using TWrites = std::vector<std::pair<std::int64_t, std::string>>;

struct TJournalCase {
  const char* Name;
  std::vector<TWrites> Batches;
};

void PrintTo(const TJournalCase& c, std::ostream* out) { *out << c.Name; }

//! Page p as the file holds it before the operation: bytes that differ from page to page.
std::string OldPage(int p) {
  std::string page(std::size_t(Page), '\0');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = char('a' + (i * 7 + std::size_t(p)) % 26);
  return page;
}

//! Page p with the bytes [from, to) replaced by `fill`.
std::string Changed(int p, std::size_t from, std::size_t to, char fill) {
  std::string page = OldPage(p);
  for (std::size_t i = from; i < to; ++i) page[i] = fill;
  return page;
}

const std::vector<TJournalCase>& Cases() {
  static const std::vector<TJournalCase> cases = {
      // The bytes the first write-out left as they were are changed by the second one.
      {"UnchangedBytesChangedLater",
       {{{0, Changed(0, 100, 140, 'X')}, {2 * Page, Changed(2, 4000, 4096, 'Y')}},
        {{0, Changed(0, 100, 4096, 'Z')}, {2 * Page, Changed(2, 0, 4096, 'W')}}}},
      // In one batch a range is changed and then written back as it was.
      {"ChangedThenPutBack",
       {{{Page, Changed(1, 0, 64, 'Q')}, {Page, OldPage(1)}, {3 * Page, Changed(3, 2000, 2001, 'R')}}}},
      // New pages beyond the end, and an old one that is written unchanged.
      {"AppendedPages",
       {{{4 * Page, Changed(4, 0, 4096, 'N')}, {5 * Page, Changed(5, 0, 4096, 'M')}, {0, OldPage(0)}},
        {{4 * Page, Changed(4, 0, 10, 'P')}, {Page, Changed(1, 3000, 3100, 'S')}}}},
  };
  return cases;
}

class RollbackJournalTest : public testing::TTempDirectoryTest, public ::testing::WithParamInterface<TJournalCase> {
protected:
  void SetUp() override {
    testing::TTempDirectoryTest::SetUp();
    for (int p = 0; p < 4; ++p) Original += OldPage(p);
  }

  void Restore() {
    WriteDiskFile("T.IDX", Original);
    std::filesystem::remove(Path("T.JNL"));
  }

  //! Runs the case's batches on the file; false when a write failed.
  bool RunOperation(const TJournalCase& change, bool durable = false) {
    TRollbackJournal journal;
    journal.Attach(Path("T.JNL"));
    journal.SetDurable(durable);
    TFileHandler file;
    file.FileName = Path("T.IDX");
    file.OpenFile();
    file.Journal = &journal;
    file.JournalFileNo = 1;
    bool done = true;
    try {
      journal.BeginBatch();
      for (const TWrites& batch : change.Batches) {
        for (const auto& [offset, bytes] : batch) file.WriteAt(offset, bytes.data(), std::int64_t(bytes.size()));
        journal.WriteBatch();
      }
      journal.EndBatch();
    } catch (const EKORVELEngineError&) {
      done = false;
    }
    journal.EndBatch();
    // The writer dies here: the journal is left as it is.
    file.Journal = nullptr;
    file.CloseFile();
    return done;
  }

  void RollBack() {
    TRollbackJournal journal;
    journal.Attach(Path("T.JNL"));
    TFileHandler file;
    file.FileName = Path("T.IDX");
    file.OpenFile();
    TFileHandler* files[JournalFileCount] = {nullptr, &file, nullptr};
    journal.RollBack(files);
    file.CloseFile();
  }

  std::string Original;
};

TEST_P(RollbackJournalTest, AWriteOutThatStopsAtAnyWriteRollsBackToTheFileBefore) {
  const TJournalCase& change = GetParam();
  Restore();
  std::uint64_t points = 0;
  {
    TFileFaultInjector counter;
    counter.Arm({.Operations = OperationBit(fopWrite)});
    ASSERT_TRUE(RunOperation(change));
    points = counter.Points();
  }
  const std::string after = ReadDiskFile("T.IDX");
  ASSERT_NE(after, Original);
  RollBack();
  ASSERT_EQ(ReadDiskFile("T.IDX"), Original) << "the whole operation rolled back";

  for (std::uint64_t n = 1; n <= points; ++n) {
    for (const bool shortWrite : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(points) + (shortWrite ? ", short" : ""));
      Restore();
      {
        TFileFaultInjector injector;
        injector.Arm({.Operations = OperationBit(fopWrite), .FailAt = n, .ShortWrite = shortWrite});
        EXPECT_FALSE(RunOperation(change));
      }
      RollBack();
      EXPECT_EQ(ReadDiskFile("T.IDX"), Original);
      if (HasFailure()) return;
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<TJournalCase>& info) { return info.param.Name; }

// With durable writes the power goes off at each write or flush, and what was not flushed is
// torn sector by sector: the bytes a write-out left unkept were written with what they held,
// so every mix of old and new sectors rolls back to the file before.
TEST_P(RollbackJournalTest, APowerLossAtAnyWriteRollsBackToTheFileBefore) {
  const TJournalCase& change = GetParam();
  constexpr std::uint32_t mutating = OperationBit(fopWrite) | OperationBit(fopFlush);
  Restore();
  std::uint64_t points = 0;
  {
    TFileFaultInjector counter;
    counter.Arm({.Operations = mutating});
    ASSERT_TRUE(RunOperation(change, true));
    points = counter.Points();
  }
  for (std::uint64_t n = 1; n <= points; ++n) {
    for (const bool torn : {false, true}) {
      SCOPED_TRACE("power lost at " + std::to_string(n) + " of " + std::to_string(points) + (torn ? ", torn" : ""));
      Restore();
      {
        TFileFaultInjector injector;
        injector.Arm({.Operations = mutating, .FailAt = n, .PowerLoss = true, .TornPowerLoss = torn,
                      .Seed = std::uint32_t(n)});
        EXPECT_FALSE(RunOperation(change, true));
      }
      RollBack();
      EXPECT_EQ(ReadDiskFile("T.IDX"), Original);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WriteOuts, RollbackJournalTest, ::testing::ValuesIn(Cases()), CaseName);

// Bytes a write-out leaves as they were need no copy: a page of which a few bytes change
// costs the journal those bytes, not the page.
class JournalSizeTest : public testing::TTempDirectoryTest {};

TEST_F(JournalSizeTest, AJournalKeepsOnlyTheBytesAWriteOutChanges) {
  std::string original;
  for (int p = 0; p < 4; ++p) original += OldPage(p);
  WriteDiskFile("T.IDX", original);
  TRollbackJournal journal;
  journal.Attach(Path("T.JNL"));
  TFileHandler file;
  file.FileName = Path("T.IDX");
  file.OpenFile();
  file.Journal = &journal;
  file.JournalFileNo = 1;
  journal.BeginBatch();
  for (int p = 0; p < 4; ++p) {
    const std::string page = Changed(p, 1000, 1008, 'X');
    file.WriteAt(p * Page, page.data(), Page);
  }
  journal.WriteBatch();
  journal.EndBatch();
  EXPECT_LT(ReadDiskFile("T.JNL").size(), std::size_t(Page));
  journal.Commit();
  file.CloseFile();
  std::string expected;
  for (int p = 0; p < 4; ++p) expected += Changed(p, 1000, 1008, 'X');
  EXPECT_EQ(ReadDiskFile("T.IDX"), expected);
}

}  // namespace
}  // namespace korvel::storage
