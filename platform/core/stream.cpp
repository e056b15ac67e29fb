/*
 * Builds the exact-count, copying and read-to-end operations of the stream base on the virtual
 * Read, Write and Seek, and implements those three over a byte vector. ReadBuffer and WriteBuffer
 * turn a short transfer into EStreamError, and copying, loading and saving go through them.
 * Transfers start at the current position and move it, except that loading and saving a memory
 * stream use its whole contents.
 */
#include "platform/core/stream.h"

#include <algorithm>
#include <cstring>

namespace korvel::platform {

std::int64_t TStream::Size() {
  std::int64_t here = Position();
  std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(here, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(std::int64_t) { throw EStreamError("Stream size cannot be changed"); }

// Read is called once, so a short result is an error even if a later call could deliver the rest;
// the bytes already taken stay consumed.
void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

// With a nonzero count, copying starts at the source's current position. 150000 bytes travel as
// chunks of 65536, 65536 and 18928.
std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::vector<char> chunk(65536);
  std::int64_t left = count;
  while (left > 0) {
    std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size()));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

std::string TStream::ReadAll() {
  std::string result;
  char chunk[8192];
  while (std::int64_t n = Read(chunk, sizeof chunk)) {
    if (n < 0) break;
    result.append(chunk, static_cast<std::size_t>(n));
  }
  return result;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  std::int64_t size = Size();
  if (count <= 0 || Position_ >= size) return 0;
  std::int64_t n = std::min(count, size - Position_);
  std::memcpy(buffer, Data_.data() + Position_, static_cast<std::size_t>(n));
  Position_ += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  // After a seek past the end, resize fills the gap with zero bytes: size 4, position 10 and count
  // 3 give 13 bytes, with 4 to 9 zero.
  if (Position_ + count > Size()) Data_.resize(static_cast<std::size_t>(Position_ + count));
  std::memcpy(Data_.data() + Position_, buffer, static_cast<std::size_t>(count));
  Position_ += count;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                      : origin == TSeekOrigin::soCurrent ? Position_
                                                          : Size();
  // Checked before the assignment, so a refused seek leaves the position where it was.
  if (base + offset < 0) throw EStreamError("Stream seek before the beginning");
  Position_ = base + offset;
  return Position_;
}

void TMemoryStream::SetSize(std::int64_t size) {
  if (size < 0) throw EStreamError("Stream size cannot be negative");
  Data_.resize(static_cast<std::size_t>(size));
  Position_ = std::min(Position_, size);
}

void TMemoryStream::LoadFromStream(TStream& source) {
  Clear();
  source.SetPosition(0);
  std::int64_t size = source.Size();
  Data_.resize(static_cast<std::size_t>(size));
  source.ReadBuffer(Data_.data(), size);
}

// Starts at byte 0 whatever Position_ is, and leaves Position_ alone.
void TMemoryStream::SaveToStream(TStream& target) { target.WriteBuffer(Data_.data(), Size()); }

}  // namespace korvel::platform
