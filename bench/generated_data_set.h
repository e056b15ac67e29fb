/*
 * Serves records by number alone. Pos_ is the cursor, from -1 before the first record to Records_
 * after the last; GetRecord moves it and writes the number reached into the caller's buffer. Field
 * values and the record number come from that buffer and not from Pos_, so buffers filled earlier
 * keep their values while the cursor moves on. The same 8-byte number serves as bookmark, which
 * lets a jump simply set Pos_.
 */
#pragma once
// A read-only dataset of any number of records that holds none of them: record i's values
// are made from i when a field reads them (NamePredm "Предмет i", KodPredm i). Its memory is
// the same for ten records and for a million, so what grows with the count is the reader's.

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/core/data_set.h"

namespace korvel::bench {

using namespace korvel::platform;

class TGeneratedDataSet : public TDataSet {
public:
  explicit TGeneratedDataSet(int records) : Records_(records) {}
  // Closed here and not left to the base class, because once this destructor has finished, virtual
  // calls no longer reach the overrides below.
  ~TGeneratedDataSet() override { Close(); }

  //! Records read through GetRecord since the last reset.
  std::int64_t Reads = 0;
  // Buffers allocated and not yet freed: shows how many a reader holds at once, and whether all
  // came back.
  int LiveBuffers() const { return LiveBuffers_; }

protected:
  // A buffer: the record's number (its bookmark), then its bookmark flag.
  static constexpr int BufferSize = 16;

  TRecordBuffer AllocRecordBuffer() override {
    ++LiveBuffers_;
    // The parentheses zero the buffer. Bytes 0 to 7 hold the number and byte 8 the flag.
    return new std::byte[BufferSize]();
  }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    --LiveBuffers_;
    delete[] buffer;
    buffer = nullptr;
  }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool) override {
    ++Reads;
    // Any mode other than gmNext and gmPrior stays in place. Past either end the position stops
    // one step outside and the buffer is left untouched. With 10 records, gmNext from 9 sets 10
    // and returns grEOF, and a following gmPrior returns record 9 again.
    int pos = Pos_ + (mode == gmNext ? 1 : mode == gmPrior ? -1 : 0);
    if (pos < 0) { Pos_ = -1; return grBOF; }
    if (pos >= Records_) { Pos_ = Records_; return grEOF; }
    Pos_ = pos;
    std::int64_t number = pos;
    std::memcpy(buffer, &number, 8);
    buffer[8] = static_cast<std::byte>(bfCurrent);
    return grOK;
  }
  void InternalOpen() override {
    // Order matters: the definitions must exist before fields are created from them, and the
    // fields before they are bound.
    InitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    SetBookmarkSize(8);
    Pos_ = -1;
    Open_ = true;
  }
  void InternalClose() override {
    BindFields(false);
    DestroyFields();
    Open_ = false;
  }
  bool IsCursorOpen() const override { return Open_; }
  void InternalFirst() override { Pos_ = -1; }
  void InternalLast() override { Pos_ = Records_; }
  void InternalInitFieldDefs() override {
    // Cleared first, so that opening again does not add the two fields twice.
    FieldDefs().Clear();
    FieldDefs().Add("NamePredm", ftString, 50, false, 1);
    FieldDefs().Add("KodPredm", ftInteger, 0, false, 2);
  }
  int GetRecordCount() const override { return Records_; }
  int GetRecNo() const override {
    // Counts from 1, and gives -1 when there is no active buffer or it does not hold a current
    // record.
    TRecordBuffer buffer = ActiveBuffer();
    if (!buffer || GetBookmarkFlag(buffer) != bfCurrent) return -1;
    return static_cast<int>(NumberOf(buffer)) + 1;
  }
  bool GetCanModify() const override { return false; }

  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override { return static_cast<TBookmarkFlag>(buffer[8]); }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override { buffer[8] = static_cast<std::byte>(flag); }
  void GetBookmarkData(TRecordBuffer buffer, std::span<std::byte> data) const override { std::memcpy(data.data(), buffer, 8); }
  void SetBookmarkData(TRecordBuffer buffer, std::span<const std::byte> data) override { std::memcpy(buffer, data.data(), 8); }
  void InternalGotoBookmark(std::span<const std::byte> bookmark) override {
    std::int64_t number;
    std::memcpy(&number, bookmark.data(), 8);
    Pos_ = static_cast<int>(number);
  }
  void InternalSetToRecord(TRecordBuffer buffer) override { Pos_ = static_cast<int>(NumberOf(buffer)); }
  void InternalInitRecord(TRecordBuffer buffer) override { std::memset(buffer, 0, BufferSize); }

  bool GetFieldData(TField& field, std::span<std::byte> data) override {
    TRecordBuffer buffer = RecordBufferForState();
    if (!buffer || GetBookmarkFlag(buffer) != bfCurrent) return false;
    const std::int64_t number = NumberOf(buffer) + 1;
    // An empty span only asks whether there is a value, so nothing is written.
    if (data.empty()) return true;
    std::memset(data.data(), 0, data.size());
    if (field.FieldNo() == 1) {
      const std::string name = "Предмет " + std::to_string(number);
      // The copy stops one byte short of the span, which was zeroed above, so the text always ends
      // in a zero byte.
      std::memcpy(data.data(), name.data(), std::min(name.size(), data.size() - 1));
    } else {
      const auto code = static_cast<std::int32_t>(number);
      std::memcpy(data.data(), &code, sizeof code);
    }
    return true;
  }
  void SetFieldData(TField&, const std::byte*) override {}

private:
  static std::int64_t NumberOf(TRecordBuffer buffer) {
    // Copied out with memcpy, since the buffer is raw bytes and not an integer object.
    std::int64_t number;
    std::memcpy(&number, buffer, 8);
    return number;
  }

  int Records_;
  int Pos_ = -1;
  bool Open_ = false;
  int LiveBuffers_ = 0;
};

}  // namespace korvel::bench
