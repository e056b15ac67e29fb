/*
 * Gives one table file its open, transfer, lock and close operations on top of the shared file
 * list, and makes writes reversible in two ways. A write guard keeps overwritten bytes in memory
 * until EndWriteGuard drops them or UndoWrites puts them back; the rollback journal, when there is
 * one, is given the old bytes before they change. The journal may also hold writes back in a
 * batch, so whatever depends on the file's bytes or size calls MakeHeldWrites first. Transfers use
 * the handle's current position, which is why ReadAt and WriteAt seek and transfer under one
 * access scope.
 */
#include "engine/storage/file_handler.h"

#include <algorithm>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_list.h"
#include "engine/storage/rollback_journal.h"

namespace korvel::storage {
namespace {

//! Leaves the file's lock however the transfer ends.
class TAccessScope {
public:
  // Scopes nest, as when WriteAt calls WriteBuffer, so the file's lock must let its holder enter
  // again.
  explicit TAccessScope(TFileHandler& handler) : Handler(handler) { Handler.BeginAccess(); }
  ~TAccessScope() { Handler.EndAccess(); }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

private:
  TFileHandler& Handler;
};

}  // namespace

TFileHandler::TFileHandler(TTableServices* table) : Table(table) {}

TFileHandler::~TFileHandler() {
  try {
    if (IsOpen) TFileHandler::CloseFile();
  } catch (...) {
    // A destructor cannot report; the handle is gone either way.
  }
}

void TFileHandler::Raise(std::uint16_t code) const { RaiseTableError(code, FileName); }

void TFileHandler::OpenFile() {
  if (IsOpen) return;
  if (!FileList().FileExists(FileName, InMemory)) Raise(KORVEL_OSENOENT);
  bool readOnly = false, readOnlyAttribute = false;
  TAbstractFile* file = nullptr;
  // A negative result is a negated error code; any other is the handle. The members are set only
  // after the check, so a failed open leaves the handler closed.
  const std::int64_t result =
      FileList().OpenFile(FileName, InMemory, Temporary, Exclusive, readOnly, readOnlyAttribute, file);
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
  File = file;
  HandleId = static_cast<std::uint32_t>(result);
  ReadOnly = readOnly;
  ReadOnlyAttribute = readOnlyAttribute;
  IsOpen = true;
}

void TFileHandler::MakeHeldWrites() {
  if (Journal && Journal->HasHeldWrites()) Journal->WriteBatch();
}

// The order matters: held writes and a pending undo both need the handle, so they come before it
// is given back.
void TFileHandler::CloseFile() {
  // A close that fails to make them loses nothing the journal could not undo.
  if (Journal && Journal->HasHeldWrites()) {
    try {
      Journal->WriteBatch();
    } catch (...) {
    }
  }
  if (UndoPending) UndoWrites();
  Guarded = UndoPending = false;
  Overwritten.clear();
  if (HandleId > 0 && File) FileList().CloseFile(File, InMemory, HandleId);
  File = nullptr;
  HandleId = 0;
  IsOpen = false;
}

void TFileHandler::CreateFile() {
  TAbstractFile* file = nullptr;
  const std::int64_t result = FileList().CreateFile(FileName, InMemory, Temporary, file);
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
  File = file;
  HandleId = static_cast<std::uint32_t>(result);
  ReadOnly = false;
  ReadOnlyAttribute = false;
  IsOpen = true;
}

void TFileHandler::DeleteFile() {
  MakeHeldWrites();
  if (const std::int32_t result = FileList().DeleteFile(FileName, InMemory); result < 0)
    Raise(static_cast<std::uint16_t>(-result));
}

void TFileHandler::RenameFile(const std::string& newName) {
  MakeHeldWrites();
  if (const std::int32_t result = FileList().RenameFile(FileName, InMemory, newName); result < 0)
    Raise(static_cast<std::uint16_t>(-result));
  // Changed only once the rename succeeded, so after an error the name still fits the file.
  FileName = newName;
}

void TFileHandler::CopyToFile(const std::string& targetName) {
  if (!IsOpen || !File) return;
  MakeHeldWrites();
  if (const std::int32_t result = FileList().CopyToFile(File, HandleId, targetName, InMemory); result < 0)
    Raise(static_cast<std::uint16_t>(-result));
}

void TFileHandler::CopyFromFile(const std::string& sourceName) {
  if (!IsOpen || !File) return;
  MakeHeldWrites();
  if (const std::int32_t result = FileList().CopyFromFile(File, HandleId, sourceName, InMemory); result < 0)
    Raise(static_cast<std::uint16_t>(-result));
}

std::int64_t TFileHandler::ReadBuffer(void* buffer, std::int64_t length, bool allowShort) {
  if (!File) Raise(KORVEL_READERR);
  MakeHeldWrites();
  const std::int64_t count = File->Read(HandleId, buffer, length);
  // allowShort excuses a short count, never a negative one.
  if (count < 0 || (count < length && !allowShort)) Raise(KORVEL_READERR);
  return count;
}

void TFileHandler::WriteBuffer(const void* buffer, std::int64_t length) {
  if (!File) Raise(KORVEL_WRITEERR);
  if (Journal && length >= 0) {
    // An empty write is a truncation and is not held. Neither is a guarded one, since the guard
    // must read the old bytes at the moment they are replaced.
    if (length > 0 && !Guarded && Journal->Batching() && (Table == nullptr || Table->JournalsWrites())) {
      TAccessScope access(*this);
      // Nothing is written yet, so the position is moved by hand as the write would have done: 20
      // bytes at 100 leave it at 120, where the next sequential write belongs.
      const std::int64_t position = File->Seek(HandleId, soCurrent, 0);
      if (position < 0 || File->Seek(HandleId, soBeginning, position + length) != position + length)
        Raise(KORVEL_WRITEERR);
      Journal->Hold(*this, position, buffer, length);
      return;
    }
    // A write that is not held must not overtake those that are.
    MakeHeldWrites();
  }
  // This has to precede the write, after which the old bytes are gone.
  if ((Guarded || Journal) && length >= 0) KeepOverwritten(length, static_cast<const std::uint8_t*>(buffer));
  if (File->Write(HandleId, buffer, length) < length || length < 0) Raise(KORVEL_WRITEERR);
}

// Works out one range from the current position that covers what the guard and the journal need,
// reads it once and hands each its share. The position is put back afterwards, because the caller
// writes there next.
void TFileHandler::KeepOverwritten(std::int64_t length, const std::uint8_t* buffer) {
  TAccessScope access(*this);
  const std::int64_t position = File->Seek(HandleId, soCurrent, 0);
  if (position < 0) Raise(KORVEL_WRITEERR);
  std::int64_t end = position;
  std::int64_t sizeNow = -1;  // the file's size, when asked for in this call
  // Bytes beyond GuardSize need no copy, as the undo cuts them off. With GuardSize 1000, 200 bytes
  // written at 900 keep only 900 to 1000, while a truncation at 300 keeps 300 to 1000.
  if (Guarded) {
    // The size is asked at the first write: a write-out leaves most files untouched.
    if (GuardSize < 0) sizeNow = GuardSize = File->GetSize();
    // A truncation overwrites everything behind it.
    end = std::max(end, std::min(length == 0 ? GuardSize : position + length, GuardSize));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> journaled;
  if (Journal && (Table == nullptr || Table->JournalsWrites()))
    journaled = Journal->Needed(JournalFileNo, *File, position, length, sizeNow);
  for (const auto& part : journaled) end = std::max(end, part.second);
  if (end <= position) {
    // Still needed with nothing to read: what the journal has pending goes out before the caller's
    // write.
    if (Journal) Journal->WritePending();
    return;
  }
  // One read serves both keepers.
  std::vector<std::uint8_t> bytes(std::size_t(end - position));
  const std::int64_t read = File->Read(HandleId, bytes.data(), end - position);
  if (File->Seek(HandleId, soBeginning, position) != position || read != end - position) Raise(KORVEL_WRITEERR);
  // The journal gets old and new bytes together when there are new ones; a truncation has none, so
  // its parts are kept whole.
  if (!journaled.empty() && buffer != nullptr && length > 0) {
    Journal->KeepChanged(JournalFileNo, position, bytes.data(), buffer, journaled);
  } else {
    for (const auto& part : journaled)
      Journal->Keep(JournalFileNo, part.first, bytes.data() + (part.first - position), part.second - part.first);
  }
  if (Journal) Journal->WritePending();
  // The journal may have widened the read, so the guard's copy is cut back. For 50 bytes written
  // at 100 and a journal range of 100 to 200, 100 bytes were read and the guard keeps 50. The
  // journal is served first because the buffer is moved away here.
  if (Guarded && GuardSize > position) {
    bytes.resize(std::size_t(std::min(end, length == 0 ? GuardSize : std::min(position + length, GuardSize)) - position));
    Overwritten.push_back({position, std::move(bytes)});
  }
}

void TFileHandler::BeginWriteGuard() {
  // An undo that failed earlier is tried again first, since a new guard clears the bytes it needs.
  if (UndoPending && !UndoWrites()) Raise(KORVEL_WRITEERR);
  if (!File) return;
  // Below zero means no write has come under this guard yet, which UndoWrites takes as nothing to
  // undo.
  GuardSize = -1;
  Overwritten.clear();
  Guarded = true;
}

// Accepts the writes made under the guard: without the kept bytes they can no longer be undone
// here.
void TFileHandler::EndWriteGuard() {
  Guarded = false;
  Overwritten.clear();
}

bool TFileHandler::UndoWrites() {
  Guarded = false;
  if (!File || GuardSize < 0) return !(UndoPending = false);
  TAccessScope access(*this);
  bool undone = true;
  // Newest first, so that a range overwritten twice, from A to B to C, goes back to B and then to
  // A. The writes go straight to File, past the guard and the journal.
  for (auto kept = Overwritten.rbegin(); undone && kept != Overwritten.rend(); ++kept) {
    const std::int64_t size = std::int64_t(kept->Bytes.size());
    undone = File->Seek(HandleId, soBeginning, kept->Offset) == kept->Offset &&
             File->Write(HandleId, kept->Bytes.data(), size) == size;
  }
  // An empty write at GuardSize cuts off whatever the guarded writes appended.
  if (undone && File->GetSize() > GuardSize)
    undone = File->Seek(HandleId, soBeginning, GuardSize) == GuardSize && File->Write(HandleId, nullptr, 0) == 0;
  // After a failure the kept bytes stay, so BeginWriteGuard or CloseFile can try again.
  UndoPending = !undone;
  if (undone) Overwritten.clear();
  return undone;
}

void TFileHandler::FlushFile() {
  // Writes still held would otherwise be missed by the flush.
  MakeHeldWrites();
  if (File && !File->Flush()) Raise(KORVEL_WRITEERR);
}

std::int64_t TFileHandler::Seek(TSeekOrigin origin, std::int64_t offset) {
  // Only the end depends on the file's size, which held writes may still change.
  if (origin == soEnd) MakeHeldWrites();
  return File ? File->Seek(HandleId, origin, offset) : 0;
}

std::int64_t TFileHandler::GetSize() {
  MakeHeldWrites();
  return File ? File->GetSize() : 0;
}

bool TFileHandler::LockRegion(std::uint64_t length, std::uint64_t offset) {
  return File && File->LockRegion(length, offset);
}

bool TFileHandler::LockRegionUntil(std::uint64_t length, std::uint64_t offset,
                                   std::chrono::steady_clock::time_point deadline) {
  return File && File->LockRegionUntil(length, offset, deadline);
}

bool TFileHandler::UnlockRegion(std::uint64_t length, std::uint64_t offset) {
  return File && File->UnlockRegion(length, offset);
}

bool TFileHandler::UnlockRegions(std::span<const std::uint64_t> offsets, std::uint64_t length) {
  return File && File->UnlockRegions(offsets, length);
}

bool TFileHandler::FileExists() const { return FileList().FileExists(FileName, InMemory); }

void TFileHandler::BeginAccess() {
  if (File) File->Enter();
}

void TFileHandler::EndAccess() {
  if (File) File->Leave();
}

std::int64_t TFileHandler::ReadAt(std::int64_t offset, void* buffer, std::int64_t length, bool allowShort) {
  TAccessScope access(*this);
  if (File && Seek(soBeginning, offset) != offset) Raise(KORVEL_READERR);
  return ReadBuffer(buffer, length, allowShort);
}

std::int64_t TFileHandler::ReadHead(void* buffer, std::int64_t length, bool allowShort) {
  MakeHeldWrites();
  // Tries the file's own way of reading its start, which needs no seek through the handle; if that
  // declines, ReadAt does the work and judges short reads.
  if (File && length > 0 && File->ReadHead(buffer, std::size_t(length))) return length;
  return ReadAt(0, buffer, length, allowShort);
}

void TFileHandler::WriteAt(std::int64_t offset, const void* buffer, std::int64_t length) {
  // Held across both steps so that no other user of the file's lock comes between the seek and the
  // write. With length 0 the offset becomes the end of the file.
  TAccessScope access(*this);
  if (File && Seek(soBeginning, offset) != offset) Raise(KORVEL_WRITEERR);
  WriteBuffer(buffer, length);
}

}  // namespace korvel::storage
