#pragma once
// TKORVELBlobStream: the stream through which the platform's blob fields (memo, graphic,
// binary) read and write the blob of the current record of a TKORVELDataSet. It opens the
// blob on the dataset's cursor in the record buffer of the dataset's state and turns reads,
// writes, seeks and truncation into cursor blob operations; errors name the field.
//
// A stream lives for one read or one change of one field; the record buffer it works on must
// outlive it. A blob written during an edit stays open in that buffer after the stream is
// freed, so that later streams of the same edit see it; the post writes it, a cancel drops it.

#include <cstdint>

#include "platform/core/field.h"
#include "platform/core/stream.h"

namespace korvel::components {

class TKORVELDataSet;

class TKORVELBlobStream : public platform::TStream {
public:
  //! An opened stream, or an unopened one (which reads nothing) when the dataset has no
  //! current record. For writing: "Field %s cannot be modified." for a read-only field,
  //! "Table is not in edit or insert mode." outside edit and insert; bmWrite empties the blob.
  TKORVELBlobStream(platform::TField& field, platform::TBlobStreamMode mode);
  //! Closes an unmodified blob; a modified one marks the field modified and tells the controls.
  ~TKORVELBlobStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  //! No bound is checked: a read past the end reads nothing, a write past it fills with zeros.
  std::int64_t Seek(std::int64_t offset, platform::TSeekOrigin origin) override;
  std::int64_t Size() override;
  //! Cuts or grows the blob to size; the position goes there.
  void SetSize(std::int64_t size) override;
  //! Cuts the blob at the position.
  void Truncate();

  bool Opened() const { return Opened_; }
  bool Modified() const { return Modified_; }

private:
  platform::TField& Field_;
  TKORVELDataSet& DataSet_;
  std::uint8_t* Record_ = nullptr;
  std::uint16_t FieldNo_ = 0;
  bool Opened_ = false;
  bool Modified_ = false;
  std::int32_t Position_ = 0;
};

}  // namespace korvel::components
