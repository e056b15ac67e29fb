#pragma once
// TIndexTree: one index of a table as a B+-tree of index-file pages. It searches, inserts and
// deletes single keys, splitting, merging and redistributing pages. A branch entry carries the
// smallest key of its child's subtree and (slots 0 to 31) the number of leaf entries below it,
// so a key's ordinal and the key at an ordinal are found in one descent.
//
// Capacity: a page of fixed-size entries (branch pages; leaves without compression) holds at
// most M entries (TPage::FixedCapacity); it is over-full at M + 1 and under-full below M / 2.
// A compressed leaf is over-full when its entries pass 4083 bytes and is only ever empty,
// never under-full.
//
// Changing operations run under the table's write lock: they read pages without the cursor's
// re-synchronisation (no other writer can have changed the table) and hold the pages of their
// path in use until they end. An insert allocates every page its splits need before it
// changes anything, so a full file refuses the key and leaves the tree as it was.
// Searches hold no page across a read, so the cursor may drop the page cache when a miss
// finds the table changed; the search then starts again from the root.
//
// Pages come from files others write: a tree deeper than 64 levels (a loop), a branch or
// non-root leaf without entries, a page of the wrong type or a count that does not add up
// raise KORVEL_INDEXCORRUPT, never a crash or a hang.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/index/index_file.h"
#include "engine/index/keys.h"
#include "engine/storage/table_services.h"

namespace korvel::index {

inline constexpr std::uint32_t MaxTreeDepth = 64;

//! Where a search ended: a leaf entry and its ordinal among all entries of the index.
struct TTreePosition {
  //! 0 when the index is empty.
  std::uint32_t LeafPage = 0;
  //! Entry of the leaf, from 0; equal to the leaf's entry count past the index's last entry.
  std::uint32_t Index = 0;
  //! From 1; the index's entry count + 1 past its end; 0 in the text index (no counts).
  std::uint32_t Ordinal = 0;
  //! The entry there compares equal to the key over the searched length.
  bool Found = false;
};

//! What a full walk of the tree found.
struct TTreeShape {
  std::uint32_t Entries = 0;
  std::uint32_t Pages = 0;
  std::uint32_t Depth = 0;
};

class TIndexTree {
public:
  //! The tree of index `keys.Slot()` in `file`. `cursor` (may be null) re-synchronises on
  //! cache misses of searches.
  TIndexTree(TIndexFile& file, const TKeys& keys, storage::TCursorServices* cursor = nullptr);
  TIndexTree(const TIndexTree&) = delete;
  TIndexTree& operator=(const TIndexTree&) = delete;
  ~TIndexTree();

  std::uint8_t Slot() const { return Slot_; }
  const TKeys& Keys() const { return Keys_; }
  std::size_t KeySize() const { return Keys_.KeySize(); }
  bool HasCounts() const { return Slot_ != TextSlot; }

  //! Adds the entry (pointer = record number).
  void InsertKey(const std::uint8_t* key, std::uint32_t pointer);
  //! Removes an entry equal to the key; KORVEL_INDEXCORRUPT when there is none.
  void DeleteKey(const std::uint8_t* key);
  //! DeleteKey: KORVEL_INDEXCORRUPT with the index name when absent, nothing changed.
  void DeleteExistingKey(const std::uint8_t* key);
  //! DeleteExistingKey(oldKey), then InsertKey(newKey, pointer).
  void ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::uint32_t pointer);
  //! True when a leaf entry compares equal to the key over the full key size; `pointer`
  //! (may be null) receives its record number.
  bool FindExactKey(const std::uint8_t* key, std::uint32_t* pointer = nullptr);
  //! FindExactKey when the index is unique or is slot 31 or 32; false otherwise.
  bool KeyExists(const std::uint8_t* key);
  //! KORVEL_KEYVIOL with the index's name and the table name.
  [[noreturn]] void RaiseKeyViolation() const;

  //! The first entry that compares ≥ the key over its first `length` bytes (`after`: > the
  //! key), with its ordinal from the subtree counts.
  TTreePosition FindKeyPosition(const std::uint8_t* key, std::size_t length, bool after = false);
  //! The entry at `ordinal` (from 1); false when the index has fewer entries or is the text
  //! index. `key` (KeySize bytes) and `pointer` may be null.
  bool KeyAtOrdinal(std::uint32_t ordinal, TTreePosition& position, std::uint8_t* key = nullptr,
                    std::uint32_t* pointer = nullptr);
  //! The number of leaf entries, from the root's counts (slots 0 to 31).
  std::uint32_t KeyCount();

  //! Frees every page of the tree onto the slot's free list, children before their parent,
  //! and sets the root to 0.
  void FreeAllPages();
  //! Walks the whole tree and checks every invariant: page types, links of each level, key
  //! order, separators equal to the first key below, subtree counts equal to the leaf entries
  //! below, one depth for all leaves. KORVEL_INDEXCORRUPT with a detail text when one fails.
  //! `visit` (may be empty) receives every leaf entry in order.
  TTreeShape CheckTree(const std::function<void(const std::uint8_t* key, std::uint32_t pointer)>& visit = {});

private:
  struct TLevel {
    TPage* Page = nullptr;
    std::uint32_t Position = 0;
  };
  class TPathGuard;

  [[noreturn]] void Corrupt(const char* detail = "") const;
  //! Counts one restart of a search; KORVEL_LOCKTIMEOUT once the table never settles.
  void CountRestart(int& restarts) const;
  std::string IndexName() const;

  //! A page for a change, in use; no re-synchronisation.
  TPage* Fetch(std::uint32_t number);
  //! A page for a search, in use; null when the table changed (restart from the root).
  TPage* FetchForSearch(std::uint32_t number);
  //! Page `number` at `depth` of a search, checked (KORVEL_INDEXCORRUPT past 64 levels or for a
  //! malformed page, with nothing left in use); null when the search must restart.
  TPage* FetchLevelForSearch(std::uint32_t number, std::uint32_t depth);
  void Release(TPage*& page);
  //! The child at `position` of a branch a search holds, checked to lie in the file; releases
  //! the branch.
  std::uint32_t ChildOf(TPage*& page, std::uint32_t position);
  //! Checks a page met at `depth` (1 = root) of a descent.
  void CheckPage(const TPage& page, std::uint32_t depth) const;

  //! Index of the last entry ≤ key (< key when `strict`) over n bytes; 0 when none.
  std::uint32_t ChildPosition(const TPage& page, const std::uint8_t* key, std::size_t n, bool strict) const;
  //! Entries ≤ key (< key when `strict`) over n bytes: the insertion point.
  std::uint32_t LeafPosition(const TPage& page, const std::uint8_t* key, std::size_t n, bool strict) const;
  //! Leaf entries below a page: its entry count (leaf) or the sum of its counts (branch).
  std::uint32_t CountOf(const TPage& page) const;
  std::uint32_t CountBefore(const TPage& page, std::uint32_t position) const;
  bool OverFull(const TPage& page) const;

  //! Descends for a change, filling the path down to the leaf.
  void DescendForChange(const std::uint8_t* key);
  void ReleasePath();
  void UpdateSeparators(std::uint32_t level);
  void Split(std::uint32_t level);
  void RemoveAt(std::uint32_t level, std::uint32_t position);
  void Rebalance(std::uint32_t level);
  void CollapseRoot();
  void FreeLevelPage(std::uint32_t level);
  //! A sibling at the same level as `page`, checked to be linked to it.
  TPage* FetchSibling(const TPage& page, std::uint32_t number, bool left);
  TPage* TakeSpare();
  void ReleaseSpares();

  void MoveTailToFront(TPage& from, std::uint32_t count, TPage& to);
  void MoveHeadToEnd(TPage& from, std::uint32_t count, TPage& to);

  TIndexFile& File;
  const TKeys& Keys_;
  storage::TCursorServices* Cursor;
  std::uint8_t Slot_;

  std::array<TLevel, MaxTreeDepth> Path{};
  std::uint32_t Depth = 0;
  std::vector<TPage*> Spares;  // pages allocated ahead for the splits of one insert
  std::vector<TPage*> Pinned;  // other pages held during one change
};

}  // namespace korvel::index
