/*
 * Searches and changes one B+ tree, whose leaves hold keys with record pointers and whose branches
 * hold, per child, its first key, its page number and, where kept, the number of leaf entries
 * below it. Searches hold one page at a time and start again at the root when a fetch reports a
 * change. Changes keep the whole descent in Path and further pages in Pinned and Spares, which
 * TPathGuard lets go at the end. Splits and merges then work upwards along Path. Branch keys must
 * stay byte for byte equal to the first key below them, which CheckTree verifies.
 */
#include "engine/index/index_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/lock_regions.h"

namespace korvel::index {

// Releases whatever a change holds when it ends, normally or by an exception.
class TIndexTree::TPathGuard {
public:
  explicit TPathGuard(TIndexTree& tree) : Tree(tree) {}
  // Pages a split has used were moved from Spares to Pinned by then, so ReleaseSpares puts back on
  // the free list just those left over.
  ~TPathGuard() {
    Tree.ReleasePath();
    Tree.ReleaseSpares();
    for (TPage*& page : Tree.Pinned) Tree.Release(page);
    Tree.Pinned.clear();
  }

private:
  TIndexTree& Tree;
};

// The slot comes from the key object. For a slot out of range Corrupt leaves out the index name,
// as there is no descriptor to read it from.
TIndexTree::TIndexTree(TIndexFile& file, const TKeys& keys, storage::TCursorServices* cursor)
    : File(file), Keys_(keys), Cursor(cursor), Slot_(keys.Slot()) {
  if (Slot_ >= IndexSlotCount) Corrupt("no such index slot");
}

TIndexTree::~TIndexTree() {
  ReleasePath();
  ReleaseSpares();
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string TIndexTree::IndexName() const {
  return Slot_ < IndexSlotCount ? File.GetIndexDescriptor(Slot_).Name() : std::string();
}

void TIndexTree::Corrupt(const char* detail) const {
  const storage::TTableServices* table = File.Table;
  RaiseEngineError(KORVEL_INDEXCORRUPT, "", "", table ? table->DatabaseName() : std::string(),
                   table ? table->TableName() : File.FileName, "", Slot_ < IndexSlotCount ? IndexName() : "",
                   detail);
}

// Restart number ChangeRestartLimit is still allowed and the next one raises a lock timeout, so a
// search that keeps meeting changes comes to an end.
void TIndexTree::CountRestart(int& restarts) const {
  if (++restarts <= storage::ChangeRestartLimit) return;
  const storage::TTableServices* table = File.Table;
  RaiseEngineError(KORVEL_LOCKTIMEOUT, "", "", table ? table->DatabaseName() : std::string(),
                   table ? table->TableName() : File.FileName);
}

void TIndexTree::RaiseKeyViolation() const {
  const storage::TTableServices* table = File.Table;
  RaiseEngineError(KORVEL_KEYVIOL, "", "", table ? table->DatabaseName() : std::string(),
                   table ? table->TableName() : File.FileName, "", Slot_ == 0 ? "Primary" : IndexName());
}

// ---------------------------------------------------------------------------------------------
// Pages

TPage* TIndexTree::Fetch(std::uint32_t number) {
  // Used by changes and whole-tree walks. It passes no cursor and knows no restart: a page that
  // cannot be had counts as corruption. The free flag is read before the release, because the page
  // must not be touched afterwards.
  bool changed = false;
  TPage* page = File.GetPage(nullptr, Slot_, number, false, changed);
  if (!page) Corrupt("page not available");
  if (page->Free || page->Format().KeySize != Keys_.KeySize()) {
    const bool free = page->Free;
    File.ReleasePage(page);
    Corrupt(free ? "free page in the tree" : "key size differs from the index");
  }
  return page;
}

TPage* TIndexTree::FetchLevelForSearch(std::uint32_t number, std::uint32_t depth) {
  // Testing the depth before the fetch ends a loop of child pointers after MaxTreeDepth pages.
  // Null tells the caller to start again at the root. A page that fails its check is released
  // before the error goes on, as no guard covers searches.
  if (depth > MaxTreeDepth) Corrupt("tree deeper than 64 levels");
  TPage* page = FetchForSearch(number);
  if (!page) return nullptr;
  try {
    CheckPage(*page, depth);
  } catch (...) {
    Release(page);
    throw;
  }
  return page;
}

TPage* TIndexTree::FetchForSearch(std::uint32_t number) {
  // Null with changed set is no error but the signal for a restart; null without it is corruption.
  bool changed = false;
  // Of a branch only the child followed is checked (ChildOf).
  TPage* page = File.GetPage(Cursor, Slot_, number, false, changed, false);
  if (!page) {
    if (changed) return nullptr;
    Corrupt("page not available");
  }
  if (page->Free || page->Format().KeySize != Keys_.KeySize()) {
    const bool free = page->Free;
    File.ReleasePage(page);
    Corrupt(free ? "free page in the tree" : "key size differs from the index");
  }
  return page;
}

// Takes over the caller's page. Both numbers are read first, then the page is released and the
// caller's pointer nulled, so an error from the range check leaves nothing held.
std::uint32_t TIndexTree::ChildOf(TPage*& page, std::uint32_t position) {
  const std::uint32_t child = page->Pointer(position);
  const std::uint32_t parent = page->PageNumber;
  Release(page);
  if (!File.ChildInFile(child, parent)) Corrupt("child page outside the file");
  return child;
}

void TIndexTree::Release(TPage*& page) {
  if (page) File.ReleasePage(page);
  page = nullptr;
}

// Depth 1 is the root, and root types are accepted there and nowhere else. A root leaf is the one
// page that may be empty: a branch without entries would give a descent no child to follow.
void TIndexTree::CheckPage(const TPage& page, std::uint32_t depth) const {
  if (depth > MaxTreeDepth) Corrupt("tree deeper than 64 levels");
  const bool root = depth == 1;
  switch (page.PageType) {
    case ptRootBranch:
    case ptRootLeaf:
      if (!root) Corrupt("root page below the root");
      break;
    case ptBranch:
    case ptLeaf:
      if (root) Corrupt("root page of the wrong type");
      break;
    default: Corrupt("page of the wrong type in the tree");
  }
  if (page.EntryCount < 0) Corrupt("negative entry count");
  if (page.EntryCount == 0 && (page.IsBranch() || !root)) Corrupt("empty page where entries are required");
}

// With separators 10, 20, 20, 30 and key 20 the plain search passes both 20s and returns child 2,
// the last that can hold the key. The strict one stops at the first 20 and returns child 0, whose
// end may still hold equal keys. A key below the first separator goes to child 0.
std::uint32_t TIndexTree::ChildPosition(const TPage& page, const std::uint8_t* key, std::size_t n,
                                        bool strict) const {
  // Binary search for the first entry above the key (at or above when strict); the child is
  // the one before it.
  std::uint32_t low = 0, high = std::uint32_t(page.EntryCount);
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const int c = Keys_.CompareKeys(page.Key(mid), key, n);
    if (c < 0 || (c == 0 && !strict)) low = mid + 1;
    else high = mid;
  }
  return low == 0 ? 0 : low - 1;
}

// In a leaf of 10, 20, 20, 30 the key 20 gives 1 when strict, the first equal entry, and 3
// otherwise, the place behind the equal ones. The result equals EntryCount when no entry lies
// beyond the key. With n shorter than the key, a prefix is compared.
std::uint32_t TIndexTree::LeafPosition(const TPage& page, const std::uint8_t* key, std::size_t n, bool strict) const {
  std::uint32_t low = 0, high = std::uint32_t(page.EntryCount);
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const int c = Keys_.CompareKeys(page.Key(mid), key, n);
    if (c < 0 || (c == 0 && !strict)) low = mid + 1;
    else high = mid;
  }
  return low;
}

std::uint32_t TIndexTree::CountOf(const TPage& page) const {
  if (page.IsLeaf()) return std::uint32_t(page.EntryCount);
  return CountBefore(page, std::uint32_t(page.EntryCount));
}

std::uint32_t TIndexTree::CountBefore(const TPage& page, std::uint32_t position) const {
  if (page.IsLeaf()) return position;
  // Summed in 64 bits, because damaged counts could add up to more than the 32 bits a count is
  // stored in.
  const std::uint64_t sum = page.CountsBefore(position);
  if (sum > 0xFFFFFFFFu) Corrupt("subtree counts overflow");
  return std::uint32_t(sum);
}

// A compressed leaf is limited by its serialised bytes, other pages by their number of entries.
// Inserts may take a page past the limit in memory; Split then has to bring it back.
bool TIndexTree::OverFull(const TPage& page) const {
  if (page.IsCompressedLeaf()) return page.SerialisedSize() > PageDataSize;
  return std::uint32_t(page.EntryCount) > page.FixedCapacity();
}

// ---------------------------------------------------------------------------------------------
// Searches

bool TIndexTree::FindExactKey(const std::uint8_t* key, std::uint32_t* pointer) {
  // The search that is not strict puts the candidate just before LeafPosition's result: the last
  // entry not above the key. A position of 0 means that the leaf holds nothing at or below the
  // key.
  const std::size_t n = Keys_.KeySize();
  int restarts = 0;
  for (;;) {
    std::uint32_t number = File.GetRootPage(Slot_);
    if (number == 0) return false;
    bool restart = false;
    for (std::uint32_t depth = 1;; ++depth) {
      TPage* page = FetchLevelForSearch(number, depth);
      if (!page) {
        restart = true;
        break;
      }
      if (page->IsLeaf()) {
        const std::uint32_t p = LeafPosition(*page, key, n, false);
        const bool found = p > 0 && Keys_.CompareKeys(page->Key(p - 1), key, n) == 0;
        if (found && pointer) *pointer = page->Pointer(p - 1);
        Release(page);
        return found;
      }
      number = ChildOf(page, ChildPosition(*page, key, n, false));
    }
    if (!restart) return false;
    CountRestart(restarts);
  }
}

bool TIndexTree::KeyExists(const std::uint8_t* key) {
  // Slot 31 and the text index are searched whatever their layout says about uniqueness. For other
  // indexes that are not unique the answer is false without reading a page, so false does not
  // prove the key absent.
  if (Slot_ == DeletedSlot || Slot_ == TextSlot || Keys_.Layout().Unique) return FindExactKey(key);
  return false;
}

// Finds the first entry at or above the key, or above it when after is set; length limits the
// comparison to a prefix. Past the last key the result is one beyond the last leaf's entries, with
// Found false. Ordinals count from 1: index 2 in a second leaf, behind a first leaf of 3 entries,
// is ordinal 6. Without counts the ordinal is 0.
TTreePosition TIndexTree::FindKeyPosition(const std::uint8_t* key, std::size_t length, bool after) {
  const std::size_t n = std::min(length, Keys_.KeySize());
  int restarts = 0;
  for (;;) {
    // Made anew in each round, so that a restart carries over nothing from the abandoned descent.
    TTreePosition result;
    std::uint32_t number = File.GetRootPage(Slot_);
    if (number == 0) {
      result.Ordinal = HasCounts() ? 1 : 0;
      return result;
    }
    std::uint64_t before = 0;
    // The leaf entries below the page descended to, as its parent counts them; unknown at the
    // root.
    std::uint64_t below = 0;
    bool belowKnown = false;
    bool restart = false;
    for (std::uint32_t depth = 1;; ++depth) {
      TPage* page = FetchLevelForSearch(number, depth);
      if (!page) {
        restart = true;
        break;
      }
      if (page->IsLeaf()) {
        const std::uint32_t p = LeafPosition(*page, key, n, !after);
        result.LeafPage = number;
        result.Index = p;
        before += p;
        const std::uint32_t count = std::uint32_t(page->EntryCount);
        const std::uint32_t next = page->NextPage;
        if (p < count) result.Found = Keys_.CompareKeys(page->Key(p), key, n) == 0;
        Release(page);
        // The strict descent may end in the leaf before the first equal key. The value of before
        // stays as it is: after 3 entries, ordinal 4 is both one past this leaf and the first
        // entry of the next.
        if (p == count && next != 0) {
          // All of this leaf is before the key: the position is the next leaf's first entry.
          TPage* following = FetchForSearch(next);
          if (!following) {
            restart = true;
            break;
          }
          if (!following->IsLeaf() || following->EntryCount <= 0) {
            Release(following);
            Corrupt("leaf chain leads to a page without entries");
          }
          result.LeafPage = next;
          result.Index = 0;
          result.Found = Keys_.CompareKeys(following->Key(0), key, n) == 0;
          Release(following);
        }
        if (before + 1 > 0xFFFFFFFFu) Corrupt("subtree counts overflow");
        result.Ordinal = HasCounts() ? std::uint32_t(before + 1) : 0;
        return result;
      }
      const std::uint32_t c = ChildPosition(*page, key, n, !after);
      if (HasCounts()) {
        // The counts before the child, or those from it on taken from the page's total when
        // they are fewer.
        const std::uint32_t count = std::uint32_t(page->EntryCount);
        // With ten children of 10 entries each, below is 100. For c = 8 the last two are summed to
        // 20 and 100 - 20 = 80 is added, instead of summing eight counts. The root has no parent
        // to give its total, so its counts are taken from the left.
        if (belowKnown && c > count / 2) {
          const std::uint64_t from = page->CountsBetween(c, count);
          if (from > below) {
            Release(page);
            Corrupt("subtree counts larger than the entry above them");
          }
          before += below - from;
        } else {
          before += CountBefore(*page, c);
        }
        below = page->SubtreeCount(c);
        belowKnown = true;
      }
      number = ChildOf(page, c);
    }
    if (!restart) return result;
    CountRestart(restarts);
  }
}

bool TIndexTree::KeyAtOrdinal(std::uint32_t ordinal, TTreePosition& position, std::uint8_t* key,
                              std::uint32_t* pointer) {
  // The reverse of FindKeyPosition's ordinal. An ordinal of 0, one past the last key, or an index
  // without counts gives false and leaves the outputs untouched.
  if (!HasCounts() || ordinal == 0) return false;
  int restarts = 0;
  for (;;) {
    std::uint32_t number = File.GetRootPage(Slot_);
    if (number == 0) return false;
    std::uint32_t left = ordinal - 1;  // entries to skip below the current page
    bool restart = false;
    for (std::uint32_t depth = 1;; ++depth) {
      TPage* page = FetchLevelForSearch(number, depth);
      if (!page) {
        restart = true;
        break;
      }
      const std::uint32_t count = std::uint32_t(page->EntryCount);
      if (page->IsLeaf()) {
        if (left >= count) {
          Release(page);
          // Only the root may be short of the ordinal: below it the counts promised the entry.
          if (depth == 1) return false;
          Corrupt("subtree count larger than its leaf");
        }
        position.LeafPage = number;
        position.Index = left;
        position.Ordinal = ordinal;
        position.Found = true;
        if (key) std::memcpy(key, page->Key(left), Keys_.KeySize());
        if (pointer) *pointer = page->Pointer(left);
        Release(page);
        return true;
      }
      // Ordinal 6 starts with left = 5; a first child of 3 entries leaves 2, which is below the
      // second child's 4, so the descent goes there and ends at index 2.
      std::uint32_t i = 0;
      while (i < count && left >= page->SubtreeCount(i)) left -= page->SubtreeCount(i++);
      if (i == count) {
        Release(page);
        if (depth == 1) return false;
        Corrupt("subtree counts smaller than the entry below");
      }
      number = ChildOf(page, i);
    }
    if (!restart) return false;
    CountRestart(restarts);
  }
}

std::uint32_t TIndexTree::KeyCount() {
  int restarts = 0;
  for (;;) {
    // Reads the root page alone: a leaf gives its own entries, a branch the sum of its children's
    // counts.
    const std::uint32_t number = File.GetRootPage(Slot_);
    if (number == 0) return 0;
    TPage* page = FetchForSearch(number);
    if (!page) {
      CountRestart(restarts);
      continue;
    }
    std::uint32_t count = 0;
    try {
      CheckPage(*page, 1);
      count = CountOf(*page);
    } catch (...) {
      Release(page);
      throw;
    }
    Release(page);
    return count;
  }
}

// ---------------------------------------------------------------------------------------------
// Changes

void TIndexTree::ReleasePath() {
  // Release passes over null, so levels already let go by FreeLevelPage do no harm here.
  for (std::uint32_t i = 0; i < Depth; ++i) Release(Path[i].Page);
  Depth = 0;
}

void TIndexTree::ReleaseSpares() {
  // Pages allocated for splits that did not happen go back to the free list.
  for (TPage* page : Spares) {
    File.FreePage(page);
    File.ReleasePage(page);
  }
  Spares.clear();
}

TPage* TIndexTree::TakeSpare() {
  // Moving the page to Pinned keeps it from ReleaseSpares, which would free a page that is now
  // part of the tree.
  if (Spares.empty()) Corrupt("split needs more pages than foreseen");
  TPage* page = Spares.back();
  Spares.pop_back();
  Pinned.push_back(page);
  return page;
}

// Notes each page with the position of the child followed, which counts, separators and splits use
// later; the leaf's position stays 0. A page enters Path before it is checked, so the caller's
// TPathGuard releases it when the check throws.
void TIndexTree::DescendForChange(const std::uint8_t* key) {
  const std::size_t n = Keys_.KeySize();
  std::uint32_t number = File.GetRootPage(Slot_);
  for (;;) {
    if (Depth == MaxTreeDepth) Corrupt("tree deeper than 64 levels");
    TPage* page = Fetch(number);
    Path[Depth++] = {page, 0};
    CheckPage(*page, Depth);
    if (page->IsLeaf()) return;
    const std::uint32_t c = ChildPosition(*page, key, n, false);
    Path[Depth - 1].Position = c;
    number = page->Pointer(c);
    if (number == page->PageNumber) Corrupt("branch entry pointing at its own page");
  }
}

// Carries a page's new first key upwards. A parent's own first key changes just when the page is
// its first child, so the walk ends at the first position other than 0. Bytes are compared because
// keys that compare equal may still differ, and a separator has to match exactly.
void TIndexTree::UpdateSeparators(std::uint32_t level) {
  const TPage* page = Path[level].Page;
  if (page->EntryCount <= 0) return;
  const std::uint8_t* first = page->Key(0);
  for (std::uint32_t j = level; j-- > 0;) {
    TPage* parent = Path[j].Page;
    const std::uint32_t position = Path[j].Position;
    if (std::memcmp(parent->Key(position), first, Keys_.KeySize()) != 0) parent->SetKey(position, first);
    if (position != 0) break;
  }
}

// Does not look for duplicates: an equal key goes behind those already there. The entry is put
// into the leaf first, then the pages for splits are reserved, and counts, separators and the
// split itself follow once nothing more has to be allocated.
void TIndexTree::InsertKey(const std::uint8_t* key, std::uint32_t pointer) {
  TPathGuard guard(*this);
  // The first key creates the tree. The header gets the root's number after the entry is in place.
  if (File.GetRootPage(Slot_) == 0) {
    bool changed = false;
    TPage* root = File.AllocatePage(nullptr, Slot_, changed);
    if (!root) Corrupt("page not available");
    Pinned.push_back(root);
    root->PageType = ptRootLeaf;
    root->InsertEntry(0, key, pointer);
    File.SetRootPage(Slot_, root->PageNumber);
    return;
  }

  DescendForChange(key);
  TPage* leaf = Path[Depth - 1].Page;
  const std::uint32_t p = LeafPosition(*leaf, key, Keys_.KeySize(), false);
  leaf->InsertEntry(p, key, pointer);

  if (OverFull(*leaf)) {
    // Every page the splits need, and every right neighbour whose link they change, is
    // taken before anything else changes; on failure the entry comes out again.
    try {
      // One page for each level that splits, and one more when the chain reaches the root. An
      // over-full leaf below a full parent, with room in the page above, needs 2; with three full
      // levels it is 4. A parent that can take one more entry ends the chain.
      std::uint32_t needed = 0;
      std::uint32_t level = Depth - 1;
      for (;;) {
        ++needed;
        const TPage* page = Path[level].Page;
        if (page->NextPage != 0) Pinned.push_back(Fetch(page->NextPage));
        if (level == 0) {
          ++needed;  // the new root
          break;
        }
        const TPage* parent = Path[level - 1].Page;
        if (std::uint32_t(parent->EntryCount) + 1 <= parent->FixedCapacity()) break;
        --level;
      }
      for (std::uint32_t i = 0; i < needed; ++i) {
        bool changed = false;
        TPage* page = File.AllocatePage(nullptr, Slot_, changed);
        if (!page) Corrupt("page not available");
        Spares.push_back(page);
      }
    } catch (...) {
      // Counts and separators are still untouched here, so taking out the entry is enough; the
      // guard frees the spares already allocated.
      leaf->DeleteEntry(p);
      throw;
    }
  }

  // The whole path is raised before the split, which then divides the count between two entries of
  // the parent. The totals further up are right already.
  if (HasCounts())
    for (std::uint32_t i = 0; i + 1 < Depth; ++i) {
      TPage* page = Path[i].Page;
      page->SetSubtreeCount(Path[i].Position, page->SubtreeCount(Path[i].Position) + 1);
    }
  // The descent follows the last separator not above the key, so position 0 is reached by a key
  // below every other key of the tree.
  if (p == 0) UpdateSeparators(Depth - 1);
  if (OverFull(*leaf)) Split(Depth - 1);
}

// Runs move in one shift of each page: entry by entry, a merge of two half-full pages moved
// every remaining entry once per entry moved.
void TIndexTree::MoveTailToFront(TPage& from, std::uint32_t count, TPage& to) {
  // Of 8 entries with a count of 3, entries 5 to 7 go in front of the other page's entries, in the
  // same order.
  const std::uint32_t first = std::uint32_t(from.EntryCount) - count;
  to.InsertEntries(0, from, first, count);
  from.DeleteEntries(first, count);
}

void TIndexTree::MoveHeadToEnd(TPage& from, std::uint32_t count, TPage& to) {
  to.InsertEntries(std::uint32_t(to.EntryCount), from, 0, count);
  from.DeleteEntries(0, count);
}

// Moves the upper part of a page to a new right neighbour and enters it in the parent, which may
// have to split in turn. Path is not changed, so Path[level - 1].Position still names the left
// half when the parent is updated.
void TIndexTree::Split(std::uint32_t level) {
  TPage* p = Path[level].Page;
  const bool wasRoot = p->PageType == ptRootBranch || p->PageType == ptRootLeaf;
  if (wasRoot && level != 0) {
    const storage::TTableServices* table = File.Table;
    RaiseEngineError(KORVEL_TABLEFULL, "", "", table ? table->DatabaseName() : std::string(),
                     table ? table->TableName() : File.FileName, "", IndexName());
  }
  const bool branch = p->IsBranch();
  const std::uint32_t n = std::uint32_t(p->EntryCount);
  TPage* q = TakeSpare();
  q->PageType = branch ? ptBranch : ptLeaf;
  // A root that splits moves down one level below a new root and has to give up its root type,
  // which CheckPage refuses there.
  p->PageType = branch ? ptBranch : ptLeaf;
  p->Modified = true;
  // The left page keeps the odd entry: 11 entries leave 6 and move 5.
  const std::uint32_t keep = n - n / 2;
  for (std::uint32_t i = keep; i < n; ++i)
    q->InsertEntry(std::uint32_t(q->EntryCount), p->Key(i), p->Pointer(i), p->SubtreeCount(i));
  while (std::uint32_t(p->EntryCount) > keep) p->DeleteEntry(std::uint32_t(p->EntryCount) - 1);
  // Compressed entries differ in size, so halves equal in number may not be equal in bytes.
  // Entries move over one at a time until the left page fits, then back until the right one does,
  // and each page keeps at least one.
  if (p->IsCompressedLeaf()) {
    while (p->SerialisedSize() > PageDataSize && p->EntryCount > 1) MoveTailToFront(*p, 1, *q);
    while (q->SerialisedSize() > PageDataSize && q->EntryCount > 1) MoveHeadToEnd(*q, 1, *p);
    if (p->SerialisedSize() > PageDataSize || q->SerialisedSize() > PageDataSize) Corrupt("entries fit no split");
  }

  q->NextPage = p->NextPage;
  if (p->NextPage != 0) {
    // InsertKey has normally pinned this neighbour before the split began; the fetch is for the
    // case that it is not among the pinned pages.
    auto it = std::find_if(Pinned.begin(), Pinned.end(), [&](TPage* x) { return x && x->PageNumber == p->NextPage; });
    TPage* next = it != Pinned.end() ? *it : nullptr;
    if (!next) {
      next = Fetch(p->NextPage);
      Pinned.push_back(next);
    }
    next->PrevPage = q->PageNumber;
    next->Modified = true;
  }
  p->NextPage = q->PageNumber;
  q->PrevPage = p->PageNumber;

  // Both halves become children of the new root. Path is not extended, because the change ends
  // here.
  if (wasRoot) {
    TPage* root = TakeSpare();
    root->PageType = ptRootBranch;
    root->InsertEntry(0, p->Key(0), p->PageNumber, CountOf(*p));
    root->InsertEntry(1, q->Key(0), q->PageNumber, CountOf(*q));
    File.SetRootPage(Slot_, root->PageNumber);
    return;
  }
  TPage* parent = Path[level - 1].Page;
  const std::uint32_t c = Path[level - 1].Position;
  // The two counts add up to what the parent held for the page before, so the levels above need no
  // correction.
  parent->SetSubtreeCount(c, CountOf(*p));
  parent->InsertEntry(c + 1, q->Key(0), q->PageNumber, CountOf(*q));
  if (OverFull(*parent)) Split(level - 1);
}

void TIndexTree::DeleteKey(const std::uint8_t* key) {
  TPathGuard guard(*this);
  // A missing key is corruption here, not a negative answer. A caller that may lack the key has to
  // ask FindExactKey first, as DeleteTextKeys does.
  if (File.GetRootPage(Slot_) == 0) Corrupt("key to delete not in the index");
  DescendForChange(key);
  TPage* leaf = Path[Depth - 1].Page;
  const std::size_t n = Keys_.KeySize();
  const std::uint32_t p = LeafPosition(*leaf, key, n, false);
  // The counts change only once the entry is known to be there.
  if (p == 0 || Keys_.CompareKeys(leaf->Key(p - 1), key, n) != 0) Corrupt("key to delete not in the index");
  // Lowered before the entry goes, so that merges in RemoveAt start from totals that are already
  // right above them.
  if (HasCounts())
    for (std::uint32_t i = 0; i + 1 < Depth; ++i) {
      TPage* page = Path[i].Page;
      const std::uint32_t count = page->SubtreeCount(Path[i].Position);
      if (count == 0) Corrupt("subtree count below its entries");
      page->SetSubtreeCount(Path[i].Position, count - 1);
    }
  RemoveAt(Depth - 1, p - 1);
}

void TIndexTree::DeleteExistingKey(const std::uint8_t* key) {
  // DeleteKey's own descent finds the entry and refuses a missing key before it changes
  // anything: a search first would only walk the same pages twice.
  DeleteKey(key);
}

// The old key is not put back when the insert fails. TIndexMaintenance therefore runs the two
// halves itself and notes each one.
void TIndexTree::ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::uint32_t pointer) {
  DeleteExistingKey(oldKey);
  InsertKey(newKey, pointer);
}

// Works up the tree in turn with Rebalance: a page merged away loses its entry in the parent
// through this method again. An emptied page has no first key to pass up and is left to Rebalance.
void TIndexTree::RemoveAt(std::uint32_t level, std::uint32_t position) {
  TPage* page = Path[level].Page;
  if (position >= std::uint32_t(page->EntryCount)) Corrupt("entry past the end of its page");
  page->DeleteEntry(position);
  if (page->EntryCount > 0 && position == 0) UpdateSeparators(level);
  Rebalance(level);
}

void TIndexTree::FreeLevelPage(std::uint32_t level) {
  // A reference into Path, so that Release nulls the pointer there and ReleasePath does not
  // release the page twice.
  TPage*& page = Path[level].Page;
  File.FreePage(page);
  Release(page);
}

// Fetches a neighbour under the same parent. Both pages must name each other, have the same type,
// and the sibling must hold entries, or moving entries would spread the damage. Pinned before the
// checks, it is released by the guard when they fail.
TPage* TIndexTree::FetchSibling(const TPage& page, std::uint32_t number, bool left) {
  if (number == 0 || number == page.PageNumber) Corrupt("missing sibling");
  TPage* sibling = Fetch(number);
  Pinned.push_back(sibling);
  const bool linked = left ? (page.PrevPage == number && sibling->NextPage == page.PageNumber)
                           : (page.NextPage == number && sibling->PrevPage == page.PageNumber);
  if (!linked || sibling->PageType != page.PageType || sibling->EntryCount <= 0)
    Corrupt("sibling not linked to its neighbour");
  return sibling;
}

void TIndexTree::CollapseRoot() {
  TPage* root = Path[0].Page;
  // An emptied root leaf takes the tree away altogether; a root number of 0 is what searches and
  // InsertKey take as an empty index.
  if (root->IsLeaf()) {
    if (root->EntryCount == 0) {
      FreeLevelPage(0);
      File.SetRootPage(Slot_, 0);
    }
    return;
  }
  if (root->EntryCount == 0) Corrupt("empty root branch");
  // A root branch with one entry gives way to its only child.
  for (std::uint32_t depth = 1; Path[0].Page->IsBranch() && Path[0].Page->EntryCount == 1; ++depth) {
    if (depth > MaxTreeDepth) Corrupt("tree deeper than 64 levels");
    // The child is fetched and checked before the old root is freed. The loop goes on because the
    // child may itself be a branch with a single entry.
    const std::uint32_t childNumber = Path[0].Page->Pointer(0);
    if (childNumber == Path[0].Page->PageNumber) Corrupt("branch entry pointing at its own page");
    TPage* child = Fetch(childNumber);
    if ((child->PageType != ptBranch && child->PageType != ptLeaf) || child->EntryCount <= 0) {
      Release(child);
      Corrupt("child of the root of the wrong type");
    }
    FreeLevelPage(0);
    // At depth 1 CheckPage accepts root types alone, so the child has to change its type along
    // with its place.
    child->PageType = child->IsLeaf() ? ptRootLeaf : ptRootBranch;
    child->PrevPage = 0;
    child->NextPage = 0;
    child->Modified = true;
    File.SetRootPage(Slot_, child->PageNumber);
    Path[0].Page = child;
  }
}

void TIndexTree::Rebalance(std::uint32_t level) {
  if (level == 0) return CollapseRoot();
  TPage* page = Path[level].Page;
  TPage* parent = Path[level - 1].Page;
  const std::uint32_t c = Path[level - 1].Position;
  const std::uint32_t parentCount = std::uint32_t(parent->EntryCount);
  // Entry c must lead to this page, or the counts and separators below would be written to the
  // wrong child.
  if (c >= parentCount || parent->Pointer(c) != page->PageNumber) Corrupt("broken parent path");

  // Compressed leaves are neither merged nor evened out: one stays however few entries it has and
  // goes when it is empty. Its neighbours are linked past it before the page is freed and the
  // parent's entry removed.
  if (page->IsCompressedLeaf()) {
    if (page->EntryCount > 0) return;
    if (page->PrevPage != 0) {
      TPage* prev = Fetch(page->PrevPage);
      Pinned.push_back(prev);
      prev->NextPage = page->NextPage;
      prev->Modified = true;
    }
    if (page->NextPage != 0) {
      TPage* next = Fetch(page->NextPage);
      Pinned.push_back(next);
      next->PrevPage = page->PrevPage;
      next->Modified = true;
    }
    FreeLevelPage(level);
    return RemoveAt(level - 1, c);
  }

  // With room for 10 entries a page of 5 or more stays as it is; one of 4 is merged or topped up.
  const std::uint32_t m = page->FixedCapacity();
  const std::uint32_t count = std::uint32_t(page->EntryCount);
  if (count >= m / 2) return;

  // The left neighbour is used wherever there is one, the right one just for the first child. A
  // child that is both first and last has no sibling under its parent.
  if (c + 1 == parentCount || c > 0) {
    if (c == 0) Corrupt("missing sibling");
    TPage* left = FetchSibling(*page, parent->Pointer(c - 1), true);
    const std::uint32_t leftCount = std::uint32_t(left->EntryCount);
    // With room for 10, 5 + 4 entries merge into 9, while a sum of 10 is shared out instead. The
    // left page keeps its first key, so its separator stands and its count alone changes.
    if (leftCount + count < m) {
      MoveHeadToEnd(*page, count, *left);
      left->NextPage = page->NextPage;
      left->Modified = true;
      if (page->NextPage != 0) {
        TPage* next = Fetch(page->NextPage);
        Pinned.push_back(next);
        next->PrevPage = left->PageNumber;
        next->Modified = true;
      }
      parent->SetSubtreeCount(c - 1, CountOf(*left));
      FreeLevelPage(level);
      return RemoveAt(level - 1, c);
    }
    // With 7 and 4 entries keep is 6, so one entry moves and the pages hold 6 and 5. This page
    // gets a new first key, but since c is above 0 the change stops at the parent.
    const std::uint32_t keep = (leftCount + count + 1) / 2;
    if (leftCount > keep) MoveTailToFront(*left, leftCount - keep, *page);
    else MoveHeadToEnd(*page, keep - leftCount, *left);
    parent->SetKey(c, page->Key(0));
    parent->SetSubtreeCount(c - 1, CountOf(*left));
    parent->SetSubtreeCount(c, CountOf(*page));
    return;
  }

  TPage* right = FetchSibling(*page, parent->Pointer(c + 1), false);
  const std::uint32_t rightCount = std::uint32_t(right->EntryCount);
  // Here c is 0. The right page takes over the entries and with them this page's first key, so its
  // separator is rewritten. RemoveAt then deletes position 0 of the parent and passes the new
  // first key further up.
  if (count + rightCount < m) {
    MoveTailToFront(*page, count, *right);
    right->PrevPage = page->PrevPage;
    right->Modified = true;
    if (page->PrevPage != 0) {
      TPage* prev = Fetch(page->PrevPage);
      Pinned.push_back(prev);
      prev->NextPage = right->PageNumber;
      prev->Modified = true;
    }
    parent->SetKey(c + 1, right->Key(0));
    parent->SetSubtreeCount(c + 1, CountOf(*right));
    FreeLevelPage(level);
    return RemoveAt(level - 1, c);
  }
  // With 4 and 7 entries keep is 5: one entry comes over, and the pages hold 5 and 6.
  const std::uint32_t keep = (count + rightCount) / 2;
  MoveHeadToEnd(*right, keep - count, *page);
  parent->SetSubtreeCount(c, CountOf(*page));
  parent->SetKey(c + 1, right->Key(0));
  parent->SetSubtreeCount(c + 1, CountOf(*right));
  // Only a page that had run empty gets a new first key here.
  UpdateSeparators(level);
}

// ---------------------------------------------------------------------------------------------
// Whole trees

void TIndexTree::FreeAllPages() {
  const std::uint32_t root = File.GetRootPage(Slot_);
  if (root == 0) return;
  // Each page is visited once: a page reached twice (a loop or a shared child) would
  // otherwise go onto the free list twice.
  std::vector<bool> seen(File.NextPageNumber(), false);
  // Children are freed before their parent. Their numbers are copied out and the page is released
  // before the recursion, so no page is held while deeper ones are visited; it is fetched again to
  // be freed. The size of seen also rejects page numbers beyond the file.
  std::function<void(std::uint32_t, std::uint32_t)> free = [&](std::uint32_t number, std::uint32_t depth) {
    if (depth > MaxTreeDepth) Corrupt("tree deeper than 64 levels");
    if (number >= seen.size() || seen[number]) Corrupt("page reached twice in the tree");
    seen[number] = true;
    std::vector<std::uint32_t> children;
    {
      TPage* page = Fetch(number);
      try {
        CheckPage(*page, depth);
      } catch (...) {
        Release(page);
        throw;
      }
      if (page->IsBranch())
        for (std::int32_t i = 0; i < page->EntryCount; ++i) children.push_back(page->Pointer(std::uint32_t(i)));
      Release(page);
    }
    for (std::uint32_t child : children) free(child, depth + 1);
    TPage* page = Fetch(number);
    File.FreePage(page);
    Release(page);
  };
  free(root, 1);
  // With the root number cleared the index is empty, and the next InsertKey starts a new tree.
  File.SetRootPage(Slot_, 0);
}

// Walks the tree depth first from left to right, so visit receives the entries in key order. The
// first broken rule raises an error; otherwise the shape is returned, left at its defaults for an
// index without a root.
TTreeShape TIndexTree::CheckTree(const std::function<void(const std::uint8_t*, std::uint32_t)>& visit) {
  TTreeShape shape;
  const std::uint32_t root = File.GetRootPage(Slot_);
  if (root == 0) return shape;
  const std::size_t k = Keys_.KeySize();
  std::vector<bool> seen(File.NextPageNumber(), false);
  std::vector<std::uint32_t> lastOfLevel(MaxTreeDepth + 1, 0);  // the page met last on each level
  std::vector<std::uint8_t> previousKey(k);
  bool havePrevious = false;
  std::uint32_t leafDepth = 0;

  // Returns the leaf entries below the page; `first` receives its first key.
  std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::vector<std::uint8_t>&)> walk =
      [&](std::uint32_t number, std::uint32_t depth, std::vector<std::uint8_t>& first) -> std::uint32_t {
    if (depth > MaxTreeDepth) Corrupt("tree deeper than 64 levels");
    if (number == 0 || number >= seen.size() || seen[number]) Corrupt("page reached twice in the tree");
    seen[number] = true;
    ++shape.Pages;
    shape.Depth = std::max(shape.Depth, depth);
    TPage* page = Fetch(number);
    // Releases the page on a return or an exception. After the explicit release below, page is
    // null and this does nothing.
    struct TRelease {
      TIndexTree& Tree;
      TPage*& Page;
      ~TRelease() { Tree.Release(Page); }
    } release{*this, page};
    CheckPage(*page, depth);
    // The entry for a level is 0 until its first page is met, so that page must have no previous
    // page.
    if (page->PrevPage != lastOfLevel[depth]) Corrupt("previous link differs from the page before");
    if (lastOfLevel[depth] != 0) {
      TPage* before = Fetch(lastOfLevel[depth]);
      const bool linked = before->NextPage == number;
      Release(before);
      if (!linked) Corrupt("next link differs from the page after");
    }
    lastOfLevel[depth] = number;
    if (OverFull(*page)) Corrupt("over-full page");
    const std::uint32_t count = std::uint32_t(page->EntryCount);
    std::memcpy(first.data(), page->Key(0), k);
    if (page->IsLeaf()) {
      if (leafDepth == 0) leafDepth = depth;
      if (depth != leafDepth) Corrupt("leaves at different depths");
      for (std::uint32_t i = 0; i < count; ++i) {
        // Equal neighbours are accepted and a falling key is not. As previousKey lives outside the
        // walk, the order is checked from one leaf to the next as well.
        if (havePrevious && Keys_.CompareKeys(previousKey.data(), page->Key(i), k) > 0) Corrupt("keys out of order");
        std::memcpy(previousKey.data(), page->Key(i), k);
        havePrevious = true;
        if (visit) visit(page->Key(i), page->Pointer(i));
      }
      shape.Entries += count;
      return count;
    }
    // The entries are copied out: the walk below may recycle this page's object.
    std::vector<std::uint8_t> keys(std::size_t(count) * k);
    std::vector<std::uint32_t> children(count), counts(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(keys.data() + std::size_t(i) * k, page->Key(i), k);
      children[i] = page->Pointer(i);
      counts[i] = page->SubtreeCount(i);
    }
    Release(page);
    std::uint64_t total = 0;
    std::vector<std::uint8_t> childFirst(k);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The call overwrites childFirst with the child's first key, which must match the separator
      // in bytes, a stricter test than CompareKeys.
      const std::uint32_t below = walk(children[i], depth + 1, childFirst);
      if (std::memcmp(childFirst.data(), keys.data() + std::size_t(i) * k, k) != 0)
        Corrupt("separator differs from the first key below");
      if (HasCounts() && counts[i] != below) Corrupt("subtree count differs from the leaf entries below");
      total += below;
    }
    if (total > 0xFFFFFFFFu) Corrupt("subtree counts overflow");
    return std::uint32_t(total);
  };
  std::vector<std::uint8_t> first(k);
  walk(root, 1, first);
  // A page's next link was checked when the walk met its follower. The last page of a level has
  // none, so its link is checked here.
  for (std::uint32_t depth = 1; depth <= shape.Depth; ++depth) {
    if (lastOfLevel[depth] == 0) continue;
    TPage* last = Fetch(lastOfLevel[depth]);
    const bool end = last->NextPage == 0;
    Release(last);
    if (!end) Corrupt("last page of a level links further");
  }
  return shape;
}

}  // namespace korvel::index
