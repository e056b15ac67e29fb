/*
 * Exercises a string list that keeps its words sorted for a locale and drops words that differ
 * only in case. Add places the words, FindText looks up a whole word, and FindTextPrefix looks for
 * the first word with a given beginning, from a starting index onwards. Both searches also report
 * a position through their index argument when they fail.
 */
#include "engine/values/language_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_1251.h"

namespace korvel::index {
namespace {

std::vector<std::string> Contents(const TLanguageStringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(LanguageStringListTest, KeepsCollationOrderAndIgnoresCaseDuplicates) {
  TLanguageStringList list(1049, 0);
  // The first spelling added stays: "Ель" and "берёза" survive, and their later variants are
  // dropped.
  for (const char* word : {"сосна", "Ель", "берёза", "ель", "ЕЛЬ", "ясень", "апрель", "Берёза"})
    list.Add(Cp1251(word));
  EXPECT_EQ(Contents(list), (std::vector<std::string>{Cp1251("апрель"), Cp1251("берёза"),
                                                      Cp1251("Ель"), Cp1251("сосна"),
                                                      Cp1251("ясень")}));
  std::size_t index = 99;
  EXPECT_TRUE(list.FindText(Cp1251("ЕЛЬ"), index));
  EXPECT_EQ(index, 2u);
  // "дуб" belongs between "берёза" at 1 and "Ель" at 2, so index becomes 2.
  EXPECT_FALSE(list.FindText(Cp1251("дуб"), index));
  EXPECT_EQ(index, 2u);  // insertion point
  EXPECT_FALSE(list.FindText(Cp1251("юг"), index));
  EXPECT_EQ(index, 4u);
}

TEST(LanguageStringListTest, WithoutLocaleOrdersByBytes) {
  TLanguageStringList list(0, 0);
  for (const char* word : {"beta", "Alpha", "alpha", "Gamma"}) list.Add(word);
  // "beta" stands before "Gamma", so letter case does not decide the order with locale 0 either.
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
}

TEST(LanguageStringListTest, FindTextPrefixReturnsTheFirstMatch) {
  TLanguageStringList list(1049, 0);
  for (const char* word : {"дом", "дорога", "доска", "дочь", "древо", "друг", "ель", "до"})
    list.Add(Cp1251(word));
  // до дом дорога доска дочь древо друг ель
  std::size_t index = 0;
  EXPECT_TRUE(list.FindTextPrefix(Cp1251("ДО"), index, 2));
  EXPECT_EQ(index, 0u);
  index = 0;
  // The length of 3 limits the comparison to "дор", so the asterisk is not compared.
  EXPECT_TRUE(list.FindTextPrefix(Cp1251("дор*"), index, 3));
  EXPECT_EQ(list[index], Cp1251("дорога"));
  index = 0;
  EXPECT_TRUE(list.FindTextPrefix(Cp1251("др"), index, 2));
  EXPECT_EQ(list[index], Cp1251("древо"));
  index = 3;  // the search starts where the caller says
  EXPECT_TRUE(list.FindTextPrefix(Cp1251("до"), index, 2));
  EXPECT_EQ(index, 3u);
  index = 0;
  // A miss leaves index at the first word that sorts after the prefix, here "ель", or at Count()
  // when no word follows.
  EXPECT_FALSE(list.FindTextPrefix(Cp1251("дя"), index, 2));
  EXPECT_EQ(list[index], Cp1251("ель"));
  index = 0;
  EXPECT_FALSE(list.FindTextPrefix(Cp1251("я"), index, 1));
  EXPECT_EQ(index, list.Count());
}

}  // namespace
}  // namespace korvel::index
