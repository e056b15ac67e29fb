#pragma once
// TKORVELDataSet: the platform's dataset over one engine cursor. Every navigation, field
// access, edit, post, delete and bookmark of the base becomes a cursor operation, and the
// platform's record buffers are laid out around the engine's record image:
//
//   offset          size            contents
//   0               RecordSize      the engine record image, read and written by the cursor
//   RecordSize      CalcFieldsSize  per calculated or lookup field: a presence byte, then
//                                   its value at the field's Offset()
//   InfoOffset      8               int32 record number (-1 for a new record), the bookmark
//                                   flag byte, 3 spare bytes
//   BookmarkOffset  BookmarkSize    the cursor's bookmark of the record
//
// The bookmark size depends on the index, so the layout is recomputed on every index switch.
//
// Text crosses between the table's 8-bit code page and the platform's UTF-8 here, through the
// table's TTextCodec: string fields in GetFieldData / SetFieldData, memos in BlobBytesToText /
// TextToBlobBytes, field names and descriptions when the definitions are made. A character
// the code page cannot hold is refused with ETextConversionError naming the field.
//
// Derived datasets supply the cursor (CreateHandle) and the session whose lock brackets every
// engine call (LockingSession).
//
// Filters are the cursor's: Filter becomes an expression filter (its text converted to the
// table's code page), OnFilterRecord a record filter evaluated last, both made when the dataset
// opens or the property is set and active while Filtered is on. Locate and Lookup search by key
// on the dataset's cursor when its index covers the fields, else on the table's lookup cursor,
// else through a temporary filter of "field = value" conditions. Block reading fetches
// BlockReadSize records with one cursor call into a buffer of its own, read by field access in
// the dsBlockRead state.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/text_codec.h"
#include "engine/api/cursor.h"
#include "platform/core/data_set.h"

namespace korvel::components {

class TKORVELBlobStream;
class TKORVELSession;

//! Frees the cursor it holds, unless the cursor belongs to someone else (a query's result
//! cursor belongs to its statement).
struct TCursorRelease {
  bool Owned = true;
  TCursorRelease() = default;
  explicit TCursorRelease(bool owned) : Owned(owned) {}
  // A cursor made for the dataset alone is the dataset's.
  TCursorRelease(std::default_delete<index::TDataCursor>) {}  // NOLINT: implicit on purpose
  void operator()(index::TDataCursor* cursor) const {
    if (Owned) delete cursor;
  }
};
//! The dataset's cursor: its own, or one it only uses.
using TCursorHandle = std::unique_ptr<index::TDataCursor, TCursorRelease>;

class TKORVELDataSet : public platform::TDataSet {
public:
  explicit TKORVELDataSet(platform::TComponent* owner = nullptr);
  ~TKORVELDataSet() override;

  // Published properties.
  bool AutoDisplayLabels() const { return AutoDisplayLabels_; }
  void SetAutoDisplayLabels(bool on);
  bool CopyOnAppend() const { return CopyOnAppend_; }
  void SetCopyOnAppend(bool on) { CopyOnAppend_ = on; }

  //! The engine cursor while open, else null. Use it only inside the session's lock.
  index::TDataCursor* Handle() const { return Handle_.get(); }
  //! The code page of the open table's text (the program's default while closed).
  const TTextCodec& Codec() const { return *Codec_; }

  //! Closes the dataset because its database disconnects.
  virtual void CloseForDatabase() { Close(); }

  int CompareBookmarks(const platform::TBookmark& a, const platform::TBookmark& b) const override;
  bool BookmarkValid(const platform::TBookmark& bookmark) override;
  void SetRecNo(int recNo) override;
  void Post() override;
  void Cancel() override;
  std::unique_ptr<platform::TStream> CreateBlobStream(platform::TField& field, platform::TBlobStreamMode mode) override;
  std::int64_t GetBlobFieldData(platform::TField& field, platform::TBytes& buffer) override;
  std::string BlobBytesToText(const platform::TField& field, std::string bytes) const override;
  std::string TextToBlobBytes(const platform::TField& field, std::string text) const override;
  //! Closes the blob of the field in the active buffer.
  void CloseBlob(platform::TField& field);

  // Filters, search and block reading.
  //! KORVEL_INVALIDFILTER (the parser's message, the table) for a text that is no boolean
  //! expression over the fields, ETextConversionError for a character the code page lacks; the
  //! dataset stays as it was.
  void SetFilterText(const std::string& text) override;
  void SetFilterOptions(platform::TFilterOptions options) override;
  void SetFiltered(bool filtered) override;
  void SetOnFilterRecord(platform::TFilterRecordEvent handler) override;
  //! With Filtered off the filters apply for this one move.
  bool FindRecord(bool restart, bool goForward) override;
  bool Locate(const std::string& keyFields, const std::vector<platform::TVariant>& values,
              platform::TLocateOptions options = {}) override;
  std::vector<platform::TVariant> Lookup(const std::string& keyFields, const std::vector<platform::TVariant>& keyValues,
                                         const std::string& resultFields) override;
  //! n > 0 starts block reading at the current record unless the dataset is at its end or has
  //! a window of rows (a grid); n < 1 ends it on the record it had reached.
  void SetBlockReadSize(int n) override;

protected:
  // The six key buffers: a Modified flag byte, a 32-bit field count at offset 4, then a record
  // image.
  enum TKeyIndex : std::uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
  static constexpr std::size_t KeyHeaderSize = 8;
  static constexpr std::size_t KeyCountOffset = 4;

  // --- Operations the table and query components supply ------------------------------------
  //! The cursor, open. The default has none ("Error creating table handle.").
  virtual TCursorHandle CreateHandle() { return nullptr; }
  //! Closes and frees the cursor when it is the dataset's own; forgets it otherwise.
  virtual void DestroyHandle();
  //! Frees a cursor kept for searches on other fields (the table's lookup cursor).
  virtual void DestroyLookupCursor() {}
  //! A cursor ordered by an index over fieldNames, for a search the current index cannot do.
  virtual index::TDataCursor* GetLookupCursor(const std::string& fieldNames, bool caseInsensitive) {
    (void)fieldNames;
    (void)caseInsensitive;
    return nullptr;
  }
  //! Runs at the end of opening, once the buffers and key buffers exist.
  virtual void PrepareCursor() {}
  //! With AutoDisplayLabels, each data field's label becomes its table field's description.
  virtual void ApplyDisplayLabels();
  //! Each data field's origin becomes "Table.Field" of its table field.
  virtual void ApplyFieldOrigins();
  //! The session whose lock brackets the engine calls; none: no lock is taken.
  virtual TKORVELSession* LockingSession() const { return nullptr; }

  // --- Filters -------------------------------------------------------------------------------
  //! Runs last in InternalOpen: the filter properties become cursor filters, active when
  //! Filtered is on.
  virtual void OpenFilters();
  //! Runs first in InternalClose: the cursor owns its filters; only their handles are dropped.
  virtual void CloseFilters();
  //! True while the cursor presents a filtered view (no stable record numbers then).
  virtual bool FiltersActive() const;
  //! A work column of a query result that the dataset does not show.
  virtual bool IsHiddenField(const storage::TFieldDescriptor& field) const {
    (void)field;
    return false;
  }

  // --- The platform's dataset interface -----------------------------------------------------
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  bool IsCursorOpen() const override { return Handle_ != nullptr; }
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  platform::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(platform::TRecordBuffer& buffer) override;
  int GetRecordSize() const override { return static_cast<int>(RecordSize_); }
  void InternalInitRecord(platform::TRecordBuffer buffer) override;
  void InitRecord(platform::TRecordBuffer buffer) override;
  void ClearCalcFields(platform::TRecordBuffer buffer) override;
  platform::TGetResult GetRecord(platform::TRecordBuffer buffer, platform::TGetMode mode, bool doCheck) override;
  bool GetCurrentRecord(platform::TRecordBuffer buffer) override;
  int GetRecordCount() const override;
  int GetRecNo() const override;
  bool IsSequenced() const override;
  bool GetCanModify() const override { return CanModify_; }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalAddRecord(platform::TRecordBuffer buffer, bool append) override;
  void InternalDelete() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void InternalGotoBookmark(std::span<const std::byte> bookmark) override;
  void InternalSetToRecord(platform::TRecordBuffer buffer) override;
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer buffer) const override;
  void SetBookmarkFlag(platform::TRecordBuffer buffer, platform::TBookmarkFlag flag) override;
  void GetBookmarkData(platform::TRecordBuffer buffer, std::span<std::byte> data) const override;
  void SetBookmarkData(platform::TRecordBuffer buffer, std::span<const std::byte> data) override;
  bool GetFieldData(platform::TField& field, std::span<std::byte> data) override;
  void SetFieldData(platform::TField& field, const std::byte* data) override;
  void CheckFieldWritable(const platform::TField& field) const override;
  platform::TRecordBuffer RecordBufferForState() const override;
  void SetStateFieldValue(platform::TDataSetState state, platform::TField& field,
                          const platform::TVariant& value) override;
  bool GetIsIndexField(const platform::TField& field) const override;
  void DoOnNewRecord() override;
  void BlockReadNext() override;

  // --- For the table and query components ----------------------------------------------------
  //! Raises the cursor's error for a non-zero code, with the table name.
  void Check(TEngineErrorCode code) const;
  //! The field object of the current index's field i ("Field index out of range.", "Cannot
  //! access index field %s.").
  platform::TField& IndexField(int i) const;
  int IndexFieldCount() const { return IndexFieldCount_; }
  bool IndexCaseInsensitive() const { return IndexCaseInsensitive_; }
  //! The field definitions from the descriptors of an open cursor (hidden and invisible
  //! types left out, colliding names made unique with "_1", "_2", ...).
  void BuildFieldDefs(index::TDataCursor& cursor);
  //! Reads the current index's descriptor data from the cursor.
  void ReadIndexData();
  void ClearIndexData();
  //! Recomputes the buffer layout (after an index switch) and reallocates the ring; keeps the
  //! current record when the cursor is on it. On failure the dataset is closed.
  void RelayoutBuffers();

  std::vector<std::uint8_t>& KeyBuffer(TKeyIndex index) { return KeyBuffers_[index]; }
  //! Empties a key buffer: flag and count 0, the record image cleared.
  void ClearKeyBuffer(TKeyIndex index);
  //! Makes `index` the key buffer fields read and write in the dsSetKey state.
  void SetKeyBuffer(TKeyIndex index) { KeyIndex_ = index; }
  bool InMemoryFlag() const { return InMemory_; }
  void SetInMemoryFlag(bool on) { InMemory_ = on; }

  //! Holds the session's lock while it lives (nothing without a session).
  class TEngineLock {
  public:
    explicit TEngineLock(const TKORVELDataSet& dataSet);
    ~TEngineLock();
    TEngineLock(const TEngineLock&) = delete;
    TEngineLock& operator=(const TEngineLock&) = delete;

  private:
    TKORVELSession* Session_;
  };

private:
  friend class TKORVELBlobStream;

  std::uint8_t* Image(platform::TRecordBuffer buffer) const { return reinterpret_cast<std::uint8_t*>(buffer); }
  std::uint8_t* ImageForState() const { return Image(RecordBufferForState()); }
  const storage::TFieldDescriptor& Descriptor(const platform::TField& field) const;
  bool IsCalculated(const platform::TField& field) const;
  std::string FieldNameText(const std::string& name) const;
  void ComputeLayout();

  // Filters and search (data_set_filters.cpp).
  //! A new, inactive expression filter of the text (converted to the table's code page).
  index::TFilterHandle MakeExpressionFilter(const std::string& text, platform::TFilterOptions options);
  //! A new, inactive record filter calling OnFilterRecord; none without a handler.
  index::TFilterHandle MakeRecordFilter();
  //! Puts `made` in the place of `old`: active when Filtered is on.
  void ReplaceFilter(index::TFilterHandle& old, index::TFilterHandle made);
  void ActivateFilters();
  void DeactivateFilters();
  //! OnFilterRecord's verdict on a record image of the cursor.
  bool AcceptRecord(const std::uint8_t* record);
  //! The search of Locate and Lookup: true with the record found in TempBuffer(); with
  //! `synchronise` the dataset's cursor is on it too.
  bool SearchRecord(const std::vector<platform::TField*>& fields, const std::vector<platform::TVariant>& values,
                    bool synchronise, platform::TLocateOptions options);
  //! Stores the values into the record image of TempBuffer() (in the filter state), the last
  //! string field's text without a trailing "*" when `partial`; returns that field's stored length.
  std::uint16_t AssignSearchValues(const std::vector<platform::TField*>& fields,
                                   const std::vector<platform::TVariant>& values, bool partial);
  bool SearchThroughFilter(const std::vector<platform::TField*>& fields, const std::vector<platform::TVariant>& values,
                           platform::TLocateOptions options);
  void FreeBlockBuffer();

  TCursorHandle Handle_;
  const TTextCodec* Codec_;
  std::vector<storage::TFieldDescriptor> Descriptors_;  // the cursor's, taken at open
  std::uint32_t RecordSize_ = 0;
  std::size_t CursorBookmarkSize_ = 0;
  std::size_t InfoOffset_ = 0;
  std::size_t BookmarkOffset_ = 0;
  std::size_t BufferSize_ = 0;

  std::array<std::vector<std::uint8_t>, 6> KeyBuffers_;
  TKeyIndex KeyIndex_ = kiRangeStart;
  std::vector<std::byte> OldValueBuffer_;

  bool IndexCaseInsensitive_ = false;
  std::uint16_t IndexKeySize_ = 0;
  int IndexFieldCount_ = 0;
  std::array<std::uint16_t, index::MaxIndexFields> IndexFieldNumbers_{};

  index::TFilterHandle ExpressionFilter_ = 0;
  index::TFilterHandle RecordFilter_ = 0;
  // The candidate record an OnFilterRecord handler reads, with room for calculated fields.
  std::vector<std::byte> FilterRecord_;

  std::vector<std::uint8_t> BlockBuffer_;
  std::uint32_t BlockCapacity_ = 0;
  std::uint32_t BlockIndex_ = 0;
  std::uint32_t BlockCount_ = 0;
  std::uint64_t BlockTotal_ = 0;
  // The last block ended with the table: the cursor is past its last record.
  bool BlockAtEnd_ = false;

  bool CanModify_ = false;
  bool AutoDisplayLabels_ = false;
  bool CopyOnAppend_ = false;
  bool InMemory_ = false;
};

}  // namespace korvel::components
