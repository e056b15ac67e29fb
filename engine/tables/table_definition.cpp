/*
 * Converts the word rules of a text index between the strings a table definition carries and the
 * engine's settings object, one function for each direction. In both, an empty string stands for
 * the default of the given language and sort, so rules left at their defaults come back as empty
 * strings.
 */
#include "engine/tables/table_definition.h"

#include <algorithm>

namespace korvel::storage {

namespace {

// Without the cast, bytes above 127 would be negative where char is signed and would count as
// blanks, splitting words at accented letters.
bool IsBlank(char c) { return std::uint8_t(c) <= ' '; }

index::TCharSet CharSetOf(const std::string& chars) {
  index::TCharSet set;
  for (const char c : chars) set.set(std::uint8_t(c));
  set.reset(0);
  return set;
}

std::string CharsOf(const index::TCharSet& set) {
  std::string chars;
  for (std::size_t c = 1; c < 256; ++c)
    if (set.test(c)) chars.push_back(char(c));
  return chars;
}

}  // namespace

index::TTextSettings TextSettingsOf(const TTextIndexSettings& settings, index::TLanguageId language,
                                    index::TSortId sort) {
  index::TTextSettings result(language, sort);
  if (!settings.StopWords.empty()) {
    std::vector<std::string> words;
    const std::string& text = settings.StopWords;
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && IsBlank(text[i])) ++i;
      const std::size_t start = i;
      while (i < text.size() && !IsBlank(text[i])) ++i;
      // Trailing blanks leave an empty run, which i > start drops: " and  the " gives just the two
      // words.
      if (i > start && i - start <= index::MaxTextWordLength) words.push_back(text.substr(start, i - start));
    }
    result.SetStopWords(words);
  }
  if (!settings.SpaceChars.empty()) result.SetSpaceChars(CharSetOf(settings.SpaceChars));
  if (!settings.IncludeChars.empty()) result.SetIncludeChars(CharSetOf(settings.IncludeChars));
  return result;
}

TTextIndexSettings DescribeTextSettings(const index::TTextSettings& settings) {
  TTextIndexSettings result;
  // Built for the same language and sort, so each part is measured against what its empty string
  // would bring back.
  const index::TTextSettings defaults(settings.LanguageId(), settings.SortId());
  if (!std::equal(settings.StopWords().begin(), settings.StopWords().end(), defaults.StopWords().begin(),
                  defaults.StopWords().end())) {
    for (const std::string& word : settings.StopWords()) {
      if (!result.StopWords.empty()) result.StopWords += ' ';
      result.StopWords += word;
    }
  }
  if (settings.SpaceChars() != defaults.SpaceChars()) result.SpaceChars = CharsOf(settings.SpaceChars());
  if (settings.IncludeChars() != defaults.IncludeChars()) result.IncludeChars = CharsOf(settings.IncludeChars());
  return result;
}

}  // namespace korvel::storage
