// TCursorRanges: key ranges and key search.
//
// A range is two stored keys, both inclusive in index order, and the ordinals of the first and
// last entry between them (RangeFirst, RangeLast), which come from the subtree counts: counting
// a range never reads its leaves. Navigation stops at the stored keys (MoveBy) and the view's
// count is RangeLast − RangeFirst + 1.
//
// Partial keys. A bound or search key made of fewer fields than the index (or of any fields of a
// non-unique index, whose keys end in the row suffix) is padded after its prefix to the lowest
// or highest key with that prefix, so that it brackets exactly the keys that start with it. In
// a descending index the byte order is reversed, and so is the padding.
#include "engine/tables/cursor_ranges.h"

#include <algorithm>
#include <cstring>

#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"

namespace korvel::index {

using storage::rdForward;

void TCursorRanges::BuildKey(const std::uint8_t* image, std::uint8_t* key) const {
  if (!Cursor.Keys || !Cursor.BuildKeyOf(image, key)) std::memset(key, 0, Cursor.KeySize);
}

std::size_t TCursorRanges::PartialKeyLength(std::uint16_t fields, std::uint16_t partialLength) const {
  if (!Cursor.Keys) return 0;
  const std::size_t all = Cursor.Keys->FieldCount();
  const std::size_t complete = std::min<std::size_t>(fields, all);
  std::size_t length = Cursor.Keys->PrefixLength(complete);
  if (partialLength > 0 && complete < all)
    length += 1 + std::min<std::size_t>(partialLength, Cursor.Keys->PartSize(complete) - 1u);
  return length;
}

void TCursorRanges::MakeRangeBound(bool keysBuilt, const std::uint8_t* bound, std::uint16_t fields, bool upper,
                                   std::uint8_t* key) const {
  std::memset(key, 0, kMaxKeySize);
  if (!bound) {
    // No limit at this end: the first or the last key the order can hold. Which extreme comes
    // first depends on the order (a descending index reverses it), so ask the comparison.
    std::array<std::uint8_t, kMaxKeySize> low{}, high{};
    high.fill(0xFF);
    const bool reversed = Cursor.Keys->CompareKeys(low.data(), high.data(), Cursor.KeySize) > 0;
    std::memset(key, upper != reversed ? 0xFF : 0x00, Cursor.KeySize);
    return;
  }
  if (keysBuilt)
    std::memcpy(key, bound, Cursor.KeySize);
  else
    BuildKey(bound, key);
  const std::size_t all = Cursor.Keys->FieldCount();
  if ((fields >= 1 && fields < all) || !Cursor.Unique) {
    const std::size_t length = Cursor.Keys->PrefixLength(fields == 0 ? all : fields);
    if (upper != Cursor.Descending)
      Cursor.Keys->PadKeyHigh(key, length);
    else
      Cursor.Keys->PadKeyLow(key, length);
  }
}

void TCursorRanges::SetRange(bool keysBuilt, const std::uint8_t* start, std::uint16_t startFields,
                             const std::uint8_t* end, std::uint16_t endFields) {
  Cursor.RequireOpen();
  if (Cursor.IsNaturalOrder() || !Cursor.Keys) return;
  Cursor.Run([&] {
    TCursorSavedPosition saved;
    Cursor.SavePosition(saved);
    // Built apart first: a bound may be the cursor's own stored key.
    std::array<std::uint8_t, kMaxKeySize> low{}, high{};
    MakeRangeBound(keysBuilt, start, startFields, false, low.data());
    MakeRangeBound(keysBuilt, end, endFields, true, high.data());
    RangeStart = low;
    RangeEnd = high;
    RangeActive = true;
    Cursor.Resynchronise(saved);
    Cursor.LoadCurrentRecord(rdForward);
  });
}

void TCursorRanges::CancelRange() {
  Cursor.RequireOpen();
  if (Cursor.IsNaturalOrder()) return;
  Cursor.Run([&] {
    TCursorSavedPosition saved;
    Cursor.SavePosition(saved);
    RangeStart.fill(0x00);
    RangeEnd.fill(0xFF);
    RangeActive = false;
    Cursor.Resynchronise(saved);
    Cursor.LoadCurrentRecord(rdForward);
  });
}

void TCursorRanges::RecomputeRangeBounds() {
  if (!RangeActive || Cursor.IsNaturalOrder()) {
    RangeFirst = 1;
    RangeLast = Cursor.GetTotalRecordCount();
    return;
  }
  if (Cursor.Keys->CompareKeys(RangeStart.data(), RangeEnd.data(), Cursor.KeySize) > 0) {
    RangeFirst = RangeLast = 0;
    return;
  }
  // The first entry ≥ the start and the first entry > the end, each in one descent.
  const TTreePosition first = Cursor.Tree().FindKeyPosition(RangeStart.data(), Cursor.KeySize);
  Cursor.CheckRestart();
  const TTreePosition pastLast = Cursor.Tree().FindKeyPosition(RangeEnd.data(), Cursor.KeySize, true);
  Cursor.CheckRestart();
  RangeFirst = first.LeafPage == 0 ? 0 : first.Ordinal;
  RangeLast = pastLast.LeafPage == 0 || pastLast.Ordinal == 0 ? 0 : pastLast.Ordinal - 1;
  if (RangeFirst == 0 || RangeLast < RangeFirst) RangeFirst = RangeLast = 0;
}

bool TCursorRanges::FindKey(bool keyBuilt, const std::uint8_t* key, std::uint8_t* record, std::uint16_t partialLength,
                            bool nearest, std::uint16_t fieldCount) {
  Cursor.RequireOpen();
  if (Cursor.IsNaturalOrder() || !Cursor.Keys) return false;
  return Cursor.Run([&] {
    std::array<std::uint8_t, kMaxKeySize> search{};
    if (keyBuilt)
      std::memcpy(search.data(), key, Cursor.KeySize);
    else
      BuildKey(key, search.data());
    const std::size_t all = Cursor.Keys->FieldCount();
    std::uint16_t fields = fieldCount;
    const bool partial = (fields > 0 && fields < all) || !Cursor.Unique || (fields == 0 && partialLength > 0);
    bool found = false;
    bool moved = true;
    std::size_t length = Cursor.KeySize;
    if (partial) {
      if (!Cursor.Unique && fields == 0 && partialLength == 0) fields = std::uint16_t(all);
      length = PartialKeyLength(fields, partialLength);
      if (Cursor.Descending)
        Cursor.Keys->PadKeyHigh(search.data(), length);
      else
        Cursor.Keys->PadKeyLow(search.data(), length);
      Cursor.FindKeyPosition(search.data(), true, false);
    } else {
      found = Cursor.FindKeyPosition(search.data(), nearest, false);
      // A missing key without nearest leaves the cursor where it was, edge flags included.
      moved = found || nearest;
    }
    if (moved && Cursor.AtEOF()) Cursor.GotoLastRecord();
    // Judged on the record reached, which is the one the caller gets.
    if (partial)
      found = !(Cursor.AtBOF() && Cursor.AtEOF()) && Cursor.Navigation.CurrentKey() &&
              Cursor.Keys->CompareKeys(Cursor.Navigation.CurrentKey(), search.data(), length) == 0;
    Cursor.LoadCurrentRecord(rdForward);
    Cursor.CopyCurrentRecord(record);
    return found;
  });
}

}  // namespace korvel::index
