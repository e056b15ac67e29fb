#pragma once
// The word rules of a table's text index: which characters separate words, which make them up,
// and which words are too common to index. The text index, TEXTSEARCH and TEXTOCCURS all split
// and match words through one TTextSettings, so that an index answer and a record-by-record
// answer agree.
//
// Splitting: a space character ends the current word; any other character is appended when it
// is an include character (or a `*` of a search text) and the word is still shorter than 61
// characters, else dropped. Empty words are not words. Words compare ignoring case, in the
// collation of the table's locale.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/values/collation.h"
#include "engine/values/language_string_list.h"

namespace korvel::index {

using TCharSet = std::bitset<256>;

//! The longest word; longer runs of word characters are cut.
inline constexpr std::size_t MaxTextWordLength = 61;

//! The words of one text. Counted: one entry per distinct word (collated, case ignored) with
//! its number of occurrences, at most 65535, in collation order. Not counted: every word in
//! text order with the position of its first character.
struct TTextWords {
  struct TWord {
    std::string Text;
    std::uint32_t Value = 0;  // occurrences, or position
  };
  std::vector<TWord> Words;
  bool Counted = false;
};

class TTextSettings {
public:
  //! The defaults: the English stop words, space characters 1..32, 42..47, 58..62, 92 and 96,
  //! include characters A..Z, a..z, `_`, 0..9 and 128..254.
  TTextSettings(TLanguageId language, TSortId sort);

  TLanguageId LanguageId() const { return Collation_->LanguageId(); }
  TSortId SortId() const { return Collation_->SortId(); }
  const TLanguageStringList& StopWords() const { return StopWords_; }
  const TCharSet& SpaceChars() const { return SpaceChars_; }
  const TCharSet& IncludeChars() const { return IncludeChars_; }

  void SetStopWords(const std::vector<std::string>& words);
  void SetSpaceChars(const TCharSet& set) { SpaceChars_ = set; }
  void SetIncludeChars(const TCharSet& set) { IncludeChars_ = set; }
  bool IsStopWord(std::string_view word) const;
  //! Equal word rules (the locale aside).
  bool SameRules(const TTextSettings& other) const;

  static std::vector<std::string> DefaultStopWords();
  static TCharSet DefaultSpaceChars();
  static TCharSet DefaultIncludeChars();

  //! The words of `text`; `allowWildcard` keeps `*` in words (search texts).
  void SplitWords(std::string_view text, bool allowWildcard, bool counting, TTextWords& words) const;
  //! True unless a search word fails: a word ending in `*` when no word of the text starts
  //! with the rest of it, another word when it is no stop word and not a word of the text.
  //! Stop words of the text are no words to match, as the text index holds none of them.
  bool TextSearch(std::string_view search, std::string_view text) const;
  //! Over the search words: the occurrences of the text words each one matches (a trailing
  //! `*`: every word with that prefix); stop words add nothing.
  std::int32_t TextOccurs(std::string_view search, std::string_view text) const;

  //! -1, 0 or 1, the words' collated order with letter case ignored.
  int CompareWords(std::string_view a, std::string_view b) const {
    return Collation_->Compare(a.data(), a.size(), b.data(), b.size(), true);
  }
  const TLocaleCollation& Collation() const { return *Collation_; }

private:
  //! The first counted word whose leading characters do not sort before `prefix` (the first
  //! with that prefix, if any has it); Words.size() if none.
  std::size_t FindPrefix(const TTextWords& words, std::string_view prefix) const;
  bool HasPrefix(std::string_view word, std::string_view prefix) const;
  std::size_t FindWord(const TTextWords& words, std::string_view word, bool& found) const;

  const TLocaleCollation* Collation_;
  TLanguageStringList StopWords_;
  TCharSet SpaceChars_;
  TCharSet IncludeChars_;
};

}  // namespace korvel::index
