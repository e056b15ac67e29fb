#include "engine/storage/record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/storage/byte_order.h"
#include "engine/storage/field_definition.h"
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

std::uint8_t* TTransferArea::Reserve(std::size_t size) {
  if (size > Capacity_) {
    const std::size_t capacity = (size + Step - 1) / Step * Step;
    Bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    Capacity_ = capacity;
  }
  return Bytes.get();
}

}  // namespace korvel::storage
