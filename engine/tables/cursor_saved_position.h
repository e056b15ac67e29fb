#pragma once
// TCursorSavedPosition: where a cursor stood, to go back to after another writer's change.

#include <array>
#include <cstdint>

#include "engine/index/keys.h"

namespace korvel::index {

struct TCursorSavedPosition {
  //! The bookmark of the current record (KeySize bytes, or the record number in natural order).
  std::array<std::uint8_t, kMaxKeySize> Bookmark{};
  bool AtBOF = false;
  bool AtEOF = false;
};

}  // namespace korvel::index
