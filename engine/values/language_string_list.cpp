/*
 * Keeps a vector of strings sorted by a locale's collation and finds positions in it by binary
 * search. Add inserts where FindText says, which keeps the order and the absence of equal strings
 * that both searches depend on. The collation is held by pointer and not owned.
 */
#include "engine/values/language_string_list.h"

#include <algorithm>

namespace korvel::index {

TLanguageStringList::TLanguageStringList(TLanguageId language, TSortId sort)
    : Collation_(&TLanguageCharMapsList::Get(language, sort)) {}

int TLanguageStringList::Compare(std::string_view a, std::string_view b) const {
  return Collation_->Compare(a.data(), a.size(), b.data(), b.size(), true);
}

std::size_t TLanguageStringList::Add(std::string_view text) {
  std::size_t index;
  if (!FindText(text, index)) Strings_.insert(Strings_.begin() + std::ptrdiff_t(index),
                                              std::string(text));
  return index;
}

// A position past the end is ignored.
void TLanguageStringList::Delete(std::size_t index) {
  if (index < Strings_.size()) Strings_.erase(Strings_.begin() + std::ptrdiff_t(index));
}

bool TLanguageStringList::FindText(std::string_view text, std::size_t& index) const {
  std::size_t low = 0, high = Strings_.size();
  bool found = false;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const int result = Compare(Strings_[middle], text);
    if (result < 0) {
      low = middle + 1;
    } else {
      // The search goes on to the left after a match, so index ends at the first equal string.
      if (result == 0) found = true;
      high = middle;
    }
  }
  index = low;
  return found;
}

bool TLanguageStringList::FindTextPrefix(std::string_view text, std::size_t& index,
                                         std::size_t prefixLength) const {
  const std::string_view prefix = text.substr(0, std::min(text.size(), prefixLength));
  // The incoming index is the start of the search, so the caller must set it, to 0 for the whole
  // list. A start past the end gives an empty range and no match.
  std::size_t low = std::min(index, Strings_.size()), high = Strings_.size();
  bool found = false;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view candidate = Strings_[middle];
    const int result =
        Compare(candidate.substr(0, std::min(candidate.size(), prefixLength)), prefix);
    if (result < 0) {
      low = middle + 1;
    } else {
      if (result == 0) found = true;
      high = middle;
    }
  }
  index = low;
  return found;
}

}  // namespace korvel::index
