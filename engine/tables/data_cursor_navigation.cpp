// TDataCursor: change detection, positioning, moves, record numbers and bookmarks.
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_table.h"

namespace korvel::index {

using storage::rdBackward;
using storage::rdForward;
using storage::TReadDirection;

namespace {

// Holds an index page in use and gives it back however the scope is left.
class TPageHold {
public:
  // Takes over a page the caller has already fetched. Copying is disabled so that one fetch is
  // matched by one release.
  TPageHold(storage::TDataTable& table, TPage* page) : Table(table), Page(page) {}
  ~TPageHold() { Release(); }
  TPageHold(const TPageHold&) = delete;
  TPageHold& operator=(const TPageHold&) = delete;
  TPage* operator->() const { return Page; }
  TPage& operator*() const { return *Page; }
  // Clearing the pointer makes a second call harmless, so the destructor may follow an explicit
  // release.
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

// --- Change detection -----------------------------------------------------------------------

bool TDataCursor::CountersChanged() {
  // Compares the three change counters with those last seen and remembers the new ones, so a
  // change is reported once: with 7 remembered and 8 in the header, this call returns true and the
  // next false. Exclusive cursors skip the check unless they are clones.
  if ((Exclusive && !IsClone) || ReadOnlyMedia) return false;
  const std::int32_t data = Table->DataFile.Header().ChangeCount;
  const std::int32_t index = Table->IndexFile.GetChangeCounter();
  const std::int32_t blob = Table->BlobFile.IsOpen ? Table->BlobFile.ChangeCount : 0;
  const bool changed = data != DataCounter || index != IndexCounter || blob != BlobCounter;
  DataCounter = data;
  IndexCounter = index;
  BlobCounter = blob;
  return changed;
}

// Accepts the counters as they stand without comparing, so changes up to this point are not
// reported by the next CountersChanged.
void TDataCursor::RefreshCounters() {
  DataCounter = Table->DataFile.Header().ChangeCount;
  IndexCounter = Table->IndexFile.GetChangeCounter();
  BlobCounter = Table->BlobFile.IsOpen ? Table->BlobFile.ChangeCount : 0;
}

// Takes the read lock and looks for changes. Inside an operation a change only sets ResyncPending;
// the exception comes later from CheckRestart, at a point where the step can be abandoned.
bool TDataCursor::SynchroniseOnMiss() {
  if (!Table || Exclusive || ReadOnlyMedia) return false;
  const bool held = Table->ReadLocked;
  bool changed = Table->BeginRead();
  if (!held && Table->ReadLocked) {
    // A lock taken here is kept until EndOperation when an operation is running, and given back at
    // once otherwise. A lock that was already held is left to its holder.
    if (OperationDepth > 0)
      OperationReadLock = true;
    else
      Table->EndRead();
  }
  // CountersChanged has to stand first: behind a true changed it would be skipped, the counters
  // would stay old and the same change would be reported again.
  changed = CountersChanged() || changed;
  if (changed && OperationDepth > 0) ResyncPending = true;
  return changed;
}

// Opens an operation: raises the depth, checks for changes and, if there are any, re-establishes
// the position. The strict form also takes the read lock before comparing, so that the counters
// are compared under it.
void TDataCursor::BeginOperation(bool strict) {
  ++OperationDepth;
  ResyncPending = false;
  OperationReadLock = false;
  try {
    TSavedPosition saved;
    bool changed = false;
    if (strict && !Exclusive && !ReadOnlyMedia) {
      SavePosition(saved);
      const bool held = Table->ReadLocked;
      changed = Table->BeginRead();
      // Only a lock this operation obtained itself is recorded, since EndOperation releases what
      // is recorded here.
      OperationReadLock = !held && Table->ReadLocked;
      changed = CountersChanged() || changed;
    } else if (CountersChanged()) {
      SavePosition(saved);
      changed = true;
    }
    if (changed) Resynchronise(saved);
  } catch (...) {
    // An operation that failed to open is closed here, so the exception leaves neither a raised
    // depth nor a lock behind.
    EndOperation();
    throw;
  }
}

bool TDataCursor::StrictDetection() const { return Table->Settings().StrictChangeDetection; }

void TDataCursor::EndOperation() {
  // Only the outermost end clears the pending signal and releases the lock; nested ends just lower
  // the depth.
  if (OperationDepth > 0) --OperationDepth;
  if (OperationDepth > 0) return;
  ResyncPending = false;
  if (OperationReadLock) {
    // Cleared before the release, so that an exception from EndRead does not lead to a second
    // release later.
    OperationReadLock = false;
    Table->EndRead();
  }
}

// Turns a noted change into TTableChanged, to be called after index reads and before their result
// is used. Outside an operation nothing could restart, so the signal is just dropped.
void TDataCursor::CheckRestart() {
  if (!ResyncPending) return;
  if (OperationDepth == 0) {
    ResyncPending = false;
    return;
  }
  throw TTableChanged{};
}

void TDataCursor::SavePosition(TSavedPosition& saved) const {
  // GetBookmark fills only the bytes the current order uses; the rest of the array is zeroed so
  // that it has defined content.
  saved.Bookmark.fill(0);
  GetBookmark(saved.Bookmark.data());
  saved.AtBOF = AtBOF_;
  saved.AtEOF = AtEOF_;
}

void TDataCursor::Resynchronise(const TSavedPosition& saved) {
  // Reads made here hold the read lock already, so a change cannot be reported twice; the
  // loop is for a change found by the very first of them.
  for (int attempt = 0;; ++attempt) {
    ResyncPending = false;
    try {
      // The range bounds and the bitmap come first, because the searches below rely on them.
      RebuildView();
      // The edge flags go back before the search: GotoNaturalRecord and FindKeyPosition read them
      // to decide whether the cursor may stay at an edge.
      AtBOF_ = saved.AtBOF;
      AtEOF_ = saved.AtEOF;
      if (saved.AtBOF && saved.AtEOF) {
        // Was empty: before the first record of whatever the view holds now.
        GotoFirstRecord();
        // GotoFirstRecord clears both flags. Setting AtBOF_ again makes the next GetNextRecord
        // deliver the first record instead of the second.
        if (!ViewEmpty() && !(AtBOF_ && AtEOF_)) AtBOF_ = true;
      } else if (IsNaturalOrder()) {
        GotoNaturalRecord(LoadNaturalBookmark(saved.Bookmark.data()));
      } else {
        FindKeyPosition(saved.Bookmark.data(), true, true);
      }
      ResyncPending = false;
      return;
    } catch (const TTableChanged&) {
      // The signal is for a step to restart; a caller of this cannot, so give up as an error.
      if (attempt >= 3) Raise(KORVEL_LOCKTIMEOUT);
    }
  }
}

// Repositions whether or not a change was detected, then reads the record again.
void TDataCursor::Refresh() {
  Run([&] {
    TSavedPosition saved;
    SavePosition(saved);
    Resynchronise(saved);
    LoadCurrentRecord(rdForward);
  });
}

// --- The view -------------------------------------------------------------------------------

void TDataCursor::RebuildView() {
  // Recomputes what counts as the view: the range bounds and, when a bitmap is active, the set of
  // live records. ViewCount is derived from whichever applies.
  const std::uint32_t total = GetTotalRecordCount();
  RecomputeRangeBounds();
  if (!ViewBitmapActive) {
    // Bounds are ordinals counted from 1 and inclusive, with 0 for an empty range. A range from 5
    // to 9 holds 5 records.
    ViewCount = RangeFirst == 0 ? 0 : RangeLast - RangeFirst + 1;
    return;
  }
  // The live records: every slot, less those slot 31 marks deleted.
  const std::int32_t slots = Table->DataFile.PhysicalRecordCount();
  ViewBitmap.SetSize(std::uint32_t(std::max(slots, 0)));
  if (slots <= 0) {
    ViewBitmap.ClearAll();
    WorkBitmap1.SetSize(0);
    WorkBitmap2.SetSize(0);
    ViewCount = 0;
    return;
  }
  // As many live records as slots means none is deleted, so the walk through the deleted index can
  // be saved.
  if (std::int64_t(total) == slots) {
    ViewBitmap.SetAll();
  } else {
    ViewBitmap.ClearAll();
    TKeyLayout layout;
    layout.Slot = DeletedSlot;
    TKeys deletedKeys(layout, 0, 0);
    TIndexTree deleted(Table->IndexFile, deletedKeys, this);
    const std::uint8_t flag = storage::SlotDeleted;
    TTreePosition at = deleted.FindKeyPosition(&flag, 1);
    // The search may have noticed a change, in which case its page number must not be followed.
    CheckRestart();
    std::uint32_t page = at.LeafPage;
    std::uint32_t index = at.Index;
    for (std::uint32_t guard = 0; page != 0; ++guard) {
      // A leaf chain cannot be longer than the index has pages. Going beyond that means the chain
      // loops, and the walk would not end.
      if (guard > Table->IndexFile.PageCount()) Raise(KORVEL_INDEXCORRUPT);
      TPageHold leaf(*Table, FetchAnyPage(DeletedSlot, page));
      if (!leaf->IsLeaf()) Raise(KORVEL_INDEXCORRUPT);
      for (std::uint32_t i = index; i < std::uint32_t(std::max(leaf->EntryCount, 0)); ++i)
        if (leaf->Key(i)[kDeletedKeyFlagOffset] == storage::SlotDeleted) ViewBitmap.Include(leaf->Pointer(i));
      page = leaf->NextPage;
      index = 0;
    }
    ViewBitmap.SetSize(std::uint32_t(slots));
    // The bitmap holds the deleted slots up to here. With 5 slots of which 2 and 4 are deleted,
    // inverting leaves 1, 3 and 5, and ViewCount becomes 3.
    ViewBitmap.Invert();
  }
  ViewCount = ViewBitmap.CountSet();
}

bool TDataCursor::ViewEmpty() const {
  // With neither bitmap nor range the answer is false even for an index without keys;
  // DescendToEdge finds that case later.
  if (ViewBitmapActive) return ViewCount == 0;
  return RangeActive && (RangeFirst == 0 || RangeLast == 0);
}

// --- Positions ------------------------------------------------------------------------------

void TDataCursor::SetEmpty() {
  // Both edge flags set together mean that there is no current record, and callers test for
  // exactly that pair.
  Position = 0;
  AtBOF_ = AtEOF_ = true;
  LeafPage.Clear();
  Slot = 0;
  RecordNumber = 0;
}

// Fetches a page of the given slot, which the caller must release. No page from GetPage is treated
// as a changed table: inside an operation this throws TTableChanged, outside it the page is read
// again without naming a cursor.
TPage* TDataCursor::FetchAnyPage(std::uint8_t slot, std::uint32_t pageNumber) {
  bool changed = false;
  TPage* page = Table->IndexFile.GetPage(this, slot, pageNumber, false, changed);
  if (!page) {
    ResyncPending = true;
    CheckRestart();
    // Outside an operation there is nothing to re-position: read the page as it is now.
    page = Table->IndexFile.GetPage(nullptr, slot, pageNumber, false, changed);
  }
  return page;
}

// Like FetchAnyPage for the active index, but the result is certain to be a leaf with at least one
// entry, so callers may compute EntryCount - 1.
TPage* TDataCursor::FetchPage(std::uint32_t pageNumber) {
  TPage* page = FetchAnyPage(IndexNumber, pageNumber);
  if (!page->IsLeaf() || page->EntryCount <= 0) {
    // No TPageHold owns the page yet, so it has to be given back by hand before raising.
    Table->IndexFile.ReleasePage(page);
    Raise(KORVEL_INDEXCORRUPT);
  }
  return page;
}

void TDataCursor::ReleasePage(TPage* page) { Table->IndexFile.ReleasePage(page); }

void TDataCursor::PositionOn(std::uint32_t pageNumber, std::uint32_t index, std::uint32_t ordinal) {
  TPageHold page(*Table, FetchPage(pageNumber));
  const std::uint32_t count = std::uint32_t(page->EntryCount);
  if (index >= count) {
    // A search for a key behind the last entry gives an index one past the end. With 10 entries,
    // index 10 and ordinal 51 become 9 and 50. FindKeyPosition recognises the case by the changed
    // index.
    ordinal -= index - (count - 1);
    index = count - 1;
  }
  // The leaf is copied, so the cursor's position does not depend on the page staying in use after
  // this scope.
  LeafPage.CopyFrom(*page, index);
  Slot = index;
  Position = ordinal;
  RecordNumber = LeafPage.Pointer();
}

// Follows the first or last pointer from the root down to a leaf. False means an index without a
// root page. Position is left to the caller, who knows which ordinal the edge has.
bool TDataCursor::DescendToEdge(bool first) {
  std::uint32_t number = Table->IndexFile.GetRootPage(IndexNumber);
  if (number == 0) return false;
  for (std::uint32_t depth = 1;; ++depth) {
    // Bounds the descent, so that page pointers forming a loop end in an error.
    if (depth > MaxTreeDepth) Raise(KORVEL_INDEXCORRUPT);
    TPageHold page(*Table, FetchAnyPage(IndexNumber, number));
    if (page->EntryCount <= 0) Raise(KORVEL_INDEXCORRUPT);
    const std::uint32_t index = first ? 0 : std::uint32_t(page->EntryCount) - 1;
    if (page->IsLeaf()) {
      LeafPage.CopyFrom(*page, index);
      Slot = index;
      RecordNumber = LeafPage.Pointer();
      return true;
    }
    if (!page->IsBranch()) Raise(KORVEL_INDEXCORRUPT);
    number = page->Pointer(index);
  }
}

void TDataCursor::SkipToView() {
  // Moves an index position that the bitmap excludes to the next entry in the view, or failing
  // that to the nearest before it. MoveBy may set an edge flag on the way, so both are cleared
  // once an entry is found.
  if (!ViewBitmapActive || InView(GetPhysicalRecordNumber())) return;
  MoveBy(1);
  if (MoveFoundNoView) {
    // None follows: the nearest one before, or none at all.
    MoveBy(-1);
    if (MoveFoundNoView) return SetEmpty();
  }
  AtBOF_ = AtEOF_ = false;
}

void TDataCursor::GotoFirstRecord() {
  // Places the cursor on the first record of the view with both edge flags clear, or calls
  // SetEmpty. Natural order asks the bitmap, a plain index descends its left edge, and a range
  // searches for its start key.
  if (ViewEmpty()) return SetEmpty();
  if (IsNaturalOrder()) {
    std::uint32_t record = 0, ordinal = 0;
    if (!ViewBitmap.FindNext(record, 1, ordinal)) return SetEmpty();
    RecordNumber = record;
    Position = 1;
  } else if (!RangeActive) {
    if (!DescendToEdge(true)) return SetEmpty();
    Position = 1;
  } else {
    const TTreePosition at = Tree().FindKeyPosition(RangeStart.data(), KeySize);
    CheckRestart();
    if (at.LeafPage == 0 || at.Ordinal > RangeLast || RangeFirst == 0) return SetEmpty();
    PositionOn(at.LeafPage, at.Index, at.Ordinal);
    // The search returns the first entry at or after RangeStart, which can already lie behind the
    // range; then the range holds nothing.
    if (Keys->CompareKeys(LeafPage.Key(), RangeEnd.data(), KeySize) > 0) return SetEmpty();
  }
  AtBOF_ = AtEOF_ = false;
  // An index edge need not be in the bitmap, so the cursor walks inwards to the first entry that
  // is. Natural order took its record from the bitmap already.
  if (!IsNaturalOrder() && ViewBitmapActive && !InView(GetPhysicalRecordNumber())) {
    MoveBy(1);
    if (MoveFoundNoView) return SetEmpty();
    AtBOF_ = AtEOF_ = false;
  }
}

void TDataCursor::GotoLastRecord() {
  if (ViewEmpty()) return SetEmpty();
  if (IsNaturalOrder()) {
    // Starts one past the last slot and steps back once, the mirror image of starting from 0 in
    // GotoFirstRecord.
    std::uint32_t record = ViewBitmap.Size() + 1, ordinal = ViewCount + 1;
    if (!ViewBitmap.FindPrev(record, 1, ordinal)) return SetEmpty();
    RecordNumber = record;
    Position = ViewCount;
  } else if (!RangeActive) {
    if (!DescendToEdge(false)) return SetEmpty();
    // Positions in an index count keys from 1, so the last one equals the key count.
    Position = IndexKeyCount();
  } else {
    TTreePosition at;
    if (RangeLast == 0 || !Tree().KeyAtOrdinal(RangeLast, at)) {
      CheckRestart();
      return SetEmpty();
    }
    CheckRestart();
    PositionOn(at.LeafPage, at.Index, at.Ordinal);
    if (Keys->CompareKeys(LeafPage.Key(), RangeStart.data(), KeySize) < 0) return SetEmpty();
  }
  AtBOF_ = AtEOF_ = false;
  if (!IsNaturalOrder() && ViewBitmapActive && !InView(GetPhysicalRecordNumber())) {
    MoveBy(-1);
    if (MoveFoundNoView) return SetEmpty();
    AtBOF_ = AtEOF_ = false;
  }
}

// Moves by n records of the view, backwards for negative n; zero leaves position and flags alone.
// MoveFoundNoView is reset on every call and concerns only the latest move.
void TDataCursor::MoveBy(std::int32_t n) {
  MoveFoundNoView = false;
  if (n == 0) return;
  if (IsNaturalOrder())
    MoveByNatural(n);
  else
    MoveByIndex(n);
}

void TDataCursor::MoveByNatural(std::int32_t n) {
  if (n > 0)
    AtBOF_ = false;
  else
    AtEOF_ = false;
  if (RecordNumber == 0) {
    (n > 0 ? AtEOF_ : AtBOF_) = true;
    return;
  }
  // The search works on copies, so a move that runs out leaves the cursor on its record and only
  // sets the edge flag.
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

void TDataCursor::MoveByIndex(std::int32_t n) {
  const bool forward = n > 0;
  if (forward)
    AtBOF_ = false;
  else
    AtEOF_ = false;
  if (LeafPage.PageNumber == 0) {
    (forward ? AtEOF_ : AtBOF_) = true;
    return;
  }
  // Walks the leaf chain entry by entry. Position counts each entry passed, steps only those in
  // the view: from A over A, B, C, D with B outside the bitmap, a move by 2 ends on D with
  // Position raised by 3.
  std::uint64_t steps = forward ? std::uint64_t(n) : std::uint64_t(-std::int64_t(n));
  TPageHold page(*Table, FetchPage(LeafPage.PageNumber));
  // Keeps the slot inside the page as fetched now, which may hold fewer entries than the cursor's
  // copy.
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
      if (++guard > Table->IndexFile.PageCount()) Raise(KORVEL_INDEXCORRUPT);
      const std::uint32_t from = page->PageNumber;
      // Released before the next fetch, because Reset would run only after its argument had been
      // fetched and two pages would be in use at once.
      page.Release();
      page.Reset(FetchPage(next));
      // The neighbour must point back to the page just left; otherwise the chain is broken and the
      // ordinals counted along it would mean nothing.
      if ((forward ? page->PrevPage : page->NextPage) != from) Raise(KORVEL_INDEXCORRUPT);
      slot = forward ? 0 : std::uint32_t(page->EntryCount) - 1;
    }
    position = forward ? position + 1 : position - 1;
    if (RangeActive) {
      // Only the bound in the direction of travel needs testing, as the walk moves away from the
      // other one.
      const int c = forward ? Keys->CompareKeys(page->Key(slot), RangeEnd.data(), KeySize)
                            : Keys->CompareKeys(page->Key(slot), RangeStart.data(), KeySize);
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
    // With a bitmap the cursor returns to the last entry in the view, which may be the starting
    // one, and just the edge flag tells that the move ran out.
    if (lastValid) {
      page.Release();
      PositionOn(lastPage, lastSlot, lastPosition);
      return;
    }
    // Nothing of the view on the way: the caller looks behind the start.
    MoveFoundNoView = true;
  }
  LeafPage.CopyFrom(*page, slot);
  Slot = slot;
  Position = position;
  RecordNumber = LeafPage.Pointer();
}

// --- Key search -----------------------------------------------------------------------------

bool TDataCursor::FindKeyPosition(const std::uint8_t* key, bool nearest, bool keepEdge) {
  // Searches the active index and returns whether the exact key exists. With nearest the cursor
  // settles on a neighbour when it does not; keepEdge lets a cursor that stood at an edge remain
  // there if its new entry is still the outermost one.
  const bool wasBOF = AtBOF_, wasEOF = AtEOF_;
  if (ViewEmpty()) {
    SetEmpty();
    return false;
  }
  if (RangeActive) {
    // A key outside the range is answered with the range's own edge, without searching the tree.
    if (Keys->CompareKeys(key, RangeStart.data(), KeySize) < 0) {
      GotoFirstRecord();
      return false;
    }
    if (Keys->CompareKeys(key, RangeEnd.data(), KeySize) > 0) {
      GotoLastRecord();
      return false;
    }
  }
  const TTreePosition at = Tree().FindKeyPosition(key, KeySize);
  CheckRestart();
  if (at.LeafPage == 0) {
    SetEmpty();
    return false;
  }
  // Without nearest, a missing key inside the range leaves the position as it was.
  if (!at.Found && !nearest) return false;
  PositionOn(at.LeafPage, at.Index, at.Ordinal);
  bool eof = at.Index != Slot;  // the key lies past the index's last entry
  if (RangeActive && Keys->CompareKeys(LeafPage.Key(), RangeEnd.data(), KeySize) > 0) eof = true;
  AtBOF_ = false;
  AtEOF_ = eof;
  if (ViewBitmapActive && !InView(RecordNumber)) {
    SkipToView();
    if (AtBOF_ && AtEOF_) return false;
  }
  if (keepEdge && (wasBOF || wasEOF)) {
    // Whether the entry is still the outermost one is found by trying to step past it. The step
    // changes the position, so it is put back from these copies after each probe.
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
      // A forward move does not clear AtEOF_, so an old value would look like the result of the
      // probe.
      AtEOF_ = false;
      MoveBy(1);
      last = AtEOF_;
      LeafPage = leaf, Slot = slot, Position = position, RecordNumber = record;
    }
    AtBOF_ = first;
    AtEOF_ = eofNow || last;
  }
  return at.Found;
}

// Goes to the given record or, if it is not in the view, to the next one after it, else the last
// before it. Returns true only for the record itself. With 7 deleted and 8 live, asking for 7
// lands on 8 and returns false. Record 0 changes nothing.
bool TDataCursor::GotoNaturalRecord(std::uint32_t record) {
  if (record == 0) return false;
  const bool wasBOF = AtBOF_, wasEOF = AtEOF_;
  const std::int32_t slots = Table->DataFile.PhysicalRecordCount();
  if (slots <= 0 || ViewCount == 0) {
    SetEmpty();
    return false;
  }
  const std::uint32_t wanted = std::clamp<std::uint32_t>(record, 1, std::uint32_t(slots));
  // FindNext looks behind its starting point, so starting at wanted - 1 lets wanted itself be
  // found.
  std::uint32_t found = wanted - 1, ordinal = 0;
  if (!ViewBitmap.FindNext(found, 1, ordinal)) {
    found = wanted;
    if (!ViewBitmap.FindPrev(found, 1, ordinal)) {
      SetEmpty();
      return false;
    }
  }
  RecordNumber = found;
  Position = 1 + ViewBitmap.CountBefore(found);
  // An edge flag survives only if the cursor had it before and the record is still the first or
  // last of the view.
  AtBOF_ = wasBOF && Position == 1;
  AtEOF_ = wasEOF && Position == ViewCount;
  return found == record;
}

// --- Records --------------------------------------------------------------------------------

void TDataCursor::LoadCurrentRecord(TReadDirection direction) {
  // Brings the record at the current position into CurrentRecord and computes its calculated
  // fields. Without a current record the buffer is zeroed.
  std::uint32_t record = GetPhysicalRecordNumber();
  if (record == 0) {
    std::fill(CurrentRecord.begin(), CurrentRecord.end(), 0);
    return;
  }
  storage::TDataFile& file = Table->DataFile;
  storage::TRecord* image = nullptr;
  if (!file.GetRecord(this, std::int32_t(record), image, 0, direction, true)) {
    // The read failed for the position held, so the position is established anew. That can end on
    // another record or on none, which is why the number is fetched again.
    TSavedPosition saved;
    SavePosition(saved);
    Resynchronise(saved);
    record = GetPhysicalRecordNumber();
    if (record == 0) {
      std::fill(CurrentRecord.begin(), CurrentRecord.end(), 0);
      return;
    }
    file.GetRecord(nullptr, std::int32_t(record), image, 0, direction, true);
  }
  // CurrentRecord can be longer than the file's image, since calculated fields are appended to it.
  // Those bytes are not in the file and are filled by CalculateFields below.
  const std::size_t size = std::min<std::size_t>(CurrentRecord.size(), image->ImageSize());
  std::memcpy(CurrentRecord.data(), image->Image(), size);
  file.ReleaseRecord(image);
  CalculateFields(CurrentRecord.data());
}

void TDataCursor::CopyCurrentRecord(std::uint8_t* buffer) const {
  if (buffer) std::memcpy(buffer, CurrentRecord.data(), RecordSize);
}

void TDataCursor::First() {
  Run([&] {
    GotoFirstRecord();
    // Stepping back from the first record sets AtBOF_, so the cursor stands before it and
    // GetNextRecord then delivers it. Last does the same at the other end.
    MoveBy(-1);
    LoadCurrentRecord(rdForward);
  });
}

void TDataCursor::Last() {
  Run([&] {
    GotoLastRecord();
    MoveBy(1);
    LoadCurrentRecord(rdBackward);
  });
}

TEngineErrorCode TDataCursor::GetNextRecord(std::uint8_t* buffer) {
  return Run([&]() -> TEngineErrorCode {
    // At BOF the first record has not been delivered yet, so it is fetched by GotoFirstRecord;
    // moving by one would skip it.
    if (AtBOF_)
      GotoFirstRecord();
    else
      MoveBy(1);
    if (AtEOF_) {
      if (buffer) std::memset(buffer, 0, RecordSize);
      return KORVEL_EOF;
    }
    LoadCurrentRecord(rdForward);
    CopyCurrentRecord(buffer);
    return 0;
  });
}

TEngineErrorCode TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  return Run([&]() -> TEngineErrorCode {
    if (AtEOF_)
      GotoLastRecord();
    else
      MoveBy(-1);
    if (AtBOF_) {
      if (buffer) std::memset(buffer, 0, RecordSize);
      return KORVEL_BOF;
    }
    LoadCurrentRecord(rdBackward);
    CopyCurrentRecord(buffer);
    return 0;
  });
}

TEngineErrorCode TDataCursor::GetCurrentRecord(std::uint8_t* buffer) {
  return Run([&]() -> TEngineErrorCode {
    TEngineErrorCode result = 0;
    // The combined case must be tested first, as an empty view has both flags set and would
    // otherwise be reported as BOF.
    if (AtBOF_ && AtEOF_)
      result = KORVEL_NOCURRREC;
    else if (AtBOF_)
      result = KORVEL_BOF;
    else if (AtEOF_)
      result = KORVEL_EOF;
    if (result != 0) {
      if (buffer) std::memset(buffer, 0, RecordSize);
      return result;
    }
    LoadCurrentRecord(rdForward);
    CopyCurrentRecord(buffer);
    return 0;
  });
}

TEngineErrorCode TDataCursor::GetNextRecords(std::uint32_t& count, std::uint8_t* buffer) {
  // count is the number wanted on entry and the number read on return. With 10 asked for and 4
  // left, it comes back as 4 with KORVEL_EOF. The buffer needs room for count records of
  // RecordSize bytes.
  const std::uint32_t wanted = count;
  std::uint32_t read = 0;
  // A restart after another writer's change goes on from the record reached.
  const TEngineErrorCode result = Run([&]() -> TEngineErrorCode {
    while (read < wanted) {
      if (AtBOF_)
        GotoFirstRecord();
      else
        MoveBy(1);
      if (AtEOF_) return KORVEL_EOF;
      LoadCurrentRecord(rdForward);
      CopyCurrentRecord(buffer + std::size_t(read) * RecordSize);
      ++read;
    }
    return 0;
  });
  count = read;
  return result;
}

// Tells how many records to read at once around the current one, at least 1. With a limit of 20, a
// run of 3 and a cache large enough for the whole table, a miss that takes the read lock raises
// the answer from 3 to 20.
std::int32_t TDataCursor::ReadAheadEstimate(TReadDirection direction) const {
  if (!Table) return 1;
  const std::int32_t limit = std::max(Table->DataFile.ReadAheadRecords, 1);
  const std::int32_t run = CountReadAheadRecords(limit, direction);
  if (run < limit && MissTakesTheReadLock() &&
      Table->DataFile.CacheLimit() >= std::size_t(std::max(Table->DataFile.PhysicalRecordCount(), 0)))
    return limit;
  return run;
}

bool TDataCursor::MissTakesTheReadLock() const {
  // Such a miss pays for the read lock and the change check. When the cache has room for every
  // record, a whole read-ahead run spreads that cost over neighbours that later visits in an
  // index's order then find cached; under LockTable a miss is one read and the run stays short.
  return !Exclusive && !ReadOnlyMedia && !Table->Settings().StrictChangeDetection && !Table->QueryReadLocked &&
         !Table->WriteLocked && !Table->TransactionLock;
}

std::int32_t TDataCursor::CountReadAheadRecords(std::int32_t limit, TReadDirection direction) const {
  // Counts the current record and those after it in reading order whose record numbers follow one
  // another. Forward from 12 over entries 12, 13, 14, 20 the result is 3. The count ends at the
  // edge of the leaf.
  const bool forward = direction == rdForward;
  std::int32_t count = 1;
  if (IsNaturalOrder()) {
    std::int64_t record = RecordNumber;
    while (count < limit) {
      record += forward ? 1 : -1;
      if (record < 1 || record > std::int64_t(ViewBitmap.Size()) || !ViewBitmap.Test(std::uint32_t(record))) break;
      ++count;
    }
    return count;
  }
  if (LeafPage.EntryCount == 0) Raise(KORVEL_INDEXCORRUPT);
  // Asked on a record miss only, so the run is counted here from the shared copy of the leaf,
  // which the cursor has just used; without it (or if it changed) the estimate stays 1.
  const TPage* page = Table->IndexFile.CachedPage(IndexNumber, LeafPage.PageNumber);
  if (!page || Slot >= std::uint32_t(std::max<std::int32_t>(page->EntryCount, 0)) ||
      page->Pointer(Slot) != LeafPage.CurrentPointer)
    return count;
  const std::uint32_t entries = std::uint32_t(page->EntryCount);
  std::uint32_t slot = Slot;
  while (count < limit) {
    if (forward ? slot + 1 >= entries : slot == 0) break;
    const std::uint32_t next = forward ? slot + 1 : slot - 1;
    // Widened to signed 64 bits, so that a step to a lower record number comes out negative
    // instead of wrapping.
    const std::int64_t step = std::int64_t(page->Pointer(next)) - std::int64_t(page->Pointer(slot));
    if (step != (forward ? 1 : -1)) break;
    slot = next;
    ++count;
  }
  return count;
}

// --- Record numbers and counts --------------------------------------------------------------

std::uint32_t TDataCursor::GetPhysicalRecordNumber() const {
  if (IsNaturalOrder()) return RecordNumber;
  // In index order the number comes from the leaf copy; 0 means there is no current record.
  if (LeafPage.EntryCount == 0 || Slot >= LeafPage.EntryCount) return 0;
  return LeafPage.Pointer();
}

std::uint32_t TDataCursor::GetRecordNumber() const {
  if (IsNaturalOrder()) return Position;
  if (Position == 0) return 0;
  // Ordinal within the range, from 1: with RangeFirst 5, Position 7 is record 3. Index entries
  // outside the bitmap are counted too.
  return Position - RangeFirst + 1;
}

std::uint32_t TDataCursor::GetRecordCount() {
  // Another writer's change shows in the count at once.
  return Run([&] { return RecordCountOfView(); });
}

std::uint32_t TDataCursor::RecordCountOfView() const {
  if (ViewBitmapActive) return ViewCount;
  if (IsNaturalOrder()) return GetTotalRecordCount();
  if (RangeFirst == 0 || RangeLast == 0) return 0;
  return RangeLast - RangeFirst + 1;
}

std::uint32_t TDataCursor::GetTotalRecordCount() const {
  const std::int32_t count = Table ? Table->IndexFile.GetRecordCount() : 0;
  return count > 0 ? std::uint32_t(count) : 0;
}

bool TDataCursor::SetRecordNumber(std::uint32_t n) {
  return Run([&] {
    if (IsNaturalOrder()) {
      // A number below the first record puts the cursor before it; one beyond the last puts it at
      // EOF.
      if (n == 0 || ViewCount == 0) {
        GotoFirstRecord();
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
        return false;
      }
      std::uint32_t record = 0, ordinal = 0;
      const bool found = ViewBitmap.FindNext(record, n, ordinal);
      RecordNumber = record;
      Position = ordinal;
      AtBOF_ = false;
      AtEOF_ = !found;
      return found;
    }
    // Without range and bitmap the key count alone decides whether n is valid. Otherwise the
    // conditions below first move to the first or last record of the view and compare n with its
    // number, so evaluating them changes the position.
    const bool plain = !RangeActive && !ViewBitmapActive;
    const std::uint32_t last = plain ? IndexKeyCount() : 0;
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
    // Converts the number within the range to an ordinal of the whole index: with RangeFirst 5,
    // record 3 is ordinal 7.
    const bool found = Tree().KeyAtOrdinal(RangeFirst + n - 1, at);
    CheckRestart();
    if (!found) return false;
    PositionOn(at.LeafPage, at.Index, at.Ordinal);
    AtBOF_ = AtEOF_ = false;
    SkipToView();
    // SkipToView may have moved to a neighbour, so success means standing on number n itself.
    return GetRecordNumber() == n;
  });
}

// --- Bookmarks ------------------------------------------------------------------------------

std::size_t TDataCursor::GetBookmarkSize() const { return IsNaturalOrder() ? kNaturalBookmarkSize : KeySize; }

void TDataCursor::GetBookmark(std::uint8_t* bookmark) const {
  if (IsNaturalOrder()) return StoreNaturalBookmark(RecordNumber, bookmark);
  if (LeafPage.EntryCount == 0 || Slot >= LeafPage.EntryCount)
    std::memset(bookmark, 0, KeySize);
  else
    std::memcpy(bookmark, LeafPage.Key(), KeySize);
}

// Returns true whenever nearestAllowed is set, and otherwise only for an exact hit. A synchronised
// call inside an operation runs the step directly, leaving a change signal to that outer
// operation.
bool TDataCursor::GotoBookmark(const std::uint8_t* bookmark, bool nearestAllowed, bool synchronised) {
  auto step = [&] {
    bool exact;
    if (IsNaturalOrder()) {
      const std::uint32_t record = LoadNaturalBookmark(bookmark);
      // Record 0 marks a cursor without a record: nothing moves, and it matches only if this
      // cursor has none either.
      exact = record == 0 ? RecordNumber == 0 : GotoNaturalRecord(record);
    } else {
      exact = FindKeyPosition(bookmark, nearestAllowed, nearestAllowed);
    }
    LoadCurrentRecord(rdForward);
    return nearestAllowed || exact;
  };
  if (synchronised && OperationDepth > 0) return step();
  return Run(step);
}

int TDataCursor::CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const {
  if (IsNaturalOrder()) {
    const std::int32_t x = std::int32_t(LoadNaturalBookmark(a)), y = std::int32_t(LoadNaturalBookmark(b));
    return (x > y) - (x < y);
  }
  return Keys->CompareKeys(a, b, KeySize);
}

// Builds the active index's key from a record image. False for TextSlot, which callers have to
// handle: GotoCursorRecord reports the record as not found, SwitchToIndexNumber goes to the first
// one.
bool TDataCursor::BuildKeyOf(const std::uint8_t* image, std::uint8_t* key) const {
  if (IndexNumber == TextSlot) return false;
  if (IndexNumber == DeletedSlot)
    BuildDeletedKey(image, key);
  else
    Keys->BuildKey(image, key);
  return true;
}

TEngineErrorCode TDataCursor::GotoCursorRecord(TDataCursor& other) {
  return Run([&]() -> TEngineErrorCode {
    // Natural order can use the other cursor's record number directly. An index needs that
    // record's key, built from the other cursor's current image in the layout of this cursor's
    // index.
    const std::uint32_t record = other.GetPhysicalRecordNumber();
    bool found;
    if (IsNaturalOrder()) {
      AtBOF_ = AtEOF_ = false;
      found = record != 0 && GotoNaturalRecord(record);
    } else {
      std::array<std::uint8_t, kMaxKeySize> key{};
      found = record != 0 && BuildKeyOf(other.GetCurrentRecordImage(), key.data()) &&
              FindKeyPosition(key.data(), false, false);
    }
    if (!found) return KORVEL_RECNOTFOUND;
    AtBOF_ = AtEOF_ = false;
    LoadCurrentRecord(rdForward);
    return 0;
  });
}

// --- Switching the index --------------------------------------------------------------------

void TDataCursor::SwitchToIndexNumber(std::uint8_t number) {
  // Changes the active order while staying on the same record where possible. The range is
  // dropped, the view rebuilt and the record searched for again by number or by its key in the new
  // index.
  RequireOpen();
  if (number == IndexNumber) return;
  // The switch sees the table as it is now, whatever the session's change detection.
  const bool strict = true;
  if (OperationDepth == 0) {
    BeginOperation(strict);
  } else {
    // An enclosing operation is only deepened. BeginOperation would clear OperationReadLock, and
    // the outer end would then no longer release its lock.
    ++OperationDepth;
  }
  struct TEnd {
    TDataCursor& Cursor;
    ~TEnd() {
      // The destructor may run while another exception is on its way, and a second one escaping
      // would end the program.
      try {
        Cursor.EndOperation();
      } catch (...) {
      }
    }
  } end{*this};
  const std::uint8_t previous = IndexNumber;
  const bool wasBOF = AtBOF_, wasEOF = AtEOF_;
  // Taken before SelectIndex, because the record number is read through the order that is still
  // active; the image is copied because CurrentRecord is loaded again later.
  const std::uint32_t record = GetPhysicalRecordNumber();
  const std::vector<std::uint8_t> image = CurrentRecord;
  try {
    SelectIndex(number);
  } catch (...) {
    // Returns to the previous index before passing the error on, so a failed switch does not leave
    // the cursor half changed.
    SelectIndex(previous);
    throw;
  }
  RangeActive = false;
  // The old bounds were keys of the previous index. All 0x00 to all 0xFF spans the whole key space
  // of the new one.
  RangeStart.fill(0x00);
  RangeEnd.fill(0xFF);
  // Natural order finds its records through the bitmap, so it needs one even without a filter.
  ViewBitmapActive = IsNaturalOrder() || ActiveFilterCount > 0;
  for (int attempt = 0;; ++attempt) {
    try {
      ResyncPending = false;
      RebuildView();
      // Set again on each attempt, since an interrupted search may have changed the flags that the
      // searches below take as the starting state.
      AtBOF_ = wasBOF;
      AtEOF_ = wasEOF;
      std::array<std::uint8_t, kMaxKeySize> key{};
      if ((wasBOF && wasEOF) || record == 0) {
        GotoFirstRecord();
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
      } else if (IsNaturalOrder()) {
        GotoNaturalRecord(record);
      } else if (BuildKeyOf(image.data(), key.data())) {
        FindKeyPosition(key.data(), true, true);
      } else {
        GotoFirstRecord();
        if (!(AtBOF_ && AtEOF_)) AtBOF_ = true;
      }
      LoadCurrentRecord(rdForward);
      return;
    } catch (const TTableChanged&) {
      // The signal is for a step to restart; a caller of this cannot, so give up as an error.
      if (attempt >= 3) Raise(KORVEL_LOCKTIMEOUT);
    }
  }
}

}  // namespace korvel::index
