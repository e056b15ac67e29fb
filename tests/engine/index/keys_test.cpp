/*
 * Checks that index keys order the same way as the record values they were built from. Field tests
 * encode single values and compare the bytes; index tests build a layout, turn record images into
 * keys through TKeys, and read the order back with CompareKeys. Language 0 and Russian both run
 * because plain bytes and collated text take different comparison rules. Later tests pad and step
 * keys into range bounds, then cover the deleted-flag and text keys and the bookmarks. The layout
 * has to be complete, key size included, before TKeys is constructed from it.
 */
#include "engine/index/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/values/byte_order.h"
#include "text_1251.h"

namespace korvel::index {
namespace {

using Bytes = std::vector<std::uint8_t>;
using storage::StoreLE;

// Used as the Windows language identifier for Russian; the tests pass 0 for keys that compare
// without a locale.
constexpr TLanguageId kRussian = 1049;

Bytes Hex(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Stores the value little-endian, as a record holds it, encodes it as a non-null part and drops
// the leading indicator byte, so the expected bytes show the value coding alone.
template <typename T>
Bytes EncodedValue(std::uint8_t type, T value) {
  std::uint8_t stored[sizeof(T)];
  StoreLE(stored, value);
  Bytes out(1 + FieldKeySize(type, sizeof(T)));
  EncodeFieldKey(type, sizeof(T), stored, false, nullptr, out.data());
  return Bytes(out.begin() + 1, out.end());
}

TEST(KeyCompareTest, ByteComparisonOrdersAsUnsignedBytesAtEveryLengthAndPlace) {
  // Every length around the word sizes, the first difference at every place, and byte pairs
  // whose order differs between signed and unsigned reading.
  const std::pair<std::uint8_t, std::uint8_t> pairs[] = {{0x00, 0xFF}, {0x7F, 0x80}, {0x01, 0x02}, {0xFE, 0xFF}};
  // Lengths up to 24 go through several 8-byte words plus every possible remainder, so a fault in
  // either the word step or the tail shows up.
  for (std::size_t n = 1; n <= 24; ++n)
    for (std::size_t at = 0; at < n; ++at)
      for (const auto& [low, high] : pairs) {
        std::vector<std::uint8_t> a(n, 0x55), b(n, 0x55);
        a[at] = low;
        b[at] = high;
        // Bytes after the difference must not decide it.
        for (std::size_t i = at + 1; i < n; ++i) {
          // The bytes after the difference say the opposite of it: a gets FF where b gets 00. A
          // comparison that read on, or loaded a word in the wrong byte order, would return the
          // reversed sign.
          a[i] = 0xFF;
          b[i] = 0x00;
        }
        SCOPED_TRACE(::testing::Message() << "n " << n << ", difference at " << at << ", " << int(low));
        EXPECT_EQ(CompareBytes(a.data(), b.data(), n, false), -1);
        EXPECT_EQ(CompareBytes(b.data(), a.data(), n, false), 1);
        EXPECT_EQ(CompareBytes(a.data(), b.data(), n, true), 1);
        EXPECT_EQ(CompareBytes(a.data(), a.data(), n, false), 0);
        // When the difference is at place 0 this compares zero bytes, which must count as equal.
        EXPECT_EQ(CompareBytes(a.data(), b.data(), at, false), 0) << "only the first bytes compared";
      }
}

// Flipping the top bit moves negative numbers below positive ones in unsigned byte order: -1 is
// FFFFFFFF and becomes 7FFFFFFF, 0 becomes 80000000, and the smallest value becomes all zeros.
// Word and boolean values are unsigned, so they are only byte-swapped, as 0x1234 giving 12 34.
TEST(KeyEncodingTest, IntegersAreBigEndianWithTheTopBitInverted) {
  EXPECT_EQ(EncodedValue<std::int32_t>(kFieldInteger, -1), Hex({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodedValue<std::int32_t>(kFieldInteger, 0), Hex({0x80, 0, 0, 0}));
  EXPECT_EQ(EncodedValue<std::int32_t>(kFieldInteger, 1), Hex({0x80, 0, 0, 1}));
  EXPECT_EQ(EncodedValue<std::int32_t>(kFieldDate, std::numeric_limits<std::int32_t>::min()),
            Hex({0, 0, 0, 0}));
  EXPECT_EQ(EncodedValue<std::int16_t>(kFieldSmallInt, -2), Hex({0x7F, 0xFE}));
  EXPECT_EQ(EncodedValue<std::uint16_t>(kFieldWord, 0x1234), Hex({0x12, 0x34}));
  EXPECT_EQ(EncodedValue<std::uint16_t>(kFieldBoolean, 1), Hex({0, 1}));
  EXPECT_EQ(EncodedValue<std::int64_t>(kFieldLargeInt, -1),
            Hex({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Positive values get their sign bit set: 1.0 is 3FF0... and becomes BFF0.... Negative values have
// all bits inverted, so a larger magnitude sorts lower: -0.5 is BFE0... and becomes 401FFF....
// Negative zero must encode like 0.0; inverting its bits would give 7FFF... and make two equal
// numbers differ.
TEST(KeyEncodingTest, FloatsKeepTheirSignOrder) {
  EXPECT_EQ(EncodedValue<double>(kFieldFloat, 0.0), Hex({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodedValue<double>(kFieldFloat, -0.0), Hex({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodedValue<double>(kFieldFloat, -0.5),
            Hex({0x40, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodedValue<double>(kFieldTimestamp, 1.0), Hex({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
}

TEST(KeyEncodingTest, BytewiseOrderIsNumericOrder) {
  std::mt19937_64 random(7);
  std::vector<double> doubles = {-1e300, -1.0, -0.5, -1e-300, 0.0, 1e-300, 0.5, 1.0, 1e300,
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::infinity()};
  std::vector<std::int64_t> integers = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                        std::numeric_limits<std::int64_t>::max()};
  for (int i = 0; i < 200; ++i) {
    // Scaling by powers of two from -100 to 99 spreads the exponents while keeping every value
    // finite.
    doubles.push_back(std::ldexp(double(std::int64_t(random())), int(random() % 200) - 100));
    integers.push_back(std::int64_t(random()));
  }
  // Checking sorted neighbours is enough, because the order of the whole list follows from them. A
  // failed ASSERT leaves only this lambda, so the second call still runs.
  auto check = [](auto values, std::uint8_t type) {
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
      const Bytes a = EncodedValue(type, values[i]), b = EncodedValue(type, values[i + 1]);
      // Equal neighbours may produce equal keys, so this check allows 0; the strict check below
      // applies only where the values really differ.
      ASSERT_LE(CompareBytes(a.data(), b.data(), a.size(), false), 0) << values[i];
      if (values[i] < values[i + 1]) {
        ASSERT_LT(a, b) << values[i];
      }
    }
  };
  check(doubles, kFieldFloat);
  check(integers, kFieldLargeInt);
}

// Builds a stored BCD value: precision, then decimal places with the sign in the top bit, then two
// digits per byte. "12345" with 3 places packs as 12 34 50 and means 12.345. The digits must fit
// in the stored size, as nothing here checks it.
Bytes Bcd(int precision, int places, bool negative, std::string digits) {
  Bytes bcd(kBcdStoredSize, 0);
  bcd[0] = std::uint8_t(precision);
  bcd[1] = std::uint8_t(places | (negative ? 0x80 : 0));
  // Even positions take the high half of a byte and odd positions the low half, so an odd digit
  // count leaves the last low half zero.
  for (std::size_t i = 0; i < digits.size(); ++i)
    bcd[2 + i / 2] |= std::uint8_t((digits[i] - '0') << (i % 2 == 0 ? 4 : 0));
  return bcd;
}

// Currency is the value times 10000, held in 64 bits. 0.00005 scales to 0.5 and rounds to 1, while
// -0.000049 scales to -0.49 and becomes 0. Forty nines exceed the range and must stop at the
// 64-bit limit of their sign instead of wrapping.
TEST(KeyEncodingTest, BcdBecomesScaledCurrency) {
  struct Case {
    Bytes bcd;
    std::int64_t currency;
  } cases[] = {
      {Bcd(5, 3, false, "12345"), 123450},     // 12.345
      {Bcd(2, 1, true, "15"), -15000},         // -1.5
      {Bcd(6, 6, false, "000050"), 1},         // 0.00005 rounds away from zero
      {Bcd(6, 6, true, "000049"), 0},          // -0.000049
      {Bcd(3, 0, false, "700"), 7000000},      // 700
      {Bcd(2, 4, false, "25"), 25},            // 0.0025: fewer digits than places
      {Bcd(0, 0, false, ""), 0},
      {Bcd(40, 0, false, std::string(40, '9')), std::numeric_limits<std::int64_t>::max()},
      {Bcd(40, 0, true, std::string(40, '9')), std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(BcdToCurrency(c.bcd.data()), c.currency);

  // The key part holds the converted currency rather than the packed digits, so equal numbers
  // stored with different precision or places get the same key.
  Bytes key(1 + kBcdKeySize);
  EncodeFieldKey(kFieldBcd, kBcdStoredSize, cases[1].bcd.data(), false, nullptr, key.data());
  Bytes expected(1 + kBcdKeySize);
  expected[0] = 1;
  EncodeInt64Key(-15000, expected.data() + 1);
  EXPECT_EQ(key, expected);
}

// The value bytes are nonzero and the buffer starts as AA, so the result shows that a null part
// ignores the value and overwrites all five bytes. Leftover bytes would make two nulls compare as
// different.
TEST(KeyEncodingTest, NullPartIsAllZero) {
  const std::uint8_t value[4] = {1, 2, 3, 4};
  Bytes key(5, 0xAA);
  EncodeFieldKey(kFieldInteger, 4, value, true, nullptr, key.data());
  EXPECT_EQ(key, Bytes(5, 0));
}

TEST(KeyEncodingTest, StoredSizeThatDoesNotFitTheTypeKeysTheRawBytes) {
  // A damaged descriptor must not make the encoder read or write beyond the value.
  const std::uint8_t value[2] = {0x34, 0x12};
  // Two bytes cannot be a 4-byte integer, so they follow the indicator in stored order, neither
  // swapped nor with a flipped bit. The three AA bytes left at the end show that writing stops
  // after the value.
  Bytes key(6, 0xAA);
  EncodeFieldKey(kFieldInteger, 2, value, false, nullptr, key.data());
  EXPECT_EQ(key, Hex({1, 0x34, 0x12, 0xAA, 0xAA, 0xAA}));
}

// A record image: deleted flag at 0, auto-increment value at 5, then for each field a
// null-indicator byte and its stored value.
class TRecord {
public:
  // Field offsets point at the null indicator, and the value starts one byte later: the number
  // occupies 10 to 13 and the name 15 to 25, which gives the size of 26.
  static constexpr std::uint16_t kNumberOffset = 9;   // integer, 4 bytes
  static constexpr std::uint16_t kNameOffset = 14;    // string of 10 characters, 11 bytes
  static constexpr std::size_t kSize = 26;

  TRecord(std::int32_t autoInc, std::optional<std::int32_t> number,
          std::optional<std::string> name) {
    StoreLE(Image.data() + kRecordAutoIncOffset, autoInc);
    if (number) {
      Image[kNumberOffset] = 1;
      StoreLE(Image.data() + kNumberOffset + 1, *number);
    }
    // An empty name is stored as null, its indicator left at 0. Tests that pass "" therefore get a
    // null key part, not an empty string part.
    if (name && !name->empty()) {
      Image[kNameOffset] = 1;
      // At most 10 characters are copied, so the eleventh byte of the field stays zero and ends
      // the string.
      std::memcpy(Image.data() + kNameOffset + 1, name->data(), std::min<std::size_t>(10, name->size()));
    }
  }
  const std::uint8_t* data() const { return Image.data(); }

  // Zeroed before the constructor body runs, which makes every field null until it is set. It is
  // public so that a test can set the deleted flag.
  std::array<std::uint8_t, kSize> Image{};
};

constexpr TKeyField kNumber{kFieldInteger, 4, TRecord::kNumberOffset, false};
constexpr TKeyField kName{kFieldString, 11, TRecord::kNameOffset, false};
// The offset is that of the value itself, since the auto-increment value has no indicator byte in
// front of it.
constexpr TKeyField kAutoInc{kFieldInteger, 4, kRecordAutoIncOffset, false};

// Assembles a layout for an ordinary index slot. Descending sets both the whole-index flag and the
// flag of each field; tests of per-field order change the field flags on the returned layout.
TKeyLayout Layout(std::initializer_list<TKeyField> fields, bool unique = true,
                  bool descending = false, bool caseInsensitive = false) {
  TKeyLayout layout;
  layout.Slot = 1;
  layout.Unique = unique;
  layout.Descending = descending;
  layout.CaseInsensitive = caseInsensitive;
  for (const TKeyField& field : fields) {
    layout.Fields[layout.FieldCount] = field;
    if (descending) layout.Fields[layout.FieldCount].Descending = true;
    ++layout.FieldCount;
  }
  // Computed last because the size depends on the fields and on uniqueness: a non-unique index
  // adds 4 bytes for the row suffix.
  layout.KeySize = std::uint16_t(ComputeKeySize(layout));
  return layout;
}

Bytes KeyOf(const TKeys& keys, const TRecord& record) {
  Bytes key(keys.KeySize());
  keys.BuildKey(record.data(), key.data());
  return key;
}

// Compares over the full key size, so the row suffix of a non-unique index takes part in the
// result.
int Compare(const TKeys& keys, const Bytes& a, const Bytes& b) {
  return keys.CompareKeys(a.data(), b.data(), keys.KeySize());
}

// Each part is an indicator byte plus the stored size: 1 + 4 for the number and 1 + 11 for the
// name. The suffix is coded like an integer field, so -2 becomes 7FFFFFFE. Prefix lengths count
// whole parts and leave out the suffix.
TEST(BuildKeyTest, PartsThenRowSuffix) {
  const TKeys keys(Layout({kNumber, kName}, /*unique=*/false), 0, 0);
  ASSERT_EQ(keys.KeySize(), 5u + 12u + 4u);
  const Bytes key = KeyOf(keys, TRecord(-2, 1, std::string("ab")));
  EXPECT_EQ(key, Hex({1, 0x80, 0, 0, 1,                                // number 1
                      1, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0,          // "ab"
                      0x7F, 0xFF, 0xFF, 0xFE}));                       // row suffix -2
  EXPECT_EQ(keys.PrefixLength(1), 5u);
  EXPECT_EQ(keys.PrefixLength(2), 17u);
}

// The key part still begins with 1 although the record has no indicator here. Treating offset 5 as
// an indicator would take the value from offset 6 and encode 0 instead of 1.
TEST(BuildKeyTest, AutoIncrementFieldIsReadWithoutIndicator) {
  const TKeys keys(Layout({kAutoInc}), 0, 0);
  EXPECT_EQ(KeyOf(keys, TRecord(1, std::nullopt, std::nullopt)), Hex({1, 0x80, 0, 0, 1}));
}

// Keys of one index for each locale and descending kind, so each ordering rule is checked
// on both comparison paths.
struct OrderCase {
  const char* Name;
  TLanguageId Language;
  bool IndexDescending;
  bool FieldDescending;
};

class KeyOrderTest : public testing::TestWithParam<OrderCase> {
protected:
  // The index flag goes into the layout as a whole, and the loop then sets each field descending
  // if either flag asks for it. With only the field flag set, the layout itself stays ascending.
  TKeys Make(std::initializer_list<TKeyField> fields, bool unique) const {
    TKeyLayout layout = Layout(fields, unique, GetParam().IndexDescending);
    for (std::size_t i = 0; i < layout.FieldCount; ++i)
      layout.Fields[i].Descending = GetParam().IndexDescending || GetParam().FieldDescending;
    return TKeys(layout, GetParam().Language, 0);
  }
  bool Descending() const { return GetParam().IndexDescending || GetParam().FieldDescending; }
  // −1/1 as the ascending order says, flipped for a descending kind.
  int Expect(int ascending) const { return Descending() ? -ascending : ascending; }
};

TEST_P(KeyOrderTest, NullSortsFirstAscendingAndLastDescending) {
  for (const TKeys& keys : {Make({kNumber}, true), Make({kName}, true)}) {
    const Bytes null = KeyOf(keys, TRecord(1, std::nullopt, std::nullopt));
    // The smallest integer encodes as four zero bytes, the same as the value bytes of a null, so
    // only the indicator can tell them apart.
    for (const TRecord& record : {TRecord(2, std::numeric_limits<std::int32_t>::min(), "\x01"),
                                  TRecord(3, 0, std::string("a")), TRecord(4, 5, Cp1251("я"))})
      EXPECT_EQ(Compare(keys, null, KeyOf(keys, record)), Expect(-1));
  }
}

// The fields are equal, so the suffix alone decides. The layout has to be non-unique, as a unique
// key has no suffix and these two would compare as equal.
TEST_P(KeyOrderTest, EqualValuesOrderByAutoIncrement) {
  const TKeys keys = Make({kNumber, kName}, false);
  const Bytes first = KeyOf(keys, TRecord(-7, 3, std::string("x")));
  const Bytes second = KeyOf(keys, TRecord(5, 3, std::string("x")));
  // A whole-index descending flag reverses the suffix; per-field flags leave it ascending.
  EXPECT_EQ(Compare(keys, first, second), GetParam().IndexDescending ? 1 : -1);
  EXPECT_EQ(Compare(keys, first, first), 0);
}

TEST_P(KeyOrderTest, ValuesOrderByField) {
  const TKeys keys = Make({kNumber, kName}, true);
  // The first record has the highest name but the lowest number, and the last has a low name with
  // the highest number, so a comparison that let the name outrank the number would fail. "a"
  // before "ab" checks that a shorter text sorts first.
  const std::vector<TRecord> ascending = {
      TRecord(1, -5, std::string("zz")), TRecord(2, 0, std::string("a")),
      TRecord(3, 0, std::string("ab")), TRecord(4, 0, std::string("b")),
      TRecord(5, 70000, std::string("a"))};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_EQ(Compare(keys, KeyOf(keys, ascending[i]), KeyOf(keys, ascending[i + 1])),
              Expect(-1)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyOrderTest,
    testing::Values(OrderCase{"NoLocale", 0, false, false},
                    OrderCase{"NoLocaleIndexDescending", 0, true, false},
                    OrderCase{"NoLocaleFieldDescending", 0, false, true},
                    OrderCase{"Russian", kRussian, false, false},
                    OrderCase{"RussianIndexDescending", kRussian, true, false},
                    OrderCase{"RussianFieldDescending", kRussian, false, true}),
    [](const auto& test) { return std::string(test.param.Name); });

// Inverted bytes let a plain ascending byte comparison give descending order. The indicator is
// inverted too, 1 becoming FE, which is what puts nulls last.
TEST(BuildKeyTest, PerFieldDescendingWithoutLocaleInvertsAllButTheStringsLastByte) {
  TKeyLayout layout = Layout({kNumber, kName});
  layout.Fields[0].Descending = layout.Fields[1].Descending = true;
  const TKeys keys(layout, 0, 0);
  const Bytes key = KeyOf(keys, TRecord(1, 1, std::string("ab")));
  Bytes expected = {0xFE, 0x7F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF - 'a', 0xFF - 'b'};
  // Eight bytes are listed and the key has 17, so this fills the inverted zero padding of the name
  // with FF.
  expected.resize(keys.KeySize(), 0xFF);
  expected.back() = 0;  // the string part's last byte stays as built
  EXPECT_EQ(key, expected);
}

// In these cases the stored bytes say nothing of the direction, so CompareKeys has to reverse the
// result itself. Inverted text could not be collated, and with the whole-index flag the bytes stay
// as built even though the field flag is also set.
TEST(BuildKeyTest, DescendingWithLocaleOrWholeIndexKeepsTheBytes) {
  TKeyLayout layout = Layout({kNumber});
  layout.Fields[0].Descending = true;
  const Bytes ascending = KeyOf(TKeys(Layout({kNumber}), 0, 0), TRecord(1, 1, std::nullopt));
  EXPECT_EQ(KeyOf(TKeys(layout, kRussian, 0), TRecord(1, 1, std::nullopt)), ascending);
  EXPECT_EQ(KeyOf(TKeys(Layout({kNumber}, true, true), 0, 0), TRecord(1, 1, std::nullopt)),
            ascending);
}

// Case is folded while the key is built, so the bytes themselves match and not just the comparison
// result. The layout is unique; otherwise the different row numbers would end up in the keys.
TEST(BuildKeyTest, CaseInsensitiveKeysOfOneTextAreIdentical) {
  for (TLanguageId language : {TLanguageId(0), kRussian}) {
    const TKeys keys(Layout({kName}, true, false, true), language, 0);
    EXPECT_EQ(KeyOf(keys, TRecord(1, 0, std::string("Tree"))),
              KeyOf(keys, TRecord(2, 0, std::string("TREE"))));
    EXPECT_EQ(KeyOf(keys, TRecord(1, 0, Cp1251("ёлка"))),
              KeyOf(keys, TRecord(2, 0, Cp1251("ЁЛКА"))));
  }
  // A case-sensitive index keeps them apart.
  const TKeys sensitive(Layout({kName}), 0, 0);
  EXPECT_NE(KeyOf(sensitive, TRecord(1, 0, std::string("Tree"))),
            KeyOf(sensitive, TRecord(2, 0, std::string("TREE"))));
}

TEST(BuildKeyTest, RussianStringsCompareByCollation) {
  // Unsigned byte order would give other answers: "Ель" starts with C5 and would precede "еж" at
  // E5, and "apple" at 61 would come before all of them. The collation puts Cyrillic before Latin
  // and here lets ё equal е.
  const TKeys keys(Layout({kName}), kRussian, 0);
  const Bytes yozh = KeyOf(keys, TRecord(1, 0, Cp1251("ёж")));
  const Bytes ezh = KeyOf(keys, TRecord(2, 0, Cp1251("еж")));
  const Bytes el = KeyOf(keys, TRecord(3, 0, Cp1251("Ель")));
  const Bytes ya = KeyOf(keys, TRecord(4, 0, Cp1251("Яблоко")));
  EXPECT_EQ(Compare(keys, yozh, ezh), 0);
  EXPECT_EQ(Compare(keys, ezh, el), -1);
  EXPECT_EQ(Compare(keys, el, ya), -1);
  EXPECT_EQ(Compare(keys, ya, KeyOf(keys, TRecord(5, 0, std::string("apple")))), -1);
}

TEST(BuildKeyTest, PartialLengthComparesOnlyThePrefix) {
  for (TLanguageId language : {TLanguageId(0), kRussian}) {
    const TKeys keys(Layout({kName, kNumber}), language, 0);
    const Bytes a = KeyOf(keys, TRecord(1, 1, std::string("abc")));
    const Bytes b = KeyOf(keys, TRecord(2, 2, std::string("abd")));
    // Three bytes cover the indicator and "ab", which both keys share; the fourth reaches c
    // against d.
    EXPECT_EQ(keys.CompareKeys(a.data(), b.data(), 3), 0);
    EXPECT_EQ(keys.CompareKeys(a.data(), b.data(), 4), -1);
    const Bytes c = KeyOf(keys, TRecord(3, 2, std::string("abc")));
    // The names are equal and the numbers are 1 and 2, so the first part ties and the whole key
    // does not.
    EXPECT_EQ(keys.CompareKeys(a.data(), c.data(), keys.PrefixLength(1)), 0);
    EXPECT_EQ(keys.CompareKeys(a.data(), c.data(), keys.KeySize()), -1);
  }
}

TEST(BuildKeyTest, CollatedComparisonAgreesWithTheCollatorOverThePaddedTexts) {
  // The comparison may cut a text's zero padding; the collator given every byte is the
  // reference, for texts that share prefixes, end in spaces, differ in case or in letters
  // the per-byte weights cannot order alone.
  TKeyLayout layout;
  // Indicator, 24 text bytes and a 4-byte suffix. The keys are filled in by hand rather than built
  // from records, so the field offset of 0 plays no part.
  layout.KeySize = 1 + 24 + 4;
  layout.Unique = false;
  layout.FieldCount = 1;
  layout.Fields[0] = {kFieldString, 24, 0, false};
  const TKeys keys(layout, kRussian, 0);
  const TLocaleCollation& collation = keys.Collation();
  const std::string alphabet = Cp1251("аАбЁеё") + " -09zZ";
  std::mt19937 random(11);
  auto text = [&] {
    Bytes key(layout.KeySize, 0);
    key[0] = 1;
    // Lengths run from 0 to 23, so at least one zero byte always ends the text.
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) key[1 + i] = std::uint8_t(alphabet[random() % alphabet.size()]);
    return key;
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes a = text();
    Bytes b = round % 3 == 0 ? a : text();
    // Every third round changes one byte of a copy, which gives long shared prefixes that
    // independent texts would rarely have. The change may land in the padding, leaving zero bytes
    // in the middle of the text.
    if (round % 3 == 0) b[1 + random() % 23] = std::uint8_t(alphabet[random() % alphabet.size()]);
    int expected = collation.CompareWithCollator(reinterpret_cast<const char*>(a.data() + 1), 24,
                                                 reinterpret_cast<const char*>(b.data() + 1), 24, false);
    ASSERT_EQ(keys.CompareKeys(a.data(), b.data(), 1 + 24), expected) << round;
    // Cuts the comparison at 1 to 23 text bytes, often inside a text; the collator gets n - 1
    // because n also counts the indicator.
    const std::size_t n = 2 + random() % 23;
    expected = collation.CompareWithCollator(reinterpret_cast<const char*>(a.data() + 1), n - 1,
                                             reinterpret_cast<const char*>(b.data() + 1), n - 1, false);
    ASSERT_EQ(keys.CompareKeys(a.data(), b.data(), n), expected) << round << " over " << n;
  }
}

// The number needs 5 of the 8 bytes, and the name would need 12 more. A part that does not fit is
// dropped whole, and the 3 spare bytes are zero so that keys of equal values stay equal.
TEST(BuildKeyTest, FieldsBeyondTheKeySizeAreLeftOut) {
  TKeyLayout layout = Layout({kNumber, kName});
  layout.KeySize = 8;  // room for the number only
  const TKeys keys(layout, 0, 0);
  EXPECT_EQ(keys.FieldCount(), 1u);
  EXPECT_EQ(KeyOf(keys, TRecord(1, 1, std::string("ab"))), Hex({1, 0x80, 0, 0, 1, 0, 0, 0}));
}

// Padding and stepping over a one-string-field index, for both comparison paths.
class KeyBoundsTest : public testing::TestWithParam<TLanguageId> {
protected:
  TKeys Keys() const { return TKeys(Layout({kName}, false), GetParam(), 0); }
  // Holds the neighbours most likely to fall on the wrong side of a bound: the bare prefix, the
  // prefix followed by a very low character, other letter cases, ё beside е, and the empty text
  // that becomes a null part.
  static std::vector<std::string> Words() {
    std::vector<std::string> words = {"", "a", "ab", "abc", "abz", "ab0", "ac", "aa", "b", "abbb",
                                      "ab ", "ab\x01", "AB", "Ab", "aB"};
    for (const char* russian : {"ель", "ел", "елка", "ёлка", "емеля", "еж", "ея", "ежи"})
      words.push_back(Cp1251(russian));
    return words;
  }
  // Writes the part directly, with a zero suffix. The text must fit in the 11 bytes of the field,
  // since the copy is not limited.
  Bytes Prefix(const TKeys& keys, const std::string& text) const {
    Bytes key(keys.KeySize(), 0);
    key[0] = 1;
    std::memcpy(key.data() + 1, text.data(), text.size());
    return key;
  }
  bool StartsWith(const std::string& word, const std::string& prefix) const {
    // A word shorter than the prefix cannot match, and checking first means the comparison below
    // has prefix.size() characters on both sides.
    if (word.size() < prefix.size()) return false;
    // Under a locale a padded prefix also takes in the words that differ from it only by
    // letter case or marks: the collation ranks those below the characters that follow.
    const bool collated = GetParam() != 0;
    return CompareText(GetParam(), 0, word.c_str(), prefix.c_str(), collated, prefix.size()) == 0;
  }
};

TEST_P(KeyBoundsTest, PaddedPrefixBracketsExactlyTheKeysWithThatPrefix) {
  const TKeys keys = Keys();
  for (const std::string& prefix : {std::string("ab"), Cp1251("ел")}) {
    Bytes low = Prefix(keys, prefix), high = low;
    // The fixed length is the indicator plus the prefix, so the rest of the text and the row
    // suffix are padded.
    keys.PadKeyLow(low.data(), 1 + prefix.size());
    keys.PadKeyHigh(high.data(), 1 + prefix.size());
    // Starts negative so that suffixes on both sides of zero meet the bounds; "ab" itself gets -1,
    // which a zero suffix in place of the lowest one could misplace.
    std::int32_t autoInc = -3;
    for (const std::string& word : Words()) {
      const Bytes key = KeyOf(keys, TRecord(autoInc++, 0, word));
      const bool inside = Compare(keys, low, key) <= 0 && Compare(keys, key, high) <= 0;
      // An empty word becomes a null part with indicator 0, which sorts below the low bound.
      EXPECT_EQ(inside, !word.empty() && StartsWith(word, prefix)) << word << " / " << prefix;
    }
  }
}

TEST_P(KeyBoundsTest, SteppedValueIsTheNeighbourOfTheValue) {
  // Stepping a whole string part gives the first key after (the last key before) the value,
  // on both comparison paths: what exclusive filter bounds need.
  const TKeys keys = Keys();
  const std::size_t n = keys.PrefixLength(1);
  for (const std::string& value : {std::string("ab"), std::string("a"), Cp1251("ел"),
                                  Cp1251("е")}) {
    const Bytes exact = Prefix(keys, value);
    Bytes next = exact, previous = exact;
    // Stepping changes only the first n bytes, and padding then sets the suffix: lowest for the
    // next key, highest for the previous one. That way rows of the neighbouring value fall outside
    // the excluded value whatever their row number.
    keys.IncrementKey(next.data(), n);
    keys.PadKeyLow(next.data(), n);
    keys.DecrementKey(previous.data(), n);
    keys.PadKeyHigh(previous.data(), n);
    std::int32_t autoInc = 0;
    for (const std::string& word : Words()) {
      // Words equal to the value but for case or marks sit at either side of a stepped
      // value under a locale: the collation decides case after all letters.
      if (word.empty() || (GetParam() != 0 && CompareText(GetParam(), 0, word.c_str(),
                                                          value.c_str(), true) == 0))
        continue;
      Bytes key = KeyOf(keys, TRecord(autoInc++, 0, word));
      // Comparing n bytes leaves the suffix out, so a row holding exactly the value gives 0 and
      // must lie strictly between previous and next.
      const int order = keys.CompareKeys(key.data(), exact.data(), n);
      EXPECT_EQ(order > 0, Compare(keys, key, next) >= 0) << word << " / " << value;
      EXPECT_EQ(order < 0, Compare(keys, key, previous) <= 0) << word << " / " << value;
    }
  }
}

TEST(StepKeyTest, IncrementedPrefixFollowsEveryKeyWithThatPrefixWithoutLocale) {
  const TKeys keys(Layout({kName}, false), 0, 0);
  const std::vector<std::string> words = {"a", "ab", "abc", "ab\xFF\xFF", "ac", "aa", "b", "AB"};
  // The prefix "ab" must step past "ab\xFF\xFF" but not past "ac". In "a\xFF" the last byte has no
  // successor, so the step carries into the a.
  for (const std::string prefix : {"ab", "a\xFF"}) {
    const std::size_t n = 1 + prefix.size();
    Bytes next(keys.KeySize(), 0);
    next[0] = 1;
    std::memcpy(next.data() + 1, prefix.data(), prefix.size());
    keys.IncrementKey(next.data(), n);
    keys.PadKeyLow(next.data(), n);
    for (const std::string& word : words) {
      const Bytes key = KeyOf(keys, TRecord(0, 0, word));
      const bool hasPrefix = word.compare(0, prefix.size(), prefix) == 0;
      // Standard string comparison treats characters as unsigned, which matches the byte order of
      // keys without a locale.
      EXPECT_EQ(Compare(keys, key, next) < 0, hasPrefix || word < prefix) << word;
    }
  }
}

TEST_P(KeyBoundsTest, LowestAndHighestKeysEncloseEveryKey) {
  const TKeys keys = Keys();
  Bytes lowest(keys.KeySize()), highest(keys.KeySize());
  keys.SetLowestKey(lowest.data());
  keys.SetHighestKey(highest.data());
  // The first word is empty, so a null part meets the smallest row number, the lowest key that can
  // occur. The other words take the largest row number to press against the upper bound.
  std::int32_t autoInc = std::numeric_limits<std::int32_t>::min();
  for (const std::string& word : Words()) {
    const Bytes key = KeyOf(keys, TRecord(autoInc, 0, word));
    autoInc = std::numeric_limits<std::int32_t>::max();
    EXPECT_LE(Compare(keys, lowest, key), 0) << word;
    EXPECT_LE(Compare(keys, key, highest), 0) << word;
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, KeyBoundsTest, testing::Values(TLanguageId(0), kRussian),
                         [](const auto& test) { return "Language" + std::to_string(test.param); });

TEST(StepKeyTest, PlainBytesCarryLeft) {
  const TKeys keys(Layout({kNumber}), 0, 0);
  Bytes key = Hex({1, 0x80, 0x12, 0xFF, 0xFF});
  // Length 4 leaves out the last byte: 12 FF becomes 13 00 while the final FF stays. The decrement
  // borrows back through the zero and restores the key.
  keys.IncrementKey(key.data(), 4);
  EXPECT_EQ(key, Hex({1, 0x80, 0x13, 0x00, 0xFF}));
  keys.DecrementKey(key.data(), 4);
  EXPECT_EQ(key, Hex({1, 0x80, 0x12, 0xFF, 0xFF}));

  // With nothing left to carry into, the key stays unchanged. Wrapping to zeros would turn an
  // upper bound into the lowest key.
  Bytes top = Hex({0xFF, 0xFF, 0xFF, 0x12, 0x34});
  keys.IncrementKey(top.data(), 3);
  EXPECT_EQ(top, Hex({0xFF, 0xFF, 0xFF, 0x12, 0x34}));
  Bytes bottom = Hex({0, 0, 0x12, 0x34, 0x56});
  keys.DecrementKey(bottom.data(), 2);
  EXPECT_EQ(bottom, Hex({0, 0, 0x12, 0x34, 0x56}));
}

TEST(StepKeyTest, LocaleCharactersStepThroughTheCharMap) {
  const TKeys keys(Layout({kName}), kRussian, 0);
  const TLocaleCollation& russian = keys.Collation();
  Bytes key(keys.KeySize(), 0);
  key[0] = 1;
  key[1] = std::uint8_t(Cp1251("е")[0]);
  key[2] = russian.HighestChar();
  keys.IncrementKey(key.data(), 3);
  EXPECT_EQ(key[2], russian.LowestChar());  // the highest character carried
  EXPECT_EQ(key[1], russian.NextChar(std::uint8_t(Cp1251("е")[0])));
  // The successor of е must also rank above ё; otherwise a bound stepped past е would cut off
  // words spelled with ё.
  EXPECT_GT(russian.CompareChars(key[1], std::uint8_t(Cp1251("ё")[0])), 0);
}

TEST(SystemKeysTest, DeletedKeyIsFlagThenAutoIncrement) {
  TRecord record(2, std::nullopt, std::nullopt);
  record.Image[kRecordDeletedOffset] = 1;
  std::uint8_t key[kDeletedKeySize];
  BuildDeletedKey(record.data(), key);
  EXPECT_EQ(Bytes(key, key + kDeletedKeySize), Hex({1, 0x80, 0, 0, 2}));

  TKeyLayout layout;
  // The layout has no fields; the slot alone determines the key format and its size.
  layout.Slot = kDeletedSlot;
  const TKeys keys(layout, kRussian, 0);
  EXPECT_EQ(keys.KeySize(), kDeletedKeySize);
  Bytes live = Hex({0, 0x80, 0, 0, 9});
  // The flag is the first byte, so a live row sorts before a deleted one even though its row
  // number 9 is above 2.
  EXPECT_EQ(keys.CompareKeys(live.data(), key, kDeletedKeySize), -1);
  // Keeping only the flag byte and filling the rest gives an upper bound for all live rows.
  keys.PadKeyHigh(live.data(), 1);
  EXPECT_EQ(live, Hex({0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// A text key is a head byte of 1, the field number in two big-endian bytes, the word in bytes 3 to
// 63, zero-padded, and the row number in bytes 64 to 67, coded like an integer field. The word is
// stored in upper case with and without a locale.
TEST(SystemKeysTest, TextKeyLayoutAndOrder) {
  TKeyLayout layout;
  layout.Slot = kTextSlot;
  for (TLanguageId language : {TLanguageId(0), kRussian}) {
    const TKeys keys(layout, language, 0);
    ASSERT_EQ(keys.KeySize(), kTextKeySize);
    Bytes key(kTextKeySize);
    keys.BuildTextKey(0x0102, Cp1251("ёлка"), 1, key.data());
    Bytes expected(kTextKeySize, 0);
    expected[0] = 1;
    expected[1] = 0x01;
    expected[2] = 0x02;
    const std::string word = Cp1251("ЁЛКА");
    std::memcpy(expected.data() + 3, word.data(), word.size());
    expected[64] = 0x80;
    expected[67] = 1;
    EXPECT_EQ(key, expected);

    Bytes other(kTextKeySize);
    keys.BuildTextKey(0x0102, Cp1251("еж"), 0, other.data());
    const int wordOrder = language == 0 ? 1 : -1;  // Ё (A8) < Е (C5) in bytes, not in Russian
    // A length of 0 does not mean an empty comparison for text keys: the result still depends on
    // the field number and the word.
    EXPECT_EQ(keys.CompareKeys(other.data(), key.data(), 0), wordOrder);
    keys.BuildTextKey(0x0101, Cp1251("яма"), 0, other.data());
    EXPECT_EQ(keys.CompareKeys(other.data(), key.data(), 0), -1);  // field number first

    // A one-character prefix: head byte plus one fixed word character.
    Bytes low = key, high = key;
    // The length of 2 does not count the field number. Byte 3 is the one fixed character, and
    // bytes 4 to 63 are the 60 that get filled.
    keys.PadKeyLow(low.data(), 2);
    keys.PadKeyHigh(high.data(), 2);
    EXPECT_EQ(low[3], key[3]);
    EXPECT_EQ(std::count(low.begin() + 4, low.begin() + 64, keys.Collation().LowestChar()), 60);
    EXPECT_EQ(std::count(high.begin() + 4, high.begin() + 64, keys.Collation().HighestChar()), 60);
    // The row number is not text, so it is padded with FF rather than with the locale's highest
    // character.
    EXPECT_EQ(Bytes(high.begin() + 64, high.end()), Hex({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(high.begin(), high.begin() + 3), Hex({1, 1, 2}));
    EXPECT_LE(keys.CompareKeys(low.data(), key.data(), 0), 0);
    EXPECT_GE(keys.CompareKeys(high.data(), key.data(), 0), 0);
  }
}

// Unlike key parts, the record number is stored with its low byte first, so comparing these
// bookmarks byte by byte would not give numeric order.
TEST(BookmarkTest, NaturalOrderIsTheRecordNumberLittleEndian) {
  std::uint8_t bookmark[kNaturalBookmarkSize];
  StoreNaturalBookmark(0x01020304, bookmark);
  EXPECT_EQ(Bytes(bookmark, bookmark + 4), Hex({4, 3, 2, 1}));
  EXPECT_EQ(LoadNaturalBookmark(bookmark), 0x01020304u);

  TKeyLayout natural;
  natural.Slot = kNaturalOrder;
  EXPECT_EQ(TKeys(natural, 0, 0).BookmarkSize(), kNaturalBookmarkSize);
  // For a keyed index the bookmark has the size of the whole key, suffix included: 5 + 12 + 4.
  EXPECT_EQ(TKeys(Layout({kNumber, kName}, false), 0, 0).BookmarkSize(), 21u);
}

}  // namespace
}  // namespace korvel::index
