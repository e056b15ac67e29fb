// TDataCursor: the cursor's open blobs. A blob field of a caller's record holds, while its blob
// is open, the negated identity of the blob buffer instead of the stored first block.
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/values/byte_order.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"

namespace korvel::index {

using storage::TFieldDescriptor;

namespace {

// The byte at RecordOffset is the flag that WriteBlob and TruncateBlob set to 1 for content and 0
// for none, so the four-byte little-endian reference starts one byte later.
std::int32_t ReferenceOf(const std::uint8_t* record, const TFieldDescriptor& field) {
  return storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1);
}

void SetReference(std::uint8_t* record, const TFieldDescriptor& field, std::int32_t reference) {
  storage::StoreLE<std::int32_t>(record + field.RecordOffset + 1, reference);
}

}  // namespace

// Returns null in two cases: the reference is zero or positive, so no blob is open in this record,
// or it is negative but its entry is gone. A field holding -7 matches the entry with Id 7.
// OpenBlobs keeps ownership of the result.
TDataCursor::TOpenBlob* TDataCursor::FindOpenBlob(const TFieldDescriptor& field, const std::uint8_t* record) {
  const std::int32_t reference = ReferenceOf(record, field);
  if (reference >= 0) return nullptr;
  for (const auto& blob : OpenBlobs)
    if (blob->Id == -reference) return blob.get();
  return nullptr;
}

// Leaves the record's reference alone, so a record that still holds the negated Id finds nothing
// afterwards. Callers must overwrite or discard that record.
void TDataCursor::DropBlob(TOpenBlob* blob) {
  std::erase_if(OpenBlobs, [blob](const auto& open) { return open.get() == blob; });
}

void TDataCursor::RecycleBlob(TOpenBlob* blob) {
  auto at = std::find_if(OpenBlobs.begin(), OpenBlobs.end(), [blob](const auto& open) { return open.get() == blob; });
  if (at == OpenBlobs.end()) return;
  // Ownership has to leave the list before the erase, which would otherwise destroy the buffer
  // whose room is to be kept.
  std::unique_ptr<TOpenBlob> closed = std::move(*at);
  OpenBlobs.erase(at);
  // Only the data's room is worth keeping; a large blob's memory goes back at once.
  if (closed->Buffer.Data.capacity() > storage::BlobRetainedCapacity) return;
  SpareBlob = std::move(closed);
}

// The common check before work on an open blob. A blob field that is not open yields
// KORVEL_INVALIDBLOBHANDLE, and blob is then null.
TEngineErrorCode TDataCursor::BlobOf(std::uint16_t fieldNo, const std::uint8_t* record, TOpenBlob*& blob) {
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (field.FieldType != storage::fldBlob || field.Calculated) return KORVEL_NOTABLOB;
  blob = FindOpenBlob(field, record);
  return blob ? 0 : KORVEL_INVALIDBLOBHANDLE;
}

TEngineErrorCode TDataCursor::OpenBlob(std::uint16_t fieldNo, std::uint8_t* record, TBlobOpenMode mode,
                                       std::uint32_t& size) {
  size = 0;
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (field.FieldType != storage::fldBlob || field.Calculated) return KORVEL_NOTABLOB;
  const std::int32_t reference = ReferenceOf(record, field);
  // The blob is already open through this record, so the open is only counted and each one needs
  // its own CloseBlob. The mode can rise from read-only to read-write here but never falls back.
  if (reference < 0) {
    TOpenBlob* blob = FindOpenBlob(field, record);
    if (!blob) return KORVEL_INVALIDBLOBOFFSET;
    ++blob->Buffer.OpenCount;
    if (mode == bomReadWrite) blob->Mode = bomReadWrite;
    size = std::uint32_t(blob->Buffer.Size());
    return 0;
  }
  if (OpenBlobs.size() >= MaxOpenBlobs) return KORVEL_OPENBLOBLIMIT;
  std::unique_ptr<TOpenBlob> blob;
  if (SpareBlob) {
    // The data vector is taken out first because assigning a fresh TOpenBlob resets the whole
    // entry. Clearing it drops the old bytes but keeps the allocated room.
    std::vector<std::uint8_t> room = std::move(SpareBlob->Buffer.Data);
    room.clear();
    blob = std::move(SpareBlob);
    *blob = TOpenBlob{};
    blob->Buffer.Data = std::move(room);
  } else {
    blob = std::make_unique<TOpenBlob>();
  }
  // Ids stay positive: after INT32_MAX comes 1, not 0, because a negated 0 would read as an empty
  // blob rather than an open one.
  NextBlobId = NextBlobId == INT32_MAX ? 1 : NextBlobId + 1;
  blob->Id = NextBlobId;
  blob->Mode = mode;
  storage::TBlobBuffer& buffer = blob->Buffer;
  buffer.Cursor = this;
  buffer.FieldNo = fieldNo;
  // Zero stands for a record that has no live slot yet; InsertRecord passes the same zero to
  // CheckBlobsForWrite.
  buffer.RecordNo = record[storage::RecSlotState] == storage::SlotLive
                        ? storage::LoadLE<std::int32_t>(record + storage::RecLink)
                        : 0;
  buffer.FirstBlock = reference;
  // Kept so that CheckBlobsForWrite can later tell whether the chain at FirstBlock is still the
  // one read here.
  buffer.BlobStamp = storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1 + storage::BlobFieldStampOffset);
  buffer.OpenCount = 1;
  buffer.OfCursorRecord = buffer.RecordNo != 0 && !AtBOF_ && !AtEOF_ &&
                          std::uint32_t(buffer.RecordNo) == GetPhysicalRecordNumber();
  // First block 0 is an empty blob: there is nothing to read, and the blob file need not be open.
  if (reference != 0) {
    if (!Table->BlobFile.IsOpen) return KORVEL_INVALIDBLOBOFFSET;
    Run([&] {
      buffer.ReadFrom(Table->BlobFile);
      // A change met by a block's miss re-reads the chain but not the view: start over on it.
      CheckRestart();
    });
  }
  size = std::uint32_t(buffer.Size());
  // The record changes only after the limit check and the read, so an open that fails there leaves
  // the stored first block in the field.
  SetReference(record, field, -blob->Id);
  OpenBlobs.push_back(std::move(blob));
  return 0;
}

// The last close of an unmodified blob puts the first block back: a field opened at block 40 as Id
// 3 holds -3 and then 40 again. A modified blob stays in OpenBlobs with its negated Id in the
// record, so that a later insert or modify can still write it.
TEngineErrorCode TDataCursor::CloseBlob(std::uint16_t fieldNo, std::uint8_t* record) {
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  // A modified blob can still be found at count 0, so a further close must not count below that.
  if (blob->Buffer.OpenCount > 0) --blob->Buffer.OpenCount;
  if (blob->Buffer.OpenCount == 0 && !blob->Buffer.Modified) {
    const TFieldDescriptor& field = FieldDescriptors[fieldNo - 1];
    SetReference(record, field, blob->Buffer.FirstBlock);
    RecycleBlob(blob);
  }
  return 0;
}

TEngineErrorCode TDataCursor::ReadBlob(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t offset,
                                       std::uint32_t count, void* destination, std::uint32_t& bytesRead) {
  bytesRead = 0;
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  return blob->Buffer.Read(offset, count, destination, bytesRead);
}

// Changes only the buffer in memory; the blob file is written by WriteBlobsOf when the record
// itself is inserted or modified.
TEngineErrorCode TDataCursor::WriteBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t offset,
                                        std::uint32_t count, const void* source) {
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  if (blob->Mode == bomReadOnly || ReadOnly) return KORVEL_OSEACCES;
  const TEngineErrorCode code = blob->Buffer.Write(offset, count, source);
  // Taken from the buffer's actual size even when the write failed, so the flag matches what the
  // buffer holds.
  record[FieldDescriptors[fieldNo - 1].RecordOffset] = blob->Buffer.Size() > 0 ? 1 : 0;
  return code;
}

TEngineErrorCode TDataCursor::TruncateBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t size) {
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  if (blob->Mode == bomReadOnly || ReadOnly) return KORVEL_OSEACCES;
  const TEngineErrorCode code = blob->Buffer.Truncate(size);
  // An emptied blob gets flag 0 but keeps its negative reference, so it stays open.
  record[FieldDescriptors[fieldNo - 1].RecordOffset] = blob->Buffer.Size() > 0 ? 1 : 0;
  return code;
}

TEngineErrorCode TDataCursor::GetBlobSize(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t& size) {
  size = 0;
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  size = std::uint32_t(blob->Buffer.Size());
  return 0;
}

// With all set, unsaved changes are dropped too. Records that still hold the negated Ids are not
// touched, and those Ids no longer resolve.
void TDataCursor::FreeBlobs(bool all) {
  if (all)
    OpenBlobs.clear();
  else
    std::erase_if(OpenBlobs, [](const auto& blob) { return blob->ReleaseAfterOperation; });
}

// --- Blobs of a record change ---------------------------------------------------------------

void TDataCursor::CheckBlobsForWrite(const std::uint8_t* record, std::int32_t recordNo) {
  // A modified blob of another record refuses the change even if this record does not refer to it:
  // a blob edited for record 12 stops a write of record 9.
  for (const auto& blob : OpenBlobs)
    if (blob->Buffer.Modified && blob->Buffer.RecordNo != recordNo) Raise(KORVEL_MEMOCORRUPT);
  for (const TFieldDescriptor& field : FieldDescriptors) {
    if (field.FieldType != storage::fldBlob || field.Calculated || ReferenceOf(record, field) >= 0) continue;
    const TOpenBlob* blob = FindOpenBlob(field, record);
    // WriteBlobsOf uses the result of the same lookup without a test, so this check has to run
    // before it.
    if (!blob) Raise(KORVEL_INVALIDBLOBHANDLE);
    const storage::TBlobBuffer& buffer = blob->Buffer;
    if (!buffer.Modified || buffer.FirstBlock == 0) continue;
    // The chain is rewritten in place: it must still be the one this blob was read from.
    storage::TBlobFile& file = Table->BlobFile;
    // The range is checked first so that GetBlock is not asked for a block outside the file.
    if (buffer.FirstBlock < 0 || buffer.FirstBlock > file.LastBlockNo()) Raise(KORVEL_MEMOCORRUPT);
    storage::TBlock* block = nullptr;
    file.GetBlock(nullptr, buffer.FirstBlock, block);
    const std::int32_t stamp = block->BlobStamp();
    file.ReleaseBlock(block);
    // WriteBlobsOf takes a stamp from NextBlobStamp for each blob it writes, so a different stamp
    // means the chain was replaced since it was read.
    if (stamp != buffer.BlobStamp) Raise(KORVEL_KEYORRECDELETED);
  }
}

// Writes the modified blobs and puts real block references into image, which must hold a full
// stored record. The result has one entry per field: the first block that FreeReplacedBlobs must
// spare, or 0 where there is none.
std::vector<std::int32_t> TDataCursor::WriteBlobsOf(const std::uint8_t* record, std::uint8_t* image, bool newChains) {
  const std::span<std::uint8_t> target(image, Table->DataFile.RecordSize());
  storage::TBlobFile& file = Table->BlobFile;
  std::vector<std::int32_t> kept(FieldDescriptors.size(), 0);
  bool changed = false;
  for (std::size_t i = 0; i < FieldDescriptors.size(); ++i) {
    const TFieldDescriptor& field = FieldDescriptors[i];
    if (field.FieldType != storage::fldBlob || field.Calculated) continue;
    kept[i] = ReferenceOf(record, field);
    if (kept[i] >= 0) continue;
    TOpenBlob* blob = FindOpenBlob(field, record);
    storage::TBlobBuffer& buffer = blob->Buffer;
    kept[i] = buffer.FirstBlock;
    if (buffer.Modified) {
      // With an old chain at block 40, the buffer is written to a new chain and the field's entry
      // becomes 0, so FreeReplacedBlobs later frees 40. Without newChains the entry stays 40 and
      // that chain is spared.
      if (newChains && buffer.FirstBlock != 0) {
        // The old chain stays as it is until the change is through; it is freed then.
        buffer.FirstBlock = 0;
        buffer.BlobStamp = 0;
        kept[i] = 0;
      }
      buffer.WriteTo(file, Table->DataFile.NextBlobStamp());
      changed = true;
    }
    // Needed for unmodified open blobs as well, since image was copied from the record and still
    // holds the negated Id.
    storage::PutBlobReference(target, field, {std::uint32_t(buffer.FirstBlock), buffer.BlobStamp});
  }
  if (changed) file.MarkChanged();
  return kept;
}

// Frees the chains named in the old stored image unless kept lists the same first block for that
// field. DeleteRecord passes an empty list, so all chains of the record go.
void TDataCursor::FreeReplacedBlobs(const std::vector<std::int32_t>& kept, const std::uint8_t* old) {
  storage::TBlobFile& file = Table->BlobFile;
  if (!file.IsOpen) return;
  const std::span<const std::uint8_t> before(old, Table->DataFile.RecordSize());
  bool changed = false;
  for (std::size_t i = 0; i < FieldDescriptors.size(); ++i) {
    const TFieldDescriptor& field = FieldDescriptors[i];
    if (field.FieldType != storage::fldBlob || field.Calculated) continue;
    const auto previous = storage::GetBlobReference(before, field);
    if (!previous || previous->FirstBlock == 0) continue;
    if (i < kept.size() && std::int32_t(previous->FirstBlock) == kept[i]) continue;
    std::int32_t first = std::int32_t(previous->FirstBlock);
    file.FreeChain(nullptr, first, previous->Stamp, false);
    changed = true;
  }
  if (changed) file.MarkChanged();
}

// Must run before RestoreBlobs, because a new chain is recognised by a first block that differs
// from the saved one.
void TDataCursor::FreeNewChains(const std::vector<TBlobSnapshot>& snapshot) {
  storage::TBlobFile& file = Table->BlobFile;
  bool changed = false;
  for (const TBlobSnapshot& saved : snapshot) {
    storage::TBlobBuffer& buffer = saved.Blob->Buffer;
    if (buffer.FirstBlock == 0 || buffer.FirstBlock == saved.FirstBlock) continue;
    // A write that failed half way has stamped only some blocks: the chain is this change's own.
    std::int32_t first = buffer.FirstBlock;
    file.FreeChain(nullptr, first, buffer.BlobStamp, true);
    buffer.FirstBlock = 0;
    changed = true;
  }
  if (changed) file.MarkChanged();
}

// Drops the blobs whatever their open count. InsertRecord and ModifyRecord then copy the image
// with its real references over the record.
void TDataCursor::ReleaseBlobsOf(const std::uint8_t* record) {
  for (const TFieldDescriptor& field : FieldDescriptors) {
    if (field.FieldType != storage::fldBlob || field.Calculated) continue;
    if (TOpenBlob* blob = FindOpenBlob(field, record)) DropBlob(blob);
  }
}

std::vector<TDataCursor::TBlobSnapshot> TDataCursor::SnapshotBlobs() const {
  std::vector<TBlobSnapshot> snapshot;
  for (const auto& blob : OpenBlobs)
    snapshot.push_back({blob.get(), blob->Buffer.FirstBlock, blob->Buffer.BlobStamp, blob->Buffer.Modified});
  return snapshot;
}

// Content is not part of the snapshot, so the caller's edits stay in the buffers while block,
// stamp and modified mark go back.
void TDataCursor::RestoreBlobs(const std::vector<TBlobSnapshot>& snapshot) {
  for (const TBlobSnapshot& saved : snapshot) {
    saved.Blob->Buffer.FirstBlock = saved.FirstBlock;
    saved.Blob->Buffer.BlobStamp = saved.BlobStamp;
    saved.Blob->Buffer.Modified = saved.Modified;
  }
}

// Fetches the first record of the view when the cursor is before the start, otherwise the last.
// The result is false for an empty view or a slot that is not live.
bool TDataCursor::EdgeRecordOfView(std::vector<std::uint8_t>& image) {
  return Run([&] {
    // The cursor stays where it is; only the record is looked up.
    struct TKeep {
      TDataCursor& Cursor;
      TLeafCopy Leaf;
      std::uint32_t Slot, Position, RecordNumber;
      bool AtBOF, AtEOF;
      // Restoring in a destructor covers the early return and exceptions as well as the normal
      // end.
      ~TKeep() {
        Cursor.LeafPage = std::move(Leaf);
        Cursor.Slot = Slot, Cursor.Position = Position, Cursor.RecordNumber = RecordNumber;
        Cursor.AtBOF_ = AtBOF, Cursor.AtEOF_ = AtEOF;
      }
    } keep{*this, LeafPage, Slot, Position, RecordNumber, AtBOF_, AtEOF_};
    if (AtBOF_)
      GotoFirstRecord();
    else
      GotoLastRecord();
    if (AtBOF_ && AtEOF_) return false;
    std::vector<std::uint8_t> stored;
    ReadStoredRecord(GetPhysicalRecordNumber(), stored);
    std::fill(image.begin(), image.end(), 0);
    // The caller's image and the stored record can differ in size; the shorter one limits the
    // copy, and any rest stays zero.
    std::memcpy(image.data(), stored.data(), std::min(image.size(), stored.size()));
    return stored[storage::RecSlotState] == storage::SlotLive;
  });
}

// Fills record from the current record, or from the view's edge record when the cursor stands on
// none. Blobs are copied by content, so the new record gets chains of its own and does not share
// the source's.
TEngineErrorCode TDataCursor::CopyRecordForAppend(std::uint8_t* record) {
  RequireOpen();
  std::vector<std::uint8_t> source(RecordSize);
  if (!AtBOF_ && !AtEOF_) {
    if (GetCurrentRecord(source.data()) != 0) return KORVEL_NOCURRREC;
  } else if (!EdgeRecordOfView(source)) {
    return KORVEL_NOCURRREC;
  }
  ClearRecord(record);
  for (std::uint16_t n = 1; n <= FieldCount; ++n) {
    const TFieldDescriptor& field = FieldDescriptors[n - 1];
    if (field.Calculated || field.IsAutoInc()) continue;
    if (field.FieldType != storage::fldBlob) {
      // The extra byte is the flag in front of the value.
      std::memcpy(record + field.RecordOffset, source.data() + field.RecordOffset, field.StoredSize + 1u);
      continue;
    }
    if (ReferenceOf(source.data(), field) == 0) continue;
    std::uint32_t size = 0;
    if (const TEngineErrorCode code = OpenBlob(n, source.data(), bomReadOnly, size)) RaiseError(code);
    TOpenBlob* from = FindOpenBlob(field, source.data());
    // The bytes are moved out before DropBlob destroys the buffer. Dropping the source before
    // opening the target means the two do not count against MaxOpenBlobs together.
    std::vector<std::uint8_t> content = std::move(from->Buffer.Data);
    DropBlob(from);
    if (const TEngineErrorCode code = OpenBlob(n, record, bomReadWrite, size)) RaiseError(code);
    // The target blob stays open and modified, for InsertRecord to write out with the record.
    if (!content.empty()) RaiseError(WriteBlob(n, record, 0, std::uint32_t(content.size()), content.data()));
  }
  // The loop skips auto-increment fields, so the source's value is carried over only in this mode;
  // otherwise InsertRecord assigns the next one.
  if (AutoIncSupplied) std::memcpy(record + storage::RecAutoInc, source.data() + storage::RecAutoInc, 4);
  CalculateFields(record);
  return 0;
}

}  // namespace korvel::index
