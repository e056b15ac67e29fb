#pragma once
// A disk file. All handles of one file object share one descriptor and one position, so
// byte-range locks taken by two tables of one process contend exactly as between two processes.
//
// Linux mapping:
// - Transfers are pread/pwrite at the shared position kept here: one system call each.
// - Byte-range locks are open file description locks (F_OFD_SETLK; write locks, read locks on
//   a read-only descriptor, which cannot hold write locks), plus the object's own list of held
//   ranges, because the locks of one description never conflict with each other while the
//   engine needs an overlapping request through the same file object refused.
// - Share modes are emulated on ShareModeByte, outside every range the locking protocol uses:
//   a shared open holds a read lock on it, an exclusive open a write lock. A read-only
//   descriptor cannot take the write lock, so its exclusive open holds read locks on both
//   ShareModeByte and ReadOnlyExclusiveByte and makes sure no other description holds
//   ShareModeByte; a shared open makes sure no other description holds ReadOnlyExclusiveByte.
//   A refused lock is a sharing violation (KORVEL_OSEACCES).
// - "\" in names is "/"; a name that differs from the one on disk only in letter case finds it.
// - A file without write permission for this user (or without any write bit) carries the
//   read-only attribute.
// - A temporary file is unlinked once open, so it vanishes with its descriptor.
// - The change checks read the headers through a shared read-only mapping of the file's first
//   page (the system's file cache, so it shows every program's writes): every read operation of
//   a shared table makes them, and a copy from memory costs no system call.

#include "engine/storage/abstract_file.h"

namespace korvel::storage {

//! The reserved bytes of the share-mode emulation, far beyond the lock regions below 2^32.
inline constexpr std::uint64_t ShareModeByte = 0x7FFF'FFFF'FFFF'FF00ull;
inline constexpr std::uint64_t ReadOnlyExclusiveByte = ShareModeByte + 1;

class TPhysicalFile final : public TAbstractFile {
public:
  explicit TPhysicalFile(std::string fileName);
  ~TPhysicalFile() override;

  bool IsInMemory() const override { return false; }
  std::int64_t GetSize() override;
  std::int64_t CreateHandle() override;
  std::int64_t OpenHandle() override;
  bool CloseHandle(std::uint32_t handleId) override;
  std::int32_t Rename(const std::string& newName) override;
  std::int32_t Delete() override;
  std::int64_t Read(std::uint32_t handleId, void* buffer, std::int64_t length) override;
  std::int64_t Write(std::uint32_t handleId, const void* buffer, std::int64_t length) override;
  bool Flush() override;
  std::int64_t Seek(std::uint32_t handleId, TSeekOrigin origin, std::int64_t offset) override;
  bool LockRegion(std::uint64_t length, std::uint64_t offset) override;
  bool UnlockRegion(std::uint64_t length, std::uint64_t offset) override;
  bool LockRegionUntil(std::uint64_t length, std::uint64_t offset,
                       std::chrono::steady_clock::time_point deadline) override;
  bool ReadHead(void* buffer, std::size_t length) override;

protected:
  void ReleaseSpan(std::uint64_t length, std::uint64_t offset) override;

private:
  //! The path on disk: trimmed, "\" turned into "/", letter case matched to an existing file.
  std::string DiskPath() const;
  //! Takes the share-mode locks of this open on `fd`: 0 or a negated code.
  std::int32_t TakeShareLock(int fd, bool writable) const;
  void CloseDescriptor();

  int OSHandle = -1;
  bool Writable = false;
  std::int64_t SystemPosition = 0;  // the one position every handle shares
};

//! The name with "\" turned into "/" and every component that does not exist as written
//! replaced by an existing entry of its directory whose name differs only in letter case.
//! Components with no such entry (a new file) stay as given.
std::string ResolveDiskPath(const std::string& name);

//! True if a regular file (not a directory) of that name exists (letter case ignored).
bool DiskFileExists(const std::string& name);

//! True if the file at `path` must be treated as carrying the read-only attribute.
bool HasReadOnlyAttribute(const std::string& path);

//! The size of the file at exactly `path` ("\" as "/", letter case as given), -1 when there
//! is none: one system call, for checks made on every lock taken.
std::int64_t DiskFileSize(const std::string& path);

//! Flushes the directory that holds `path`, so that a file made there survives a power loss.
bool SyncDirectoryOf(const std::string& path);

}  // namespace korvel::storage
