// TCursorBlobs: the cursor's open blobs.
#include "engine/tables/cursor_blobs.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/values/byte_order.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"

namespace korvel::index {

using storage::TFieldDescriptor;

namespace {

// The four bytes after the field's flag byte hold a reference whose sign tells its meaning: above
// 0 the first block of a stored chain, 0 no chain, below 0 the negated Id of an entry in
// OpenBlobs.
std::int32_t ReferenceOf(const std::uint8_t* record, const TFieldDescriptor& field) {
  return storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1);
}

void SetReference(std::uint8_t* record, const TFieldDescriptor& field, std::int32_t reference) {
  storage::StoreLE<std::int32_t>(record + field.RecordOffset + 1, reference);
}

}  // namespace

// A record buffer holding -7 finds the open blob with Id 7. Null means either that the field is
// not open (reference 0 or above) or that its blob has been freed since; callers that must tell
// these apart look at the sign themselves.
TCursorBlobs::TOpenBlob* TCursorBlobs::FindOpenBlob(const TFieldDescriptor& field, const std::uint8_t* record) {
  const std::int32_t reference = ReferenceOf(record, field);
  if (reference >= 0) return nullptr;
  for (const auto& blob : OpenBlobs)
    if (blob->Id == -reference) return blob.get();
  return nullptr;
}

void TCursorBlobs::DropBlob(TOpenBlob* blob) {
  std::erase_if(OpenBlobs, [blob](const auto& open) { return open.get() == blob; });
}

// Closes the blob but keeps its object as the single spare, which the next OpenBlob reuses with
// its allocated data room. The caller's pointer must not be used afterwards, since the object may
// be gone or handed to another field.
void TCursorBlobs::RecycleBlob(TOpenBlob* blob) {
  auto at = std::find_if(OpenBlobs.begin(), OpenBlobs.end(), [blob](const auto& open) { return open.get() == blob; });
  if (at == OpenBlobs.end()) return;
  std::unique_ptr<TOpenBlob> closed = std::move(*at);
  OpenBlobs.erase(at);
  // Only the data's room is worth keeping; a large blob's memory goes back at once.
  if (closed->Buffer.Data.capacity() > storage::BlobRetainedCapacity) return;
  SpareBlob = std::move(closed);
}

// Shared entry check of the calls that work on an open blob. `blob` is set only once the field has
// proved to be a stored blob field, and it is usable only when the result is 0.
TEngineErrorCode TCursorBlobs::BlobOf(std::uint16_t fieldNo, const std::uint8_t* record, TOpenBlob*& blob) {
  const TFieldDescriptor& field = Cursor.FieldOf(fieldNo);
  if (field.FieldType != storage::fldBlob || field.Calculated) return KORVEL_NOTABLOB;
  blob = FindOpenBlob(field, record);
  return blob ? 0 : KORVEL_INVALIDBLOBHANDLE;
}

// Opens the field's blob, or adds one more opening to a blob already open in this record buffer. A
// new opening loads the whole chain into memory and then replaces the chain's block number in
// `record` with the negated Id, by which all later calls find the blob.
TEngineErrorCode TCursorBlobs::OpenBlob(std::uint16_t fieldNo, std::uint8_t* record, TBlobOpenMode mode,
                                        std::uint32_t& size) {
  size = 0;
  const TFieldDescriptor& field = Cursor.FieldOf(fieldNo);
  if (field.FieldType != storage::fldBlob || field.Calculated) return KORVEL_NOTABLOB;
  const std::int32_t reference = ReferenceOf(record, field);
  if (reference < 0) {
    TOpenBlob* blob = FindOpenBlob(field, record);
    if (!blob) return KORVEL_INVALIDBLOBOFFSET;
    ++blob->Buffer.OpenCount;
    // The mode is only ever raised: a read-only reopening does not take writing away from an
    // earlier opener.
    if (mode == bomReadWrite) blob->Mode = bomReadWrite;
    size = std::uint32_t(blob->Buffer.Size());
    return 0;
  }
  if (OpenBlobs.size() >= MaxOpenBlobs) return KORVEL_OPENBLOBLIMIT;
  std::unique_ptr<TOpenBlob> blob;
  if (SpareBlob) {
    // The vector is moved out before the object is reset, because the assignment of a fresh
    // TOpenBlob would discard its capacity; clear() drops the old bytes but keeps the room.
    std::vector<std::uint8_t> room = std::move(SpareBlob->Buffer.Data);
    room.clear();
    blob = std::move(SpareBlob);
    *blob = TOpenBlob{};
    blob->Buffer.Data = std::move(room);
  } else {
    blob = std::make_unique<TOpenBlob>();
  }
  // Ids stay within 1 to INT32_MAX, so the negated value is always below 0 and cannot be mistaken
  // for a block number or for the empty reference 0.
  NextBlobId = NextBlobId == INT32_MAX ? 1 : NextBlobId + 1;
  blob->Id = NextBlobId;
  blob->Mode = mode;
  storage::TBlobBuffer& buffer = blob->Buffer;
  buffer.Cursor = &Cursor;
  buffer.FieldNo = fieldNo;
  // Only a live slot gives a record number; 0 marks the blob of a record not yet stored, which
  // CheckBlobsForWrite and FreeBlobsOfCancelledEdit rely on.
  buffer.RecordNo = record[storage::RecSlotState] == storage::SlotLive
                        ? storage::LoadLE<std::int32_t>(record + storage::RecLink)
                        : 0;
  buffer.FirstBlock = reference;
  buffer.BlobStamp = storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1 + storage::BlobFieldStampOffset);
  buffer.OpenCount = 1;
  buffer.OfCursorRecord = buffer.RecordNo != 0 && !Cursor.AtBOF() && !Cursor.AtEOF() &&
                          std::uint32_t(buffer.RecordNo) == Cursor.GetPhysicalRecordNumber();
  buffer.Passing = buffer.OfCursorRecord && Cursor.StepsAlongSlots() && Cursor.LockOutlastsOperations();
  // Without a chain there is nothing to read, and the blob starts empty.
  if (reference != 0) {
    if (!Cursor.GetTable()->BlobFile.IsOpen) return KORVEL_INVALIDBLOBOFFSET;
    Cursor.Run([&] {
      buffer.ReadFrom(Cursor.GetTable()->BlobFile);
      // A change met by a block's miss re-reads the chain but not the view: start over on it.
      Cursor.CheckRestart();
    });
  }
  size = std::uint32_t(buffer.Size());
  // The record is changed only after the chain was read. An earlier return or exception destroys
  // the new blob and leaves the record naming its stored chain.
  SetReference(record, field, -blob->Id);
  OpenBlobs.push_back(std::move(blob));
  return 0;
}

TEngineErrorCode TCursorBlobs::CloseBlob(std::uint16_t fieldNo, std::uint8_t* record) {
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  if (blob->Buffer.OpenCount > 0) --blob->Buffer.OpenCount;
  // A modified blob outlives its last close, with the record still holding its negated Id, so that
  // WriteBlobsOf can find and store it. An unmodified one is given up here, and the record gets
  // its block number back first, while the buffer still exists.
  if (blob->Buffer.OpenCount == 0 && !blob->Buffer.Modified) {
    const TFieldDescriptor& field = Cursor.GetFieldDescriptors()[fieldNo - 1];
    SetReference(record, field, blob->Buffer.FirstBlock);
    RecycleBlob(blob);
  }
  return 0;
}

TEngineErrorCode TCursorBlobs::ReadBlob(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t offset,
                                        std::uint32_t count, void* destination, std::uint32_t& bytesRead) {
  bytesRead = 0;
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  return blob->Buffer.Read(offset, count, destination, bytesRead);
}

TEngineErrorCode TCursorBlobs::WriteBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t offset,
                                         std::uint32_t count, const void* source) {
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  if (blob->Mode == bomReadOnly || Cursor.GetReadOnly()) return KORVEL_OSEACCES;
  const TEngineErrorCode code = blob->Buffer.Write(offset, count, source);
  // The flag byte follows the size the buffer really has, even when Write returned an error. Field
  // numbers start at 1, hence the subtraction.
  record[Cursor.GetFieldDescriptors()[fieldNo - 1].RecordOffset] = blob->Buffer.Size() > 0 ? 1 : 0;
  return code;
}

TEngineErrorCode TCursorBlobs::TruncateBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t size) {
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  if (blob->Mode == bomReadOnly || Cursor.GetReadOnly()) return KORVEL_OSEACCES;
  const TEngineErrorCode code = blob->Buffer.Truncate(size);
  record[Cursor.GetFieldDescriptors()[fieldNo - 1].RecordOffset] = blob->Buffer.Size() > 0 ? 1 : 0;
  return code;
}

TEngineErrorCode TCursorBlobs::GetBlobSize(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t& size) {
  size = 0;
  TOpenBlob* blob = nullptr;
  if (const TEngineErrorCode code = BlobOf(fieldNo, record, blob)) return code;
  size = std::uint32_t(blob->Buffer.Size());
  return 0;
}

// Record buffers are not touched: one that still holds the negated Id of a freed blob gets
// KORVEL_INVALIDBLOBHANDLE from its next blob call.
void TCursorBlobs::FreeBlobs(bool all) {
  if (all)
    OpenBlobs.clear();
  else
    std::erase_if(OpenBlobs, [](const auto& blob) { return blob->ReleaseAfterOperation; });
}

// Blobs with record number 0 go too, as they belong to a record that was never stored.
void TCursorBlobs::FreeBlobsOfCancelledEdit(std::uint32_t record) {
  std::erase_if(OpenBlobs, [record](const auto& blob) {
    return blob->Buffer.RecordNo == 0 || std::uint32_t(blob->Buffer.RecordNo) == record;
  });
}

// --- Blobs of a record change ---------------------------------------------------------------

void TCursorBlobs::CheckBlobsForWrite(const std::uint8_t* record, std::int32_t recordNo) {
  // An edited blob of another record would not be reached through this record's references, so the
  // change is refused before anything is written.
  for (const auto& blob : OpenBlobs)
    if (blob->Buffer.Modified && blob->Buffer.RecordNo != recordNo) Cursor.Raise(KORVEL_MEMOCORRUPT);
  for (const TFieldDescriptor& field : Cursor.GetFieldDescriptors()) {
    if (field.FieldType != storage::fldBlob || field.Calculated || ReferenceOf(record, field) >= 0) continue;
    const TOpenBlob* blob = FindOpenBlob(field, record);
    // Unmodified blobs must be found as well: WriteBlobsOf uses the result of the same search
    // without a null check, so this pass has to come before it.
    if (!blob) Cursor.Raise(KORVEL_INVALIDBLOBHANDLE);
    const storage::TBlobBuffer& buffer = blob->Buffer;
    if (!buffer.Modified || buffer.FirstBlock == 0) continue;
    // The chain is rewritten in place: it must still be the one this blob was read from.
    storage::TBlobFile& file = Cursor.GetTable()->BlobFile;
    if (buffer.FirstBlock < 0 || buffer.FirstBlock > file.LastBlockNo()) Cursor.Raise(KORVEL_MEMOCORRUPT);
    storage::TBlock* block = nullptr;
    file.GetBlock(nullptr, buffer.FirstBlock, block);
    const std::int32_t stamp = block->BlobStamp();
    // The stamp is copied out and the block released before the comparison, so that raising does
    // not leave the block held.
    file.ReleaseBlock(block);
    if (stamp != buffer.BlobStamp) Cursor.Raise(KORVEL_KEYORRECDELETED);
  }
}

// Stores the modified blobs of `record` and puts real block references into `image` in place of
// the negated Ids. The result holds, per field, the first block that was in use before and stays
// in use, or 0. With `newChains`, an edited blob at block 40 might be written at block 75: the
// image names 75, the result says 0, and FreeReplacedBlobs later frees 40. Without it the result
// says 40 and that chain is left alone.
std::vector<std::int32_t> TCursorBlobs::WriteBlobsOf(const std::uint8_t* record, std::uint8_t* image, bool newChains) {
  const std::span<std::uint8_t> target(image, Cursor.GetTable()->DataFile.RecordSize());
  storage::TBlobFile& file = Cursor.GetTable()->BlobFile;
  std::vector<std::int32_t> kept(Cursor.GetFieldDescriptors().size(), 0);
  bool changed = false;
  for (std::size_t i = 0; i < Cursor.GetFieldDescriptors().size(); ++i) {
    const TFieldDescriptor& field = Cursor.GetFieldDescriptors()[i];
    if (field.FieldType != storage::fldBlob || field.Calculated) continue;
    kept[i] = ReferenceOf(record, field);
    if (kept[i] >= 0) continue;
    TOpenBlob* blob = FindOpenBlob(field, record);
    storage::TBlobBuffer& buffer = blob->Buffer;
    // Taken before WriteTo, which can give the buffer a first block of its own.
    kept[i] = buffer.FirstBlock;
    if (buffer.Modified) {
      if (newChains && buffer.FirstBlock != 0) {
        // The old chain stays as it is until the change is through; it is freed then.
        buffer.FirstBlock = 0;
        buffer.BlobStamp = 0;
        kept[i] = 0;
      }
      buffer.WriteTo(file, Cursor.GetTable()->DataFile.NextBlobStamp());
      changed = true;
    }
    storage::PutBlobReference(target, field, {std::uint32_t(buffer.FirstBlock), buffer.BlobStamp});
  }
  if (changed) file.MarkChanged();
  return kept;
}

// Frees the chains that the record's former image `old` names and `kept`, as WriteBlobsOf returned
// it, does not. An empty `kept` protects nothing, so all chains named by `old` are freed.
void TCursorBlobs::FreeReplacedBlobs(const std::vector<std::int32_t>& kept, const std::uint8_t* old) {
  storage::TBlobFile& file = Cursor.GetTable()->BlobFile;
  if (!file.IsOpen) return;
  const std::span<const std::uint8_t> before(old, Cursor.GetTable()->DataFile.RecordSize());
  bool changed = false;
  for (std::size_t i = 0; i < Cursor.GetFieldDescriptors().size(); ++i) {
    const TFieldDescriptor& field = Cursor.GetFieldDescriptors()[i];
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

// Undoes the chains a failed change created, recognised by a first block that differs from the
// snapshot's. It must run before RestoreBlobs, which overwrites the block numbers compared here.
void TCursorBlobs::FreeNewChains(const std::vector<TBlobSnapshot>& snapshot) {
  storage::TBlobFile& file = Cursor.GetTable()->BlobFile;
  bool changed = false;
  for (const TBlobSnapshot& saved : snapshot) {
    storage::TBlobBuffer& buffer = saved.Blob->Buffer;
    if (buffer.FirstBlock == 0 || buffer.FirstBlock == saved.FirstBlock) continue;
    // A write that failed half way has stamped only some blocks: the chain is this change's own.
    std::int32_t first = buffer.FirstBlock;
    file.FreeChain(nullptr, first, buffer.BlobStamp, true);
    // Zeroed so that a second call cannot free the same chain again.
    buffer.FirstBlock = 0;
    changed = true;
  }
  if (changed) file.MarkChanged();
}

// Unlike CloseBlob, this ignores open counts and unsaved edits and writes no reference back, so
// `record` must not be used to reach these blobs afterwards.
void TCursorBlobs::ReleaseBlobsOf(const std::uint8_t* record) {
  for (const TFieldDescriptor& field : Cursor.GetFieldDescriptors()) {
    if (field.FieldType != storage::fldBlob || field.Calculated) continue;
    if (TOpenBlob* blob = FindOpenBlob(field, record)) DropBlob(blob);
  }
}

// Saves only chain position, stamp and modified flag, not the data. The entries hold plain
// pointers, so none of these blobs may be closed or freed while the snapshot is in use.
std::vector<TCursorBlobs::TBlobSnapshot> TCursorBlobs::SnapshotBlobs() const {
  std::vector<TBlobSnapshot> snapshot;
  for (const auto& blob : OpenBlobs)
    snapshot.push_back({blob.get(), blob->Buffer.FirstBlock, blob->Buffer.BlobStamp, blob->Buffer.Modified});
  return snapshot;
}

// With the modified flag back in place, a repeated change writes the edited bytes again; the data
// itself stays as the user left it.
void TCursorBlobs::RestoreBlobs(const std::vector<TBlobSnapshot>& snapshot) {
  for (const TBlobSnapshot& saved : snapshot) {
    saved.Blob->Buffer.FirstBlock = saved.FirstBlock;
    saved.Blob->Buffer.BlobStamp = saved.BlobStamp;
    saved.Blob->Buffer.Modified = saved.Modified;
  }
}

// Reads a field's full value without opening it: the record and OpenBlobs stay as they are. An
// open blob yields its in-memory bytes, unsaved edits included, and returns true even when empty,
// whereas a stored reference of 0 returns false.
bool TCursorBlobs::ReadWholeBlob(const storage::TFieldDescriptor& field, const std::uint8_t* record,
                                 std::string& value, bool raise) {
  value.clear();
  const std::int32_t reference = storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1);
  try {
    if (reference < 0) {
      TOpenBlob* blob = FindOpenBlob(field, record);
      if (!blob) return false;
      value.assign(blob->Buffer.Data.begin(), blob->Buffer.Data.end());
      return true;
    }
    if (reference == 0 || !Cursor.GetTable()->BlobFile.IsOpen) return false;  // an empty memo is NULL
    storage::TBlobBuffer buffer;
    buffer.Cursor = &Cursor;
    buffer.FirstBlock = reference;
    buffer.BlobStamp = storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1 + storage::BlobFieldStampOffset);
    buffer.ReadFrom(Cursor.GetTable()->BlobFile);
    value.assign(buffer.Data.begin(), buffer.Data.end());
    return true;
  } catch (const EKORVELEngineError&) {
    // With `raise` false an engine error looks the same as NULL to the caller; `value` is still
    // empty then, since it is assigned only after the whole chain was read.
    if (raise) throw;
    return false;
  }
}

}  // namespace korvel::index
