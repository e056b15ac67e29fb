#include "engine/storage/physical_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/errors/os_error.h"
#include "engine/storage/lock_wait.h"
#include "engine/values/names.h"

namespace korvel::storage {
namespace {

// Transfers above this are split; the kernel moves at most about 2 GB per call anyway.
constexpr std::int64_t MaxTransfer = std::int64_t{1} << 30;

// Moves `length` bytes in calls of at most MaxTransfer, going on after an interruption or a
// partial transfer; the bytes moved, or -1 when the first call fails.
template <typename F>
std::int64_t TransferAll(std::int64_t length, F&& call) {
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t count = call(done, static_cast<std::size_t>(std::min(length - done, MaxTransfer)));
    if (count < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (count == 0) break;
    done += count;
  }
  return done;
}

bool FitsLockRange(std::uint64_t length, std::uint64_t offset) {
  return length > 0 && offset <= static_cast<std::uint64_t>(INT64_MAX) &&
         length <= static_cast<std::uint64_t>(INT64_MAX) - offset;
}

int SetLock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

//! True if another open file description holds any lock on the byte (or the query fails).
bool HeldElsewhere(int fd, std::uint64_t offset) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

//! True if `path` still names the file open on `fd`. An open is two steps, the open and its
//! share lock; a whole-table operation that unlinks or renames the file under its own hold in
//! between leaves the first step with a file that is no longer the table's.
bool StillNamed(int fd, const std::string& path) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

//! How often an open whose file was replaced under its name tries the new one.
constexpr int ReplacedRetries = 3;

std::int32_t LockFailure() {
  return errno == EAGAIN || errno == EACCES ? -KORVEL_OSEACCES : -MapOSError();
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

//! The entry of `directory` whose name equals `name` without regard to letter case; the
//! smallest such name when there are several, so that the choice does not depend on the
//! order of the directory.
std::string FindCaseVariant(const std::string& directory, const std::string& name) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) return {};
  std::string best;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view candidate(entry->d_name);
    if (SameText(candidate, name) && (best.empty() || candidate < best)) best = candidate;
  }
  ::closedir(dir);
  return best;
}

}  // namespace

std::string ResolveDiskPath(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || Exists(path)) return path;
  std::string resolved;
  std::size_t start = 0;
  if (path[0] == '/') {
    resolved = "/";
    start = 1;
  }
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    const bool last = end == path.size();
    if (!component.empty()) {
      std::string candidate = resolved + component;
      if (component != "." && component != ".." && !Exists(candidate)) {
        std::string variant = FindCaseVariant(resolved, component);
        if (variant.empty()) return resolved + path.substr(start);  // the rest is new
        candidate = resolved + variant;
      }
      resolved = candidate;
      if (!last) resolved += '/';
    }
    start = end + 1;
  }
  return resolved;
}

namespace {

// Stats the file `name` names, resolving letter case as ResolveDiskPath does; `path` receives
// the resolved path. A name that exists as spelled needs no resolution (its last component
// then exists too), which spares the resolution's own look-up on every open.
bool StatDiskPath(const std::string& name, std::string& path, struct stat& info) {
  path = TrimBlanks(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty() && ::stat(path.c_str(), &info) == 0) return true;
  path = ResolveDiskPath(path);
  return ::stat(path.c_str(), &info) == 0;
}

bool HasReadOnlyAttribute(const std::string& path, const struct stat& info) {
  // Root may write anything, yet a file stripped of every write bit is plainly meant to be
  // read-only; a read-only mount fails access() for root too.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  return ::access(path.c_str(), W_OK) != 0;
}

}  // namespace

bool DiskFileExists(const std::string& name) {
  std::string path;
  struct stat info;
  return StatDiskPath(name, path, info) && S_ISREG(info.st_mode);
}

bool HasReadOnlyAttribute(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return ::access(path.c_str(), W_OK) != 0;
  return HasReadOnlyAttribute(path, info);
}

std::int64_t DiskFileSize(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), '\\', '/');
  struct stat info;
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

bool SyncDirectoryOf(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), '\\', '/');
  const std::size_t slash = name.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

TPhysicalFile::TPhysicalFile(std::string fileName) : TAbstractFile(std::move(fileName)) {}

TPhysicalFile::~TPhysicalFile() { CloseDescriptor(); }

std::string TPhysicalFile::DiskPath() const { return ResolveDiskPath(TrimBlanks(FileName_)); }

bool TPhysicalFile::ReadHead(void* buffer, std::size_t length) {
  std::lock_guard guard(Lock);
  // Under a fault hook every read is a read it is asked about.
  if (OSHandle < 0 || length == 0 || FileFaultHook()) return false;
  // One positioned read, never a mapping: another program may cut the file at any time, and a
  // mapped page past the new end faults when touched. A short read leaves the caller to read
  // the bytes itself and report what is missing.
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const std::int64_t done = TransferAll(std::int64_t(length), [&](std::int64_t at, std::size_t count) {
    return ::pread(OSHandle, bytes + at, count, at);
  });
  return done == std::int64_t(length);
}

void TPhysicalFile::CloseDescriptor() {
  if (OSHandle >= 0) ::close(OSHandle);  // releases every lock of the description
  OSHandle = -1;
  Writable = false;
  ClearHeldLocks();
}

std::int32_t TPhysicalFile::TakeShareLock(int fd, bool writable) const {
  if (Exclusive && writable) return SetLock(fd, F_WRLCK, ShareModeByte, 1) == 0 ? 0 : LockFailure();
  if (SetLock(fd, F_RDLCK, ShareModeByte, 1) != 0) return LockFailure();
  if (Exclusive) {
    // Each side takes its own lock before it looks for the other's, so of two racing opens at
    // least one sees the other.
    if (SetLock(fd, F_RDLCK, ReadOnlyExclusiveByte, 1) != 0) return LockFailure();
    if (HeldElsewhere(fd, ShareModeByte)) return -KORVEL_OSEACCES;
  } else if (HeldElsewhere(fd, ReadOnlyExclusiveByte)) {
    return -KORVEL_OSEACCES;
  }
  return 0;
}

std::int64_t TPhysicalFile::GetSize() {
  std::lock_guard guard(Lock);
  struct stat info;
  if (OSHandle < 0 || ::fstat(OSHandle, &info) != 0) return 0;
  return info.st_size;
}

std::int64_t TPhysicalFile::CreateHandle() {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopCreate); admitted < 0) return -MapOSError(int(-admitted));
  CloseDescriptor();
  Handles.clear();
  ReadOnly = false;
  ReadOnlyAttribute = false;
  Exclusive = true;  // a created file is never shared while its creating handle is open
  const std::string path = DiskPath();
  if (Exists(path) && HasReadOnlyAttribute(path)) return -KORVEL_OSEACCES;
  // No O_TRUNC: a file that another process holds open must keep its content, so it is cut
  // only after the exclusive lock is ours.
  // A link in the table's place is not followed: creating a table must not cut whatever file
  // the link points at, inside or outside the directory. Nor is a device or FIFO a table file.
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -MapOSError();
    struct stat created;
    if (::fstat(fd, &created) != 0 || !S_ISREG(created.st_mode)) {
      ::close(fd);
      return -KORVEL_OSEACCES;
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (std::int32_t refused = TakeShareLock(fd, true); refused < 0) {
      ::close(fd);
      return refused;
    }
    // A file unlinked or renamed away before the lock was ours would be made in vain.
    if (StillNamed(fd, path)) break;
    ::close(fd);
    if (attempt == ReplacedRetries) return -KORVEL_OSEACCES;
  }
  if (::ftruncate(fd, 0) != 0) {
    const std::int32_t failure = -MapOSError();
    ::close(fd);
    return failure;
  }
  // A temporary name left on disk would outlive every handle: refuse the file instead.
  if (Temporary && ::unlink(path.c_str()) != 0) {
    const std::int32_t failure = -MapOSError();
    ::close(fd);
    return failure;
  }
  OSHandle = fd;
  Writable = true;
  SystemPosition = 0;
  return AddHandle();
}

std::int64_t TPhysicalFile::OpenHandle() {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopOpen); admitted < 0) return -MapOSError(int(-admitted));
  if (OSHandle < 0) {
    std::string path;
    struct stat info;
    if (!StatDiskPath(FileName_, path, info)) return -MapOSError();
    ReadOnlyAttribute = HasReadOnlyAttribute(path, info);
    ReadOnly = ReadOnlyAttribute;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
      // Written only when it is no link; through one it is opened for reading at most.
      fd = ReadOnly ? -1 : ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -MapOSError();
        ReadOnly = true;
      }
      if (std::int32_t refused = TakeShareLock(fd, !ReadOnly); refused < 0) {
        ::close(fd);
        return refused;
      }
      // Deleted or renamed away meanwhile: the name is looked up again, and is gone, or names
      // the file made in its place.
      if (StillNamed(fd, path)) break;
      ::close(fd);
      if (attempt == ReplacedRetries) return -KORVEL_OSEACCES;
      if (!StatDiskPath(FileName_, path, info)) return -MapOSError();
      ReadOnlyAttribute = HasReadOnlyAttribute(path, info);
      ReadOnly = ReadOnlyAttribute;
    }
    if (Temporary && ::unlink(path.c_str()) != 0) {
      const std::int32_t failure = -MapOSError();
      ::close(fd);
      return failure;
    }
    OSHandle = fd;
    Writable = !ReadOnly;
    SystemPosition = 0;
  }
  return AddHandle();
}

bool TPhysicalFile::CloseHandle(std::uint32_t handleId) {
  std::lock_guard guard(Lock);
  if (!RemoveHandle(handleId)) return false;
  if (Handles.empty()) CloseDescriptor();
  return true;
}

std::int32_t TPhysicalFile::Rename(const std::string& newName) {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopRename); admitted < 0) return -MapOSError(int(-admitted));
  const std::string source = DiskPath();
  std::string target = TrimBlanks(newName);
  std::replace(target.begin(), target.end(), '\\', '/');
  // Like the platform's move, an existing target is never replaced; renaming a file to a
  // spelling that differs only in letter case is allowed.
  const std::string existing = ResolveDiskPath(target);
  struct stat from, to;
  if (::stat(source.c_str(), &from) != 0) return -MapOSError();
  if (::stat(existing.c_str(), &to) == 0 && (from.st_dev != to.st_dev || from.st_ino != to.st_ino))
    return -MapOSError(EEXIST);
  if (source != target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL) return -MapOSError();
      // A file system without no-replace renames: a hard link refuses an existing target too.
      if (::link(source.c_str(), target.c_str()) != 0) return -MapOSError();
      if (::unlink(source.c_str()) != 0) {
        // Half a move leaves the file under two names: take the new one back.
        const std::int32_t failure = -MapOSError();
        ::unlink(target.c_str());
        return failure;
      }
    }
  }
  FileName_ = newName;
  return 0;
}

std::int32_t TPhysicalFile::Delete() {
  std::lock_guard guard(Lock);
  if (const std::int64_t admitted = Admit(fopDelete); admitted < 0) return -MapOSError(int(-admitted));
  return ::unlink(DiskPath().c_str()) == 0 ? 0 : -MapOSError();
}

std::int64_t TPhysicalFile::Read(std::uint32_t handleId, void* buffer, std::int64_t length) {
  std::lock_guard guard(Lock);
  if (OSHandle < 0 || !HandleEntry(handleId) || length < 0) return -1;
  if (const std::int64_t admitted = Admit(fopRead, SystemPosition, length); admitted < length) {
    if (admitted < 0) {
      errno = int(-admitted);
      return -1;
    }
    length = admitted;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const std::int64_t done = TransferAll(length, [&](std::int64_t at, std::size_t count) {
    return ::pread(OSHandle, bytes + at, count, SystemPosition + at);
  });
  if (done > 0) SystemPosition += done;
  return done;
}

std::int64_t TPhysicalFile::Write(std::uint32_t handleId, const void* buffer, std::int64_t length) {
  std::lock_guard guard(Lock);
  if (OSHandle < 0 || !HandleEntry(handleId) || length < 0) return -1;
  if (const std::int64_t admitted = Admit(fopWrite, SystemPosition, length); admitted < length || admitted < 0) {
    if (admitted < 0) {
      errno = int(-admitted);
      return -1;
    }
    length = admitted;
    if (length == 0) return 0;  // nothing written: not a truncation
  }
  if (length == 0) {
    return ::ftruncate(OSHandle, SystemPosition) == 0 ? 0 : -1;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  const std::int64_t done = TransferAll(length, [&](std::int64_t at, std::size_t count) {
    return ::pwrite(OSHandle, bytes + at, count, SystemPosition + at);
  });
  if (done > 0) SystemPosition += done;
  return done;
}

bool TPhysicalFile::Flush() {
  std::lock_guard guard(Lock);
  if (Admit(fopFlush) < 0) return false;
  return OSHandle >= 0 && ::fdatasync(OSHandle) == 0;
}

std::int64_t TPhysicalFile::Seek(std::uint32_t /*handleId*/, TSeekOrigin origin, std::int64_t offset) {
  std::lock_guard guard(Lock);
  if (OSHandle < 0) return -1;
  std::int64_t base = 0;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = SystemPosition; break;
    case soEnd: base = GetSize(); break;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  SystemPosition = base + offset;
  return SystemPosition;
}

bool TPhysicalFile::LockRegion(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(Lock);
  if (OSHandle < 0 || !FitsLockRange(length, offset) || OverlapsHeldLock(length, offset)) return false;
  if (SetLock(OSHandle, Writable ? F_WRLCK : F_RDLCK, offset, length) != 0) return false;
  AddHeldLock(length, offset);
  return true;
}

bool TPhysicalFile::LockRegionUntil(std::uint64_t length, std::uint64_t offset,
                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(Lock);
  TLockWaitCounters& counters = LockWaitCounters();
  for (;;) {
    if (OSHandle < 0 || !FitsLockRange(length, offset)) return false;
    if (OverlapsHeldLock(length, offset)) {
      counters.Waits.fetch_add(1, std::memory_order_relaxed);
      if (!AwaitRelease(guard, deadline) && OverlapsHeldLock(length, offset)) return false;
      continue;
    }
    counters.Attempts.fetch_add(1, std::memory_order_relaxed);
    const short type = Writable ? F_WRLCK : F_RDLCK;
    if (SetLock(OSHandle, type, offset, length) == 0) {
      AddHeldLock(length, offset);
      return true;
    }
    if (errno != EAGAIN && errno != EACCES) return false;
    // Another program holds it. The range is listed while the system keeps us waiting, so that
    // no other table of this process locks inside it meanwhile: the locks of one description
    // never conflict, and the system would hand us the range around that table's lock. The
    // file's lock is not held, so that this process's holders can let go.
    AddHeldLock(length, offset);
    const int descriptor = OSHandle;
    guard.unlock();
    const bool granted = WaitForSystemLock(descriptor, type, offset, length, deadline);
    guard.lock();
    if (!granted) RemoveHeldLock(length, offset);
    return granted;
  }
}

bool TPhysicalFile::UnlockRegion(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(Lock);
  if (OSHandle < 0 || !RemoveHeldLock(length, offset)) return false;
  SetLock(OSHandle, F_UNLCK, offset, length);
  return true;
}

void TPhysicalFile::ReleaseSpan(std::uint64_t length, std::uint64_t offset) {
  if (OSHandle >= 0 && FitsLockRange(length, offset)) SetLock(OSHandle, F_UNLCK, offset, length);
}

}  // namespace korvel::storage
