#pragma once
// The index file (.IDX) of a table: a 4096-byte header, then 4096-byte pages holding every
// index of the table as a B+-tree. Page n (n >= 1) is at n × 4096; 0 means no page.
//
// Header (little-endian):
//
//   Offset  Size      Field
//   0       4         change counter (signed); raised by one every time the header is written
//   4       4         reserved, 0
//   8       1         version, always 5
//   9       4         next page number (signed): what the next appended page gets; 1 when
//                     the file has no pages, so the file holds (value - 1) pages
//   13      1         number of secondary indexes (0 to 30)
//   14      33 × 120  index descriptors of slots 0..32 (slot s at 14 + 120 × s;
//                     see index_descriptor.h)
//   3974    4         live record count of the table (signed)
//   3978    1         no-primary-key flag: 1 when slot 0 has no fields
//   3979    1         the writer's modified flag when it wrote; ignored when read
//   3980    116       reserved, 0
//
// Slots: 0 primary; 1..30 secondary indexes in order of creation; 31 "Sys Deleted" (one entry
// per record slot: deleted flag + auto-increment value, key size 5, no compression); 32
// "Sys Text" (the word index, key size 68, both compressions, its auxiliary chain holds the
// text-index settings). Cursors use the slot numbers; 255 is natural order.
//
// An encrypted table stores the header and each page scrambled with the data seeds, one run
// each.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/page.h"
#include "engine/storage/file_handler.h"
#include "engine/values/field_definition.h"
#include "engine/storage/number_table.h"
#include "engine/storage/object_cache.h"
#include "engine/values/text_settings.h"

namespace korvel::index {

inline constexpr std::size_t IndexHeaderSize = 4096;
inline constexpr std::size_t HdrChangeCounterOffset = 0;
inline constexpr std::size_t HdrReserved4Offset = 4;
inline constexpr std::size_t HdrVersionOffset = 8;
inline constexpr std::size_t HdrNextPageOffset = 9;
inline constexpr std::size_t HdrSecondaryCountOffset = 13;
inline constexpr std::size_t HdrDescriptorsOffset = 14;
inline constexpr std::size_t IndexSlotCount = 33;
inline constexpr std::size_t HdrRecordCountOffset = 3974;
inline constexpr std::size_t HdrNoPrimaryKeyOffset = 3978;
inline constexpr std::size_t HdrModifiedFlagOffset = 3979;
inline constexpr std::size_t HdrReservedOffset = 3980;
inline constexpr std::size_t HdrReservedSize = 116;
static_assert(HdrDescriptorsOffset + IndexSlotCount * IndexDescriptorSize == HdrRecordCountOffset);
static_assert(HdrReservedOffset + HdrReservedSize == IndexHeaderSize);

inline constexpr std::uint8_t IndexFileVersion = 5;

inline constexpr std::uint8_t PrimarySlot = 0;
inline constexpr std::uint8_t MaxSecondaryIndexes = 30;
inline constexpr std::uint8_t DeletedSlot = 31;
inline constexpr std::uint8_t TextSlot = TextIndexSlot;  // 32
inline constexpr std::uint8_t NaturalOrder = 255;
inline constexpr const char* DeletedIndexName = "Sys Deleted";
inline constexpr std::uint16_t DeletedKeySize = 5;
inline constexpr const char* TextIndexName = "Sys Text";
inline constexpr std::uint16_t TextKeySize = 68;

//! Appending stops before the file would pass either limit (KORVEL_TABLEFULL).
inline constexpr std::uint32_t MaxPageNumber = 2'000'000'000;
inline constexpr std::uint64_t MaxIndexFileBytes = 4'000'000'000;

//! The page cache of a slot holds MaxIndexBufferBytes / this many pages.
inline constexpr std::uint32_t PageCacheUnitBytes = 8192;
inline constexpr std::uint32_t PageCacheGrowth = 4;

//! What the index file needs to know of one table field (1-based field number = position + 1).
//! A minimal stand-in for the data file's field descriptor.
struct TIndexFieldInfo {
  std::uint8_t FieldType = 0;
  std::uint8_t SubType = 0;
  std::uint16_t StoredSize = 0;
};

inline constexpr std::uint8_t FieldTypeString = storage::fldString;
inline constexpr std::uint8_t FieldTypeBlob = storage::fldBlob;
inline constexpr std::uint8_t FieldTypeBCD = storage::fldBCD;
inline constexpr std::uint8_t SubTypeMemo = storage::fldstMemo;
inline constexpr std::uint16_t BCDKeyBytes = 8;

//! Key bytes of a field: its stored size, 8 for a BCD field.
inline std::uint16_t FieldKeySize(const TIndexFieldInfo& field) {
  return field.FieldType == FieldTypeBCD ? BCDKeyBytes : field.StoredSize;
}

class TIndexFile;

//! What the page cache needs of its index file. One group per index slot: each slot has its own
//! recency list and limit; page numbers are unique across the file.
struct TPageCachePolicy {
  using Owner = TIndexFile;
  static constexpr auto Number = &TPage::PageNumber;
  //! The two most recent pages of a slot are looked at before the table; 4 spare page objects
  //! keep their expanded buffers, so that reading the next page needs no allocation.
  static constexpr storage::TCacheTuning Tuning{.RecentProbes = 2, .Growth = PageCacheGrowth, .MaxPooled = 4};
  static constexpr std::size_t Groups = IndexSlotCount;

  static std::size_t GroupOf(const TPage& page) { return page.Slot; }
  //! Every descent passes the root and most pass the branches: leaves make room first.
  static int Rank(const TPage& page) { return page.PageType == ptRootBranch ? 2 : page.IsBranch() ? 1 : 0; }
  static std::unique_ptr<TPage> Make(TIndexFile& /*file*/) { return std::make_unique<TPage>(); }
  //! Under the write lock modified pages stay in memory until the operation ends.
  static bool MayFlushForRoom(const TIndexFile& file);
  //! Serialises the run into one buffer and writes it; KORVEL_INDEXCORRUPT when a page does
  //! not fit its 4096 bytes.
  static void WriteRun(TIndexFile& file, std::span<TPage* const> run);
  [[noreturn]] static void RaiseCorrupt(const TIndexFile& file);
};

using TPageCache = storage::TObjectCache<TPage, TPageCachePolicy>;

class TIndexFile : public storage::TFileHandler {
public:
  explicit TIndexFile(storage::TTableServices* table = nullptr);
  ~TIndexFile() override;

  //! Creates the file and initialises the header image (marked modified, not yet written).
  void CreateIndexFile();
  //! Opens the file and reads its header.
  void OpenIndexFile();
  //! Opens the file; when it does not exist, creates it anew and writes its header. Returns
  //! true when the file was recreated (its index definitions are then lost).
  bool OpenOrRecreateIndexFile();
  //! Drops all cached pages and closes the file.
  void CloseIndexFile();

  //! Reads (and descrambles) the header into the image; clears the modified flag.
  void ReadHeader();
  //! Reads the header; when its change counter differs from the image's, takes it and returns
  //! true. The caller discards the cached pages then.
  bool RereadHeaderIfChanged();
  //! Takes 4096 header bytes read elsewhere (plain), checked as a read header is.
  void TakeHeaderImage(const std::uint8_t* bytes);
  //! When modified or forced: raises the change counter and writes the image.
  void WriteHeader(bool force = false);
  //! The full header check of the first cursor; `fields` are the table's fields in order.
  void VerifyHeader(std::span<const TIndexFieldInfo> fields) const;
  //! KORVEL_OLDVERSION unless the version byte is 5.
  void CheckVersion() const;

  //! The page `pageNumber` of index `slot`, marked in use. `fresh`: its entries are not wanted.
  //! Returns null with `tableChanged` set when another writer's change was found on a cache
  //! miss (the caller restarts from the root). `cursor` may be null: no re-synchronisation.
  //! A branch's children must lie in the file; `checkChildren` false leaves that to a caller
  //! that checks each child it follows (ChildInFile), and the next fetch that does not checks
  //! the whole page then.
  TPage* GetPage(storage::TCursorServices* cursor, std::uint8_t slot, std::uint32_t pageNumber, bool fresh,
                 bool& tableChanged, bool checkChildren = true);
  //! Whether `child`, taken from branch page `parent`, may be followed: a page of the file
  //! other than the parent.
  bool ChildInFile(std::uint32_t child, std::uint32_t parent) const {
    return child != 0 && child < NextPageNumber() && child != parent;
  }
  void ReleasePage(TPage* page);
  //! A new empty page for `slot`: the head of its free list, else appended. In use, modified.
  TPage* AllocatePage(storage::TCursorServices* cursor, std::uint8_t slot, bool& tableChanged);
  //! Puts the page on the free list of its slot.
  void FreePage(TPage* page);

  std::uint32_t GetRootPage(std::uint8_t slot) const;
  void SetRootPage(std::uint8_t slot, std::uint32_t page);
  std::uint32_t GetAuxiliaryPage(std::uint8_t slot) const;
  void SetAuxiliaryPage(std::uint8_t slot, std::uint32_t page);
  std::uint32_t GetFreeListHead(std::uint8_t slot) const;

  //! Writes every modified page not in use, each run of consecutive numbers in one write.
  //! `pinnedToo`: the pages cursors hold as well, so that nothing is left to write later.
  void FlushPages(bool pinnedToo = false);
  //! Drops every cached page, modified or not. REQUIRES: no page in use.
  void DiscardPages();
  //! Shrinks each slot's cache back to its limit.
  void TrimPageCache();

  std::int32_t GetRecordCount() const;
  void SetRecordCount(std::int32_t count);
  void IncRecordCount();
  void DecRecordCount();
  std::int32_t GetChangeCounter() const;

  TIndexDescriptor GetIndexDescriptor(std::uint8_t slot) const;
  //! Stores a descriptor: root 0, bytes 94..95 and 102..119 cleared, the slot's free list and
  //! auxiliary page kept. Drops the slot's cached pages (written first).
  void PutIndexDescriptor(std::uint8_t slot, const TIndexDescriptor& descriptor);
  //! Stores the primary descriptor (unique, no name) and clears the no-primary-key flag.
  void DefinePrimaryIndex(const TIndexDescriptor& descriptor);
  //! Stores a new secondary descriptor in slot count + 1 and returns that slot.
  std::uint8_t AddSecondaryIndex(const TIndexDescriptor& descriptor, std::span<const TIndexFieldInfo> fields);
  //! Removes a descriptor: slot 0 sets the no-primary-key flag; a secondary one moves the later
  //! ones down and parks the removed descriptor (with its free list) in the old last slot.
  void RemoveSecondaryIndex(std::uint8_t slot);
  //! Slot 0..count whose name equals `name` (blanks around it and letter case ignored), or -1.
  int FindIndex(std::string_view name) const;
  bool IndexExists(std::string_view name) const { return FindIndex(name) >= 0; }
  //! Truncates the file to its header and empties every tree; descriptors stay.
  void EmptyIndexFile();

  //! The table's text-index settings: what slot 32's auxiliary chain holds, else the defaults.
  //! Read on first use and again once the header or the pages were read anew (another writer).
  //! KORVEL_INDEXCORRUPT naming "Sys Text" when the chain is damaged.
  const TTextSettings& TextSettings(TLanguageId language, TSortId sort);
  //! Writes the settings into the chain and keeps them. REQUIRES: the write lock or exclusive.
  void SetTextSettings(const TTextSettings& settings);

  std::uint8_t SecondaryCount() const { return Header[HdrSecondaryCountOffset]; }
  bool NoPrimaryKey() const { return Header[HdrNoPrimaryKeyOffset] != 0; }
  void SetNoPrimaryKey(bool on);
  std::uint32_t NextPageNumber() const;
  //! For restructuring (and tests of the size limits).
  void SetNextPageNumber(std::uint32_t next);
  std::uint32_t PageCount() const { return NextPageNumber() - 1; }
  std::uint8_t Version() const { return Header[HdrVersionOffset]; }
  bool HeaderModified() const { return HeaderModified_; }
  void MarkHeaderModified() { HeaderModified_ = true; }
  const std::uint8_t* HeaderImage() const { return Header.data(); }

  //! Pages cached for `slot` and that slot's current capacity.
  std::size_t CachedPageCount(std::uint8_t slot) const { return Pages.Count(SlotIndex(slot)); }
  //! The cached page of the slot without using, pinning or reading it; null when it is not cached.
  const TPage* CachedPage(std::uint8_t slot, std::uint32_t pageNumber) const {
    const TPage* page = slot < IndexSlotCount ? Pages.Find(pageNumber) : nullptr;
    return page != nullptr && page->Slot == slot ? page : nullptr;
  }
  std::uint32_t CacheCapacity(std::uint8_t slot) const { return std::uint32_t(Pages.Capacity(SlotIndex(slot))); }
  //! MaxIndexBufferBytes / 8192 of the table's session.
  std::uint32_t CacheLimit() const;
  //! Page objects kept for reuse, at most TPageCachePolicy::Tuning.MaxPooled.
  std::size_t SparePageCount() const { return Pages.PooledCount(); }

protected:
  //! One write of `length` bytes (whole pages) at `offset`. Overridable to observe writes.
  virtual void WritePages(std::int64_t offset, const std::uint8_t* data, std::size_t length);
  //! One page read; false when the file ends before the page does.
  virtual bool ReadPage(std::int64_t offset, std::uint8_t* data);

private:
  friend struct TPageCachePolicy;

  //! `slot` as an index of the page cache's groups; KORVEL_INDEXCORRUPT beyond slot 32.
  std::size_t SlotIndex(std::uint8_t slot) const {
    if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
    return slot;
  }
  void InitHeader();
  //! The structural checks every header read makes before it is taken.
  void CheckHeaderBytes(const std::uint8_t* bytes) const;
  void ReadHeaderBytes(std::uint8_t* bytes);
  std::uint8_t* Descriptor(std::uint8_t slot) { return Header.data() + HdrDescriptorsOffset + slot * IndexDescriptorSize; }
  const std::uint8_t* Descriptor(std::uint8_t slot) const {
    return Header.data() + HdrDescriptorsOffset + slot * IndexDescriptorSize;
  }
  std::uint32_t DescriptorField(std::uint8_t slot, std::size_t offset) const;
  void SetDescriptorField(std::uint8_t slot, std::size_t offset, std::uint32_t value);
  TPageFormat FormatOf(std::uint8_t slot) const;
  //! Links and (with `children`) children of a page just read: none may be itself or lie past
  //! the last page.
  bool LinksInRange(const TPage& page, std::uint32_t pageNumber, bool children) const;
  bool Encrypted() const;

  //! A page object for `slot` out of the cache (see TObjectCache::Obtain), emptied, with the
  //! slot's format.
  std::unique_ptr<TPage> ObtainPage(std::uint8_t slot);
  void DropSlotPages(std::uint8_t slot);
  void ResetCaches();

  std::array<std::uint8_t, IndexHeaderSize> Header{};
  bool HeaderModified_ = false;
  TPageCache Pages{*this};
  std::vector<std::uint8_t> RunBuffer;  // reused by FlushPages
  //! The settings as last read or written; dropped with the pages and on a header read.
  std::unique_ptr<TTextSettings> TextSettings_;
};

}  // namespace korvel::index
