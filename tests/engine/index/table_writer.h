#pragma once
// Fills and changes test tables through the storage layers, the way a record insert and
// delete of the cursor will: the record image in the data file, its keys in every index,
// all inside the table's write lock and written out at the end.

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "engine/index/index_maintenance.h"
#include "engine/index/text_key_builder.h"
#include "engine/storage/blob_buffer.h"
#include "engine/tables/data_table.h"
#include "engine/values/byte_order.h"
#include "engine/values/field_values.h"

namespace korvel::index::testing {

using TImageFiller = std::function<void(std::span<std::uint8_t> image, const std::vector<storage::TFieldDescriptor>&)>;

//! The index maintenance of the table, its text keys taken with memos read from the blob file.
struct TTestMaintenance : TIndexMaintenance {
  explicit TTestMaintenance(storage::TDataTable& table)
      : TIndexMaintenance(table.IndexFile, table.DataFile.Fields(), table.DataFile.Header().LocaleLanguage,
                          table.DataFile.Header().LocaleSort) {
    storage::TDataTable* owner = &table;
    Words = std::make_unique<TTextKeyBuilder>(
        [owner]() -> const TTextSettings& {
          return owner->IndexFile.TextSettings(owner->DataFile.Header().LocaleLanguage,
                                               owner->DataFile.Header().LocaleSort);
        },
        table.DataFile.Fields(), table.IndexFile.GetIndexDescriptor(TextSlot),
        [owner](const storage::TFieldDescriptor& field, const std::uint8_t* record, std::string& text) {
          const auto reference = storage::GetBlobReference(
              std::span<const std::uint8_t>(record, owner->DataFile.RecordSize()), field);
          if (!reference || reference->FirstBlock == 0) return false;
          storage::TBlobBuffer buffer;
          buffer.FirstBlock = std::int32_t(reference->FirstBlock);
          buffer.BlobStamp = reference->Stamp;
          buffer.ReadFrom(owner->BlobFile);
          text.assign(buffer.Data.begin(), buffer.Data.end());
          return true;
        });
    TextKeySource = Words.get();
  }
  std::unique_ptr<TTextKeyBuilder> Words;
};

inline TTestMaintenance MaintenanceOf(storage::TDataTable& table) { return TTestMaintenance(table); }

//! Runs `change` under the write lock and writes the buffers; returns its result.
template <typename F>
auto UnderWriteLock(storage::TDataTable& table, F&& change) {
  table.BeginWrite();
  try {
    auto result = change();
    table.DataFile.MarkChanged();
    table.WriteBuffers(false, false);
    table.EndWrite();
    return result;
  } catch (...) {
    table.EndWrite();
    throw;
  }
}

//! Inserts a new record (auto-increment value taken from the header) and returns its number.
inline std::int32_t InsertTestRecord(storage::TDataTable& table, const TImageFiller& fill) {
  return UnderWriteLock(table, [&] {
    storage::TDataFile& file = table.DataFile;
    std::vector<std::uint8_t> reused;
    if (file.NextFreeSlot() != file.Header().NextRecordNo) {
      storage::TRecord* old = nullptr;
      file.GetRecord(nullptr, file.NextFreeSlot(), old);
      reused.assign(old->Image(), old->Image() + old->ImageSize());
      file.ReleaseRecord(old);
    }
    std::vector<std::uint8_t> image(file.RecordSize());
    const std::int32_t autoInc = file.NextAutoInc();
    storage::StoreLE<std::int32_t>(image.data() + storage::RecAutoInc, autoInc);
    fill(image, file.Fields());
    TTestMaintenance maintenance(table);
    maintenance.CheckKeysForInsert(image.data());
    storage::TRecord* record = nullptr;
    file.AllocateRecord(nullptr, record);
    const std::int32_t recordNo = record->RecordNo;
    // Bytes 0..4 (slot state and own number) belong to the slot.
    std::memcpy(record->Image() + storage::RecAutoInc, image.data() + storage::RecAutoInc,
                image.size() - storage::RecAutoInc);
    record->Modified = true;
    std::memcpy(image.data(), record->Image(), storage::RecAutoInc);
    file.ReleaseRecord(record);
    maintenance.UpdateKeysForInsert(image.data(), recordNo, reused.empty() ? nullptr : reused.data());
    return recordNo;
  });
}

//! Deletes a live record: its keys, then its slot.
inline void DeleteTestRecord(storage::TDataTable& table, std::int32_t recordNo) {
  UnderWriteLock(table, [&] {
    storage::TRecord* record = nullptr;
    table.DataFile.GetRecord(nullptr, recordNo, record);
    std::vector<std::uint8_t> image(record->Image(), record->Image() + record->ImageSize());
    MaintenanceOf(table).UpdateKeysForDelete(image.data(), recordNo);
    table.DataFile.FreeRecord(record);
    table.DataFile.ReleaseRecord(record);
    return 0;
  });
}

}  // namespace korvel::index::testing
