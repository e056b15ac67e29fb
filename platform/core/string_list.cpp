/*
 * Edits the lines of a string list and decides when OnChange runs. Single edits report through
 * Changed, while Assign and SetText open their own bracket and set Pending_, so inside a caller's
 * bracket they still lead to one call, at the outermost EndUpdate.
 */
#include "platform/core/string_list.h"

namespace korvel::platform {

TStringList& TStringList::operator=(const TStringList& other) {
  if (this != &other) Assign(other);
  return *this;
}

void TStringList::Add(const std::string& line) {
  Lines_.push_back(line);
  Changed();
}

void TStringList::Clear() {
  if (Lines_.empty()) return;
  Lines_.clear();
  Changed();
}

void TStringList::Assign(const TStringList& other) {
  BeginUpdate();
  Lines_ = other.Lines_;
  Pending_ = true;
  EndUpdate();
}

std::string TStringList::Text() const {
  std::string text;
  for (const std::string& line : Lines_) text += line + LineBreak;
  return text;
}

void TStringList::SetText(const std::string& text) {
  BeginUpdate();
  Lines_.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      Lines_.push_back(text.substr(start));
      break;
    }
    Lines_.push_back(text.substr(start, end - start));
    // Steps over "\r\n" as one break: in "a\r\nb" end is 1 and start becomes 3.
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  Pending_ = true;
  EndUpdate();
}

void TStringList::EndUpdate() {
  if (UpdateCount_ > 0 && --UpdateCount_ == 0 && Pending_) {
    // Cleared before the call, so changes the handler makes are tracked afresh.
    Pending_ = false;
    if (OnChange) OnChange();
  }
}

void TStringList::Changed() {
  if (UpdateCount_ > 0) {
    Pending_ = true;
    return;
  }
  if (OnChange) OnChange();
}

}  // namespace korvel::platform
