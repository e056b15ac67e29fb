/*
 * Converts field values between the native buffers a dataset exchanges and the forms callers ask
 * for: text, integers, floats, booleans, date-times, bytes and variants. Reading goes through one
 * method per class that fetches the native form and reports null, and the As... getters build on
 * it. Writing narrows the same way: text and variants are parsed or sorted by kind, then handed to
 * the typed setter, which checks the value before storing it. Blobs have no native buffer and go
 * through dataset streams instead. MakeField picks the class for a type code.
 */
#include "platform/core/fields.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/core/data_set.h"
#include "platform/core/database_error.h"
#include "platform/core/format_settings.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {
namespace {

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// --- TStringField -------------------------------------------------------------------------

TStringField::TStringField(TFieldType type, int size) : TField(type, size > 0 ? size : 20) {}

// Returns false and empties value when the field is null, which lets a caller tell null from empty
// text; AsString gives "" for both.
bool TStringField::GetValue(std::string& value) const {
  // A scan reads every string of every record: short values go through a buffer on the stack.
  constexpr std::size_t StackSize = 512;
  const auto size = static_cast<std::size_t>(DataSize());
  std::byte stack[StackSize];
  std::vector<std::byte> heap;
  std::byte* buffer = stack;
  // A field of 127 characters needs 127 * 4 + 1 = 509 bytes and stays on the stack; one of 128
  // needs 513 and goes to the heap.
  if (size > StackSize) {
    heap.resize(size);
    buffer = heap.data();
  }
  // The stack array starts out uninitialized. Zeroing the part in use means that text shorter than
  // the buffer is followed by a zero even if the dataset copies only the characters.
  std::memset(buffer, 0, size);
  if (!GetData(std::span<std::byte>(buffer, size))) {
    value.clear();
    return false;
  }
  const char* text = reinterpret_cast<const char*>(buffer);
  // The length search is bounded by size, so text that fills the buffer without a terminator is
  // still read within it.
  value.assign(text, strnlen(text, size));
  // Fixed-length text comes padded with blanks. Only trailing spaces are removed; leading ones and
  // other white space stay.
  if (FixedChar()) value = TrimRight(std::move(value));
  return true;
}

std::string TStringField::AsString() const {
  std::string value;
  GetValue(value);
  return value;
}

void TStringField::SetAsString(const std::string& value) {
  // Size counts characters, not bytes, so the cut is made by UTF-8 character and cannot leave half
  // of one at the end.
  std::string text = Utf8Truncate(value, static_cast<std::size_t>(Size()));
  std::vector<std::byte> buffer(static_cast<std::size_t>(DataSize()));
  // The buffer starts zeroed and its last byte is never copied over, so the stored text is always
  // terminated. With Size 20 the buffer has 81 bytes, of which up to 80 carry text.
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
  SetData(buffer.data());
}

std::int64_t TStringField::AsLargeInt() const {
  std::string text = AsString();
  std::int64_t value = 0;
  // Null and empty text both read as 0; other text that does not parse is an error. AsFloat and
  // AsDateTime follow the same rule.
  if (!text.empty() && !TryStrToInt64(text, value)) InvalidValue(text, "integer value");
  return value;
}

double TStringField::AsFloat() const {
  std::string text = AsString();
  double value = 0;
  if (!text.empty() && !TryStrToFloat(text, value)) InvalidValue(text, "floating point value");
  return value;
}

// Accepts only these eight words, in either case. Null or empty text is false, while text such as
// "1" raises an error.
bool TStringField::AsBoolean() const {
  std::string text = AsString();
  if (text.empty()) return false;
  if (SameText(text, "True") || SameText(text, "T") || SameText(text, "Y") || SameText(text, "Yes")) return true;
  if (SameText(text, "False") || SameText(text, "F") || SameText(text, "N") || SameText(text, "No")) return false;
  InvalidValue(text, "boolean value");
}

TDateTime TStringField::AsDateTime() const {
  std::string text = AsString();
  TDateTime value = 0;
  if (!text.empty() && !TryStrToDateTime(text, value)) InvalidValue(text, "date and time");
  return value;
}

TVariant TStringField::AsVariant() const {
  std::string value;
  // Null becomes a null variant, but an empty string that is present stays a string, so the two
  // survive a round trip through SetAsVariant.
  if (!GetValue(value)) return {};
  return TVariant(std::move(value));
}

void TStringField::SetAsVariant(const TVariant& value) {
  if (value.IsNull()) Clear();
  else SetAsString(value.AsString());
}

// --- Numbers ----------------------------------------------------------------------------

TNumericField::TNumericField(TFieldType type, int size) : TField(type, size) {
  SetAlignment(TAlignment::taRightJustify);
}

// Text of nothing but blanks means null for a number, so it clears the field before any parsing is
// tried.
void TNumericField::SetTextValue(const std::string& text) {
  if (Trim(text).empty()) Clear();
  else SetAsString(text);
}

TIntegerField::TIntegerField(TFieldType type) : TNumericField(type, 0) {}

// Must agree with the variable widths used in GetValue and SetAsLargeInt, since those are what the
// dataset fills and reads. The default covers ftInteger and ftAutoInc.
int TIntegerField::DataSize() const {
  switch (DataType()) {
    case ftSmallint: case ftWord: return 2;
    case ftLargeint: return 8;
    default: return 4;
  }
}

// Reads into a variable of the type's own width and then widens it. The signedness matters: the
// bytes FF FF are -1 in a smallint field and 65535 in a word field. The narrower types leave value
// at 0 when the field is null, which AsLargeInt passes on.
bool TIntegerField::GetValue(std::int64_t& value) const {
  value = 0;
  switch (DataType()) {
    case ftSmallint: { std::int16_t v; if (!ReadNative(&v, sizeof v)) return false; value = v; return true; }
    case ftWord: { std::uint16_t v; if (!ReadNative(&v, sizeof v)) return false; value = v; return true; }
    case ftLargeint: return ReadNative(&value, sizeof value);
    default: { std::int32_t v; if (!ReadNative(&v, sizeof v)) return false; value = v; return true; }
  }
}

std::string TIntegerField::AsString() const {
  std::int64_t value;
  return GetValue(value) ? std::to_string(value) : std::string();
}

void TIntegerField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  std::int64_t n;
  if (!TryStrToInt64(value, n)) InvalidValue(value, "integer value");
  SetAsLargeInt(n);
}

std::int64_t TIntegerField::AsLargeInt() const {
  std::int64_t value;
  GetValue(value);
  return value;
}

// All integer assignments, from text, floats or variants, end here, so this is the one place where
// the range is enforced.
void TIntegerField::SetAsLargeInt(std::int64_t value) {
  std::int64_t low, high;
  switch (DataType()) {
    case ftSmallint: low = INT16_MIN; high = INT16_MAX; break;
    case ftWord: low = 0; high = UINT16_MAX; break;
    case ftLargeint: low = INT64_MIN; high = INT64_MAX; break;
    default: low = INT32_MIN; high = INT32_MAX; break;
  }
  // The custom limits can only narrow the type's range, not widen it. A smallint field with limits
  // 1 and 100 accepts 1 to 100; with limits 1 and 100000 it accepts 1 to 32767.
  if (MinValue_ != 0 || MaxValue_ != 0) {
    low = std::max(low, MinValue_);
    high = std::min(high, MaxValue_);
  }
  if (value < low || value > high)
    throw EDatabaseError(std::to_string(value) + " is not a valid value for field '" + DisplayName() +
                         "'. The allowed range is " + std::to_string(low) + " to " + std::to_string(high));
  // The casts below lose nothing because the value has already been checked against the type's
  // limits.
  switch (DataType()) {
    case ftSmallint: { auto v = static_cast<std::int16_t>(value); WriteNative(&v); break; }
    case ftWord: { auto v = static_cast<std::uint16_t>(value); WriteNative(&v); break; }
    case ftLargeint: WriteNative(&value); break;
    default: { auto v = static_cast<std::int32_t>(value); WriteNative(&v); break; }
  }
}

double TIntegerField::AsFloat() const { return static_cast<double>(AsLargeInt()); }

void TIntegerField::SetAsFloat(double value) {
  // Rounds to a whole number in the current rounding mode, by default to the nearest with ties to
  // even: 2.5 gives 2 and 3.5 gives 4.
  double rounded = std::nearbyint(value);
  // The bound is 2^63, which a double holds exactly, whereas INT64_MAX is not representable. Hence
  // the lower end is allowed and the upper one excluded; a cast outside this range would be
  // undefined. The field's own range is checked afterwards in SetAsLargeInt.
  if (!std::isfinite(rounded) || rounded < -9.2233720368547758e18 || rounded >= 9.2233720368547758e18)
    InvalidValue(FloatToStr(value), "integer value");
  SetAsLargeInt(static_cast<std::int64_t>(rounded));
}

TVariant TIntegerField::AsVariant() const {
  std::int64_t value;
  return GetValue(value) ? TVariant(value) : TVariant();
}

void TIntegerField::SetAsVariant(const TVariant& value) {
  // Strings and floats take their own setters so that parsing and rounding follow the field's
  // rules. The remaining kinds are converted to an integer by the variant.
  switch (value.Kind()) {
    case TVariantKind::Null: Clear(); break;
    case TVariantKind::String: SetAsString(value.AsString()); break;
    case TVariantKind::Float: SetAsFloat(value.AsFloat()); break;
    default: SetAsLargeInt(value.AsInteger()); break;
  }
}

TFloatField::TFloatField(TFieldType type) : TNumericField(type, 0) {}

bool TFloatField::GetValue(double& value) const { return ReadNative(&value, sizeof value); }

std::string TFloatField::AsString() const {
  double value;
  return GetValue(value) ? FloatToStr(value, Precision_) : std::string();
}

std::string TFloatField::GetText(bool displayText) const {
  double value;
  if (!GetValue(value)) return {};
  // Only the display text of a currency field is fixed at two decimals. The edit text keeps
  // Precision digits, so opening 1.2345 for editing does not cut it to the two decimals shown.
  return displayText && Currency_ ? FloatToStrFixed(value, 2) : FloatToStr(value, Precision_);
}

void TFloatField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  double d;
  if (!TryStrToFloat(value, d)) InvalidValue(value, "floating point value");
  SetAsFloat(d);
}

// The variant does the conversion to an integer, so its rules for fractions and large values apply
// here.
std::int64_t TFloatField::AsLargeInt() const { return TVariant(AsFloat()).AsInteger(); }

double TFloatField::AsFloat() const {
  double value;
  GetValue(value);
  return value;
}

void TFloatField::SetAsFloat(double value) {
  // Infinities and NaN are refused before anything is written; text and variant assignments pass
  // through this check too.
  if (!std::isfinite(value)) InvalidValue(FloatToStr(value), "floating point value");
  WriteNative(&value);
}

TVariant TFloatField::AsVariant() const {
  double value;
  return GetValue(value) ? TVariant(value) : TVariant();
}

void TFloatField::SetAsVariant(const TVariant& value) {
  if (value.IsNull()) Clear();
  else if (value.Kind() == TVariantKind::String) SetAsString(value.AsString());
  else SetAsFloat(value.AsFloat());
}

// Yields the stored integer, which is the value times 10000: 1.25 is held as 12500. The other
// readers of this class scale it back themselves.
bool TBCDField::GetValue(std::int64_t& scaled) const { return ReadNative(&scaled, sizeof scaled); }

std::string TBCDField::AsString() const {
  std::int64_t scaled;
  if (!GetValue(scaled)) return {};
  bool negative = scaled < 0;
  // The magnitude is taken in unsigned arithmetic because negating INT64_MIN as a signed number
  // would overflow.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string text = std::to_string(magnitude / 10000);
  std::string fraction = std::to_string(magnitude % 10000);
  // The remainder has to be padded to four digits before its trailing zeros go. For 10050 the
  // parts are 1 and "50", padded to "0050" and cut to "005", giving 1.005; without the padding it
  // would read 1.5. A whole number loses all four digits and gets no separator.
  fraction.insert(0, 4 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += FormatSettings().DecimalSeparator + fraction;
  return negative ? "-" + text : text;
}

void TBCDField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  double d;
  if (!TryStrToFloat(value, d)) InvalidValue(value, "BCD value");
  SetAsFloat(d);
}

std::int64_t TBCDField::AsLargeInt() const {
  std::int64_t scaled;
  GetValue(scaled);
  // Integer division drops the decimals toward zero: -19999, which is -1.9999, gives -1.
  return scaled / 10000;
}

void TBCDField::SetAsLargeInt(std::int64_t value) {
  // The test comes before the multiplication because a signed overflow could not be detected
  // reliably afterwards. The largest whole number accepted is 922337203685477.
  if (value > INT64_MAX / 10000 || value < INT64_MIN / 10000) InvalidValue(std::to_string(value), "BCD value");
  std::int64_t scaled = value * 10000;
  WriteNative(&scaled);
}

double TBCDField::AsFloat() const {
  std::int64_t scaled;
  GetValue(scaled);
  return static_cast<double>(scaled) / 10000.0;
}

void TBCDField::SetAsFloat(double value) {
  // Values are rounded to the fourth decimal: 1.23456 becomes 12345.6, is stored as 12346 and
  // reads back as 1.2346. The range test that follows uses 2^63 as in TIntegerField::SetAsFloat.
  double scaled = std::nearbyint(value * 10000.0);
  if (!std::isfinite(scaled) || scaled < -9.2233720368547758e18 || scaled >= 9.2233720368547758e18)
    InvalidValue(FloatToStr(value), "BCD value");
  auto n = static_cast<std::int64_t>(scaled);
  WriteNative(&n);
}

TVariant TBCDField::AsVariant() const {
  std::int64_t scaled;
  return GetValue(scaled) ? TVariant(static_cast<double>(scaled) / 10000.0) : TVariant();
}

void TBCDField::SetAsVariant(const TVariant& value) {
  switch (value.Kind()) {
    case TVariantKind::Null: Clear(); break;
    case TVariantKind::String: SetAsString(value.AsString()); break;
    // Integers get their own path so that they are scaled exactly; through a double, large ones
    // could lose digits.
    case TVariantKind::Integer: SetAsLargeInt(value.AsInteger()); break;
    default: SetAsFloat(value.AsFloat()); break;
  }
}

// --- Booleans ------------------------------------------------------------------------------

void TBooleanField::SetDisplayValues(const std::string& values) {
  // Splits at the first semicolon only, so a further one belongs to the false text. With no
  // semicolon the whole string is the true text and the false text is empty.
  auto semicolon = values.find(';');
  std::string trueText = values.substr(0, semicolon);
  std::string falseText = semicolon == std::string::npos ? std::string() : values.substr(semicolon + 1);
  // One of the two texts may be empty, but not both. The check precedes the assignments, so a
  // rejected value leaves the old texts in place. A value whose text is empty reads as "" and
  // cannot be entered as text.
  if (trueText.empty() && falseText.empty())
    throw EDatabaseError("'" + values + "' is not a valid boolean display value");
  DisplayValues_ = values;
  TrueText_ = trueText;
  FalseText_ = falseText;
  PropertyChanged(false);
}

bool TBooleanField::GetValue(bool& value) const {
  std::uint16_t raw;
  bool present = ReadNative(&raw, sizeof raw);
  // Any nonzero word counts as true, although SetAsBoolean writes only 0 or 1.
  value = raw != 0;
  return present;
}

std::string TBooleanField::AsString() const {
  bool value;
  if (!GetValue(value)) return {};
  return value ? TrueText_ : FalseText_;
}

void TBooleanField::SetAsString(const std::string& value) {
  std::string text = Trim(value);
  if (text.empty()) {
    Clear();
    return;
  }
  // The true text is tried first and so wins when both begin alike: with "On;Off", "o" means true
  // and "of" means false. The tests for empty texts keep an unset one out of the matching.
  if (!TrueText_.empty() && StartsWithText(TrueText_, text, true)) SetAsBoolean(true);
  else if (!FalseText_.empty() && StartsWithText(FalseText_, text, true)) SetAsBoolean(false);
  else InvalidValue(value, "boolean value");
}

bool TBooleanField::AsBoolean() const {
  bool value;
  GetValue(value);
  return value;
}

void TBooleanField::SetAsBoolean(bool value) {
  std::uint16_t raw = value ? 1 : 0;
  WriteNative(&raw);
}

TVariant TBooleanField::AsVariant() const {
  bool value;
  return GetValue(value) ? TVariant(value) : TVariant();
}

void TBooleanField::SetAsVariant(const TVariant& value) {
  if (value.IsNull()) Clear();
  else if (value.Kind() == TVariantKind::String) SetAsString(value.AsString());
  else SetAsBoolean(value.AsBoolean());
}

// --- Dates and times -----------------------------------------------------------------------

TDateTimeField::TDateTimeField(TFieldType type) : TField(type, 0) {}

bool TDateTimeField::GetValue(TDateTime& value) const { return ReadNative(&value, sizeof value); }

std::string TDateTimeField::AsString() const {
  TDateTime value;
  if (!GetValue(value)) return {};
  // Date and time fields show only their own part; other types handled by this class show both.
  switch (DataType()) {
    case ftDate: return DateToStr(value);
    case ftTime: return TimeToStr(value);
    default: return DateTimeToStr(value);
  }
}

void TDateTimeField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  TDateTime parsed;
  // The parser follows the field's type, so a date field does not accept whatever a date-time
  // field would. Each error names the form that was expected.
  switch (DataType()) {
    case ftDate:
      if (!TryStrToDate(value, parsed)) InvalidValue(value, "date");
      break;
    case ftTime:
      if (!TryStrToTime(value, parsed)) InvalidValue(value, "time");
      break;
    default:
      if (!TryStrToDateTime(value, parsed)) InvalidValue(value, "date and time");
      break;
  }
  SetAsDateTime(parsed);
}

TDateTime TDateTimeField::AsDateTime() const {
  TDateTime value;
  GetValue(value);
  return value;
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  if (!std::isfinite(value)) InvalidValue(FloatToStr(value), "date and time");
  // The whole part of the number is the day and the fraction the time of day, so 45000.75 is
  // stored as 45000 in a date field and as 0.75, or 18:00, in a time field. The fraction's sign is
  // dropped because before day zero it still counts forward from midnight: -1.25 gives 0.25, or
  // 06:00.
  if (DataType() == ftDate) value = std::trunc(value);
  else if (DataType() == ftTime) value = std::fabs(value - std::trunc(value));
  WriteNative(&value);
}

TVariant TDateTimeField::AsVariant() const {
  TDateTime value;
  // FromDateTime keeps the variant a date-time; TDateTime is a floating-point number and could
  // otherwise be taken for a plain float.
  return GetValue(value) ? TVariant::FromDateTime(value) : TVariant();
}

void TDateTimeField::SetAsVariant(const TVariant& value) {
  if (value.IsNull()) Clear();
  else if (value.Kind() == TVariantKind::String) SetAsString(value.AsString());
  else SetAsDateTime(value.AsDateTime());
}

// --- Bytes -----------------------------------------------------------------------------------

TBytesField::TBytesField(TFieldType type, int size) : TField(type, size > 0 ? size : 16) {}

// A null field gives an empty result. A fixed field returns all Size bytes, including any zeros
// added when a shorter value was stored, while a variable one returns only its recorded length.
TBytes TBytesField::AsBytes() const {
  std::vector<std::byte> buffer(static_cast<std::size_t>(DataSize()));
  if (!GetData(buffer)) return {};
  if (DataType() != ftVarBytes) return buffer;
  std::uint16_t length;
  std::memcpy(&length, buffer.data(), 2);
  // The length comes from the stored data, so it is limited to Size before being used to index the
  // buffer. With Size 16 the buffer has 18 bytes, and a recorded length of 40 is taken as 16.
  length = std::min<std::uint16_t>(length, static_cast<std::uint16_t>(Size()));
  return TBytes(buffer.begin() + 2, buffer.begin() + 2 + length);
}

void TBytesField::SetAsBytes(const TBytes& value) {
  if (static_cast<int>(value.size()) > Size())
    throw EDatabaseError("Value of field '" + DisplayName() + "' is too long");
  // The buffer starts zeroed, so a shorter value is padded: with Size 4, two bytes are stored
  // followed by two zeros. The length prefix of ftVarBytes is what lets AsBytes leave that padding
  // out.
  std::vector<std::byte> buffer(static_cast<std::size_t>(DataSize()));
  std::size_t at = 0;
  if (DataType() == ftVarBytes) {
    auto length = static_cast<std::uint16_t>(value.size());
    std::memcpy(buffer.data(), &length, 2);
    at = 2;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!value.empty()) std::memcpy(buffer.data() + at, value.data(), value.size());
  SetData(buffer.data());
}

std::string TBytesField::AsString() const {
  TBytes bytes = AsBytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void TBytesField::SetAsString(const std::string& value) { SetAsBytes(TVariant(value).AsBytes()); }

TVariant TBytesField::AsVariant() const {
  // AsBytes returns an empty result both for null and for a variable field of length zero, so null
  // has to be asked for separately.
  if (IsNull()) return {};
  return TVariant(AsBytes());
}

void TBytesField::SetAsVariant(const TVariant& value) {
  if (value.IsNull()) Clear();
  else SetAsBytes(value.AsBytes());
}

// --- Blobs -------------------------------------------------------------------------------

bool TBlobField::IsMemo() const {
  return DataType() == ftMemo || DataType() == ftFmtMemo || DataType() == ftOraClob;
}

std::int64_t TBlobField::BlobSize() const {
  if (!DataSet()) return 0;
  // Opens a read stream just to ask its size. The const_cast is needed because CreateBlobStream
  // takes a non-const field, even for reading.
  auto stream = DataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), TBlobStreamMode::bmRead);
  return stream ? stream->Size() : 0;
}

bool TBlobField::IsNull() const {
  if (!DataSet()) return true;
  // After a write in the current edit the blob itself is measured, so one written with zero bytes
  // counts as null. Otherwise the base class decides.
  if (Modified_) return BlobSize() == 0;
  return TField::IsNull();
}

std::string TBlobField::ReadRaw() const {
  if (!DataSet()) return {};
  TBytes bytes;
  std::int64_t size = DataSet()->GetBlobFieldData(const_cast<TBlobField&>(*this), bytes);
  // The returned size, not the vector's length, sets how many bytes are taken.
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(size));
}

void TBlobField::WriteRaw(const std::string& bytes) {
  // Checked before the stream is opened, so a field that may not be changed is refused before its
  // blob is touched. Every setter of this class, Clear and LoadFromStream come through here.
  CheckWritable();
  auto stream = DataSet()->CreateBlobStream(*this, TBlobStreamMode::bmWrite);
  if (stream) stream->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TBlobField::Clear() { WriteRaw({}); }

std::string TBlobField::AsString() const {
  std::string raw = ReadRaw();
  // Only memo types pass through the dataset's text conversion; SetAsString applies the opposite
  // one. Other blobs return their bytes unchanged.
  return IsMemo() ? DataSet()->BlobBytesToText(*this, std::move(raw)) : raw;
}

void TBlobField::SetAsString(const std::string& value) {
  WriteRaw(IsMemo() && DataSet() ? DataSet()->TextToBlobBytes(*this, value) : value);
}

TBytes TBlobField::AsBytes() const { return TVariant(ReadRaw()).AsBytes(); }

void TBlobField::SetAsBytes(const TBytes& value) { WriteRaw(TVariant(value).AsString()); }

TVariant TBlobField::AsVariant() const {
  if (IsNull()) return {};
  // Memos travel as text and other blobs as bytes, matching the choice in SetAsVariant, so a value
  // copied between fields of the same sort keeps its form.
  if (IsMemo()) return TVariant(AsString());
  return TVariant(AsBytes());
}

void TBlobField::SetAsVariant(const TVariant& value) {
  if (value.IsNull()) Clear();
  else if (IsMemo()) SetAsString(value.AsString());
  else SetAsBytes(value.AsBytes());
}

void TBlobField::LoadFromStream(TStream& source) {
  // Rewinds first so that the whole source is loaded wherever its position was. SaveToStream, in
  // contrast, does not reposition its target.
  source.SetPosition(0);
  WriteRaw(source.ReadAll());
}

void TBlobField::SaveToStream(TStream& target) const {
  std::string raw = ReadRaw();
  target.WriteBuffer(raw.data(), static_cast<std::int64_t>(raw.size()));
}

std::string TBlobField::GetText(bool displayText) const {
  // Only a memo being edited shows its content. Everything else gets a marker, so a grid does not
  // have to load the text; an empty graphic shows "(graphic)" and a filled one "(GRAPHIC)".
  if (IsMemo() && !displayText) return AsString();
  const char* marker = IsMemo() ? "(MEMO)" : DataType() == ftGraphic ? "(GRAPHIC)" : "(BLOB)";
  std::string text = marker;
  if (IsNull())
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// --- Factory ---------------------------------------------------------------------------------

std::unique_ptr<TField> MakeField(TFieldType type, int size) {
  // Size matters only for string, byte and BCD types; the rest ignore it. Zero falls back to 20
  // characters, 16 bytes or 4 decimals. Types without a case here, such as ftUnknown, ftCursor or
  // ftVariant, raise an error instead of returning null, so callers need not test the result.
  switch (type) {
    case ftString: case ftFixedChar: return std::make_unique<TStringField>(type, size);
    case ftWideString: return std::make_unique<TWideStringField>(size);
    case ftGuid: return std::make_unique<TGuidField>();
    case ftSmallint: return std::make_unique<TSmallintField>();
    case ftWord: return std::make_unique<TWordField>();
    case ftInteger: return std::make_unique<TIntegerField>();
    case ftAutoInc: return std::make_unique<TAutoIncField>();
    case ftLargeint: return std::make_unique<TLargeintField>();
    case ftBoolean: return std::make_unique<TBooleanField>();
    case ftFloat: return std::make_unique<TFloatField>();
    case ftCurrency: return std::make_unique<TCurrencyField>();
    case ftBCD: return std::make_unique<TBCDField>(size > 0 ? size : 4);
    case ftDate: return std::make_unique<TDateField>();
    case ftTime: return std::make_unique<TTimeField>();
    case ftDateTime: return std::make_unique<TDateTimeField>();
    case ftBytes: return std::make_unique<TBytesField>(size);
    case ftVarBytes: return std::make_unique<TVarBytesField>(size);
    case ftMemo: case ftFmtMemo: case ftOraClob: return std::make_unique<TMemoField>(type);
    case ftGraphic: return std::make_unique<TGraphicField>();
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob:
      return std::make_unique<TBlobField>(type);
    default:
      throw EDatabaseError(std::string("Field type ") + FieldTypeName(type) + " is not supported");
  }
}

}  // namespace korvel::platform
