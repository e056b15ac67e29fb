// The record side of TDataFile: the bounded cache of record slots shared by every cursor of
// the table (object_cache.h keeps its rules), read-ahead on a miss, write-back in runs, and the
// free-slot chain. Callers hold the table's read or write lock; nothing here takes one.

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {
namespace {

const TSessionSettings DefaultSettings{};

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

std::unique_ptr<TRecord> TRecordCachePolicy::Make(TDataFile& file) {
  return TRecord::Create(&file, file.Header_.RecordSize);
}

bool TRecordCachePolicy::MayFlushForRoom(const TDataFile& file) {
  return !(file.Table && file.Table->HoldsTransactionLock());
}

bool TRecordCachePolicy::Writable(const TDataFile& file, const TRecord& record) {
  return !file.ReadWindow.Contains(file.SlotOffset(record.RecordNo));
}

void TRecordCachePolicy::WriteRun(TDataFile& file, std::span<TRecord* const> run) {
  // The slots read last may be among those about to change on disk.
  file.ForgetAhead();
  const std::size_t slotSize = file.Header_.RecordSize;
  std::uint8_t* area = file.WriteArea.Reserve(run.size() * slotSize);
  for (std::size_t k = 0; k < run.size(); ++k) {
    std::uint8_t* slot = area + k * slotSize;
    std::memcpy(slot, run[k]->Image(), slotSize);
    if (file.IsEncrypted()) ScrambleBuffer(slot, slotSize, DataSeeds);
  }
  file.WriteAt(file.SlotOffset(run.front()->RecordNo), area, static_cast<std::int64_t>(run.size() * slotSize));
  file.NoteRecordsWritten();
}

void TRecordCachePolicy::RaiseCorrupt(const TDataFile& file) { file.RaiseCorrupt(KORVEL_FILECORRUPT); }

void TDataFile::OpenRecordCache() {
  DropCachedRecords();
  RecordsWritten_ = false;
  ReadWindow = {};
}

std::size_t TDataFile::CacheLimit() const {
  const TSessionSettings& settings = Table ? Table->Settings() : DefaultSettings;
  if (Header_.RecordSize == 0) return settings.MaxRecordBufferCount;
  return std::min<std::size_t>(settings.MaxRecordBufferBytes / Header_.RecordSize, settings.MaxRecordBufferCount);
}

TRecord& TDataFile::AddZeroedRecord(std::int32_t recordNo) {
  std::unique_ptr<TRecord> owned = Records.Obtain();
  owned->File = this;
  owned->ResetImage(Header_.RecordSize);
  owned->SetRecordNo(recordNo);
  return Records.Insert(std::move(owned));
}

bool TDataFile::GetRecord(TCursorServices* cursor, std::int32_t recordNo, TRecord*& record,
                          std::int32_t readAheadCount, TReadDirection direction, bool useCursorEstimate,
                          bool readAheadAllowed) {
  record = nullptr;
  if (recordNo <= 0 || Header_.RecordSize == 0) RaiseCorrupt(KORVEL_FILECORRUPT);

  if (recordNo == Header_.NextRecordNo) {
    const std::int64_t end = Header_.RecordsOffset() + std::int64_t{recordNo} * Header_.RecordSize;
    if (recordNo > MaxRecordCount || end > MaxDataFileSize) RaiseCorrupt(KORVEL_TABLEFULL);
    ForgetAhead();
    TRecord& fresh = AddZeroedRecord(recordNo);
    // Modified at once: the header is about to count this slot, so the slot must reach the disk.
    Records.MarkModified(fresh);
    Records.Pin(fresh);
    Header_.NextRecordNo = recordNo + 1;
    HeaderChanged = true;
    record = &fresh;
    return true;
  }

  TRecord* found = Records.PinCached(std::uint32_t(recordNo));
  if (!found && AheadImage(recordNo)) {
    found = &CacheAhead(recordNo);
    Records.Pin(*found);
  } else if (!found) {
    if (!ReadRecords(cursor, recordNo, readAheadCount, direction, useCursorEstimate, readAheadAllowed)) return false;
    found = FindCachedRecord(recordNo);
    if (!found) RaiseCorrupt(KORVEL_FILECORRUPT);
    Records.Pin(*found);
  }
  record = found;
  return true;
}

TRecord& TDataFile::CacheAhead(std::int32_t recordNo) {
  const std::uint8_t* bytes = AheadImage(recordNo);
  const std::size_t size = Header_.RecordSize;
  // Making room may write modified records, never this one: it is not cached, so not modified.
  return Records.Install(std::uint32_t(recordNo), [&](TRecord& record) {
    record.File = this;
    record.SizeImage(size);
    record.RecordNo = recordNo;
    std::memcpy(record.Image(), bytes, size);
  });
}

bool TDataFile::CopyRecord(TCursorServices* cursor, std::int32_t recordNo, std::uint8_t* destination,
                           std::size_t size, TReadDirection direction, bool passing) {
  if (recordNo <= 0 || Header_.RecordSize == 0) RaiseCorrupt(KORVEL_FILECORRUPT);
  size = std::min<std::size_t>(size, Header_.RecordSize);
  const std::uint8_t* bytes = nullptr;
  TRecord* cached = recordNo == Header_.NextRecordNo ? nullptr : Records.PinCached(std::uint32_t(recordNo));
  if (cached == nullptr && recordNo != Header_.NextRecordNo) {
    bytes = AheadImage(recordNo);
    if (bytes == nullptr) {
      if (!ReadRecords(cursor, recordNo, 0, direction, true, true, !passing)) return false;
      cached = Records.PinCached(std::uint32_t(recordNo));
      if (cached == nullptr) bytes = AheadImage(recordNo);
      if (cached == nullptr && bytes == nullptr) RaiseCorrupt(KORVEL_FILECORRUPT);
    }
  }
  if (cached == nullptr && bytes == nullptr) {
    // The slot past the last one: GetRecord makes it.
    if (!GetRecord(cursor, recordNo, cached, 0, direction, true)) return false;
  }
  if (cached != nullptr) {
    std::memcpy(destination, cached->Image(), std::min(size, cached->ImageSize()));
    Records.Release(cached);
  } else {
    std::memcpy(destination, bytes, size);
  }
  return true;
}

bool TDataFile::ShortReadAccepted() const {
  const bool locked = Exclusive || (Table && Table->HoldsTransactionLock());
  const bool written = Table ? Table->WrittenSinceOpen() : RecordsWritten_;
  return locked && written;
}

bool TDataFile::ReadRecords(TCursorServices* cursor, std::int32_t recordNo, std::int32_t readAheadCount,
                            TReadDirection direction, bool useCursorEstimate, bool readAheadAllowed, bool cacheRun) {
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
  ForgetAhead();
  std::uint8_t* area = ReadArea.Reserve(static_cast<std::size_t>(length));
  const std::int64_t got = ReadAt(ReadWindow.Offset, area, length, true);
  if (got < length && !ShortReadAccepted()) RaiseCorrupt(KORVEL_READERR);

  // Each slot becomes the image a cached record would hold.
  const std::int32_t complete = static_cast<std::int32_t>(got / Header_.RecordSize);
  const bool encrypted = IsEncrypted();
  for (std::int32_t index = 0; index < complete; ++index) {
    std::uint8_t* bytes = area + static_cast<std::size_t>(index) * slotSize;
    if (encrypted) DescrambleBuffer(bytes, slotSize, DataSeeds);
    if (slotSize >= RecAutoInc && bytes[RecSlotState] != SlotDeleted) StoreLE<std::int32_t>(bytes + RecLink, first + index);
  }

  if (cacheRun) {
    // The requested slot goes last, so that filling the cache cannot recycle it again and it
    // ends up the most recent.
    const bool requestedFirst = first == recordNo;
    for (std::int32_t step = 0; step < complete; ++step) {
      const std::int32_t index = requestedFirst ? complete - 1 - step : step;
      const std::int32_t slot = first + index;
      const std::uint8_t* bytes = area + static_cast<std::size_t>(index) * slotSize;
      Records.Install(std::uint32_t(slot), [&](TRecord& record) {
        record.File = this;
        // The slot overwrites the whole image: no zeroing first.
        record.SizeImage(slotSize);
        record.RecordNo = slot;
        std::memcpy(record.Image(), bytes, slotSize);
      });
    }
  }
  // Kept only when they are not cached: then no write of this process can come between (the
  // caller holds LockTable's read lock), and only its end lets them go.
  if (!cacheRun) {
    AheadFirst = first;
    AheadCount = complete;
  }
  return true;
}

void TDataFile::ReleaseRecord(TRecord* record) { Records.Release(record); }

void TDataFile::MarkRecordModified(TRecord* record) {
  ForgetAhead();
  Records.MarkModified(*record);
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
  ForgetAhead();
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

bool TDataFile::FlushRecords(bool pinnedToo) { return Header_.RecordSize != 0 && Records.Flush(pinnedToo); }

void TDataFile::DropCachedRecords() {
  ForgetAhead();
  Records.Drop();
  Records.SetCapacity(CacheLimit());
}

void TDataFile::TrimCache() { Records.Trim(CacheLimit()); }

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
