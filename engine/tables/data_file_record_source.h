#pragma once
// TDataFileRecordSource: a data file's record slots as index builds read them, through the
// file's record cache.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/index/index_maintenance.h"
#include "engine/storage/data_file.h"

namespace korvel::index {

class TDataFileRecordSource final : public TRecordSource {
public:
  explicit TDataFileRecordSource(storage::TDataFile& file) : File(file) {}
  std::int32_t RecordSlotCount() override { return File.PhysicalRecordCount(); }
  void ReadRecord(std::int32_t recordNo, std::uint8_t* image) override {
    storage::TRecord* record = nullptr;
    File.GetRecord(nullptr, recordNo, record);
    std::memcpy(image, record->Image(), std::min<std::size_t>(File.RecordSize(), record->ImageSize()));
    File.ReleaseRecord(record);
  }

private:
  storage::TDataFile& File;
};

}  // namespace korvel::index
