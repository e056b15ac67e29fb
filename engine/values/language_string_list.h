#pragma once
// A sorted list of strings in the collation order of a locale, letter case ignored; stop words
// and the word lists of the text index and its search use it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/values/collation.h"

namespace korvel::index {

class TLanguageStringList {
public:
  TLanguageStringList(TLanguageId language, TSortId sort);

  TLanguageId LanguageId() const { return Collation_->LanguageId(); }
  TSortId SortId() const { return Collation_->SortId(); }
  std::size_t Count() const { return Strings_.size(); }
  const std::string& operator[](std::size_t index) const { return Strings_[index]; }
  auto begin() const { return Strings_.begin(); }
  auto end() const { return Strings_.end(); }

  //! Inserts `text` in order and returns its position; a string equal to one already in the
  //! list is not added and the existing position is returned.
  std::size_t Add(std::string_view text);
  void Delete(std::size_t index);
  void Clear() { Strings_.clear(); }

  //! Binary search; true if found. `index` is the position, or the insertion point.
  bool FindText(std::string_view text, std::size_t& index) const;
  //! Searches [index, Count) comparing only the first `prefixLength` characters; true when a
  //! string with that prefix exists, `index` then being the first of them.
  bool FindTextPrefix(std::string_view text, std::size_t& index, std::size_t prefixLength) const;

private:
  int Compare(std::string_view a, std::string_view b) const;

  const TLocaleCollation* Collation_;
  std::vector<std::string> Strings_;
};

}  // namespace korvel::index
