// TCursorNavigation: positioning, moves, record numbers and bookmarks.
#include "engine/tables/cursor_navigation.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/tables/data_table.h"

namespace korvel::index {

using storage::rdBackward;
using storage::rdForward;
using storage::TReadDirection;

namespace {

// Holds an index page in use and gives it back however the scope is left.
class TPageHold {
public:
  // Takes over a page that was already fetched. A null page is allowed and simply makes the
  // release a no-op.
  TPageHold(storage::TDataTable& table, TPage* page) : Table(table), Page(page) {}
  ~TPageHold() { Release(); }
  TPageHold(const TPageHold&) = delete;
  TPageHold& operator=(const TPageHold&) = delete;
  TPage* operator->() const { return Page; }
  TPage& operator*() const { return *Page; }
  // Clears the pointer after giving the page back, so an early release followed by the destructor
  // does not release the same page twice. MoveByIndex depends on this when it lets go of one leaf
  // before it fetches the neighbour.
  void Release() {
    if (Page) Table.IndexFile.ReleasePage(Page);
    Page = nullptr;
  }
  void Reset(TPage* page) {
    Release();
    Page = page;
  }

private:
  storage::TDataTable& Table;
  TPage* Page;
};

}  // namespace

// Copies the leaf's links, its entry count and one entry, so the cursor can stand on a key without
// holding the page. With a slot at or past the entry count the pointer is 0 and the key bytes are
// not filled in, so readers compare the slot with EntryCount before they use the key.
void TLeafCopy::CopyFrom(const TPage& page, std::uint32_t slot) {
  PageNumber = page.PageNumber;
  PrevPage = page.PrevPage;
  NextPage = page.NextPage;
  EntryCount = page.EntryCount > 0 ? std::uint32_t(page.EntryCount) : 0;
  CurrentPointer = 0;
  const std::uint32_t keySize = page.Format().KeySize;
  CurrentKey.resize(keySize);
  if (slot >= EntryCount) return;
  std::memcpy(CurrentKey.data(), page.Key(slot), keySize);
  CurrentPointer = page.Pointer(slot);
}

// The record buffer is sized and zeroed here. The view starts without a bitmap and with a count of
// 0 until RebuildView has run.
void TCursorNavigation::ResetForOpen(std::uint32_t recordSize) {
  CurrentRecord.assign(recordSize, 0);
  Position = 1;
  ViewBitmapActive = false;
  ViewCount = 0;
  CountNote.Valid = false;
  AtBOF_ = AtEOF_ = false;
}

// Assigns fresh bitmaps instead of setting their size to 0, so that their storage goes too. Both
// edge flags end up true, the same state SetEmpty leaves for a view without records.
void TCursorNavigation::Clear() {
  for (storage::TRecordsBitmap* bitmap : {&ViewBitmap, &WorkBitmap1, &WorkBitmap2, &SpareLive, &SpareRange, &SpareView, &SpareBase})
    *bitmap = storage::TRecordsBitmap();
  CurrentRecord.clear();
  CurrentRecord.shrink_to_fit();
  LeafPage = TLeafCopy{};
  Position = ViewCount = 0;
  Slot = RecordNumber = 0;
  AtBOF_ = AtEOF_ = true;
  ViewBitmapActive = false;
  BaseValid = false;
  CountNote.Valid = false;
}

// --- Re-positioning after a change ---------------------------------------------------------

void TCursorNavigation::SavePosition(TCursorSavedPosition& saved) const {
  // GetBookmark writes just the bytes the current order needs (a key or a natural bookmark), so
  // the rest is zeroed first to keep the saved position fully defined.
  saved.Bookmark.fill(0);
  GetBookmark(saved.Bookmark.data());
  saved.AtBOF = AtBOF_;
  saved.AtEOF = AtEOF_;
}

// Rebuilds the view before it repositions, because Reposition asks whether the view is empty and
// which records are in it. Three attempts may fail and be repeated; when the fourth one fails too
// (attempt 3), the caller gets an error.
void TCursorNavigation::Resynchronise(const TCursorSavedPosition& saved) {
  // Reads made here hold the read lock already, so a change cannot be reported twice; the
  // loop is for a change found by the very first of them.
  for (int attempt = 0;; ++attempt) {
    Cursor.ResyncPending = false;
    try {
      RebuildView();
      Reposition(saved);
      // Cleared a second time because FetchAnyPage may have set the flag on the way and carried
      // on; left standing, it would ask for another re-positioning that has just been done.
      Cursor.ResyncPending = false;
      return;
    } catch (const TDataCursor::TTableChanged&) {
      // The signal is for a step to restart; a caller of this cannot, so give up as an error.
      if (attempt >= 3) Cursor.Raise(KORVEL_LOCKTIMEOUT);
    }
  }
}

// Puts the cursor back on a saved position in a view that may have changed since. The edge flags
// are restored first because GotoNaturalRecord and FindKeyPosition read them to decide whether the
// cursor may still count as before the first or after the last record.
void TCursorNavigation::Reposition(const TCursorSavedPosition& saved) {
  AtBOF_ = saved.AtBOF;
  AtEOF_ = saved.AtEOF;
  if (saved.AtBOF && saved.AtEOF) {
    // Was empty: before the first record of whatever the view holds now.
    GotoFirstRecord();
    // GotoFirstRecord clears both flags when it finds a record. Setting AtBOF_ again makes the
    // next GetNextRecord deliver that first record instead of stepping over it.
    if (!ViewEmpty() && !(AtBOF_ && AtEOF_)) AtBOF_ = true;
  } else if (Cursor.IsNaturalOrder()) {
    GotoNaturalRecord(LoadNaturalBookmark(saved.Bookmark.data()));
  } else {
    // In index order the bookmark is the key itself. If that key is gone, the nearest one is
    // taken, and the edge flags survive only where the cursor still stands at that edge.
    FindKeyPosition(saved.Bookmark.data(), true, true);
  }
}

void TCursorNavigation::Refresh() {
  Cursor.Run([&] {
    TCursorSavedPosition saved;
    SavePosition(saved);
    Resynchronise(saved);
    LoadCurrentRecord(rdForward);
  });
}

// --- The view -------------------------------------------------------------------------------

void TCursorNavigation::RebuildView() {
  // The bounds come first: without a bitmap the count is taken straight from them, and with one
  // they were due anyway. For bounds 3 and 7 the count is 7 - 3 + 1 = 5; a first bound of 0 means
  // that nothing lies in the range.
  Cursor.Ranges.RecomputeRangeBounds();
  if (!ViewBitmapActive) {
    BaseValid = false;
    ViewCount = Cursor.Ranges.First() == 0 ? 0 : Cursor.Ranges.Last() - Cursor.Ranges.First() + 1;
    return;
  }
  // A call that arrives while a build is running returns at once, so the build cannot start itself
  // again and overwrite the spare bitmaps it is working on. The small guard below resets the flag
  // when an exception leaves the function as well.
  if (Building) return;
  struct TBuilding {
    bool& Flag;
    explicit TBuilding(bool& flag) : Flag(flag) { Flag = true; }
    ~TBuilding() { Flag = false; }
  } building{Building};
  // Invalid until the very end: if the build fails half way, the next CombineView or single-record
  // update falls back to a full rebuild. The new stamp makes the remembered ordinal and the
  // remembered count stale, since both are compared with it.
  BaseValid = false;
  ++ViewStamp;
  const std::int32_t slots = Cursor.Table->DataFile.PhysicalRecordCount();
  const std::uint32_t size = std::uint32_t(std::max(slots, 0));
  if (size == 0) {
    for (storage::TRecordsBitmap* bitmap : {&ViewBitmap, &WorkBitmap1, &WorkBitmap2}) bitmap->SetSize(0);
    ViewCount = 0;
    return;
  }
  // Built apart first, so that a failure leaves the view as it was; the spare bitmaps keep
  // their storage from one build to the next.
  storage::TRecordsBitmap& live = SpareLive;
  storage::TRecordsBitmap& range = SpareRange;
  storage::TRecordsBitmap& view = SpareView;
  live.SetSize(size);
  range.SetSize(0);
  BuildLiveBitmap(live);
  // A range is a pair of keys of the current index, so it has no meaning in natural order and is
  // left out there.
  const bool ranged = Cursor.Ranges.Active() && !Cursor.IsNaturalOrder();
  if (ranged) {
    range.SetSize(size);
    range.ClearAll();
    TKeyRange keys;
    std::memcpy(keys.Low.data(), Cursor.Ranges.Start().data(), Cursor.KeySize);
    std::memcpy(keys.High.data(), Cursor.Ranges.End().data(), Cursor.KeySize);
    Cursor.Filters.GetOptimizer().ScanKeyRange(Cursor.IndexNumber, keys, range);
  }
  CombineBase(live, range, ranged, view, true);
  const bool allLive = Cursor.GetTotalRecordCount() == size;
  // From here WorkBitmap2 holds the live records, WorkBitmap1 those of the range (size 0 without
  // one) and ViewBitmap the result. CombineView and the single-record updates rely on these roles.
  // The old bitmaps move into the spares and are reused by the next build.
  std::swap(WorkBitmap2, live);
  std::swap(WorkBitmap1, range);
  std::swap(ViewBitmap, view);
  ViewCount = ViewBitmap.CountSet();
  LiveCount = allLive ? size : WorkBitmap2.CountSet();
  BaseValid = true;
}

// The cheaper rebuild for when just the filters changed: the live and range bitmaps of the last
// RebuildView are used again, and only the filters that are due are evaluated. This needs a valid
// base with as many bits as the table has slots; otherwise everything is rebuilt.
void TCursorNavigation::CombineView() {
  Cursor.Ranges.RecomputeRangeBounds();
  const std::int32_t slots = Cursor.Table->DataFile.PhysicalRecordCount();
  if (!ViewBitmapActive || !BaseValid || Building || WorkBitmap2.Size() != std::uint32_t(std::max(slots, 0)))
    return RebuildView();
  struct TBuilding {
    bool& Flag;
    explicit TBuilding(bool& flag) : Flag(flag) { Flag = true; }
    ~TBuilding() { Flag = false; }
  } building{Building};
  ++ViewStamp;
  storage::TRecordsBitmap& view = SpareView;
  const bool ranged = Cursor.Ranges.Active() && !Cursor.IsNaturalOrder();
  CombineBase(WorkBitmap2, WorkBitmap1, ranged, view, false);
  std::swap(ViewBitmap, view);
  // The live records alone are the table's record count.
  ViewCount = ActiveFilterCount == 0 && !ranged ? LiveCount : ViewBitmap.CountSet();
}

// Intersects the live records with the range and then with the active filters. With live records
// 1, 2, 4, range 2, 3, 4 and a filter that passes record 4 of the remaining 2 and 4, the view is
// record 4.
void TCursorNavigation::CombineBase(const storage::TRecordsBitmap& live, const storage::TRecordsBitmap& range,
                                    bool ranged, storage::TRecordsBitmap& view, bool all) {
  if (ActiveFilterCount == 0) {
    view.Assign(live);
    if (ranged) view.IntersectWith(range);
    return;
  }
  if (!ranged) return Cursor.Filters.BuildBitmaps(live, view, all);
  // The intersection is made in a separate bitmap because `live` may be WorkBitmap2 itself, which
  // has to keep all live records for later combinations.
  SpareBase.Assign(live);
  SpareBase.IntersectWith(range);
  Cursor.Filters.BuildBitmaps(SpareBase, view, all);
}

// Judges a record by the key built from its image, not by the range bitmap, so it also works for a
// record that was just inserted or whose key fields changed. Both bounds belong to the range. An
// image for which no key can be built counts as outside.
bool TCursorNavigation::InRange(const std::uint8_t* image) const {
  if (!Cursor.Ranges.Active() || Cursor.IsNaturalOrder()) return true;
  std::array<std::uint8_t, kMaxKeySize> key{};
  if (!Cursor.BuildKeyOf(image, key.data())) return false;
  return Cursor.Keys->CompareKeys(key.data(), Cursor.Ranges.Start().data(), Cursor.KeySize) >= 0 &&
         Cursor.Keys->CompareKeys(key.data(), Cursor.Ranges.End().data(), Cursor.KeySize) <= 0;
}

// Brings the view up to date after the cursor's own insert or modify without rescanning the table.
// `image` is the new content of the record. Without a view bitmap or a valid base there is nothing
// to correct bit by bit, so RebuildView does the work.
void TCursorNavigation::UpdateViewForRecord(std::uint32_t record, const std::uint8_t* image) {
  Cursor.Ranges.RecomputeRangeBounds();
  if (!ViewBitmapActive) return RebuildView();
  if (!BaseValid) return RebuildView();
  // Read before the stamp is raised: afterwards the note would look stale in every case, and
  // NoteOwnChange could not carry it over.
  const bool noted = CountNote.Valid && CountNote.Stamp == ViewStamp;
  ++ViewStamp;
  const std::uint32_t slots = std::uint32_t(std::max(Cursor.Table->DataFile.PhysicalRecordCount(), 0));
  // An insert may have added a slot at the end of the table, so the bitmaps must grow before the
  // record's bit is tested or set.
  for (storage::TRecordsBitmap* bitmap : {&ViewBitmap, &WorkBitmap1, &WorkBitmap2})
    if (bitmap->Size() < slots) bitmap->SetSize(slots);
  const bool ranged = Cursor.Ranges.Active() && !Cursor.IsNaturalOrder();
  const bool inRange = InRange(image);
  if (ranged) {
    if (inRange)
      WorkBitmap1.Include(record);
    else
      WorkBitmap1.Exclude(record);
  }
  // The test has to precede the Include: an insert raises the live count, while a modify finds the
  // bit already set and leaves it alone.
  if (!WorkBitmap2.Test(record)) ++LiveCount;
  WorkBitmap2.Include(record);
  bool passes = inRange;
  if (ActiveFilterCount > 0) passes = Cursor.Filters.UpdateRecord(record, image, slots, inRange);
  // Counted by the one bit that may change: a count of the whole view per change would make
  // a long run of changes quadratic.
  const bool was = ViewBitmap.Test(record);
  if (passes) {
    ViewBitmap.Include(record);
    if (!was) ++ViewCount;
  } else {
    ViewBitmap.Exclude(record);
    if (was) --ViewCount;
  }
  NoteOwnChange(record, was, passes, noted);
}

// The counterpart for the cursor's own delete. The old bits are tested before they are cleared,
// because LiveCount and ViewCount may go down only if the record was counted in them.
void TCursorNavigation::RemoveRecordFromView(std::uint32_t record) {
  Cursor.Ranges.RecomputeRangeBounds();
  if (!ViewBitmapActive) return RebuildView();
  if (!BaseValid) return RebuildView();
  const bool noted = CountNote.Valid && CountNote.Stamp == ViewStamp;
  ++ViewStamp;
  if (WorkBitmap2.Test(record)) --LiveCount;
  const bool was = ViewBitmap.Test(record);
  if (was) --ViewCount;
  for (storage::TRecordsBitmap* bitmap : {&ViewBitmap, &WorkBitmap1, &WorkBitmap2}) bitmap->Exclude(record);
  Cursor.Filters.RemoveRecord(record);
  NoteOwnChange(record, was, false, noted);
}

// Keeps the remembered count usable across a change made by this cursor. If 40 records of the view
// lie before record 100 and record 30 leaves the view, the note becomes 39; a change to record 100
// or a later one does not affect it. A note that was already stale keeps its old stamp and stays
// unusable.
void TCursorNavigation::NoteOwnChange(std::uint32_t record, bool was, bool is, bool noted) {
  if (!noted) return;
  if (record < CountNote.Record && was != is) {
    if (is)
      ++CountNote.Before;
    else
      --CountNote.Before;
  }
  CountNote.Stamp = ViewStamp;
}

// Counts the view's records before `record`, starting from the last answer where that still holds,
// so that repeated calls for nearby records cost little. From a note of 40 before record 100,
// record 110 with 3 view records in between gives 43, and record 90 with 2 in between gives 38.
std::uint32_t TCursorNavigation::CountBeforeInView(std::uint32_t record) {
  std::uint32_t before = 0;
  if (CountNote.Valid && CountNote.Stamp == ViewStamp) {
    before = record >= CountNote.Record ? CountNote.Before + ViewBitmap.CountBetween(CountNote.Record, record)
                                        : CountNote.Before - ViewBitmap.CountBetween(record, CountNote.Record);
  } else {
    before = ViewBitmap.CountBefore(record);
  }
  CountNote = {record, before, ViewStamp, true};
  return before;
}

// Marks the live slots by finding the deleted ones, using the index that lists them, and inverting
// the result. With 5 slots of which 2 and 4 are deleted, bits 2 and 4 are set first and the
// inversion leaves 1, 3 and 5. If the record count equals the slot count, no index page is read.
void TCursorNavigation::BuildLiveBitmap(storage::TRecordsBitmap& live) {
  const std::uint32_t size = live.Size();
  if (Cursor.GetTotalRecordCount() == size) {
    live.SetAll();
    return;
  }
  live.ClearAll();
  TKeyLayout layout;
  layout.Slot = DeletedSlot;
  TKeys deletedKeys(layout, 0, 0);
  TIndexTree deleted(Cursor.Table->IndexFile, deletedKeys, &Cursor);
  // The search key is the one-byte flag alone, so the walk starts at the first entry for a deleted
  // slot and follows the leaf chain to its end.
  const std::uint8_t flag = storage::SlotDeleted;
  TTreePosition at = deleted.FindKeyPosition(&flag, 1);
  Cursor.CheckRestart();
  std::uint32_t page = at.LeafPage;
  std::uint32_t index = at.Index;
  for (std::uint32_t guard = 0; page != 0; ++guard) {
    // The chain cannot have more leaves than the file has pages; a longer walk means that the
    // links form a loop.
    if (guard > Cursor.Table->IndexFile.PageCount()) Cursor.Raise(KORVEL_INDEXCORRUPT);
    TPageHold leaf(*Cursor.Table, FetchAnyPage(DeletedSlot, page));
    if (!leaf->IsLeaf()) Cursor.Raise(KORVEL_INDEXCORRUPT);
    for (std::uint32_t i = index; i < std::uint32_t(std::max(leaf->EntryCount, 0)); ++i)
      if (leaf->Key(i)[kDeletedKeyFlagOffset] == storage::SlotDeleted && leaf->Pointer(i) <= size)
        live.Include(leaf->Pointer(i));
    page = leaf->NextPage;
    // The index found by the search applies to the first leaf; the following ones are read from
    // their first entry.
    index = 0;
  }
  live.Invert();
}

bool TCursorNavigation::ViewEmpty() const {
  if (ViewBitmapActive) return ViewCount == 0;
  return Cursor.Ranges.Empty();
}

// --- Positions ------------------------------------------------------------------------------

void TCursorNavigation::SetEmpty() {
  // The state for having no record to stand on: both edge flags set and every position zero. The
  // positioning methods report failure this way, and their callers test for both flags together.
  Position = 0;
  AtBOF_ = AtEOF_ = true;
  LeafPage.Clear();
  Slot = 0;
  RecordNumber = 0;
}

// Fetches a page on behalf of the cursor. If none is returned, the position may no longer match
// the table, so a re-positioning is requested and CheckRestart may throw the signal that restarts
// the running step. If it returns, the page is read again without naming the cursor. The caller
// has to release the page.
TPage* TCursorNavigation::FetchAnyPage(std::uint8_t slot, std::uint32_t pageNumber) {
  bool changed = false;
  TPage* page = Cursor.Table->IndexFile.GetPage(&Cursor, slot, pageNumber, false, changed);
  if (!page) {
    Cursor.ResyncPending = true;
    Cursor.CheckRestart();
    // Outside an operation there is nothing to re-position: read the page as it is now.
    page = Cursor.Table->IndexFile.GetPage(nullptr, slot, pageNumber, false, changed);
  }
  return page;
}

// Accepts nothing but a leaf with at least one entry, so callers can compute EntryCount - 1
// without a check. The page is given back before the error is raised, as no TPageHold owns it yet.
TPage* TCursorNavigation::FetchPage(std::uint32_t pageNumber) {
  TPage* page = FetchAnyPage(Cursor.IndexNumber, pageNumber);
  if (!page->IsLeaf() || page->EntryCount <= 0) {
    Cursor.Table->IndexFile.ReleasePage(page);
    Cursor.Raise(KORVEL_INDEXCORRUPT);
  }
  return page;
}

void TCursorNavigation::ReleasePage(TPage* page) { Cursor.Table->IndexFile.ReleasePage(page); }

void TCursorNavigation::PositionOn(std::uint32_t pageNumber, std::uint32_t index, std::uint32_t ordinal) {
  TPageHold page(*Cursor.Table, FetchPage(pageNumber));
  const std::uint32_t count = std::uint32_t(page->EntryCount);
  // A search for a key past the last entry yields an index one beyond the leaf. With 10 entries,
  // index 10 and ordinal 51, the cursor goes to index 9 and the ordinal drops by 10 - 9 to 50.
  // FindKeyPosition notices this by comparing the index with Slot afterwards.
  if (index >= count) {
    ordinal -= index - (count - 1);
    index = count - 1;
  }
  LeafPage.CopyFrom(*page, index);
  Slot = index;
  Position = ordinal;
  RecordNumber = LeafPage.Pointer();
}

// Follows the first or last pointer of each page from the root down to a leaf. It sets the leaf,
// slot and record number but not Position, which the caller knows: 1 at the front, the number of
// keys at the back. A root of 0 means there is no page to descend into.
bool TCursorNavigation::DescendToEdge(bool first) {
  std::uint32_t number = Cursor.Table->IndexFile.GetRootPage(Cursor.IndexNumber);
  if (number == 0) return false;
  for (std::uint32_t depth = 1;; ++depth) {
    // Stops a descent whose damaged pointers lead round in a circle.
    if (depth > MaxTreeDepth) Cursor.Raise(KORVEL_INDEXCORRUPT);
    TPageHold page(*Cursor.Table, FetchAnyPage(Cursor.IndexNumber, number));
    if (page->EntryCount <= 0) Cursor.Raise(KORVEL_INDEXCORRUPT);
    const std::uint32_t index = first ? 0 : std::uint32_t(page->EntryCount) - 1;
    if (page->IsLeaf()) {
      LeafPage.CopyFrom(*page, index);
      Slot = index;
      RecordNumber = LeafPage.Pointer();
      return true;
    }
    if (!page->IsBranch()) Cursor.Raise(KORVEL_INDEXCORRUPT);
    number = page->Pointer(index);
  }
}

// Leaves an entry that the view hides for the next visible one, or for the nearest one before it
// if none follows. The forward walk ends at the far edge when it finds nothing, so the backward
// walk passes the starting point again and covers all entries before it.
void TCursorNavigation::SkipToView() {
  if (!ViewBitmapActive || InView(GetPhysicalRecordNumber())) return;
  MoveBy(1);
  if (MoveFoundNoView) {
    // None follows: the nearest one before, or none at all.
    MoveBy(-1);
    if (MoveFoundNoView) return SetEmpty();
  }
  AtBOF_ = AtEOF_ = false;
}

// Finds the first record in one of three ways: by the bitmap in natural order, by descending the
// tree for a whole index, or by searching the low bound for a range. An index entry the view hides
// is then skipped. Both edge flags are cleared on success, which lets callers tell a record from
// an empty view.
void TCursorNavigation::GotoFirstRecord() {
  if (ViewEmpty()) return SetEmpty();
  if (Cursor.IsNaturalOrder()) {
    std::uint32_t record = 0, ordinal = 0;
    if (!ViewBitmap.FindNext(record, 1, ordinal)) return SetEmpty();
    RecordNumber = record;
    Position = 1;
  } else if (!Cursor.Ranges.Active()) {
    if (!DescendToEdge(true)) return SetEmpty();
    Position = 1;
  } else {
    const TTreePosition at = Cursor.Tree().FindKeyPosition(Cursor.Ranges.Start().data(), Cursor.KeySize);
    Cursor.CheckRestart();
    if (at.LeafPage == 0 || at.Ordinal > Cursor.Ranges.Last() || Cursor.Ranges.First() == 0) return SetEmpty();
    PositionOn(at.LeafPage, at.Index, at.Ordinal);
    // The search stops at the first key not below the low bound, which may already lie beyond the
    // high one; then the range holds no key.
    if (Cursor.Keys->CompareKeys(LeafPage.Key(), Cursor.Ranges.End().data(), Cursor.KeySize) > 0) return SetEmpty();
  }
  AtBOF_ = AtEOF_ = false;
  if (!Cursor.IsNaturalOrder() && ViewBitmapActive && !InView(GetPhysicalRecordNumber())) {
    MoveBy(1);
    if (MoveFoundNoView) return SetEmpty();
    AtBOF_ = AtEOF_ = false;
  }
  // The first entry of a filtered view has number 1. Noting it here spares GetRecordNumber the
  // walk back through the leaves and gives later moves a number to count from.
  if (!Cursor.IsNaturalOrder() && ViewBitmapActive) NoteOrdinal(1);
}

void TCursorNavigation::GotoLastRecord() {
  if (ViewEmpty()) return SetEmpty();
  if (Cursor.IsNaturalOrder()) {
    // Starts one past the last slot with an ordinal one past the count, so a single step back
    // lands on the last record. With 8 slots and 5 records in the view it starts from slot 9 and
    // ordinal 6.
    std::uint32_t record = ViewBitmap.Size() + 1, ordinal = ViewCount + 1;
    if (!ViewBitmap.FindPrev(record, 1, ordinal)) return SetEmpty();
    RecordNumber = record;
    Position = ViewCount;
  } else if (!Cursor.Ranges.Active()) {
    if (!DescendToEdge(false)) return SetEmpty();
    Position = Cursor.IndexKeyCount();
  } else {
    TTreePosition at;
    if (Cursor.Ranges.Last() == 0 || !Cursor.Tree().KeyAtOrdinal(Cursor.Ranges.Last(), at)) {
      Cursor.CheckRestart();
      return SetEmpty();
    }
    Cursor.CheckRestart();
    PositionOn(at.LeafPage, at.Index, at.Ordinal);
    if (Cursor.Keys->CompareKeys(LeafPage.Key(), Cursor.Ranges.Start().data(), Cursor.KeySize) < 0) return SetEmpty();
  }
  AtBOF_ = AtEOF_ = false;
  if (!Cursor.IsNaturalOrder() && ViewBitmapActive && !InView(GetPhysicalRecordNumber())) {
    MoveBy(-1);
    if (MoveFoundNoView) return SetEmpty();
    AtBOF_ = AtEOF_ = false;
  }
  if (!Cursor.IsNaturalOrder() && ViewBitmapActive) NoteOrdinal(ViewCount);
}

// MoveFoundNoView describes the latest move alone, so it is reset even for a move by 0, which
// changes neither the position nor the edge flags.
void TCursorNavigation::MoveBy(std::int32_t n) {
  MoveFoundNoView = false;
  if (n == 0) return;
  if (Cursor.IsNaturalOrder())
    MoveByNatural(n);
  else
    MoveByIndex(n);
}

void TCursorNavigation::MoveByNatural(std::int32_t n) {
  // A move away from an edge clears that edge's flag before anything else. The flag for the edge
  // the move heads for is set below if it runs out of records.
  if (n > 0)
    AtBOF_ = false;
  else
    AtEOF_ = false;
  if (RecordNumber == 0) {
    (n > 0 ? AtEOF_ : AtBOF_) = true;
    return;
  }
  std::uint32_t record = RecordNumber, ordinal = Position;
  const bool moved = n > 0 ? ViewBitmap.FindNext(record, std::uint32_t(n), ordinal)
                           : ViewBitmap.FindPrev(record, std::uint32_t(-std::int64_t(n)), ordinal);
  if (!moved) {
    (n > 0 ? AtEOF_ : AtBOF_) = true;
    return;
  }
  RecordNumber = record;
  Position = ordinal;
}

// Walks the leaf chain entry by entry, as the tree cannot tell which entries the filters hide.
// Steps go down only for entries in the view, while `position` counts every entry passed and so
// remains the ordinal in the whole index. With 2 hidden entries on the way, a move by 3 raises
// Position by 5.
void TCursorNavigation::MoveByIndex(std::int32_t n) {
  const bool forward = n > 0;
  if (forward)
    AtBOF_ = false;
  else
    AtEOF_ = false;
  if (LeafPage.PageNumber == 0) {
    (forward ? AtEOF_ : AtBOF_) = true;
    return;
  }
  std::uint64_t steps = forward ? std::uint64_t(n) : std::uint64_t(-std::int64_t(n));
  const std::uint64_t wanted = steps;
  // From a position whose ordinal in the view is known, the steps give the new one.
  std::uint32_t startOrdinal = 0;
  const bool counted = ViewBitmapActive && KnownOrdinal(startOrdinal) && InView(RecordNumber);
  auto noteMoved = [&] {
    if (!counted) return;
    // Counts the steps really taken: from number 20, a move by 5 that runs out after 3 ends on
    // number 23. Without a known starting number nothing is noted, and GetRecordNumber counts when
    // it is asked.
    const std::uint64_t taken = wanted - steps;
    NoteOrdinal(std::uint32_t(forward ? startOrdinal + taken : startOrdinal - std::min<std::uint64_t>(taken, startOrdinal)));
  };
  TPageHold page(*Cursor.Table, FetchPage(LeafPage.PageNumber));
  // The leaf may hold fewer entries than when the cursor last stood on it, so the slot is limited
  // to its last entry.
  std::uint32_t slot = std::min<std::uint32_t>(Slot, std::uint32_t(page->EntryCount) - 1);
  std::uint32_t position = Position;
  // The last entry in the view that the walk passed, for running out with a view bitmap.
  std::uint32_t lastPage = LeafPage.PageNumber, lastSlot = slot, lastPosition = position;
  bool lastValid = InView(page->Pointer(slot));
  bool ranOut = false, pastRange = false;
  std::uint32_t guard = 0;
  while (steps > 0) {
    if (forward ? slot + 1 < std::uint32_t(page->EntryCount) : slot > 0) {
      slot = forward ? slot + 1 : slot - 1;
    } else {
      const std::uint32_t next = forward ? page->NextPage : page->PrevPage;
      if (next == 0) {
        ranOut = true;
        break;
      }
      if (++guard > Cursor.Table->IndexFile.PageCount()) Cursor.Raise(KORVEL_INDEXCORRUPT);
      const std::uint32_t from = page->PageNumber;
      // The current leaf is given back before the next is fetched, so the walk holds one page at a
      // time however long it gets.
      page.Release();
      page.Reset(FetchPage(next));
      // Neighbouring leaves must point at each other; if they do not, the chain is damaged and the
      // walk could skip or repeat entries.
      if ((forward ? page->PrevPage : page->NextPage) != from) Cursor.Raise(KORVEL_INDEXCORRUPT);
      slot = forward ? 0 : std::uint32_t(page->EntryCount) - 1;
    }
    position = forward ? position + 1 : position - 1;
    // The bound is checked before the entry may use up a step, so nothing outside the range is
    // counted. Only the bound ahead matters, since the walk moves away from the other one.
    if (Cursor.Ranges.Active()) {
      const int c = forward ? Cursor.Keys->CompareKeys(page->Key(slot), Cursor.Ranges.End().data(), Cursor.KeySize)
                            : Cursor.Keys->CompareKeys(page->Key(slot), Cursor.Ranges.Start().data(), Cursor.KeySize);
      if (forward ? c > 0 : c < 0) {
        pastRange = true;
        break;
      }
    }
    if (InView(page->Pointer(slot))) {
      --steps;
      lastPage = page->PageNumber;
      lastSlot = slot;
      lastPosition = position;
      lastValid = true;
    }
  }
  if (ranOut || pastRange) (forward ? AtEOF_ : AtBOF_) = true;
  if ((ranOut || pastRange) && ViewBitmapActive) {
    // Returns to the last visible entry met, which is the starting entry if that was visible and
    // none came after it. The held page is released first because PositionOn fetches its own.
    if (lastValid) {
      page.Release();
      PositionOn(lastPage, lastSlot, lastPosition);
      noteMoved();
      return;
    }
    // Nothing of the view on the way: the caller looks behind the start.
    MoveFoundNoView = true;
  }
  LeafPage.CopyFrom(*page, slot);
  Slot = slot;
  Position = position;
  RecordNumber = LeafPage.Pointer();
  if (!ranOut && !pastRange) noteMoved();
}

// --- Key search -----------------------------------------------------------------------------

bool TCursorNavigation::FindKeyPosition(const std::uint8_t* key, bool nearest, bool keepEdge) {
  // Positions the cursor on a key and returns true only if that very key was found and its record
  // is in the view. `nearest` accepts a neighbour instead; `keepEdge` tries to preserve a position
  // before the first or after the last record. The old flags are read now because the calls below
  // overwrite them.
  const bool wasBOF = AtBOF_, wasEOF = AtEOF_;
  if (ViewEmpty()) {
    SetEmpty();
    return false;
  }
  // A key outside the range is answered with the range's first or last record, so the cursor does
  // not land beyond the bounds.
  if (Cursor.Ranges.Active()) {
    if (Cursor.Keys->CompareKeys(key, Cursor.Ranges.Start().data(), Cursor.KeySize) < 0) {
      GotoFirstRecord();
      return false;
    }
    if (Cursor.Keys->CompareKeys(key, Cursor.Ranges.End().data(), Cursor.KeySize) > 0) {
      GotoLastRecord();
      return false;
    }
  }
  const TTreePosition at = Cursor.Tree().FindKeyPosition(key, Cursor.KeySize);
  Cursor.CheckRestart();
  if (at.LeafPage == 0) {
    SetEmpty();
    return false;
  }
  // Without `nearest` a missing key leaves the cursor where it was.
  if (!at.Found && !nearest) return false;
  PositionOn(at.LeafPage, at.Index, at.Ordinal);
  bool eof = at.Index != Slot;  // the key lies past the index's last entry
  if (Cursor.Ranges.Active() && Cursor.Keys->CompareKeys(LeafPage.Key(), Cursor.Ranges.End().data(), Cursor.KeySize) > 0)
    eof = true;
  AtBOF_ = false;
  AtEOF_ = eof;
  bool found = at.Found;
  if (ViewBitmapActive && !InView(RecordNumber)) {
    // The key's record is not in the view (a filter or the deleted ones hide it): the record
    // reached is another one.
    found = false;
    SkipToView();
    if (AtBOF_ && AtEOF_) return false;
  }
  // Tests whether the cursor is still at its old edge by trying one step beyond it and then
  // restoring the position. If a record has since been added before the first one, the step back
  // succeeds, AtBOF_ is dropped and the cursor simply stands on its record.
  if (keepEdge && (wasBOF || wasEOF)) {
    const TLeafCopy leaf = LeafPage;
    const std::uint32_t slot = Slot, position = Position, record = RecordNumber;
    const bool eofNow = AtEOF_;
    bool first = false, last = false;
    if (wasBOF) {
      MoveBy(-1);
      first = AtBOF_;
      LeafPage = leaf, Slot = slot, Position = position, RecordNumber = record;
    }
    if (wasEOF) {
      // A forward move clears AtBOF_ but not AtEOF_, so an old AtEOF_ would pass for the result of
      // the step.
      AtEOF_ = false;
      MoveBy(1);
      last = AtEOF_;
      LeafPage = leaf, Slot = slot, Position = position, RecordNumber = record;
    }
    AtBOF_ = first;
    AtEOF_ = eofNow || last;
  }
  return found;
}

// Goes to the given slot or, if the view does not hold it, to the next one in the view, else to
// the one before. In a table of 10 slots with 2, 5 and 9 in the view, record 6 leads to 9, and
// record 12 is first limited to 10 and then also leads to 9. The result is true for an exact hit;
// record 0 moves nothing.
bool TCursorNavigation::GotoNaturalRecord(std::uint32_t record) {
  if (record == 0) return false;
  const bool wasBOF = AtBOF_, wasEOF = AtEOF_;
  const std::int32_t slots = Cursor.Table->DataFile.PhysicalRecordCount();
  if (slots <= 0 || ViewCount == 0) {
    SetEmpty();
    return false;
  }
  const std::uint32_t wanted = std::clamp<std::uint32_t>(record, 1, std::uint32_t(slots));
  // The search looks behind its starting slot, so it starts one lower to include the wanted record
  // itself.
  std::uint32_t found = wanted - 1, ordinal = 0;
  if (!ViewBitmap.FindNext(found, 1, ordinal)) {
    found = wanted;
    if (!ViewBitmap.FindPrev(found, 1, ordinal)) {
      SetEmpty();
      return false;
    }
  }
  RecordNumber = found;
  // The search began with an ordinal of 0 at an arbitrary slot, so its ordinal is no record
  // number; the number is counted from the bitmap instead.
  Position = 1 + CountBeforeInView(found);
  AtBOF_ = wasBOF && Position == 1;
  AtEOF_ = wasEOF && Position == ViewCount;
  return found == record;
}

// --- Records --------------------------------------------------------------------------------

void TCursorNavigation::LoadCurrentRecord(TReadDirection direction) {
  // Fills CurrentRecord from the position the cursor has now; with no record there the buffer is
  // zeroed, so the fields of an earlier record cannot show through.
  std::uint32_t record = GetPhysicalRecordNumber();
  if (record == 0) {
    std::fill(CurrentRecord.begin(), CurrentRecord.end(), 0);
    return;
  }
  storage::TDataFile& file = Cursor.Table->DataFile;
  // True when this load continues directly from the previous one, for example slot 42 after 41
  // going forward, or 40 after 41 going backward.
  StepsAlongSlots_ = LastLoadedSlot != 0 &&
                     (direction == rdForward ? record == LastLoadedSlot + 1 : record + 1 == LastLoadedSlot);
  LastLoadedSlot = record;
  // Calculated fields follow the table's; the record's bytes end where the table's do.
  const std::size_t size = std::min<std::size_t>(CurrentRecord.size(), file.RecordSize());
  const bool passing = StepsAlongSlots_ && Cursor.LockOutlastsOperations();
  // If the copy does not succeed, the view is rebuilt and the cursor repositioned before reading
  // again. The record loaded may then be a different one, or none, so the number is fetched anew.
  if (!file.CopyRecord(&Cursor, std::int32_t(record), CurrentRecord.data(), size, direction, passing)) {
    TCursorSavedPosition saved;
    SavePosition(saved);
    Resynchronise(saved);
    record = GetPhysicalRecordNumber();
    if (record == 0) {
      std::fill(CurrentRecord.begin(), CurrentRecord.end(), 0);
      return;
    }
    LastLoadedSlot = record;
    file.CopyRecord(nullptr, std::int32_t(record), CurrentRecord.data(), size, direction, passing);
  }
  Cursor.CalculateFields(CurrentRecord.data());
}

void TCursorNavigation::CopyCurrentRecord(std::uint8_t* buffer) const {
  if (buffer) std::memcpy(buffer, CurrentRecord.data(), Cursor.GetRecordSize());
}

// Ends before the first record, not on it: the step back fails and sets AtBOF_, so the next
// GetNextRecord returns the first record. Last does the same at the other end.
void TCursorNavigation::First() {
  Cursor.Run([&] {
    GotoFirstRecord();
    MoveBy(-1);
    LoadCurrentRecord(rdForward);
  });
}

void TCursorNavigation::Last() {
  Cursor.Run([&] {
    GotoLastRecord();
    MoveBy(1);
    LoadCurrentRecord(rdBackward);
  });
}

TEngineErrorCode TCursorNavigation::GetNextRecord(std::uint8_t* buffer) {
  return Cursor.Run([&]() -> TEngineErrorCode {
    // Before the first record the next one is the first, so the cursor must not step from where it
    // stands. In an empty view GotoFirstRecord sets both flags, and the test below reports the
    // end.
    if (AtBOF_)
      GotoFirstRecord();
    else
      MoveBy(1);
    if (AtEOF_) {
      if (buffer) std::memset(buffer, 0, Cursor.GetRecordSize());
      return KORVEL_EOF;
    }
    LoadCurrentRecord(rdForward);
    CopyCurrentRecord(buffer);
    return 0;
  });
}

TEngineErrorCode TCursorNavigation::GetPriorRecord(std::uint8_t* buffer) {
  return Cursor.Run([&]() -> TEngineErrorCode {
    // After the last record the prior one is the last itself, so it is fetched by position instead
    // of by a step.
    if (AtEOF_)
      GotoLastRecord();
    else
      MoveBy(-1);
    if (AtBOF_) {
      if (buffer) std::memset(buffer, 0, Cursor.GetRecordSize());
      return KORVEL_BOF;
    }
    LoadCurrentRecord(rdBackward);
    CopyCurrentRecord(buffer);
    return 0;
  });
}

TEngineErrorCode TCursorNavigation::GetCurrentRecord(std::uint8_t* buffer) {
  return Cursor.Run([&]() -> TEngineErrorCode {
    TEngineErrorCode result = 0;
    // Both flags are tested together first; tested singly, an empty view would be reported as the
    // beginning of the file.
    if (AtBOF_ && AtEOF_)
      result = KORVEL_NOCURRREC;
    else if (AtBOF_)
      result = KORVEL_BOF;
    else if (AtEOF_)
      result = KORVEL_EOF;
    if (result != 0) {
      if (buffer) std::memset(buffer, 0, Cursor.GetRecordSize());
      return result;
    }
    LoadCurrentRecord(rdForward);
    CopyCurrentRecord(buffer);
    return 0;
  });
}

// Reads up to `count` records one after another into `buffer`, which must have room for that many.
// On return `count` holds the number read, also when the end came first: 10 wanted with 4 left
// gives KORVEL_EOF and a count of 4.
TEngineErrorCode TCursorNavigation::GetNextRecords(std::uint32_t& count, std::uint8_t* buffer) {
  const std::uint32_t wanted = count;
  std::uint32_t read = 0;
  // A restart after another writer's change goes on from the record reached.
  const TEngineErrorCode result = Cursor.Run([&]() -> TEngineErrorCode {
    while (read < wanted) {
      if (AtBOF_)
        GotoFirstRecord();
      else
        MoveBy(1);
      if (AtEOF_) return KORVEL_EOF;
      LoadCurrentRecord(rdForward);
      CopyCurrentRecord(buffer + std::size_t(read) * Cursor.GetRecordSize());
      ++read;
    }
    return 0;
  });
  count = read;
  return result;
}

// Estimates how many records, the current one included, lie in adjacent slots in the direction of
// reading. For entries pointing to records 7, 8, 9 and 12, a forward read from 7 gives 3. In index
// order the count ends at the edge of the leaf, so it may come out lower than the real run.
std::int32_t TCursorNavigation::CountReadAheadRecords(std::int32_t limit, TReadDirection direction) const {
  const bool forward = direction == rdForward;
  std::int32_t count = 1;
  if (Cursor.IsNaturalOrder()) {
    std::int64_t record = RecordNumber;
    while (count < limit) {
      record += forward ? 1 : -1;
      if (record < 1 || record > std::int64_t(ViewBitmap.Size()) || !ViewBitmap.Test(std::uint32_t(record))) break;
      ++count;
    }
    return count;
  }
  if (LeafPage.EntryCount == 0) Cursor.Raise(KORVEL_INDEXCORRUPT);
  // Asked on a record miss only, so the run is counted here from the shared copy of the leaf,
  // which the cursor has just used; without it (or if it changed) the estimate stays 1.
  const TPage* page = Cursor.Table->IndexFile.CachedPage(Cursor.IndexNumber, LeafPage.PageNumber);
  if (!page || Slot >= std::uint32_t(std::max<std::int32_t>(page->EntryCount, 0)) ||
      page->Pointer(Slot) != LeafPage.CurrentPointer)
    return count;
  const std::uint32_t entries = std::uint32_t(page->EntryCount);
  std::uint32_t slot = Slot;
  while (count < limit) {
    if (forward ? slot + 1 >= entries : slot == 0) break;
    const std::uint32_t next = forward ? slot + 1 : slot - 1;
    const std::int64_t step = std::int64_t(page->Pointer(next)) - std::int64_t(page->Pointer(slot));
    if (step != (forward ? 1 : -1)) break;
    slot = next;
    ++count;
  }
  return count;
}

// Reads the view's first record, or its last when the cursor is not at the beginning, into
// `image`. Returns false if the view is empty or the slot is not live. `image` keeps its size: a
// longer stored record is cut, and a shorter one leaves zeros behind it.
bool TCursorNavigation::EdgeRecordOfView(std::vector<std::uint8_t>& image) {
  return Cursor.Run([&] {
    // The cursor stays where it is; only the record is looked up.
    struct TKeep {
      // Puts the position back in its destructor, so it is restored on an early return and on an
      // exception as well.
      TCursorNavigation& Navigation;
      TLeafCopy Leaf;
      std::uint32_t Slot, Position, RecordNumber;
      bool AtBOF, AtEOF;
      ~TKeep() {
        Navigation.LeafPage = std::move(Leaf);
        Navigation.Slot = Slot, Navigation.Position = Position, Navigation.RecordNumber = RecordNumber;
        Navigation.AtBOF_ = AtBOF, Navigation.AtEOF_ = AtEOF;
      }
    } keep{*this, LeafPage, Slot, Position, RecordNumber, AtBOF_, AtEOF_};
    if (AtBOF_)
      GotoFirstRecord();
    else
      GotoLastRecord();
    if (AtBOF_ && AtEOF_) return false;
    std::vector<std::uint8_t> stored;
    Cursor.Changes.ReadStoredRecord(GetPhysicalRecordNumber(), stored);
    std::fill(image.begin(), image.end(), 0);
    std::memcpy(image.data(), stored.data(), std::min(image.size(), stored.size()));
    return stored[storage::RecSlotState] == storage::SlotLive;
  });
}

// --- Record numbers and counts --------------------------------------------------------------

std::uint32_t TCursorNavigation::GetPhysicalRecordNumber() const {
  // Gives the slot number in the data file, or 0 if there is no record. In index order it comes
  // from the leaf copy, after a check that the slot names an entry of that leaf.
  if (Cursor.IsNaturalOrder()) return RecordNumber;
  if (LeafPage.EntryCount == 0 || Slot >= LeafPage.EntryCount) return 0;
  return LeafPage.Pointer();
}

// Gives the number within the view, counted from 1. In index order Position counts from the start
// of the whole index, so the range's start is taken off: position 15 with a first bound of 11 is
// record 5. Hidden entries would be counted too, which is why a filtered view goes through
// ViewOrdinal.
std::uint32_t TCursorNavigation::GetRecordNumber() const {
  if (Cursor.IsNaturalOrder()) return Position;
  if (Position == 0) return 0;
  if (ViewBitmapActive) return ViewOrdinal();
  return Position - Cursor.Ranges.First() + 1;
}

// The note holds for one exact place in one state of the view. Any move or view change makes a
// field differ, so it need not be cleared anywhere else.
bool TCursorNavigation::KnownOrdinal(std::uint32_t& ordinal) const {
  const TOrdinalNote& note = OrdinalNote;
  if (!note.Valid || note.Stamp != ViewStamp || note.Page != LeafPage.PageNumber || note.Slot != Slot ||
      note.Record != RecordNumber)
    return false;
  ordinal = note.Ordinal;
  return true;
}

void TCursorNavigation::NoteOrdinal(std::uint32_t ordinal) const {
  OrdinalNote = {LeafPage.PageNumber, Slot, RecordNumber, ViewStamp, ordinal, true};
}

std::uint32_t TCursorNavigation::ViewOrdinal() const {
  // The filtered entries are not counted by the tree: walk back to the start of the range
  // counting the entries in the view. Pages are read as they are now; the position is current.
  if (LeafPage.PageNumber == 0 || Slot >= LeafPage.EntryCount) return 0;
  if (std::uint32_t known = 0; KnownOrdinal(known)) return known;
  const std::uint32_t ordinal = CountViewEntriesBack();
  NoteOrdinal(ordinal);
  return ordinal;
}

// Counts the entry the cursor stands on, if it is in the view, and the visible ones before it, up
// to the first key below the range or the start of the index. The cost grows with the distance, so
// ViewOrdinal notes the result.
std::uint32_t TCursorNavigation::CountViewEntriesBack() const {
  storage::TDataTable& table = *Cursor.Table;
  std::uint32_t count = 0;
  std::uint32_t page = LeafPage.PageNumber;
  std::int64_t slot = Slot;
  for (std::uint32_t guard = 0; page != 0; ++guard) {
    if (guard > table.IndexFile.PageCount()) Cursor.Raise(KORVEL_INDEXCORRUPT);
    bool changed = false;
    TPageHold leaf(table, table.IndexFile.GetPage(nullptr, Cursor.IndexNumber, page, false, changed));
    if (!leaf->IsLeaf()) Cursor.Raise(KORVEL_INDEXCORRUPT);
    // The inner loop leaves the slot at -1, which on the next leaf means starting from its last
    // entry; on the first leaf it is the cursor's own slot.
    if (slot < 0) slot = std::int64_t(std::max(leaf->EntryCount, 0)) - 1;
    for (; slot >= 0; --slot) {
      if (Cursor.Ranges.Active() &&
          Cursor.Keys->CompareKeys(leaf->Key(std::uint32_t(slot)), Cursor.Ranges.Start().data(), Cursor.KeySize) < 0)
        return count;
      if (ViewBitmap.Test(leaf->Pointer(std::uint32_t(slot)))) ++count;
    }
    page = leaf->PrevPage;
  }
  return count;
}

std::uint32_t TCursorNavigation::GetRecordCount() {
  // Another writer's change shows in the count at once.
  return Cursor.Run([&] { return RecordCountOfView(); });
}

std::uint32_t TCursorNavigation::RecordCountOfView() const {
  if (ViewBitmapActive) return ViewCount;
  if (Cursor.IsNaturalOrder()) return Cursor.GetTotalRecordCount();
  if (Cursor.Ranges.First() == 0 || Cursor.Ranges.Last() == 0) return 0;
  return Cursor.Ranges.Last() - Cursor.Ranges.First() + 1;
}

bool TCursorNavigation::SetRecordNumber(std::uint32_t n) {
  return Cursor.Run([&] {
    if (Cursor.IsNaturalOrder()) {
      if (n == 0 || ViewCount == 0) {
        GotoFirstRecord();
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
        return false;
      }
      // Starting from record 0 with ordinal 0, the n-th step lands on the n-th record of the view.
      std::uint32_t record = 0, ordinal = 0;
      const bool found = ViewBitmap.FindNext(record, n, ordinal);
      RecordNumber = record;
      Position = ordinal;
      AtBOF_ = false;
      AtEOF_ = !found;
      return found;
    }
    if (ViewBitmapActive) {
      // The n-th entry of the view: moves count only entries in it.
      GotoFirstRecord();
      if ((AtBOF_ && AtEOF_) || n < 1) {
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
        return false;
      }
      // The first record is already reached, so n - 1 steps remain. They are limited to the
      // largest value that MoveBy's signed argument can hold.
      MoveBy(std::int32_t(std::min<std::uint32_t>(n - 1, INT32_MAX)));
      return !AtEOF_;
    }
    const bool plain = !Cursor.Ranges.Active() && !ViewBitmapActive;
    const std::uint32_t last = plain ? Cursor.IndexKeyCount() : 0;
    // A plain index knows its limits from the key count, so the check needs no move. With a range
    // the comma expression first goes to the first record, whose number is then the lowest
    // allowed; the test below does the same with the last record.
    if (plain ? n < 1 || last == 0 : (GotoFirstRecord(), AtBOF_ && AtEOF_) || n < GetRecordNumber()) {
      if (plain) GotoFirstRecord();
      if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
      return false;
    }
    if (plain ? n > last : (GotoLastRecord(), n > GetRecordNumber())) {
      if (plain) GotoLastRecord();
      if (!(AtBOF_ && AtEOF_)) AtEOF_ = true;
      return false;
    }
    TTreePosition at;
    // Turns a number within the range into an ordinal of the whole index, the reverse of
    // GetRecordNumber: with a first bound of 11, record 5 is ordinal 15.
    const bool found = Cursor.Tree().KeyAtOrdinal(Cursor.Ranges.First() + n - 1, at);
    Cursor.CheckRestart();
    if (!found) return false;
    PositionOn(at.LeafPage, at.Index, at.Ordinal);
    AtBOF_ = AtEOF_ = false;
    SkipToView();
    return GetRecordNumber() == n;
  });
}

// --- Bookmarks ------------------------------------------------------------------------------

std::size_t TCursorNavigation::GetBookmarkSize() const {
  return Cursor.IsNaturalOrder() ? kNaturalBookmarkSize : Cursor.KeySize;
}

// A bookmark is the record number in natural order and the current entry's key otherwise, or zeros
// without an entry. Its size and meaning therefore depend on the index, and it can be used only
// while that same index is selected.
void TCursorNavigation::GetBookmark(std::uint8_t* bookmark) const {
  if (Cursor.IsNaturalOrder()) return StoreNaturalBookmark(RecordNumber, bookmark);
  if (LeafPage.EntryCount == 0 || Slot >= LeafPage.EntryCount)
    std::memset(bookmark, 0, Cursor.KeySize);
  else
    std::memcpy(bookmark, LeafPage.Key(), Cursor.KeySize);
}

bool TCursorNavigation::GotoBookmark(const std::uint8_t* bookmark, bool nearestAllowed, bool synchronised) {
  auto step = [&] {
    bool exact;
    if (Cursor.IsNaturalOrder()) {
      const std::uint32_t record = LoadNaturalBookmark(bookmark);
      // A bookmark of 0 was taken without a record. It matches only if the cursor has none now
      // either, and it does not move the cursor.
      exact = record == 0 ? RecordNumber == 0 : GotoNaturalRecord(record);
    } else {
      exact = FindKeyPosition(bookmark, nearestAllowed, nearestAllowed);
    }
    LoadCurrentRecord(rdForward);
    return nearestAllowed || exact;
  };
  // Inside a running operation a synchronised caller gets the step directly; otherwise it runs in
  // an operation of its own, where it can be restarted after a table change.
  if (synchronised && Cursor.OperationDepth > 0) return step();
  return Cursor.Run(step);
}

int TCursorNavigation::CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const {
  if (Cursor.IsNaturalOrder()) {
    const std::int32_t x = std::int32_t(LoadNaturalBookmark(a)), y = std::int32_t(LoadNaturalBookmark(b));
    // Comparing instead of subtracting gives -1, 0 or 1 without the risk of overflow.
    return (x > y) - (x < y);
  }
  return Cursor.Keys->CompareKeys(a, b, Cursor.KeySize);
}

// Moves to the record another cursor stands on, by its slot number in natural order and otherwise
// by the key built from its record image. Both cursors must be on the same table, since a number
// or key from elsewhere says nothing about this one. No nearest record is accepted in place of the
// exact one.
TEngineErrorCode TCursorNavigation::GotoCursorRecord(TDataCursor& other) {
  return Cursor.Run([&]() -> TEngineErrorCode {
    const std::uint32_t record = other.GetPhysicalRecordNumber();
    bool found;
    if (Cursor.IsNaturalOrder()) {
      // Cleared so that GotoNaturalRecord does not carry an old edge over to the new position.
      AtBOF_ = AtEOF_ = false;
      found = record != 0 && GotoNaturalRecord(record);
    } else {
      std::array<std::uint8_t, kMaxKeySize> key{};
      found = record != 0 && Cursor.BuildKeyOf(other.GetCurrentRecordImage(), key.data()) &&
              FindKeyPosition(key.data(), false, false);
    }
    if (!found) return KORVEL_RECNOTFOUND;
    AtBOF_ = AtEOF_ = false;
    LoadCurrentRecord(rdForward);
    return 0;
  });
}

// --- Switching the index --------------------------------------------------------------------

void TCursorNavigation::SwitchToIndexNumber(std::uint8_t number) {
  Cursor.RequireOpen();
  if (number == Cursor.IndexNumber) return;
  // The switch sees the table as it is now, whatever the session's change detection.
  const bool strict = true;
  // Opens the operation by hand because it needs the strict form; inside a running operation only
  // the depth goes up. TEnd closes it on every way out and swallows errors, since an exception
  // leaving a destructor would end the program.
  if (Cursor.OperationDepth == 0) {
    Cursor.BeginOperation(strict);
  } else {
    ++Cursor.OperationDepth;
  }
  struct TEnd {
    TDataCursor& Cursor;
    ~TEnd() {
      try {
        Cursor.EndOperation();
      } catch (...) {
      }
    }
  } end{Cursor};
  // Position, edges and record image are saved before the switch, as they belong to the old index.
  // The image is what the key in the new index is built from.
  const std::uint8_t previous = Cursor.IndexNumber;
  const bool wasBOF = AtBOF_, wasEOF = AtEOF_;
  const std::uint32_t record = GetPhysicalRecordNumber();
  const std::vector<std::uint8_t> image = CurrentRecord;
  try {
    Cursor.SelectIndex(number);
  } catch (...) {
    // If selecting the new index fails, the old one is selected again before the error is passed
    // on.
    Cursor.SelectIndex(previous);
    throw;
  }
  // The range's bounds are keys of the old index, so they cannot apply to the new one. The bitmap
  // is needed in natural order, where it drives the moves, and whenever filters are active.
  Cursor.Ranges.Remove();
  ViewBitmapActive = Cursor.IsNaturalOrder() || ActiveFilterCount > 0;
  for (int attempt = 0;; ++attempt) {
    try {
      Cursor.ResyncPending = false;
      RebuildView();
      // Set anew in each attempt, because one that was broken off may have changed the flags which
      // the positioning below reads.
      AtBOF_ = wasBOF;
      AtEOF_ = wasEOF;
      std::array<std::uint8_t, kMaxKeySize> key{};
      if ((wasBOF && wasEOF) || record == 0) {
        GotoFirstRecord();
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
      } else if (Cursor.IsNaturalOrder()) {
        GotoNaturalRecord(record);
      } else if (Cursor.BuildKeyOf(image.data(), key.data())) {
        FindKeyPosition(key.data(), true, true);
      } else {
        // The new index may have no key for this record; the cursor then goes before the first
        // record, as it does when it had no record at all.
        GotoFirstRecord();
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
      }
      LoadCurrentRecord(rdForward);
      return;
    } catch (const TDataCursor::TTableChanged&) {
      // The signal is for a step to restart; a caller of this cannot, so give up as an error.
      if (attempt >= 3) Cursor.Raise(KORVEL_LOCKTIMEOUT);
    }
  }
}

}  // namespace korvel::index
