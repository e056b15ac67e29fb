/*
 * Manages the memory and numbering of one cached slot image. A record made by Create starts with
 * bytes placed right after the object, moves to a buffer of its own when an image outgrows them,
 * and takes slots from disk through LoadSlot or LoadImage. RecordNo and the image size must be set
 * before a load, since the load uses both.
 */
#include "engine/storage/record.h"

#include <algorithm>
#include <cstring>

#include "engine/values/byte_order.h"
#include "engine/values/field_definition.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {

namespace {

// Rounds up to whole steps: 0 stays 0, 1 gives 64 and 65 gives 128.
std::size_t ImageCapacityFor(std::size_t size) { return (size + TRecord::ImageStep - 1) / TRecord::ImageStep * TRecord::ImageStep; }

}  // namespace

std::unique_ptr<TRecord> TRecord::Create(TDataFile* file, std::size_t imageSize) {
  static_assert(sizeof(TRecord) % alignof(TRecord) == 0);
  const std::size_t capacity = ImageCapacityFor(imageSize);
  void* raw = ::operator new(sizeof(TRecord) + capacity);
  auto* bytes = static_cast<std::uint8_t*>(raw) + sizeof(TRecord);
  return std::unique_ptr<TRecord>(::new (raw) TRecord(file, capacity > 0 ? bytes : nullptr, capacity));
}

void TRecord::SizeImage(std::size_t size) {
  if (size > ImageCapacity_) {
    const std::size_t capacity = ImageCapacityFor(size);
    // The old bytes are not copied, and a pointer taken from Image() earlier no longer refers to
    // the image.
    Grown_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    Image_ = Grown_.get();
    ImageCapacity_ = capacity;
  }
  ImageSize_ = size;
}

void TRecord::ResetImage(std::size_t size) {
  SizeImage(size);
  if (size > 0) std::memset(Image_, 0, size);
}

void TRecord::SetRecordNo(std::int32_t recordNo) {
  RecordNo = recordNo;
  if (ImageSize_ >= RecAutoInc && !IsDeleted()) SetLink(recordNo);
}

void TRecord::LoadSlot(const std::uint8_t* slot, bool encrypted) {
  if (ImageSize_ == 0) return;
  std::memcpy(Image_, slot, ImageSize_);
  LoadImage(encrypted);
}

void TRecord::LoadImage(bool encrypted) {
  if (ImageSize_ == 0) return;
  // Descrambling comes first because IsDeleted reads the slot state from the image; a deleted slot
  // keeps its next-free link instead of being stamped.
  if (encrypted) DescrambleBuffer(Image_, ImageSize_, DataSeeds);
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
  return ImageSize_ >= RecAutoInc ? LoadLE<std::int32_t>(Image_ + RecLink) : 0;
}

void TRecord::SetLink(std::int32_t link) {
  if (ImageSize_ >= RecAutoInc) StoreLE<std::int32_t>(Image_ + RecLink, link);
}

}  // namespace korvel::storage
