#include "tools/table_password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace korvel::tools {
namespace {

// Reads one line from the terminal with echo off; restores the terminal whatever happens.
bool PromptWithoutEcho(const std::string& prompt, std::string& answer) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return false;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  [[maybe_unused]] auto written = ::write(tty, prompt.data(), prompt.size());
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  answer.clear();
  char c = 0;
  bool read = false;
  while (::read(tty, &c, 1) == 1) {
    read = true;
    if (c == '\n' || c == '\r') break;
    answer.push_back(c);
  }
  ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  return read;
}

}  // namespace

std::string ReadTablePassword(const std::string& tableName) {
  if (const char* value = std::getenv(PasswordVariable)) return value;
  std::string answer;
  if (!PromptWithoutEcho("Password for " + tableName + ": ", answer))
    throw std::runtime_error("the table " + tableName + " is encrypted: set " + PasswordVariable +
                             " or run on a terminal to be asked for its password");
  return answer;
}

}  // namespace korvel::tools
