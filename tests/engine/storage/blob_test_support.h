#pragma once
// Stand-ins of the shared table and the cursor for the blob file tests, and a fixture that
// makes a blob file in a fresh directory.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/table_services.h"
#include "temp_directory.h"

namespace korvel::storage::testing {

class TTestTable : public TTableServices {
public:
  const std::string& TableName() const override { return Name; }
  const std::string& DatabaseName() const override { return Database; }
  const TSessionSettings& Settings() const override { return SessionSettings; }
  std::string WorkDirectory() const override { return Database; }
  void MarkWritten() override { Written = true; }
  bool WrittenSinceOpen() const override { return Written; }
  bool HoldsTransactionLock() const override { return TransactionLock; }
  bool HoldsWriteLock() const override { return true; }
  bool HasPrimaryIndex() const override { return true; }
  bool IsEncrypted() const override { return Encrypted; }

  std::string Name = "Predmety";
  std::string Database = "DB";
  TSessionSettings SessionSettings;
  bool Written = false;
  bool TransactionLock = false;
  bool Encrypted = false;
};

class TTestCursor : public TCursorServices {
public:
  bool SynchroniseOnMiss() override {
    ++Misses;
    if (ChangesToReport == 0) return false;
    --ChangesToReport;
    return true;
  }
  std::int32_t ReadAheadEstimate(TReadDirection) const override { return 1; }
  bool IsExclusive() const override { return false; }

  int ChangesToReport = 0;
  int Misses = 0;
};

template <typename F>
EKORVELEngineError Catch(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was raised";
  return EKORVELEngineError(KORVEL_NONE);
}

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

  TTestTable Table;
};

}  // namespace korvel::storage::testing
