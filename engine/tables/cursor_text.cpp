/*
 * Answers word searches from the text index and supplies the builder that makes text keys for
 * record changes. A search is split into words by the table's text settings; each word becomes a
 * low and a high key, and ScanWords collects the records between them into a bitmap that is
 * intersected with those of the other words. The key builder is kept between calls and fetches
 * memo text through a callback. Both paths need an open cursor.
 */
#include "engine/tables/cursor_text.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/index/index_tree.h"
#include "engine/storage/blob_buffer.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"
#include "engine/values/byte_order.h"

namespace korvel::index {

const TTextSettings& TCursorText::GetTextSettings() {
  Cursor.RequireOpen();
  storage::TDataTable& table = *Cursor.Table;
  return table.IndexFile.TextSettings(table.DataFile.Header().LocaleLanguage, table.DataFile.Header().LocaleSort);
}

bool TCursorText::IsTextIndexed(std::uint16_t fieldNo) const {
  Cursor.RequireOpen();
  const std::vector<std::uint16_t> fields =
      TextIndexFields(Cursor.Table->IndexFile.GetIndexDescriptor(TextSlot), Cursor.Table->DataFile.Fields().size());
  return fieldNo != 0 && std::find(fields.begin(), fields.end(), fieldNo) != fields.end();
}

TTextKeyBuilder& TCursorText::KeyBuilder() {
  storage::TDataTable& table = *Cursor.Table;
  const TIndexDescriptor descriptor = table.IndexFile.GetIndexDescriptor(TextSlot);
  // Only the descriptor bytes before the root page offset are compared, so a new root page keeps
  // the builder, while a change in the bytes before it makes a new one.
  if (Builder && std::memcmp(descriptor.Bytes.data(), BuiltFor.Bytes.data(), IdxRootPageOffset) == 0) return *Builder;
  BuiltFor = descriptor;
  auto memo = [this](const storage::TFieldDescriptor& field, const std::uint8_t* record, std::string& text) {
    text.clear();
    // The sign of the reference picks the source: -5 is looked up among the cursor's open blobs,
    // 12 is read from the blob file starting at block 12, and 0 means there is no memo text.
    const std::int32_t reference = storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1);
    if (reference < 0) {
      // Written in this edit, or at least open: the blob buffer holds the text to index.
      TCursorBlobs::TOpenBlob* blob = Cursor.Blobs.FindOpenBlob(field, record);
      if (!blob) return false;
      text.assign(blob->Buffer.Data.begin(), blob->Buffer.Data.end());
      return true;
    }
    if (reference == 0 || record[field.RecordOffset] == 0 || !Cursor.Table->BlobFile.IsOpen) return false;
    storage::TBlobBuffer buffer;
    buffer.Cursor = &Cursor;
    buffer.FirstBlock = reference;
    buffer.BlobStamp =
        storage::LoadLE<std::int32_t>(record + field.RecordOffset + 1 + storage::BlobFieldStampOffset);
    buffer.ReadFrom(Cursor.Table->BlobFile);
    text.assign(buffer.Data.begin(), buffer.Data.end());
    return true;
  };
  // Both callbacks capture this object, so the builder must not outlive it.
  Builder = std::make_unique<TTextKeyBuilder>([this]() -> const TTextSettings& { return GetTextSettings(); },
                                              table.DataFile.Fields(), descriptor, memo);
  return *Builder;
}

void TCursorText::ScanWords(const TKeys& keys, const std::uint8_t* low, const std::uint8_t* high, std::size_t same,
                            storage::TRecordsBitmap& result) {
  TIndexFile& file = Cursor.Table->IndexFile;
  TIndexTree tree(file, keys, &Cursor);
  const TTreePosition start = tree.FindKeyPosition(low, kTextKeySize);
  Cursor.CheckRestart();
  std::uint32_t pageNo = start.LeafPage;
  std::uint32_t index = start.Index;
  std::uint32_t visited = 0;
  while (pageNo != 0) {
    // A leaf chain that comes back to a page would never end.
    if (++visited > file.PageCount()) Cursor.Raise(KORVEL_INDEXCORRUPT, TextIndexName);
    bool changed = false;
    TPage* page = file.GetPage(&Cursor, TextSlot, pageNo, false, changed);
    if (!page) {
      Cursor.CheckRestart();
      Cursor.Raise(KORVEL_INDEXCORRUPT, TextIndexName);
    }
    if (!page->IsLeaf()) {
      file.ReleasePage(page);
      Cursor.Raise(KORVEL_INDEXCORRUPT, TextIndexName);
    }
    // A negative count is read as an empty leaf; converted to unsigned as it stands, it would
    // become a huge loop bound.
    const std::uint32_t count = std::uint32_t(std::max(page->EntryCount, 0));
    for (; index < count; ++index) {
      // Most entries of a word share its bytes: only the others need the collation's verdict.
      const std::uint8_t* key = page->Key(index);
      // The scan starts at low, so only the upper end needs a test. Keys come in index order, so
      // the first one above high ends the whole scan, not just this page.
      if (std::memcmp(key, low, same) != 0 && keys.CompareKeys(key, high, kTextKeySize) > 0) {
        file.ReleasePage(page);
        return;
      }
      const std::uint32_t record = page->Pointer(index);
      if (record == 0 || record > result.Size()) {
        file.ReleasePage(page);
        Cursor.Raise(KORVEL_INDEXCORRUPT, TextIndexName);
      }
      result.Include(record);
    }
    // The link is read while the page is still held, because the page must not be touched after
    // its release.
    const std::uint32_t next = page->NextPage;
    file.ReleasePage(page);
    pageNo = next;
    index = 0;
  }
}

bool TCursorText::TextSearchRecords(std::string_view search, std::uint16_t fieldNo, storage::TRecordsBitmap& result) {
  Cursor.RequireOpen();
  if (!IsTextIndexed(fieldNo))
    RaiseTableError(KORVEL_SEARCHCOLREQD, Cursor.TableName, Cursor.Directory.DisplayName(), std::to_string(fieldNo),
                    TextIndexName);
  return Cursor.Run([&] {
    storage::TDataTable& table = *Cursor.Table;
    const TTextSettings& settings = GetTextSettings();
    TTextWords words;
    settings.SplitWords(search, true, false, words);
    TKeys keys(MakeKeyLayout(TextSlot, table.IndexFile.GetIndexDescriptor(TextSlot), table.DataFile.Fields()),
               table.DataFile.Header().LocaleLanguage, table.DataFile.Header().LocaleSort);
    const std::uint32_t size = std::uint32_t(std::max(table.DataFile.PhysicalRecordCount(), 0));
    result.SetSize(size);
    result.ClearAll();
    storage::TRecordsBitmap word(size);
    std::array<std::uint8_t, kTextKeySize> low{}, high{};
    bool answered = false;
    for (const TTextWords::TWord& entry : words.Words) {
      const bool prefix = entry.Text.back() == '*';
      const std::string_view text = prefix ? std::string_view(entry.Text).substr(0, entry.Text.size() - 1)
                                           : std::string_view(entry.Text);
      // Stop words are skipped only as whole words: if "the" is one, a search for the passes over
      // it, but the* is still looked up.
      if (!prefix && settings.IsStopWord(text)) continue;
      keys.BuildTextKey(fieldNo, text, 0, low.data());
      // The head byte and as many word characters as are fixed; a whole word fixes all 61.
      const std::size_t fixed = 1 + (prefix ? std::min(text.size(), kTextKeyWordSize) : kTextKeyWordSize);
      // Both ends start from the same key and differ only in the padding after the fixed part,
      // which is 1 + 2 = 3 for ab* and 1 + 61 = 62 for a whole word.
      high = low;
      keys.PadKeyLow(low.data(), fixed);
      keys.PadKeyHigh(high.data(), fixed);
      word.ClearAll();
      // The field number and the fixed characters, which no padding touched.
      ScanWords(keys, low.data(), high.data(), kTextKeyWordOffset + fixed - 1, word);
      // The first word looked up sets the result, since intersecting with the cleared bitmap would
      // leave nothing. Later words can only narrow it.
      if (!answered)
        result.Assign(word);
      else
        result.IntersectWith(word);
      answered = true;
    }
    // False means that no word was looked up, for instance when all were stop words. The empty
    // bitmap then does not mean that no record matches.
    return answered;
  });
}

}  // namespace korvel::index
