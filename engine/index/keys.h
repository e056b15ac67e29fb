#pragma once
// Index keys: fixed-size byte strings built from a record's index fields so that, for a table
// without a locale, plain unsigned byte comparison gives the index order; a table with a
// locale compares string parts with its collation, part by part.
//
// Key of a user index (slots 0 to 30), at most kMaxKeySize bytes:
//
//   | Piece                      | Size     | Content                                          |
//   |----------------------------|----------|--------------------------------------------------|
//   | key part i                 | 1 + s(i) | has-value byte (1 = value, 0 = NULL), key bytes  |
//   | row suffix (non-unique)    | 4        | the record's auto-increment value, int32 coding  |
//
// Field key bytes, s = stored size unless noted (big-endian = most significant byte first):
//   string (1)                  text up to its zero, zero-filled; upper-cased when the index
//                               is case-insensitive
//   date (2), integer (6),      int32 big-endian, top bit inverted
//   time (10)
//   boolean (4), word (12)      16-bit big-endian, unchanged
//   small integer (5)           int16 big-endian, top bit inverted
//   float (7), timestamp (11)   double big-endian: ≥ 0 top bit set, < 0 every byte inverted
//   BCD (8), s = 8              value × 10,000 rounded to int64, big-endian, top bit inverted
//   large integer (18)          int64 big-endian, top bit inverted
//   any other type              the stored bytes unchanged
// A NULL field's key bytes are all 0.
//
// Descending: a descending index keeps its bytes and reverses the comparison. Otherwise a
// per-field descending part of a table without a locale is inverted (255 − byte): the has-value
// byte and all key bytes, except that a string part keeps its last byte as built. With a locale,
// per-field descending is applied by the comparison.
//
// Slot 31 ("Sys Deleted"), 5 bytes: deleted-flag byte, auto-increment value (int32 coding).
// Slot 32 ("Sys Text"), 68 bytes:
//
//   | Offset | Size | Content                                                  |
//   |--------|------|----------------------------------------------------------|
//   | 0      | 1    | 1                                                        |
//   | 1      | 2    | the field number the word came from, big-endian          |
//   | 3      | 61   | the word, upper-cased with the locale, zero-padded       |
//   | 64     | 4    | the record's auto-increment value (int32 coding)         |
//
// Bookmarks: in index order the full key; in natural order the record number, 4 bytes LE.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/values/collation.h"
#include "engine/values/field_definition.h"

namespace korvel::index {

inline constexpr std::size_t kMaxKeySize = 522;
inline constexpr std::size_t kMaxKeyFields = 16;
inline constexpr std::size_t kRowSuffixSize = 4;

inline constexpr std::uint8_t kDeletedSlot = 31;
inline constexpr std::uint8_t kTextSlot = 32;
inline constexpr std::uint8_t kNaturalOrder = 255;

inline constexpr std::size_t kDeletedKeySize = 5;
inline constexpr std::size_t kDeletedKeyFlagOffset = 0;
inline constexpr std::size_t kDeletedKeyAutoIncOffset = 1;

inline constexpr std::size_t kTextKeySize = 68;
inline constexpr std::size_t kTextKeyHeadOffset = 0;
inline constexpr std::size_t kTextKeyFieldOffset = 1;
inline constexpr std::size_t kTextKeyWordOffset = 3;
inline constexpr std::size_t kTextKeyWordSize = 61;
inline constexpr std::size_t kTextKeyAutoIncOffset = 64;

//! Record image: slot state (1 = deleted) at 0, auto-increment value (int32 LE) at 5.
inline constexpr std::size_t kRecordDeletedOffset = 0;
inline constexpr std::size_t kRecordAutoIncOffset = 5;

inline constexpr std::size_t kNaturalBookmarkSize = 4;

//! Data file field type codes that keys know (the data file's own codes).
inline constexpr std::uint8_t kFieldString = storage::fldString;
inline constexpr std::uint8_t kFieldDate = storage::fldDate;
inline constexpr std::uint8_t kFieldBlob = storage::fldBlob;
inline constexpr std::uint8_t kFieldBoolean = storage::fldBoolean;
inline constexpr std::uint8_t kFieldSmallInt = storage::fldSmallInt;
inline constexpr std::uint8_t kFieldInteger = storage::fldInteger;
inline constexpr std::uint8_t kFieldFloat = storage::fldFloat;
inline constexpr std::uint8_t kFieldBcd = storage::fldBCD;
inline constexpr std::uint8_t kFieldTime = storage::fldTime;
inline constexpr std::uint8_t kFieldTimestamp = storage::fldTimeStamp;
inline constexpr std::uint8_t kFieldWord = storage::fldWord;
inline constexpr std::uint8_t kFieldLargeInt = storage::fldLargeInt;

inline constexpr std::size_t kBcdStoredSize = 34;
inline constexpr std::size_t kBcdKeySize = 8;

//! One index field: where its value sits in the record image and how it is ordered.
struct TKeyField {
  std::uint8_t Type = 0;
  std::uint8_t StoredSize = 0;
  //! Offset of the null-indicator byte; kRecordAutoIncOffset for the auto-increment field,
  //! which has no indicator and is never NULL.
  std::uint16_t RecordOffset = 0;
  bool Descending = false;
};

//! What keys need of an index descriptor and of its fields' descriptors.
struct TKeyLayout {
  std::uint8_t Slot = 0;
  std::uint16_t KeySize = 0;
  bool Unique = true;
  bool Descending = false;
  bool CaseInsensitive = false;
  std::uint8_t FieldCount = 0;
  std::array<TKeyField, kMaxKeyFields> Fields{};
};

//! s, the key bytes of a field (without its has-value byte).
std::size_t FieldKeySize(std::uint8_t type, std::size_t storedSize);
//! The descriptor key size of `layout`: Σ (1 + s) plus the row suffix when not unique.
std::size_t ComputeKeySize(const TKeyLayout& layout);

//! Writes the has-value byte and the s key bytes of one value to `out` (no descending
//! inversion). `upper`, when given, upper-cases string values.
void EncodeFieldKey(std::uint8_t type, std::size_t storedSize, const std::uint8_t* value,
                    bool isNull, const TLocaleCollation* upper, std::uint8_t* out);
void EncodeInt32Key(std::int32_t value, std::uint8_t* out);
void EncodeInt16Key(std::int16_t value, std::uint8_t* out);
void EncodeUInt16Key(std::uint16_t value, std::uint8_t* out);
void EncodeInt64Key(std::int64_t value, std::uint8_t* out);
void EncodeDoubleKey(double value, std::uint8_t* out);
//! The value of a 34-byte BCD record × 10,000, rounded half away from zero, saturated to int64.
std::int64_t BcdToCurrency(const std::uint8_t* bcd);

//! Unsigned comparison of n ≤ 16 bytes: −1, 0 or 1. Keys without strings are this short
//! (integers, dates, the row suffix, slot 31's key), and compared in two words each they cost
//! less than the call of the library's compare, which every step of a tree search made.
inline int CompareShortBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  auto order = [](auto x, auto y) { return x == y ? 0 : (x < y ? -1 : 1); };
  auto load64 = [](const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return __builtin_bswap64(word);
  };
  auto load32 = [](const std::uint8_t* at) {
    std::uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return __builtin_bswap32(word);
  };
  // The second word overlaps the first where n is not a multiple: those bytes are equal by then.
  if (n >= 8) {
    if (const int c = order(load64(a), load64(b)); c != 0) return c;
    return n > 8 ? order(load64(a + n - 8), load64(b + n - 8)) : 0;
  }
  if (n >= 4) {
    if (const int c = order(load32(a), load32(b)); c != 0) return c;
    return n > 4 ? order(load32(a + n - 4), load32(b + n - 4)) : 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

//! Unsigned comparison of n bytes: −1, 0 or 1, negated when descending.
inline int CompareBytes(const void* a, const void* b, std::size_t n, bool descending) {
  int result;
  if (n <= 16) {
    result = CompareShortBytes(static_cast<const std::uint8_t*>(a), static_cast<const std::uint8_t*>(b), n);
  } else {
    const int c = std::memcmp(a, b, n);
    result = (c > 0) - (c < 0);
  }
  return descending ? -result : result;
}

//! The slot 31 key of a record image.
void BuildDeletedKey(const std::uint8_t* record, std::uint8_t* key);

//! The natural-order bookmark of a record number.
void StoreNaturalBookmark(std::uint32_t recordNo, std::uint8_t* bookmark);
std::uint32_t LoadNaturalBookmark(const std::uint8_t* bookmark);

//! The keys of one index of a table: building, comparing, padding and stepping. A cursor
//! keeps one for its current index; it holds no per-key state.
class TKeys {
public:
  //! `layout` as the index descriptor gives it; fields whose parts do not fit in its key size
  //! (at most kMaxKeySize) are left out, so a key never outgrows its buffer.
  TKeys(const TKeyLayout& layout, TLanguageId language, TSortId sort);

  const TKeyLayout& Layout() const { return Layout_; }
  std::uint8_t Slot() const { return Layout_.Slot; }
  std::size_t KeySize() const { return KeySize_; }
  std::size_t FieldCount() const { return PartCount_; }
  //! Offset of field i's has-value byte, and 1 + s(i).
  std::size_t PartOffset(std::size_t i) const { return Parts_[i].Offset; }
  std::size_t PartSize(std::size_t i) const { return Parts_[i].Size; }
  //! Bytes of the first `fields` key parts.
  std::size_t PrefixLength(std::size_t fields) const;
  //! Bookmark bytes in this order: the key size, or 4 in natural order.
  std::size_t BookmarkSize() const;
  const TLocaleCollation& Collation() const { return *Collation_; }

  //! The key of a user slot for the record image (KeySize bytes).
  void BuildKey(const std::uint8_t* record, std::uint8_t* key) const;
  //! The slot 32 key of one word (at most 61 characters are taken).
  void BuildTextKey(std::uint16_t fieldNo, std::string_view word, std::int32_t autoInc,
                    std::uint8_t* key) const;

  //! −1, 0 or 1: a before, equal to or after b in index order over the first n bytes.
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) const;

  //! Fill the key after its first n bytes: lowest (highest) key with that prefix.
  void PadKeyLow(std::uint8_t* key, std::size_t n) const { Pad(key, n, false); }
  void PadKeyHigh(std::uint8_t* key, std::size_t n) const { Pad(key, n, true); }
  //! The lowest (highest) possible key of the index.
  void SetLowestKey(std::uint8_t* key) const { SetExtremeKey(key, false); }
  void SetHighestKey(std::uint8_t* key) const { SetExtremeKey(key, true); }
  //! The next (previous) prefix of length n in collation order.
  void IncrementKey(std::uint8_t* key, std::size_t n) const { Step(key, n, true); }
  void DecrementKey(std::uint8_t* key, std::size_t n) const { Step(key, n, false); }

private:
  struct TPart {
    std::uint16_t Offset = 0;
    std::uint16_t Size = 0;  // 1 + s
    bool String = false;
    bool Descending = false;  // index or field flag: how the comparison orders this part
  };

  int CompareCollated(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) const;
  int CompareTextKeys(const std::uint8_t* a, const std::uint8_t* b) const;
  bool IsCharByte(std::size_t position) const;
  void Pad(std::uint8_t* key, std::size_t n, bool high) const;
  void SetExtremeKey(std::uint8_t* key, bool high) const;
  void Step(std::uint8_t* key, std::size_t n, bool up) const;

  TKeyLayout Layout_;
  const TLocaleCollation* Collation_;
  bool Bytewise_;  // one byte comparison over the key: no locale, slot 31, or no string parts
  //! Whether zero bytes collate as nothing, asked of the collation at the first comparison that
  //! needs it (building its weights is costly): -1 not yet known, else 0 or 1.
  mutable std::int8_t ZeroIgnorable_ = -1;
  std::size_t KeySize_ = 0;
  std::size_t PartCount_ = 0;
  std::array<TPart, kMaxKeyFields> Parts_{};
};

}  // namespace korvel::index
