#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "engine/storage/record.h"
#include "engine/storage/scramble.h"
#include "engine/test_support/engine_error_catch.h"
#include "engine/test_support/table_stand_in.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using test_support::CodeOf;
using test_support::TCursorStandIn;
using test_support::TTableStandIn;

struct TTransfer {
  std::int64_t Offset;
  std::int64_t Length;
};

// Sees every transfer of the handler at the one place they all pass.
class TCountingDataFile final : public TDataFile {
public:
  using TDataFile::TDataFile;

  std::int64_t ReadBuffer(void* buffer, std::int64_t length, bool allowShort) override {
    // Seeking by 0 returns the current position without moving it. It has to be taken before the
    // base call, because the transfer moves the position.
    Reads.push_back({Seek(soCurrent, 0), length});
    return TDataFile::ReadBuffer(buffer, length, allowShort);
  }
  void WriteBuffer(const void* buffer, std::int64_t length) override {
    Writes.push_back({Seek(soCurrent, 0), length});
    TDataFile::WriteBuffer(buffer, length);
  }
  // Lets a test put the file at a record number it could not reach by really appending records.
  void SetNextRecordNo(std::int32_t value) { Header_.NextRecordNo = value; }
  void ResetCounts() {
    Reads.clear();
    Writes.clear();
  }

  std::vector<TTransfer> Reads;
  std::vector<TTransfer> Writes;
};

// One integer field "Num" (null byte + 4 bytes) and a 20-character string (null byte + 21).
constexpr std::uint16_t SlotSize = 9 + 5 + 22;
// Skips the null byte in front of the integer.
constexpr std::size_t ValueOffset = RecFirstField + 1;

// Without the name field a slot shrinks from 36 to 14 bytes, which the limit on the number of
// records needs.
std::vector<TFieldDescriptor> CacheFields(bool withName = true) {
  std::vector<TFieldDescriptor> fields(withName ? 2 : 1);
  fields[0].FieldName = "Num";
  fields[0].FieldType = fldInteger;
  if (withName) {
    fields[1].FieldName = "Name";
    fields[1].FieldType = fldString;
    fields[1].DeclaredSize = 20;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
  ValidateFieldDefinitions(fields, {});
  return fields;
}

std::int32_t Value(const TRecord* record) { return LoadLE<std::int32_t>(record->Image() + ValueOffset); }
// Changes the image and then marks the record through its own File pointer. An image changed
// without the mark is not written and may be reloaded from disk.
void SetValue(TRecord* record, std::int32_t value) {
  record->Image()[RecFirstField] = 1;
  StoreLE<std::int32_t>(record->Image() + ValueOffset, value);
  record->File->MarkRecordModified(record);  // the tests change records they no longer pin
}

class RecordCacheTest : public testing::TTempDirectoryTest {
public:
  RecordCacheTest() { Table.Database = "/data/DB"; }

  //! A new data file at `name`, open through `file`, its header and descriptors written.
  void Create(TCountingDataFile& file, const std::string& name, bool encrypted = false, bool withName = true) {
    TDataFileCreateRequest request;
    request.Fields = CacheFields(withName);
    request.Encrypted = encrypted;
    if (encrypted) request.Password = "Sekret";
    file.FileName = Path(name);
    file.CreateDataFile(request);
    file.FlushHeaders();
  }

  //! Appends `count` records whose Num is 7 × their number, flushed and with the header written.
  void Fill(TCountingDataFile& file, int count) {
    for (int i = 0; i < count; ++i) {
      TRecord* record = nullptr;
      ASSERT_TRUE(file.AllocateRecord(nullptr, record));
      // The value is set while the record is still pinned, so it cannot be recycled in between.
      // Record 1 gets 7 and record 2 gets 14.
      SetValue(record, record->RecordNo * 7);
      file.ReleaseRecord(record);
    }
    // Records go out before the header, so the header does not count slots that the disk lacks.
    file.FlushRecords();
    file.FlushHeaders();
  }

  //! A file of `count` records, closed and opened again with an empty cache.
  std::unique_ptr<TCountingDataFile> Reopened(int count, bool exclusive = false) {
    {
      // The inner scope destroys this file and its cache, so the second object has to read
      // everything from disk.
      TCountingDataFile file(&Table);
      Create(file, "CACHE.DAT");
      Fill(file, count);
    }
    auto file = std::make_unique<TCountingDataFile>(&Table);
    file->FileName = Path("CACHE.DAT");
    file->Exclusive = exclusive;
    file->OpenFile();
    // The offsets and cache limits in these tests are calculated from SlotSize, so it must agree
    // with the layout the engine chose.
    EXPECT_EQ(file->RecordSize(), SlotSize);
    // Cleared after the open, whose own header transfers must not be counted. The written mark
    // left behind by Fill goes too, as it decides whether a short read is accepted.
    file->ResetCounts();
    Table.Written = false;
    return file;
  }

  //! The record, released at once (its pointer stays valid while it is cached).
  TRecord* Get(TDataFile& file, std::int32_t recordNo, bool readAhead = true, TCursorServices* cursor = nullptr) {
    TRecord* record = nullptr;
    EXPECT_TRUE(file.GetRecord(cursor, recordNo, record, 0, rdForward, false, readAhead));
    file.ReleaseRecord(record);
    return record;
  }

  //! Limits the cache to `records` slots of this file's size.
  void LimitCache(std::uint32_t records) { Table.SessionSettings.MaxRecordBufferBytes = records * SlotSize; }

  TTableStandIn Table;
};

TEST_F(RecordCacheTest, NewSlotAtTheEndIsZeroedNumberedPinnedAndCounted) {
  TCountingDataFile file(&Table);
  Create(file, "NEW.DAT");
  TRecord* record = nullptr;
  // Asking for record NextRecordNo, here 1, creates the slot instead of reading it.
  ASSERT_TRUE(file.GetRecord(nullptr, 1, record));
  EXPECT_EQ(record->RecordNo, 1);
  EXPECT_EQ(record->PinCount, 1);
  EXPECT_EQ(record->Link(), 1);  // a live image carries its own number
  // The bytes from RecLink up to RecAutoInc are left out because they hold the record's number.
  for (std::size_t i = 0; i < record->ImageSize(); ++i)
    if (i < RecLink || i >= RecAutoInc) {
      EXPECT_EQ(record->Image()[i], 0) << i;
    }
  EXPECT_EQ(file.Header().NextRecordNo, 2);
  EXPECT_EQ(file.PhysicalRecordCount(), 1);
  EXPECT_TRUE(file.HeaderChanged);
  file.ReleaseRecord(record);
  // One release too many must not take the pin count below 0.
  file.ReleaseRecord(record);
  EXPECT_EQ(record->PinCount, 0);
}

TEST_F(RecordCacheTest, RecordsPersistAcrossCloseAndReopen) {
  {
    TCountingDataFile file(&Table);
    Create(file, "KEEP.DAT");
    Fill(file, 1000);
  }
  TCountingDataFile file(&Table);
  file.FileName = Path("KEEP.DAT");
  file.OpenFile();
  file.VerifyHeader();
  EXPECT_EQ(file.PhysicalRecordCount(), 1000);
  for (std::int32_t r = 1; r <= 1000; ++r) {
    TRecord* record = Get(file, r);
    ASSERT_EQ(Value(record), r * 7);
    ASSERT_EQ(record->Link(), r);
  }
}

TEST_F(RecordCacheTest, FlushWritesEachRunWithOneWriteAndSkipsPinnedRecords) {
  TCountingDataFile file(&Table);
  Create(file, "RUNS.DAT");
  file.ResetCounts();
  Fill(file, 20);
  ASSERT_EQ(file.Writes.size(), 2u) << "20 new slots are one run, then the header";
  EXPECT_EQ(file.Writes[0].Offset, file.SlotOffset(1));
  EXPECT_EQ(file.Writes[0].Length, 20 * SlotSize);

  // Records 2 to 4, 7, and 9 to 10 form three runs, since 5, 6 and 8 stay clean.
  for (std::int32_t r : {2, 3, 4, 7, 9, 10}) SetValue(Get(file, r), -r);
  TRecord* pinned = nullptr;
  ASSERT_TRUE(file.GetRecord(nullptr, 12, pinned));
  SetValue(pinned, -12);
  file.ResetCounts();
  Table.Written = false;

  EXPECT_TRUE(file.FlushRecords());
  // The three writes are 108, 36 and 72 bytes long. Record 12 is modified as well, but its pin
  // keeps it out.
  ASSERT_EQ(file.Writes.size(), 3u);
  EXPECT_EQ(file.Writes[0].Offset, file.SlotOffset(2));
  EXPECT_EQ(file.Writes[0].Length, 3 * SlotSize);
  EXPECT_EQ(file.Writes[1].Offset, file.SlotOffset(7));
  EXPECT_EQ(file.Writes[1].Length, SlotSize);
  EXPECT_EQ(file.Writes[2].Offset, file.SlotOffset(9));
  EXPECT_EQ(file.Writes[2].Length, 2 * SlotSize);
  EXPECT_TRUE(Table.Written);
  EXPECT_TRUE(pinned->Modified);
  EXPECT_FALSE(file.FindCachedRecord(7)->Modified);
  EXPECT_FALSE(file.FlushRecords()) << "nothing left that may be written";

  file.ReleaseRecord(pinned);
  EXPECT_TRUE(file.FlushRecords());
  // Without the drop the values below would come from the cache and prove nothing about the disk.
  file.DropCachedRecords();
  EXPECT_EQ(Value(Get(file, 12)), -12);
  EXPECT_EQ(Value(Get(file, 9)), -9);
  EXPECT_EQ(Value(Get(file, 8)), 56);
}

// FirstSlot and Slots describe the single transfer that is expected. In a backward case with
// FirstSlot 0 the record asked for is the last slot of the transfer.
struct TReadAheadCase {
  const char* Name;
  std::int32_t RecordNo;
  TReadDirection Direction;
  bool Allowed;
  bool UseEstimate;
  std::int32_t CountArgument;
  std::int32_t FirstSlot;  // 0: the record asked for
  std::int32_t Slots;      // -1: ReadAheadRecords
};

TEST_F(RecordCacheTest, AMissReadsAheadInOneTransfer) {
  const TReadAheadCase cases[] = {
      {"forward", 1, rdForward, true, false, 0, 1, -1},
      {"forward near the end stops at the last slot", 990, rdForward, true, false, 0, 990, 11},
      {"backward", 1000, rdBackward, true, false, 0, 0, -1},
      {"backward near the start stops at slot 1", 5, rdBackward, true, false, 0, 1, 5},
      {"not allowed", 500, rdForward, false, false, 0, 500, 1},
      {"count argument caps it", 500, rdForward, true, false, 3, 500, 3},
      {"cursor estimate forward", 500, rdForward, true, true, 0, 500, 10},
      {"cursor estimate backward", 500, rdBackward, true, true, 0, 491, 10},
  };
  std::unique_ptr<TCountingDataFile> file = Reopened(1000);
  // 8192 / 36 = 227 slots, the most that fit into one read of 8192 bytes.
  const std::int32_t readAhead = 8192 / SlotSize;
  ASSERT_EQ(file->ReadAheadRecords, readAhead);
  TCursorStandIn cursor;
  cursor.Estimate = 10;
  for (const TReadAheadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    file->DropCachedRecords();
    file->ResetCounts();
    TRecord* record = nullptr;
    ASSERT_TRUE(file->GetRecord(&cursor, c.RecordNo, record, c.CountArgument, c.Direction, c.UseEstimate, c.Allowed));
    EXPECT_EQ(Value(record), c.RecordNo * 7);
    file->ReleaseRecord(record);
    const std::int32_t slots = c.Slots < 0 ? readAhead : c.Slots;
    // Reading backward from 1000 with 227 slots starts at 1000 - 227 + 1 = 774.
    const std::int32_t first = c.FirstSlot != 0 ? c.FirstSlot : c.RecordNo - slots + 1;
    ASSERT_EQ(file->Reads.size(), 1u);
    EXPECT_EQ(file->Reads[0].Offset, file->SlotOffset(first));
    EXPECT_EQ(file->Reads[0].Length, slots * SlotSize);
    EXPECT_EQ(file->CachedRecordCount(), static_cast<std::size_t>(slots));
    // The record asked for ends up ahead of its neighbours, whatever its place in the transfer.
    EXPECT_EQ(file->MostRecent(), record);
    for (std::int32_t r = first; r < first + slots; ++r) ASSERT_EQ(Value(Get(*file, r)), r * 7);
    EXPECT_EQ(file->Reads.size(), 1u) << "the slots read ahead are hits";
    // The window marks slots of a read in progress and must be empty again once the read is done.
    EXPECT_EQ(file->ReadWindow.Size, 0);
  }
}

TEST_F(RecordCacheTest, AMissAsksTheCursorToSynchroniseUnlessStrictOrExclusive) {
  std::unique_ptr<TCountingDataFile> file = Reopened(50);
  TCursorStandIn cursor;
  // Stands for a cursor that finds the table changed by others and drops the cached records before
  // GetRecord goes on.
  cursor.DropCaches = [&] { file->DropCachedRecords(); };
  cursor.ChangeOnEveryMiss = true;
  // Starts as a non-null value to show that a refused call sets the pointer to null.
  TRecord* record = reinterpret_cast<TRecord*>(1);
  EXPECT_FALSE(file->GetRecord(&cursor, 10, record));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(cursor.Misses, 1);
  // The change is reported before any transfer, so the caller can start again without a read
  // having been spent.
  EXPECT_TRUE(file->Reads.empty());

  // With an exclusive cursor nobody else can have changed the table, so the miss goes straight to
  // disk and the count stays at 1.
  cursor.Exclusive = true;
  EXPECT_TRUE(file->GetRecord(&cursor, 10, record));
  file->ReleaseRecord(record);
  EXPECT_EQ(cursor.Misses, 1);

  cursor.Exclusive = false;
  // Record 11 was read ahead together with record 10.
  EXPECT_TRUE(file->GetRecord(&cursor, 11, record)) << "a hit needs no synchronisation";
  file->ReleaseRecord(record);
  EXPECT_EQ(cursor.Misses, 1);

  file->DropCachedRecords();
  Table.SessionSettings.StrictChangeDetection = true;
  // Strict detection also skips the question on a miss, although the cache was just emptied and
  // the cursor would report a change.
  EXPECT_TRUE(file->GetRecord(&cursor, 10, record));
  file->ReleaseRecord(record);
  EXPECT_EQ(cursor.Misses, 1);

  Table.SessionSettings.StrictChangeDetection = false;
  cursor.ChangeOnEveryMiss = false;
  file->DropCachedRecords();
  // The cursor is asked again, reports no change, and the read goes on.
  EXPECT_TRUE(file->GetRecord(&cursor, 10, record));
  EXPECT_EQ(cursor.Misses, 2);
}

TEST_F(RecordCacheTest, EvictionNeverDropsAPinnedOrModifiedRecord) {
  LimitCache(8);
  std::unique_ptr<TCountingDataFile> file = Reopened(50);
  ASSERT_EQ(file->CacheLimit(), 8u);
  TRecord* pinned = nullptr;
  // Read-ahead is off, so that record 1 alone enters the cache of eight.
  ASSERT_TRUE(file->GetRecord(nullptr, 1, pinned, 0, rdForward, false, false));
  TRecord* modified = Get(*file, 2, false);
  SetValue(modified, -2);
  file->ResetCounts();

  // Records 1 and 2 cannot go, so these 48 records pass through the remaining six places.
  for (std::int32_t r = 3; r <= 50; ++r) ASSERT_EQ(Value(Get(*file, r, false)), r * 7);
  EXPECT_EQ(file->CachedRecordCount(), 8u);
  EXPECT_EQ(file->CacheCapacity(), 8u);
  EXPECT_EQ(file->FindCachedRecord(1), pinned);
  EXPECT_EQ(pinned->PinCount, 1);
  EXPECT_EQ(file->FindCachedRecord(2), modified);
  EXPECT_TRUE(modified->Modified);
  EXPECT_EQ(Value(modified), -2);
  EXPECT_TRUE(file->Writes.empty()) << "clean records were there to recycle";
  // Looking records up with FindCachedRecord does not count as use: record 1 was found just above
  // and is still the least recent.
  EXPECT_EQ(file->LeastRecent(), pinned);
}

struct TFullCacheCase {
  const char* Name;
  bool Pinned;
  bool TransactionLock;
  std::size_t Capacity;
  bool Flushed;
};

// The ninth record finds a cache of eight full of modified ones. Pins and a transaction both rule
// out making room, so the capacity grows by 64 to 72. Otherwise the flush makes the records clean
// and one is recycled, which leaves eight.
TEST_F(RecordCacheTest, AFullCacheFlushesOrGrowsInsteadOfFailing) {
  const TFullCacheCase cases[] = {
      {"all modified and pinned", true, false, 8 + 64, false},
      {"all modified inside a transaction", false, true, 8 + 64, false},
      {"all modified, no transaction: flushed and recycled", false, false, 8, true},
  };
  LimitCache(8);
  int n = 0;
  for (const TFullCacheCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Table.TransactionLock = c.TransactionLock;
    TCountingDataFile file(&Table);
    Create(file, "FULL" + std::to_string(++n) + ".DAT");
    file.ResetCounts();
    std::vector<TRecord*> held;
    for (int i = 0; i < 9; ++i) {
      TRecord* record = nullptr;
      ASSERT_TRUE(file.AllocateRecord(nullptr, record));
      SetValue(record, i);
      if (c.Pinned) held.push_back(record);
      else file.ReleaseRecord(record);
    }
    EXPECT_EQ(file.CacheCapacity(), c.Capacity);
    EXPECT_EQ(file.CachedRecordCount(), c.Flushed ? 8u : 9u);
    // Within a transaction, nothing may reach the disk merely to make room.
    EXPECT_EQ(file.Writes.empty(), !c.Flushed);
    for (TRecord* record : held) {
      EXPECT_TRUE(record->Modified);
      EXPECT_EQ(file.FindCachedRecord(record->RecordNo), record);
      file.ReleaseRecord(record);
    }
  }
}

TEST_F(RecordCacheTest, AFlushDuringAReadAheadLeavesTheSlotsBeingReadAlone) {
  LimitCache(8);
  std::unique_ptr<TCountingDataFile> file = Reopened(20);
  // Eight modified records fill the cache, and all of them lie within the slots that the next read
  // covers.
  for (std::int32_t r = 3; r <= 10; ++r) SetValue(Get(*file, r, false), -r);
  file->ResetCounts();
  EXPECT_EQ(Value(Get(*file, 1)), 7);  // reads slots 1..20; the cache is full of modified slots
  EXPECT_TRUE(file->Writes.empty());
  // The slots being read may not be written or recycled while the read is in progress, so the
  // cache has to grow instead.
  EXPECT_EQ(file->CacheCapacity(), 8u + 64u);
  for (std::int32_t r = 3; r <= 10; ++r) EXPECT_EQ(Value(file->FindCachedRecord(r)), -r);
  EXPECT_EQ(file->ReadWindow.Size, 0);
}

struct TCacheLimitCase {
  bool WithTable;
  std::uint32_t Bytes;
  std::uint32_t Count;
  std::size_t Limit;
};

// The limit is the smaller of the byte limit divided by the slot size and the record count. 16384
// / 36 gives 455, 1 << 30 bytes are cut to the count of 1000, and 10 bytes hold no record at all.
// A file without a table falls back to defaults that also give 455.
TEST_F(RecordCacheTest, TheCacheLimitComesFromTheSessionOrItsDefaults) {
  const TCacheLimitCase cases[] = {
      {false, 0, 0, 16384 / SlotSize},
      {true, 16384, 8192, 16384 / SlotSize},
      {true, 1u << 30, 1000, 1000},
      {true, 10, 8192, 0},
  };
  int n = 0;
  for (const TCacheLimitCase& c : cases) {
    Table.SessionSettings.MaxRecordBufferBytes = c.Bytes;
    Table.SessionSettings.MaxRecordBufferCount = c.Count;
    TCountingDataFile file(c.WithTable ? &Table : nullptr);
    Create(file, "LIMIT" + std::to_string(++n) + ".DAT");
    EXPECT_EQ(file.CacheLimit(), c.Limit);
    EXPECT_EQ(file.CacheCapacity(), c.Limit);
    TRecord* record = nullptr;
    ASSERT_TRUE(file.GetRecord(nullptr, 1, record));  // a cache of no records still serves one
    file.ReleaseRecord(record);
  }
}

TEST_F(RecordCacheTest, TrimCacheEvictsCleanRecordsBackToTheLimit) {
  LimitCache(8);
  TCountingDataFile file(&Table);
  Create(file, "TRIM.DAT");
  std::vector<TRecord*> held;
  for (int i = 0; i < 20; ++i) {
    TRecord* record = nullptr;
    ASSERT_TRUE(file.AllocateRecord(nullptr, record));
    SetValue(record, i);
    held.push_back(record);
  }
  // Twenty pinned records do not fit into eight places, so the capacity grew once, to 8 + 64.
  ASSERT_EQ(file.CacheCapacity(), 72u);
  for (std::size_t i = 1; i < held.size(); ++i) file.ReleaseRecord(held[i]);
  file.TrimCache();  // flushes once, as everything unpinned is modified
  EXPECT_EQ(file.CachedRecordCount(), 8u);
  EXPECT_EQ(file.CacheCapacity(), 8u);
  EXPECT_EQ(file.FindCachedRecord(1), held[0]) << "still pinned";
  // Reads back every record, including those evicted, to show that the trim wrote them before it
  // let them go.
  for (std::int32_t r = 1; r <= 20; ++r) {
    TRecord* record = Get(file, r, false);
    ASSERT_EQ(Value(record), r - 1);
  }
}

TEST_F(RecordCacheTest, AReadAheadReloadsOnlyCleanUnpinnedCachedSlots) {
  std::unique_ptr<TCountingDataFile> file = Reopened(100);
  TRecord* modified = Get(*file, 50, false);
  SetValue(modified, -50);
  TRecord* clean = Get(*file, 60, false);
  StoreLE<std::int32_t>(clean->Image() + ValueOffset, -60);  // not marked: the disk slot holds
  TRecord* pinned = nullptr;
  ASSERT_TRUE(file->GetRecord(nullptr, 70, pinned, 0, rdForward, false, false));
  // Not marked as modified either, so the pin alone protects this image from being reloaded under
  // its holder.
  StoreLE<std::int32_t>(pinned->Image() + ValueOffset, -70);

  EXPECT_EQ(Value(Get(*file, 1)), 7);
  // Three single reads for records 50, 60 and 70, then one for the whole file.
  ASSERT_EQ(file->Reads.size(), 4u);
  // Records that are already cached do not split the transfer. All 100 slots are read at once, and
  // for each one it is then decided whether the bytes replace the cached image.
  EXPECT_EQ(file->Reads[3].Length, 100 * SlotSize);
  EXPECT_EQ(file->FindCachedRecord(50), modified);
  EXPECT_EQ(Value(modified), -50);
  EXPECT_TRUE(modified->Modified);
  EXPECT_EQ(Value(clean), 60 * 7);
  EXPECT_EQ(Value(pinned), -70);
  EXPECT_EQ(file->CachedRecordCount(), 100u);
  file->ReleaseRecord(pinned);
}

TEST_F(RecordCacheTest, DeletedSlotsChainAndAreReusedNewestFirst) {
  TCountingDataFile file(&Table);
  Create(file, "CHAIN.DAT");
  Fill(file, 10);
  // Each freed slot becomes the head of the chain and links to the previous head: 9 to 7, 7 to 5,
  // and 5 to 0, which ends it.
  for (std::int32_t r : {5, 7, 9}) file.FreeRecord(Get(file, r));
  EXPECT_EQ(file.Header().FirstFreeRecord, 9);
  EXPECT_EQ(file.FindCachedRecord(9)->Link(), 7);
  EXPECT_EQ(file.FindCachedRecord(7)->Link(), 5);
  EXPECT_EQ(file.FindCachedRecord(5)->Link(), 0);
  EXPECT_TRUE(file.FindCachedRecord(5)->IsDeleted());
  file.FreeRecord(file.FindCachedRecord(9));  // freeing twice must not make a loop
  EXPECT_EQ(file.FindCachedRecord(9)->Link(), 7);

  // The links are in the slots and the head is in the header, so both have to be written. Closing
  // does not write modified records.
  file.FlushRecords();
  file.FlushHeaders();
  file.CloseFile();
  file.OpenFile();
  file.VerifyHeader();
  EXPECT_EQ(file.Header().FirstFreeRecord, 9);

  // Each pair is the slot handed out and the chain head left in the header. After 5 the chain is
  // empty, so the fourth allocation appends slot 11.
  const std::int32_t expected[][2] = {{9, 7}, {7, 5}, {5, 0}, {11, 0}};
  for (const auto& [slot, head] : expected) {
    EXPECT_EQ(file.NextFreeSlot(), slot);
    TRecord* record = nullptr;
    ASSERT_TRUE(file.AllocateRecord(nullptr, record));
    EXPECT_EQ(record->RecordNo, slot);
    EXPECT_FALSE(record->IsDeleted());
    // Reuse replaces the chain link with the record's own number, as for any live slot.
    EXPECT_EQ(record->Link(), slot);
    EXPECT_TRUE(record->Modified);
    EXPECT_EQ(file.Header().FirstFreeRecord, head);
    file.ReleaseRecord(record);
  }
  // Three of the four allocations reused slots, so the next number moved from 11 to 12 only.
  EXPECT_EQ(file.Header().NextRecordNo, 12);
}

TEST_F(RecordCacheTest, WithoutAPrimaryIndexNewRecordsAlwaysAppend) {
  Table.PrimaryIndex = false;
  TCountingDataFile file(&Table);
  Create(file, "PLAIN.DAT");
  Fill(file, 10);
  file.FreeRecord(Get(file, 5));
  file.FreeRecord(Get(file, 3));
  EXPECT_EQ(file.Header().FirstFreeRecord, 3);
  EXPECT_EQ(file.FindCachedRecord(3)->Link(), 0) << "the chain is skipped";
  EXPECT_EQ(file.NextFreeSlot(), 11);
  TRecord* record = nullptr;
  ASSERT_TRUE(file.AllocateRecord(nullptr, record));
  EXPECT_EQ(record->RecordNo, 11);
  // The allocation also clears the head, so the chain of freed slots is given up.
  EXPECT_EQ(file.Header().FirstFreeRecord, 0);
  file.ReleaseRecord(record);
}

TEST_F(RecordCacheTest, ALiveChainHeadIsNeverHandedOut) {
  TCountingDataFile file(&Table);
  Create(file, "BROKEN.DAT");
  Fill(file, 5);
  file.FreeRecord(Get(file, 2));
  TRecord* revived = Get(file, 2);
  revived->Image()[RecSlotState] = SlotLive;  // a chain that points at a live row
  TRecord* record = nullptr;
  ASSERT_TRUE(file.AllocateRecord(nullptr, record));
  // The head turns out to be live, so the row is left alone and a new slot is appended after the
  // five existing ones.
  EXPECT_EQ(record->RecordNo, 6);
  EXPECT_EQ(file.Header().FirstFreeRecord, 0);
  // The allocation has to look at the chain head and must not leave it pinned when it rejects it.
  EXPECT_EQ(revived->PinCount, 0);
  file.ReleaseRecord(record);
}

TEST_F(RecordCacheTest, SlotZeroAndSlotsBeyondTheEndAreCorrupt) {
  std::unique_ptr<TCountingDataFile> file = Reopened(10, /*exclusive=*/true);
  TRecord* record = nullptr;
  try {
    file->GetRecord(nullptr, 0, record);
    FAIL() << "slot 0 was accepted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_FILECORRUPT);
    // The error names the table and its database, so that a caller can tell which table is
    // damaged.
    EXPECT_EQ(error.ErrorTableName(), "Predmety");
    EXPECT_EQ(error.ErrorDatabaseName(), "/data/DB");
  }
  EXPECT_EQ(CodeOf([&] { file->GetRecord(nullptr, -3, record); }), KORVEL_FILECORRUPT);
  Table.Written = true;  // a short read is accepted, and then slot 12 is not there
  // Ten records exist, so 11 is the slot that may be appended and 12 lies beyond it.
  EXPECT_EQ(CodeOf([&] { file->GetRecord(nullptr, 12, record); }), KORVEL_FILECORRUPT);
  // Slots 0 and -3 were refused before any transfer. Only the request for 12 reached the disk.
  EXPECT_EQ(file->Reads.size(), 1u);
}

struct TTableFullCase {
  bool WithName;  // record size 36, else 14
  std::int32_t NextRecordNo;
  bool Full;
};

// With 14-byte slots, 200,000,000 records take about 2.8 GB, so the record count is the limit that
// is reached first. With 36-byte slots the size limit comes first.
TEST_F(RecordCacheTest, TheTableIsFullAtTwoHundredMillionSlotsOrFourGigabytes) {
  // 127 + 2 × 768 + r × 36 ≤ 4,000,000,000 up to r = 111,111,064.
  const TTableFullCase cases[] = {
      {false, 200'000'000, false},
      {false, 200'000'001, true},
      {true, 111'111'064, false},
      {true, 111'111'065, true},
  };
  int n = 0;
  for (const TTableFullCase& c : cases) {
    SCOPED_TRACE(c.NextRecordNo);
    TCountingDataFile file(&Table);
    file.InMemory = true;
    file.Temporary = true;
    TDataFileCreateRequest request;
    request.Fields = CacheFields(c.WithName);
    file.FileName = "FULL" + std::to_string(++n) + ".DAT";
    file.CreateDataFile(request);
    // The header only claims this many records. The slot that GetRecord then creates exists in the
    // cache alone.
    file.SetNextRecordNo(c.NextRecordNo);
    TRecord* record = nullptr;
    TEngineErrorCode code = CodeOf([&] { file.GetRecord(nullptr, c.NextRecordNo, record); });
    EXPECT_EQ(code, c.Full ? KORVEL_TABLEFULL : KORVEL_NONE);
    // A refused slot must not advance the next record number.
    EXPECT_EQ(file.Header().NextRecordNo, c.Full ? c.NextRecordNo : c.NextRecordNo + 1);
    file.DropCachedRecords();  // never write a slot 3 GB into memory
  }
}

struct TShortReadCase {
  bool ExclusiveHandler;
  bool TransactionLock;
  bool Written;
  bool Accepted;
};

// Records appended by this process can be counted in the header while they are still only in the
// cache, so a read may end early for a good reason. That holds only if no other process can write
// and this one has written. In any other state a short read is an error.
TEST_F(RecordCacheTest, AShortReadIsAcceptedOnlyUnderExclusionAfterThisProcessWrote) {
  const TShortReadCase cases[] = {
      {true, false, true, true},
      {false, true, true, true},
      {true, true, false, false},
      {false, false, true, false},
  };
  for (const TShortReadCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ExclusiveHandler << c.TransactionLock << c.Written);
    std::unique_ptr<TCountingDataFile> file = Reopened(10, c.ExclusiveHandler);
    Table.TransactionLock = c.TransactionLock;
    for (int i = 0; i < 5; ++i) {  // slots 11..15 exist only in the cache
      TRecord* record = nullptr;
      ASSERT_TRUE(file->AllocateRecord(nullptr, record));
      SetValue(record, -record->RecordNo);
      file->ReleaseRecord(record);
    }
    // Set after the allocations, so that the case alone decides the state the read sees.
    Table.Written = c.Written;
    TRecord* record = nullptr;
    TEngineErrorCode code = CodeOf([&] { file->GetRecord(nullptr, 8, record); });
    ASSERT_EQ(file->Reads.size(), 1u);
    // The read asks for slots 8 to 15 because the header counts 15 records, but the disk ends
    // after slot 10.
    EXPECT_EQ(file->Reads[0].Length, 8 * SlotSize);
    if (!c.Accepted) {
      EXPECT_EQ(code, KORVEL_READERR);
      continue;
    }
    ASSERT_EQ(code, KORVEL_NONE);
    EXPECT_EQ(Value(record), 56);
    EXPECT_EQ(Value(file->FindCachedRecord(10)), 70);
    // The slot was missing on disk. The cached image is modified and must survive the read.
    EXPECT_EQ(Value(file->FindCachedRecord(13)), -13);
    file->ReleaseRecord(record);
    Table.TransactionLock = false;
  }
  Table.TransactionLock = false;
}

TEST_F(RecordCacheTest, CheckForChangesSeesAnotherHandlesHeaderWrite) {
  {
    TCountingDataFile file(&Table);
    Create(file, "SHARED.DAT");
    Fill(file, 3);
  }
  TCountingDataFile writer(&Table), reader(&Table);
  writer.FileName = reader.FileName = Path("SHARED.DAT");
  writer.OpenFile();
  reader.OpenFile();
  EXPECT_FALSE(reader.CheckForChanges());

  TRecord* record = nullptr;
  ASSERT_TRUE(writer.AllocateRecord(nullptr, record));
  writer.ReleaseRecord(record);
  // The slot is written before the header, so a reader that sees the new change count finds record
  // 4 on disk.
  writer.FlushRecords();
  writer.WriteHeader(false);
  // The check compares the header on disk with the reader's copy and takes over the new one, so a
  // second check finds nothing new.
  EXPECT_TRUE(reader.CheckForChanges());
  EXPECT_EQ(reader.Header().ChangeCount, writer.Header().ChangeCount);
  EXPECT_EQ(reader.Header().NextRecordNo, 5);
  EXPECT_FALSE(reader.CheckForChanges());

  reader.MarkChanged();
  EXPECT_TRUE(reader.HeaderChanged);
  EXPECT_EQ(reader.Header().ChangeCount, writer.Header().ChangeCount + 1);
  // Replaces the header in memory with the one on disk, which discards the change that was only
  // marked.
  reader.RereadHeader();
  EXPECT_FALSE(reader.HeaderChanged);
  EXPECT_EQ(reader.Header().ChangeCount, writer.Header().ChangeCount);
}

TEST_F(RecordCacheTest, EncryptedSlotsAreScrambledOnDiskAndReadBackPlain) {
  {
    TCountingDataFile file(&Table);
    Create(file, "SECRET.DAT", /*encrypted=*/true);
    Fill(file, 30);
  }
  std::string bytes = ReadDiskFile("SECRET.DAT");
  const std::size_t offset = DataHeaderSize + 2 * FieldDescriptorSize + 4 * SlotSize;  // slot 5
  ASSERT_GE(bytes.size(), offset + SlotSize);
  std::vector<std::uint8_t> slot(bytes.begin() + offset, bytes.begin() + offset + SlotSize);
  // The link of a live slot is its own number, so a plain 5 here would mean that the slot was
  // written unscrambled.
  EXPECT_NE(LoadLE<std::int32_t>(slot.data() + RecLink), 5);
  // One slot can be descrambled alone, starting from the same seeds, so records can be read
  // without their neighbours.
  DescrambleBuffer(slot.data(), slot.size(), DataSeeds);
  EXPECT_EQ(LoadLE<std::int32_t>(slot.data() + RecLink), 5);
  EXPECT_EQ(LoadLE<std::int32_t>(slot.data() + ValueOffset), 35);

  TCountingDataFile file(&Table);
  file.FileName = Path("SECRET.DAT");
  file.OpenFile();
  ASSERT_TRUE(file.IsEncrypted());
  for (std::int32_t r = 1; r <= 30; ++r) ASSERT_EQ(Value(Get(file, r)), r * 7);
}

TEST_F(RecordCacheTest, DroppedAndClosedModificationsAreNotWritten) {
  std::unique_ptr<TCountingDataFile> file = Reopened(10);
  SetValue(Get(*file, 4), -4);
  file->DropCachedRecords();
  EXPECT_EQ(file->CachedRecordCount(), 0u);
  EXPECT_EQ(file->MostRecent(), nullptr);
  // The change was lost with the drop, so the disk value 4 * 7 comes back.
  EXPECT_EQ(Value(Get(*file, 4)), 28);

  SetValue(Get(*file, 4), -4);
  // Closing discards modified records just as a drop does. Whoever wants to keep them must flush
  // first.
  file->CloseFile();
  EXPECT_TRUE(file->Writes.empty());
  file->OpenFile();
  EXPECT_EQ(Value(Get(*file, 4)), 28);
}

TEST_F(RecordCacheTest, EmptyRecordsTruncatesAndStartsAgainAtSlotOne) {
  std::unique_ptr<TCountingDataFile> file = Reopened(10);
  // Fills the cache, so that the emptying has something to drop.
  Get(*file, 3);
  file->EmptyRecords();
  EXPECT_EQ(file->GetSize(), file->Header().RecordsOffset());
  EXPECT_EQ(file->CachedRecordCount(), 0u);
  EXPECT_EQ(file->Header().NextRecordNo, 1);
  EXPECT_EQ(file->Header().FirstFreeRecord, 0);
  EXPECT_EQ(file->Header().LastAutoInc, 0);
  EXPECT_EQ(file->Header().ChangeCount, 0);
  EXPECT_EQ(file->PhysicalRecordCount(), 0);
  EXPECT_TRUE(file->HeaderChanged);
  // Next to the reset header, record 1 is the slot that may be appended, so this creates it anew.
  TRecord* record = Get(*file, 1);
  EXPECT_EQ(Value(record), 0) << "a fresh slot, not the old record 1";
  file->FlushRecords();
  file->FlushHeaders();
  file->VerifyHeader();
}

TEST_F(RecordCacheTest, MemoryTablesUseTheSameCache) {
  TCountingDataFile file(&Table);
  file.InMemory = true;
  file.Temporary = true;
  TDataFileCreateRequest request;
  request.Fields = CacheFields();
  file.FileName = "MEMCACHE.DAT";
  file.CreateDataFile(request);
  file.FlushHeaders();
  Fill(file, 300);
  // Sends the reads below to the file in memory, as cached records would need no transfer.
  file.DropCachedRecords();
  file.ResetCounts();
  for (std::int32_t r = 1; r <= 300; ++r) ASSERT_EQ(Value(Get(file, r)), r * 7);
  EXPECT_EQ(file.Reads.size(), 2u);  // 234 slots, then the remaining 66
}

TEST_F(RecordCacheTest, RecentRecordsAreFoundWithoutASearchAndKeepTheirOrder) {
  std::unique_ptr<TCountingDataFile> file = Reopened(20);
  for (std::int32_t r : {3, 1, 2}) Get(*file, r);
  // Fetching 1 after 3 is a miss that reads slots 1 to 20 again. Record 3 still stays ahead of
  // those that were only read ahead, so the order is 2, 1, 3.
  const TRecord* order[3] = {file->MostRecent(), file->MostRecent()->Older, file->MostRecent()->Older->Older};
  EXPECT_EQ(order[0]->RecordNo, 2);
  EXPECT_EQ(order[1]->RecordNo, 1);
  EXPECT_EQ(order[2]->RecordNo, 3);
  EXPECT_EQ(file->LeastRecent()->Older, nullptr);
  EXPECT_EQ(file->MostRecent()->Newer, nullptr);
}

TEST(RecordTest, ImagesGrowInStepsAndAreZeroedWhenReused) {
  TRecord record;
  record.ResetImage(10);
  // Fills the image with a pattern, so that bytes left over from the earlier use would be noticed.
  std::memset(record.Image(), 0xAB, 10);
  record.Image()[RecSlotState] = SlotDeleted;
  record.SetRecordNo(77);
  EXPECT_EQ(record.Link(), static_cast<std::int32_t>(0xABABABABu)) << "a deleted slot keeps its link";
  record.ResetImage(64);
  const std::uint8_t* buffer = record.Image();
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(record.Image()[i], 0);
  // A zeroed slot counts as live, so the number now goes into the link.
  record.SetRecordNo(77);
  EXPECT_EQ(record.Link(), 77);
  record.ResetImage(65);
  // 64 bytes fit into the first step and 65 do not, so the image moves. Pointers into an image do
  // not survive such a reset.
  EXPECT_NE(record.Image(), buffer);
  record.ResetImage(128);
  EXPECT_EQ(record.ImageSize(), 128u);
}

}  // namespace
}  // namespace korvel::storage
