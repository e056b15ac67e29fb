#pragma once
// The engine's named locales (language drivers) and their sort orders. A locale id is
// sort id × 65536 + language id, the identifiers stored in table files; each known locale maps
// to an ICU locale for collation and case mapping and to the 8-bit code page its text is in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::index {

struct TLanguageDriver {
  const char* Name;         // as the LANGUAGE clause names it
  std::uint16_t LanguageId;  // primary language + 1024 × sub-language; 0 = no locale
  const char* IcuLocale;
  const char* CodePage;  // ICU converter name
};

inline constexpr std::size_t LocaleCount = 99;
inline constexpr std::uint16_t DefaultSortId = 0;
inline constexpr std::uint16_t GermanPhoneBookSortId = 1;
inline constexpr const char* DefaultSortOrderName = "Default Order";
inline constexpr const char* GermanPhoneBookSortOrderName = "German Phone Book Order";
//! The locale that upper-cases the keys of a table without a locale.
inline constexpr std::uint32_t DefaultLocaleId = 1033;
//! The code page of the text of a table without a locale (the program's data are Russian).
inline constexpr const char* DefaultCodePage = "windows-1251";

constexpr std::uint32_t MakeLocaleId(std::uint16_t language, std::uint16_t sort) {
  return std::uint32_t{sort} * 65536u + language;
}
constexpr std::uint16_t LanguageIdOf(std::uint32_t localeId) { return static_cast<std::uint16_t>(localeId & 0xFFFF); }
constexpr std::uint16_t SortIdOf(std::uint32_t localeId) { return static_cast<std::uint16_t>(localeId >> 16); }

//! The 99 entries in their fixed order.
std::span<const TLanguageDriver> LocaleList();
//! The first entry with the language id, or null.
const TLanguageDriver* FindLanguageDriver(std::uint16_t languageId);

//! Whether an entry has this name (letter case ignored).
bool LocaleNameExists(std::string_view name);
//! The entry's language id; 0 when there is none.
std::uint16_t LanguageIdOfName(std::string_view name);
//! Whether the language offers a sort order of this name (letter case ignored).
bool SortOrderNameExists(std::uint16_t languageId, std::string_view name);
//! The sort order's id; 0 when there is none.
std::uint16_t SortIdOfName(std::uint16_t languageId, std::string_view name);
//! "Default Order", plus "German Phone Book Order" for the German languages.
void SortOrderNames(std::uint16_t languageId, std::vector<std::string>& names);

//! Whether ICU can collate for the locale and convert its code page. Language 0 with the
//! default sort needs neither and is always installed.
bool IsLocaleInstalled(std::uint16_t language, std::uint16_t sort);
//! Raises KORVEL_CANNOTLOADLDDRV with the table name for a non-zero language not installed.
void CheckLocaleInstalled(std::uint16_t language, std::uint16_t sort, const std::string& tableName);

//! The ICU converter name of the locale's code page (DefaultCodePage for language 0), or
//! null for a locale that is not in the list.
const char* CodePageOfLocale(std::uint32_t localeId);
//! The ICU locale of the locale id, with its collation keyword for a sort order other than the
//! default ("en_US" for language 0); "" for a locale that is not in the list.
std::string IcuLocaleOfLocale(std::uint32_t localeId);

}  // namespace korvel::index
