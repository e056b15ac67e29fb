#pragma once
// TCursorBlobs: the blobs one cursor has open. A blob field of a caller's record holds, while
// its blob is open, the negated identity of the blob buffer instead of the stored first block.
// The buffers live here until the record they belong to is posted or cancelled; a record change
// asks for the modified ones to be checked, written and, when it fails, put back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/storage/blob_buffer.h"
#include "engine/values/field_definition.h"

namespace korvel::index {

class TDataCursor;

//! How OpenBlob uses a blob: reading only, or reading and writing.
enum TBlobOpenMode : std::uint8_t { bomReadOnly = 0, bomReadWrite = 1 };

class TCursorBlobs {
public:
  //! Most blobs one cursor may have open at a time.
  static constexpr std::size_t MaxOpenBlobs = 128;

  struct TOpenBlob {
    std::int32_t Id = 0;
    TBlobOpenMode Mode = bomReadOnly;
    //! Dropped by FreeBlobs(false), after the operation that opened it for its own use.
    bool ReleaseAfterOperation = false;
    storage::TBlobBuffer Buffer;
  };
  //! The state of an open blob before a change writes it, to put back when the change fails.
  struct TBlobSnapshot {
    TOpenBlob* Blob = nullptr;
    std::int32_t FirstBlock = 0;
    std::int32_t BlobStamp = 0;
    bool Modified = false;
  };

  explicit TCursorBlobs(TDataCursor& cursor) : Cursor(cursor) {}
  TCursorBlobs(const TCursorBlobs&) = delete;
  TCursorBlobs& operator=(const TCursorBlobs&) = delete;

  // The cursor's blob operations (field numbers are 1-based; see TDataCursor).
  TEngineErrorCode OpenBlob(std::uint16_t fieldNo, std::uint8_t* record, TBlobOpenMode mode, std::uint32_t& size);
  TEngineErrorCode CloseBlob(std::uint16_t fieldNo, std::uint8_t* record);
  TEngineErrorCode ReadBlob(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t offset,
                            std::uint32_t count, void* destination, std::uint32_t& bytesRead);
  TEngineErrorCode WriteBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t offset, std::uint32_t count,
                             const void* source);
  TEngineErrorCode TruncateBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t size);
  TEngineErrorCode GetBlobSize(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t& size);
  //! Drops every blob buffer, or only those marked for release after the current operation.
  void FreeBlobs(bool all);
  //! Drops the buffers opened for record n and those of a new record (an edit or insert cancelled).
  void FreeBlobsOfCancelledEdit(std::uint32_t record);
  std::size_t OpenBlobCount() const { return OpenBlobs.size(); }

  //! The open blob whose handle the field of `record` holds; null for a stored reference.
  TOpenBlob* FindOpenBlob(const storage::TFieldDescriptor& field, const std::uint8_t* record);
  //! The whole value of the blob field of `record` (an open blob's buffer, or the stored chain)
  //! for an expression; false when there is none, or when it cannot be read and `raise` is
  //! not set (the value is then NULL); with `raise` a damaged chain raises its engine error.
  bool ReadWholeBlob(const storage::TFieldDescriptor& field, const std::uint8_t* record, std::string& value,
                     bool raise = false);
  void DropBlob(TOpenBlob* blob);

  // Blobs of a record change.
  //! Blobs of `record` for writing: KORVEL_MEMOCORRUPT for a modified blob of another record,
  //! KORVEL_KEYORRECDELETED for one whose chain someone else rewrote. Changes nothing.
  void CheckBlobsForWrite(const std::uint8_t* record, std::int32_t recordNo);
  //! Writes the record's modified blobs and puts the references into `image`; `newChains`
  //! writes each into a new chain instead of over its own. Returns, per field, the old chain
  //! the field still owns (0 when none).
  std::vector<std::int32_t> WriteBlobsOf(const std::uint8_t* record, std::uint8_t* image, bool newChains);
  //! Frees the chains of `old` that the record no longer owns (`kept`, per field, from
  //! WriteBlobsOf; empty: every chain).
  void FreeReplacedBlobs(const std::vector<std::int32_t>& kept, const std::uint8_t* old);
  //! Frees the chains written since `snapshot` was taken (a failed change's).
  void FreeNewChains(const std::vector<TBlobSnapshot>& snapshot);
  //! Releases the blob buffers `record` holds handles of.
  void ReleaseBlobsOf(const std::uint8_t* record);
  std::vector<TBlobSnapshot> SnapshotBlobs() const;
  static void RestoreBlobs(const std::vector<TBlobSnapshot>& snapshot);

private:
  //! Drops the blob, keeping it as SpareBlob when its buffer is small.
  void RecycleBlob(TOpenBlob* blob);
  TEngineErrorCode BlobOf(std::uint16_t fieldNo, const std::uint8_t* record, TOpenBlob*& blob);

  TDataCursor& Cursor;
  std::int32_t NextBlobId = 0;
  std::vector<std::unique_ptr<TOpenBlob>> OpenBlobs;
  //! The last blob closed, kept with its buffer for the next one opened.
  std::unique_ptr<TOpenBlob> SpareBlob;
};

}  // namespace korvel::index
