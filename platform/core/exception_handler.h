#pragma once
// Where an exception goes that no caller can take: the application's error handler. The Qt
// application object installs one that shows a message box; until then it goes to stderr.

#include <exception>
#include <functional>
#include <stdexcept>

namespace korvel::platform {

//! A silent exception: it unwinds like any other, and the handler shows nothing for it.
class EAbort : public std::runtime_error {
public:
  EAbort() : std::runtime_error("Operation aborted") {}
};

//! Unwinds the current operation silently.
[[noreturn]] void Abort();

using TExceptionHandler = std::function<void(std::exception_ptr)>;

//! Installs the application's error handler (an empty function restores the default).
void SetExceptionHandler(TExceptionHandler handler);

//! Gives `error` to the application's error handler; EAbort is dropped. Never throws.
void HandleException(std::exception_ptr error);

//! REQUIRES: called inside a catch block. Gives the caught exception to the handler.
inline void HandleException() { HandleException(std::current_exception()); }

}  // namespace korvel::platform
