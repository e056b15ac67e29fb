#include "tools/table_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <stdexcept>

#include "engine/api/field_types.h"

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

std::string CodePageOfTable(std::uint16_t localeLanguage, std::uint16_t localeSort) {
  const char* codePage = index::CodePageOfLocale(index::MakeLocaleId(localeLanguage, localeSort));
  return codePage ? codePage : "windows-1252";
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
