// TKORVELDataSet: filters, FindRecord, Locate and Lookup, and block reading.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "components/data_set.h"
#include "components/session.h"
#include "engine/api/errors.h"
#include "engine/api/locate_filter.h"
#include "platform/core/database_error.h"
#include "platform/core/fields.h"

namespace korvel::components {
namespace {

using platform::TDataSetState;
using platform::TField;
using platform::TRecordBuffer;
using platform::TVariant;

// What a block holds when its size is the largest integer: "as many as fit".
constexpr std::size_t LargestBlockBytes = 65536;

bool IsPlainString(const TField& field) { return field.DataType() == platform::ftString; }

// The two text types share the prefix and letter case rules in the searches below. The narrower
// test above is for places where a fixed-length field must not count as a prefix search.
bool IsStringKind(const TField& field) {
  return field.DataType() == platform::ftString || field.DataType() == platform::ftFixedChar;
}

// Fields of these types are not written into the record image for a search. SearchThroughFilter
// hands their text to the engine in BlobValue instead.
bool IsBlobKind(const TField& field) {
  using namespace platform;
  switch (field.DataType()) {
    case ftBlob: case ftMemo: case ftFmtMemo: case ftGraphic: case ftTypedBinary: return true;
    default: return false;
  }
}

// A trailing "*" of a text of at least two characters asks for a prefix; the star is no part of it.
std::string WithoutStar(std::string text) {
  // "Sm*" becomes "Sm" and "Sm**" becomes "Sm*", since one star at most is removed. A lone "*"
  // stays as it is.
  if (text.size() >= 2 && text.back() == '*') text.pop_back();
  return text;
}

// Runs its action when the scope ends, however it ends.
template <typename F>
class TOnExit {
public:
  explicit TOnExit(F action) : Action(std::move(action)) {}
  // The action runs during unwinding too, so it must not throw: an exception leaving a destructor
  // ends the program. Copying is deleted because a copy would run the action a second time.
  ~TOnExit() { Action(); }
  TOnExit(const TOnExit&) = delete;
  TOnExit& operator=(const TOnExit&) = delete;

private:
  F Action;
};

}  // namespace

// --- Filters ------------------------------------------------------------------------------------

index::TFilterHandle TKORVELDataSet::MakeExpressionFilter(const std::string& text, platform::TFilterOptions options) {
  std::string bytes;
  try {
    // The engine parses the text in the table's code page, so it is converted before the lock is
    // taken. A text that cannot be converted is reported with the dataset's name in front and the
    // code page of the first error kept.
    bytes = Codec_->FromUtf8(text);
  } catch (const ETextConversionError& error) {
    throw ETextConversionError(Name() + ": the filter text cannot be used: " + error.what(), {}, error.CodePage());
  }
  index::TFilterOptions engine;
  engine.NoPartialCompare = options.Contains(platform::foNoPartialCompare);
  engine.CaseInsensitive = options.Contains(platform::foCaseInsensitive);
  engine.CostBased = true;
  engine.UseEstimates = true;
  TEngineLock lock(*this);
  try {
    return Handle_->AddFilter(bytes, engine);
  } catch (const EKORVELEngineError& error) {
    // The parser quotes the text in the table's code page; the message is shown in UTF-8.
    auto readable = [&](const std::string& raw) {
      try {
        return Codec_->ToUtf8(raw);
      } catch (const ETextConversionError&) {
        // A part that cannot be converted is passed on unchanged, so that a failing conversion
        // does not hide the engine error being reported.
        return raw;
      }
    };
    RaiseEngineError(error.ErrorCode(), error.ErrorServerName(), error.ErrorUserName(), error.ErrorDatabaseName(),
                     readable(error.ErrorTableName()), readable(error.ErrorFieldName()), error.ErrorIndexName(),
                     readable(error.ErrorDetail()));
  }
}

index::TFilterHandle TKORVELDataSet::MakeRecordFilter() {
  // Zero stands for "no filter" wherever a handle is kept, and the activating, deactivating and
  // replacing code tests for it.
  if (!OnFilterRecord()) return 0;
  index::TFilterOptions options;
  options.CostBased = true;
  options.UseEstimates = true;
  options.EvaluateLast = true;
  TEngineLock lock(*this);
  return Handle_->AddFilter(
      [](void* dataSet, index::TDataCursor&, const std::uint8_t* record, std::uint32_t) {
        // The engine gets this dataset as a bare pointer and hands it back for each record it
        // tests. The dataset must therefore stay alive and in place for as long as the filter can
        // be called.
        return static_cast<TKORVELDataSet*>(dataSet)->AcceptRecord(record);
      },
      this, options);
}

bool TKORVELDataSet::AcceptRecord(const std::uint8_t* record) {
  // The engine passes a bare record, while a handler works on a full dataset buffer, so the record
  // is copied into a scratch buffer of BufferSize_ bytes. The buffer is kept between calls and is
  // reallocated just when the size differs.
  if (FilterRecord_.size() != BufferSize_) FilterRecord_.assign(BufferSize_, std::byte{0});
  std::memcpy(FilterRecord_.data(), record, RecordSize_);
  // A handler may have set calculated fields of the record before; this one has none yet.
  std::memset(FilterRecord_.data() + RecordSize_, 0, BufferSize_ - RecordSize_);
  return RecordFilterAccepts(FilterRecord_.data());
}

void TKORVELDataSet::OpenFilters() {
  // Both handles are reset first, so a filter text that fails to parse leaves no handle from an
  // earlier opening. Activation comes last, once both filters exist.
  ExpressionFilter_ = RecordFilter_ = 0;
  if (!Filter().empty()) ExpressionFilter_ = MakeExpressionFilter(Filter(), FilterOptions());
  RecordFilter_ = MakeRecordFilter();
  if (Filtered()) ActivateFilters();
}

void TKORVELDataSet::CloseFilters() {
  ExpressionFilter_ = RecordFilter_ = 0;
  FilterRecord_.clear();
  FreeBlockBuffer();
}

// Filtered alone is not enough: with neither a text nor a handler there is nothing to refuse a
// record, and the result is false.
bool TKORVELDataSet::FiltersActive() const { return Filtered() && (ExpressionFilter_ || RecordFilter_); }

void TKORVELDataSet::ActivateFilters() {
  TEngineLock lock(*this);
  if (ExpressionFilter_) Handle_->ActivateFilter(ExpressionFilter_);
  if (RecordFilter_) Handle_->ActivateFilter(RecordFilter_);
}

void TKORVELDataSet::DeactivateFilters() {
  TEngineLock lock(*this);
  if (RecordFilter_) Handle_->DeactivateFilter(RecordFilter_);
  if (ExpressionFilter_) Handle_->DeactivateFilter(ExpressionFilter_);
}

void TKORVELDataSet::ReplaceFilter(index::TFilterHandle& old, index::TFilterHandle made) {
  TEngineLock lock(*this);
  // While filtering is on, a new filter changes which records are visible. The remembered cursor
  // position and the lookup cursor belong to the old view and are given up before the exchange.
  if (Filtered()) {
    CursorPosChanged();
    DestroyLookupCursor();
  }
  const index::TFilterHandle dropped = old;
  // The member takes the new handle before the old filter is dropped, so it does not name a
  // dropped filter if a later step throws. A zero handle for the new filter just removes the old
  // one.
  old = made;
  if (dropped) Handle_->DropFilter(dropped);
  if (made && Filtered()) Handle_->ActivateFilter(made);
}

void TKORVELDataSet::SetFilterText(const std::string& text) {
  if (Active()) {
    CheckBrowseMode();
    // The new filter is made before ReplaceFilter runs. If the text does not parse, the exception
    // leaves the old filter in force and the stored property unchanged, because the base class
    // stores the text last.
    if (text != Filter()) ReplaceFilter(ExpressionFilter_, text.empty() ? 0 : MakeExpressionFilter(text, FilterOptions()));
  }
  TDataSet::SetFilterText(text);
}

void TKORVELDataSet::SetFilterOptions(platform::TFilterOptions options) {
  if (Active()) {
    CheckBrowseMode();
    // The engine filter carries the options it was made with, so a change means building it again
    // from the same text. With no text there is nothing to build and the options are just stored.
    if (options != FilterOptions())
      ReplaceFilter(ExpressionFilter_, Filter().empty() ? 0 : MakeExpressionFilter(Filter(), options));
  }
  TDataSet::SetFilterOptions(options);
}

void TKORVELDataSet::SetFiltered(bool filtered) {
  if (Active()) {
    CheckBrowseMode();
    if (filtered != Filtered()) {
      // The lookup cursor was set up under the previous filter state, so it is discarded, and
      // GetLookupCursor is asked again at the next search that needs one.
      DestroyLookupCursor();
      if (filtered) ActivateFilters();
      else DeactivateFilters();
    }
  }
  TDataSet::SetFiltered(filtered);
}

void TKORVELDataSet::SetOnFilterRecord(platform::TFilterRecordEvent handler) {
  if (!Active()) {
    TDataSet::SetOnFilterRecord(std::move(handler));
    return;
  }
  CheckBrowseMode();
  // The new filter calls the handler as soon as it is active.
  StoreOnFilterRecord(std::move(handler));
  // MakeRecordFilter looks at the stored handler, which is why storing comes first. An empty
  // handler gives handle zero, and the old record filter is then dropped with nothing in its
  // place.
  ReplaceFilter(RecordFilter_, MakeRecordFilter());
  if (Filtered()) First();
}

// --- FindRecord ---------------------------------------------------------------------------------

bool TKORVELDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  // Found is cleared before anything can fail, so after an exception or a search without a match
  // it reads false.
  SetFound(false);
  TEngineErrorCode code = KORVEL_NONE;
  {
    TEngineLock lock(*this);
    UpdateCursorPos();
    CursorPosChanged();
    index::TDataCursor& cursor = *Handle_;
    // With Filtered on, the cursor already shows just the accepted records and a plain move is
    // enough. Otherwise the filters are switched on for this one move and off again on both ways
    // out.
    const bool forThisMove = !Filtered();
    // The filters may refuse the record the search starts from; the cursor then stands on a
    // neighbour in their view, which may itself be the record looked for.
    std::vector<std::uint8_t> start;
    // The bookmark has to be taken before the filters are activated, since activation may move the
    // cursor. A restart or an empty dataset has no starting record to compare with.
    if (forThisMove && !restart && !IsEmpty() && GetBookmarkFlag(ActiveBuffer()) == platform::bfCurrent) {
      start.resize(cursor.GetBookmarkSize());
      cursor.GetBookmark(start.data());
    }
    if (forThisMove) ActivateFilters();
    try {
      if (restart) {
        if (goForward) cursor.First();
        else cursor.Last();
      }
      bool onIt = false;
      if (!start.empty() && !cursor.AtBOF() && !cursor.AtEOF()) {
        std::vector<std::uint8_t> now(start.size());
        cursor.GetBookmark(now.data());
        const int order = cursor.CompareBookmarks(now.data(), start.data());
        // Say the search goes forward from record 5, which the filters refuse, and the cursor
        // lands on 7. It lies after the start, so it is the answer, and a further step would skip
        // it. Going backward, 7 lies on the wrong side and the prior record is fetched.
        onIt = goForward ? order > 0 : order < 0;
      }
      if (onIt) code = cursor.GetCurrentRecord();
      else code = goForward ? cursor.GetNextRecord() : cursor.GetPriorRecord();
    } catch (...) {
      // Filters left active here would go on hiding records from a dataset whose Filtered is off.
      if (forThisMove) DeactivateFilters();
      throw;
    }
    if (forThisMove) DeactivateFilters();
  }
  if (code == KORVEL_NONE) {
    Resync({platform::rmExact, platform::rmCenter});
    SetFound(true);
    DoAfterScroll();
  }
  return Found();
}

// --- Locate and Lookup --------------------------------------------------------------------------

std::uint16_t TKORVELDataSet::AssignSearchValues(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                                                 bool partial) {
  // The caller must have made TempBuffer the filter buffer and set the dsFilter state, so that the
  // assignments below land there and not in the active record. Clearing first leaves fields
  // outside the search without a value.
  Handle_->ClearRecord(Image(TempBuffer()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TField& field = *fields[i];
    const TVariant& value = values[i];
    if (IsBlobKind(field)) continue;  // compared by their text, never written here
    const bool prefix = partial && i + 1 == fields.size() && IsStringKind(field) && !value.IsNull();
    if (prefix) field.SetAsString(WithoutStar(value.AsString()));
    else field.SetAsVariant(value);
  }
  const TField& last = *fields.back();
  // The result is the length of the prefix in bytes, or zero when there is none: a search for
  // whole values, a last field that is not text, or a last field left without a value.
  if (!partial || !IsStringKind(last) || last.FieldNo() < 1) return 0;
  const storage::TFieldDescriptor& descriptor = Descriptor(last);
  const std::uint8_t* image = Image(TempBuffer());
  // The byte at the field's offset tells whether it holds a value, and the text starts right after
  // it.
  if (image[descriptor.RecordOffset] == 0) return 0;
  const auto* text = reinterpret_cast<const char*>(image + descriptor.RecordOffset + 1);
  // The length is measured on the stored text, not on the value given, and is bounded by the
  // field's size because a text that fills the field need not end in a zero byte.
  return static_cast<std::uint16_t>(::strnlen(text, descriptor.StoredSize));
}

bool TKORVELDataSet::SearchRecord(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                                  bool synchronise, platform::TLocateOptions options) {
  CheckBrowseMode();
  // The search may run on the dataset's own cursor and move it, even for Lookup, so the remembered
  // position is given up beforehand.
  CursorPosChanged();
  for (TField* field : fields)
    if (field->FieldNo() < 1 || IsCalculated(*field))
      platform::RaiseDatabaseError("Field '%s' not found", field->FieldName(), Name());
  const bool caseInsensitive = options.Contains(platform::loCaseInsensitive);
  const bool partial = options.Contains(platform::loPartialKey);

  // The current index serves the search when the fields are its leading fields, in order, and
  // it treats letter case as the search does.
  bool covered = static_cast<int>(fields.size()) <= IndexFieldCount_;
  bool anyString = false;
  // An index on A;B;C serves a search on A or on A;B, but not on B or B;A. The loop stops at the
  // first field out of place.
  for (std::size_t i = 0; covered && i < fields.size(); ++i) {
    covered = fields[i]->FieldNo() == IndexFieldNumbers_[i];
    anyString = anyString || IsStringKind(*fields[i]);
  }
  // Letter case matters just where a text field takes part. An index on a number serves a search
  // with either setting.
  if (covered && anyString && caseInsensitive != IndexCaseInsensitive_) covered = false;

  TEngineLock lock(*this);
  // A locale orders the letters first and their case after them, so the texts that begin
  // with a prefix of one case are no run of keys in a case-sensitive index: only the filter
  // finds the first of them.
  if (partial && !caseInsensitive && IsPlainString(*fields.back()) && Handle_->GetLanguageId() != 0)
    return SearchThroughFilter(fields, values, options);
  std::string names;
  for (const TField* field : fields) names += (names.empty() ? "" : ";") + field->FieldName();
  index::TDataCursor* search = covered ? Handle_.get() : GetLookupCursor(names, caseInsensitive);
  // The filter search runs on the dataset's own cursor, so it needs no matching index and no
  // separate synchronising, at the price of testing records one by one where the engine cannot do
  // better.
  if (!search) return SearchThroughFilter(fields, values, options);

  bool found = false;
  {
    const TDataSetState old = SetTempState(platform::dsFilter);
    const TRecordBuffer oldBuffer = SetFilterBuffer(TempBuffer());
    // The buffer and the state are put back when this block ends, before the cursor is
    // synchronised below, and also when an assignment or the search throws.
    TOnExit restore([&] {
      SetFilterBuffer(oldBuffer);
      RestoreState(old);
    });
    const std::uint16_t length = AssignSearchValues(fields, values, partial && IsPlainString(*fields.back()));
    // An empty prefix is no text: the search is for the records without a value, as the
    // temporary filter's is.
    const bool prefix = length > 0;
    // The count covers the fields compared whole, and the prefix field is described by its length
    // instead. Three fields with "Sm*" in the last give a count of 2 and a length of 2; with three
    // whole values the count is 3 and the length 0.
    auto count = static_cast<std::uint16_t>(fields.size() - (prefix ? 1 : 0));
    std::uint8_t* work = Image(TempBuffer());
    found = search->FindKey(false, work, work, length, prefix, count);
  }
  // When the separate lookup cursor found the record, the dataset's cursor still stands elsewhere
  // and is moved to it. Locate asks for this; Lookup does not, as it reads the record from
  // TempBuffer.
  if (found && synchronise && search != Handle_.get()) Check(Handle_->GotoCursorRecord(*search));
  return found;
}

bool TKORVELDataSet::SearchThroughFilter(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                                         platform::TLocateOptions options) {
  const bool partial = options.Contains(platform::loPartialKey);
  // There is one condition for each field, in the same order. The values themselves stay in the
  // TempBuffer image, apart from those of blobs, which travel in the condition.
  std::vector<index::TLocateCondition> conditions(fields.size());
  {
    const TDataSetState old = SetTempState(platform::dsFilter);
    const TRecordBuffer oldBuffer = SetFilterBuffer(TempBuffer());
    TOnExit restore([&] {
      SetFilterBuffer(oldBuffer);
      RestoreState(old);
    });
    const std::uint16_t length = AssignSearchValues(fields, values, partial);
    const std::uint8_t* work = Image(TempBuffer());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const TField& field = *fields[i];
      const TVariant& value = values[i];
      index::TLocateCondition& condition = conditions[i];
      condition.FieldNo = static_cast<std::uint16_t>(field.FieldNo());
      if (IsBlobKind(field)) {
        const std::string text = value.IsNull() ? std::string() : value.AsString();
        // Memo text is compared in the table's code page and is converted first. The bytes of
        // other blob types are passed as they are.
        condition.BlobValue = field.DataType() == platform::ftMemo || field.DataType() == platform::ftFmtMemo
                                  ? Codec_->FromUtf8(text, field.FieldName())
                                  : text;
        condition.IsNull = condition.BlobValue.empty();
        continue;
      }
      const storage::TFieldDescriptor& descriptor = Descriptor(field);
      // An empty text is stored as no value: it finds the records whose field is NULL.
      condition.IsNull = work[descriptor.RecordOffset] == 0 && !descriptor.IsAutoInc();
      // The last field alone can be a prefix, as in AssignSearchValues. A length of zero goes with
      // a field that has no value, which IsNull already describes.
      if (partial && i + 1 == fields.size() && IsStringKind(field)) condition.PartialLength = length;
    }
  }
  index::TDataCursor& cursor = *Handle_;
  const index::TFilterHandle handle =
      index::AddLocateFilter(cursor, Image(TempBuffer()), conditions, options.Contains(platform::loCaseInsensitive));
  TEngineErrorCode code = KORVEL_EOF;
  try {
    cursor.ActivateFilter(handle);
    // First places the cursor ahead of the records the filter lets through, and the read that
    // follows fetches the first match into TempBuffer.
    cursor.First();
    code = cursor.GetNextRecord(Image(TempBuffer()));
  } catch (...) {
    // The filter belongs to this one search and is dropped whether it succeeds or throws;
    // otherwise it would keep narrowing the dataset's cursor.
    cursor.DropFilter(handle);
    throw;
  }
  cursor.DropFilter(handle);
  return code == KORVEL_NONE;
}

bool TKORVELDataSet::Locate(const std::string& keyFields, const std::vector<TVariant>& values,
                            platform::TLocateOptions options) {
  CheckBrowseMode();
  const std::vector<TField*> fields = GetFieldList(keyFields);
  // Values are paired with fields by position, and the searches index both lists together, so the
  // counts must agree before they run.
  if (fields.empty() || fields.size() != values.size())
    platform::RaiseDatabaseError("Locate needs one value for each of the fields %s", keyFields, Name());
  DoBeforeScroll();
  const bool found = SearchRecord(fields, values, true, options);
  if (found) {
    // The buffers are rebuilt around the record found. After a failed search they are left alone
    // and the after-scroll event is not raised.
    Resync({platform::rmExact, platform::rmCenter});
    DoAfterScroll();
  }
  return found;
}

std::vector<TVariant> TKORVELDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                                             const std::string& resultFields) {
  CheckBrowseMode();
  const std::vector<TField*> keys = GetFieldList(keyFields);
  const std::vector<TField*> results = GetFieldList(resultFields);
  if (keys.empty() || keys.size() != keyValues.size())
    platform::RaiseDatabaseError("Locate needs one value for each of the fields %s", keyFields, Name());
  std::vector<TVariant> values;
  // An empty result means that no record matched. The search compares whole values with letter
  // case respected, since no options are passed.
  if (!SearchRecord(keys, keyValues, false, {})) return values;
  GetCalcFields(TempBuffer());
  // In this state the fields read from the calculation buffer, so pointing it at TempBuffer gives
  // the values of the record found while the active record stays as it is.
  const TDataSetState old = SetTempState(platform::dsCalcFields);
  const TRecordBuffer oldBuffer = SetCalcBuffer(TempBuffer());
  TOnExit restore([&] {
    SetCalcBuffer(oldBuffer);
    RestoreState(old);
  });
  for (TField* field : results) values.push_back(field->AsVariant());
  return values;
}

// --- Block reading ------------------------------------------------------------------------------

void TKORVELDataSet::FreeBlockBuffer() {
  BlockBuffer_.clear();
  BlockBuffer_.shrink_to_fit();
  BlockCapacity_ = BlockIndex_ = BlockCount_ = 0;
  BlockTotal_ = 0;
  BlockAtEnd_ = false;
}

void TKORVELDataSet::SetBlockReadSize(int n) {
  if (n == BlockReadSize()) return;
  if (n < 1) {
    if (Handle_ && State() == platform::dsBlockRead && BlockCount_ > 0) {
      // Back from the end of the block to the record reached, which the ring shows next.
      TEngineLock lock(*this);
      // The cursor stands on the last record of the block, while the reader may be further back.
      // With 10 records and index 3 it takes 10 - 1 - 3 = 6 steps back, and one more if the read
      // ran past the end of the table.
      std::uint32_t back = BlockCount_ - 1 - std::min(BlockIndex_, BlockCount_ - 1);
      if (BlockAtEnd_) ++back;
      for (; back > 0; --back) Handle_->GetPriorRecord();
    }
    TDataSet::SetBlockReadSize(n);
    FreeBlockBuffer();
    return;
  }
  // The request is ignored without an error when the dataset is closed, at its end, or has two or
  // more record buffers in use.
  if (!Active() || Eof() || BufferCount() >= 2) return;
  const std::size_t bytes =
      n == INT_MAX ? LargestBlockBytes : static_cast<std::size_t>(n) * std::max<std::size_t>(RecordSize_, 1);
  // The block is allocated before the cursor moves, so running out of memory leaves the dataset as
  // it was. It holds at least one record, even one larger than the byte limit.
  std::vector<std::uint8_t> block(std::max<std::size_t>(bytes, RecordSize_));
  {
    TEngineLock lock(*this);
    UpdateCursorPos();
    CursorPosChanged();
    // Reading a block starts with the record after the cursor, so one step back makes the current
    // record the first of the block.
    Handle_->GetPriorRecord();
  }
  BlockBuffer_ = std::move(block);
  // With records of 120 bytes, a size of 50 gives 6000 bytes and a capacity of 50, while the
  // largest integer gives 65536 / 120 = 546 records.
  BlockCapacity_ = static_cast<std::uint32_t>(BlockBuffer_.size() / std::max<std::size_t>(RecordSize_, 1));
  // An index and count equal to the capacity look like a full block already used up, which sends
  // the BlockReadNext call below straight to the engine.
  BlockIndex_ = BlockCount_ = BlockCapacity_;
  BlockTotal_ = 0;
  BlockAtEnd_ = false;
  TDataSet::SetBlockReadSize(n);
  BlockReadNext();
}

void TKORVELDataSet::BlockReadNext() {
  if (State() != platform::dsBlockRead) {
    TDataSet::BlockReadNext();
    return;
  }
  // Within a block the move is a step of the index, with no lock and no engine call.
  if (BlockIndex_ + 1 < BlockCount_) {
    ++BlockIndex_;
  } else if (BlockCount_ < BlockCapacity_) {
    // The last block was short: the table ended in it.
    BlockCount_ = 0;
    SetBlockReadSize(0);
    Last();
    return;
  } else {
    TEngineLock lock(*this);
    std::uint32_t count = BlockCapacity_;
    TEngineErrorCode code;
    try {
      code = Handle_->GetNextRecords(count, BlockBuffer_.data());
    } catch (const std::exception& error) {
      code = EngineErrorCodeOf(error);
      // The end of the table may come as an exception as well as a return code. Both are brought
      // to the same code here, and other exceptions go on to the caller.
      if (code != KORVEL_EOF) throw;
    }
    if (code != KORVEL_NONE && code != KORVEL_EOF) Handle_->RaiseError(code);
    BlockAtEnd_ = code == KORVEL_EOF;
    // The table ended exactly at the end of the previous block. If some records did arrive, they
    // are served first, and the short count ends the reading on a later call.
    if (count == 0 && code == KORVEL_EOF) {
      BlockCount_ = 0;
      SetBlockReadSize(0);
      Last();
      return;
    }
    BlockCount_ = count;
    BlockTotal_ += count;
    BlockIndex_ = 0;
  }
  if (CalcFieldsSize() > 0) {
    // Calculated fields need a full buffer with room behind the record, which the packed block
    // lacks, so the current record is copied to TempBuffer first.
    std::memcpy(TempBuffer(), BlockBuffer_.data() + std::size_t{BlockIndex_} * RecordSize_, RecordSize_);
    GetCalcFields(TempBuffer());
  }
  DataEvent(platform::deDataSetScroll, {nullptr, 0});
}

}  // namespace korvel::components
