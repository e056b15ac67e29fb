/*
 * Checks how texts are compared, upper-cased and ordered by character for a language and sort id,
 * and above all that comparing by per-byte weights gives the collator's own answer. The first
 * tests go mostly through free functions that take the language, where 0 means no locale and plain
 * byte order. The later ones take a locale object from TLanguageCharMapsList::Get, which hands
 * callers of the same language and sort the same object, and call its two comparison paths,
 * stepping and sort keys directly. Random texts come from fixed seeds, so a failing pair comes up
 * again on the next run.
 */
#include "engine/values/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "text_1251.h"

namespace korvel::index {
namespace {

constexpr TLanguageId kRussian = 1049;
constexpr TLanguageId kEnglish = 1033;

// Uses sort id 0, and length 0 means no limit. The texts go in as C strings, so one with a zero
// inside would be cut there; tests of embedded zeros call the locale object with explicit sizes
// instead.
int Compare(TLanguageId language, const std::string& a, const std::string& b, bool ci = false,
            std::size_t length = 0) {
  return CompareText(language, 0, a.c_str(), b.c_str(), ci, length);
}

// UpperText rewrites the buffer in place, so the text is taken by value and the caller's string
// stays as it was. The string's size cannot change this way, which is why a capital must fit in
// one byte.
std::string Upper(TLanguageId language, std::string text) {
  UpperText(language, 0, text.data());
  return text;
}

TEST(CollationTest, RussianIgnoresMarksAndOrdersByLetters) {
  const std::string yozh = Cp1251("ёж"), ezh = Cp1251("еж"), el = Cp1251("Ель");
  EXPECT_EQ(Compare(kRussian, yozh, ezh), 0);  // ё differs from е only by its mark
  EXPECT_EQ(Compare(kRussian, ezh, el), -1);   // ж before л decides before the case does
  EXPECT_EQ(Compare(kRussian, yozh, el), -1);
  EXPECT_EQ(Compare(kRussian, el, yozh), 1);
  // Case separates two texts only when ci is off: the same pair is equal here and unequal on the
  // next line. With ci on, case and mark may differ together and the texts are still equal.
  EXPECT_EQ(Compare(kRussian, Cp1251("ель"), el, true), 0);
  EXPECT_NE(Compare(kRussian, Cp1251("ель"), el, false), 0);
  EXPECT_EQ(Compare(kRussian, Cp1251("ЁЖ"), ezh, true), 0);
}

TEST(CollationTest, RussianLettersFollowTheAlphabetNotTheCodePage) {
  // In windows-1251 ё (B8) lies below а (E0) and Я (DF) below а; collation must not care.
  EXPECT_LT(Compare(kRussian, Cp1251("ёлка"), Cp1251("жук")), 0);
  EXPECT_GT(Compare(kRussian, Cp1251("Яблоко"), Cp1251("абрикос")), 0);
  EXPECT_LT(Compare(kRussian, "9", Cp1251("а")), 0);
}

TEST(CollationTest, LengthLimitsTheComparedCharacters) {
  // The first three characters are the same, so a limit of 3 gives 0. With 4, the longer text
  // still has н where the other has ended, so it is the greater.
  EXPECT_EQ(Compare(kRussian, Cp1251("ельник"), Cp1251("ель"), false, 3), 0);
  EXPECT_GT(Compare(kRussian, Cp1251("ельник"), Cp1251("ель"), false, 4), 0);
  EXPECT_EQ(Compare(0, "abcX", "abcY", false, 3), 0);
  EXPECT_EQ(Compare(0, "ab", "abc", false, 3), -1);  // a text also ends at its zero
}

TEST(CollationTest, NoLocaleComparesBytesAndFoldsCaseWithEnglishRules) {
  EXPECT_EQ(Compare(0, "B", "a"), -1);  // plain bytes: 'B' (42) before 'a' (61)
  EXPECT_EQ(Compare(0, "abc", "ABC", true), 0);
  EXPECT_EQ(Compare(0, Cp1251("ёлка"), Cp1251("ЁЛКА"), true), 0);
  EXPECT_EQ(Compare(0, "ab", "abc"), -1);
  // As a signed char E0 would be -32 and sort below 'a' (97); as an unsigned byte it is 224 and
  // sorts above.
  EXPECT_EQ(Compare(0, "\xE0", "a"), 1);  // unsigned bytes
  // Unlike the text comparison with ci off, CompareChars treats 'a' and 'A' as equal even without
  // a locale.
  EXPECT_EQ(CompareChars(0, 0, 'a', 'A'), 0);
  EXPECT_EQ(CompareChars(0, 0, 'a', 'b'), -1);
}

TEST(CollationTest, UpperTextKeepsLengthAndUsesTheLocalesCodePage) {
  // Without a locale the text is windows-1251 upper-cased by English (United States) rules,
  // which cover Cyrillic.
  EXPECT_EQ(Upper(0, Cp1251("ёлка abc")), Cp1251("ЁЛКА ABC"));
  EXPECT_EQ(Upper(kRussian, Cp1251("щука")), Cp1251("ЩУКА"));
  // windows-1252: ÿ (FF) has its capital Ÿ at 9F; ß has no one-byte capital and stays.
  EXPECT_EQ(Upper(kEnglish, "stra\xDF" "e \xFF"), "STRA\xDF" "E \x9F");
}

TEST(CollationTest, NoLocaleCharMapIsTheIdentity) {
  std::uint8_t map[256];
  GetCharMap(0, 0, map);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);
}

TEST(CollationTest, RussianCharMapIsAPermutationInCollationOrder) {
  std::uint8_t map[256];
  GetCharMap(kRussian, 0, map);
  // 256 slots with 256 different values mean that no byte is missing and none appears twice.
  EXPECT_EQ(std::set<std::uint8_t>(map, map + 256).size(), 256u);
  // Neighbours may compare equal, as е and ё do, so the order is checked with "not greater" rather
  // than "less".
  for (int i = 0; i + 1 < 256; ++i)
    ASSERT_LE(CompareChars(kRussian, 0, map[i], map[i + 1]), 0) << i;
  // The map leads from a place in the order to a byte; this searches it the other way, for the
  // place of a byte.
  auto position = [&](char c) { return std::find(map, map + 256, std::uint8_t(c)) - map; };
  // ё is left out because it collates equal to е, so the collation alone does not settle which of
  // the two comes first in the map.
  const std::string alphabet = Cp1251("абвгдежзийклмнопрстуфхцчшщъыьэюя");
  for (std::size_t i = 0; i + 1 < alphabet.size(); ++i)
    EXPECT_LT(position(alphabet[i]), position(alphabet[i + 1])) << i;
  EXPECT_LT(position('0'), position(alphabet[0]));
  EXPECT_EQ(map[0], 0);
}

TEST(CollationTest, SteppingSkipsCharactersThatCollateEqual) {
  const TLocaleCollation& russian = TLanguageCharMapsList::Get(kRussian, 0);
  const std::uint8_t e = std::uint8_t(Cp1251("е")[0]);
  // ё and е are equal but for the mark, so the next character after е is neither of them.
  const std::uint8_t next = russian.NextChar(e);
  // The strict comparison is the point: a step from е that landed on ё would give 0 here and fail.
  EXPECT_GT(russian.CompareChars(next, e), 0);
  EXPECT_LT(russian.CompareChars(russian.PrevChar(e), e), 0);
  EXPECT_TRUE(russian.IsHighestChar(russian.HighestChar()));
  EXPECT_TRUE(russian.IsLowestChar(russian.LowestChar()));
}

TEST(CollationTest, ConcurrentFirstRequestsShareOneLocale) {
  // Sized before the threads start, so each thread writes a slot of its own and the vector never
  // moves under them. The slots are read only after the joins.
  std::vector<const TLocaleCollation*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &TLanguageCharMapsList::Get(1031, 1); });
  for (auto& thread : threads) thread.join();
  for (const auto* each : seen) EXPECT_EQ(each, seen[0]);
  EXPECT_EQ(seen[0]->LanguageId(), 1031);
  EXPECT_EQ(seen[0]->SortId(), 1);
}

// Compare orders most characters by per-byte weights; it must agree with the collator on
// every text, whatever the characters, contractions, case, marks or zero padding.
struct TLocaleCase {
  TLanguageId Language;
  TSortId Sort;
};

// Czech (1029) and traditional Spanish (1034) bring contractions such as "ch" and "ll", and 1031
// appears under two sort ids.
constexpr TLocaleCase kWeightLocales[] = {
    {kRussian, 0}, {kEnglish, 0}, {1031, 0}, {1031, 1}, {1029, 0}, {1034, 0}, {1030, 0},
    {1038, 0},     {1032, 0},     {1037, 0}, {1025, 0}, {1054, 0}, {1055, 0}, {1066, 0}, {1058, 0}};

// CompareWithCollator is the reference. Each pair is tried with and without case and also swapped,
// where the result must be the exact negative, so callers need to pass a pair in one order only. A
// failed ASSERT leaves this helper but not the calling test, which goes on to its next pair.
void ExpectSameOrderAsCollator(const TLocaleCollation& c, const std::string& a, const std::string& b) {
  for (const bool ci : {false, true}) {
    const int expected = c.CompareWithCollator(a.data(), a.size(), b.data(), b.size(), ci);
    ASSERT_EQ(c.Compare(a.data(), a.size(), b.data(), b.size(), ci), expected)
        << c.IcuLocaleName() << " ci=" << ci << " [" << a << "] [" << b << "]";
    ASSERT_EQ(c.Compare(b.data(), b.size(), a.data(), a.size(), ci), -expected);
  }
}

TEST(CollationTest, WeightsAgreeWithTheCollatorOnATableOfCases) {
  const std::pair<const char*, const char*> russian[] = {
      {"ёлка", "елка"}, {"Ёж", "еж"},     {"ЁЖ", "ёж"},     {"Я", "а"},         {"яблоко", "Яблоко"},
      {"ель", "Ель"},   {"Ель", "ельник"}, {"еж", "ёж"},     {"Иван", "Ивана"},  {"иван", "ИВАН"},
      {"ъ", "ь"},       {"Ы", "ь"},        {"а1", "а"},      {"а 1", "а1"},      {"Moneta", "Монета"},
      {"Kniga", "kniga"}, {"Kniga 2", "Kniga 10"}, {"", "а"}, {"щука", "Щука"}, {"Щ", "Э"}};
  const TLocaleCollation& ru = TLanguageCharMapsList::Get(kRussian, 0);
  for (const auto& [a, b] : russian) {
    // Each text must fit in 50 bytes: the padding length 50 - x.size() is unsigned and would wrap
    // round for a longer one.
    const std::string x = Cp1251(a), y = Cp1251(b);
    ExpectSameOrderAsCollator(ru, x, y);
    // Keys hold texts zero-filled to their field size.
    ExpectSameOrderAsCollator(ru, x + std::string(50 - x.size(), '\0'), y + std::string(50 - y.size(), '\0'));
    // Padding on one side only: the lengths differ although the texts may not, and both paths must
    // still agree.
    ExpectSameOrderAsCollator(ru, x + std::string(3, '\0'), y);
  }
  const std::pair<const char*, const char*> latin[] = {
      {"resume", "r\xE9sum\xE9"}, {"R\xC9SUM\xC9", "resume"}, {"cote", "c\xF4t\xE9"}, {"a", "\xE0"},
      {"Strasse", "Stra\xDF" "e"}, {"ss", "\xDF"},   {"ae", "\xE6"},  {"\xC6", "AE"},  {"chata", "cizi"},
      {"hrad", "chrad"}, {"llama", "luz"}, {"aa", "ab"}, {"Aa", "aA"}, {"a-b", "ab"}, {"a b", "a-b"},
      {"\xF1", "n"}, {"\xD1", "\xF1"}, {"o\x00x", "ox"}, {"ab\x00", "ab"}, {"\x01", ""}, {"a\xAD" "b", "ab"}};
  for (const TLocaleCase& locale : kWeightLocales) {
    const TLocaleCollation& c = TLanguageCharMapsList::Get(locale.Language, locale.Sort);
    for (const auto& [a, b] : latin) {
      // strlen stops at the zero inside "o\x00x", so that entry gets 3 more bytes: the zero, the x
      // and the closing zero. A new entry that starts with 'o' must have those bytes too.
      const std::string x(a, std::strlen(a) + (a[0] == 'o' ? 3 : 0)), y(b);
      ExpectSameOrderAsCollator(c, x, y);
    }
  }
}

TEST(CollationTest, WeightsAgreeWithTheCollatorOnEveryPairOfCharacters) {
  for (const TLocaleCase& locale : kWeightLocales) {
    const TLocaleCollation& c = TLanguageCharMapsList::Get(locale.Language, locale.Sort);
    for (int x = 0; x < 256; ++x)
      for (int y = x + 1; y < 256; ++y) {
        ExpectSameOrderAsCollator(c, std::string(1, char(x)), std::string(1, char(y)));
        // The second characters differ in case only. Where the first ones differ as letters they
        // must decide, and where they collate equal the case behind them must.
        ExpectSameOrderAsCollator(c, std::string{char(x), 'a'}, std::string{char(y), 'A'});
      }
  }
}

// Sort-key prefixes that differ order two texts as Compare does, however short the prefix.
TEST(CollationTest, DifferingSortKeyPrefixesOrderAsCompareDoes) {
  std::mt19937 random(20261221);
  for (const TLocaleCase& locale : kWeightLocales) {
    const TLocaleCollation& c = TLanguageCharMapsList::Get(locale.Language, locale.Sort);
    int decided = 0;
    for (int round = 0; round < 300; ++round) {
      // Holds case pairs, the letters of "ch" and "ll", and bytes that are е, ё and Е in
      // windows-1251, so that ties and contractions turn up often. The four bytes added next run
      // from 1 to 255, so no text here contains a zero.
      std::string alphabet = "cChHlLaA \xE5\xB8\xC5";
      for (int i = 0; i < 4; ++i) alphabet += char(1 + random() % 255);
      auto text = [&] {
        std::string t;
        const std::size_t length = 1 + random() % 9;
        for (std::size_t i = 0; i < length; ++i) t += alphabet[random() % alphabet.size()];
        return t;
      };
      const std::string a = text(), b = text();
      for (const std::size_t size : {std::size_t{3}, std::size_t{48}}) {
        std::vector<std::uint8_t> x(size), y(size);
        c.SortKeyPrefix(a.data(), a.size(), x.data(), size);
        c.SortKeyPrefix(b.data(), b.size(), y.data(), size);
        const int order = std::memcmp(x.data(), y.data(), size);
        // Equal prefixes decide nothing, as the full keys may differ further on.
        if (order == 0) continue;
        ++decided;
        // memcmp promises only a sign, so it is brought to -1 or 1 before it is matched with
        // Compare.
        ASSERT_EQ(order < 0 ? -1 : 1, c.Compare(a.data(), a.size(), b.data(), b.size(), false))
            << c.IcuLocaleName() << " [" << a << "] [" << b << "] " << size;
      }
    }
    // Each of the two sizes can decide at most 300 rounds, so more than 300 proves that both the
    // 3-byte and the 48-byte prefixes told texts apart.
    EXPECT_GT(decided, 300) << c.IcuLocaleName();
  }
}

TEST(CollationTest, WeightsAgreeWithTheCollatorOnRandomTexts) {
  std::mt19937 random(20240601);
  for (const TLocaleCase& locale : kWeightLocales) {
    const TLocaleCollation& c = TLanguageCharMapsList::Get(locale.Language, locale.Sort);
    for (int round = 0; round < 400; ++round) {
      // A few characters at a time, so that equal primaries, case pairs and contractions meet.
      std::string alphabet;
      for (int i = 0; i < 6; ++i) alphabet += char(random() % 256);
      alphabet += "cChHlLaA";
      auto text = [&] {
        std::string t;
        const std::size_t length = random() % 7;
        for (std::size_t i = 0; i < length; ++i) t += alphabet[random() % alphabet.size()];
        // About one text in three gets 0 to 3 zeros at its end, like a key padded to its field.
        if (random() % 3 == 0) t.append(random() % 4, '\0');
        return t;
      };
      for (int pair = 0; pair < 20; ++pair) {
        const std::string a = text();
        // About half of the pairs start as copies, and then about half of all non-empty texts get
        // one character replaced. Unrelated texts would mostly differ at once and seldom reach the
        // ties. The check for an empty text also keeps the modulo from dividing by zero.
        std::string b = random() % 2 ? text() : a;
        if (!b.empty() && random() % 2) b[random() % b.size()] = alphabet[random() % alphabet.size()];
        ExpectSameOrderAsCollator(c, a, b);
      }
    }
  }
}

TEST(CollationTest, WeightsCoverPlainLettersButNotContractions) {
  const TLocaleCollation& ru = TLanguageCharMapsList::Get(kRussian, 0);
  for (const char* letters : {"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"})
    for (const char ch : Cp1251(letters)) EXPECT_TRUE(ru.HasWeight(std::uint8_t(ch))) << int(std::uint8_t(ch));
  for (const char ch : std::string("azAZ09 -.,"))
    EXPECT_TRUE(ru.HasWeight(std::uint8_t(ch))) << ch;
  // Zero needs a weight of its own because keys are padded with it.
  EXPECT_TRUE(ru.HasWeight(0));
  // "ch" is one letter in Czech and in traditional Spanish, "ll" in the latter too.
  EXPECT_FALSE(TLanguageCharMapsList::Get(1029, 0).HasWeight('c'));
  EXPECT_FALSE(TLanguageCharMapsList::Get(1034, 0).HasWeight('l'));
  // Shows that a contraction takes the weight only from its own letters, not from the whole
  // locale.
  EXPECT_TRUE(TLanguageCharMapsList::Get(1034, 0).HasWeight('m'));
}

TEST(CollationTest, ConcurrentFirstComparisonsBuildTheOrderOnce) {
  // Estonian is used by no other test here, so its collators and order are built by this race.
  constexpr TLanguageId kEstonian = 1061;
  // The object is fetched before the threads start, so they race on the first use of its order and
  // not on the lookup.
  const TLocaleCollation& estonian = TLanguageCharMapsList::Get(kEstonian, 0);
  std::vector<std::vector<int>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&estonian, &seen, i] {
      for (int c = 0; c < 256; ++c) {
        seen[i].push_back(estonian.CompareChars(std::uint8_t(c), 'a'));
        seen[i].push_back(estonian.NextChar(std::uint8_t(c)));
      }
    });
  for (auto& thread : threads) thread.join();
  // Each thread gathered 512 results, two for each byte; one that saw a half-built order would
  // differ from the first.
  for (const auto& each : seen) EXPECT_EQ(each, seen[0]);
  // "z" sorts between "s" and "t" in Estonian.
  EXPECT_LT(Compare(kEstonian, "z", "t"), 0);
  EXPECT_GT(Compare(kEstonian, "z", "s"), 0);
}

}  // namespace
}  // namespace korvel::index
