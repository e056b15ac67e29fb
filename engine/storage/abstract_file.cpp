/*
 * Keeps the shared state of a file object: its handles, the byte ranges locked through it, and the
 * waiting for a range that is refused. Reading, writing and the actual locking are left to derived
 * classes. LockRegionUntil retries LockRegion and sleeps on Released, which is signalled when
 * ranges leave the list. The held-range helpers take no lock themselves, so their callers must
 * hold Lock. Admit lets an installed fault hook shorten or fail an operation.
 */
#include "engine/storage/abstract_file.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "engine/storage/lock_wait.h"

namespace korvel::storage {

namespace {
std::atomic<TFileFaultHook*> FaultHook{nullptr};
}  // namespace

// Only the pointer is stored, so the hook has to live until another one, or null, replaces it.
void SetFileFaultHook(TFileFaultHook* hook) { FaultHook.store(hook); }

TFileFaultHook* FileFaultHook() { return FaultHook.load(std::memory_order_relaxed); }

std::int64_t TAbstractFile::Admit(TFileOperation operation, std::int64_t position, std::int64_t length) {
  TFileFaultHook* hook = FileFaultHook();
  if (!hook) return length;
  const bool transfer = operation == fopRead || operation == fopWrite;
  return hook->Admit(*this, operation, position, length, transfer ? GetSize() : 0);
}

TAbstractFile::TAbstractFile(std::string fileName) : FileName_(std::move(fileName)) {}

TAbstractFile::~TAbstractFile() = default;

int TAbstractFile::FindHandle(std::uint32_t handleId) const {
  std::lock_guard guard(Lock);
  for (std::size_t i = 0; i < Handles.size(); ++i)
    if (Handles[i].HandleId == handleId) return static_cast<int>(i);
  return -1;
}

std::uint32_t TAbstractFile::AddHandle() {
  std::lock_guard guard(Lock);
  // The counter is raised first, so the first id is 1, and a closed handle's id does not come back
  // unless the 32-bit counter wraps.
  Handles.push_back({++NextHandleId, 0});
  return NextHandleId;
}

bool TAbstractFile::RemoveHandle(std::uint32_t handleId) {
  std::lock_guard guard(Lock);
  auto it = std::find_if(Handles.begin(), Handles.end(),
                         [handleId](const THandleEntry& entry) { return entry.HandleId == handleId; });
  if (it == Handles.end()) return false;
  Handles.erase(it);
  return true;
}

namespace {

//! The first held range (by descending start) that starts at or below `offset`.
template <typename TLocks>
auto FirstAtOrBelow(TLocks& locks, std::uint64_t offset) {
  // With starts 300, 200 and 100, offset 250 gives the entry at 200 and offset 50 gives the end.
  // The result is also where AddHeldLock must insert to keep the order.
  return std::lower_bound(locks.begin(), locks.end(), offset,
                          [](const auto& held, std::uint64_t at) { return held.Start > at; });
}

}  // namespace

bool TAbstractFile::OverlapsHeldLock(std::uint64_t length, std::uint64_t offset) const {
  // Ends are inclusive: offset 100 with length 10 ends at 109, so a range held from 110 does not
  // overlap.
  const std::uint64_t end = offset + length - 1;
  auto overlaps = [&](const THeldLock& held) {
    const std::uint64_t heldEnd = held.Start + held.Length - 1;
    return (held.Start <= offset && heldEnd >= offset) || (offset <= held.Start && end >= held.Start);
  };
  // The held ranges are disjoint: only the last one starting at or below the offset can
  // contain it, and only the first one starting above it can start inside the range.
  auto below = FirstAtOrBelow(Locks, offset);
  if (below != Locks.end() && overlaps(*below)) return true;
  return below != Locks.begin() && overlaps(*std::prev(below));
}

void TAbstractFile::AddHeldLock(std::uint64_t length, std::uint64_t offset) {
  Locks.insert(FirstAtOrBelow(Locks, offset), {offset, length});
}

bool TAbstractFile::RemoveHeldLock(std::uint64_t length, std::uint64_t offset) {
  auto it = FirstAtOrBelow(Locks, offset);
  if (it == Locks.end() || it->Start != offset || it->Length != length) return false;
  Locks.erase(it);
  Released.notify_all();
  return true;
}

void TAbstractFile::ClearHeldLocks() {
  Locks.clear();
  Released.notify_all();
}

bool TAbstractFile::AwaitRelease(std::unique_lock<std::recursive_mutex>& guard,
                                 std::chrono::steady_clock::time_point deadline) {
  // The wait gives up one level of the recursive mutex; a second level would keep the releasing
  // thread out. It may also wake without a release, so the caller has to try the range again.
  return Released.wait_until(guard, deadline) == std::cv_status::no_timeout;
}

bool TAbstractFile::LockRegionUntil(std::uint64_t length, std::uint64_t offset,
                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(Lock);
  TLockWaitCounters& counters = LockWaitCounters();
  for (;;) {
    counters.Attempts.fetch_add(1, std::memory_order_relaxed);
    if (LockRegion(length, offset)) return true;
    // Refused for another reason than a holder of this process: nothing here will change that.
    if (!OverlapsHeldLock(length, offset)) return false;
    counters.Waits.fetch_add(1, std::memory_order_relaxed);
    // One last attempt at the deadline catches a range freed just as the time ran out.
    if (!AwaitRelease(guard, deadline)) return LockRegion(length, offset);
  }
}

bool TAbstractFile::UnlockRegions(std::span<const std::uint64_t> offsets, std::uint64_t length) {
  std::lock_guard guard(Lock);
  bool allHeld = true;
  // Ranges are marked first and removed at the end, so positions in the list stay valid and an
  // offset given twice still counts as held.
  std::vector<bool> releasing(Locks.size(), false);
  for (const std::uint64_t offset : offsets) {
    auto it = FirstAtOrBelow(Locks, offset);
    if (it == Locks.end() || it->Start != offset || it->Length != length) {
      allHeld = false;
      continue;
    }
    releasing[std::size_t(it - Locks.begin())] = true;
  }
  // Neighbours in the list (by descending start) have no other held range between them, so
  // the span from the lower one's start to the higher one's end holds nothing else of ours.
  for (std::size_t i = 0; i < Locks.size();) {
    if (!releasing[i]) {
      ++i;
      continue;
    }
    // With one-byte ranges held at 12, 11, 10 and 5, releasing the first three gives low = 10 and
    // a length of 12 + 1 - 10 = 3 in a single call.
    std::size_t last = i;
    while (last + 1 < Locks.size() && releasing[last + 1]) ++last;
    const std::uint64_t low = Locks[last].Start;
    ReleaseSpan(Locks[i].Start + Locks[i].Length - low, low);
    i = last + 1;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < Locks.size(); ++i)
    if (!releasing[i]) Locks[kept++] = Locks[i];
  Locks.resize(kept);
  Released.notify_all();
  return allHeld;
}

THandleEntry* TAbstractFile::HandleEntry(std::uint32_t handleId) {
  for (THandleEntry& entry : Handles)
    if (entry.HandleId == handleId) return &entry;
  return nullptr;
}

}  // namespace korvel::storage
