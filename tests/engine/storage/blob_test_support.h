#pragma once
// A fixture for the blob file tests that makes a blob file in a fresh directory.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_file.h"
#include "engine/test_support/table_stand_in.h"
#include "temp_directory.h"

namespace korvel::storage::testing {

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

class BlobFileFixture : public TTempDirectoryTest {
protected:
  //! A new blob file (in memory unless `onDisk`) with the given block size.
  std::unique_ptr<TBlobFile> Create(const std::string& name = "ITEMS.BLB", std::uint16_t blockSize = 512,
                                    bool onDisk = false) {
    auto file = std::make_unique<TBlobFile>(&Table);
    file->FileName = Path(name);
    file->InMemory = !onDisk;
    file->BlockSize = blockSize;
    file->CreateFile();
    return file;
  }
  std::unique_ptr<TBlobFile> Open(const std::string& name = "ITEMS.BLB", std::uint16_t blockSize = 512,
                                  bool onDisk = false) {
    auto file = std::make_unique<TBlobFile>(&Table);
    file->FileName = Path(name);
    file->InMemory = !onDisk;
    file->BlockSize = blockSize;
    file->OpenFile();
    return file;
  }
  //! Writes `bytes` as a new blob under `stamp`; returns its buffer.
  TBlobBuffer Store(TBlobFile& file, const std::vector<std::uint8_t>& bytes, std::int32_t stamp) {
    TBlobBuffer blob;
    EXPECT_EQ(blob.Write(0, static_cast<std::uint32_t>(bytes.size()), bytes.data()), KORVEL_NONE);
    blob.WriteTo(file, stamp);
    return blob;
  }
  //! Reads the blob at `firstBlock` under `stamp`.
  std::vector<std::uint8_t> Load(TBlobFile& file, std::int32_t firstBlock, std::int32_t stamp,
                                 TCursorServices* cursor = nullptr) {
    TBlobBuffer blob;
    blob.Cursor = cursor;
    blob.FirstBlock = firstBlock;
    blob.BlobStamp = stamp;
    blob.ReadFrom(file);
    return blob.Data;
  }
  //! Flushes blocks and header, as the shared table does at the end of a write.
  static void Commit(TBlobFile& file) {
    file.FlushBlocks();
    file.WriteHeader();
  }

  test_support::TTableStandIn Table;
};

}  // namespace korvel::storage::testing
