#pragma once
// Waiting for a byte-range lock that another program holds. The system queues the request and
// wakes it when the holder lets go (F_OFD_SETLKW), so the lock is had as soon as it is free
// instead of at the next of a series of pauses. That wait has no time limit of its own: a timer
// of the waiting thread ends it at the deadline with a signal whose handler does nothing. The
// wait begins with a moment of attempts in a row (SpinAttempts), which catch the short gaps
// between two holds of a reader or writer beside us that a wake-up by the system would miss.
// Without such a signal (every real-time signal taken, or blocked in this thread) the wait
// falls back to short pauses between attempts.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvel::storage {

using TLockDeadline = std::chrono::steady_clock::time_point;

//! Attempts made at once, over at most 50 microseconds, before the wait for the system begins.
inline constexpr int SpinAttempts = 100;

//! Takes the lock of `type` (F_WRLCK or F_RDLCK) on the range through the open file description
//! `fd`, waiting until `deadline` while another description holds an overlapping lock. False
//! at the deadline or when the system fails the request for another reason.
bool WaitForSystemLock(int fd, short type, std::uint64_t offset, std::uint64_t length, TLockDeadline deadline);

//! What the waits for refused locks of this process did: how often a lock was tried (each
//! attempt through LockRegionUntil) and how often a wait began (for the system, or for a holder
//! in this process). A wait wakes when the holder lets go, so a wait that ends with the lock is
//! one wait and at most SpinAttempts + 2 attempts however long the holder kept it.
struct TLockWaitCounters {
  std::atomic<std::uint64_t> Attempts{0};
  std::atomic<std::uint64_t> Waits{0};
};
TLockWaitCounters& LockWaitCounters();

}  // namespace korvel::storage
