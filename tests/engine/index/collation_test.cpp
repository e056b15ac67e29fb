#include "engine/index/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "text_1251.h"

namespace korvel::index {
namespace {

constexpr TLanguageId kRussian = 1049;
constexpr TLanguageId kEnglish = 1033;

int Compare(TLanguageId language, const std::string& a, const std::string& b, bool ci = false,
            std::size_t length = 0) {
  return CompareText(language, 0, a.c_str(), b.c_str(), ci, length);
}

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
  EXPECT_EQ(Compare(0, "\xE0", "a"), 1);  // unsigned bytes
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
  EXPECT_EQ(std::set<std::uint8_t>(map, map + 256).size(), 256u);
  for (int i = 0; i + 1 < 256; ++i)
    ASSERT_LE(CompareChars(kRussian, 0, map[i], map[i + 1]), 0) << i;
  auto position = [&](char c) { return std::find(map, map + 256, std::uint8_t(c)) - map; };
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
  EXPECT_GT(russian.CompareChars(next, e), 0);
  EXPECT_LT(russian.CompareChars(russian.PrevChar(e), e), 0);
  EXPECT_TRUE(russian.IsHighestChar(russian.HighestChar()));
  EXPECT_TRUE(russian.IsLowestChar(russian.LowestChar()));
}

TEST(CollationTest, ConcurrentFirstRequestsShareOneLocale) {
  std::vector<const TLocaleCollation*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &TLanguageCharMapsList::Get(1031, 1); });
  for (auto& thread : threads) thread.join();
  for (const auto* each : seen) EXPECT_EQ(each, seen[0]);
  EXPECT_EQ(seen[0]->LanguageId(), 1031);
  EXPECT_EQ(seen[0]->SortId(), 1);
}

TEST(CollationTest, ConcurrentFirstComparisonsBuildTheOrderOnce) {
  // Estonian is used by no other test here, so its collators and order are built by this race.
  constexpr TLanguageId kEstonian = 1061;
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
  for (const auto& each : seen) EXPECT_EQ(each, seen[0]);
  // "z" sorts between "s" and "t" in Estonian.
  EXPECT_LT(Compare(kEstonian, "z", "t"), 0);
  EXPECT_GT(Compare(kEstonian, "z", "s"), 0);
}

}  // namespace
}  // namespace korvel::index
