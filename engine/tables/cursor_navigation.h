#pragma once
// TCursorNavigation: where a cursor stands and how it moves. It owns the position (the copy of
// the current leaf entry, its slot and ordinal, the record number, the edge flags), the image
// of the current record, and the view: in natural order the bitmap of the live records, in
// index order the range's ordinals and, once filters are active, their bitmap.
//
// Moves run inside the cursor's operation bracket (TDataCursor::Run); a change found half way
// re-positions through Resynchronise and the step starts again.

#include <cstdint>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/index/index_tree.h"
#include "engine/storage/records_bitmap.h"
#include "engine/storage/table_services.h"
#include "engine/tables/cursor_saved_position.h"

namespace korvel::index {

class TDataCursor;

//! The cursor's own copy of what it uses of one leaf page: the links and the current entry.
struct TLeafCopy {
  std::uint32_t PageNumber = 0;
  std::uint32_t PrevPage = 0;
  std::uint32_t NextPage = 0;
  std::uint32_t EntryCount = 0;
  std::uint32_t CurrentPointer = 0;
  std::vector<std::uint8_t> CurrentKey;

  void Clear() { PageNumber = PrevPage = NextPage = EntryCount = CurrentPointer = 0; }
  //! Takes the page's links and entry `slot` only: the cursor reads no other entry of its
  //! copy. REQUIRES: slot < the page's entry count.
  void CopyFrom(const TPage& page, std::uint32_t slot);
  //! The key and record number of the entry that was copied (the cursor's Slot).
  const std::uint8_t* Key() const { return CurrentKey.data(); }
  std::uint32_t Pointer() const { return CurrentPointer; }
};

class TCursorNavigation {
public:
  explicit TCursorNavigation(TDataCursor& cursor) : Cursor(cursor) {}
  TCursorNavigation(const TCursorNavigation&) = delete;
  TCursorNavigation& operator=(const TCursorNavigation&) = delete;

  // The cursor's navigation operations (see TDataCursor).
  void First();
  void Last();
  TEngineErrorCode GetNextRecord(std::uint8_t* buffer);
  TEngineErrorCode GetPriorRecord(std::uint8_t* buffer);
  TEngineErrorCode GetCurrentRecord(std::uint8_t* buffer);
  TEngineErrorCode GetNextRecords(std::uint32_t& count, std::uint8_t* buffer);
  void Refresh();
  std::uint32_t GetRecordNumber() const;
  bool SetRecordNumber(std::uint32_t n);
  std::uint32_t GetPhysicalRecordNumber() const;
  std::uint32_t GetRecordCount();
  std::int32_t CountReadAheadRecords(std::int32_t limit, storage::TReadDirection direction) const;
  std::size_t GetBookmarkSize() const;
  void GetBookmark(std::uint8_t* bookmark) const;
  bool GotoBookmark(const std::uint8_t* bookmark, bool nearestAllowed, bool synchronised);
  int CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const;
  TEngineErrorCode GotoCursorRecord(TDataCursor& other);
  void SwitchToIndexNumber(std::uint8_t number);
  //! Recomputes the range ordinals and, when active, the view bitmap with every filter's.
  void RebuildView();
  //! The view combined again from the range, the live records and the filters' bitmaps,
  //! rebuilding only the bitmaps that are due (all of them when the view was not kept).
  void CombineView();
  //! After the cursor's own insert or modify of `record` (its stored image): the view's
  //! bitmaps take the record as it now is.
  void UpdateViewForRecord(std::uint32_t record, const std::uint8_t* image);
  //! After the cursor's own delete of `record`.
  void RemoveRecordFromView(std::uint32_t record);

  // What the other parts of the cursor position it with.
  //! The bookmark and edge flags of the current position.
  void SavePosition(TCursorSavedPosition& saved) const;
  //! After another writer's change: the view again and the saved position.
  void Resynchronise(const TCursorSavedPosition& saved);
  //! Back on the saved position in the view as it now is.
  void Reposition(const TCursorSavedPosition& saved);
  void SetEmpty();
  bool ViewEmpty() const;
  void GotoFirstRecord();
  void GotoLastRecord();
  bool FindKeyPosition(const std::uint8_t* key, bool nearest, bool keepEdge);
  bool GotoNaturalRecord(std::uint32_t record);
  void LoadCurrentRecord(storage::TReadDirection direction);
  void CopyCurrentRecord(std::uint8_t* buffer) const;
  //! At BOF the first, at EOF the last record of the view, into `image` (RecordSize bytes),
  //! the position kept; false when the view is empty.
  bool EdgeRecordOfView(std::vector<std::uint8_t>& image);

  // The state others read.
  bool AtBOF() const { return AtBOF_; }
  bool AtEOF() const { return AtEOF_; }
  //! On a record: both edge flags clear.
  void ClearEdges() { AtBOF_ = AtEOF_ = false; }
  //! The image of the current record as last loaded (zeros when there is none).
  const std::vector<std::uint8_t>& RecordImage() const { return CurrentRecord; }
  //! The record being loaded follows the one loaded before it in the direction of the load:
  //! the cursor walks the slots one by one, as a scan does, and not by a search's jump.
  bool StepsAlongSlots() const { return StepsAlongSlots_; }
  //! The key of the current leaf entry, null when the cursor has none.
  const std::uint8_t* CurrentKey() const {
    return LeafPage.EntryCount > 0 && Slot < LeafPage.EntryCount ? LeafPage.Key() : nullptr;
  }
  std::uint32_t GetViewCount() const { return ViewCount; }
  bool IsViewBitmapActive() const { return ViewBitmapActive; }
  //! Whether the view is a bitmap: always in natural order, in index order when filters are active.
  void SetViewBitmapActive(bool on) { ViewBitmapActive = on; }
  std::uint32_t GetActiveFilterCount() const { return ActiveFilterCount; }
  void SetActiveFilterCount(std::uint32_t count) { ActiveFilterCount = count; }

  //! After opening: a zeroed record image of `recordSize` bytes, on the first ordinal, no view yet.
  void ResetForOpen(std::uint32_t recordSize);
  //! A record image of a new size (the fields were replaced), zeroed.
  void ResizeRecord(std::uint32_t recordSize) { CurrentRecord.assign(recordSize, 0); }
  //! After closing: no position, no view, no record image.
  void Clear();

private:
  std::uint32_t RecordCountOfView() const;
  //! In index order with a view bitmap: the current entry's ordinal among the view's entries.
  std::uint32_t ViewOrdinal() const;
  //! The walk behind ViewOrdinal.
  std::uint32_t CountViewEntriesBack() const;
  //! The ordinal noted for exactly this position in this view, if any.
  bool KnownOrdinal(std::uint32_t& ordinal) const;
  void NoteOrdinal(std::uint32_t ordinal) const;
  void MoveBy(std::int32_t n);
  void MoveByNatural(std::int32_t n);
  void MoveByIndex(std::int32_t n);
  bool InView(std::uint32_t record) const { return !ViewBitmapActive || ViewBitmap.Test(record); }
  //! Makes the leaf entry `index` of page `pageNumber` (ordinal `ordinal`) current.
  void PositionOn(std::uint32_t pageNumber, std::uint32_t index, std::uint32_t ordinal);
  //! A page of the slot, in use; a change found on the way restarts the running step.
  TPage* FetchAnyPage(std::uint8_t slot, std::uint32_t pageNumber);
  //! A leaf page with entries of the current index, in use.
  TPage* FetchPage(std::uint32_t pageNumber);
  void ReleasePage(TPage* page);
  //! The leftmost / rightmost leaf entry of the index, or false when it is empty.
  bool DescendToEdge(bool first);
  //! Leaves a position outside the view for the nearest one inside it (forward first).
  void SkipToView();

  TDataCursor& Cursor;

  TLeafCopy LeafPage;
  std::uint32_t Slot = 0;
  std::uint32_t Position = 0;
  std::uint32_t RecordNumber = 0;
  bool AtBOF_ = true;
  bool AtEOF_ = true;
  std::vector<std::uint8_t> CurrentRecord;
  //! The slot of the record loaded last (0: none), and whether the load in progress is its
  //! neighbour.
  std::uint32_t LastLoadedSlot = 0;
  bool StepsAlongSlots_ = false;
  //! The last move ran out without passing any entry of the view.
  bool MoveFoundNoView = false;

  //! The slots that slot 31 does not mark deleted.
  void BuildLiveBitmap(storage::TRecordsBitmap& live);
  //! `view` := the live records (in the range, when `ranged`) that pass the active filters;
  //! `all`: every filter's bitmap anew.
  void CombineBase(const storage::TRecordsBitmap& live, const storage::TRecordsBitmap& range, bool ranged,
                   storage::TRecordsBitmap& view, bool all);
  //! Whether the record's key in the current index lies in the active range.
  bool InRange(const std::uint8_t* image) const;

  // View: the live records (WorkBitmap2) in the range (WorkBitmap1, with an active range in
  // index order) that pass every active filter.
  storage::TRecordsBitmap ViewBitmap;
  storage::TRecordsBitmap WorkBitmap1;
  storage::TRecordsBitmap WorkBitmap2;
  storage::TRecordsBitmap SpareLive;
  storage::TRecordsBitmap SpareRange;
  storage::TRecordsBitmap SpareView;
  //! The live records in the range, when both are needed before the filters.
  storage::TRecordsBitmap SpareBase;
  bool ViewBitmapActive = false;
  //! What ViewOrdinal last found or a move counted, and for which position in which view: a
  //! walk back over the index is paid once, moves from there count their steps.
  struct TOrdinalNote {
    std::uint32_t Page = 0, Slot = 0, Record = 0, Stamp = 0, Ordinal = 0;
    bool Valid = false;
  };
  mutable TOrdinalNote OrdinalNote;
  //! Records of the view before `Record`, for the view of `Stamp`: a natural-order position
  //! near the last one is counted from there, and the cursor's own change keeps it up to date.
  struct TCountNote {
    std::uint32_t Record = 0, Before = 0, Stamp = 0;
    bool Valid = false;
  };
  TCountNote CountNote;
  std::uint32_t CountBeforeInView(std::uint32_t record);
  //! The view changed by one record's bit (`was` before, `is` now); ViewStamp already raised.
  void NoteOwnChange(std::uint32_t record, bool was, bool is, bool noted);
  //! Raised whenever the view changes.
  std::uint32_t ViewStamp = 0;
  //! Set bits of WorkBitmap2.
  std::uint32_t LiveCount = 0;
  //! The work bitmaps stand for the table (kept up to date since the last full build).
  bool BaseValid = false;
  //! A build is running: a callback reaching the cursor does not start another.
  bool Building = false;
  std::uint32_t ViewCount = 0;
  //! Active filters; none until filters exist. The view counts them as it is built.
  std::uint32_t ActiveFilterCount = 0;
};

}  // namespace korvel::index
