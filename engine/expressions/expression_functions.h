#pragma once
// The string and date helpers behind the functions and predicates of the expression language.

#include <cstdint>
#include <string_view>

#include "engine/values/collation.h"

namespace korvel::sql {

//! LIKE: `%` any run, `_` one character, others equal under the locale's character
//! comparison (language 0: upper-cased bytes). Backtracks only to the last `%` met.
bool MatchLike(std::string_view text, std::string_view pattern, const index::TLocaleCollation& locale);
//! Lower-cases `length` bytes in place with the locale's code page (stopping at a zero).
void LowerBytes(const index::TLocaleCollation& locale, char* text, std::size_t length);
//! The EXTRACT part (function code 55..63) of a timestamp in milliseconds.
std::int32_t ExtractPart(std::uint8_t function, double timestampMs);

}  // namespace korvel::sql
