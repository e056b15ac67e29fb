// TDataCursor: key ranges and key search.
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
#include <algorithm>
#include <cstring>

#include "engine/tables/data_cursor.h"

namespace korvel::index {

using storage::rdForward;

void TDataCursor::BuildKey(const std::uint8_t* image, std::uint8_t* key) const {
  if (!Keys || !BuildKeyOf(image, key)) std::memset(key, 0, KeySize);
}

std::size_t TDataCursor::PartialKeyLength(std::uint16_t fields, std::uint16_t partialLength) const {
  if (!Keys) return 0;
  const std::size_t all = Keys->FieldCount();
  const std::size_t complete = std::min<std::size_t>(fields, all);
  std::size_t length = Keys->PrefixLength(complete);
  if (partialLength > 0 && complete < all)
    length += 1 + std::min<std::size_t>(partialLength, Keys->PartSize(complete) - 1u);
  return length;
}

void TDataCursor::MakeRangeBound(bool keysBuilt, const std::uint8_t* bound, std::uint16_t fields, bool upper,
                                 std::uint8_t* key) const {
  std::memset(key, 0, kMaxKeySize);
  if (!bound) {
    // No limit at this end: the first or the last key the order can hold. Which extreme comes
    // first depends on the order (a descending index reverses it), so ask the comparison.
    std::array<std::uint8_t, kMaxKeySize> low{}, high{};
    high.fill(0xFF);
    const bool reversed = Keys->CompareKeys(low.data(), high.data(), KeySize) > 0;
    std::memset(key, upper != reversed ? 0xFF : 0x00, KeySize);
    return;
  }
  if (keysBuilt)
    std::memcpy(key, bound, KeySize);
  else
    BuildKey(bound, key);
  const std::size_t all = Keys->FieldCount();
  if ((fields >= 1 && fields < all) || !Unique) {
    const std::size_t length = Keys->PrefixLength(fields == 0 ? all : fields);
    if (upper != Descending)
      Keys->PadKeyHigh(key, length);
    else
      Keys->PadKeyLow(key, length);
  }
}

void TDataCursor::SetRange(bool keysBuilt, const std::uint8_t* start, std::uint16_t startFields,
                           const std::uint8_t* end, std::uint16_t endFields) {
  RequireOpen();
  if (IsNaturalOrder() || !Keys) return;
  Run([&] {
    TSavedPosition saved;
    SavePosition(saved);
    // Built apart first: a bound may be the cursor's own stored key.
    std::array<std::uint8_t, kMaxKeySize> low{}, high{};
    MakeRangeBound(keysBuilt, start, startFields, false, low.data());
    MakeRangeBound(keysBuilt, end, endFields, true, high.data());
    RangeStart = low;
    RangeEnd = high;
    RangeActive = true;
    Resynchronise(saved);
    LoadCurrentRecord(rdForward);
  });
}

void TDataCursor::CancelRange() {
  RequireOpen();
  if (IsNaturalOrder()) return;
  Run([&] {
    TSavedPosition saved;
    SavePosition(saved);
    RangeStart.fill(0x00);
    RangeEnd.fill(0xFF);
    RangeActive = false;
    Resynchronise(saved);
    LoadCurrentRecord(rdForward);
  });
}

void TDataCursor::RecomputeRangeBounds() {
  if (!RangeActive || IsNaturalOrder()) {
    RangeFirst = 1;
    RangeLast = GetTotalRecordCount();
    return;
  }
  if (Keys->CompareKeys(RangeStart.data(), RangeEnd.data(), KeySize) > 0) {
    RangeFirst = RangeLast = 0;
    return;
  }
  // The first entry ≥ the start and the first entry > the end, each in one descent.
  const TTreePosition first = Tree().FindKeyPosition(RangeStart.data(), KeySize);
  CheckRestart();
  const TTreePosition pastLast = Tree().FindKeyPosition(RangeEnd.data(), KeySize, true);
  CheckRestart();
  RangeFirst = first.LeafPage == 0 ? 0 : first.Ordinal;
  RangeLast = pastLast.LeafPage == 0 || pastLast.Ordinal == 0 ? 0 : pastLast.Ordinal - 1;
  if (RangeFirst == 0 || RangeLast < RangeFirst) RangeFirst = RangeLast = 0;
}

bool TDataCursor::FindKey(bool keyBuilt, const std::uint8_t* key, std::uint8_t* record, std::uint16_t partialLength,
                          bool nearest, std::uint16_t fieldCount) {
  RequireOpen();
  if (IsNaturalOrder() || !Keys) return false;
  return Run([&] {
    std::array<std::uint8_t, kMaxKeySize> search{};
    if (keyBuilt)
      std::memcpy(search.data(), key, KeySize);
    else
      BuildKey(key, search.data());
    const std::size_t all = Keys->FieldCount();
    std::uint16_t fields = fieldCount;
    const bool partial = (fields > 0 && fields < all) || !Unique || (fields == 0 && partialLength > 0);
    bool found = false;
    bool moved = true;
    std::size_t length = KeySize;
    if (partial) {
      if (!Unique && fields == 0 && partialLength == 0) fields = std::uint16_t(all);
      length = PartialKeyLength(fields, partialLength);
      if (Descending)
        Keys->PadKeyHigh(search.data(), length);
      else
        Keys->PadKeyLow(search.data(), length);
      FindKeyPosition(search.data(), true, false);
    } else {
      found = FindKeyPosition(search.data(), nearest, false);
      // A missing key without nearest leaves the cursor where it was, edge flags included.
      moved = found || nearest;
    }
    if (moved && AtEOF_) GotoLastRecord();
    // Judged on the record reached, which is the one the caller gets.
    if (partial)
      found = !(AtBOF_ && AtEOF_) && LeafPage.EntryCount > 0 && Slot < LeafPage.EntryCount &&
              Keys->CompareKeys(LeafPage.Key(), search.data(), length) == 0;
    LoadCurrentRecord(rdForward);
    CopyCurrentRecord(record);
    return found;
  });
}

}  // namespace korvel::index
