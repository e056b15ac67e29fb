/*
 * Turns dates, times and numbers into text and back. The writers lay out the digits and insert the
 * separators that FormatSettings() holds. The readers trim the text, parse it strictly and report
 * bad input by returning false, so callers must test the result before using the value.
 * DateTimeToStr and TryStrToDateTime are built from the separate date and time conversions.
 */
#include "platform/core/format_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/core/text_utils.h"

namespace korvel::platform {
namespace {

std::string TwoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// Splits "12.05.2026" at the separator into numbers; false on anything but digits.
bool SplitNumbers(std::string_view text, char separator, std::vector<int>& parts) {
  parts.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(start, end - start);
    // An empty piece means a leading, trailing or doubled separator, as in "12..2026". The limit
    // of four characters keeps the number far from int overflow.
    if (piece.empty() || piece.size() > 4) return false;
    int n = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // from_chars skips no spaces and stops at the first character it cannot use, so "12. 05" fails
    // on ec and "5a" on ptr.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return false;
    parts.push_back(n);
    if (end == text.size()) return true;
    start = end + 1;
  }
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, so no static buffer is shared between threads.
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

const TFormatSettings& FormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

std::string DateToStr(TDateTime value) {
  int y, m, d;
  DecodeDate(value, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%c%02d%c%04d", d, FormatSettings().DateSeparator, m,
                FormatSettings().DateSeparator, y);
  return buf;
}

std::string TimeToStr(TDateTime value) {
  int h, mi, s, ms;
  DecodeTime(value, h, mi, s, ms);
  const char sep = FormatSettings().TimeSeparator;
  // The hour is not padded and milliseconds are dropped: 9:05:07.
  return std::to_string(h) + sep + TwoDigits(mi) + sep + TwoDigits(s);
}

std::string DateTimeToStr(TDateTime value) {
  std::string text = DateToStr(value);
  int h, mi, s, ms;
  DecodeTime(value, h, mi, s, ms);
  // Milliseconds count too, so a value 200 ms past midnight still gets " 0:00:00".
  if (h != 0 || mi != 0 || s != 0 || ms != 0) text += " " + TimeToStr(value);
  return text;
}

bool TryStrToDate(std::string_view text, TDateTime& value) {
  std::vector<int> parts;
  std::string trimmed = Trim(text);
  if (!SplitNumbers(trimmed, FormatSettings().DateSeparator, parts)) return false;
  if (parts.size() == 2) parts.push_back(CurrentYear());
  if (parts.size() != 3) return false;
  int year = parts[2];
  // Counted in the text because the number alone cannot tell "80" from "0080".
  std::size_t yearDigits = trimmed.size() - trimmed.rfind(FormatSettings().DateSeparator) - 1;
  if (yearDigits <= 2) {
    // The century that puts the year within 50 years of today.
    int now = CurrentYear();
    // In 2026, "12.05.80" gives 2080, which is beyond 2075 and so becomes 1980, while "12.05.75"
    // stays 2075.
    year += now / 100 * 100;
    if (year > now + 49) year -= 100;
    else if (year < now - 50) year += 100;
  }
  return TryEncodeDate(year, parts[1], parts[0], value);
}

bool TryStrToTime(std::string_view text, TDateTime& value) {
  std::vector<int> parts;
  if (!SplitNumbers(Trim(text), FormatSettings().TimeSeparator, parts)) return false;
  if (parts.size() == 2) parts.push_back(0);
  if (parts.size() != 3) return false;
  return TryEncodeTime(parts[0], parts[1], parts[2], 0, value);
}

bool TryStrToDateTime(std::string_view text, TDateTime& value) {
  std::string trimmed = Trim(text);
  std::size_t space = trimmed.find(' ');
  if (space == std::string::npos) return TryStrToDate(trimmed, value);
  TDateTime date, time;
  // Both halves go into locals, so value is untouched when either fails.
  if (!TryStrToDate(trimmed.substr(0, space), date) || !TryStrToTime(trimmed.substr(space + 1), time))
    return false;
  // The time is a fraction of a day that counts away from zero. Day -2 at 6:00 is -2.25; adding
  // would give -1.75, which belongs to day -1.
  value = date < 0 ? date - time : date + time;
  return true;
}

std::string FloatToStr(double value, int precision) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[64];
  // Rounding happens here, before the exponent is read, so a carry is already in it: 9.999 with
  // precision 3 prints as 1.00e+01 and ends as "10".
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
  std::string s = buf;  // [-]d.ddddde[+-]xx
  std::size_t e = s.find('e');
  int exponent = std::stoi(s.substr(e + 1));
  std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const char sep = FormatSettings().DecimalSeparator;
  // With precision 15, 1E14 is still written out and 1E15 is not; at the small end 0.00001 stays
  // plain and 0.000001 becomes "1E-6".
  if (exponent >= precision || exponent < -5) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += sep + digits.substr(1);
    return text + "E" + std::to_string(exponent);
  }
  if (exponent < 0) return sign + "0" + sep + std::string(-exponent - 1, '0') + digits;
  // For 1234.5 the digits are "12345" and the exponent 3, so four digits go before the separator:
  // "1234,5". When the digits run out first, zeros fill up the whole part.
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + sep + digits.substr(whole);
}

std::string FloatToStrFixed(double value, int digits) {
  // The largest double has 309 digits before the point, so up to 200 decimals fit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = FormatSettings().DecimalSeparator;
  return s;
}

bool TryStrToFloat(std::string_view text, double& value) {
  std::string s = Trim(text);
  // from_chars reads only "." whatever the locale. Grouped digits fail: "1.234,5" becomes
  // "1.234.5", which stops at the second point.
  for (char& c : s)
    if (c == ',') c = '.';
  if (s.empty()) return false;
  if (s[0] == '+') s.erase(0, 1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool TryStrToInt64(std::string_view text, std::int64_t& value) {
  std::string s = Trim(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return false;
  // On overflow ec is set and value stays as it was; with trailing characters value has already
  // been written although the result is false.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace korvel::platform
