#include "engine/storage/abstract_file.h"

#include <algorithm>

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
  for (const TLockEntry& entry : Locks) {
    if (entry.Start <= offset && entry.End >= offset) return true;
    if (offset <= entry.Start && end >= entry.Start) return true;
  }
  return false;
}

void TAbstractFile::AddHeldLock(std::uint64_t length, std::uint64_t offset) {
  Locks.push_back({offset, offset + length - 1, length});
}

bool TAbstractFile::RemoveHeldLock(std::uint64_t length, std::uint64_t offset) {
  auto it = std::find_if(Locks.begin(), Locks.end(), [&](const TLockEntry& entry) {
    return entry.Start == offset && entry.Length == length;
  });
  if (it == Locks.end()) return false;
  Locks.erase(it);
  return true;
}

THandleEntry* TAbstractFile::HandleEntry(std::uint32_t handleId) {
  for (THandleEntry& entry : Handles)
    if (entry.HandleId == handleId) return &entry;
  return nullptr;
}

}  // namespace korvel::storage
