#include "engine/storage/lock_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace korvel::storage {
namespace {

// Once the deadline's signal has gone the timer repeats at this interval: a signal that came
// just before the wait began would otherwise leave the wait without an end.
constexpr std::chrono::milliseconds RepeatInterval{5};
// The fallback's pauses: short first (a reader keeps its slot for some microseconds), then
// growing to the pause other programs make.
constexpr std::chrono::microseconds FirstPause{50};
constexpr std::chrono::microseconds LongestPause{3000};
constexpr std::chrono::microseconds SpinTime{50};

void Wake(int) {}

//! The real-time signal that ends waits (its handler installed here), 0 when none was free.
int WaitSignal() {
  static const int signal = [] {
    for (int candidate = SIGRTMAX; candidate >= SIGRTMIN; --candidate) {
      struct sigaction current {};
      if (::sigaction(candidate, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction mine {};
      mine.sa_handler = Wake;
      ::sigemptyset(&mine.sa_mask);
      mine.sa_flags = 0;  // no SA_RESTART: the wait must end with EINTR
      if (::sigaction(candidate, &mine, nullptr) == 0) return candidate;
    }
    return 0;
  }();
  return signal;
}

timespec ToTimespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

//! A timer that signals the thread that made it.
class TWaitTimer {
public:
  TWaitTimer() = default;
  TWaitTimer(const TWaitTimer&) = delete;
  TWaitTimer& operator=(const TWaitTimer&) = delete;
  ~TWaitTimer() {
    if (Made && Owner == ::getpid()) ::timer_delete(Id);
  }

  //! Signals this thread after `first` and then every RepeatInterval; false when it cannot.
  bool Arm(std::chrono::nanoseconds first) {
    if (!Ready()) return false;
    itimerspec setting{};
    setting.it_value = ToTimespec(std::max(first, std::chrono::nanoseconds(1000)));
    setting.it_interval = ToTimespec(RepeatInterval);
    return ::timer_settime(Id, 0, &setting, nullptr) == 0;
  }
  void Disarm() {
    itimerspec setting{};
    ::timer_settime(Id, 0, &setting, nullptr);
  }

private:
  bool Ready() {
    const int signal = WaitSignal();
    if (signal == 0) return false;
    // A thread that blocks the signal would never see it: its wait would have no end.
    sigset_t mask;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || ::sigismember(&mask, signal) == 1) return false;
    // A forked child has none of its parent's timers, and its thread is another.
    const pid_t process = ::getpid();
    if (Made && Owner == process) return true;
    Made = false;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &Id) != 0) return false;
    Made = true;
    Owner = process;
    return true;
  }

  timer_t Id{};
  bool Made = false;
  pid_t Owner = 0;
};

}  // namespace

TLockWaitCounters& LockWaitCounters() {
  static TLockWaitCounters counters;
  return counters;
}

bool WaitForSystemLock(int fd, short type, std::uint64_t offset, std::uint64_t length, TLockDeadline deadline) {
  thread_local TWaitTimer timer;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  TLockWaitCounters& counters = LockWaitCounters();
  // A holder beside us keeps a lock for some microseconds and comes back for it a few
  // microseconds after letting go: a waiter woken by the system only then often finds it taken
  // again, and the two would take turns at the pace of the system's wake-ups. Trying again at
  // once for a moment catches such a gap.
  const auto spinEnd = std::min(deadline, std::chrono::steady_clock::now() + SpinTime);
  for (int spin = 0; spin < SpinAttempts && std::chrono::steady_clock::now() < spinEnd; ++spin) {
    counters.Attempts.fetch_add(1, std::memory_order_relaxed);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
  }
  std::chrono::microseconds pause = FirstPause;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    counters.Attempts.fetch_add(1, std::memory_order_relaxed);
    if (now >= deadline) return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    if (timer.Arm(deadline - now)) {
      counters.Waits.fetch_add(1, std::memory_order_relaxed);
      const int result = ::fcntl(fd, F_OFD_SETLKW, &lock);
      const int error = errno;
      timer.Disarm();
      if (result == 0) return true;
      if (error != EINTR) return false;
      continue;  // the deadline, or another signal: the loop looks at the clock
    }
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    counters.Waits.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, LongestPause);
  }
}

}  // namespace korvel::storage
