#pragma once
// One 4096-byte page of an index file, held in memory in expanded form.
//
// Page on disk (little-endian):
//
//   Offset  Size  Field
//   0       1     page type: 0 root branch, 1 branch, 2 leaf, 3 root that is the only leaf,
//                 4 data page (the entry area is raw data of an auxiliary chain)
//   1       2     entry count (signed 16-bit); 0 for a free page
//   3       4     previous page on the same tree level (0 = none)
//   7       4     next page on the same level; of a free page: the next free page of the
//                 same list; of a data page: the next page of the chain
//   11      2     bytes used by the entries (compressed leaf pages only; 0 otherwise)
//   13      4083  entries, packed from offset 13; the rest is zero
//
// Entries (k = the index's key size; pointer = child page in a branch, record number in a leaf):
//
//   branch, slots 0..31    key (k) . child (4) . subtree count (4)   at most 4083 / (k + 8)
//   branch, slot 32        key (k) . child (4)                       at most 4083 / (k + 4)
//   leaf, compression 0    key (k) . record (4)                      at most 4083 / (k + 4)
//   leaf, compression 1    p (1) . key[p..k) . record (4)                   k - p + 5 bytes
//   leaf, compression 2    t (1) . key without t trailing zeros . record    k - t + 5 bytes
//   leaf, compression 3    p (1) . t (1) . key[p..k) without t zeros . rec  k - p - t + 6 bytes
//
// p: leading bytes shared with the previous key on the page (0 for the first), at most 254.
// t: zero bytes at the end of the key, at most 254, never inside the p leading bytes. In a
// non-unique index the last 4 key bytes (the row suffix) are never dropped: the zero run is
// counted just before them, and in mode 3 t is 0 when fewer than 5 bytes remain after p.
//
// In memory each entry takes a fixed stride of k + 10 bytes:
//   key (k) . pointer (4) . subtree count (4; 1 for leaf entries) . p (1) . t (1)
// All changes work on that form; compression happens only on writing.
//
// A page just read is not expanded at once: most pages a search reads are looked at in a
// handful of entries. Its fixed-size entries are read where they lie in the disk form; the
// entries of a compressed leaf are expanded in order, as far as the furthest entry asked for.
// The first change (or a write) expands the rest. Reading checks the whole page, so a page
// that was taken never turns out malformed later.

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/values/byte_order.h"
#include "engine/storage/object_cache.h"

namespace korvel::index {

class TIndexFile;

inline constexpr std::uint32_t PageSize = 4096;
inline constexpr std::uint32_t PageHeaderSize = 13;
inline constexpr std::uint32_t PageDataSize = PageSize - PageHeaderSize;  // 4083

inline constexpr std::uint32_t PageTypeOffset = 0;
inline constexpr std::uint32_t PageEntryCountOffset = 1;
inline constexpr std::uint32_t PagePrevOffset = 3;
inline constexpr std::uint32_t PageNextOffset = 7;
inline constexpr std::uint32_t PageBytesUsedOffset = 11;
inline constexpr std::uint32_t PageEntriesOffset = 13;

enum TPageType : std::uint8_t {
  ptRootBranch = 0,
  ptBranch = 1,
  ptLeaf = 2,
  ptRootLeaf = 3,
  ptData = 4,
};

enum TCompression : std::uint8_t {
  cmNone = 0,
  cmDuplicate = 1,  // leading bytes shared with the previous key
  cmTrailing = 2,   // trailing zero bytes
  cmBoth = 3,
};

inline constexpr std::uint32_t MaxKeySize = 522;
inline constexpr std::uint32_t MaxCompressedRun = 254;   // the largest p and t
inline constexpr std::uint32_t RowSuffixSize = 4;        // non-unique keys end in it
inline constexpr std::uint32_t EntryPointerSize = 4;
inline constexpr std::uint32_t EntryCountSize = 4;
//! Expanded stride beyond the key: pointer, subtree count, p, t.
inline constexpr std::uint32_t ExpandedExtraSize = 10;
//! The text index's branch entries carry no subtree count.
inline constexpr std::uint8_t TextIndexSlot = 32;
//! The smallest compressed leaf entry is 5 bytes, so no page holds more entries than this.
inline constexpr std::uint32_t MaxEntriesPerPage = PageDataSize / 5;

//! What decoding and encoding need to know of a page's index.
struct TPageFormat {
  std::uint16_t KeySize = 0;
  bool Unique = true;
  std::uint8_t Compression = cmNone;
  bool BranchCounts = true;  // false for the text index (slot 32)

  //! True when the codec can work with this format (key size 1..522, compression 0..3).
  bool IsValid() const { return KeySize >= 1 && KeySize <= MaxKeySize && Compression <= cmBoth; }
};

inline bool IsBranchType(std::uint8_t type) { return type == ptRootBranch || type == ptBranch; }
inline bool IsLeafType(std::uint8_t type) { return type == ptLeaf || type == ptRootLeaf; }

//! The pin count, modified mark and recency links are the page cache's (object_cache.h); a
//! page is "in use" while pinned.
class TPage : public storage::TCachedObject<TPage> {
public:
  TPage() = default;
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  //! Takes the page's index format (copied from its descriptor) and makes the page empty.
  void SetFormat(const TPageFormat& format);
  const TPageFormat& Format() const { return Format_; }
  //! Clears header fields, entries, the modified mark and the number; the format stays.
  void Reset();
  //! Type 0, no entries, no links, not free; the number and format stay.
  void Empty();

  //! Takes the 4096 bytes of a page (their entries are expanded when first looked at); without
  //! `entries` only the header is taken. Returns false (leaving the page empty) when the bytes
  //! cannot be a page of this format.
  bool Decode(const std::uint8_t* source, bool entries = true);
  //! Where a read may put the 4096 bytes that DecodeRead then takes in place, without a copy.
  std::uint8_t* ReadTarget();
  bool DecodeRead(bool entries = true);
  //! Writes the 4096-byte disk form. Returns false when the entries do not fit in 4083 bytes
  //! (or the count is not what a page of its kind may hold).
  bool Encode(std::uint8_t* target) const;

  std::uint32_t Stride() const { return Format_.KeySize + ExpandedExtraSize; }
  bool IsBranch() const { return IsBranchType(PageType); }
  bool IsLeaf() const { return IsLeafType(PageType); }
  bool IsData() const { return PageType == ptData; }
  //! Leaf pages of an index with duplicate or trailing compression.
  bool IsCompressedLeaf() const { return IsLeaf() && Format_.Compression != cmNone; }
  //! The largest entry count that fits, for pages whose entries have a fixed size.
  std::uint32_t FixedCapacity() const;

  //! Entry `index` in expanded form; expands the whole page first when it is not yet.
  std::uint8_t* Entry(std::uint32_t index) {
    Expand();
    return Entries.data() + std::size_t(index) * Stride();
  }
  const std::uint8_t* Entry(std::uint32_t index) const {
    Expand();
    return Entries.data() + std::size_t(index) * Stride();
  }
  //! The key of entry `index` (KeySize bytes, followed by its 4-byte pointer). REQUIRES: index
  //! < EntryCount. Valid until the page changes: expanding further entries of a compressed
  //! leaf never moves those already expanded.
  const std::uint8_t* Key(std::uint32_t index) const {
    if (index >= Decoded_) [[unlikely]]
      DecodeThrough(index);
    return Entries.data() + Base_ + std::size_t(index) * KeyStride_;
  }
  std::uint32_t Pointer(std::uint32_t index) const {
    return storage::LoadLE<std::uint32_t>(Key(index) + Format_.KeySize);
  }
  std::uint32_t SubtreeCount(std::uint32_t index) const {
    if (Form_ == TForm::Stored && !StoredCounts_) return StoredCount_;
    return storage::LoadLE<std::uint32_t>(Key(index) + Format_.KeySize + 4);
  }
  std::uint8_t DuplicateBytes(std::uint32_t index) const {
    return Form_ == TForm::Stored ? 0 : Key(index)[Format_.KeySize + 8];
  }
  std::uint8_t TrailingBytes(std::uint32_t index) const {
    return Form_ == TForm::Stored ? 0 : Key(index)[Format_.KeySize + 9];
  }
  //! The sum of the subtree counts of entries 0..position - 1.
  std::uint64_t CountsBefore(std::uint32_t position) const { return CountsBetween(0, position); }
  //! The sum of the subtree counts of entries first..last - 1.
  std::uint64_t CountsBetween(std::uint32_t first, std::uint32_t last) const;
  //! Whether every pointer is a page number below `limit`, other than 0 and `self` (the check of
  //! a branch just read).
  bool PointersBelow(std::uint32_t limit, std::uint32_t self) const;
  //! Whether every entry is in expanded form (for tests).
  bool IsExpanded() const { return Form_ == TForm::Expanded; }
  //! Brings every entry into expanded form; nothing when it is already.
  void Expand() const {
    if (Form_ != TForm::Expanded) [[unlikely]]
      ExpandStored();
  }

  //! REQUIRES: index <= EntryCount and the key has KeySize bytes. Marks the page modified.
  void InsertEntry(std::uint32_t index, const std::uint8_t* key, std::uint32_t pointer, std::uint32_t count = 1);
  //! Inserts entries first..first + count - 1 of `source` (a page of the same format and kind)
  //! before entry `index` in one shift, as many InsertEntry calls would.
  void InsertEntries(std::uint32_t index, const TPage& source, std::uint32_t first, std::uint32_t count);
  //! REQUIRES: index < EntryCount. Marks the page modified.
  void DeleteEntry(std::uint32_t index);
  //! Deletes entries first..first + count - 1 in one shift, as many DeleteEntry(first) would.
  //! REQUIRES: first + count <= EntryCount.
  void DeleteEntries(std::uint32_t first, std::uint32_t count);
  void SetKey(std::uint32_t index, const std::uint8_t* key);
  void SetPointer(std::uint32_t index, std::uint32_t pointer);
  void SetSubtreeCount(std::uint32_t index, std::uint32_t count);
  //! Recomputes p, t and BytesUsed of the whole page (after bulk edits of the expanded form).
  void RecomputeCompression();
  //! The disk size of the entries: BytesUsed for a compressed leaf, count × fixed size else.
  std::uint32_t SerialisedSize() const;

  //! Data pages: the 4083 raw bytes.
  std::uint8_t* Data() { return Entries.data(); }
  const std::uint8_t* Data() const { return Entries.data(); }
  //! Makes the page a data page with zeroed raw bytes.
  void MakeDataPage();

  TIndexFile* Owner = nullptr;
  std::uint32_t PageNumber = 0;
  std::uint8_t Slot = 0;
  //! A branch read for a search whose children have not all been checked (see GetPage).
  bool ChildrenUnchecked = false;

  std::uint8_t PageType = ptRootBranch;
  std::int32_t EntryCount = 0;
  std::uint32_t PrevPage = 0;
  std::uint32_t NextPage = 0;
  std::uint16_t BytesUsed = 0;
  bool Free = false;

private:
  //! Where the entries are: all expanded; fixed-size entries as on disk (key . pointer
  //! [. count], StoredSize_ bytes each); or a compressed leaf expanded up to Decoded_, the
  //! rest still in its disk form after the expanded area.
  enum class TForm : std::uint8_t { Expanded, Stored, Partial };

  //! Grows the expanded buffer to hold `count` entries; never shrinks it.
  void Reserve(std::uint32_t count) const;
  void ReserveBytes(std::size_t bytes) const;
  void ExpandStored() const;
  //! Expands the entries of a partly read compressed leaf up to and including `index`.
  void DecodeThrough(std::uint32_t index) const;
  //! The expanded form, without the entries read lazily.
  void SetExpandedForm() const;
  //! p and t of entry `index` from the keys in place; adjusts BytesUsed.
  void RecomputeEntry(std::uint32_t index);
  std::uint32_t EntrySize(std::uint32_t p, std::uint32_t t) const;
  //! `inPlace`: the source is the page's own buffer (ReadTarget).
  bool DecodeFrom(const std::uint8_t* source, bool entries, bool inPlace);
  bool DecodeFixed(const std::uint8_t* source, bool inPlace);
  bool DecodeCompressed(const std::uint8_t* source, bool inPlace);

  TPageFormat Format_;
  mutable std::vector<std::uint8_t> Entries;
  mutable TForm Form_ = TForm::Expanded;
  //! Entries below it are where Key() finds them; all of them unless the form is Partial.
  mutable std::uint32_t Decoded_ = 0xFFFFFFFFu;
  //! Bytes from one entry's key to the next in Entries: Stride(), or StoredSize_ when Stored.
  mutable std::uint32_t KeyStride_ = 0;
  //! Where entry 0 starts in Entries: 0, or the page header's size when the stored entries were
  //! read in place.
  mutable std::uint32_t Base_ = 0;
  // Stored form: the disk entry size, whether it holds a subtree count, and else the count.
  std::uint32_t StoredSize_ = 0;
  bool StoredCounts_ = false;
  std::uint32_t StoredCount_ = 0;
  // Partial form: the offset in Entries of the next disk entry to expand.
  mutable std::uint32_t StoredAt_ = 0;
};

}  // namespace korvel::index
