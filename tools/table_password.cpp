#include "tools/table_password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/api/errors.h"
#include "tools/field_text.h"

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

std::string ReadTablePasswordText(const std::string& tableName) {
  if (const char* value = std::getenv(PasswordVariable)) return value;
  std::string answer;
  if (!PromptWithoutEcho("Password for " + tableName + ": ", answer))
    RaiseTableError(KORVEL_NOTSUFFTABLERIGHTS, tableName);
  return answer;
}

std::string PasswordInCodePage(const std::string& text, const std::string& tableName, const std::string& codePage) {
  // A password is text of the table like its description, and its length limit counts
  // characters of the code page, not bytes of UTF-8.
  try {
    return TCodePage(codePage).FromUtf8(text);
  } catch (const EFieldText&) {
    RaiseTableError(KORVEL_INVALIDPASSWORD, tableName);  // it could never be the table's password
  }
}

std::string ReadTablePassword(const std::string& tableName, const std::string& codePage) {
  return PasswordInCodePage(ReadTablePasswordText(tableName), tableName, codePage);
}

}  // namespace korvel::tools
