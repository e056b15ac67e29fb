#include "engine/index/index_file.h"

#include <algorithm>

#include "engine/errors/engine_error.h"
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

void TIndexFile::CloseIndexFile() {
  DiscardPages();
  if (IsOpen) CloseFile();
}

void TIndexFile::CheckHeaderBytes(const std::uint8_t* bytes) const {
  // A count beyond the secondary slots would let slots 31 and 32 be taken for user indexes.
  if (bytes[HdrSecondaryCountOffset] > MaxSecondaryIndexes) Raise(KORVEL_HEADERCORRUPT);
  if (LoadLE<std::int32_t>(bytes + HdrNextPageOffset) < 1) Raise(KORVEL_HEADERCORRUPT);
}

void TIndexFile::ReadHeaderBytes(std::uint8_t* bytes) {
  if (ReadHead(bytes, IndexHeaderSize, true) != std::int64_t(IndexHeaderSize)) Raise(KORVEL_HEADERCORRUPT);
  if (Encrypted()) storage::DescrambleBuffer(bytes, IndexHeaderSize, storage::DataSeeds);
}

void TIndexFile::ReadHeader() {
  std::array<std::uint8_t, IndexHeaderSize> bytes;
  ReadHeaderBytes(bytes.data());
  CheckHeaderBytes(bytes.data());
  Header = bytes;
  HeaderModified_ = false;
}

void TIndexFile::TakeHeaderImage(const std::uint8_t* bytes) {
  CheckHeaderBytes(bytes);
  std::memcpy(Header.data(), bytes, IndexHeaderSize);
  HeaderModified_ = false;
}

bool TIndexFile::RereadHeaderIfChanged() {
  std::array<std::uint8_t, IndexHeaderSize> bytes;
  ReadHeaderBytes(bytes.data());
  if (LoadLE<std::int32_t>(bytes.data() + HdrChangeCounterOffset) == GetChangeCounter()) return false;
  CheckHeaderBytes(bytes.data());
  Header = bytes;
  HeaderModified_ = false;
  return true;
}

void TIndexFile::WriteHeader(bool force) {
  if (!HeaderModified_ && !force) return;
  StoreLE<std::int32_t>(Header.data() + HdrChangeCounterOffset, storage::NextChangeCount(GetChangeCounter()));
  Header[HdrModifiedFlagOffset] = HeaderModified_ ? 1 : 0;
  std::array<std::uint8_t, IndexHeaderSize> bytes = Header;
  if (Encrypted()) storage::ScrambleBuffer(bytes.data(), IndexHeaderSize, storage::DataSeeds);
  WriteAt(0, bytes.data(), IndexHeaderSize);
  if (Table) Table->MarkWritten();
  HeaderModified_ = false;
}

void TIndexFile::CheckVersion() const {
  if (Version() != IndexFileVersion) Raise(KORVEL_OLDVERSION);
}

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
    const std::uint32_t keySize = sum + (d.Unique() ? 0 : RowSuffixSize);
    if (sum == 0 || keySize > MaxKeySize) Raise(KORVEL_HEADERCORRUPT);
    // Pages are laid out with the stored key size; one that disagrees with the fields would
    // make every key built from a record the wrong length.
    if (d.KeySize() != keySize || d.Compression() > cmBoth) Raise(KORVEL_HEADERCORRUPT);
  }

  const TIndexDescriptor text = GetIndexDescriptor(TextSlot);
  fieldKeyBytes(text, [](const TIndexFieldInfo& field) {
    return field.FieldType == FieldTypeString || (field.FieldType == FieldTypeBlob && field.SubType == SubTypeMemo);
  });
  if (text.KeySize() != TextKeySize || text.Compression() > cmBoth) Raise(KORVEL_HEADERCORRUPT);
  const TIndexDescriptor deleted = GetIndexDescriptor(DeletedSlot);
  if (deleted.KeySize() != DeletedKeySize || deleted.Compression() > cmBoth) Raise(KORVEL_HEADERCORRUPT);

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

TIndexDescriptor TIndexFile::GetIndexDescriptor(std::uint8_t slot) const {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  TIndexDescriptor d;
  std::memcpy(d.Bytes.data(), Descriptor(slot), IndexDescriptorSize);
  return d;
}

void TIndexFile::PutIndexDescriptor(std::uint8_t slot, const TIndexDescriptor& descriptor) {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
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

void TIndexFile::DefinePrimaryIndex(const TIndexDescriptor& descriptor) {
  TIndexDescriptor d = descriptor;
  d.SetName("");
  d.SetUnique(true);
  PutIndexDescriptor(PrimarySlot, d);
  SetNoPrimaryKey(false);
}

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
  for (std::uint8_t s = slot; s <= count; ++s) DropSlotPages(s);
  std::array<std::uint8_t, IndexDescriptorSize> removed;
  std::memcpy(removed.data(), Descriptor(slot), IndexDescriptorSize);
  for (std::uint8_t s = slot; s < count; ++s) std::memcpy(Descriptor(s), Descriptor(s + 1), IndexDescriptorSize);
  std::memcpy(Descriptor(count), removed.data(), IndexDescriptorSize);
  Header[HdrSecondaryCountOffset] = count - 1;
  HeaderModified_ = true;
}

int TIndexFile::FindIndex(std::string_view name) const {
  const std::string wanted = storage::TrimBlanks(name);
  const std::uint8_t count = std::min(SecondaryCount(), MaxSecondaryIndexes);
  for (std::uint8_t s = 0; s <= count; ++s)
    if (storage::SameText(storage::TrimBlanks(GetIndexDescriptor(s).Name()), wanted)) return s;
  return -1;
}

void TIndexFile::EmptyIndexFile() {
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
  const std::uint32_t bytes = Table ? Table->Settings().MaxIndexBufferBytes : storage::TSessionSettings{}.MaxIndexBufferBytes;
  return bytes / PageCacheUnitBytes;
}

void TIndexFile::ResetCaches() {
  const std::uint32_t limit = CacheLimit();
  for (auto& cache : Caches)
    if (cache.Pages.Empty()) cache.Capacity = limit;
}

TPageFormat TIndexFile::FormatOf(std::uint8_t slot) const {
  const std::uint8_t* d = Descriptor(slot);
  TPageFormat format;
  format.KeySize = LoadLE<std::uint16_t>(d + IdxKeySizeOffset);
  format.Unique = d[IdxUniqueOffset] != 0;
  format.Compression = d[IdxCompressionOffset];
  format.BranchCounts = slot != TextSlot;
  return format;
}

void TIndexFile::Unlink(TSlotCache& cache, TPage* page) {
  if (page->MruPrev) page->MruPrev->MruNext = page->MruNext;
  else cache.MruHead = page->MruNext;
  if (page->MruNext) page->MruNext->MruPrev = page->MruPrev;
  else cache.MruTail = page->MruPrev;
  page->MruPrev = page->MruNext = nullptr;
}

void TIndexFile::MoveToFront(TSlotCache& cache, TPage* page) {
  if (cache.MruHead == page) return;
  if (page->MruPrev || page->MruNext || cache.MruTail == page) Unlink(cache, page);
  page->MruNext = cache.MruHead;
  if (cache.MruHead) cache.MruHead->MruPrev = page;
  cache.MruHead = page;
  if (!cache.MruTail) cache.MruTail = page;
}

TPage* TIndexFile::FindCached(TSlotCache& cache, std::uint32_t pageNumber) {
  if (TPage* first = cache.MruHead) {
    if (first->PageNumber == pageNumber) return first;
    if (TPage* second = first->MruNext; second && second->PageNumber == pageNumber) return second;
  }
  return cache.Pages.Find(pageNumber);
}

TPage* TIndexFile::InsertIntoCache(TSlotCache& cache, std::unique_ptr<TPage> page) {
  TPage* raw = page.get();
  cache.Pages.Insert(std::move(page));
  MoveToFront(cache, raw);
  return raw;
}

std::unique_ptr<TPage> TIndexFile::RemoveFromCache(TSlotCache& cache, TPage* page) {
  std::unique_ptr<TPage> owned = cache.Pages.Remove(page->PageNumber);
  if (owned.get() != page) {
    // Not this cache's page: give back whatever was found and refuse.
    if (owned) cache.Pages.Insert(std::move(owned));
    Raise(KORVEL_INDEXCORRUPT);
  }
  Unlink(cache, page);
  return owned;
}

TPage* TIndexFile::RecyclablePage(TSlotCache& cache) {
  // Pages passed over go to the front, so that modified pages held until a write lock ends
  // are not walked again by every later search.
  TPage* firstMoved = nullptr;
  for (TPage* page = cache.MruTail; page && page != firstMoved;) {
    TPage* newer = page->MruPrev;
    if (!page->Modified && page->UseCount == 0) return page;
    if (newer) {
      MoveToFront(cache, page);
      if (!firstMoved) firstMoved = page;
    }
    page = newer;
  }
  return nullptr;
}

std::unique_ptr<TPage> TIndexFile::ObtainPage(std::uint8_t slot) {
  TSlotCache& cache = Caches[slot];
  const TPageFormat format = FormatOf(slot);
  std::unique_ptr<TPage> page;
  if (cache.Pages.Count() < cache.Capacity) {
    page = Spares.Pop(format);
  } else {
    TPage* victim = RecyclablePage(cache);
    if (!victim && !(Table && Table->HoldsWriteLock())) {
      FlushPages();
      victim = RecyclablePage(cache);
    }
    if (victim) {
      page = RemoveFromCache(cache, victim);
      page->SetFormat(format);
    } else {
      cache.Capacity += PageCacheGrowth;
      page = Spares.Pop(format);
    }
  }
  page->Owner = this;
  page->Slot = slot;
  return page;
}

TPage* TIndexFile::GetPage(storage::TCursorServices* cursor, std::uint8_t slot, std::uint32_t pageNumber,
                           bool fresh, bool& tableChanged) {
  tableChanged = false;
  if (slot >= IndexSlotCount || pageNumber == 0) Raise(KORVEL_INDEXCORRUPT);
  TSlotCache& cache = Caches[slot];

  const std::uint32_t next = NextPageNumber();
  if (pageNumber == next) {
    const std::uint64_t end = std::uint64_t(pageNumber) * PageSize + PageSize;
    if (pageNumber > MaxPageNumber || end > MaxIndexFileBytes) Raise(KORVEL_TABLEFULL);
    std::unique_ptr<TPage> page = ObtainPage(slot);
    page->PageNumber = pageNumber;
    // A new page is written even if its caller leaves it empty, so the file never has a hole.
    page->Modified = true;
    NoteDirty(page.get());
    page->UseCount = 1;
    TPage* raw = InsertIntoCache(cache, std::move(page));
    SetNextPageNumber(next + 1);
    return raw;
  }
  if (pageNumber > next) Raise(KORVEL_INDEXCORRUPT);

  if (TPage* hit = FindCached(cache, pageNumber)) {
    MoveToFront(cache, hit);
    ++hit->UseCount;
    return hit;
  }

  const bool strict = Table && Table->Settings().StrictChangeDetection;
  if (cursor && !strict && cursor->SynchroniseOnMiss()) {
    tableChanged = true;
    return nullptr;
  }
  if (pageNumber >= NextPageNumber()) Raise(KORVEL_INDEXCORRUPT);

  std::unique_ptr<TPage> page = ObtainPage(slot);
  if (!ReadPage(std::int64_t(pageNumber) * PageSize, ReadBuffer.data())) {
    Spares.Push(std::move(page));
    Raise(KORVEL_INDEXCORRUPT);
  }
  if (Encrypted()) storage::DescrambleBuffer(ReadBuffer.data(), PageSize, storage::DataSeeds);
  if (!page->Decode(ReadBuffer.data(), !fresh) || !LinksInRange(*page, pageNumber)) {
    Spares.Push(std::move(page));
    Raise(KORVEL_INDEXCORRUPT);
  }
  page->PageNumber = pageNumber;
  page->UseCount = 1;
  TPage* raw = InsertIntoCache(cache, std::move(page));
  if (raw->PageNumber != pageNumber) Raise(KORVEL_INDEXCORRUPT);
  return raw;
}

bool TIndexFile::LinksInRange(const TPage& page, std::uint32_t pageNumber) const {
  const std::uint32_t next = NextPageNumber();
  auto valid = [&](std::uint32_t link) { return link == 0 || (link < next && link != pageNumber); };
  if (!valid(page.PrevPage) || !valid(page.NextPage)) return false;
  if (page.IsBranch())
    for (std::int32_t i = 0; i < page.EntryCount; ++i) {
      const std::uint32_t child = page.Pointer(std::uint32_t(i));
      if (child == 0 || !valid(child)) return false;
    }
  return true;
}

void TIndexFile::ReleasePage(TPage* page) {
  if (!page) return;
  if (page->Modified) NoteDirty(page);
  if (page->UseCount > 0) --page->UseCount;
}

TPage* TIndexFile::AllocatePage(storage::TCursorServices* cursor, std::uint8_t slot, bool& tableChanged) {
  if (slot >= IndexSlotCount) Raise(KORVEL_INDEXCORRUPT);
  const std::uint32_t head = GetFreeListHead(slot);
  const std::uint32_t number = head != 0 ? head : NextPageNumber();
  if (head != 0 && head >= NextPageNumber()) Raise(KORVEL_INDEXCORRUPT);
  TPage* page = GetPage(cursor, slot, number, true, tableChanged);
  if (!page) return nullptr;
  if (head != 0) {
    const std::uint32_t following = page->NextPage;
    // A free list that leads back to this page or past the end would hand one page out twice.
    if (following == head || following >= NextPageNumber()) {
      ReleasePage(page);
      Raise(KORVEL_INDEXCORRUPT);
    }
    SetDescriptorField(slot, IdxFreeListOffset, following);
  }
  page->Empty();
  page->Modified = true;
  NoteDirty(page);
  return page;
}

void TIndexFile::FreePage(TPage* page) {
  const std::uint8_t slot = page->Slot;
  page->NextPage = GetFreeListHead(slot);
  page->PrevPage = 0;
  page->EntryCount = 0;
  page->BytesUsed = 0;
  page->Free = true;
  page->Modified = true;
  NoteDirty(page);
  SetDescriptorField(slot, IdxFreeListOffset, page->PageNumber);
}

void TIndexFile::FlushPages() {
  FlushList.clear();
  // A page dropped from its cache while listed leaves its entry behind; read again and
  // changed, it is listed a second time.
  std::sort(DirtyPages.begin(), DirtyPages.end());
  DirtyPages.erase(std::unique(DirtyPages.begin(), DirtyPages.end()), DirtyPages.end());
  std::vector<std::pair<std::uint8_t, std::uint32_t>> kept;
  for (const auto& [slot, number] : DirtyPages) {
    if (slot >= IndexSlotCount) continue;
    TPage* page = FindCached(Caches[slot], number);
    if (!page) continue;
    if (!page->Modified) {
      page->DirtyListed = false;
    } else if (page->UseCount == 0) {
      page->DirtyListed = false;  // listed again should its write fail
      FlushList.push_back(page);
    } else {
      kept.emplace_back(slot, number);  // in use: written by a later flush
    }
  }
  DirtyPages.swap(kept);
  if (FlushList.empty()) return;
  struct TRequeue {
    TIndexFile& File;
    ~TRequeue() {
      // After a failed write, what is still modified stays on the list.
      for (TPage* page : File.FlushList)
        if (page->Modified) File.NoteDirty(page);
    }
  } requeue{*this};
  std::sort(FlushList.begin(), FlushList.end(),
            [](const TPage* a, const TPage* b) { return a->PageNumber < b->PageNumber; });
  const bool encrypted = Encrypted();
  std::size_t first = 0;
  while (first < FlushList.size()) {
    std::size_t last = first;
    while (last + 1 < FlushList.size() && FlushList[last + 1]->PageNumber == FlushList[last]->PageNumber + 1) ++last;
    const std::size_t length = (last - first + 1) * PageSize;
    if (RunBuffer.size() < length) RunBuffer.resize(length);
    for (std::size_t i = first; i <= last; ++i) {
      std::uint8_t* bytes = RunBuffer.data() + (i - first) * PageSize;
      if (!FlushList[i]->Encode(bytes)) Raise(KORVEL_INDEXCORRUPT);
      if (encrypted) storage::ScrambleBuffer(bytes, PageSize, storage::DataSeeds);
    }
    WritePages(std::int64_t(FlushList[first]->PageNumber) * PageSize, RunBuffer.data(), length);
    for (std::size_t i = first; i <= last; ++i) FlushList[i]->Modified = false;
    if (Table) Table->MarkWritten();
    first = last + 1;
  }
}

void TIndexFile::DropSlotPages(std::uint8_t slot) {
  TSlotCache& cache = Caches[slot];
  if (cache.Pages.Empty()) return;
  bool modified = false;
  for (const TPage* page = cache.MruHead; page; page = page->MruNext) modified |= page->Modified;
  if (modified) FlushPages();
  while (cache.MruTail) Spares.Push(RemoveFromCache(cache, cache.MruTail));
  cache.Capacity = CacheLimit();
}

void TIndexFile::DiscardPages() {
  DirtyPages.clear();
  const std::uint32_t limit = CacheLimit();
  for (auto& cache : Caches) {
    while (cache.MruTail) Spares.Push(RemoveFromCache(cache, cache.MruTail));
    cache.Capacity = limit;
  }
}

void TIndexFile::TrimPageCache() {
  const std::uint32_t limit = CacheLimit();
  for (auto& cache : Caches) {
    while (cache.Pages.Count() > limit) {
      TPage* victim = RecyclablePage(cache);
      if (!victim) break;
      Spares.Push(RemoveFromCache(cache, victim));
    }
    cache.Capacity = std::max<std::uint32_t>(std::uint32_t(cache.Pages.Count()), limit);
  }
}

void TIndexFile::WritePages(std::int64_t offset, const std::uint8_t* data, std::size_t length) {
  WriteAt(offset, data, std::int64_t(length));
}

bool TIndexFile::ReadPage(std::int64_t offset, std::uint8_t* data) {
  return ReadAt(offset, data, PageSize, true) == std::int64_t(PageSize);
}

}  // namespace korvel::index
