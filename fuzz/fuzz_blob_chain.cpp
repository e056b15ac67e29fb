// Reads a blob chain out of arbitrary blob-file bytes, verifies the header, frees the chain
// and rewrites what was read. Every outcome must be an engine error or success: no crash,
// hang, out-of-bounds access or allocation beyond what the file can hold.
//
// Input: byte 0 picks the block size and encryption, bytes 1-4 the first block, 5-8 the
// stamp; the rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_file.h"

namespace {

using namespace korvel::storage;

class TFuzzTable : public TTableServices {
public:
  const std::string& TableName() const override { return Name; }
  const std::string& DatabaseName() const override { return Name; }
  const TSessionSettings& Settings() const override { return SessionSettings; }
  std::string WorkDirectory() const override { return {}; }
  void MarkWritten() override {}
  bool WrittenSinceOpen() const override { return false; }
  bool HoldsTransactionLock() const override { return false; }
  bool HoldsWriteLock() const override { return true; }
  bool HasPrimaryIndex() const override { return true; }
  bool IsEncrypted() const override { return Encrypted; }

  std::string Name = "FUZZ";
  TSessionSettings SessionSettings;
  bool Encrypted = false;
};

constexpr std::uint16_t BlockSizes[] = {512, 19, 64, 1024, 4096, 512, 100, 2048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  TFuzzTable table;
  table.Encrypted = (data[0] & 0x80) != 0;
  table.SessionSettings.MaxBlobBufferBytes = (data[0] & 0x40) ? 2048 : 32768;
  std::int32_t firstBlock, stamp;
  std::memcpy(&firstBlock, data + 1, 4);
  std::memcpy(&stamp, data + 5, 4);

  TBlobFile file(&table);
  file.FileName = "FUZZ.BLB";
  file.InMemory = true;
  file.BlockSize = BlockSizes[data[0] & 7];
  try {
    file.CreateFile();
    if (size > 9) file.WriteAt(0, data + 9, static_cast<std::int64_t>(size - 9));
    file.ReadHeader();
    try {
      file.VerifyHeader();
    } catch (const korvel::EKORVELEngineError&) {
    }
    TBlobBuffer blob;
    blob.FirstBlock = firstBlock;
    blob.BlobStamp = stamp;
    blob.ReadFrom(file);
    // Rewriting appends at NextBlockNo; keep the memory file small.
    if (file.LastBlockNo() <= 4096) {
      blob.Data.resize(blob.Data.size() / 2);
      blob.WriteTo(file, stamp + 1);
      file.FlushBlocks();
      std::int32_t first = blob.FirstBlock;
      file.FreeChain(nullptr, first, stamp + 1, (data[0] & 0x20) != 0);
    }
  } catch (const korvel::EKORVELEngineError&) {
  }
  file.CloseFile();
  return 0;
}
