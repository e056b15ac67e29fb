/*
 * Converts field values between a table's record image and UTF-8 text, in both directions, for
 * tools that print, export or import records. Format reads a value out of a record and gives its
 * text, or no value for NULL; Parse checks a text against the field's type and limits and stores
 * it through the cursor. Both pass character data through TCodePage and binary blobs through the
 * base64 functions. Text that cannot be converted raises EFieldText, while the lenient mode, which
 * affects reading only, substitutes a replacement character or an empty value. Parse encodes most
 * types in a scratch record shared by its calls, so one TFieldText must not parse on two threads
 * at once.
 */
#include "tools/field_text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/field_types.h"
#include "platform/core/date_time.h"

namespace korvel::tools {

using namespace storage;

namespace {

// One of the engine's message templates with its '%s' filled in.
std::string Filled(const char* pattern, std::string_view value) {
  std::string text = pattern;
  // Only the first %s is replaced, and a pattern without one is returned as it stands. The value
  // is shortened so that a huge cell does not swamp the message.
  if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, Shortened(value));
  return text;
}

[[noreturn]] void Refuse(const char* pattern, std::string_view value) { throw EFieldText(Filled(pattern, value)); }

// Format and Parse ask this in their default branches: a type that has no case of its own and is
// not an integer is handled as raw bytes in hexadecimal.
bool IsIntegerType(std::uint8_t type) {
  return type == fldSmallInt || type == fldInteger || type == fldWord || type == fldLongWord || type == fldLargeInt;
}

// "hh:mm", then ":ss" when there are seconds or milliseconds, then ".mmm" when there are
// milliseconds: every millisecond survives, in a form the time literals read back.
std::string FormatClock(std::int64_t milliseconds) {
  // 3,723,004 ms splits into hour 1, minute 62 % 60 = 2, second 3723 % 60 = 3 and 4 ms, giving
  // "01:02:03.004".
  const std::int64_t hour = milliseconds / 3'600'000, minute = milliseconds / 60'000 % 60,
                     second = milliseconds / 1000 % 60, ms = milliseconds % 1000;
  std::string text = fmt::format("{:02}:{:02}", hour, minute);
  // Zero seconds are still written when milliseconds follow, as in "01:02:00.004"; otherwise the
  // fraction would have nothing to attach to.
  if (second != 0 || ms != 0) text += fmt::format(":{:02}", second);
  if (ms != 0) text += fmt::format(".{:03}", ms);
  return text;
}

std::string FormatDay(std::int32_t dayNumber) { return FormatDateLiteral(DayNumberToDateTime(dayNumber)); }

// Digits after the decimal separator, trailing zeros not counted.
std::size_t DecimalPlaces(std::string_view text) {
  const auto separator = text.find_first_of(".,");
  if (separator == std::string_view::npos) return 0;
  // "1.2500" leaves "2500", which is trimmed to "25" and counts as 2 places. Trailing spaces are
  // trimmed too.
  std::string_view fraction = text.substr(separator + 1);
  while (!fraction.empty() && (fraction.back() == '0' || fraction.back() == ' ')) fraction.remove_suffix(1);
  return fraction.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct TIntegerRange {
  std::int64_t Minimum;
  std::int64_t Maximum;
};

// The bounds are 64-bit so that the unsigned 32-bit maximum, 4294967295, fits. The default covers
// fldLargeInt, the one integer type without a case here.
TIntegerRange RangeOf(const TFieldDescriptor& field) {
  if (field.IsAutoInc()) return {1, std::numeric_limits<std::int32_t>::max()};
  switch (field.FieldType) {
    case fldSmallInt: return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
    case fldInteger: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case fldWord: return {0, std::numeric_limits<std::uint16_t>::max()};
    case fldLongWord: return {0, std::numeric_limits<std::uint32_t>::max()};
    default: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

}  // namespace

// --- Code page ------------------------------------------------------------------------------

TCodePage::TCodePage(const std::string& name) : Table(index::TCodePageTable::Find(name)) {
  // Find yields null for an unknown name. Refusing it here lets the conversion methods use Table
  // without a check.
  if (!Table) throw std::runtime_error("no converter for the code page " + name);
}

std::string TCodePage::ToUtf8(std::string_view text, bool lenient) const {
  std::string out;
  out.reserve(text.size() * 2);
  // With a replacement given (U+FFFD in UTF-8), undecodable bytes are substituted. Without one,
  // Decode reports the position of the first such byte, which the error below names.
  const auto stop = Table->Decode(text, out, lenient ? std::optional<std::string_view>("\xEF\xBF\xBD") : std::nullopt);
  if (stop)
    throw EFieldText(
        fmt::format("the byte 0x{:02X} has no character in {}", static_cast<unsigned char>(text[*stop]), Name()));
  return out;
}

std::string TCodePage::FromUtf8(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  const auto stop = Table->Encode(utf8, out);
  if (!stop) return out;
  // A stop of length 0 means the input is malformed UTF-8, so there is no character to show.
  // Otherwise the character is valid but absent from the code page, and it is quoted with its code
  // point.
  if (stop->Length == 0) throw EFieldText(fmt::format("'{}' is not valid UTF-8", Shortened(utf8)));
  throw EFieldText(fmt::format("the character '{}' (U+{:04X}) cannot be stored in {}", utf8.substr(stop->At, stop->Length),
                               std::uint32_t(stop->Character), Name()));
}

// Counts characters, not bytes: each step takes one byte and then its continuation bytes
// (10xxxxxx), so a cut never splits a UTF-8 sequence. With a limit of 2, "aéb" becomes "aé...",
// while "aé" comes back unchanged.
std::string Shortened(std::string_view text, std::size_t limit) {
  std::size_t at = 0, characters = 0;
  while (at < text.size() && characters < limit) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++characters;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "...";
}

// --- Base64 ---------------------------------------------------------------------------------

namespace {
constexpr const char* Base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Three bytes become four characters of 6 bits each. A short last group is filled with zero bits
// and marked with '=': the bytes 4D 61 form 4D6100, whose sextets 19, 22 and 4 give "TWE=".
std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = bytes[i], b = i + 1 < bytes.size() ? bytes[i + 1] : 0,
                        c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t triple = (a << 16) | (b << 8) | c;
    out += Base64Alphabet[(triple >> 18) & 63];
    out += Base64Alphabet[(triple >> 12) & 63];
    out += i + 1 < bytes.size() ? Base64Alphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? Base64Alphabet[triple & 63] : '=';
  }
  return out;
}

// Accepts white space anywhere but insists on complete padding. Empty text is valid and yields no
// bytes. When the result is false, bytes may already hold the groups decoded before the error.
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint32_t bits = 0;
  int count = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const char* at = std::strchr(Base64Alphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a NUL character needs its own
    // test. Data after a '=' is refused here as well.
    if (padding > 0 || c == '\0' || !at) return false;
    bits = (bits << 6) | std::uint32_t(at - Base64Alphabet);
    if (++count == 4) {
      bytes.push_back(std::uint8_t(bits >> 16));
      bytes.push_back(std::uint8_t(bits >> 8));
      bytes.push_back(std::uint8_t(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover character carries just 6 bits, too few for a byte. Two need "==" and three need
  // "=", while a text that ends on a full group may have no padding.
  if (count == 1 || padding > 2 || (count == 0 && padding != 0) || (count != 0 && count + padding != 4)) return false;
  // Two characters hold 12 bits, of which the low 4 are filler; three hold 18, with 2 of filler.
  // "TWE=" gives back 4D and 61.
  if (count == 2) bytes.push_back(std::uint8_t(bits >> 4));
  if (count == 3) {
    bytes.push_back(std::uint8_t(bits >> 10));
    bytes.push_back(std::uint8_t(bits >> 2));
  }
  return true;
}

// --- Field values ---------------------------------------------------------------------------

TFieldText::TFieldText(index::TDataCursor& cursor, const std::string& codePage, bool lenient)
    : Cursor(cursor), CodePage_(codePage), Lenient(lenient), Scratch(cursor.GetRecordSize(), 0) {}

// Names are decoded leniently whatever the mode of this object, so an odd byte in a field name
// does not stop an export.
std::vector<std::string> TFieldText::FieldNames() const {
  std::vector<std::string> names;
  for (const auto& field : Cursor.GetFieldDescriptors()) names.push_back(CodePage_.ToUtf8(field.FieldName, true));
  return names;
}

std::vector<std::uint8_t> TFieldText::ReadBlob(const std::uint8_t* record, const TFieldDescriptor& field) {
  // Opening a blob puts its handle into the record: work on a copy.
  std::vector<std::uint8_t> copy(record, record + Cursor.GetRecordSize());
  std::uint32_t size = 0;
  if (const TEngineErrorCode code = Cursor.OpenBlob(field.Ordinal, copy.data(), index::TDataCursor::bomReadOnly, size))
    Cursor.RaiseError(code);
  std::vector<std::uint8_t> data(size);
  std::uint32_t read = 0;
  // The code is kept until CloseBlob has run, so a failed read still closes the blob before the
  // error is raised. An empty blob is not read at all.
  const TEngineErrorCode code = size ? Cursor.ReadBlob(field.Ordinal, copy.data(), 0, size, data.data(), read) : 0;
  Cursor.CloseBlob(field.Ordinal, copy.data());
  Cursor.RaiseError(code);
  // The read may deliver fewer bytes than the size announced on opening, and only those are
  // returned.
  data.resize(read);
  return data;
}

std::optional<std::string> TFieldText::Format(const std::uint8_t* record, std::uint16_t fieldNo) {
  TFieldDescriptor field = Cursor.GetFieldDescriptor(fieldNo);
  const std::span<const std::uint8_t> image(record, Cursor.GetRecordSize());
  // An auto-increment value is taken from its fixed place in the record, ahead of the NULL test,
  // so it always has a text.
  if (field.IsAutoInc()) return std::to_string(LoadLE<std::int32_t>(record + RecAutoInc));
  if (IsFieldNull(image, field)) return std::nullopt;
  // The value starts one byte after the field's offset; putEncoded in Parse skips the same byte.
  const std::uint8_t* value = record + field.RecordOffset + 1;
  switch (field.FieldType) {
    case fldString: return CodePage_.ToUtf8(GetString(image, field).value_or(""), Lenient);
    case fldBoolean: return FormatBooleanLiteral(GetBoolean(image, field).value_or(false));
    case fldFloat:  // every bit of the value, for an export that imports back the same
      return FormatFloatLiteral(GetFloat(image, field).value_or(0), true);
    case fldBCD: {
      const auto currency = GetCurrency(image, field);
      if (!currency) {
        // A decimal that currency cannot hold becomes an empty value in lenient mode and stops a
        // strict caller.
        if (Lenient) return std::nullopt;
        throw EFieldText("the decimal value does not fit in 19 digits with 4 places");
      }
      return FormatCurrencyLiteral(*currency, '.', field.Decimals);
    }
    case fldDate: return FormatDay(LoadLE<std::int32_t>(value));
    // A stored time outside the day is pulled to midnight or to the last millisecond of the day,
    // so FormatClock never sees a negative number or hour 24.
    case fldTime: return FormatClock(std::clamp<std::int64_t>(LoadLE<std::int32_t>(value), 0, platform::MSecsPerDay - 1));
    case fldTimeStamp: {
      const double stamp = LoadLE<double>(value);
      // Must come before the rounding and the cast below: 1e17 ms is about 1.16 billion days,
      // which still fits the 32-bit day number.
      if (!std::isfinite(stamp) || std::fabs(stamp) > 1e17) {
        if (Lenient) return std::nullopt;
        throw EFieldText("the timestamp is not a valid date and time");
      }
      std::int64_t milliseconds = std::llround(stamp);
      std::int64_t day = milliseconds / platform::MSecsPerDay, ofDay = milliseconds % platform::MSecsPerDay;
      // C++ division truncates toward zero, so a negative stamp leaves a negative remainder. For
      // -1 ms, day 0 and remainder -1 become day -1 and the last millisecond of that day.
      if (ofDay < 0) {
        ofDay += platform::MSecsPerDay;
        --day;
      }
      return FormatDay(std::int32_t(day)) + " " + FormatClock(ofDay);
    }
    case fldBlob: {
      const std::vector<std::uint8_t> data = ReadBlob(record, field);
      // Memo blobs are text in the table's code page; other blobs are arbitrary bytes and go out
      // as base64.
      if (field.SubType == fldstMemo)
        return CodePage_.ToUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), Lenient);
      return EncodeBase64(data);
    }
    default:
      if (IsIntegerType(field.FieldType)) return std::to_string(GetInteger(image, field).value_or(0));
      std::string hex;
      for (std::size_t i = 0; i < field.StoredSize; ++i) hex += fmt::format("{:02X}", value[i]);
      return hex;
  }
}

// Works on the caller's record itself, not on a copy as ReadBlob does, and the blob is still open
// in it on return.
void TFieldText::WriteBlob(std::span<const std::uint8_t> data, std::uint8_t* record, std::uint16_t fieldNo) {
  std::uint32_t size = 0;
  TEngineErrorCode code = Cursor.OpenBlob(fieldNo, record, index::TDataCursor::bomReadWrite, size);
  // Old content is cut to nothing first; otherwise a shorter new value would keep the tail of the
  // old one. Each step runs only while the code is 0, so the error names the first failure.
  if (code == 0 && size > 0) code = Cursor.TruncateBlob(fieldNo, record, 0);
  if (code == 0) code = Cursor.WriteBlob(fieldNo, record, 0, std::uint32_t(data.size()), data.data());
  if (code != 0) throw EFieldText(fmt::format("the value cannot be written to the blob file ({})", EngineErrorName(code)));
}

void TFieldText::Parse(std::string_view text, std::uint8_t* record, std::uint16_t fieldNo) {
  const TFieldDescriptor field = Cursor.GetFieldDescriptor(fieldNo);
  // The text for a calculated field is ignored without being checked.
  if (field.Calculated) return;
  std::array<std::uint8_t, 256> value{};
  const std::span<std::uint8_t> scratch(Scratch);
  const platform::TDateTime now = platform::Now();
  // The Put functions encode into the scratch record; this copies the encoded bytes out and hands
  // them to PutField, so the caller's record changes only after the text was accepted. StoredSize
  // must not exceed the 256 bytes of value.
  auto putEncoded = [&] {
    std::memcpy(value.data(), Scratch.data() + field.RecordOffset + 1, field.StoredSize);
    Cursor.PutField(fieldNo, record, value.data());
  };
  if (field.IsAutoInc()) {
    std::int64_t number = 0;
    if (!TryReadIntegerLiteral(text, number, 1, std::numeric_limits<std::int32_t>::max()))
      throw EFieldText(fmt::format("'{}' is not a valid auto-increment value from 1 to {}", Shortened(text),
                                   std::numeric_limits<std::int32_t>::max()));
    StoreLE<std::int32_t>(value.data(), std::int32_t(number));
    Cursor.PutField(fieldNo, record, value.data());
    return;
  }
  switch (field.FieldType) {
    case fldString: {
      // The length is tested after conversion because DeclaredSize limits the bytes in the code
      // page, not those in UTF-8. Trailing spaces are dropped first: "abc  " fits a field of 3.
      const std::string converted = CodePage_.FromUtf8(text);
      if (converted.find('\0') != std::string::npos) throw EFieldText("a text field cannot hold the character U+0000");
      std::string_view kept = converted;
      while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
      if (kept.size() > field.DeclaredSize)
        throw EFieldText(
            fmt::format("'{}' is longer than the field's {} characters", Shortened(text), field.DeclaredSize));
      // The buffer started out as zeros, so the rest of it after the text stays zero.
      std::memcpy(value.data(), kept.data(), kept.size());
      Cursor.PutField(fieldNo, record, value.data());
      return;
    }
    case fldDate: {
      platform::TDateTime date = 0;
      if (!TryReadDateLiteral(text, date, now)) Refuse(InvalidDateText, text);
      PutDate(scratch, field, date);
      return putEncoded();
    }
    case fldTime: {
      platform::TDateTime time = 0;
      if (!TryReadTimeLiteral(text, time, now)) Refuse(InvalidTimeText, text);
      PutTime(scratch, field, time);
      return putEncoded();
    }
    case fldTimeStamp: {
      platform::TDateTime stamp = 0;
      if (!TryReadTimeStampLiteral(text, stamp, now)) Refuse(InvalidDateTimeText, text);
      PutTimeStamp(scratch, field, stamp);
      return putEncoded();
    }
    case fldBoolean: {
      bool flag = false;
      if (!TryReadBooleanLiteral(text, flag)) Refuse(InvalidBooleanText, text);
      PutBoolean(scratch, field, flag);
      return putEncoded();
    }
    case fldFloat: {
      double number = 0;
      if (!TryReadFloatLiteral(text, number)) throw EFieldText(fmt::format("'{}' is not a valid number", Shortened(text)));
      PutFloat(scratch, field, number);
      return putEncoded();
    }
    case fldBCD: {
      std::int64_t currency = 0;
      if (!TryReadCurrencyLiteral(text, currency))
        throw EFieldText(fmt::format("'{}' is not a valid decimal number", Shortened(text)));
      // Currency carries 4 places at most, whatever the field declares. Extra digits are refused,
      // not rounded: with 2 decimals "1.250" passes, since its last zero does not count, but
      // "1.255" does not.
      const std::size_t places = std::min<std::size_t>(field.Decimals, 4);
      if (DecimalPlaces(text) > places)
        throw EFieldText(fmt::format("'{}' has more than {} decimal places", Shortened(text), places));
      PutCurrency(scratch, field, currency);
      return putEncoded();
    }
    case fldBlob: {
      if (field.SubType == fldstMemo) {
        const std::string converted = CodePage_.FromUtf8(text);
        return WriteBlob({reinterpret_cast<const std::uint8_t*>(converted.data()), converted.size()}, record, fieldNo);
      }
      std::vector<std::uint8_t> bytes;
      if (!DecodeBase64(text, bytes)) throw EFieldText(fmt::format("'{}' is not valid base64", Shortened(text)));
      // Text that decodes to no bytes reaches PutField as a null pointer and opens no blob. An
      // empty memo text, in contrast, is written as a blob of length 0.
      if (bytes.empty()) return Cursor.PutField(fieldNo, record, nullptr);
      return WriteBlob(bytes, record, fieldNo);
    }
    default: {
      if (IsIntegerType(field.FieldType)) {
        // The limits serve both the check and the message: "-1" for a fldWord is refused as not
        // being from 0 to 65535.
        const TIntegerRange range = RangeOf(field);
        std::int64_t number = 0;
        if (!TryReadIntegerLiteral(text, number, range.Minimum, range.Maximum))
          throw EFieldText(fmt::format("'{}' is not a valid integer from {} to {}", Shortened(text), range.Minimum,
                                       range.Maximum));
        PutInteger(scratch, field, number);
        return putEncoded();
      }
      std::string_view hex = text;
      while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
      while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
      // Keeps the loop below in whole pairs and within StoredSize. Fewer bytes are accepted and
      // the rest stay zero: "A1" in a 4-byte field stores A1 00 00 00.
      if (hex.size() % 2 != 0 || hex.size() / 2 > field.StoredSize)
        throw EFieldText(fmt::format("'{}' is not {} bytes in hexadecimal", Shortened(text), field.StoredSize));
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
          throw EFieldText(fmt::format("'{}' is not {} bytes in hexadecimal", Shortened(text), field.StoredSize));
        value[i / 2] = std::uint8_t(high * 16 + low);
      }
      Cursor.PutField(fieldNo, record, value.data());
    }
  }
}

}  // namespace korvel::tools
