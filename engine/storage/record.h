#pragma once
// TRecord: one cached record slot of a data file; its pin count, modified mark and recency
// links are the record cache's (object_cache.h).
//
// The image is the record image of data_file_header.h / field_definition.h (slot state, own
// number or next-free link, auto-increment value, then the fields), always descrambled in
// memory. Bytes 1..4 of a live image hold the record's own number.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/storage/object_cache.h"
#include "engine/storage/transfer_area.h"

namespace korvel::storage {

class TDataFile;

class TRecord : public TCachedObject<TRecord> {
public:
  //! Images grow in steps of this many bytes.
  static constexpr std::size_t ImageStep = 64;

  //! A record without image bytes; an image it is given later lives in a buffer of its own.
  explicit TRecord(TDataFile* file = nullptr) : File(file) {}
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;
  ~TRecord() = default;

  //! A record with room for an image of `imageSize` bytes in the same allocation (contents
  //! undefined, size 0): filling a cache costs one allocation per record.
  static std::unique_ptr<TRecord> Create(TDataFile* file, std::size_t imageSize);
  // Create places the image bytes after the object: one plain allocation either way.
  static void* operator new(std::size_t size) { return ::operator new(size); }
  static void operator delete(void* pointer) { ::operator delete(pointer); }

  std::uint8_t* Image() { return Image_; }
  const std::uint8_t* Image() const { return Image_; }
  std::span<std::uint8_t> ImageBytes() { return {Image_, ImageSize_}; }
  std::span<const std::uint8_t> ImageBytes() const { return {Image_, ImageSize_}; }
  std::size_t ImageSize() const { return ImageSize_; }
  std::size_t ImageCapacity() const { return ImageCapacity_; }

  //! Gives the record an all-zero image of `size` bytes, growing the buffer when needed.
  void ResetImage(std::size_t size);
  //! Gives the record an image of `size` bytes with undefined contents, for a read that
  //! overwrites it whole at once (LoadSlot, LoadImage).
  void SizeImage(std::size_t size);
  //! Sets RecordNo; a live image also gets the number in bytes 1..4.
  void SetRecordNo(std::int32_t recordNo);
  //! Copies a slot from disk (descrambling it when `encrypted`) and stamps a live image with
  //! RecordNo. REQUIRES: `slot` holds ImageSize() bytes.
  void LoadSlot(const std::uint8_t* slot, bool encrypted);
  //! As LoadSlot, for a slot read straight into Image().
  void LoadImage(bool encrypted);

  bool IsDeleted() const;
  //! Bytes 1..4 as a number: the next-free link of a deleted slot, the own number of a live one.
  std::int32_t Link() const;
  void SetLink(std::int32_t link);

  TDataFile* File = nullptr;
  std::int32_t RecordNo = 0;

  //! The key buffer of a sort: at least `size` bytes, grown in steps of ImageStep; the
  //! contents are not kept when it grows.
  std::uint8_t* ReserveSortKey(std::size_t size);
  std::uint8_t* SortKey() { return SortKey_.get(); }
  const std::uint8_t* SortKey() const { return SortKey_.get(); }
  //! The run a record came from while sort runs are merged.
  std::int32_t RunIndex = 0;

private:
  TRecord(TDataFile* file, std::uint8_t* inlineImage, std::size_t capacity)
      : File(file), Image_(inlineImage), ImageCapacity_(capacity) {}

  //! The bytes Create placed after the object, or those of Grown_.
  std::uint8_t* Image_ = nullptr;
  std::size_t ImageSize_ = 0;
  std::size_t ImageCapacity_ = 0;
  //! Set when an image outgrew the bytes the record was made with.
  std::unique_ptr<std::uint8_t[]> Grown_;
  std::unique_ptr<std::uint8_t[]> SortKey_;
  std::size_t SortKeyCapacity_ = 0;
};

}  // namespace korvel::storage
