/*
 * Byte-level text helpers and date-part extraction for evaluating expressions. Wildcard matching
 * compares bytes through the locale's own rules, while lower-casing goes through a 256-entry table
 * built with ICU on a locale's first use and shared by all threads. Date parts come from a
 * millisecond count split into a day number and the time within that day; the calendar parts then
 * work from the day number.
 */
#include "engine/expressions/expression_functions.h"

#include <unicode/ucnv.h>
#include <unicode/uchar.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "engine/values/field_values.h"
#include "platform/core/date_time.h"

namespace korvel::sql {
namespace {

using TLowerMap = std::array<std::uint8_t, 256>;

// The code page's single-byte lower case, built once per code page.
TLowerMap BuildLowerMap(const std::string& codePage) {
  TLowerMap map;
  for (int c = 0; c < 256; ++c) map[c] = static_cast<std::uint8_t>(c);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(codePage.empty() ? "windows-1252" : codePage.c_str(), &status);
  // Without a converter the map stays the identity, so text passes through unchanged.
  if (U_FAILURE(status)) return map;
  std::array<char16_t, 256> decoded{};
  for (int c = 1; c < 256; ++c) {
    char byte = static_cast<char>(c);
    UChar unit = 0;
    status = U_ZERO_ERROR;
    ucnv_toUChars(converter, &unit, 1, &byte, 1, &status);
    // A byte that does not decode by itself becomes 0 and so keeps its own value in the map.
    decoded[c] = U_SUCCESS(status) ? unit : 0;
  }
  for (int c = 1; c < 256; ++c) {
    UChar32 lower = u_tolower(decoded[c]);
    if (lower == decoded[c]) continue;
    // The lower-case character must exist in the same code page: in windows-1252, 0xC4 (Ä) finds
    // 0xE4 (ä). If none is found, the byte maps to itself.
    for (int d = 1; d < 256; ++d)
      if (decoded[d] == lower) {
        map[c] = static_cast<std::uint8_t>(d);
        break;
      }
  }
  ucnv_close(converter);
  return map;
}

// Tables are cached by the locale's address, so a locale must stay alive and unchanged at that
// address. Entries are never removed, which lets each thread keep its last pointer and skip the
// lock.
const TLowerMap& LowerMap(const index::TLocaleCollation& locale) {
  static std::mutex guard;
  static std::map<const index::TLocaleCollation*, std::unique_ptr<TLowerMap>> maps;
  thread_local const index::TLocaleCollation* lastLocale = nullptr;
  thread_local const TLowerMap* lastMap = nullptr;
  if (lastLocale == &locale) return *lastMap;
  std::lock_guard lock(guard);
  auto& entry = maps[&locale];
  if (!entry) entry = std::make_unique<TLowerMap>(BuildLowerMap(locale.Bytewise() ? "windows-1252" : locale.CodePageName()));
  lastLocale = &locale;
  lastMap = entry.get();
  return *entry;
}

bool CharsEqual(const index::TLocaleCollation& locale, std::uint8_t a, std::uint8_t b) {
  if (a == b) return true;
  if (locale.Bytewise()) return locale.Upper(a) == locale.Upper(b);
  return locale.CompareChars(a, b) == 0;
}

}  // namespace

bool MatchLike(std::string_view text, std::string_view pattern, const index::TLocaleCollation& locale) {
  std::size_t t = 0, p = 0;
  std::size_t savedText = std::string_view::npos, savedPattern = 0;
  for (;;) {
    if (pattern.size() - p == 1 && pattern[p] == '%') return true;
    if (t == text.size() && p == pattern.size()) return true;
    if (t < text.size() || p == pattern.size()) {
      if (p < pattern.size()) {
        char c = pattern[p];
        if (c == '%') {
          savedText = t;
          savedPattern = p;
          ++p;
          continue;
        }
        std::uint8_t tc = static_cast<std::uint8_t>(text[t]);
        ++t;
        if (c == '_' || CharsEqual(locale, static_cast<std::uint8_t>(c), tc)) {
          ++p;
          continue;
        }
      }
    }
    // On a mismatch the latest % takes one more byte and matching resumes from it. For "abab"
    // against "%ab", the first "ab" leaves text over, so the start moves to 1, then to 2, where
    // the match ends with the text.
    if (savedText == std::string_view::npos || savedText >= text.size()) return false;
    t = savedText + 1;
    p = savedPattern;
    savedText = std::string_view::npos;
  }
}

void LowerBytes(const index::TLocaleCollation& locale, char* text, std::size_t length) {
  const TLowerMap& map = LowerMap(locale);
  for (std::size_t i = 0; i < length && text[i] != 0; ++i)
    text[i] = static_cast<char>(map[static_cast<std::uint8_t>(text[i])]);
}

std::int32_t ExtractPart(std::uint8_t function, double timestampMs) {
  constexpr double msPerDay = static_cast<double>(platform::MSecsPerDay);
  // The bound keeps the day number within 32 bits: 1e17 ms is about 1.16e9 days.
  if (!std::isfinite(timestampMs) || std::fabs(timestampMs) > 1e17) return 0;
  // Rounding down keeps the time of day non-negative before day 0: -1 ms is day -1 at
  // 23:59:59.999.
  double days = std::floor(timestampMs / msPerDay);
  auto dayNumber = static_cast<std::int32_t>(days);
  auto ms = static_cast<std::int32_t>(timestampMs - days * msPerDay);
  platform::TDateTime date = storage::DayNumberToDateTime(dayNumber);
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(date, year, month, day);
  switch (function) {
    case 55: return year;
    case 56: return month;
    case 58: return day;
    case 61: return ms / 3'600'000;
    case 62: return ms / 60'000 % 60;
    case 63: return ms / 1000 % 60;
    case 59: {
      // Day number 1 (0001-01-01) was a Monday.
      std::int32_t weekday = ((dayNumber - 1) % 7 + 7) % 7;
      return weekday + 1;
    }
    case 60: {
      platform::TDateTime first = 0;
      platform::TryEncodeDate(year, 1, 1, first);
      return static_cast<std::int32_t>(date - first) + 1;
    }
    case 57: {
      // The Monday of the week holding 4 January of a year, as a day number.
      auto yearStart = [](int y) {
        platform::TDateTime first = 0;
        platform::TryEncodeDate(y, 1, 1, first);
        std::int32_t number = storage::DateTimeToDayNumber(first);
        std::int32_t weekday = ((number - 1) % 7 + 7) % 7;  // 0 Monday
        // First the Monday on or after 1 January. For 2015, a Thursday start gives 5 January, 4
        // days on, so the next step moves it back to 29 December 2014.
        std::int32_t monday = number + (7 - weekday) % 7;
        if (monday - number > 3) monday -= 7;  // after 4 January
        return monday;
      };
      std::int32_t start = yearStart(year);
      // Days before the first week count from the previous year's start: 2021-01-01 precedes 4
      // January, so it is 368 days after 2019-12-30 and gives week 53.
      if (dayNumber < start) start = yearStart(year - 1);
      std::int32_t d = dayNumber - start;
      if (d == 364) return 1;
      return (d + 1 + 6) / 7;
    }
    default: return 0;
  }
}

}  // namespace korvel::sql
