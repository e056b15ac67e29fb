#pragma once
// One open blob of one cursor, held whole in memory while it is read or edited; the whole
// blob is written back to its chain of blocks when its record is posted.
//
// A blob field in a record image holds, after its null-indicator byte, the first block
// number (int32; 0 for an empty blob, the field then null) and the blob's stamp (int32).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/storage/table_services.h"

namespace korvel::storage {

class TBlobFile;

inline constexpr std::size_t BlobFieldFirstBlockOffset = 0;  // after the null-indicator byte
inline constexpr std::size_t BlobFieldStampOffset = 4;
inline constexpr std::size_t BlobFieldValueSize = 8;
//! The largest blob: its length is a signed 32-bit value in its first block.
inline constexpr std::int64_t MaxBlobSize = INT32_MAX;
//! A buffer reused for the next blob keeps at most this much room beyond its contents.
inline constexpr std::size_t BlobRetainedCapacity = 65536;

class TBlobBuffer {
public:
  TCursorServices* Cursor = nullptr;
  //! The contents changed since they were read.
  bool Modified = false;
  //! The stamp read from the record's field; the new stamp once written.
  std::int32_t BlobStamp = 0;
  std::int32_t RecordNo = 0;
  std::uint16_t FieldNo = 0;
  //! First block number read from the record's field; 0 for an empty blob.
  std::int32_t FirstBlock = 0;
  std::vector<std::uint8_t> Data;
  //! Copy of the contents as read; only for a field that is part of a text index.
  std::vector<std::uint8_t> ContentsAsRead;
  std::uint16_t OpenCount = 0;
  //! The blob is of the record the cursor stands on, so that reading it may read ahead for
  //! the records the cursor visits next.
  bool OfCursorRecord = false;
  //! The cursor steps through the records under a lock that outlasts its operations: the
  //! blocks read for this blob and its followers need not be cached.
  bool Passing = false;

  std::int32_t Size() const { return static_cast<std::int32_t>(Data.size()); }

  //! Loads the chain at FirstBlock under BlobStamp into Data (reusing its room) and clears
  //! Modified. A foreign stamp is KORVEL_KEYORRECDELETED and a broken chain KORVEL_MEMOCORRUPT
  //! (Data then empty); fewer bytes than the blob's length KORVEL_ENDOFBLOB (Data then holds
  //! the bytes found).
  void ReadFrom(TBlobFile& file);
  //! Stores the contents under `newStamp`, reusing the blob's own blocks in order first; an
  //! empty blob frees its chain and FirstBlock becomes 0. REQUIRES: the table's write lock.
  void WriteTo(TBlobFile& file, std::int32_t newStamp);

  //! Copies from `offset` on; past the end only the bytes up to the end, KORVEL_ENDOFBLOB.
  TEngineErrorCode Read(std::uint32_t offset, std::uint32_t count, void* destination,
                        std::uint32_t& bytesRead) const;
  //! Grows to offset + count when larger (new bytes zero), copies, marks modified.
  //! KORVEL_INVALIDBLOBLEN past the largest blob.
  TEngineErrorCode Write(std::uint32_t offset, std::uint32_t count, const void* source);
  //! Sets the size (growing with zeros or cutting); modified when it differs.
  TEngineErrorCode Truncate(std::uint32_t size);
  //! Keeps a copy of the current contents in ContentsAsRead.
  void KeepContentsAsRead() { ContentsAsRead = Data; }
};

}  // namespace korvel::storage
