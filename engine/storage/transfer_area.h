#pragma once
// TTransferArea: a reusable buffer for reads and writes of whole runs of slots or blocks.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvel::storage {

//! A transfer buffer that grows in steps of 4096 bytes and never shrinks.
class TTransferArea {
public:
  static constexpr std::size_t Step = 4096;

  //! At least `size` bytes; the contents are not kept when it grows.
  std::uint8_t* Reserve(std::size_t size) {
    if (size > Capacity_) {
      const std::size_t capacity = (size + Step - 1) / Step * Step;
      Bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      Capacity_ = capacity;
    }
    return Bytes.get();
  }
  std::size_t Capacity() const { return Capacity_; }
  //! The bytes as they stand (null before the first Reserve).
  std::uint8_t* Data() { return Bytes.get(); }
  const std::uint8_t* Data() const { return Bytes.get(); }

private:
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::size_t Capacity_ = 0;
};

}  // namespace korvel::storage
