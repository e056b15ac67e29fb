/*
 * Encodes record fields into fixed-size byte strings whose order matches the index order, then
 * compares, pads and steps those strings. The constructor lays out the parts once from the
 * descriptor, and the code that builds, compares and pads keys walks that same table of offsets.
 * Descending fields are handled in two places that must agree: BuildKey inverts their bytes when
 * the collation is bytewise, and the collated comparison reverses their result when it is not. The
 * text and deleted slots have a fixed layout and no parts, so comparing and padding treat them
 * apart.
 */
#include "engine/index/keys.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/values/byte_order.h"

namespace korvel::index {

using storage::LoadLE;
using storage::StoreLE;

namespace {

// Fills from the last byte back, so the most significant byte lands at out[0] and a byte
// comparison agrees with the numeric one: 0x0102 becomes 01 02. The width written is that of T, so
// the argument's type decides how many bytes of the key are touched.
template <typename T>
void StoreBE(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = std::uint8_t(value & 0xFF);
    value >>= 8;
  }
}

// Stored bytes of the fixed-size types that keys decode; 0 for the others.
std::size_t ValueWidth(std::uint8_t type) {
  switch (type) {
    case kFieldDate:
    case kFieldInteger:
    case kFieldTime: return 4;
    case kFieldBoolean:
    case kFieldWord:
    case kFieldSmallInt: return 2;
    case kFieldFloat:
    case kFieldTimestamp:
    case kFieldLargeInt: return 8;
    case kFieldBcd: return kBcdStoredSize;
    default: return 0;
  }
}

//! `length` less the zero bytes that end the text.
std::size_t WithoutTrailingZeros(const std::uint8_t* text, std::size_t length) {
  // Loaded little-endian, the last byte of the text is the top byte of the word, so leading zero
  // bits count trailing zero bytes. For "abc" and five zeros the word has 41 leading zero bits, 41
  // / 8 = 5, and the result is 8 - 5 = 3.
  while (length >= 8) {
    const std::uint64_t word = LoadLE<std::uint64_t>(text + length - 8);
    if (word != 0) return length - std::size_t(std::countl_zero(word) / 8);
    length -= 8;
  }
  while (length > 0 && text[length - 1] == 0) --length;
  return length;
}

}  // namespace

// BCD is the one type whose key is not as long as its stored value: 34 stored bytes shrink to an
// 8-byte scaled integer.
std::size_t FieldKeySize(std::uint8_t type, std::size_t storedSize) {
  return type == kFieldBcd ? kBcdKeySize : storedSize;
}

std::size_t ComputeKeySize(const TKeyLayout& layout) {
  // A non-unique index on an integer (4 bytes) and a string stored in 21 bytes gives 4 + (1 + 4) +
  // (1 + 21) = 31.
  std::size_t size = layout.Unique ? 0 : kRowSuffixSize;
  for (std::size_t i = 0; i < layout.FieldCount && i < kMaxKeyFields; ++i)
    size += 1 + FieldKeySize(layout.Fields[i].Type, layout.Fields[i].StoredSize);
  return size;
}

void EncodeInt32Key(std::int32_t value, std::uint8_t* out) {
  // Flipping the sign bit moves the negative numbers below the others: -1 becomes 7F FF FF FF and
  // 0 becomes 80 00 00 00.
  StoreBE(out, std::uint32_t(value) ^ 0x80000000u);
}

void EncodeInt16Key(std::int16_t value, std::uint8_t* out) {
  // The outer cast is needed because the xor yields a 32-bit value; without it StoreBE would write
  // four bytes and overrun the two of this part.
  StoreBE(out, std::uint16_t(std::uint16_t(value) ^ 0x8000u));
}

void EncodeUInt16Key(std::uint16_t value, std::uint8_t* out) { StoreBE(out, value); }

void EncodeInt64Key(std::int64_t value, std::uint8_t* out) {
  StoreBE(out, std::uint64_t(value) ^ 0x8000000000000000ull);
}

void EncodeDoubleKey(double value, std::uint8_t* out) {
  // Among positive doubles a larger value has larger bits, so setting the top bit is enough to
  // lift them above the negatives. Among negative ones a larger magnitude has larger bits, so all
  // bits are inverted: -1.0 (BFF0...) becomes 400F..., and -2.0 (C000...) becomes 3FFF..., which
  // sorts before it.
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  // Minus zero is >= 0 and already has the top bit: it keys as 0.0.
  bits = value >= 0 ? (bits | 0x8000000000000000ull) : ~bits;
  StoreBE(out, bits);
}

std::int64_t BcdToCurrency(const std::uint8_t* bcd) {
  constexpr int kMaxDigits = 64;
  // The cap keeps digit() inside the value: 64 digits, two to a byte, fill the 32 bytes after the
  // two header bytes.
  const int precision = std::min<int>(bcd[0], kMaxDigits);
  const int places = bcd[1] & 0x3F;
  const bool negative = (bcd[1] & 0x80) != 0;
  auto digit = [bcd](int i) {
    const std::uint8_t pair = bcd[2 + i / 2];
    // A half-byte above 9 is no decimal digit and counts as 9, so damaged input still gives a
    // defined key.
    return std::min<int>(i % 2 == 0 ? pair >> 4 : pair & 0x0F, 9);
  };
  // The currency value is the digit string read with its point 4 places further right.
  using u128 = unsigned __int128;
  // Up to 68 digits may be read, more than 128 bits hold. Once the magnitude reaches 2^64 it stays
  // there, which lies above both int64 limits and so ends in the clamps below.
  constexpr u128 kCap = u128(1) << 64;
  // The number of leading digits that make up the scaled integer. 12.345 has precision 5 and 3
  // places, so 5 - 3 + 4 = 6: its five digits and one appended zero give 123450.
  const int scaledDigits = precision - places + 4;
  u128 magnitude = 0;
  auto times10plus = [&](int d) {
    magnitude = magnitude >= kCap ? kCap : magnitude * 10 + unsigned(d);
  };
  // With more places than precision + 4 the count is negative, neither loop runs and the result is
  // 0.
  for (int i = 0; i < std::min(scaledDigits, precision); ++i) times10plus(digit(i));
  for (int i = precision; i < scaledDigits; ++i) times10plus(0);
  // The first digit left out decides the rounding, before the sign is applied. 1.23456 has
  // precision 6 and 5 places, so five digits are kept, and the 6 that follows turns 12345 into
  // 12346.
  if (scaledDigits >= 0 && scaledDigits < precision && digit(scaledDigits) >= 5 &&
      magnitude < kCap)
    ++magnitude;
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one. The magnitude 2^63 is returned
  // as the minimum directly, because it has no positive int64 to negate.
  if (negative) {
    if (magnitude > kMax + 1) magnitude = kMax + 1;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -std::int64_t(std::uint64_t(magnitude));
  }
  if (magnitude > kMax) magnitude = kMax;
  return std::int64_t(std::uint64_t(magnitude));
}

void EncodeFieldKey(std::uint8_t type, std::size_t storedSize, const std::uint8_t* value,
                    bool isNull, const TLocaleCollation* upper, std::uint8_t* out) {
  const std::size_t size = FieldKeySize(type, storedSize);
  // Clearing the whole part first supplies the zero padding of short strings and the complete
  // content of a NULL part.
  std::memset(out, 0, 1 + size);
  // Returning here leaves the has-value byte 0, which sorts NULL before any value, and the value's
  // bytes are not read.
  if (isNull) return;
  out[0] = 1;
  std::uint8_t* bytes = out + 1;
  // A descriptor whose stored size does not fit its type (a damaged file) keys its bytes as
  // they are, so nothing is read or written beyond the value or the part.
  const std::size_t width = ValueWidth(type);
  // Type 0 matches no case and ends in the default copy. `size` still comes from the original
  // type, so the layout of the key does not move.
  if (width != 0 && width != storedSize) type = 0;
  switch (type) {
    case kFieldString: {
      // The last byte stays zero even when a damaged value lacks its terminator.
      const std::size_t room = size ? size - 1 : 0;
      const auto* end = static_cast<const std::uint8_t*>(std::memchr(value, 0, room));
      const std::size_t length = end ? std::size_t(end - value) : room;
      // Copying stops at the first zero, so leftover bytes behind the terminator cannot make equal
      // texts differ.
      std::memcpy(bytes, value, length);
      if (upper) upper->UpperBytes(reinterpret_cast<char*>(bytes), length);
      break;
    }
    case kFieldDate:
    case kFieldInteger:
    case kFieldTime: EncodeInt32Key(LoadLE<std::int32_t>(value), bytes); break;
    case kFieldBoolean:
    case kFieldWord: EncodeUInt16Key(LoadLE<std::uint16_t>(value), bytes); break;
    case kFieldSmallInt: EncodeInt16Key(LoadLE<std::int16_t>(value), bytes); break;
    case kFieldFloat:
    case kFieldTimestamp: EncodeDoubleKey(LoadLE<double>(value), bytes); break;
    case kFieldBcd: EncodeInt64Key(BcdToCurrency(value), bytes); break;
    case kFieldLargeInt: EncodeInt64Key(LoadLE<std::int64_t>(value), bytes); break;
    // The two sizes differ for a BCD field with a wrong stored size: the part has 8 bytes, and the
    // smaller size bounds both the read and the write.
    default: std::memcpy(bytes, value, std::min(size, storedSize)); break;
  }
}

// The state byte leads, so records with state 0 come before deleted ones, and within each group
// the auto-increment value gives the order.
void BuildDeletedKey(const std::uint8_t* record, std::uint8_t* key) {
  key[kDeletedKeyFlagOffset] = record[kRecordDeletedOffset];
  EncodeInt32Key(LoadLE<std::int32_t>(record + kRecordAutoIncOffset),
                 key + kDeletedKeyAutoIncOffset);
}

void StoreNaturalBookmark(std::uint32_t recordNo, std::uint8_t* bookmark) {
  // Little-endian, unlike the integers inside keys, so a byte comparison of natural bookmarks does
  // not give record order.
  StoreLE(bookmark, recordNo);
}

std::uint32_t LoadNaturalBookmark(const std::uint8_t* bookmark) {
  return LoadLE<std::uint32_t>(bookmark);
}

// The collation is kept by address, so the list's entry has to outlive this object.
TKeys::TKeys(const TKeyLayout& layout, TLanguageId language, TSortId sort)
    : Layout_(layout), Collation_(&TLanguageCharMapsList::Get(language, sort)) {
  // Bytewise_ steers CompareKeys alone. BuildKey, IsCharByte, Pad and SetExtremeKey ask the
  // collation itself, since an integer index with a locale can compare bytewise while its bytes
  // are still built and stepped by the locale's rules.
  Bytewise_ = Collation_->Bytewise() || layout.Slot == kDeletedSlot;
  if (layout.Slot == kDeletedSlot) {
    KeySize_ = kDeletedKeySize;
    return;
  }
  if (layout.Slot == kTextSlot) {
    KeySize_ = kTextKeySize;
    return;
  }
  KeySize_ = std::min<std::size_t>(layout.KeySize, kMaxKeySize);
  const std::size_t suffix = layout.Unique ? 0 : kRowSuffixSize;
  // The row suffix sits at the very end of the key, so its four bytes are withheld from the parts.
  const std::size_t room = KeySize_ >= suffix ? KeySize_ - suffix : 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < layout.FieldCount && i < kMaxKeyFields; ++i) {
    const TKeyField& field = layout.Fields[i];
    const std::size_t size = 1 + FieldKeySize(field.Type, field.StoredSize);
    // Stopping, rather than skipping to a smaller field, keeps the parts contiguous and their
    // indexes equal to the field indexes. A non-unique key of 12 bytes has room 8: the first
    // integer part takes 5, the second would end at 10 and is dropped.
    if (offset + size > room) break;
    Parts_[i] = {std::uint16_t(offset), std::uint16_t(size), field.Type == kFieldString,
                 layout.Descending || field.Descending};
    offset += size;
    PartCount_ = i + 1;
  }
  // Without string parts, and with every part ordered as the index is, the collated
  // comparison is one byte comparison over the key (e.g. integer keys of a Russian table).
  bool plain = true;
  for (std::size_t i = 0; i < PartCount_; ++i)
    plain = plain && !Parts_[i].String && Parts_[i].Descending == layout.Descending;
  Bytewise_ = Bytewise_ || plain;
}

std::size_t TKeys::PrefixLength(std::size_t fields) const {
  if (fields == 0) return 0;
  // Asking for too many fields yields the bytes of all parts, without the row suffix. The text and
  // deleted slots have no parts and yield 0.
  fields = std::min(fields, PartCount_);
  return fields ? Parts_[fields - 1].Offset + Parts_[fields - 1].Size : 0;
}

std::size_t TKeys::BookmarkSize() const {
  return Layout_.Slot == kNaturalOrder ? kNaturalBookmarkSize : KeySize_;
}

void TKeys::BuildKey(const std::uint8_t* record, std::uint8_t* key) const {
  // A descriptor's key size may exceed the sum of its parts; clearing gives such a gap a fixed
  // content, which the comparison also reads.
  std::memset(key, 0, KeySize_);
  // A descending index is left alone here because CompareKeys reverses its whole result; inverting
  // a field as well would turn that field back.
  const bool invertFields = !Layout_.Descending && Collation_->Bytewise();
  const TLocaleCollation* upper = Layout_.CaseInsensitive ? Collation_ : nullptr;
  for (std::size_t i = 0; i < PartCount_; ++i) {
    const TKeyField& field = Layout_.Fields[i];
    const TPart& part = Parts_[i];
    std::uint8_t* out = key + part.Offset;
    // The auto-increment value starts at its own offset, whereas the other fields have an
    // indicator byte first and their value one byte later.
    if (field.RecordOffset == kRecordAutoIncOffset) {
      EncodeFieldKey(field.Type, field.StoredSize, record + kRecordAutoIncOffset, false, upper,
                     out);
    } else {
      const bool isNull = record[field.RecordOffset] == 0;
      EncodeFieldKey(field.Type, field.StoredSize, record + field.RecordOffset + 1, isNull,
                     upper, out);
    }
    if (invertFields && field.Descending) {
      // A string part keeps its last byte, the zero that ends every text.
      const std::size_t count = part.String ? part.Size - 1u : part.Size;
      // The has-value byte is inverted too, so NULL (255) sorts after values (254). The integer 5
      // turns from 01 80 00 00 05 into FE 7F FF FF FA.
      for (std::size_t j = 0; j < count; ++j) out[j] = std::uint8_t(255 - out[j]);
    }
  }
  // Equal field values are ordered by the auto-increment value. The suffix is not inverted for
  // descending fields.
  if (!Layout_.Unique && KeySize_ >= kRowSuffixSize)
    EncodeInt32Key(LoadLE<std::int32_t>(record + kRecordAutoIncOffset),
                   key + KeySize_ - kRowSuffixSize);
}

void TKeys::BuildTextKey(std::uint16_t fieldNo, std::string_view word, std::int32_t autoInc,
                         std::uint8_t* key) const {
  std::memset(key, 0, kTextKeySize);
  key[kTextKeyHeadOffset] = 1;
  StoreBE(key + kTextKeyFieldOffset, fieldNo);
  // A word of 61 bytes or more fills its area without a closing zero, so readers must go by the
  // fixed size.
  const std::size_t length = std::min(word.size(), kTextKeyWordSize);
  char* text = reinterpret_cast<char*>(key + kTextKeyWordOffset);
  std::memcpy(text, word.data(), length);
  Collation_->UpperBytes(text, length);
  EncodeInt32Key(autoInc, key + kTextKeyAutoIncOffset);
}

int TKeys::CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) const {
  // Text keys are compared whole, whatever n says.
  if (Layout_.Slot == kTextSlot) return CompareTextKeys(a, b);
  if (n > KeySize_) n = KeySize_;
  if (Bytewise_) return CompareBytes(a, b, n, Layout_.Descending && Layout_.Slot != kDeletedSlot);
  return CompareCollated(a, b, n);
}

int TKeys::CompareTextKeys(const std::uint8_t* a, const std::uint8_t* b) const {
  // The head and field number come first, so the words of one field stay together.
  int result = CompareBytes(a, b, kTextKeyWordOffset, false);
  if (result != 0) return result;
  result = Collation_->Compare(reinterpret_cast<const char*>(a + kTextKeyWordOffset),
                               kTextKeyWordSize,
                               reinterpret_cast<const char*>(b + kTextKeyWordOffset),
                               kTextKeyWordSize, false);
  if (result != 0) return result;
  return CompareBytes(a + kTextKeyAutoIncOffset, b + kTextKeyAutoIncOffset, kRowSuffixSize,
                      false);
}

int TKeys::CompareCollated(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) const {
  std::size_t position = 0;
  for (std::size_t i = 0; i < PartCount_ && position < n; ++i) {
    const TPart& part = Parts_[i];
    const std::size_t left = n - position;
    int result;
    if (part.String) {
      // NULL against a value is settled on this byte, before the collation sees any text.
      result = CompareBytes(a + position, b + position, 1, part.Descending);
      if (result != 0) return result;
      // The loop condition leaves at least one byte, so left - 1 cannot wrap. n may end inside the
      // text, and then just that much of it is compared.
      const std::size_t length = std::min<std::size_t>(part.Size - 1u, left - 1);
      const std::uint8_t* x = a + position + 1;
      const std::uint8_t* y = b + position + 1;
      // Where zeros collate as nothing, a key text's zero padding is cut off: the collator's
      // work grows with the length it is given.
      std::size_t lengthA = length, lengthB = length;
      if (ZeroIgnorable_ < 0) ZeroIgnorable_ = Collation_->HasWeight(0) ? 1 : 0;
      if (ZeroIgnorable_ > 0) {
        lengthA = WithoutTrailingZeros(x, length);
        lengthB = WithoutTrailingZeros(y, length);
      }
      result = Collation_->Compare(reinterpret_cast<const char*>(x), lengthA,
                                   reinterpret_cast<const char*>(y), lengthB, false);
      if (part.Descending) result = -result;
      position += length + 1;
    } else {
      const std::size_t length = std::min<std::size_t>(part.Size, left);
      result = CompareBytes(a + position, b + position, length, part.Descending);
      position += length;
    }
    if (result != 0) return result;
  }
  // What follows the last part, such as the row suffix, takes the direction of the index and
  // ignores the fields' flags.
  if (position < n) return CompareBytes(a + position, b + position, n - position,
                                        Layout_.Descending);
  return 0;
}

bool TKeys::IsCharByte(std::size_t position) const {
  if (Collation_->Bytewise() || Layout_.Slot == kDeletedSlot) return false;
  if (Layout_.Slot == kTextSlot)
    return position >= kTextKeyWordOffset && position < kTextKeyAutoIncOffset;
  // Parts are contiguous and ascending, so the first one that ends beyond the position contains
  // it. Its has-value byte counts as part of the string; the row suffix belongs to no part.
  for (std::size_t i = 0; i < PartCount_; ++i)
    if (position < std::size_t(Parts_[i].Offset) + Parts_[i].Size) return Parts_[i].String;
  return false;
}

void TKeys::Pad(std::uint8_t* key, std::size_t n, bool high) const {
  if (n > KeySize_) n = KeySize_;
  const std::uint8_t fill = high ? 0xFF : 0x00;
  const std::uint8_t ch = high ? Collation_->HighestChar() : Collation_->LowestChar();
  if (Layout_.Slot == kTextSlot) {
    // n counts the key head and the fixed leading characters of the word.
    if (n + 2 <= kTextKeyAutoIncOffset) {
      // Two field-number bytes sit between the head and the word, hence n + 2: n = 4 means the
      // head and three characters, and filling starts at offset 6.
      const std::size_t from = std::max(n + 2, kTextKeyWordOffset);
      std::memset(key + from, ch, kTextKeyAutoIncOffset - from);
    }
    std::memset(key + kTextKeyAutoIncOffset, fill, kRowSuffixSize);
    return;
  }
  if (Collation_->Bytewise() || Layout_.Slot == kDeletedSlot) {
    std::memset(key + n, fill, KeySize_ - n);
    return;
  }
  std::size_t end = 0;
  for (std::size_t i = 0; i < PartCount_; ++i) {
    const TPart& part = Parts_[i];
    end = std::size_t(part.Offset) + part.Size;
    if (end <= n) continue;
    // The part in which the prefix ends is filled from n on, later parts from their start.
    const std::size_t from = std::max<std::size_t>(n, part.Offset);
    std::memset(key + from, part.String ? ch : fill, end - from);
  }
  // Covers the row suffix and any gap after the parts, but not bytes inside the prefix.
  const std::size_t from = std::max(n, end);
  if (from < KeySize_) std::memset(key + from, fill, KeySize_ - from);
}

void TKeys::SetExtremeKey(std::uint8_t* key, bool high) const {
  const std::uint8_t fill = high ? 0xFF : 0x00;
  const std::uint8_t ch = high ? Collation_->HighestChar() : Collation_->LowestChar();
  if (Layout_.Slot == kTextSlot) {
    std::memset(key, fill, kTextKeySize);
    std::memset(key + kTextKeyWordOffset, ch, kTextKeyWordSize);
    return;
  }
  std::memset(key, fill, KeySize_);
  if (Collation_->Bytewise() || Layout_.Slot == kDeletedSlot) return;
  for (std::size_t i = 0; i < PartCount_; ++i) {
    const TPart& part = Parts_[i];
    // The fill byte put 255 here, but the has-value byte of a built part is at most 1 when nothing
    // is inverted.
    key[part.Offset] = high ? 1 : 0;
    if (part.String) std::memset(key + part.Offset + 1, ch, part.Size - 1u);
  }
}

void TKeys::Step(std::uint8_t* key, std::size_t n, bool up) const {
  if (n > KeySize_) n = KeySize_;
  if (n == 0) return;
  const TLocaleCollation& c = *Collation_;
  // Works like addition with carry from the last byte to the first: one that can still move ends
  // the loop, one at its limit wraps and passes the step on. Going up, 01 FF becomes 02 00.
  for (std::size_t position = n; position-- > 0;) {
    std::uint8_t& byte = key[position];
    if (IsCharByte(position)) {
      // Character bytes move in the collation's order of characters, which need not be the order
      // of their codes.
      if (up ? !c.IsHighestChar(byte) : !c.IsLowestChar(byte)) {
        byte = up ? c.NextChar(byte) : c.PrevChar(byte);
        return;
      }
      byte = up ? c.LowestChar() : c.HighestChar();
    } else {
      if (byte != (up ? 0xFF : 0x00)) {
        byte = std::uint8_t(up ? byte + 1 : byte - 1);
        return;
      }
      byte = up ? 0x00 : 0xFF;
    }
  }
  // Carried out of the first byte: no greater (smaller) prefix of this length exists.
  if (!IsCharByte(0))
    std::memset(key, up ? 0xFF : 0x00, n);
  else
    Pad(key, n, up);
}

}  // namespace korvel::index
