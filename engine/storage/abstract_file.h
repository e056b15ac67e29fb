#pragma once
// A named file with 64-bit positions, byte-range locks and several independent handles.
// Results are counts, positions or negated engine error codes. Every operation holds the
// file's Lock for its duration; the lock is re-entrant so a positioned transfer can hold it
// from its seek to the end of its read or write (Enter/Leave).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace korvel::storage {

struct THandleEntry {
  std::uint32_t HandleId = 0;
  std::int64_t Position = 0;
};

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TAbstractFile;

//! The operations of a file object that a fault hook is asked about.
enum TFileOperation : std::uint8_t { fopRead, fopWrite, fopFlush, fopCreate, fopOpen, fopRename, fopDelete };

//! Asked by every file object, disk or memory, before each of its operations, so that a test
//! can make any transfer of any table file fail, fall short or meet a full disk
//! (file_fault_injector.h). At most one hook is installed per process.
class TFileFaultHook {
public:
  virtual ~TFileFaultHook() = default;
  //! For a read or write of `length` bytes at `position` in a file of `size` bytes (a write of
  //! 0 truncates there): how many bytes to transfer. For the other operations (length 0): 0
  //! to go on. Below 0: the operation fails with the system error -result.
  virtual std::int64_t Admit(const TAbstractFile& file, TFileOperation operation, std::int64_t position,
                             std::int64_t length, std::int64_t size) = 0;
};

//! Installs `hook` (null removes it).
void SetFileFaultHook(TFileFaultHook* hook);
TFileFaultHook* FileFaultHook();

class TAbstractFile {
public:
  explicit TAbstractFile(std::string fileName);
  virtual ~TAbstractFile();
  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  //! Index of the id in Handles; -1 if absent or if no handle is open.
  int FindHandle(std::uint32_t handleId) const;

  virtual bool IsInMemory() const = 0;
  virtual std::int64_t GetSize() = 0;
  //! Creates or truncates the file and adds a handle at position 0: its id, or a negated code.
  virtual std::int64_t CreateHandle() = 0;
  //! Opens the file if no handle is open yet, then adds a handle at position 0.
  virtual std::int64_t OpenHandle() = 0;
  //! False if the id is not an open handle of this file object.
  virtual bool CloseHandle(std::uint32_t handleId) = 0;
  virtual std::int32_t Rename(const std::string& newName) = 0;
  virtual std::int32_t Delete() = 0;
  //! Bytes read; -1 when the system call fails.
  virtual std::int64_t Read(std::uint32_t handleId, void* buffer, std::int64_t length) = 0;
  //! Bytes written; a length of 0 truncates the file at the handle's position.
  virtual std::int64_t Write(std::uint32_t handleId, const void* buffer, std::int64_t length) = 0;
  virtual bool Flush() = 0;
  //! The new position.
  virtual std::int64_t Seek(std::uint32_t handleId, TSeekOrigin origin, std::int64_t offset) = 0;
  //! False if the range overlaps one already locked through this file object, or if another
  //! handle (another file object, another process) holds an overlapping lock.
  virtual bool LockRegion(std::uint64_t length, std::uint64_t offset) = 0;
  //! Releases a range locked with exactly this offset and length; false if there is none.
  virtual bool UnlockRegion(std::uint64_t length, std::uint64_t offset) = 0;
  //! LockRegion, waiting until `deadline` while the range is refused, and waking as soon as its
  //! holder lets go: a holder in this process (another table or session, through this object)
  //! wakes the wait when it releases. False once the deadline has passed.
  //! REQUIRES: the calling thread does not hold Lock.
  virtual bool LockRegionUntil(std::uint64_t length, std::uint64_t offset,
                               std::chrono::steady_clock::time_point deadline);
  //! Releases the ranges of `length` bytes locked at each of `offsets`, as one UnlockRegion
  //! each would, but each run of them with no other range held through this object between
  //! its members in one system call. False when one was not held; the others go all the same.
  bool UnlockRegions(std::span<const std::uint64_t> offsets, std::uint64_t length);

  //! Copies the file's first `length` bytes without moving any handle's position; false when
  //! the file cannot (or no longer holds them) and the caller must read them itself.
  virtual bool ReadHead(void* /*buffer*/, std::size_t /*length*/) { return false; }

  void Enter() { Lock.lock(); }
  void Leave() { Lock.unlock(); }

  const std::string& FileName() const { return FileName_; }
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool Temporary = false;
  std::uint16_t OpenCount() const { return static_cast<std::uint16_t>(Handles.size()); }

protected:
  //! What the fault hook admits of the operation: `length` when no hook is installed.
  std::int64_t Admit(TFileOperation operation, std::int64_t position = 0, std::int64_t length = 0);

  //! Adds a handle at position 0 and returns its id.
  std::uint32_t AddHandle();
  //! False if the id is not a handle of this file object.
  bool RemoveHandle(std::uint32_t handleId);
  //! The entry of the id, or null. REQUIRES: Lock held.
  THandleEntry* HandleEntry(std::uint32_t handleId);
  //! True if the range contains the start of a held range or starts inside one.
  bool OverlapsHeldLock(std::uint64_t length, std::uint64_t offset) const;
  void AddHeldLock(std::uint64_t length, std::uint64_t offset);
  //! Removes the first held range with exactly this start and length; false if none.
  bool RemoveHeldLock(std::uint64_t length, std::uint64_t offset);
  //! Every held range is gone (the description that held them was closed).
  void ClearHeldLocks();
  //! Waits until a held range leaves the list or the deadline passes; false at the deadline.
  //! REQUIRES: `guard` holds Lock once.
  bool AwaitRelease(std::unique_lock<std::recursive_mutex>& guard, std::chrono::steady_clock::time_point deadline);
  //! Gives a span back to the system once every held range inside it has left the list.
  //! REQUIRES: Lock held.
  virtual void ReleaseSpan(std::uint64_t /*length*/, std::uint64_t /*offset*/) {}

  mutable std::recursive_mutex Lock;
  std::string FileName_;
  std::vector<THandleEntry> Handles;
  struct THeldLock {
    std::uint64_t Start = 0;
    std::uint64_t Length = 0;
  };
  //! Held ranges, disjoint (an overlapping lock is refused), by descending start: a
  //! transaction holds a lock per changed record and every further lock is checked against
  //! them. Descending, because new records lock ever lower bytes and are released from the
  //! lowest byte up: both at the end.
  std::vector<THeldLock> Locks;
  //! Signalled whenever a held range leaves Locks.
  std::condition_variable_any Released;
  std::uint32_t NextHandleId = 0;

  friend class TFileList;
};

}  // namespace korvel::storage
