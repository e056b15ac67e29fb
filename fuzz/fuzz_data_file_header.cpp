// The data file's header and descriptor reader and its open checks over arbitrary bytes: any
// input must end in an engine error or in a table whose every stored field lies inside its
// record.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/data_file.h"
#include "engine/values/field_values.h"

using namespace korvel::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  static const std::string name = "FUZZ.DAT";
  {
    TFileHandler writer;
    writer.FileName = name;
    writer.InMemory = true;
    writer.CreateFile();
    if (size > 0) writer.WriteAt(0, data, static_cast<std::int64_t>(size));
  }
  TDataFile file;
  file.FileName = name;
  file.InMemory = true;
  try {
    file.OpenFile();
    file.VerifyHeader();
  } catch (const korvel::EKORVELEngineError&) {
    return 0;
  }
  // A verified table: every stored field of a record image can be read.
  std::vector<std::uint8_t> image(file.RecordSize(), 0);
  std::vector<std::uint8_t> value(256);
  for (const auto& field : file.Fields()) {
    if (field.Calculated) continue;
    GetFieldBytes(image, field, value);
  }
  if (file.Header().FirstFreeRecord < 0 || file.Header().NextRecordNo < 1) std::abort();
  return 0;
}
