/*
 * Checks how TTextSettings cuts a text into words and how searches use those words, under the
 * default rules and under rules set by hand. Tables of cases go through SplitWords, TextSearch and
 * TextOccurs; Joined flattens a split into one string, so that words, order and values are
 * compared at once. Russian input passes through Cp1251 first, so offsets count one byte per
 * letter.
 */
#include "engine/values/text_settings.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "text_1251.h"

namespace korvel::index {
namespace {

// No words give an empty string. The mark tells what the number means: x a count, as in Alphax1, @
// the word's zero-based offset in the text, as in two@5.
std::string Joined(const TTextWords& words) {
  std::string out;
  for (const TTextWords::TWord& word : words.Words) {
    if (!out.empty()) out += ' ';
    out += word.Text + (words.Counted ? "x" : "@") + std::to_string(word.Value);
  }
  return out;
}

// The cast matters where char is signed: a byte above 127 would otherwise become a huge index.
TCharSet Chars(std::string_view chars) {
  TCharSet set;
  for (char c : chars) set.set(std::uint8_t(c));
  return set;
}

struct TSplitCase {
  const char* Name;
  std::string Text;
  bool Wildcard;
  bool Counting;
  std::string Expected;
};

// Offsets refer to the original text, dropped characters included: in don't {stop} the apostrophe
// vanishes without ending its word, and stop still starts at 7. The tail of an overlong word is
// discarded, not begun as a new word. The letter я is byte 255 in windows-1251, so моя gives мо.
TEST(TextSettingsTest, SplitsWordsByTheDefaultRules) {
  const TTextSettings settings(1049, 0);
  const std::vector<TSplitCase> cases = {
      {"spaces and punctuation end words", "one, two;three/four", false, false, "one@0 two@5 three@9 four@15"},
      {"characters in neither set are dropped", "don't {stop}", false, false, "dont@0 stop@7"},
      {"the underscore and digits make words", "snake_case 42x", false, false, "snake_case@0 42x@11"},
      {"an asterisk separates without wildcards", "vas*e", false, false, "vas@0 e@4"},
      {"an asterisk stays in a search", "vas* *e", true, false, "vas*@0 *e@5"},
      {"a lone asterisk is a search word", " * ", true, false, "*@1"},
      {"counting merges letter cases", "Ваза ваза ВАЗА кувшин", false, true,
       Cp1251("Ваза") + "x3 " + Cp1251("кувшин") + "x1"},
      {"counting sorts by the collation", "beta Alpha gamma", false, true, "Alphax1 betax1 gammax1"},
      {"Russian letters are word characters", "синий кувшин", false, false,
       Cp1251("синий") + "@0 " + Cp1251("кувшин") + "@6"},
      {"code 255 is no default include character", "моя", false, false, Cp1251("мо") + "@0"},
      {"a long word is cut at 61 characters", std::string(70, 'a') + " b", false, false,
       std::string(61, 'a') + "@0 b@71"},
      {"an empty text has no words", " ,;  ", false, false, ""},
  };
  for (const TSplitCase& test : cases) {
    TTextWords words;
    settings.SplitWords(Cp1251(test.Text), test.Wildcard, test.Counting, words);
    EXPECT_EQ(Joined(words), test.Expected) << test.Name;
  }
}

TEST(TextSettingsTest, TheDefaultsAreThoseOfATableWithNoneStored) {
  const TTextSettings settings(0, 0);
  EXPECT_EQ(settings.StopWords().Count(), 22u);
  EXPECT_TRUE(settings.IsStopWord("the"));
  EXPECT_TRUE(settings.IsStopWord("Which"));
  EXPECT_FALSE(settings.IsStopWord("vase"));
  for (int c : std::initializer_list<int>{1, 32, '*', '/', ':', '>', '\\', '`'}) EXPECT_TRUE(settings.SpaceChars().test(std::size_t(c))) << c;
  for (int c : std::initializer_list<int>{0, 33, '?', '@', '[', '~', 255}) EXPECT_FALSE(settings.SpaceChars().test(std::size_t(c))) << c;
  for (int c : std::initializer_list<int>{'A', 'z', '0', '9', '_', 128, 254}) EXPECT_TRUE(settings.IncludeChars().test(std::size_t(c))) << c;
  for (int c : std::initializer_list<int>{0, '-', '\'', '@', 127, 255}) EXPECT_FALSE(settings.IncludeChars().test(std::size_t(c))) << c;
}

// The setters replace the defaults instead of adding to them. The comma and d are in neither set
// and drop out, so ab-c,d becomes ab-c, and cab follows the space at 6.
TEST(TextSettingsTest, OwnRulesChangeTheWords) {
  TTextSettings settings(0, 0);
  settings.SetSpaceChars(Chars(" "));
  settings.SetIncludeChars(Chars("abc-"));
  settings.SetStopWords({"ab"});
  TTextWords words;
  settings.SplitWords("ab-c,d cab", false, false, words);
  EXPECT_EQ(Joined(words), "ab-c@0 cab@7");
  EXPECT_TRUE(settings.IsStopWord("AB"));
  EXPECT_FALSE(settings.IsStopWord("the"));
}

struct TSearchCase {
  const char* Search;
  bool Found;
  std::int32_t Occurs;
};

// TextSearch wants a match for every search word that is no stop word, while TextOccurs adds up
// the matches: BLUE vase gives 2 + 1 = 3, and vase jug cup fails yet counts 2.
TEST(TextSettingsTest, SearchAndOccurrencesFollowTheWordRules) {
  const TTextSettings settings(1049, 0);
  const std::string text = Cp1251("The blue vase, the BLUE jug; Синий кувшин and синий горшок");
  const std::vector<TSearchCase> cases = {
      {"blue", true, 2},
      {"BLUE vase", true, 3},
      {"blu*", true, 2},
      {"bl* ja*", false, 2},
      {"the blue", true, 2},         // a stop word is no condition and adds nothing
      {"the", true, 0},              // only stop words: every text passes
      {"", true, 0},
      {"th*", false, 0},             // the text's stop words are not words to match
      {"*", true, 8},                // every indexed word
      {"синий", true, 2},
      {"СИНИЙ КУВ*", true, 3},
      {"чашка", false, 0},
      {"vase jug cup", false, 2},
  };
  for (const TSearchCase& test : cases) {
    const std::string search = Cp1251(test.Search);
    EXPECT_EQ(settings.TextSearch(search, text), test.Found) << test.Search;
    EXPECT_EQ(settings.TextOccurs(search, text), test.Occurs) << test.Search;
  }
}

// A search left without conditions passes even here, as with two stop words, but a wildcard still
// needs a word to match.
TEST(TextSettingsTest, AnEmptyTextHoldsOnlyTheEmptySearch) {
  const TTextSettings settings(0, 0);
  EXPECT_TRUE(settings.TextSearch("", ""));
  EXPECT_TRUE(settings.TextSearch("and or", ""));
  EXPECT_FALSE(settings.TextSearch("vase", ""));
  EXPECT_FALSE(settings.TextSearch("v*", ""));
}

}  // namespace
}  // namespace korvel::index
