/*
 * Reads and writes the text settings as length-prefixed items laid over linked index pages.
 * ReadTextSettings pulls the items through TChainReader; WriteTextSettings builds them all in
 * memory, then lays them out page by page. Both sides must move to the next page under the same
 * condition, an item not fitting in the rest of the current one, or the reader loses its place.
 * Existing pages are reached through ChainPage, which checks them first.
 */
#include "engine/index/text_settings_chain.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"

namespace korvel::index {

namespace {

constexpr std::uint32_t CharSetBytes = 32;
constexpr std::size_t LengthItemSize = 4;

[[noreturn]] void RaiseCorrupt(const TIndexFile& file) {
  const storage::TTableServices* table = file.Table;
  // Without a table attached, the error names the index file in place of the table.
  RaiseEngineError(KORVEL_INDEXCORRUPT, "", "", table ? table->DatabaseName() : std::string(),
                   table ? table->TableName() : file.FileName, "", TextIndexName);
}

//! Page `number` of the chain, checked to be a data page of this file. Any failure to read it
//! is reported as the chain's.
TPage* ChainPage(TIndexFile& file, std::uint32_t number) {
  // The next page number would append a page rather than read one.
  if (number == 0 || number >= file.NextPageNumber()) RaiseCorrupt(file);
  TPage* page = nullptr;
  try {
    bool changed = false;
    page = file.GetPage(nullptr, TextSlot, number, false, changed);
  } catch (const EKORVELEngineError& error) {
    // Other errors pass through unchanged; a corruption error is raised again so that it names the
    // text index.
    if (error.ErrorCode() != KORVEL_INDEXCORRUPT) throw;
    RaiseCorrupt(file);
  }
  if (page == nullptr) RaiseCorrupt(file);
  if (!page->IsData()) {
    // The caller gets no pointer when this raises, so the page has to be released here.
    file.ReleasePage(page);
    RaiseCorrupt(file);
  }
  return page;
}

// Reads the chain in sequence from its own copy of the current page, so no page stays held between
// calls and an error halfway leaves none to release.
class TChainReader {
public:
  TChainReader(TIndexFile& file, std::uint32_t first) : File(file) { Load(first); }

  std::uint32_t Length() {
    std::uint8_t bytes[LengthItemSize];
    Bytes(bytes, LengthItemSize);
    return storage::LoadLE<std::uint32_t>(bytes);
  }
  void Bytes(std::uint8_t* out, std::size_t size) {
    // An item larger than a page would overrun Data even after a fresh page is loaded.
    if (size > PageDataSize) RaiseCorrupt(File);
    // With 4083 data bytes and Offset at 4081, a 4-byte length would end at 4085: the last two
    // bytes are skipped and the item is read from the next page.
    if (Offset + size > PageDataSize) {
      // Each page is met once: a chain that comes back to one loops.
      if (Next == 0 || ++Visited > File.PageCount()) RaiseCorrupt(File);
      Load(Next);
    }
    std::memcpy(out, Data.data() + Offset, size);
    Offset += size;
  }

private:
  void Load(std::uint32_t number) {
    TPage* page = ChainPage(File, number);
    std::memcpy(Data.data(), page->Data(), PageDataSize);
    // The link is taken before the release, after which the page is no longer the reader's to use.
    Next = page->NextPage;
    File.ReleasePage(page);
    Offset = 0;
  }

  TIndexFile& File;
  std::array<std::uint8_t, PageDataSize> Data{};
  std::size_t Offset = 0;
  std::uint32_t Next = 0;
  std::uint32_t Visited = 1;
};

}  // namespace

// Character 65 sets bit 1 of byte 8. The caller provides room for all 32 bytes.
void StoreCharSet(const TCharSet& set, std::uint8_t* bytes) {
  std::memset(bytes, 0, CharSetBytes);
  for (std::size_t c = 0; c < 256; ++c)
    if (set.test(c)) bytes[c / 8] = std::uint8_t(bytes[c / 8] | (1u << (c % 8)));
}

TCharSet LoadCharSet(const std::uint8_t* bytes) {
  TCharSet set;
  for (std::size_t c = 0; c < 256; ++c)
    if (bytes[c / 8] & (1u << (c % 8))) set.set(c);
  return set;
}

bool ReadTextSettings(TIndexFile& file, TTextSettings& settings) {
  const std::uint32_t first = file.GetAuxiliaryPage(TextSlot);
  if (first == 0) return false;
  TChainReader reader(file, first);
  const std::uint32_t count = reader.Length();
  std::vector<std::string> stopWords;
  std::string word;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = reader.Length();
    // Checked before the resize, so a damaged length cannot ask for a huge buffer.
    if (length > PageDataSize) RaiseCorrupt(file);
    word.resize(length);
    reader.Bytes(reinterpret_cast<std::uint8_t*>(word.data()), length);
    stopWords.push_back(word);
  }
  std::array<std::uint8_t, CharSetBytes> bytes;
  // The length of a set is fixed; any other value means the items are out of step.
  if (reader.Length() != CharSetBytes) RaiseCorrupt(file);
  reader.Bytes(bytes.data(), CharSetBytes);
  // Converted now because the next read reuses the buffer.
  const TCharSet space = LoadCharSet(bytes.data());
  if (reader.Length() != CharSetBytes) RaiseCorrupt(file);
  reader.Bytes(bytes.data(), CharSetBytes);
  // The settings are changed only after the whole chain has been read, so a corrupt chain leaves
  // them as they were.
  settings.SetStopWords(stopWords);
  settings.SetSpaceChars(space);
  settings.SetIncludeChars(LoadCharSet(bytes.data()));
  return true;
}

void WriteTextSettings(TIndexFile& file, const TTextSettings& settings) {
  // The items first, so that one that cannot be placed is refused before a page changes.
  std::vector<std::vector<std::uint8_t>> items;
  auto length = [&](std::uint32_t value) {
    std::vector<std::uint8_t> item(LengthItemSize);
    storage::StoreLE<std::uint32_t>(item.data(), value);
    items.push_back(std::move(item));
  };
  length(std::uint32_t(settings.StopWords().Count()));
  for (const std::string& word : settings.StopWords()) {
    if (word.size() > PageDataSize) RaiseCorrupt(file);
    length(std::uint32_t(word.size()));
    items.emplace_back(word.begin(), word.end());
  }
  // The space set comes before the include set, the order in which ReadTextSettings takes them.
  for (const TCharSet* set : {&settings.SpaceChars(), &settings.IncludeChars()}) {
    length(CharSetBytes);
    std::vector<std::uint8_t> item(CharSetBytes);
    StoreCharSet(*set, item.data());
    items.push_back(std::move(item));
  }

  bool changed = false;
  auto fresh = [&]() {
    TPage* page = file.AllocatePage(nullptr, TextSlot, changed);
    if (page == nullptr) RaiseCorrupt(file);
    page->MakeDataPage();
    page->Modified = true;
    return page;
  };
  TPage* page = nullptr;
  const std::uint32_t first = file.GetAuxiliaryPage(TextSlot);
  if (first != 0) {
    page = ChainPage(file, first);
  } else {
    page = fresh();
    file.SetAuxiliaryPage(TextSlot, page->PageNumber);
  }
  std::uint32_t visited = 1;
  std::size_t offset = 0;
  try {
    for (const std::vector<std::uint8_t>& item : items) {
      if (offset + item.size() > PageDataSize) {
        // The current page stays in `page` until its successor is in hand. If getting the
        // successor raises, the handler below releases the page still held.
        TPage* next = nullptr;
        if (page->NextPage != 0) {
          if (++visited > file.PageCount()) RaiseCorrupt(file);
          next = ChainPage(file, page->NextPage);
        } else {
          next = fresh();
          page->NextPage = next->PageNumber;
        }
        // Clears the unused tail, so nothing of an earlier, longer content remains behind the last
        // item.
        std::memset(page->Data() + offset, 0, PageDataSize - offset);
        page->Modified = true;
        file.ReleasePage(page);
        page = next;
        offset = 0;
      }
      std::memcpy(page->Data() + offset, item.data(), item.size());
      offset += item.size();
    }
    std::memset(page->Data() + offset, 0, PageDataSize - offset);
    page->Modified = true;
  } catch (...) {
    file.ReleasePage(page);
    throw;
  }
  file.ReleasePage(page);
  file.MarkHeaderModified();
}

}  // namespace korvel::index
