#include "tools/table_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <stdexcept>

namespace korvel::tools {
namespace {

struct TConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using TConverter = std::unique_ptr<UConverter, TConverterCloser>;

TConverter OpenConverter(const std::string& codePage) {
  UErrorCode status = U_ZERO_ERROR;
  TConverter converter(ucnv_open(codePage.c_str(), &status));
  if (U_FAILURE(status)) throw std::runtime_error("no converter for " + codePage);
  return converter;
}

}  // namespace

std::string CodePageOfLanguage(std::uint16_t localeLanguage) {
  switch (localeLanguage & 0x3FF) {  // the primary language
    case 0x00:
    case 0x02:   // Bulgarian
    case 0x19:   // Russian
    case 0x22:   // Ukrainian
    case 0x23:   // Belarusian
    case 0x2F:   // Macedonian
      return "windows-1251";
    case 0x1A:  // Serbian Cyrillic (sublanguage 3) or Croatian / Serbian Latin
      return (localeLanguage >> 10) == 3 ? "windows-1251" : "windows-1250";
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24:
      return "windows-1250";  // Czech, Hungarian, Polish, Romanian, Slovak, Albanian, Slovenian
    case 0x08: return "windows-1253";  // Greek
    case 0x1F: return "windows-1254";  // Turkish
    case 0x0D: return "windows-1255";  // Hebrew
    case 0x01: return "windows-1256";  // Arabic
    case 0x25: case 0x26: case 0x27: return "windows-1257";  // Estonian, Latvian, Lithuanian
    case 0x2A: return "windows-1258";  // Vietnamese
    case 0x1E: return "windows-874";   // Thai
    default: return "windows-1252";
  }
}

std::string ToUtf8(const std::string& text, const std::string& codePage) {
  if (text.empty()) return text;
  TConverter source = OpenConverter(codePage);
  TConverter target = OpenConverter("UTF-8");
  std::string result(text.size() * 4 + 4, '\0');
  char* out = result.data();
  const char* in = text.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_convertEx(target.get(), source.get(), &out, result.data() + result.size(), &in, text.data() + text.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) throw std::runtime_error("cannot convert a text from " + codePage);
  result.resize(static_cast<std::size_t>(out - result.data()));
  return result;
}

std::string FromUtf8(const std::string& text, const std::string& codePage) {
  if (text.empty()) return text;
  TConverter source = OpenConverter("UTF-8");
  TConverter target = OpenConverter(codePage);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(target.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setToUCallBack(source.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::string result(text.size() + 4, '\0');
  char* out = result.data();
  const char* in = text.data();
  ucnv_convertEx(target.get(), source.get(), &out, result.data() + result.size(), &in, text.data() + text.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) throw std::runtime_error("'" + text + "' cannot be written in " + codePage);
  result.resize(static_cast<std::size_t>(out - result.data()));
  return result;
}

}  // namespace korvel::tools
