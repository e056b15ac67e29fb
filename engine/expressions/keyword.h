#pragma once
// How the expression language and SQL compare keywords and names.

#include <string_view>

#include "engine/values/names.h"

namespace korvel::sql {

//! Equal under the case-insensitive comparison used for keywords and column names.
// The keywords are all ASCII; names beyond A-Z compare byte for byte until the engine's
// locale collation (index keys) is wired in here.
inline bool SameKeyword(std::string_view a, std::string_view b) {
  return storage::SameText(a, b);
}

}  // namespace korvel::sql
