/*
 * Builds the GOODS table and gives tests short helpers to change it and to check what a change
 * left behind. A test calls CreateGoods, opens cursors with OpenGoods, and fills or reads record
 * buffers through the Put, Get and memo helpers; Add and Seek combine these into whole operations.
 * CaptureTable reads the storage layers directly, past the cursors, so images taken before and
 * after an operation can be compared for equality. FilesOf does the same with the raw bytes on
 * disk, and CodeOf turns an engine error into a code to compare.
 */
#pragma once
// A table for record-change tests: ID (auto-increment, primary key), Name string(20) with the
// unique index "ByName", Code integer with the unique index "ByCode", Num integer (required,
// 0..1000, default 7), Memo (memo blob), Stamp (timestamp, default CURRENT_TIMESTAMP), Flag
// (boolean, default TRUE); blob blocks of 512 bytes. TTableImage captures all a table holds
// (records in natural order, every index's keys, the blob file's free chain) to compare.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "engine/tables/data_table.h"

namespace korvel::index::testing {

// Field numbers start at 1 and must match the order in which GoodsDefinition adds the fields.
enum : std::uint16_t { fId = 1, fName, fCode, fNum, fMemo, fStamp, fFlag };

inline storage::TTableDefinition GoodsDefinition() {
  using namespace storage;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(fId, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(fName, "Name", fldString, fldstNone, 20));
  fields.push_back(Field(fCode, "Code", fldInteger));
  TFieldDescriptor num = Field(fNum, "Num", fldInteger);
  num.Required = true;
  num.MinValue = "0";
  num.MaxValue = "1000";
  num.DefaultValue = "7";
  // push_back stores a copy, so the limits and the default have to be set before this.
  fields.push_back(num);
  fields.push_back(Field(fMemo, "Memo", fldBlob, fldstMemo));
  TFieldDescriptor stamp = Field(fStamp, "Stamp", fldTimeStamp);
  stamp.DefaultValue = "current_timestamp";
  fields.push_back(stamp);
  TFieldDescriptor flag = Field(fFlag, "Flag", fldBoolean);
  flag.DefaultValue = "TRUE";
  fields.push_back(flag);
  ValidateFieldDefinitions(fields, {});
  definition.Data.BlobBlockSize = 512;
  definition.PrimaryIndex = IndexOn("", fId, true, false, fields);
  definition.SecondaryIndexes.push_back(IndexOn("ByName", fName, true, false, fields));
  definition.SecondaryIndexes.push_back(IndexOn("ByCode", fCode, true, false, fields));
  return definition;
}

//! Everything a table holds, read through the storage layers.
struct TTableImage {
  std::vector<std::vector<std::uint8_t>> Records;  // live records in natural order
  // By index slot, the key bytes and record pointer of each entry, in the order the tree check
  // reports them.
  std::map<int, std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>>> Keys;
  std::vector<std::int32_t> FreeBlocks;
  std::int32_t NextBlockNo = 0;
  std::int32_t NextRecordNo = 0;
  std::int32_t LastAutoInc = 0;
  std::uint32_t RecordCount = 0;
  // Order counts: the same free blocks chained in another order make two images unequal.
  bool operator==(const TTableImage&) const = default;
};

inline TTableImage CaptureTable(storage::TDataTable& table) {
  TTableImage image;
  storage::TDataFile& file = table.DataFile;
  // Record numbers start at 1, and the physical count includes slots that hold no live record;
  // those are filtered out below but still have to be released.
  for (std::int32_t n = 1; n <= file.PhysicalRecordCount(); ++n) {
    storage::TRecord* record = nullptr;
    file.GetRecord(nullptr, n, record);
    if (record->Image()[storage::RecSlotState] == storage::SlotLive)
      image.Records.emplace_back(record->Image(), record->Image() + record->ImageSize());
    file.ReleaseRecord(record);
  }
  std::vector<std::uint8_t> slots;
  // Slot 0 is the primary index and the secondary ones follow, hence the <=. GOODS gives 0, 1, 2
  // and then DeletedSlot.
  for (std::uint8_t s = 0; s <= table.IndexFile.SecondaryCount(); ++s) slots.push_back(s);
  slots.push_back(DeletedSlot);
  for (std::uint8_t slot : slots) {
    const TIndexDescriptor descriptor = table.IndexFile.GetIndexDescriptor(slot);
    // Keys have to be interpreted with the locale stored in the table's own header.
    TKeys keys(MakeKeyLayout(slot, descriptor, file.Fields()), file.Header().LocaleLanguage,
               file.Header().LocaleSort);
    TIndexTree tree(table.IndexFile, keys);
    auto& list = image.Keys[slot];
    const TTreeShape shape = tree.CheckTree([&](const std::uint8_t* key, std::uint32_t pointer) {
      list.emplace_back(std::vector<std::uint8_t>(key, key + keys.KeySize()), pointer);
    });
    // The entry count found by the check must agree with the number of entries it reported.
    EXPECT_EQ(shape.Entries, list.size());
  }
  // Without an open blob file the free chain stays empty and NextBlockNo stays 0.
  if (table.BlobFile.IsOpen) {
    image.NextBlockNo = table.BlobFile.NextBlockNo;
    // Zero ends the chain; the size limit ends the loop if a damaged chain runs in a circle.
    for (std::int32_t b = table.BlobFile.FirstFreeBlock; b != 0 && image.FreeBlocks.size() < 100000;) {
      image.FreeBlocks.push_back(b);
      storage::TBlock* block = nullptr;
      table.BlobFile.GetBlock(nullptr, b, block);
      // The link is read while the block is still held, before ReleaseBlock.
      b = block->NextBlock();
      table.BlobFile.ReleaseBlock(block);
    }
  }
  image.NextRecordNo = file.Header().NextRecordNo;
  image.LastAutoInc = file.Header().LastAutoInc;
  image.RecordCount = std::uint32_t(table.IndexFile.GetRecordCount());
  return image;
}

inline std::string FileBytes(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChangesTest : public CursorTest {
protected:
  void CreateGoods() {
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("GOODS", false, false, GoodsDefinition(), table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }
  TDataCursor& OpenGoods(storage::TDataDirectory* directory = nullptr, const std::string& index = "") {
    // Cursors owns each cursor through a pointer, so the returned reference stays valid when later
    // calls make the vector grow.
    Cursors.push_back(std::make_unique<TDataCursor>(directory ? *directory : *Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName("GOODS");
    cursor.Open();
    if (!index.empty()) cursor.SwitchToIndex(index);
    return cursor;
  }

  static void PutString(TDataCursor& cursor, std::vector<std::uint8_t>& record, std::uint16_t field,
                        const std::string& text) {
    std::vector<std::uint8_t> value(text.begin(), text.end());
    // PutField gets no length, so the value is padded with zeros to at least 256 bytes: "abc"
    // becomes 3 characters and 253 zeros. A longer text still gets its closing zero.
    value.resize(std::max<std::size_t>(value.size() + 1, 256), 0);
    cursor.PutField(field, record.data(), value.data());
  }
  static void PutInt(TDataCursor& cursor, std::vector<std::uint8_t>& record, std::uint16_t field, std::int32_t v) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    cursor.PutField(field, record.data(), bytes);
  }
  static std::optional<std::int32_t> GetInt(TDataCursor& cursor, const std::vector<std::uint8_t>& record,
                                            std::uint16_t field) {
    bool isNull = false;
    std::uint8_t bytes[8] = {};
    cursor.GetField(field, record.data(), isNull, bytes);
    // A null field is reported as nullopt, so a test can tell it from a stored zero.
    if (isNull) return std::nullopt;
    std::int32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  static std::optional<std::string> GetString(TDataCursor& cursor, const std::vector<std::uint8_t>& record,
                                              std::uint16_t field) {
    bool isNull = false;
    std::vector<char> bytes(256, 0);
    cursor.GetField(field, record.data(), isNull, reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (isNull) return std::nullopt;
    return std::string(bytes.data());
  }
  static void SetMemo(TDataCursor& cursor, std::vector<std::uint8_t>& record, const std::string& text) {
    std::uint32_t size = 0;
    ASSERT_EQ(cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadWrite, size), 0);
    // Emptied first, so that a shorter text does not keep the tail of a longer one; an empty text
    // stops here. The blob is still open when this returns.
    ASSERT_EQ(cursor.TruncateBlob(fMemo, record.data(), 0), 0);
    if (!text.empty()) {
      ASSERT_EQ(cursor.WriteBlob(fMemo, record.data(), 0, std::uint32_t(text.size()), text.data()), 0);
    }
  }
  // The record is taken by value, so opening and closing the blob works on a copy of the caller's
  // buffer.
  static std::string Memo(TDataCursor& cursor, std::vector<std::uint8_t> record) {
    std::uint32_t size = 0;
    EXPECT_EQ(cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadOnly, size), 0);
    std::string text(size, '\0');
    std::uint32_t read = 0;
    // An empty memo is not read at all; the blob is still closed below.
    if (size) {
      EXPECT_EQ(cursor.ReadBlob(fMemo, record.data(), 0, size, text.data(), read), 0);
    }
    EXPECT_EQ(cursor.CloseBlob(fMemo, record.data()), 0);
    return text;
  }
  //! A new record with the defaults, the name, code and memo; returns its auto-increment value.
  std::int32_t Add(TDataCursor& cursor, const std::string& name, std::int32_t code, const std::string& memo = {}) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    PutString(cursor, record, fName, name);
    PutInt(cursor, record, fCode, code);
    if (!memo.empty()) SetMemo(cursor, record, memo);
    cursor.InsertRecord(record.data());
    // Read after InsertRecord, from the same buffer, because the engine assigns the ID during the
    // insert.
    return *GetInt(cursor, record, fId);
  }
  //! Positions `cursor` (in the primary index) on the record with that ID and reads it.
  std::vector<std::uint8_t> Seek(TDataCursor& cursor, std::int32_t id) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.SwitchToIndexNumber(0);
    cursor.First();
    // Counts on First leaving the cursor ahead of the first record, so that the first
    // GetNextRecord reads it. A nonzero result ends the scan.
    while (cursor.GetNextRecord(record.data()) == 0) {
      if (GetInt(cursor, record, fId) == id) return record;
    }
    // Marks the test as failed but lets the caller go on, with whatever the buffer last held.
    ADD_FAILURE() << "no record " << id;
    return record;
  }
  // Returns 0 when the action succeeds, and then leaves field and index untouched. Exceptions of
  // other types pass through.
  TEngineErrorCode CodeOf(const std::function<void()>& action, std::string* field = nullptr,
                          std::string* index = nullptr) {
    try {
      action();
    } catch (const EKORVELEngineError& error) {
      if (field) *field = error.ErrorFieldName();
      if (index) *index = error.ErrorIndexName();
      return error.ErrorCode();
    }
    return 0;
  }
  std::string FilesOf(const std::string& table) {
    // A missing file adds nothing, so a table without blobs works too.
    return FileBytes(Dir + "/" + table + ".DAT") + FileBytes(Dir + "/" + table + ".IDX") +
           FileBytes(Dir + "/" + table + ".BLB");
  }
};

}  // namespace korvel::index::testing
