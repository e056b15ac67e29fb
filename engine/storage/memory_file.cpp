/*
 * Keeps a file's content in one heap buffer and serves reads, writes, seeks and region locks from
 * it. Size is where the content ends, while Capacity_ is how much is allocated, so the two move
 * separately. Each open handle has its own position, which Seek sets and Read and Write advance.
 * File operations first ask Admit, which can refuse them or shorten a transfer. The public methods
 * here take Lock, which guards the buffer, the handles and the held regions alike.
 */
#include "engine/storage/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/errors/os_error.h"

namespace korvel::storage {
namespace {
constexpr std::int64_t CapacityStep = 4096;
}  // namespace

TMemoryFile::TMemoryFile(std::string fileName) : TAbstractFile(std::move(fileName)) {}

// Callers hold Lock. On false the old buffer and Capacity_ are unchanged, so the content survives
// a failed growth.
bool TMemoryFile::SetCapacity(std::int64_t capacity) {
  if (capacity < 1) {
    Buffer.reset();
    Capacity_ = 0;
    return true;
  }
  if (capacity <= Capacity_) return true;
  // Whole steps, and at least half again the old capacity, so that appending page by page
  // copies the buffer a logarithmic number of times rather than once per page.
  std::int64_t wanted = std::max(capacity, Capacity_ + Capacity_ / 2);
  if (wanted > INT64_MAX - CapacityStep) return false;
  // Rounds up to a whole step: with 4096 allocated and 5000 asked, wanted is 6144 and becomes
  // 8192.
  wanted = (wanted + CapacityStep - 1) / CapacityStep * CapacityStep;
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(wanted)]);
  if (!grown) return false;
  if (Capacity_ > 0) std::memcpy(grown.get(), Buffer.get(), static_cast<std::size_t>(Capacity_));
  std::memset(grown.get() + Capacity_, 0, static_cast<std::size_t>(wanted - Capacity_));
  Buffer = std::move(grown);
  Capacity_ = wanted;
  return true;
}

std::int64_t TMemoryFile::GetSize() {
  std::lock_guard guard(Lock);
  return Size;
}

std::int64_t TMemoryFile::CreateHandle() {
  std::lock_guard guard(Lock);
  // A refusal arrives as a negated system error number; it is mapped as a positive one and negated
  // again, so callers tell it from a handle by its sign.
  if (const std::int64_t admitted = Admit(fopCreate); admitted < 0) return -MapOSError(int(-admitted));
  SetCapacity(0);
  Size = 0;
  return AddHandle();
}

std::int64_t TMemoryFile::OpenHandle() {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopOpen); admitted < 0) return -MapOSError(int(-admitted));
  return AddHandle();
}

bool TMemoryFile::CloseHandle(std::uint32_t handleId) {
  std::lock_guard guard(Lock);
  return RemoveHandle(handleId);
}

std::int32_t TMemoryFile::Rename(const std::string& newName) {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopRename); admitted < 0) return -MapOSError(int(-admitted));
  FileName_ = newName;
  return 0;
}

std::int32_t TMemoryFile::Delete() {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopDelete); admitted < 0) return -MapOSError(int(-admitted));
  SetCapacity(0);
  Size = 0;
  return 0;
}

std::int64_t TMemoryFile::Read(std::uint32_t handleId, void* buffer, std::int64_t length) {
  std::lock_guard guard(Lock);
  THandleEntry* handle = HandleEntry(handleId);
  if (!handle || length <= 0) return 0;
  const std::int64_t position = handle->Position;
  // Seek stores positions unchecked, so one outside the content is met here and reads as nothing.
  if (position < 0 || position > Size) return 0;
  if (const std::int64_t admitted = Admit(fopRead, position, length); admitted < length) {
    if (admitted < 0) return -1;
    length = admitted;
  }
  const std::int64_t count = std::min(length, Size - position);
  if (count > 0) std::memcpy(buffer, Buffer.get() + position, static_cast<std::size_t>(count));
  handle->Position = position + count;
  return count;
}

std::int64_t TMemoryFile::Write(std::uint32_t handleId, const void* buffer, std::int64_t length) {
  std::lock_guard guard(Lock);
  THandleEntry* handle = HandleEntry(handleId);
  if (!handle || length < 0) return 0;
  const std::int64_t position = handle->Position;
  if (position < 0) return -1;
  if (const std::int64_t admitted = Admit(fopWrite, position, length); admitted < length || admitted < 0) {
    if (admitted < 0) return -1;
    length = admitted;
    // Must return before the branch below, where a length of 0 cuts the file at the position.
    if (length == 0) return 0;  // nothing written: not a truncation
  }
  // A write of no bytes sets the end of the file to the handle's position. Cutting at 0 frees the
  // buffer; cutting elsewhere keeps its capacity.
  if (length == 0) {
    if (position == 0) {
      SetCapacity(0);
    } else if (!SetCapacity(position)) {
      return -1;
    }
    Size = position;
    return 0;
  }
  // The first test keeps the sum from overflowing before SetCapacity sees it.
  if (position > INT64_MAX - length || !SetCapacity(position + length)) return -1;
  // Bytes left beyond the end by an earlier truncation must not come back inside a gap.
  if (position > Size) std::memset(Buffer.get() + Size, 0, static_cast<std::size_t>(position - Size));
  std::memcpy(Buffer.get() + position, buffer, static_cast<std::size_t>(length));
  // Overwriting inside the content never shortens it: 10 bytes at 20 in a file of 100 leave Size
  // at 100.
  Size = std::max(Size, position + length);
  handle->Position = position + length;
  return length;
}

std::int64_t TMemoryFile::Seek(std::uint32_t handleId, TSeekOrigin origin, std::int64_t offset) {
  std::lock_guard guard(Lock);
  THandleEntry* handle = HandleEntry(handleId);
  if (!handle) return -1;
  switch (origin) {
    case soBeginning: handle->Position = offset; break;
    case soCurrent: handle->Position += offset; break;
    case soEnd: handle->Position = Size + offset; break;
  }
  return handle->Position;
}

bool TMemoryFile::LockRegion(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(Lock);
  // Never waits: an overlap is refused at once. Test and entry share one guard, so two callers
  // cannot both get the region.
  if (OverlapsHeldLock(length, offset)) return false;
  AddHeldLock(length, offset);
  return true;
}

bool TMemoryFile::UnlockRegion(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(Lock);
  return RemoveHeldLock(length, offset);
}

}  // namespace korvel::storage
