/*
 * Gives the framework's dataset machinery a small, fully visible storage to run against. Columns
 * are declared first and fix the record layout, then rows are added, then the dataset is opened.
 * From there GetRecord copies rows into record buffers, fields read and write those buffers, and a
 * post copies the active buffer back into a row. Blob values cannot live in the flat bytes, so
 * they travel beside each buffer in a map keyed by its address. A master link narrows the visible
 * rows to those whose detail column holds the master's key.
 */
#pragma once
// A dataset over an in-memory array of rows, for the framework's tests. Rows keep their
// values in the same byte layout as a record buffer; the cursor is a row position (-1 before
// the first, the row count after the last); a bookmark is the row's id. It can be a detail
// (MasterSource, MasterFields, DetailField) and counts its record buffers.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/core/data_set.h"
#include "platform/core/data_source.h"
#include "platform/core/fields.h"
#include "platform/core/master_data_link.h"

namespace korvel::platform::testing {

class TTestDataSet : public TDataSet {
public:
  explicit TTestDataSet(TComponent* owner = nullptr) : TDataSet(owner), MasterLink_(this) {
    MasterLink_.OnMasterChange = [this] { MasterChanged(); };
    MasterLink_.OnMasterDisable = [this] { MasterDisabled(); };
  }
  // Closes here and not in the base destructor, because by then the overrides that free the
  // buffers could no longer be called.
  ~TTestDataSet() override { Close(); }

  //! REQUIRES: no rows yet.
  void AddColumn(const std::string& name, TFieldType type, int size = 0, bool required = false) {
    // A column takes one flag byte (0 for null) followed by its data, after the 16-byte header. A
    // first column with 4 data bytes fills bytes 16 to 20, so the next begins at 21. Rows are
    // sized from this layout, which is why columns must come first.
    Column c{name, type, size, required, 0, 0, -1};
    // A blob column has no data bytes here, only its flag byte and an index into the separate blob
    // list.
    c.DataSize = IsBlobType(type) ? 0 : MakeField(type, size)->DataSize();
    c.Offset = RecordSize_;
    if (IsBlobType(type)) c.Blob = BlobCount_++;
    RecordSize_ += 1 + c.DataSize;
    Columns_.push_back(c);
  }

  //! Appends a row straight into the array (no dataset events); null leaves a value empty.
  void AddRow(const std::vector<TVariant>& values) {
    Row row;
    row.Id = NextId_++;
    // Zero bytes mean null for each column. Rows leave out the buffer's header, so offsets into
    // Fixed are reduced by HeaderSize.
    row.Fixed.assign(static_cast<std::size_t>(RecordSize_ - HeaderSize), std::byte{0});
    row.Blobs.resize(static_cast<std::size_t>(BlobCount_));
    // Columns without a value stay null, and surplus values are ignored.
    for (std::size_t i = 0; i < values.size() && i < Columns_.size(); ++i) PutValue(row, Columns_[i], values[i]);
    Rows_.push_back(std::move(row));
  }

  // Counts the stored rows whatever range or filter is active, unlike GetRecordCount.
  int RowCount() const { return static_cast<int>(Rows_.size()); }
  //! The stored text of column col of row (integers and strings only, "<null>" for null).
  std::string StoredText(int row, int col) const {
    const Column& c = Columns_[static_cast<std::size_t>(col)];
    const Row& r = Rows_[static_cast<std::size_t>(row)];
    // Blobs are returned as they are, so an empty one gives an empty text and not "<null>".
    if (c.Blob >= 0) return r.Blobs[static_cast<std::size_t>(c.Blob)];
    const std::byte* p = r.Fixed.data() + (c.Offset - HeaderSize);
    if (p[0] == std::byte{0}) return "<null>";
    // Relies on the terminating zero for which PutValue keeps a byte free.
    if (c.Type == ftString) return std::string(reinterpret_cast<const char*>(p + 1));
    std::int32_t v;
    std::memcpy(&v, p + 1, 4);
    return std::to_string(v);
  }

  TDataSource* MasterSource() const { return MasterLink_.DataSource(); }
  void SetMasterSource(TDataSource* source) {
    // Tested before the link is changed, so a refused source leaves the old one in place. Null
    // unlinks.
    if (source && IsLinkedTo(source)) RaiseDatabaseError("Circular data links are not allowed.", {}, Name());
    MasterLink_.SetDataSource(source);
  }
  void SetMasterFields(const std::string& fields) { MasterLink_.SetFieldNames(fields); }
  //! The field of this dataset that must equal the master field.
  void SetDetailField(const std::string& field) { DetailField_ = field; }
  TDataSource* GetDataSource() const override { return MasterLink_.DataSource(); }

  //! When set, the next InternalPost fails with this text.
  std::string FailNextPost;
  int LiveBuffers() const { return LiveBuffers_; }
  int PeakBuffers() const { return PeakBuffers_; }
  int GetRecordCalls = 0;

  //! What an index switch does to the ring: new buffers, read again around the cursor.
  void ReallocateAroundCursor() {
    // The cursor has to be brought in line with the active record while the old buffers still
    // exist; Resync then reads the new ones around it.
    UpdateCursorPos();
    RecreateBuffers();
    Resync({});
  }

  // Compares positions, not ids: a row inserted in the middle has the highest id but not the last
  // place. With ids 1, 3, 2 in order, comparing 3 with 2 gives 1 - 2 = -1.
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override {
    if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
    return PositionOf(IdOfBookmark(a)) - PositionOf(IdOfBookmark(b));
  }
  bool BookmarkValid(const TBookmark& bookmark) override {
    // Ids are not handed out twice, so the bookmark of a deleted row cannot come to mean another
    // row.
    return !bookmark.empty() && PositionOf(IdOfBookmark(bookmark)) >= 0;
  }

protected:
  TRecordBuffer AllocRecordBuffer() override {
    // The parentheses zero the buffer, so a new one holds only nulls. Its blob entry is made at
    // the same time.
    auto* buffer = new std::byte[static_cast<std::size_t>(BufferSize())]();
    Blobs_[buffer].resize(static_cast<std::size_t>(BlobCount_));
    PeakBuffers_ = std::max(PeakBuffers_, ++LiveBuffers_);
    return buffer;
  }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    // The entry goes together with the buffer, since a later allocation may get the same address.
    Blobs_.erase(buffer);
    delete[] buffer;
    buffer = nullptr;
    --LiveBuffers_;
  }

  // Steps in the wanted direction until a row passes both the range and the filter. With keys 1,
  // 2, 1, a range of 1 and the cursor at 0, gmNext skips row 1 and returns row 2. gmCurrent looks
  // at one row only and answers grError if that row is not visible.
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool) override {
    ++GetRecordCalls;
    const int n = RowCount();
    int pos = Pos_;
    while (true) {
      if (mode == gmNext) ++pos;
      else if (mode == gmPrior) --pos;
      // Running off an end parks the cursor just outside the rows, so a step the other way reaches
      // the nearest row. gmCurrent leaves it alone.
      if (pos < 0) { if (mode != gmCurrent) Pos_ = -1; return grBOF; }
      if (pos >= n) { if (mode != gmCurrent) Pos_ = n; return grEOF; }
      if (InRange(Rows_[static_cast<std::size_t>(pos)])) {
        // The filter judges a record by its buffer, so the buffer is filled before the row is
        // known to be accepted.
        Fill(buffer, Rows_[static_cast<std::size_t>(pos)]);
        if (!Filtered() || RecordFilterAccepts(buffer)) {
          // The cursor is moved only now, once the row has been accepted.
          Pos_ = pos;
          GetCalcFields(buffer);
          return grOK;
        }
      }
      if (mode == gmCurrent) return grError;
    }
  }

  // The order matters: fields are created from the definitions and bound before OldBuffer_ is
  // allocated, because its size includes the calculated fields. The range comes last, as it looks
  // up the detail field by name.
  void InternalOpen() override {
    InitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // A bookmark is the 8-byte row id.
    SetBookmarkSize(8);
    Pos_ = -1;
    Open_ = true;
    OldBuffer_ = AllocRecordBuffer();
    ApplyMasterRange();
  }
  void InternalClose() override {
    // OldBuffer_ goes through FreeRecordBuffer as well, so the count of live buffers comes down
    // with it.
    if (OldBuffer_) FreeRecordBuffer(OldBuffer_);
    BindFields(false);
    DestroyFields();
    Open_ = false;
    RangeActive_ = false;
  }
  bool IsCursorOpen() const override { return Open_; }
  // Parks before the first row, so the following gmNext reads row 0; InternalLast does the same
  // for gmPrior at the other end.
  void InternalFirst() override { Pos_ = -1; }
  void InternalLast() override { Pos_ = RowCount(); }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    // Field numbers begin at 1, so the accessors subtract 1 to find the column.
    for (std::size_t i = 0; i < Columns_.size(); ++i)
      FieldDefs().Add(Columns_[i].Name, Columns_[i].Type, Columns_[i].Size, Columns_[i].Required,
                      static_cast<int>(i) + 1);
  }

  // Respects the master range but not the filter.
  int GetRecordCount() const override {
    int count = 0;
    for (const Row& row : Rows_) count += InRange(row) ? 1 : 0;
    return count;
  }
  // The number counts from 1 within the master range, again without regard to the filter. A buffer
  // that does not stand for a stored row, such as a record being inserted, gives -1.
  int GetRecNo() const override {
    TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (!buffer || GetBookmarkFlag(buffer) != bfCurrent) return -1;
    std::int64_t id = IdOf(buffer);
    int n = 0;
    for (const Row& row : Rows_) {
      if (InRange(row)) ++n;
      if (row.Id == id) return n;
    }
    return -1;
  }

  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override {
    // The header holds the row id in bytes 0 to 7 and the flag in byte 8.
    return static_cast<TBookmarkFlag>(buffer[8]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[8] = static_cast<std::byte>(flag);
  }
  void GetBookmarkData(TRecordBuffer buffer, std::span<std::byte> data) const override {
    std::memcpy(data.data(), buffer, 8);
  }
  void SetBookmarkData(TRecordBuffer buffer, std::span<const std::byte> data) override {
    std::memcpy(buffer, data.data(), 8);
  }
  void InternalGotoBookmark(std::span<const std::byte> bookmark) override {
    std::int64_t id;
    std::memcpy(&id, bookmark.data(), 8);
    GotoId(id);
  }
  void InternalSetToRecord(TRecordBuffer buffer) override { GotoId(IdOf(buffer)); }

  void InternalInitRecord(TRecordBuffer buffer) override {
    // Clears the header too, leaving id 0, which no row has because ids start at 1. The calculated
    // part behind RecordSize_ is not touched; ClearCalcFields does that.
    std::memset(buffer, 0, static_cast<std::size_t>(RecordSize_));
    for (auto& blob : Blobs_[buffer]) blob.clear();
  }
  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + RecordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
  }
  // Keeps the record as it was before the edit; RecordBufferForState hands this copy out in
  // dsOldValue.
  void InternalEdit() override { CopyBuffer(ActiveBuffer(), OldBuffer_); }
  void InternalPost() override {
    if (!FailNextPost.empty()) {
      std::string text = FailNextPost;
      // Cleared before the throw, so just one post fails and a retry goes through. Nothing has
      // been stored at this point.
      FailNextPost.clear();
      throw EDatabaseError(text);
    }
    TRecordBuffer buffer = ActiveBuffer();
    if (State() == dsEdit) {
      // Overwrites the row under the cursor. Its id stays, so bookmarks to it remain valid.
      Store(buffer, Rows_[static_cast<std::size_t>(Pos_)]);
      return;
    }
    Row row;
    row.Id = NextId_++;
    Store(buffer, row);
    // A new row goes in before the cursor's row. The clamp turns -1, before the first row, into 0,
    // and a cursor after the last row appends.
    int at = std::clamp(Pos_, 0, RowCount());
    Rows_.insert(Rows_.begin() + at, std::move(row));
    Pos_ = at;
  }
  void InternalDelete() override {
    // Needs the cursor on a row. The following row slides into its place; after the last row is
    // deleted, the cursor equals the row count, the position after the end.
    Rows_.erase(Rows_.begin() + Pos_);
    Pos_ = std::min(Pos_, RowCount());
  }
  void DoOnNewRecord() override {
    // Copies the master's key before the base step runs, so the new record already belongs to the
    // current range. Only the first master field takes part.
    if (MasterLink_.Active() && !MasterLink_.Fields().empty() && !DetailField_.empty())
      FieldByName(DetailField_).SetAsVariant(MasterLink_.Fields()[0]->AsVariant());
    TDataSet::DoOnNewRecord();
  }

  TRecordBuffer RecordBufferForState() const override {
    if (State() == dsOldValue) return OldBuffer_;
    return TDataSet::RecordBufferForState();
  }
  // Returns false for null. An empty span asks only that question and copies nothing.
  bool GetFieldData(TField& field, std::span<std::byte> data) override {
    TRecordBuffer buffer = RecordBufferForState();
    if (!buffer) return false;
    if (field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup)
      return ReadCalcSlot(buffer + RecordSize_, field, data);
    const Column& c = Columns_[static_cast<std::size_t>(field.FieldNo() - 1)];
    // For a blob only its presence is answered, and an empty blob counts as null; the content is
    // read through CreateBlobStream.
    if (c.Blob >= 0) return !Blobs_[buffer][static_cast<std::size_t>(c.Blob)].empty();
    if (buffer[c.Offset] == std::byte{0}) return false;
    if (!data.empty()) {
      // The target is zeroed first, so a target larger than the column has no stray bytes behind
      // the value.
      std::memset(data.data(), 0, data.size());
      std::memcpy(data.data(), buffer + c.Offset + 1, std::min<std::size_t>(data.size(), static_cast<std::size_t>(c.DataSize)));
    }
    return true;
  }
  void SetFieldData(TField& field, const std::byte* data) override {
    TRecordBuffer buffer = RecordBufferForState();
    if (field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup) {
      WriteCalcSlot(buffer + RecordSize_, field, data);
      return;
    }
    const Column& c = Columns_[static_cast<std::size_t>(field.FieldNo() - 1)];
    // Null data clears the value by way of the flag byte.
    buffer[c.Offset] = data ? std::byte{1} : std::byte{0};
    // Old bytes are wiped even when the value becomes null, because InRange compares raw bytes and
    // leftovers would spoil the match.
    std::memset(buffer + c.Offset + 1, 0, static_cast<std::size_t>(c.DataSize));
    if (data) std::memcpy(buffer + c.Offset + 1, data, std::min<std::size_t>(static_cast<std::size_t>(field.DataSize()), static_cast<std::size_t>(c.DataSize)));
  }

  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;

private:
  friend class TTestBlobStream;
  static constexpr int HeaderSize = 16;
  // Offset counts from the start of a record buffer, header included. Blob is the index in the
  // blob list, or -1 for a column stored in the flat bytes.
  struct Column {
    std::string Name;
    TFieldType Type;
    int Size;
    bool Required;
    int DataSize;
    int Offset;
    int Blob;
  };
  // Fixed holds the columns' flags and data without the header; the id is kept apart and written
  // into the header by Fill.
  struct Row {
    std::int64_t Id = 0;
    std::vector<std::byte> Fixed;
    std::vector<std::string> Blobs;
  };

  // Calculated fields follow the stored part, beginning at RecordSize_.
  int BufferSize() const { return RecordSize_ + CalcFieldsSize(); }
  static std::int64_t IdOf(TRecordBuffer buffer) {
    std::int64_t id;
    std::memcpy(&id, buffer, 8);
    return id;
  }
  static std::int64_t IdOfBookmark(const TBookmark& b) {
    std::int64_t id;
    std::memcpy(&id, b.data(), 8);
    return id;
  }
  int PositionOf(std::int64_t id) const {
    for (std::size_t i = 0; i < Rows_.size(); ++i)
      if (Rows_[i].Id == id) return static_cast<int>(i);
    return -1;
  }
  // If the row is gone, the cursor stays where it was.
  void GotoId(std::int64_t id) {
    int at = PositionOf(id);
    if (at >= 0) Pos_ = at;
  }
  // Leaves the calculated slots alone; GetRecord has them computed once the row is accepted.
  void Fill(TRecordBuffer buffer, const Row& row) {
    std::memcpy(buffer, &row.Id, 8);
    buffer[8] = static_cast<std::byte>(bfCurrent);
    std::memcpy(buffer + HeaderSize, row.Fixed.data(), row.Fixed.size());
    Blobs_[buffer] = row.Blobs;
  }
  void Store(TRecordBuffer buffer, Row& row) {
    // Stops at RecordSize_, so calculated values are not stored. The row's id is left to the
    // caller.
    row.Fixed.assign(buffer + HeaderSize, buffer + RecordSize_);
    row.Blobs = Blobs_[buffer];
  }
  void CopyBuffer(TRecordBuffer from, TRecordBuffer to) {
    std::memcpy(to, from, static_cast<std::size_t>(BufferSize()));
    // Blobs are keyed by address, so copying the bytes alone would leave them behind.
    Blobs_[to] = Blobs_[from];
  }
  void PutValue(Row& row, const Column& c, const TVariant& value) {
    // Null simply leaves the flag byte at 0, which relies on the caller having zeroed the row.
    if (value.IsNull()) return;
    if (c.Blob >= 0) {
      row.Blobs[static_cast<std::size_t>(c.Blob)] = value.AsString();
      return;
    }
    std::byte* p = row.Fixed.data() + (c.Offset - HeaderSize);
    p[0] = std::byte{1};
    // Copies exactly the bytes of its argument's type, so the casts below decide how wide the
    // stored value is and have to agree with the column's data size.
    auto put = [&](const auto& v) { std::memcpy(p + 1, &v, sizeof v); };
    switch (c.Type) {
      case ftString: case ftFixedChar: {
        std::string s = value.AsString();
        // Copies at most DataSize - 1 bytes, so a zero always ends the string.
        std::memcpy(p + 1, s.data(), std::min<std::size_t>(s.size(), static_cast<std::size_t>(c.DataSize - 1)));
        break;
      }
      case ftSmallint: put(static_cast<std::int16_t>(value.AsInteger())); break;
      case ftWord: put(static_cast<std::uint16_t>(value.AsInteger())); break;
      case ftBoolean: put(static_cast<std::uint16_t>(value.AsBoolean())); break;
      case ftLargeint: case ftBCD: put(value.AsInteger()); break;
      case ftFloat: case ftCurrency: put(value.AsFloat()); break;
      case ftDate: case ftTime: case ftDateTime: put(value.AsDateTime()); break;
      default: put(static_cast<std::int32_t>(value.AsInteger())); break;
    }
  }
  bool InRange(const Row& row) const {
    if (!RangeActive_) return true;
    const Column& c = Columns_[static_cast<std::size_t>(RangeColumn_)];
    const std::byte* p = row.Fixed.data() + (c.Offset - HeaderSize);
    // Compares the flag byte along with the data, so a null key matches only rows whose detail
    // value is null, and not those that hold 0.
    return std::memcmp(p, RangeValue_.data(), RangeValue_.size()) == 0;
  }
  // Encodes the master's key by writing it into a scratch row in the detail column's own format.
  // Rows can then be matched byte by byte without knowing the type.
  void ApplyMasterRange() {
    // Switched off first, so that an inactive master or missing field names leave all rows
    // visible.
    RangeActive_ = false;
    if (!MasterLink_.Active() || MasterLink_.Fields().empty() || DetailField_.empty()) return;
    TField& detail = FieldByName(DetailField_);
    const Column& c = Columns_[static_cast<std::size_t>(detail.FieldNo() - 1)];
    Row probe;
    probe.Fixed.assign(static_cast<std::size_t>(RecordSize_ - HeaderSize), std::byte{0});
    probe.Blobs.resize(static_cast<std::size_t>(BlobCount_));
    PutValue(probe, c, MasterLink_.Fields()[0]->AsVariant());
    const std::byte* p = probe.Fixed.data() + (c.Offset - HeaderSize);
    // Takes the flag byte and the data: 5 bytes for a column with 4 data bytes.
    RangeValue_.assign(p, p + 1 + c.DataSize);
    RangeColumn_ = detail.FieldNo() - 1;
    RangeActive_ = true;
  }
  // A pending edit must be settled before the range changes, while its row is still visible; First
  // then moves into the new range.
  void MasterChanged() {
    CheckBrowseMode();
    ApplyMasterRange();
    First();
  }
  // Settles a pending edit in the same way, then shows all rows again from the first.
  void MasterDisabled() {
    CheckBrowseMode();
    RangeActive_ = false;
    First();
  }

  TMasterDataLink MasterLink_;
  std::string DetailField_;
  std::vector<Column> Columns_;
  std::vector<Row> Rows_;
  // One entry per live record buffer; AllocRecordBuffer adds it and FreeRecordBuffer removes it.
  std::map<const std::byte*, std::vector<std::string>> Blobs_;
  int RecordSize_ = HeaderSize;
  int BlobCount_ = 0;
  std::int64_t NextId_ = 1;
  int Pos_ = -1;
  bool Open_ = false;
  TRecordBuffer OldBuffer_ = nullptr;
  bool RangeActive_ = false;
  int RangeColumn_ = 0;
  std::vector<std::byte> RangeValue_;
  int LiveBuffers_ = 0;
  int PeakBuffers_ = 0;
};

//! The blob of one field of one record buffer, as the components' blob stream behaves: a
//! write stream empties the blob, and a stream that wrote marks the field modified and
//! reports the field change when it goes.
class TTestBlobStream : public TStream {
public:
  TTestBlobStream(TTestDataSet& dataSet, TBlobField& field, std::string* blob, TBlobStreamMode mode)
      : DataSet_(dataSet), Field_(field), Blob_(blob) {
    // Opening for writing already counts as a change, because it empties the blob even if nothing
    // is written afterwards.
    if (mode == TBlobStreamMode::bmWrite && Blob_) {
      Blob_->clear();
      Modified_ = true;
    }
  }
  // The change is reported only here, so the stream has to be destroyed while its dataset and
  // field still exist. The field is marked first, so listeners to the event already see it as
  // modified.
  ~TTestBlobStream() override {
    if (!Modified_) return;
    Field_.SetModified(true);
    DataSet_.DataEvent(deFieldChange, {&Field_});
  }
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // Without a record buffer there is no blob, and reading behaves as at the end of the data.
    if (!Blob_ || Position_ >= static_cast<std::int64_t>(Blob_->size())) return 0;
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(Blob_->size()) - Position_);
    std::memcpy(buffer, Blob_->data() + Position_, static_cast<std::size_t>(n));
    Position_ += n;
    return n;
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    if (!Blob_ || count <= 0) return 0;
    // Grows the blob only when the write goes beyond its end; writing inside it overwrites in
    // place. If the position lies past the end, resize fills the gap with zeros.
    if (Position_ + count > static_cast<std::int64_t>(Blob_->size())) Blob_->resize(static_cast<std::size_t>(Position_ + count));
    std::memcpy(Blob_->data() + Position_, buffer, static_cast<std::size_t>(count));
    Position_ += count;
    Modified_ = true;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    std::int64_t size = Blob_ ? static_cast<std::int64_t>(Blob_->size()) : 0;
    Position_ = (origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? Position_ : size) + offset;
    return Position_;
  }

private:
  TTestDataSet& DataSet_;
  TBlobField& Field_;
  std::string* Blob_;
  std::int64_t Position_ = 0;
  bool Modified_ = false;
};

// Defined after the stream class because it needs the complete type. The field must belong to a
// blob column. The stream points straight into the buffer's blob entry, so it must not be used
// after that record buffer is freed.
inline std::unique_ptr<TStream> TTestDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  TRecordBuffer buffer = RecordBufferForState();
  std::string* blob = nullptr;
  if (buffer) {
    const Column& c = Columns_[static_cast<std::size_t>(field.FieldNo() - 1)];
    blob = &Blobs_[buffer][static_cast<std::size_t>(c.Blob)];
  }
  return std::make_unique<TTestBlobStream>(*this, static_cast<TBlobField&>(field), blob, mode);
}

}  // namespace korvel::platform::testing
