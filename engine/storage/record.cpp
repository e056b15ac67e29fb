#include "engine/storage/record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/storage/byte_order.h"
#include "engine/storage/field_definition.h"
#include "engine/storage/number_hash.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {

void TRecord::ResetImage(std::size_t size) {
  if (size > ImageCapacity_) {
    const std::size_t capacity = (size + ImageStep - 1) / ImageStep * ImageStep;
    Image_ = std::make_unique<std::uint8_t[]>(capacity);  // value-initialised: zero
    ImageCapacity_ = capacity;
  } else if (ImageCapacity_ > 0) {
    std::memset(Image_.get(), 0, ImageCapacity_);
  }
  ImageSize_ = size;
}

void TRecord::SetRecordNo(std::int32_t recordNo) {
  RecordNo = recordNo;
  if (ImageSize_ >= RecAutoInc && !IsDeleted()) SetLink(recordNo);
}

void TRecord::LoadSlot(const std::uint8_t* slot, bool encrypted) {
  if (ImageSize_ == 0) return;
  std::memcpy(Image_.get(), slot, ImageSize_);
  if (encrypted) DescrambleBuffer(Image_.get(), ImageSize_, DataSeeds);
  if (ImageSize_ >= RecAutoInc && !IsDeleted()) SetLink(RecordNo);
}

std::uint8_t* TRecord::ReserveSortKey(std::size_t size) {
  if (size > SortKeyCapacity_) {
    const std::size_t capacity = (size + ImageStep - 1) / ImageStep * ImageStep;
    SortKey_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    SortKeyCapacity_ = capacity;
  }
  return SortKey_.get();
}

bool TRecord::IsDeleted() const { return ImageSize_ > RecSlotState && Image_[RecSlotState] == SlotDeleted; }

std::int32_t TRecord::Link() const {
  return ImageSize_ >= RecAutoInc ? LoadLE<std::int32_t>(Image_.get() + RecLink) : 0;
}

void TRecord::SetLink(std::int32_t link) {
  if (ImageSize_ >= RecAutoInc) StoreLE<std::int32_t>(Image_.get() + RecLink, link);
}

std::unique_ptr<TRecord> TRecordStack::Take() {
  if (Records.empty()) return std::make_unique<TRecord>(File);
  std::unique_ptr<TRecord> record = std::move(Records.back());
  Records.pop_back();
  return record;
}

void TRecordStack::Give(std::unique_ptr<TRecord> record) {
  if (!record || Records.size() >= Capacity) return;  // a full stack frees the record
  record->Modified = false;
  record->PinCount = 0;
  record->Older = record->Newer = nullptr;
  Records.push_back(std::move(record));
}

TCachedRecordList::~TCachedRecordList() {
  for (const TEntry& entry : Entries) delete entry.Record;
}

std::size_t TCachedRecordList::Home(std::int32_t recordNo) const { return NumberHome(recordNo, Shift, Mask); }

TRecord* TCachedRecordList::Find(std::int32_t recordNo) const {
  if (Count_ == 0) return nullptr;
  for (std::size_t at = Home(recordNo);; at = (at + 1) & Mask) {
    const TEntry& entry = Entries[at];
    if (!entry.Record) return nullptr;
    if (entry.RecordNo == recordNo) return entry.Record;
  }
}

void TCachedRecordList::Rehash(std::size_t capacity) {
  std::vector<TEntry> old(capacity);
  old.swap(Entries);
  Mask = capacity - 1;
  Shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const TEntry& entry : old) {
    if (!entry.Record) continue;
    std::size_t at = Home(entry.RecordNo);
    while (Entries[at].Record) at = (at + 1) & Mask;
    Entries[at] = entry;
  }
}

void TCachedRecordList::Insert(std::unique_ptr<TRecord> record) {
  // Room first, so that a failed allocation leaves the table as it was.
  if (2 * (Count_ + 1) > Entries.size()) Rehash(std::max<std::size_t>(128, 2 * Entries.size()));
  std::size_t at = Home(record->RecordNo);
  while (Entries[at].Record) at = (at + 1) & Mask;
  Entries[at] = {record->RecordNo, record.release()};
  ++Count_;
}

std::unique_ptr<TRecord> TCachedRecordList::Remove(std::int32_t recordNo) {
  if (Count_ == 0) return nullptr;
  std::size_t at = Home(recordNo);
  while (Entries[at].Record && Entries[at].RecordNo != recordNo) at = (at + 1) & Mask;
  if (!Entries[at].Record) return nullptr;
  std::unique_ptr<TRecord> record(Entries[at].Record);
  // Backward-shift deletion: move up every later entry of the probe run that may take the
  // hole, so that lookups never meet a tombstone.
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & Mask; Entries[next].Record; next = (next + 1) & Mask) {
    const std::size_t home = Home(Entries[next].RecordNo);
    // The entry may move into the hole unless its home lies cyclically in (hole, next].
    const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (homeBetween) continue;
    Entries[hole] = Entries[next];
    hole = next;
  }
  Entries[hole] = {};
  --Count_;
  return record;
}

void TCachedRecordList::Clear(TRecordStack& pool) {
  for (TEntry& entry : Entries) {
    if (entry.Record) pool.Give(std::unique_ptr<TRecord>(entry.Record));
    entry = {};
  }
  Count_ = 0;
}

void TCachedRecordList::ReleaseAll() {
  std::fill(Entries.begin(), Entries.end(), TEntry{});
  Count_ = 0;
}

std::uint8_t* TTransferArea::Reserve(std::size_t size) {
  if (size > Capacity_) {
    const std::size_t capacity = (size + Step - 1) / Step * Step;
    Bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    Capacity_ = capacity;
  }
  return Bytes.get();
}

}  // namespace korvel::storage
