/*
 * Passes exceptions that no caller can take to an installable handler, falling back to stderr.
 */
#include "platform/core/exception_handler.h"

#include <cstdio>
#include <utility>

namespace korvel::platform {
namespace {

// Built on first use, so a handler can be installed even during static initialization.
TExceptionHandler& InstalledHandler() {
  static TExceptionHandler handler;
  return handler;
}

}  // namespace

void Abort() { throw EAbort(); }

void SetExceptionHandler(TExceptionHandler handler) { InstalledHandler() = std::move(handler); }

void HandleException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  // An exception thrown by the handler itself is caught below and printed instead.
  try {
    if (auto& handler = InstalledHandler()) {
      handler(error);
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
}

}  // namespace korvel::platform
