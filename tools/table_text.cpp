/*
 * Converts table texts between UTF-8 and an 8-bit code page, which is picked from the table's
 * locale. Both directions find their converter by name and throw when there is none, but an empty
 * text returns before that lookup, so it passes with any code page name.
 */
#include "tools/table_text.h"

#include <stdexcept>

#include "engine/api/field_types.h"

namespace korvel::tools {
namespace {

const index::TCodePageTable& TableOf(const std::string& codePage) {
  const index::TCodePageTable* table = index::TCodePageTable::Find(codePage);
  if (!table) throw std::runtime_error("no converter for " + codePage);
  return *table;
}

}  // namespace

std::string CodePageOfTable(std::uint16_t localeLanguage, std::uint16_t localeSort) {
  const char* codePage = index::CodePageOfLocale(index::MakeLocaleId(localeLanguage, localeSort));
  return codePage ? codePage : "windows-1252";
}

std::string ToUtf8(const std::string& text, const std::string& codePage) {
  std::string result;
  if (text.empty()) return result;
  result.reserve(text.size() * 2);
  TableOf(codePage).Decode(text, result, "\xEF\xBF\xBD");
  return result;
}

std::string FromUtf8(const std::string& text, const std::string& codePage) {
  std::string result;
  if (text.empty()) return result;
  // A true result from Encode means failure; the throw discards whatever was already converted.
  if (TableOf(codePage).Encode(text, result)) throw std::runtime_error("'" + text + "' cannot be written in " + codePage);
  return result;
}

}  // namespace korvel::tools
