#pragma once
// Another program on the same files: a forked child with a file list of its own (so that it
// holds its own open file descriptions and therefore its own locks), talking to the test
// through two pipes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_list.h"

namespace korvel::storage::testing {

class TChildProcess {
public:
  //! Runs `body` in a child process; its result (an engine error's code when it raises one,
  //! 255 for any other exception) becomes the exit status.
  explicit TChildProcess(std::function<int(TChildProcess&)> body) {
    if (::pipe(ToChild) != 0 || ::pipe(ToParent) != 0) throw std::runtime_error("pipe");
    Pid = ::fork();
    if (Pid < 0) throw std::runtime_error("fork");
    if (Pid == 0) {
      ::close(ToChild[1]);
      ::close(ToParent[0]);
      InChild = true;
      // The parent's file objects share its descriptions (and locks): start afresh.
      DestroyFileList();
      int result = 255;
      try {
        result = body(*this);
      } catch (const EKORVELEngineError& error) {
        result = ResultOf(error.ErrorCode());
      } catch (...) {
      }
      ::_exit(result);
    }
    ::close(ToChild[0]);
    ::close(ToParent[1]);
  }
  ~TChildProcess() {
    if (!InChild && Pid > 0 && !Reaped) {
      ::kill(Pid, SIGKILL);
      Wait();
    }
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  //! Engine codes do not fit an exit status; their low byte plus 1 does, and stays unique
  //! among the codes these tests expect.
  static int ResultOf(TEngineErrorCode code) { return (code & 0xFF) + 1; }

  // In the child.
  void Tell(char message = '!') { Write(ToParent[1], message); }
  char Await() { return Read(ToChild[0]); }

  // In the parent.
  void Send(char message = '!') { Write(ToChild[1], message); }
  //! The next message of the child; 0 when it ended without one.
  char Expect() { return Read(ToParent[0]); }
  //! The child's exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() { ::kill(Pid, SIGKILL); }
  pid_t Id() const { return Pid; }

private:
  static void Write(int fd, char message) {
    while (::write(fd, &message, 1) < 0 && errno == EINTR) {
    }
  }
  static char Read(int fd) {
    char message = 0;
    ssize_t n;
    while ((n = ::read(fd, &message, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? message : 0;
  }

  int ToChild[2] = {-1, -1};
  int ToParent[2] = {-1, -1};
  pid_t Pid = -1;
  bool InChild = false;
  bool Reaped = false;
};

}  // namespace korvel::storage::testing
