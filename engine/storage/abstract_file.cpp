#include "engine/storage/abstract_file.h"

#include <algorithm>
#include <iterator>

namespace korvel::storage {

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

bool TAbstractFile::OverlapsHeldLock(std::uint64_t length, std::uint64_t offset) const {
  const std::uint64_t end = offset + length - 1;
  // The held ranges are disjoint: only the last one starting at or before the offset can
  // contain it, and only the first one starting at or after it can start inside the range.
  auto after = Locks.lower_bound(offset);
  if (after != Locks.begin()) {
    const auto& [start, held] = *std::prev(after);
    if (start + held - 1 >= offset) return true;
  }
  return after != Locks.end() && end >= after->first;
}

void TAbstractFile::AddHeldLock(std::uint64_t length, std::uint64_t offset) { Locks.emplace(offset, length); }

bool TAbstractFile::RemoveHeldLock(std::uint64_t length, std::uint64_t offset) {
  auto it = Locks.find(offset);
  if (it == Locks.end() || it->second != length) return false;
  Locks.erase(it);
  return true;
}

THandleEntry* TAbstractFile::HandleEntry(std::uint32_t handleId) {
  for (THandleEntry& entry : Handles)
    if (entry.HandleId == handleId) return &entry;
  return nullptr;
}

}  // namespace korvel::storage
