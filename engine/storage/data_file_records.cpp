// The record side of TDataFile: the bounded cache of record slots shared by every cursor of
// the table, read-ahead on a miss, write-back in runs, and the free-slot chain.
//
// CachedRecords finds a record by its number; the MRU list runs through the same records.
// Pinned or modified records are never recycled, and pinned ones are never written (their
// image may be half-built). Callers hold the table's read or write lock; nothing here takes
// one.

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {
namespace {

const TSessionSettings DefaultSettings{};

//! How many of the most recently used records are looked at before the hash lookup.
constexpr int RecentProbeCount = 4;
//! How far the cache grows when every record in it is modified or pinned.
constexpr std::size_t CacheGrowth = 64;

//! Empties the read window however the read ends.
class TReadWindowScope {
public:
  explicit TReadWindowScope(TDataFile::TReadWindow& window) : Window(window) {}
  ~TReadWindowScope() { Window = {}; }
  TReadWindowScope(const TReadWindowScope&) = delete;
  TReadWindowScope& operator=(const TReadWindowScope&) = delete;

private:
  TDataFile::TReadWindow& Window;
};

}  // namespace

void TDataFile::OpenRecordCache() {
  DropCachedRecords();
  CacheCapacity_ = CacheLimit();
  RecordsWritten_ = false;
  ReadWindow = {};
}

std::size_t TDataFile::CacheLimit() const {
  const TSessionSettings& settings = Table ? Table->Settings() : DefaultSettings;
  if (Header_.RecordSize == 0) return settings.MaxRecordBufferCount;
  return std::min<std::size_t>(settings.MaxRecordBufferBytes / Header_.RecordSize, settings.MaxRecordBufferCount);
}

TRecord* TDataFile::FindCachedRecord(std::int32_t recordNo) const { return CachedRecords.Find(recordNo); }

TRecord* TDataFile::FindRecent(std::int32_t recordNo) const {
  TRecord* record = MostRecent_;
  for (int probe = 0; record && probe < RecentProbeCount; ++probe, record = record->Older)
    if (record->RecordNo == recordNo) return record;
  return nullptr;
}

void TDataFile::Unlink(TRecord* record) {
  if (record->Older) record->Older->Newer = record->Newer;
  else LeastRecent_ = record->Newer;
  if (record->Newer) record->Newer->Older = record->Older;
  else MostRecent_ = record->Older;
  record->Older = record->Newer = nullptr;
}

void TDataFile::PushMostRecent(TRecord* record) {
  record->Newer = nullptr;
  record->Older = MostRecent_;
  if (MostRecent_) MostRecent_->Newer = record;
  else LeastRecent_ = record;
  MostRecent_ = record;
}

void TDataFile::Touch(TRecord* record) {
  if (record == MostRecent_) return;
  Unlink(record);
  PushMostRecent(record);
}

TRecord* TDataFile::FindEvictable() {
  // Records passed over go to the recent end: a transaction's modified records would
  // otherwise be walked again by every later search (quadratic in the transaction's size).
  TRecord* firstMoved = nullptr;
  for (TRecord* record = LeastRecent_; record && record != firstMoved;) {
    TRecord* newer = record->Newer;
    if (!record->Modified && record->PinCount == 0) return record;
    if (newer) {
      Unlink(record);
      PushMostRecent(record);
      if (!firstMoved) firstMoved = record;
    }
    record = newer;
  }
  return nullptr;
}

std::unique_ptr<TRecord> TDataFile::Detach(TRecord* record) {
  // One probe of the table: the removal itself shows whether the record was the one listed.
  std::unique_ptr<TRecord> owned = CachedRecords.Remove(record->RecordNo);
  if (owned.get() != record) {
    if (owned) CachedRecords.Insert(std::move(owned));
    RaiseCorrupt(KORVEL_FILECORRUPT);
  }
  Unlink(record);
  return owned;
}

TRecord* TDataFile::ObtainRecord(std::int32_t recordNo, const std::uint8_t* slot) {
  std::unique_ptr<TRecord> owned;
  if (CachedRecords.Count() < CacheCapacity_) {
    owned = RecordPool.Take(Header_.RecordSize);
  } else {
    TRecord* victim = FindEvictable();
    // Inside a transaction modified records must stay in memory until commit or rollback.
    if (!victim && !(Table && Table->HoldsTransactionLock()) && FlushRecords()) victim = FindEvictable();
    if (victim) {
      owned = Detach(victim);
    } else {
      CacheCapacity_ += CacheGrowth;
      owned = RecordPool.Take(Header_.RecordSize);
    }
  }
  owned->File = this;
  owned->Modified = false;
  owned->PinCount = 0;
  if (slot) {
    // The slot overwrites the whole image: no zeroing first.
    owned->SizeImage(Header_.RecordSize);
    owned->RecordNo = recordNo;
    owned->LoadSlot(slot, IsEncrypted());
  } else {
    owned->ResetImage(Header_.RecordSize);
    owned->SetRecordNo(recordNo);
  }
  TRecord* record = owned.get();
  CachedRecords.Insert(std::move(owned));
  PushMostRecent(record);
  return record;
}

bool TDataFile::GetRecord(TCursorServices* cursor, std::int32_t recordNo, TRecord*& record,
                          std::int32_t readAheadCount, TReadDirection direction, bool useCursorEstimate,
                          bool readAheadAllowed) {
  record = nullptr;
  if (recordNo <= 0 || Header_.RecordSize == 0) RaiseCorrupt(KORVEL_FILECORRUPT);

  if (recordNo == Header_.NextRecordNo) {
    const std::int64_t end = Header_.RecordsOffset() + std::int64_t{recordNo} * Header_.RecordSize;
    if (recordNo > MaxRecordCount || end > MaxDataFileSize) RaiseCorrupt(KORVEL_TABLEFULL);
    TRecord* fresh = ObtainRecord(recordNo);
    // Modified at once: the header is about to count this slot, so the slot must reach the disk.
    MarkRecordModified(fresh);
    ++fresh->PinCount;
    Header_.NextRecordNo = recordNo + 1;
    HeaderChanged = true;
    record = fresh;
    return true;
  }

  TRecord* found = FindRecent(recordNo);
  if (!found) found = FindCachedRecord(recordNo);
  if (!found) {
    if (!ReadRecords(cursor, recordNo, readAheadCount, direction, useCursorEstimate, readAheadAllowed)) return false;
    found = FindCachedRecord(recordNo);
    if (!found) RaiseCorrupt(KORVEL_FILECORRUPT);
  }
  Touch(found);
  ++found->PinCount;
  record = found;
  return true;
}

bool TDataFile::ShortReadAccepted() const {
  const bool locked = Exclusive || (Table && Table->HoldsTransactionLock());
  const bool written = Table ? Table->WrittenSinceOpen() : RecordsWritten_;
  return locked && written;
}

bool TDataFile::ReadRecords(TCursorServices* cursor, std::int32_t recordNo, std::int32_t readAheadCount,
                            TReadDirection direction, bool useCursorEstimate, bool readAheadAllowed) {
  const TSessionSettings& settings = Table ? Table->Settings() : DefaultSettings;
  if (cursor && !settings.StrictChangeDetection && !cursor->IsExclusive() && cursor->SynchroniseOnMiss())
    return false;

  std::int32_t count = 1;
  if (readAheadAllowed) {
    if (useCursorEstimate && cursor) {
      count = std::clamp(cursor->ReadAheadEstimate(direction), 1, ReadAheadRecords);
    } else {
      count = ReadAheadRecords;
      if (readAheadCount > 0) count = std::min(count, readAheadCount);
    }
    const std::int32_t available = direction == rdForward ? Header_.NextRecordNo - recordNo : recordNo;
    count = std::max(1, std::min(count, available));
  }
  const std::int32_t first = direction == rdForward ? recordNo : recordNo - count + 1;
  const std::size_t slotSize = Header_.RecordSize;
  const std::int64_t length = std::int64_t{count} * Header_.RecordSize;

  TReadWindowScope scope(ReadWindow);
  ReadWindow = {SlotOffset(first), length};
  std::uint8_t* area = ReadArea.Reserve(static_cast<std::size_t>(length));
  const std::int64_t got = ReadAt(ReadWindow.Offset, area, length, true);
  if (got < length && !ShortReadAccepted()) RaiseCorrupt(KORVEL_READERR);

  // The requested slot goes last, so that filling the cache cannot recycle it again and it
  // ends up the most recent.
  const std::int32_t complete = static_cast<std::int32_t>(got / Header_.RecordSize);
  const bool requestedFirst = first == recordNo;
  for (std::int32_t step = 0; step < complete; ++step) {
    const std::int32_t index = requestedFirst ? complete - 1 - step : step;
    const std::int32_t slot = first + index;
    const std::uint8_t* bytes = area + static_cast<std::size_t>(index) * slotSize;
    if (TRecord* cached = FindCachedRecord(slot)) {
      if (!cached->Modified && cached->PinCount == 0) cached->LoadSlot(bytes, IsEncrypted());
      continue;
    }
    ObtainRecord(slot, bytes);
  }
  return true;
}

void TDataFile::ReleaseRecord(TRecord* record) {
  if (!record) return;
  if (record->Modified) {
    DirtyRecords.push_back(record->RecordNo);
    // A long transaction releases the same records again and again: keep the list short.
    if (DirtyRecords.size() > 2 * CachedRecords.Count() + 64) {
      std::sort(DirtyRecords.begin(), DirtyRecords.end());
      DirtyRecords.erase(std::unique(DirtyRecords.begin(), DirtyRecords.end()), DirtyRecords.end());
    }
  }
  if (record->PinCount > 0) --record->PinCount;
}

void TDataFile::MarkRecordModified(TRecord* record) {
  record->Modified = true;
  DirtyRecords.push_back(record->RecordNo);
}

std::int32_t TDataFile::NextFreeSlot() const {
  const bool chain = Header_.FirstFreeRecord != 0 && Table && Table->HasPrimaryIndex();
  return chain ? Header_.FirstFreeRecord : Header_.NextRecordNo;
}

bool TDataFile::AllocateRecord(TCursorServices* cursor, TRecord*& record) {
  record = nullptr;
  std::int32_t slot = NextFreeSlot();
  const bool fromChain = slot != Header_.NextRecordNo;
  TRecord* got = nullptr;
  if (!GetRecord(cursor, slot, got, 0, rdForward, false, false)) return false;

  std::int32_t head = 0;
  if (got->IsDeleted()) {
    head = got->Link();
    // A link outside the slots, or back to itself, ends the chain instead of looping or
    // handing out a slot that does not exist.
    if (head < 0 || head >= Header_.NextRecordNo || head == slot) head = 0;
  } else if (fromChain) {
    // The chain's head is a live row: never overwrite it; forget the chain and append.
    ReleaseRecord(got);
    slot = Header_.NextRecordNo;
    GetRecord(cursor, slot, got, 0, rdForward, false, false);
  }
  if (Header_.FirstFreeRecord != head) {
    Header_.FirstFreeRecord = head;
    HeaderChanged = true;
  }
  got->ResetImage(Header_.RecordSize);
  got->SetRecordNo(slot);
  MarkRecordModified(got);
  record = got;
  return true;
}

void TDataFile::FreeRecord(TRecord* record) {
  if (!record || record->ImageSize() == 0 || record->IsDeleted()) return;
  const bool chain = Table && Table->HasPrimaryIndex();
  record->Image()[RecSlotState] = SlotDeleted;
  record->SetLink(chain ? Header_.FirstFreeRecord : 0);
  MarkRecordModified(record);
  Header_.FirstFreeRecord = record->RecordNo;
  HeaderChanged = true;
}

void TDataFile::NoteRecordsWritten() {
  RecordsWritten_ = true;
  if (Table) Table->MarkWritten();
}

void TDataFile::WriteRun(std::size_t first, std::size_t count) {
  const std::size_t slotSize = Header_.RecordSize;
  std::uint8_t* area = WriteArea.Reserve(count * slotSize);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t* slot = area + k * slotSize;
    std::memcpy(slot, FlushList[first + k]->Image(), slotSize);
    if (IsEncrypted()) ScrambleBuffer(slot, slotSize, DataSeeds);
  }
  WriteAt(SlotOffset(FlushList[first]->RecordNo), area, static_cast<std::int64_t>(count * slotSize));
  // Only a record that reached the file is clean; a failed write leaves the run modified.
  for (std::size_t k = 0; k < count; ++k) FlushList[first + k]->Modified = false;
  NoteRecordsWritten();
}

bool TDataFile::FlushRecords() {
  if (Header_.RecordSize == 0) return false;
  FlushList.clear();
  DirtyKept.clear();
  std::sort(DirtyRecords.begin(), DirtyRecords.end());
  DirtyRecords.erase(std::unique(DirtyRecords.begin(), DirtyRecords.end()), DirtyRecords.end());
  for (std::int32_t recordNo : DirtyRecords) {
    TRecord* record = FindCachedRecord(recordNo);
    if (!record || !record->Modified) continue;
    if (record->PinCount == 0 && !ReadWindow.Contains(SlotOffset(record->RecordNo)))
      FlushList.push_back(record);
    else
      DirtyKept.push_back(recordNo);  // still in use: written by a later flush
  }
  DirtyRecords.swap(DirtyKept);
  if (FlushList.empty()) return false;

  std::size_t start = 0;
  try {
    for (std::size_t i = 1; i <= FlushList.size(); ++i) {
      if (i < FlushList.size() && FlushList[i]->RecordNo == FlushList[i - 1]->RecordNo + 1) continue;
      WriteRun(start, i - start);
      start = i;
    }
  } catch (...) {
    // What a failed write left modified must stay on the list for the next flush.
    for (TRecord* record : FlushList)
      if (record->Modified) DirtyRecords.push_back(record->RecordNo);
    FlushList.clear();
    throw;
  }
  FlushList.clear();
  return true;
}

void TDataFile::DropCachedRecords() {
  DirtyRecords.clear();
  // Freed along the recency chain rather than in hash order: records read together were
  // allocated together and sit next to each other on the chain, so the allocator works on
  // neighbouring memory instead of missing the cache on every record.
  TRecord* record = LeastRecent_;
  CachedRecords.ReleaseAll();
  MostRecent_ = LeastRecent_ = nullptr;
  while (record) {
    TRecord* newer = record->Newer;
    RecordPool.Give(std::unique_ptr<TRecord>(record));
    record = newer;
  }
}

void TDataFile::TrimCache() {
  const std::size_t limit = CacheLimit();
  bool flushed = false;
  TRecord* from = LeastRecent_;
  while (CachedRecords.Count() > limit) {
    TRecord* victim = from;
    while (victim && (victim->Modified || victim->PinCount > 0)) victim = victim->Newer;
    if (!victim) {
      // As when obtaining a record: a transaction keeps its modified records in memory.
      if (flushed || (Table && Table->HoldsTransactionLock()) || !FlushRecords()) break;
      flushed = true;
      from = LeastRecent_;
      continue;
    }
    from = victim->Newer;
    RecordPool.Give(Detach(victim));
  }
  CacheCapacity_ = std::max(CachedRecords.Count(), limit);
}

bool TDataFile::CheckForChanges() {
  std::uint8_t bytes[DataHeaderSize];
  ReadHead(bytes, DataHeaderSize);
  // The counter alone decides; the whole header (its strings included) is decoded only when
  // another writer changed it, since every read operation of a shared table comes here.
  if (LoadLE<std::int32_t>(bytes + DhChangeCount) == Header_.ChangeCount) return false;
  Header_ = LoadDataFileHeader(std::span<const std::uint8_t, DataHeaderSize>(bytes));
  HeaderChanged = false;
  return true;
}

void TDataFile::RereadHeader() { ReadHeader(); }

void TDataFile::MarkChanged() {
  Header_.ChangeCount = NextChangeCount(Header_.ChangeCount);
  HeaderChanged = true;
  if (Table) Table->MarkWritten();
}

void TDataFile::EmptyRecords() {
  // Cached slots would outlive the truncation and come back as stale rows.
  DropCachedRecords();
  WriteAt(Header_.RecordsOffset(), nullptr, 0);  // a write of no bytes sets the end of file
  NoteRecordsWritten();
  if (Table && Table->Settings().ForceBufferFlush) FlushFile();
  Header_.ChangeCount = 0;
  Header_.FirstFreeRecord = 0;
  Header_.NextRecordNo = 1;
  Header_.LastAutoInc = 0;
  HeaderChanged = true;
}

}  // namespace korvel::storage
