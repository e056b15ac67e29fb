#pragma once
// A disk file. All handles of one file object share one descriptor, so byte-range locks taken
// by two tables of one process contend exactly as between two processes.
//
// Linux mapping:
// - Byte-range locks are open file description locks (F_OFD_SETLK, write locks), plus the
//   object's own list of held ranges, because locks of one description never conflict with
//   each other while the engine needs an overlapping request through the same handle refused.
// - Share modes are emulated on ShareModeByte, outside every range the locking protocol uses:
//   a shared open holds a read lock on it, an exclusive open a write lock. A refused lock is a
//   sharing violation (KORVEL_OSEACCES).
// - "\" in names is "/"; a name that differs from the one on disk only in letter case finds it.
// - A temporary file is unlinked once open, so it vanishes with its descriptor.

#include "engine/storage/abstract_file.h"

namespace korvel::storage {

//! The reserved byte of the share-mode emulation, far beyond the lock regions below 2^32.
inline constexpr std::uint64_t ShareModeByte = 0x7FFF'FFFF'FFFF'FF00ull;

class TPhysicalFile final : public TAbstractFile {
public:
  explicit TPhysicalFile(std::string fileName);
  ~TPhysicalFile() override;

  bool IsInMemory() const override { return false; }
  std::int64_t GetSize() override;
  std::int64_t CreateHandle() override;
  std::int64_t OpenHandle() override;
  void CloseHandle(std::uint32_t handleId) override;
  std::int32_t Rename(const std::string& newName) override;
  std::int32_t Delete() override;
  std::int64_t Read(std::uint32_t handleId, void* buffer, std::int64_t length) override;
  std::int64_t Write(std::uint32_t handleId, const void* buffer, std::int64_t length) override;
  bool Flush() override;
  std::int64_t Seek(std::uint32_t handleId, TSeekOrigin origin, std::int64_t offset) override;
  bool LockRegion(std::uint64_t length, std::uint64_t offset) override;
  bool UnlockRegion(std::uint64_t length, std::uint64_t offset) override;

private:
  int OSHandle = -1;
  std::int64_t SystemPosition = 0;  // the one position every handle shares
};

//! The name with "\" turned into "/" and, when a file of that name does not exist but one
//! whose name differs only in letter case does (in the same directory), that file's path.
std::string ResolveDiskPath(const std::string& name);

}  // namespace korvel::storage
