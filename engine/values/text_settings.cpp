/*
 * Splits texts into words by two character sets and matches those words under one locale's
 * collation. Both search methods split the search text in its own order, keeping "*", and reduce
 * the searched text to sorted, counted words without stop words. The binary searches of FindPrefix
 * and FindWord depend on that sorted form. The setters change the rules that later splits read, so
 * word lists made before a change may no longer fit them.
 */
#include "engine/values/text_settings.h"

#include <algorithm>

namespace korvel::index {

namespace {
constexpr std::uint32_t MaxOccurrences = 65535;
constexpr char Wildcard = '*';
}  // namespace

// Keeps the address of the collation, not a copy, so that entry must outlive these settings.
TTextSettings::TTextSettings(TLanguageId language, TSortId sort)
    : Collation_(&TLanguageCharMapsList::Get(language, sort)),
      StopWords_(language, sort),
      SpaceChars_(DefaultSpaceChars()),
      IncludeChars_(DefaultIncludeChars()) {
  SetStopWords(DefaultStopWords());
}

std::vector<std::string> TTextSettings::DefaultStopWords() {
  return {"A",  "AN",   "AND",  "BE",  "FOR", "HOW",  "IN",   "IS",    "IT",  "OF",   "ON",
          "OR", "THAT", "THE", "THIS", "TO",  "WAS",  "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
}

// The hyphen lies in 42 to 47, so "well-known" gives two words. A character in neither default
// set, such as an apostrophe, vanishes without ending the word: "don't" becomes "dont".
TCharSet TTextSettings::DefaultSpaceChars() {
  TCharSet set;
  for (int c = 1; c <= 32; ++c) set.set(std::size_t(c));
  for (int c = '*'; c <= '/'; ++c) set.set(std::size_t(c));
  for (int c = ':'; c <= '>'; ++c) set.set(std::size_t(c));
  set.set('\\');
  set.set('`');
  return set;
}

TCharSet TTextSettings::DefaultIncludeChars() {
  TCharSet set;
  for (int c = 'A'; c <= 'Z'; ++c) set.set(std::size_t(c));
  for (int c = 'a'; c <= 'z'; ++c) set.set(std::size_t(c));
  for (int c = '0'; c <= '9'; ++c) set.set(std::size_t(c));
  set.set('_');
  for (int c = 128; c <= 254; ++c) set.set(std::size_t(c));
  return set;
}

void TTextSettings::SetStopWords(const std::vector<std::string>& words) {
  StopWords_.Clear();
  for (const std::string& word : words)
    if (!word.empty()) StopWords_.Add(word);
}

bool TTextSettings::IsStopWord(std::string_view word) const {
  std::size_t index = 0;
  return StopWords_.Count() > 0 && StopWords_.FindText(word, index);
}

bool TTextSettings::SameRules(const TTextSettings& other) const {
  if (SpaceChars_ != other.SpaceChars_ || IncludeChars_ != other.IncludeChars_) return false;
  // The four-iterator form also gives false when the lists differ in length.
  return std::equal(StopWords_.begin(), StopWords_.end(), other.StopWords_.begin(), other.StopWords_.end());
}

void TTextSettings::SplitWords(std::string_view text, bool allowWildcard, bool counting, TTextWords& words) const {
  words.Words.clear();
  words.Counted = counting;
  std::string current;
  std::uint32_t start = 0;
  auto finish = [&] {
    if (!current.empty()) words.Words.push_back({current, start});
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = std::uint8_t(text[i]);
    const bool wildcard = allowWildcard && c == Wildcard;
    // "*" is itself a default space character, so a wanted wildcard must be spared here, or "cat*"
    // would be searched as the whole word "cat".
    if (SpaceChars_.test(c) && !wildcard) {
      finish();
      continue;
    }
    // Characters beyond the limit are dropped without ending the word, so a long run stays one cut
    // word. A "*" beyond it is dropped too, and the cut word is then looked up whole.
    if ((wildcard || IncludeChars_.test(c)) && current.size() < MaxTextWordLength) {
      if (current.empty()) start = std::uint32_t(i);
      current.push_back(char(c));
    }
  }
  // The last word may have no space character after it to end it.
  finish();
  if (!counting) return;

  // Sorted stably, so that of words equal but for case the first spelling stays.
  std::stable_sort(words.Words.begin(), words.Words.end(),
                   [&](const TTextWords::TWord& a, const TTextWords::TWord& b) { return CompareWords(a.Text, b.Text) < 0; });
  // Merges equal neighbours in place; the entries before `kept` are finished. "The cat the" sorts
  // to cat, The, the and ends as cat 1, The 2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < words.Words.size(); ++i) {
    if (kept > 0 && CompareWords(words.Words[kept - 1].Text, words.Words[i].Text) == 0) {
      std::uint32_t& count = words.Words[kept - 1].Value;
      count = std::min(count + 1, MaxOccurrences);
      continue;
    }
    if (kept != i) words.Words[kept] = std::move(words.Words[i]);
    // Until here Value held the word's position; from now on it counts, starting with this
    // occurrence.
    words.Words[kept++].Value = 1;
  }
  words.Words.resize(kept);
}

bool TTextSettings::HasPrefix(std::string_view word, std::string_view prefix) const {
  if (word.size() < prefix.size()) return false;
  return CompareWords(word.substr(0, prefix.size()), prefix) == 0;
}

std::size_t TTextSettings::FindPrefix(const TTextWords& words, std::string_view prefix) const {
  // The first word whose leading characters do not sort before the prefix.
  auto first = std::partition_point(words.Words.begin(), words.Words.end(), [&](const TTextWords::TWord& word) {
    // Cutting each word to the prefix's length lets longer words compare equal to it: with "ca",
    // bat sorts before, and the search stops at car ahead of cat.
    return CompareWords(std::string_view(word.Text).substr(0, std::min(word.Text.size(), prefix.size())), prefix) < 0;
  });
  return std::size_t(first - words.Words.begin());
}

std::size_t TTextSettings::FindWord(const TTextWords& words, std::string_view word, bool& found) const {
  auto at = std::partition_point(words.Words.begin(), words.Words.end(),
                                 [&](const TTextWords::TWord& candidate) { return CompareWords(candidate.Text, word) < 0; });
  found = at != words.Words.end() && CompareWords(at->Text, word) == 0;
  return std::size_t(at - words.Words.begin());
}

namespace {
// The counted words of a text without its stop words: what the text index holds of it.
void IndexedWords(const TTextSettings& settings, std::string_view text, TTextWords& words) {
  settings.SplitWords(text, false, true, words);
  // Erasing keeps the order of the remaining words, which the binary searches need.
  std::erase_if(words.Words, [&](const TTextWords::TWord& word) { return settings.IsStopWord(word.Text); });
}
}  // namespace

bool TTextSettings::TextSearch(std::string_view search, std::string_view text) const {
  TTextWords searchWords, textWords;
  SplitWords(search, true, false, searchWords);
  if (searchWords.Words.empty()) return true;
  IndexedWords(*this, text, textWords);
  for (const TTextWords::TWord& word : searchWords.Words) {
    // SplitWords yields no empty words, so back() has a character to read. This test comes before
    // the stop-word test, so "the*" is still searched as a prefix.
    if (word.Text.back() == Wildcard) {
      const std::string_view prefix = std::string_view(word.Text).substr(0, word.Text.size() - 1);
      const std::size_t at = FindPrefix(textWords, prefix);
      // FindPrefix gives only a position; the word there may sort after the prefix without
      // starting with it.
      if (at == textWords.Words.size() || !HasPrefix(textWords.Words[at].Text, prefix)) return false;
      continue;
    }
    if (IsStopWord(word.Text)) continue;
    bool found = false;
    FindWord(textWords, word.Text, found);
    if (!found) return false;
  }
  return true;
}

std::int32_t TTextSettings::TextOccurs(std::string_view search, std::string_view text) const {
  TTextWords searchWords, textWords;
  SplitWords(search, true, false, searchWords);
  if (searchWords.Words.empty()) return 0;
  IndexedWords(*this, text, textWords);
  std::int64_t total = 0;
  // The search words are not merged, so a repeated one adds again: "cat cat" over a text with cat
  // twice gives 4.
  for (const TTextWords::TWord& word : searchWords.Words) {
    if (word.Text.back() == Wildcard) {
      const std::string_view prefix = std::string_view(word.Text).substr(0, word.Text.size() - 1);
      // Words that share a prefix stand side by side, so the loop can end at the first one without
      // it.
      for (std::size_t at = FindPrefix(textWords, prefix);
           at < textWords.Words.size() && HasPrefix(textWords.Words[at].Text, prefix); ++at)
        total += textWords.Words[at].Value;
      continue;
    }
    if (IsStopWord(word.Text)) continue;
    bool found = false;
    const std::size_t at = FindWord(textWords, word.Text, found);
    if (found) total += textWords.Words[at].Value;
  }
  // The sum is kept in 64 bits and capped, so a large total cannot turn negative.
  return std::int32_t(std::min<std::int64_t>(total, INT32_MAX));
}

}  // namespace korvel::index
