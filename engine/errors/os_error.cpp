#include "engine/errors/os_error.h"

#include <cerrno>

namespace korvel {

TEngineErrorCode MapOSError(int errorNumber) {
  switch (errorNumber) {
    case ENOENT:
    case ENOTDIR: return KORVEL_OSENOENT;
    case EMFILE:
    case ENFILE: return KORVEL_OSEMFILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a link where a table file belongs: its files are never reached through one
    case EAGAIN: return KORVEL_OSEACCES;
    case EBADF: return KORVEL_OSEBADF;
    case ENOMEM: return KORVEL_OSENOMEM;
    case ENODEV:
    case ENXIO: return KORVEL_OSENODEV;
    case EXDEV: return KORVEL_OSENOTSAM;
    default: return KORVEL_OSUNKNOWN;
  }
}

TEngineErrorCode MapOSError() { return MapOSError(errno); }

}  // namespace korvel
