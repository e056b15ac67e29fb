#pragma once
// A file that lives only in the process's memory: the backing store of in-memory tables.
// Its content outlives its last handle unless it is temporary.

#include <memory>

#include "engine/storage/abstract_file.h"

namespace korvel::storage {

class TMemoryFile final : public TAbstractFile {
public:
  explicit TMemoryFile(std::string fileName);

  bool IsInMemory() const override { return true; }
  std::int64_t GetSize() override;
  std::int64_t CreateHandle() override;
  std::int64_t OpenHandle() override;
  bool CloseHandle(std::uint32_t handleId) override;
  std::int32_t Rename(const std::string& newName) override;
  std::int32_t Delete() override;
  std::int64_t Read(std::uint32_t handleId, void* buffer, std::int64_t length) override;
  std::int64_t Write(std::uint32_t handleId, const void* buffer, std::int64_t length) override;
  bool Flush() override { return Admit(fopFlush) >= 0; }
  std::int64_t Seek(std::uint32_t handleId, TSeekOrigin origin, std::int64_t offset) override;
  bool LockRegion(std::uint64_t length, std::uint64_t offset) override;
  bool UnlockRegion(std::uint64_t length, std::uint64_t offset) override;

  std::int64_t Capacity() const { return Capacity_; }

private:
  //! Grows (never shrinks) the buffer in 4096-byte steps, zero-filled; below 1 frees it.
  bool SetCapacity(std::int64_t capacity);

  std::unique_ptr<std::uint8_t[]> Buffer;
  std::int64_t Capacity_ = 0;
  std::int64_t Size = 0;
};

}  // namespace korvel::storage
