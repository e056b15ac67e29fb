#pragma once
// A list of text lines that tells its owner when it changed: once per change, or once at the
// end of a BeginUpdate/EndUpdate bracket that changed it.

#include <functional>
#include <string>
#include <vector>

namespace korvel::platform {

class TStringList {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : Lines_(lines) {}
  TStringList(const TStringList& other) : Lines_(other.Lines_) {}
  //! Copies the lines only; the handler stays.
  TStringList& operator=(const TStringList& other);

  int Count() const { return static_cast<int>(Lines_.size()); }
  //! REQUIRES: 0 <= index < Count().
  const std::string& operator[](int index) const { return Lines_[static_cast<std::size_t>(index)]; }
  const std::vector<std::string>& Lines() const { return Lines_; }

  void Add(const std::string& line);
  void Clear();
  //! The lines replaced by other's.
  void Assign(const TStringList& other);
  //! The lines joined, each followed by LineBreak.
  std::string Text() const;
  //! Splits at "\r\n", "\n" or "\r"; a last line break makes no empty line.
  void SetText(const std::string& text);

  void BeginUpdate() { ++UpdateCount_; }
  void EndUpdate();

  std::function<void()> OnChange;

  static constexpr const char* LineBreak = "\n";

private:
  void Changed();

  std::vector<std::string> Lines_;
  int UpdateCount_ = 0;
  bool Pending_ = false;
};

}  // namespace korvel::platform
