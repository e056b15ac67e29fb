// Memos read by one user of a table while another writes it: a change found in the middle of
// a memo's chain drops the reader's caches, and the blocks it holds must outlive the drop.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "changes_fixture.h"
#include "engine/storage/child_process.h"
#include "engine/tables/data_session.h"

namespace korvel::index {
namespace {

using testing::fMemo;

class BlobSharingTest : public testing::ChangesTest {
protected:
  //! The memo of the record `cursor` stands on, or the engine code that reading it raised.
  static std::pair<std::string, TEngineErrorCode> TryMemo(TDataCursor& cursor) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    if (cursor.GetCurrentRecord(record.data()) != 0) return {{}, KORVEL_NOCURRREC};
    std::uint32_t size = 0;
    try {
      if (const TEngineErrorCode code = cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadOnly, size))
        return {{}, code};
    } catch (const EKORVELEngineError& error) {
      return {{}, error.ErrorCode()};
    }
    std::string text(size, '\0');
    std::uint32_t read = 0;
    const TEngineErrorCode code = size ? cursor.ReadBlob(fMemo, record.data(), 0, size, text.data(), read) : 0;
    cursor.CloseBlob(fMemo, record.data());
    return {text, code};
  }
  //! Sets the memo of the record with that ID.
  void Rewrite(TDataCursor& cursor, std::int32_t id, const std::string& memo) {
    std::vector<std::uint8_t> record = Seek(cursor, id);
    ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
    SetMemo(cursor, record, memo);
    cursor.ModifyRecord(record.data());
  }
};

// A memo that says what it should hold: "<length>:<seed>:" and then a pattern of the seed, so
// that a reader can tell a whole memo from a torn or stale one without knowing the writer's
// history.
std::string Stamped(std::size_t length, unsigned seed) {
  std::string text = std::to_string(length) + ":" + std::to_string(seed) + ":";
  for (std::size_t i = text.size(); i < length; ++i) text.push_back(char('a' + (seed + i * 7) % 26));
  text.resize(length);
  return text;
}

bool IsWhole(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::size_t second = colon == std::string::npos ? colon : text.find(':', colon + 1);
  if (second == std::string::npos) return false;
  const std::size_t length = std::stoul(text.substr(0, colon));
  const unsigned seed = unsigned(std::stoul(text.substr(colon + 1, second - colon - 1)));
  return text.size() == length && text == Stamped(length, seed);
}

TEST_F(BlobSharingTest, AChangeFoundInTheMiddleOfAMemoKeepsTheBlockTheReaderHolds) {
  CreateGoods();
  // With 512-byte blocks (494 data bytes) the blob file gets: a filler memo in blocks 1..63, a
  // one-block memo in 64, the first block of the memo read below in 65, a 40-block memo in
  // 66..105, and the rest of the memo read below in 106 and 107.
  const std::string filler(63 * 494, 'f');
  const std::string second = Stamped(3 * 494, 2);
  {
    TDataCursor& writer = OpenGoods();
    Add(writer, "Filler", 1, filler);
    Add(writer, "Short", 2, std::string(300, 's'));
    const std::int32_t id = Add(writer, "Second", 3, std::string(300, 't'));
    Add(writer, "Long", 4, std::string(40 * 494, 'l'));
    Rewrite(writer, id, second);
    Cursors.clear();
  }
  storage::TDataSession other;
  storage::TDataDirectory& otherDirectory = other.OpenDirectory("DB", Dir);
  {
    // Room for every block, so that the reader's cache holds more than its pool keeps when it
    // is dropped.
    Session->Settings.MaxBlobBufferBytes = 1 << 20;
    TDataCursor& reader = OpenGoods();
    reader.SwitchToIndexNumber(NaturalOrder);
    reader.First();
    ASSERT_EQ(reader.GetNextRecord(), 0);
    EXPECT_EQ(TryMemo(reader).first, filler);
    ASSERT_EQ(reader.GetNextRecord(), 0);
    // Reading on for the records that follow brings block 65 along, but not 106.
    EXPECT_EQ(TryMemo(reader).first, std::string(300, 's'));

    TDataCursor writer(otherDirectory);
    writer.SetTableName("GOODS");
    writer.Open();
    Rewrite(writer, 4, std::string(39 * 494, 'm'));
    writer.Close();

    // Block 65 is a hit; the miss of block 106 finds the other user's change while it is pinned.
    ASSERT_EQ(reader.GetNextRecord(), 0);
    const auto [memo, code] = TryMemo(reader);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(memo, second);
    ASSERT_EQ(reader.GetNextRecord(), 0);
    EXPECT_EQ(TryMemo(reader).first, std::string(39 * 494, 'm'));
  }
  Cursors.clear();
  other.CloseDirectory(otherDirectory);
}

// Another user's insert found by the miss of a memo's first block: the reader's view takes the
// new record in at once, in natural and in index order.
class BlobMissChangeTest : public BlobSharingTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(BlobMissChangeTest, AChangeFoundByAMemosMissShowsInTheCountAndTheNavigation) {
  CreateGoods();
  {
    TDataCursor& writer = OpenGoods();
    Add(writer, "First", 1, std::string(600, 'a'));
    Add(writer, "Second", 2, std::string(300, 'b'));
    Cursors.clear();
  }
  storage::TDataSession other;
  storage::TDataDirectory& otherDirectory = other.OpenDirectory("DB", Dir);
  {
    // Freshly opened: the records are read below, the memo blocks are not.
    TDataCursor& reader = OpenGoods();
    reader.SwitchToIndexNumber(GetParam());
    reader.First();
    ASSERT_EQ(reader.GetNextRecord(), 0);

    TDataCursor writer(otherDirectory);
    writer.SetTableName("GOODS");
    writer.Open();
    Add(writer, "Third", 3, std::string(200, 'c'));
    writer.Close();

    ASSERT_EQ(reader.GetRecordCount(), 2u) << "the change must not be seen before the memo's miss";
    const auto [memo, code] = TryMemo(reader);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(memo, std::string(600, 'a'));
    EXPECT_EQ(reader.GetRecordCount(), 3u);
    std::vector<std::string> names;
    std::vector<std::uint8_t> record(reader.GetRecordSize());
    reader.First();
    while (reader.GetNextRecord(record.data()) == 0)
      names.push_back(GetString(reader, record, testing::fName).value_or(""));
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Second", "Third"}));
  }
  Cursors.clear();
  other.CloseDirectory(otherDirectory);
}

INSTANTIATE_TEST_SUITE_P(Orders, BlobMissChangeTest, ::testing::Values(NaturalOrder, std::uint8_t(0)));

// One program reads every memo in a loop while another rewrites memos: every memo read whole is
// one the writer wrote, and a memo rewritten between reading its record and its blocks is
// reported as changed, never read torn.
class BlobSharingStressTest : public BlobSharingTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(BlobSharingStressTest, AReaderOfMemosAndAWriterOfMemosInTwoPrograms) {
  CreateGoods();
  constexpr int RecordCount = 24;
  {
    TDataCursor& cursor = OpenGoods();
    for (int i = 1; i <= RecordCount; ++i) Add(cursor, "R" + std::to_string(i), i, Stamped(100 + i * 97, i));
    Cursors.clear();
  }
  const auto seconds = std::chrono::milliseconds(1500);
  storage::testing::TChildProcess writer([&](storage::testing::TChildProcess& self) {
    storage::TDataSession session;
    session.Settings.LockRetryCount = 200;
    session.Settings.LockWaitTime = 1;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
    TDataCursor cursor(directory);
    cursor.SetTableName("GOODS");
    cursor.Open();
    std::mt19937 random(5);
    self.Tell();
    const auto end = std::chrono::steady_clock::now() + seconds;
    unsigned seed = 1000;
    while (std::chrono::steady_clock::now() < end) {
      const std::int32_t id = std::int32_t(random() % RecordCount) + 1;
      // Lengths from one block to far more than a small cache holds.
      const std::string memo = Stamped(20 + random() % 9000, ++seed);
      try {
        std::vector<std::uint8_t> record(cursor.GetRecordSize());
        cursor.SwitchToIndexNumber(0);
        cursor.First();
        bool found = false;
        while (!found && cursor.GetNextRecord(record.data()) == 0) found = GetInt(cursor, record, testing::fId) == id;
        if (!found) return 20;
        if (cursor.GetCurrentRecord(record.data(), true) != 0) return 21;
        SetMemo(cursor, record, memo);
        cursor.ModifyRecord(record.data());
      } catch (const EKORVELEngineError& error) {
        if (error.ErrorCode() != KORVEL_RECLOCKFAILED && error.ErrorCode() != KORVEL_LOCKTIMEOUT) throw;
        cursor.CancelRecordLock();
      }
    }
    cursor.Close();
    session.CloseDirectory(directory);
    return 0;
  });
  ASSERT_EQ(writer.Expect(), '!');

  Session->Settings.MaxBlobBufferBytes = GetParam();
  Session->Settings.LockRetryCount = 200;
  Session->Settings.LockWaitTime = 1;
  int whole = 0;
  int changed = 0;
  {
    TDataCursor& reader = OpenGoods();
    reader.SwitchToIndexNumber(NaturalOrder);
    const auto end = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < end) {
      reader.First();
      while (reader.GetNextRecord() == 0) {
        const auto [memo, code] = TryMemo(reader);
        if (code == KORVEL_KEYORRECDELETED) {
          ++changed;
          continue;
        }
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(IsWhole(memo)) << memo.substr(0, 40);
        ++whole;
      }
    }
  }
  Cursors.clear();
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_GT(whole, 0);
  RecordProperty("changed", changed);
}

// A blob cache of 4 blocks, where most chains miss in their middle, and the default one.
INSTANTIATE_TEST_SUITE_P(Caches, BlobSharingStressTest, ::testing::Values(2048u, 32768u));

}  // namespace
}  // namespace korvel::index
