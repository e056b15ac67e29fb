#pragma once
// TCursorRanges: the cursor's key range and its key search. A range is two stored keys, both
// inclusive in index order, and the ordinals of the first and last entry between them; with no
// range the keys are all 0x00 and all 0xFF and the ordinals cover the whole index. The range
// state is read by the cursor's moves on every step, so its getters stay inline.

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/index/keys.h"

namespace korvel::index {

class TDataCursor;

class TCursorRanges {
public:
  explicit TCursorRanges(TDataCursor& cursor) : Cursor(cursor) {}
  TCursorRanges(const TCursorRanges&) = delete;
  TCursorRanges& operator=(const TCursorRanges&) = delete;

  bool Active() const { return RangeActive; }
  //! The stored bounds (KeySize bytes count).
  const std::array<std::uint8_t, kMaxKeySize>& Start() const { return RangeStart; }
  const std::array<std::uint8_t, kMaxKeySize>& End() const { return RangeEnd; }
  //! Ordinals of the first and last key inside the range; both 0 when none is.
  std::uint32_t First() const { return RangeFirst; }
  std::uint32_t Last() const { return RangeLast; }
  //! An active range that holds no key.
  bool Empty() const { return RangeActive && (RangeFirst == 0 || RangeLast == 0); }

  //! No range: the bounds of the whole index; the ordinals follow at the next RecomputeRangeBounds.
  void Remove() {
    RangeActive = false;
    RangeStart.fill(0x00);
    RangeEnd.fill(0xFF);
  }
  //! As after opening: no range, ordinals 1..count.
  void ResetOrdinals(std::uint32_t count) {
    RangeFirst = 1;
    RangeLast = count;
    RangeActive = false;
  }
  //! As after closing: nothing at all.
  void Clear() {
    RangeActive = false;
    RangeStart.fill(0);
    RangeEnd.fill(0);
    RangeFirst = RangeLast = 0;
  }
  //! Takes another cursor's active range as its bounds (a clone); the ordinals follow at the
  //! next RecomputeRangeBounds.
  void CopyBounds(const TCursorRanges& other) {
    RangeActive = true;
    RangeStart = other.RangeStart;
    RangeEnd = other.RangeEnd;
  }

  // The cursor's range and key search operations (see TDataCursor).
  void SetRange(bool keysBuilt, const std::uint8_t* start, std::uint16_t startFields, const std::uint8_t* end,
                std::uint16_t endFields);
  void CancelRange();
  void RecomputeRangeBounds();
  bool FindKey(bool keyBuilt, const std::uint8_t* key, std::uint8_t* record, std::uint16_t partialLength,
               bool nearest, std::uint16_t fieldCount);
  void BuildKey(const std::uint8_t* image, std::uint8_t* key) const;
  std::size_t PartialKeyLength(std::uint16_t fields, std::uint16_t partialLength) const;

private:
  //! A range bound as stored: built or padded key, or the first / last key of the order.
  void MakeRangeBound(bool keysBuilt, const std::uint8_t* bound, std::uint16_t fields, bool upper,
                      std::uint8_t* key) const;

  TDataCursor& Cursor;
  bool RangeActive = false;
  std::array<std::uint8_t, kMaxKeySize> RangeStart{};
  std::array<std::uint8_t, kMaxKeySize> RangeEnd{};
  std::uint32_t RangeFirst = 0;
  std::uint32_t RangeLast = 0;
};

}  // namespace korvel::index
