#pragma once
// The stream base through which blob fields read and write, and a stream over memory.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::platform {

class EStreamError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

//! How a dataset opens a blob stream: read, write (the blob is emptied first), or both.
enum class TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

class TStream {
public:
  virtual ~TStream() = default;

  //! Reads up to count bytes at the position and advances it; returns the bytes read.
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  //! Writes count bytes at the position and advances it; returns the bytes written.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  //! Moves the position; returns the new position. Positions past the end are allowed.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  //! Size in bytes (the default seeks to the end and back).
  virtual std::int64_t Size();
  //! Cuts or grows the stream (the default refuses: "Stream size cannot be changed").
  virtual void SetSize(std::int64_t size);

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  //! Reads exactly count bytes or raises EStreamError("Stream read error").
  void ReadBuffer(void* buffer, std::int64_t count);
  //! Writes exactly count bytes or raises EStreamError("Stream write error").
  void WriteBuffer(const void* buffer, std::int64_t count);
  //! Copies count bytes (all of source from its start when count is 0); returns the count.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
  //! The bytes from the position to the end.
  std::string ReadAll();
};

class TMemoryStream : public TStream {
public:
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(Data_.size()); }
  void SetSize(std::int64_t size) override;

  void Clear() { Data_.clear(); Position_ = 0; }
  const std::vector<std::byte>& Memory() const { return Data_; }
  //! Replaces the contents with all of source; the position goes to 0.
  void LoadFromStream(TStream& source);
  //! Writes all contents to target.
  void SaveToStream(TStream& target);

private:
  std::vector<std::byte> Data_;
  std::int64_t Position_ = 0;
};

}  // namespace korvel::platform
