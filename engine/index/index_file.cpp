/*
 * Manages a table's index file: a header kept in memory with one descriptor per index slot, and
 * pages reached through a cache. Header setters change only the memory image and set
 * HeaderModified_; WriteHeader stores it with an advanced change counter, by which
 * RereadHeaderIfChanged notices another writer. GetPage and AllocatePage return pinned pages that
 * go back through ReleasePage, while freed pages wait on a list per slot. Cached pages carry their
 * slot and key format, so they are dropped before a descriptor is replaced or moved. For encrypted
 * tables, scrambling happens on copies bound for disk.
 */
#include "engine/index/index_file.h"

#include <algorithm>

#include "engine/errors/engine_error.h"
#include "engine/index/text_settings_chain.h"
#include "engine/values/names.h"
#include "engine/storage/scramble.h"

namespace korvel::index {

using storage::LoadLE;
using storage::StoreLE;

TIndexFile::TIndexFile(storage::TTableServices* table) : TFileHandler(table) { ResetCaches(); }

TIndexFile::~TIndexFile() = default;

// ---------------------------------------------------------------------------------------------
// Header



bool TIndexFile::Encrypted() const { return Table && Table->IsEncrypted(); }

// Builds the header in memory only. The next page number starts at 1 because page number 0 means
// "none" in roots and links. The slots for deleted rows and text exist from the start with fixed
// key sizes, which VerifyHeader later insists on.
void TIndexFile::InitHeader() {
  Header.fill(0);
  Header[HdrVersionOffset] = IndexFileVersion;
  StoreLE<std::int32_t>(Header.data() + HdrNextPageOffset, 1);
  TIndexDescriptor deleted;
  deleted.SetName(DeletedIndexName);
  deleted.SetKeySize(DeletedKeySize);
  deleted.SetCompression(cmNone);
  std::memcpy(Descriptor(DeletedSlot), deleted.Bytes.data(), IndexDescriptorSize);
  TIndexDescriptor text;
  text.SetName(TextIndexName);
  text.SetKeySize(TextKeySize);
  text.SetCompression(cmBoth);
  std::memcpy(Descriptor(TextSlot), text.Bytes.data(), IndexDescriptorSize);
  HeaderModified_ = true;
}

// The new header is not written here; it stays marked as modified until the caller runs
// WriteHeader, as OpenOrRecreateIndexFile does.
void TIndexFile::CreateIndexFile() {
  DiscardPages();
  CreateFile();
  InitHeader();
  ResetCaches();
}

void TIndexFile::OpenIndexFile() {
  OpenFile();
  ResetCaches();
  ReadHeader();
}

// Returns true when the file was missing and an empty one was made, so its indexes have no entries
// yet. Other open errors, a corrupt header among them, are passed on and never lead to a new file.
bool TIndexFile::OpenOrRecreateIndexFile() {
  try {
    OpenIndexFile();
    return false;
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != KORVEL_OSENOENT) throw;
  }
  CreateIndexFile();
  WriteHeader(true);
  return true;
}

// Neither FlushPages nor WriteHeader is called here, so a caller who wants to keep changes runs
// both beforehand.
void TIndexFile::CloseIndexFile() {
  DiscardPages();
  if (IsOpen) CloseFile();
}

void TIndexFile::CheckHeaderBytes(const std::uint8_t* bytes) const {
  // A count beyond the secondary slots would let slots 31 and 32 be taken for user indexes.
  if (bytes[HdrSecondaryCountOffset] > MaxSecondaryIndexes) Raise(KORVEL_HEADERCORRUPT);
  if (LoadLE<std::int32_t>(bytes + HdrNextPageOffset) < 1) Raise(KORVEL_HEADERCORRUPT);
}

// Fills the buffer with the plain header; a file shorter than a header counts as corrupt.
void TIndexFile::ReadHeaderBytes(std::uint8_t* bytes) {
  if (ReadHead(bytes, IndexHeaderSize, true) != std::int64_t(IndexHeaderSize)) Raise(KORVEL_HEADERCORRUPT);
  if (Encrypted()) storage::DescrambleBuffer(bytes, IndexHeaderSize, storage::DataSeeds);
}

// The bytes are read and checked in a local buffer, so a failure leaves the current Header as it
// was. The cached text settings go because they were read under the old header.
void TIndexFile::ReadHeader() {
  std::array<std::uint8_t, IndexHeaderSize> bytes;
  ReadHeaderBytes(bytes.data());
  CheckHeaderBytes(bytes.data());
  TextSettings_.reset();
  Header = bytes;
  HeaderModified_ = false;
}

// Takes over a header that somebody else has already read. The image must be IndexHeaderSize bytes
// long and already descrambled, since only its count and next page number are checked here.
void TIndexFile::TakeHeaderImage(const std::uint8_t* bytes) {
  CheckHeaderBytes(bytes);
  TextSettings_.reset();
  std::memcpy(Header.data(), bytes, IndexHeaderSize);
  HeaderModified_ = false;
}

// Returns true when another header was taken over. Cached pages are left alone, so the caller
// decides what to do with them, and unsaved changes to the old header are replaced.
bool TIndexFile::RereadHeaderIfChanged() {
  // The counter first: every operation that misses a cache asks, and the header is 4 KiB.
  std::uint8_t counter[4];
  if (ReadHead(counter, sizeof counter, true) == std::int64_t(sizeof counter)) {
    if (Encrypted()) storage::DescrambleBuffer(counter, sizeof counter, storage::DataSeeds);
    if (LoadLE<std::int32_t>(counter) == GetChangeCounter()) return false;
  }
  std::array<std::uint8_t, IndexHeaderSize> bytes;
  ReadHeaderBytes(bytes.data());
  // The counter is compared again in the full image, because the header may have been rewritten
  // between the two reads and this image is the one that would be kept.
  if (LoadLE<std::int32_t>(bytes.data() + HdrChangeCounterOffset) == GetChangeCounter()) return false;
  CheckHeaderBytes(bytes.data());
  TextSettings_.reset();
  Header = bytes;
  HeaderModified_ = false;
  return true;
}

void TIndexFile::WriteHeader(bool force) {
  if (!HeaderModified_ && !force) return;
  // The counter advances in Header itself and not just in the written copy; otherwise
  // RereadHeaderIfChanged would take our own write for a foreign one.
  StoreLE<std::int32_t>(Header.data() + HdrChangeCounterOffset, storage::NextChangeCount(GetChangeCounter()));
  Header[HdrModifiedFlagOffset] = HeaderModified_ ? 1 : 0;
  // Scrambling works on a copy, since the other methods read Header as plain bytes.
  std::array<std::uint8_t, IndexHeaderSize> bytes = Header;
  if (Encrypted()) storage::ScrambleBuffer(bytes.data(), IndexHeaderSize, storage::DataSeeds);
  WriteAt(0, bytes.data(), IndexHeaderSize);
  if (Table) Table->MarkWritten();
  // Cleared last, so an exception during the write leaves the header marked for another attempt.
  HeaderModified_ = false;
}

void TIndexFile::CheckVersion() const {
  if (Version() != IndexFileVersion) Raise(KORVEL_OLDVERSION);
}

// Checks the whole header against the table's fields and raises at the first disagreement. The
// index count is tested first because the later loops use it as their slot limit.
void TIndexFile::VerifyHeader(std::span<const TIndexFieldInfo> fields) const {
  CheckVersion();
  const std::uint8_t count = SecondaryCount();
  if (count > MaxSecondaryIndexes) Raise(KORVEL_HEADERCORRUPT);
  const bool noPrimary = NoPrimaryKey();
  const TIndexDescriptor primary = GetIndexDescriptor(PrimarySlot);
  if (!primary.Name().empty()) Raise(KORVEL_HEADERCORRUPT);
  if (!noPrimary && !primary.Unique()) Raise(KORVEL_HEADERCORRUPT);

  for (std::uint8_t s = 1; s <= count; ++s) {
    const std::string name = GetIndexDescriptor(s).Name();
    if (!storage::IsValidName(name)) Raise(KORVEL_HEADERCORRUPT);
    for (std::uint8_t other = 1; other < s; ++other)
      if (storage::SameText(name, GetIndexDescriptor(other).Name())) Raise(KORVEL_HEADERCORRUPT);
  }

  // The fields of a descriptor: at most 16, a gap-free prefix, each an existing field. Returns
  // the sum of (1 + key bytes), or calls `check` on each field to refuse it.
  auto fieldKeyBytes = [&](const TIndexDescriptor& d, auto&& acceptField) {
    if (d.FieldCount() > MaxIndexFields) Raise(KORVEL_HEADERCORRUPT);
    std::uint32_t sum = 0;
    bool ended = false;
    for (std::size_t i = 0; i < MaxIndexFields; ++i) {
      const std::uint16_t number = d.FieldNumber(i);
      // The first zero ends the field list. Numbers 3, 1, 0, 0 pass, while 3, 0, 1 is refused
      // because a field follows the gap.
      if (number == 0) {
        ended = true;
        continue;
      }
      if (ended || number > fields.size()) Raise(KORVEL_HEADERCORRUPT);
      const TIndexFieldInfo& field = fields[number - 1];
      if (!acceptField(field)) Raise(KORVEL_HEADERCORRUPT);
      sum += 1 + FieldKeySize(field);
    }
    return sum;
  };

  for (std::uint8_t s = 0; s <= count; ++s) {
    const TIndexDescriptor d = GetIndexDescriptor(s);
    const std::uint32_t sum =
        fieldKeyBytes(d, [](const TIndexFieldInfo& field) { return field.FieldType != FieldTypeBlob; });
    // A table without a primary index keeps slot 0 empty: no fields, no key.
    if (s == PrimarySlot && noPrimary && sum == 0) {
      if (d.KeySize() != 0) Raise(KORVEL_HEADERCORRUPT);
      continue;
    }
    // Two fields with 4 and 10 key bytes give (1 + 4) + (1 + 10) = 16 for a unique index; a
    // non-unique one adds the 4-byte row suffix and needs 20.
    const std::uint32_t keySize = sum + (d.Unique() ? 0 : RowSuffixSize);
    if (sum == 0 || keySize > MaxKeySize) Raise(KORVEL_HEADERCORRUPT);
    // Pages are laid out with the stored key size; one that disagrees with the fields would
    // make every key built from a record the wrong length.
    if (d.KeySize() != keySize || d.Compression() > cmBoth) Raise(KORVEL_HEADERCORRUPT);
  }

  const TIndexDescriptor text = GetIndexDescriptor(TextSlot);
  // Only the field checks matter here; the sum is ignored because the text index has a fixed key
  // size.
  fieldKeyBytes(text, [](const TIndexFieldInfo& field) {
    return field.FieldType == FieldTypeString || (field.FieldType == FieldTypeBlob && field.SubType == SubTypeMemo);
  });
  if (text.KeySize() != TextKeySize || text.Compression() > cmBoth) Raise(KORVEL_HEADERCORRUPT);
  const TIndexDescriptor deleted = GetIndexDescriptor(DeletedSlot);
  if (deleted.KeySize() != DeletedKeySize || deleted.Compression() > cmBoth) Raise(KORVEL_HEADERCORRUPT);

  // The last page in use is one below the next number: with 8 stored, links may name pages 1 to 7,
  // or 0 for none.
  const std::int64_t pages = std::int64_t(LoadLE<std::int32_t>(Header.data() + HdrNextPageOffset)) - 1;
  auto checkPage = [&](std::uint32_t page) {
    if (page != 0 && std::int64_t(page) > pages) Raise(KORVEL_HEADERCORRUPT);
  };
  auto checkSlot = [&](std::uint8_t s) {
    const TIndexDescriptor d = GetIndexDescriptor(s);
    checkPage(d.RootPage());
    checkPage(d.FreeListHead());
    checkPage(d.AuxiliaryPage());
  };
  for (std::uint8_t s = 0; s <= count; ++s) checkSlot(s);
  checkSlot(DeletedSlot);
  checkSlot(TextSlot);
}

// ---------------------------------------------------------------------------------------------
// Header fields

std::uint32_t TIndexFile::NextPageNumber() const {
  const std::int32_t next = LoadLE<std::int32_t>(Header.data() + HdrNextPageOffset);
  // A stored value below 1 is read as 1, which keeps a negative number from turning into a huge
  // unsigned page number.
  return next < 1 ? 1 : std::uint32_t(next);
}

void TIndexFile::SetNextPageNumber(std::uint32_t next) {
  StoreLE<std::int32_t>(Header.data() + HdrNextPageOffset, std::int32_t(next));
  HeaderModified_ = true;
}

void TIndexFile::SetNoPrimaryKey(bool on) {
  Header[HdrNoPrimaryKeyOffset] = on ? 1 : 0;
  HeaderModified_ = true;
}

std::int32_t TIndexFile::GetRecordCount() const { return LoadLE<std::int32_t>(Header.data() + HdrRecordCountOffset); }

void TIndexFile::SetRecordCount(std::int32_t count) {
  StoreLE<std::int32_t>(Header.data() + HdrRecordCountOffset, count);
  HeaderModified_ = true;
}

void TIndexFile::IncRecordCount() { SetRecordCount(GetRecordCount() + 1); }
void TIndexFile::DecRecordCount() { SetRecordCount(GetRecordCount() - 1); }

std::int32_t TIndexFile::GetChangeCounter() const {
  return LoadLE<std::int32_t>(Header.data() + HdrChangeCounterOffset);
}

// Serves only the 32-bit fields of a descriptor: root page, free list head and auxiliary page.
std::uint32_t TIndexFile::DescriptorField(std::uint8_t slot, std::size_t offset) const {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  return LoadLE<std::uint32_t>(Descriptor(slot) + offset);
}

void TIndexFile::SetDescriptorField(std::uint8_t slot, std::size_t offset, std::uint32_t value) {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  StoreLE<std::uint32_t>(Descriptor(slot) + offset, value);
  HeaderModified_ = true;
}

std::uint32_t TIndexFile::GetRootPage(std::uint8_t slot) const { return DescriptorField(slot, IdxRootPageOffset); }
void TIndexFile::SetRootPage(std::uint8_t slot, std::uint32_t page) { SetDescriptorField(slot, IdxRootPageOffset, page); }
std::uint32_t TIndexFile::GetAuxiliaryPage(std::uint8_t slot) const {
  return DescriptorField(slot, IdxAuxiliaryPageOffset);
}
void TIndexFile::SetAuxiliaryPage(std::uint8_t slot, std::uint32_t page) {
  SetDescriptorField(slot, IdxAuxiliaryPageOffset, page);
}
std::uint32_t TIndexFile::GetFreeListHead(std::uint8_t slot) const { return DescriptorField(slot, IdxFreeListOffset); }

// Returns a copy, so changing it has no effect on the header until it is stored with
// PutIndexDescriptor.
TIndexDescriptor TIndexFile::GetIndexDescriptor(std::uint8_t slot) const {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  TIndexDescriptor d;
  std::memcpy(d.Bytes.data(), Descriptor(slot), IndexDescriptorSize);
  return d;
}

// Replaces the definition of a slot and starts it as an empty index with root 0. The free list and
// auxiliary page belong to the file and not to the definition, so they are carried over from the
// old descriptor whatever the caller passed.
void TIndexFile::PutIndexDescriptor(std::uint8_t slot, const TIndexDescriptor& descriptor) {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  // Cached pages were laid out with the old key size and compression, so they must leave the cache
  // before those values change.
  DropSlotPages(slot);
  TIndexDescriptor d = descriptor;
  const TIndexDescriptor old = GetIndexDescriptor(slot);
  d.SetRootPage(0);
  StoreLE<std::uint16_t>(d.Bytes.data() + IdxReserved94Offset, 0);
  d.SetFreeListHead(old.FreeListHead());
  d.SetAuxiliaryPage(old.AuxiliaryPage());
  std::memset(d.Bytes.data() + IdxReserved102Offset, 0, IdxReserved102Size);
  std::memcpy(Descriptor(slot), d.Bytes.data(), IndexDescriptorSize);
  HeaderModified_ = true;
}

// Forces an empty name and the unique flag. The given key size must therefore already be that of a
// unique index, without the row suffix, or VerifyHeader will refuse it.
void TIndexFile::DefinePrimaryIndex(const TIndexDescriptor& descriptor) {
  TIndexDescriptor d = descriptor;
  d.SetName("");
  d.SetUnique(true);
  PutIndexDescriptor(PrimarySlot, d);
  SetNoPrimaryKey(false);
}

// Appends an index after the last secondary one and returns its slot. The checks all come before
// the first change, so a refused definition leaves the header as it was.
std::uint8_t TIndexFile::AddSecondaryIndex(const TIndexDescriptor& descriptor,
                                           std::span<const TIndexFieldInfo> fields) {
  const std::string name = storage::TrimBlanks(descriptor.Name());
  const std::string& table = Table ? Table->TableName() : FileName;
  const std::string database = Table ? Table->DatabaseName() : std::string();
  const std::uint8_t count = SecondaryCount();
  if (count >= MaxSecondaryIndexes || descriptor.FieldCount() > MaxIndexFields)
    RaiseEngineError(KORVEL_INDEXLIMIT, "", "", database, table, "", name);
  if (name.empty()) RaiseEngineError(KORVEL_INDEXNAMEREQUIRED, "", "", database, table);
  if (!storage::IsNameStartChar(static_cast<unsigned char>(name[0])))
    RaiseEngineError(KORVEL_INVALIDINDEXNAME, "", "", database, table, "", name);
  // Names are compared without surrounding blanks and without regard to case, the same way
  // FindIndex looks them up.
  for (std::uint8_t s = 1; s <= count; ++s)
    if (storage::SameText(storage::TrimBlanks(GetIndexDescriptor(s).Name()), name))
      RaiseEngineError(KORVEL_INDEXEXISTS, "", "", database, table, "", name);
  for (std::size_t i = 0; i < MaxIndexFields; ++i) {
    const std::uint16_t number = descriptor.FieldNumber(i);
    if (number == 0) break;
    if (number <= fields.size() && fields[number - 1].FieldType == FieldTypeBlob)
      RaiseEngineError(KORVEL_SEARCHCOLREQD, "", "", database, table, "", name);
  }
  const std::uint8_t slot = count + 1;
  DropSlotPages(slot);
  TIndexDescriptor d = descriptor;
  // The unused slot may still hold the free list of an index removed earlier. Keeping it lets the
  // new index reuse those pages.
  const TIndexDescriptor old = GetIndexDescriptor(slot);
  d.SetRootPage(0);
  StoreLE<std::uint16_t>(d.Bytes.data() + IdxReserved94Offset, 0);
  d.SetFreeListHead(old.FreeListHead());
  d.SetAuxiliaryPage(old.AuxiliaryPage());
  std::memcpy(Descriptor(slot), d.Bytes.data(), IndexDescriptorSize);
  Header[HdrSecondaryCountOffset] = slot;
  HeaderModified_ = true;
  return slot;
}

// Slot 0 is cleared in place, while removing a secondary index moves the later ones down by one.
// Slot numbers above the removed one that a caller still holds are wrong afterwards.
void TIndexFile::RemoveSecondaryIndex(std::uint8_t slot) {
  const std::uint8_t count = SecondaryCount();
  if (slot > count) Raise(KORVEL_INDEXCORRUPT);
  if (slot == PrimarySlot) {
    DropSlotPages(PrimarySlot);
    // The freed pages of the dropped primary index stay reachable from its free list.
    const std::uint32_t freeList = GetFreeListHead(PrimarySlot);
    std::memset(Descriptor(PrimarySlot), 0, IndexDescriptorSize);
    SetDescriptorField(PrimarySlot, IdxFreeListOffset, freeList);
    SetNoPrimaryKey(true);
    return;
  }
  // The later slots are dropped as well, because their cached pages carry slot numbers that are
  // about to change.
  for (std::uint8_t s = slot; s <= count; ++s) DropSlotPages(s);
  std::array<std::uint8_t, IndexDescriptorSize> removed;
  std::memcpy(removed.data(), Descriptor(slot), IndexDescriptorSize);
  for (std::uint8_t s = slot; s < count; ++s) std::memcpy(Descriptor(s), Descriptor(s + 1), IndexDescriptorSize);
  // The removed descriptor moves behind the remaining ones. With 5 indexes and slot 2 removed,
  // slots 3 to 5 become 2 to 4 and the old one lands in slot 5, where the next AddSecondaryIndex
  // picks up its free list.
  std::memcpy(Descriptor(count), removed.data(), IndexDescriptorSize);
  Header[HdrSecondaryCountOffset] = count - 1;
  HeaderModified_ = true;
}

// Returns the slot, or -1 when the name is unknown. The primary index has an empty name, so a
// blank name yields slot 0 even if the table has no primary key.
int TIndexFile::FindIndex(std::string_view name) const {
  const std::string wanted = storage::TrimBlanks(name);
  const std::uint8_t count = std::min(SecondaryCount(), MaxSecondaryIndexes);
  for (std::uint8_t s = 0; s <= count; ++s)
    if (storage::SameText(storage::TrimBlanks(GetIndexDescriptor(s).Name()), wanted)) return s;
  return -1;
}

// Removes the pages but keeps the index definitions. Only the header in memory is reset, so
// WriteHeader has to follow.
void TIndexFile::EmptyIndexFile() {
  // The cache is emptied before the file is cut, so that no old page can be written back behind
  // the new end.
  DiscardPages();
  BeginAccess();
  try {
    Seek(storage::soBeginning, IndexHeaderSize);
    WriteBuffer(nullptr, 0);  // a write of nothing truncates at the position
  } catch (...) {
    EndAccess();
    throw;
  }
  EndAccess();
  StoreLE<std::int32_t>(Header.data() + HdrNextPageOffset, 1);
  StoreLE<std::int32_t>(Header.data() + HdrRecordCountOffset, 0);
  for (std::uint8_t s = 0; s < IndexSlotCount; ++s) {
    StoreLE<std::uint32_t>(Descriptor(s) + IdxRootPageOffset, 0);
    StoreLE<std::uint32_t>(Descriptor(s) + IdxFreeListOffset, 0);
    StoreLE<std::uint32_t>(Descriptor(s) + IdxAuxiliaryPageOffset, 0);
  }
  HeaderModified_ = true;
}

// ---------------------------------------------------------------------------------------------
// Page cache

std::uint32_t TIndexFile::CacheLimit() const {
  // A file without a table uses the default session settings. The division rounds down to whole
  // cache units.
  const std::uint32_t bytes = Table ? Table->Settings().MaxIndexBufferBytes : storage::TSessionSettings{}.MaxIndexBufferBytes;
  return bytes / PageCacheUnitBytes;
}

void TIndexFile::ResetCaches() {
  const std::uint32_t limit = CacheLimit();
  // Slots that still hold pages keep their present capacity.
  for (std::uint8_t slot = 0; slot < IndexSlotCount; ++slot)
    if (Pages.Count(slot) == 0) Pages.SetCapacity(slot, limit);
}

// The layout of a page is not taken from the page but from its slot's descriptor, which must
// therefore be in place before a page is obtained.
TPageFormat TIndexFile::FormatOf(std::uint8_t slot) const {
  const std::uint8_t* d = Descriptor(slot);
  TPageFormat format;
  format.KeySize = LoadLE<std::uint16_t>(d + IdxKeySizeOffset);
  format.Unique = d[IdxUniqueOffset] != 0;
  format.Compression = d[IdxCompressionOffset];
  format.BranchCounts = slot != TextSlot;
  return format;
}

// While the table holds its write lock, the cache may not write modified pages merely to make
// room.
bool TPageCachePolicy::MayFlushForRoom(const TIndexFile& file) {
  return !(file.Table && file.Table->HoldsWriteLock());
}

// Writes neighbouring pages with one call: pages 7, 8 and 9 go out together at 7 * PageSize. The
// run must not be empty and its page numbers must be consecutive, since only the first one sets
// the offset. Encoding finishes before the write, so a page that fails to encode stops the whole
// run.
void TPageCachePolicy::WriteRun(TIndexFile& file, std::span<TPage* const> run) {
  const std::size_t length = run.size() * PageSize;
  if (file.RunBuffer.size() < length) file.RunBuffer.resize(length);
  const bool encrypted = file.Encrypted();
  for (std::size_t i = 0; i < run.size(); ++i) {
    std::uint8_t* bytes = file.RunBuffer.data() + i * PageSize;
    if (!run[i]->Encode(bytes)) file.Raise(KORVEL_INDEXCORRUPT);
    if (encrypted) storage::ScrambleBuffer(bytes, PageSize, storage::DataSeeds);
  }
  file.WritePages(std::int64_t(run.front()->PageNumber) * PageSize, file.RunBuffer.data(), length);
  if (file.Table) file.Table->MarkWritten();
}

void TPageCachePolicy::RaiseCorrupt(const TIndexFile& file) { file.Raise(KORVEL_INDEXCORRUPT); }

std::unique_ptr<TPage> TIndexFile::ObtainPage(std::uint8_t slot) {
  std::unique_ptr<TPage> page = Pages.Obtain(slot);
  page->SetFormat(FormatOf(slot));
  page->Owner = this;
  page->Slot = slot;
  return page;
}

// Returns the page pinned, and the caller must release it. A null result with tableChanged set
// means the header or the data moved on, so the caller has to start its operation again. Asking
// for exactly the next page number appends a page.
TPage* TIndexFile::GetPage(storage::TCursorServices* cursor, std::uint8_t slot, std::uint32_t pageNumber,
                           bool fresh, bool& tableChanged, bool checkChildren) {
  tableChanged = false;
  if (slot >= IndexSlotCount || pageNumber == 0) Raise(KORVEL_INDEXCORRUPT);

  const std::uint32_t next = NextPageNumber();
  if (pageNumber == next) {
    // The end is computed in 64 bits, as page number times page size can exceed 32 bits.
    const std::uint64_t end = std::uint64_t(pageNumber) * PageSize + PageSize;
    if (pageNumber > MaxPageNumber || end > MaxIndexFileBytes) Raise(KORVEL_TABLEFULL);
    // A page past the end cannot be cached already, unless the header went back under it.
    if (Pages.Find(pageNumber)) Raise(KORVEL_INDEXCORRUPT);
    std::unique_ptr<TPage> page = ObtainPage(slot);
    page->PageNumber = pageNumber;
    TPage& added = Pages.Insert(std::move(page));
    // A new page is written even if its caller leaves it empty, so the file never has a hole.
    Pages.MarkModified(added);
    Pages.Pin(added);
    SetNextPageNumber(next + 1);
    return &added;
  }
  if (pageNumber > next) Raise(KORVEL_INDEXCORRUPT);

  if (TPage* hit = Pages.PinCached(pageNumber, slot)) {
    // One page cannot be in two indexes.
    if (hit->Slot != slot || (checkChildren && hit->ChildrenUnchecked && !LinksInRange(*hit, pageNumber, true))) {
      Pages.Release(hit);
      Raise(KORVEL_INDEXCORRUPT);
    }
    // A page read without the child check is checked on the first request that asks for it, and
    // the result is remembered.
    if (checkChildren) hit->ChildrenUnchecked = false;
    return hit;
  }

  const bool strict = Table && Table->Settings().StrictChangeDetection;
  // Only a cache miss asks the cursor to synchronise; strict change detection skips this step, as
  // does a call without a cursor.
  if (cursor && !strict && cursor->SynchroniseOnMiss()) {
    tableChanged = true;
    return nullptr;
  }
  // The limit is tested again because synchronising may have brought in a header with fewer pages.
  if (pageNumber >= NextPageNumber()) Raise(KORVEL_INDEXCORRUPT);

  std::unique_ptr<TPage> page = ObtainPage(slot);
  // Read into the page itself: its fixed-size entries are then searched where they landed.
  std::uint8_t* bytes = page->ReadTarget();
  if (!ReadPage(std::int64_t(pageNumber) * PageSize, bytes)) {
    Pages.Recycle(std::move(page));
    Raise(KORVEL_INDEXCORRUPT);
  }
  if (Encrypted()) storage::DescrambleBuffer(bytes, PageSize, storage::DataSeeds);
  // A fresh page comes from the free list to be refilled, so DecodeRead is told not to treat it as
  // an ordinary page in use.
  if (!page->DecodeRead(!fresh) || !LinksInRange(*page, pageNumber, checkChildren)) {
    Pages.Recycle(std::move(page));
    Raise(KORVEL_INDEXCORRUPT);
  }
  page->ChildrenUnchecked = !checkChildren && page->IsBranch();
  page->PageNumber = pageNumber;
  TPage& read = Pages.Insert(std::move(page));
  Pages.Pin(read);
  return &read;
}

bool TIndexFile::LinksInRange(const TPage& page, std::uint32_t pageNumber, bool children) const {
  const std::uint32_t next = NextPageNumber();
  // With next page 10, page 4 may link to 0, 3 or 9, but not to itself or to 10.
  auto valid = [&](std::uint32_t link) { return link == 0 || (link < next && link != pageNumber); };
  if (!valid(page.PrevPage) || !valid(page.NextPage)) return false;
  return !children || !page.IsBranch() || page.PointersBelow(next, pageNumber);
}

void TIndexFile::ReleasePage(TPage* page) { Pages.Release(page); }

// Takes the first page of the slot's free list, or appends one when the list is empty. The result
// is pinned, emptied and marked modified; null means the table changed, in which case the free
// list has not been touched.
TPage* TIndexFile::AllocatePage(storage::TCursorServices* cursor, std::uint8_t slot, bool& tableChanged) {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  const std::uint32_t head = GetFreeListHead(slot);
  const std::uint32_t number = head != 0 ? head : NextPageNumber();
  if (head != 0 && head >= NextPageNumber()) Raise(KORVEL_INDEXCORRUPT);
  TPage* page = GetPage(cursor, slot, number, true, tableChanged);
  if (!page) return nullptr;
  if (head != 0) {
    // The link has to be read before Empty() below, because it is the only record of the rest of
    // the free list.
    const std::uint32_t following = page->NextPage;
    // A free list that leads back to this page or past the end would hand one page out twice.
    if (following == head || following >= NextPageNumber()) {
      ReleasePage(page);
      Raise(KORVEL_INDEXCORRUPT);
    }
    SetDescriptorField(slot, IdxFreeListOffset, following);
  }
  page->Empty();
  Pages.MarkModified(*page);
  return page;
}

// Puts the page at the front of its slot's free list: with head 12, freeing page 7 links 7 to 12
// and makes 7 the head. The page stays pinned, so the caller still releases it.
void TIndexFile::FreePage(TPage* page) {
  const std::uint8_t slot = page->Slot;
  page->NextPage = GetFreeListHead(slot);
  page->PrevPage = 0;
  page->EntryCount = 0;
  page->BytesUsed = 0;
  page->Free = true;
  Pages.MarkModified(*page);
  SetDescriptorField(slot, IdxFreeListOffset, page->PageNumber);
}

void TIndexFile::FlushPages(bool pinnedToo) { Pages.Flush(pinnedToo); }

// Empties one slot's cache without losing changes. A single modified page in the slot triggers a
// flush that is not limited to this slot.
void TIndexFile::DropSlotPages(std::uint8_t slot) {
  if (Pages.Count(slot) == 0) return;
  bool modified = false;
  for (const TPage* page = Pages.MostRecent(slot); page; page = page->Older) modified |= page->Modified;
  if (modified) FlushPages();
  Pages.DropGroup(slot);
  Pages.SetCapacity(slot, CacheLimit());
}

void TIndexFile::DiscardPages() {
  TextSettings_.reset();
  Pages.Drop();
  Pages.SetCapacity(CacheLimit());
}

void TIndexFile::TrimPageCache() { Pages.Trim(CacheLimit()); }

// The reference stays valid until another language or sort is requested, new settings are stored,
// the pages are discarded or the header is replaced.
const TTextSettings& TIndexFile::TextSettings(TLanguageId language, TSortId sort) {
  if (TextSettings_ && TextSettings_->LanguageId() == language && TextSettings_->SortId() == sort) return *TextSettings_;
  // Read into a separate object first, so a failed read leaves the cached settings in place.
  auto settings = std::make_unique<TTextSettings>(language, sort);
  ReadTextSettings(*this, *settings);
  TextSettings_ = std::move(settings);
  return *TextSettings_;
}

void TIndexFile::SetTextSettings(const TTextSettings& settings) {
  // Dropped before the write, so if that fails the next TextSettings call reads from the file
  // again.
  TextSettings_.reset();
  WriteTextSettings(*this, settings);
  TextSettings_ = std::make_unique<TTextSettings>(settings);
}

void TIndexFile::WritePages(std::int64_t offset, const std::uint8_t* data, std::size_t length) {
  WriteAt(offset, data, std::int64_t(length));
}

// A short read returns false, which GetPage reports as a corrupt index.
bool TIndexFile::ReadPage(std::int64_t offset, std::uint8_t* data) {
  return ReadAt(offset, data, PageSize, true) == std::int64_t(PageSize);
}

}  // namespace korvel::index
