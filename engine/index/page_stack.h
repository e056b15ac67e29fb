#pragma once
// The spare page objects of an index file: released pages keep their expanded buffers here so
// that reading the next page needs no allocation.

#include <memory>
#include <vector>

#include "engine/index/page.h"

namespace korvel::index {

class TPageStack {
public:
  static constexpr std::size_t MaxSpares = 4;

  //! A spare object (reset, with the given format), or a new one when none is left.
  std::unique_ptr<TPage> Pop(const TPageFormat& format) {
    std::unique_ptr<TPage> page;
    if (!Spares.empty()) {
      page = std::move(Spares.back());
      Spares.pop_back();
    } else {
      page = std::make_unique<TPage>();
    }
    page->SetFormat(format);
    return page;
  }
  //! Keeps the object when fewer than MaxSpares are kept; frees it otherwise.
  void Push(std::unique_ptr<TPage> page) {
    if (Spares.size() < MaxSpares) Spares.push_back(std::move(page));
  }
  std::size_t Count() const { return Spares.size(); }
  void Clear() { Spares.clear(); }

private:
  std::vector<std::unique_ptr<TPage>> Spares;
};

}  // namespace korvel::index
