#pragma once
// Turns an operating system error number into the engine code that describes it.

#include "engine/errors/error_codes.h"

namespace korvel {

//! ENOENT, ENOTDIR → KORVEL_OSENOENT; EMFILE, ENFILE → KORVEL_OSEMFILE; EACCES, EPERM, EROFS,
//! EAGAIN (a refused share lock) → KORVEL_OSEACCES; EBADF → KORVEL_OSEBADF; ENOMEM →
//! KORVEL_OSENOMEM; ENODEV, ENXIO → KORVEL_OSENODEV; EXDEV → KORVEL_OSENOTSAM; else KORVEL_OSUNKNOWN.
TEngineErrorCode MapOSError(int errorNumber);

//! MapOSError of the calling thread's errno.
TEngineErrorCode MapOSError();

}  // namespace korvel
