// TCursorFields: field values in record buffers, defaults, validation and calculated fields.
#include "engine/tables/cursor_fields.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/values/collation.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/expressions/exp_token.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/record_source.h"
#include "engine/values/value_conversion.h"
#include "engine/values/byte_order.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"
#include "engine/values/literal_forms.h"
#include "engine/values/names.h"

namespace korvel::index {

using storage::TFieldDescriptor;

// What an expression of a calculated field reads: the cursor's fields and, for memos, its
// open blobs or the blob file.
class TCursorFields::TCalculatedColumns final : public sql::TRecordSource {
public:
  // Compiled trees hold on to Columns, which refers back to this object, so the object must stay
  // at one address while a tree exists. It is created once through a shared pointer and shared by
  // the trees of the cursor.
  explicit TCalculatedColumns(TDataCursor& cursor) : Cursor(cursor), Columns(*this) {}

  const std::vector<TFieldDescriptor>& FieldDescriptors() const override { return Cursor.GetFieldDescriptors(); }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  std::span<const std::uint8_t> RecordImage() const override { return Cursor.Navigation.RecordImage(); }
  // A memo in an expression is read in whole through the cursor's blobs, using the image being
  // evaluated rather than the cursor's current record.
  bool ReadBlob(const TFieldDescriptor& field, std::span<const std::uint8_t> image, std::string& value) override {
    return Cursor.Blobs.ReadWholeBlob(field, image.data(), value);
  }

  bool TextSearch(const TFieldDescriptor&, std::string_view search, std::string_view text) override {
    return Cursor.TextSearch(search, text);
  }
  std::int32_t TextOccurs(const TFieldDescriptor&, std::string_view search, std::string_view text) override {
    return Cursor.TextOccurs(search, text);
  }

  TDataCursor& Cursor;
  sql::TRecordColumns Columns;
};

namespace {

// Marks a calculation as running until the scope ends, an exception included. It clears the flag
// instead of restoring its old value, so it may be set up just where the flag is known to be
// false; CalculateFields tests that first.
struct TCalculatingGuard {
  bool& Flag;
  explicit TCalculatingGuard(bool& flag) : Flag(flag) { Flag = true; }
  ~TCalculatingGuard() { Flag = false; }
};

bool IsIntegerType(std::uint8_t type) {
  return type == storage::fldSmallInt || type == storage::fldInteger || type == storage::fldWord ||
         type == storage::fldLongWord || type == storage::fldLargeInt;
}

// Uses less-than alone, so two values that are not ordered, such as a NaN and a number, compare as
// 0.
template <typename T>
int Compare(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// --- Descriptors ----------------------------------------------------------------------------

const TFieldDescriptor& TCursorFields::FieldOf(std::uint16_t fieldNo) const {
  Cursor.RequireOpen();
  // Field numbers start at 1. With three fields, 1 to 3 are accepted and 3 reads
  // FieldDescriptors[2]; 0 is refused before it could wrap around in the subtraction.
  if (fieldNo == 0 || fieldNo > FieldCount)
    RaiseTableError(KORVEL_OUTOFRANGE, Cursor.TableName, Cursor.Directory.DisplayName(), std::to_string(fieldNo));
  return FieldDescriptors[fieldNo - 1];
}

// The ordinal is set in the returned copy, so the cursor's own descriptor stays as it is.
TFieldDescriptor TCursorFields::GetFieldDescriptor(std::uint16_t fieldNo) const {
  TFieldDescriptor field = FieldOf(fieldNo);
  field.Ordinal = fieldNo;
  return field;
}

// Compares the trimmed name under the cursor's locale and takes the first match in field order.
// When nothing matches, `field` is left untouched and the result is false.
bool TCursorFields::FindFieldByName(const std::string& name, TFieldDescriptor& field) const {
  Cursor.RequireOpen();
  const std::string wanted = storage::TrimBlanks(name);
  const TLocaleCollation& locale = LocaleOf(Cursor.LocaleId());
  for (std::size_t i = 0; i < FieldDescriptors.size(); ++i) {
    if (locale.SameName(FieldDescriptors[i].FieldName, wanted)) {
      field = FieldDescriptors[i];
      field.Ordinal = std::uint16_t(i + 1);
      return true;
    }
  }
  return false;
}

void TCursorFields::LoadFieldDescriptors() {
  const storage::TDataFile& file = Cursor.Table->DataFile;
  FieldDescriptors = file.Fields();
  FieldCount = file.FieldCount();
  RecordSize = file.RecordSize();
  // The flags sum up the fields once so that work on each record can be skipped: ValidateRecord
  // returns at once without HasValidity, and InitRecord passes over the defaults without
  // HasDefaults.
  HasAutoInc = HasValidity = HasDefaults = false;
  QualifiedNames.clear();
  for (const auto& field : FieldDescriptors) {
    HasAutoInc = HasAutoInc || field.IsAutoInc();
    HasValidity = HasValidity || field.Required || !field.MinValue.empty() || !field.MaxValue.empty();
    HasDefaults = HasDefaults || !field.DefaultValue.empty();
    // For a table the qualified names run parallel to the descriptors; for a query result the list
    // stays empty.
    if (!Cursor.QueryResult) QualifiedNames.push_back(Cursor.TableName + "." + field.FieldName);
  }
}

void TCursorFields::SetFieldDescriptors(const std::vector<TFieldDescriptor>& fields) {
  Cursor.RequireOpen();
  // Validation works on a copy, so when it throws, the cursor still has its former descriptors,
  // trees and record size.
  std::vector<TFieldDescriptor> copy = fields;
  storage::TFieldValidationOptions options;
  options.AllowCalculated = true;
  options.AssignOffsets = false;
  options.TableName = Cursor.TableName;
  options.DatabaseName = Cursor.Directory.DisplayName();
  options.LocaleId = Cursor.LocaleId();
  storage::ValidateFieldDefinitions(copy, options);
  // The old trees belong to the old field positions, so they are freed and each slot starts empty.
  // Expressions have to be set again with SetCalculatedExpression after this call.
  for (sql::TExpToken*& tree : CalculatedTrees) sql::ReleaseTree(tree);
  CalculatedTrees.assign(copy.size(), nullptr);
  // Starts again from the size of the stored record, so that replacing the descriptors twice does
  // not add the calculated fields twice.
  RecordSize = Cursor.Table->DataFile.RecordSize();
  HasCalculated = HasAutoInc = HasValidity = HasDefaults = false;
  for (TFieldDescriptor& field : copy) {
    // Calculated fields lie behind the stored record, each with a null flag byte before its value.
    // With a stored size of 100 and calculated fields of 4 and 10 bytes, the offsets are 100 and
    // 105 and RecordSize becomes 116.
    if (field.Calculated) {
      HasCalculated = true;
      field.RecordOffset = std::uint16_t(RecordSize);
      RecordSize += field.StoredSize + 1u;
    }
    HasAutoInc = HasAutoInc || field.IsAutoInc();
    HasValidity = HasValidity || field.Required || !field.MinValue.empty() || !field.MaxValue.empty();
    HasDefaults = HasDefaults || !field.DefaultValue.empty();
  }
  FieldDescriptors = std::move(copy);
  FieldsReplaced = true;
  FieldCount = std::uint16_t(FieldDescriptors.size());
  // The navigation's record buffer has to follow the new size, since images are taken with
  // RecordSize bytes. A buffer that a caller allocated with a smaller size is too short from here
  // on.
  Cursor.Navigation.ResizeRecord(RecordSize);
  if (!HasAutoInc) Cursor.Changes.SetAutoIncSupplied(false);
}

// Compiles a separate tree for the field and leaves `checkedTree` to the caller; CopyTo relies on
// this when it passes trees that its own cursor goes on using. A null tree takes the expression
// away, and CalculateFields then skips the field.
void TCursorFields::SetCalculatedExpression(std::uint16_t fieldNo, const sql::TExpToken* checkedTree) {
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (!field.Calculated)
    RaiseTableError(KORVEL_OUTOFRANGE, Cursor.TableName, Cursor.Directory.DisplayName(), field.FieldName);
  // The descriptors may have come from LoadFieldDescriptors, which does not size this list, so it
  // is brought to one slot per field before it is indexed.
  if (CalculatedTrees.size() < FieldCount) CalculatedTrees.resize(FieldCount, nullptr);
  if (!CalculatedColumns) CalculatedColumns = std::make_shared<TCalculatedColumns>(Cursor);
  sql::ReleaseTree(CalculatedTrees[fieldNo - 1]);
  if (checkedTree)
    CalculatedTrees[fieldNo - 1] =
        sql::CompileExpression(checkedTree, &CalculatedColumns->Columns, false, false, Cursor.SortId,
                               Cursor.LanguageId);
  HasCalculated = true;
}

// --- Values ---------------------------------------------------------------------------------

void TCursorFields::GetField(std::uint16_t fieldNo, const std::uint8_t* record, bool& isNull,
                             std::uint8_t* value) const {
  const TFieldDescriptor& field = FieldOf(fieldNo);
  // The auto-increment value is kept in the record header instead of the field area, and has no
  // null state here.
  if (field.IsAutoInc()) {
    isNull = false;
    if (value) std::memcpy(value, record + storage::RecAutoInc, 4);
    return;
  }
  // The byte at RecordOffset is the null flag, 0 for null, and the value starts one byte later. A
  // caller that wants to know just whether the field is null passes no value buffer.
  isNull = record[field.RecordOffset] == 0;
  if (!value) return;
  // For a blob the caller gets the 4-byte reference, not the content.
  const std::size_t size = field.FieldType == storage::fldBlob ? 4 : field.StoredSize;
  std::memcpy(value, record + field.RecordOffset + 1, size);
}

// Stores one value and then brings the calculated fields up to date. A null `value` makes the
// field null, except for an auto-increment field, whose header value stays. Without `calculated`,
// a write to a calculated field is dropped silently.
void TCursorFields::PutField(std::uint16_t fieldNo, std::uint8_t* record, const std::uint8_t* value, bool calculated) {
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (field.Calculated && !calculated) return;
  const std::span<std::uint8_t> image = Image(record);
  std::uint8_t* const stored = record + field.RecordOffset + 1;
  if (!value) {
    if (!field.IsAutoInc()) storage::SetFieldNull(image, field);
  } else if (field.IsAutoInc()) {
    std::memcpy(record + storage::RecAutoInc, value, 4);
  } else {
    switch (field.FieldType) {
      case storage::fldString: {
        const char* text = reinterpret_cast<const char*>(value);
        // The text ends at the first zero byte or after StoredSize bytes, so a value that fills
        // the field needs no terminator.
        storage::PutString(image, field, std::string_view(text, ::strnlen(text, field.StoredSize)), Cursor.LocaleId());
        break;
      }
      case storage::fldBlob: {
        // The reference has to be in the record before the lookup below, because FindOpenBlob is
        // given the record and not the reference.
        std::memcpy(stored, value, 4);
        const std::int32_t reference = storage::LoadLE<std::int32_t>(value);
        // A positive reference counts as a value by itself. A negative one counts if an open blob
        // is found for the record and its buffer holds bytes. Zero makes the field null.
        bool hasValue = reference > 0;
        if (reference < 0) {
          const TCursorBlobs::TOpenBlob* blob = Cursor.Blobs.FindOpenBlob(field, record);
          hasValue = blob && blob->Buffer.Size() > 0;
        }
        record[field.RecordOffset] = hasValue ? 1 : 0;
        break;
      }
      case storage::fldBoolean:
        // The caller passes a boolean as 16 bits, and a set bit in either byte makes it true:
        // 0x0100 is true as well as 1.
        storage::PutBoolean(image, field, storage::LoadLE<std::uint16_t>(value) != 0);
        break;
      default:
        storage::PutFieldBytes(image, field, std::span<const std::uint8_t>(value, field.StoredSize), Cursor.LocaleId());
    }
  }
  // Not done after a write to a calculated field, since its expression would at once replace the
  // value just stored.
  if (!field.Calculated) CalculateFields(record);
}

// Zero bytes clear the null flags too, so the stored fields become null and the auto-increment
// value 0. The buffer must hold RecordSize bytes, calculated fields included.
void TCursorFields::ClearRecord(std::uint8_t* record) const { std::memset(record, 0, RecordSize); }

// Reads the default text anew for each record, with one clock reading for the date and time forms.
// A text that does not read as the field's type leaves the field as it was, which is null after
// InitRecord has cleared the record. Blob and auto-increment fields get no default.
void TCursorFields::PutDefault(std::uint8_t* record, const TFieldDescriptor& field) {
  const std::span<std::uint8_t> image = Image(record);
  const std::string& text = field.DefaultValue;
  const platform::TDateTime now = platform::Now();
  platform::TDateTime moment = 0;
  bool flag = false;
  double number = 0;
  std::int64_t integer = 0;
  switch (field.FieldType) {
    case storage::fldString: storage::PutString(image, field, text, Cursor.LocaleId()); break;
    case storage::fldDate:
      if (storage::TryReadDateLiteral(text, moment, now)) storage::PutDate(image, field, moment);
      break;
    case storage::fldTime:
      if (storage::TryReadTimeLiteral(text, moment, now)) storage::PutTime(image, field, moment);
      break;
    case storage::fldTimeStamp:
      if (storage::TryReadTimeStampLiteral(text, moment, now)) storage::PutTimeStamp(image, field, moment);
      break;
    case storage::fldBoolean:
      if (storage::TryReadBooleanLiteral(text, flag)) storage::PutBoolean(image, field, flag);
      break;
    case storage::fldFloat:
      if (storage::TryReadFloatLiteral(text, number)) storage::PutFloat(image, field, number);
      break;
    case storage::fldBCD:
      if (storage::TryReadCurrencyLiteral(text, integer)) storage::PutCurrency(image, field, integer);
      break;
    default:
      if (IsIntegerType(field.FieldType) && !field.IsAutoInc() &&
          storage::TryReadIntegerLiteral(text, integer, INT64_MIN, INT64_MAX))
        storage::PutInteger(image, field, integer);
  }
}

void TCursorFields::InitRecord(std::uint8_t* record) {
  Cursor.RequireOpen();
  ClearRecord(record);
  if (HasDefaults) {
    for (const TFieldDescriptor& field : FieldDescriptors)
      if (!field.DefaultValue.empty() && !field.Calculated) PutDefault(record, field);
  }
  // Comes last because the expressions may read fields that have just received their defaults.
  CalculateFields(record);
}

// --- Records for append ------------------------------------------------------------------

TEngineErrorCode TCursorFields::CopyRecordForAppend(std::uint8_t* record) {
  Cursor.RequireOpen();
  // The source is read into a buffer of its own, so `record` is still unchanged when the function
  // returns KORVEL_NOCURRREC.
  std::vector<std::uint8_t> source(RecordSize);
  // Before the first or after the last record there is no current one, so the record at the edge
  // of the view serves as the source.
  if (!Cursor.AtBOF() && !Cursor.AtEOF()) {
    if (Cursor.GetCurrentRecord(source.data()) != 0) return KORVEL_NOCURRREC;
  } else if (!Cursor.Navigation.EdgeRecordOfView(source)) {
    return KORVEL_NOCURRREC;
  }
  ClearRecord(record);
  for (std::uint16_t n = 1; n <= FieldCount; ++n) {
    const TFieldDescriptor& field = FieldDescriptors[n - 1];
    if (field.Calculated || field.IsAutoInc()) continue;
    if (field.FieldType != storage::fldBlob) {
      // The extra byte is the null flag, so a null field is copied as null.
      std::memcpy(record + field.RecordOffset, source.data() + field.RecordOffset, field.StoredSize + 1u);
      continue;
    }
    // Without a reference there is no blob to copy, and the field stays null from ClearRecord.
    if (storage::LoadLE<std::int32_t>(source.data() + field.RecordOffset + 1) == 0) continue;
    std::uint32_t size = 0;
    if (const TEngineErrorCode code = Cursor.OpenBlob(n, source.data(), bomReadOnly, size)) Cursor.RaiseError(code);
    TCursorBlobs::TOpenBlob* from = Cursor.Blobs.FindOpenBlob(field, source.data());
    // The content is moved out before DropBlob discards the open blob that owns it. The drop is
    // also needed because that blob was opened for `source`, a buffer that ends with this call.
    // The new record then gets a blob of its own instead of sharing the reference.
    std::vector<std::uint8_t> content = std::move(from->Buffer.Data);
    Cursor.Blobs.DropBlob(from);
    if (const TEngineErrorCode code = Cursor.OpenBlob(n, record, bomReadWrite, size)) Cursor.RaiseError(code);
    if (!content.empty())
      Cursor.RaiseError(Cursor.WriteBlob(n, record, 0, std::uint32_t(content.size()), content.data()));
  }
  // The number is carried over when the cursor is set to take supplied numbers; otherwise it stays
  // 0 from the clearing.
  if (Cursor.Changes.GetAutoIncSupplied())
    std::memcpy(record + storage::RecAutoInc, source.data() + storage::RecAutoInc, 4);
  CalculateFields(record);
  return 0;
}

// --- Validation -----------------------------------------------------------------------------

void TCursorFields::RaiseField(TEngineErrorCode code, const TFieldDescriptor& field) const {
  RaiseTableError(code, Cursor.TableName, Cursor.Directory.DisplayName(), field.FieldName);
}

// Null values are compared as an empty string, 0 or false, so a null integer against the rule "5"
// gives -1. A rule text that cannot be read as the field's type gives 0, which breaks neither a
// minimum nor a maximum.
int TCursorFields::CompareWithRule(const std::uint8_t* record, const TFieldDescriptor& field,
                                   const std::string& text) const {
  const std::span<const std::uint8_t> image = Image(record);
  const platform::TDateTime now = platform::Now();
  switch (field.FieldType) {
    case storage::fldString: {
      const std::string value = storage::GetString(image, field).value_or("");
      const std::string rule = storage::TrimBlanks(text);
      return CompareText(Cursor.LanguageId, Cursor.SortId, value.c_str(), rule.c_str(), false);
    }
    case storage::fldDate:
    case storage::fldTime:
    case storage::fldTimeStamp: {
      platform::TDateTime rule = 0;
      const bool read = field.FieldType == storage::fldDate   ? storage::TryReadDateLiteral(text, rule, now)
                        : field.FieldType == storage::fldTime ? storage::TryReadTimeLiteral(text, rule, now)
                                                              : storage::TryReadTimeStampLiteral(text, rule, now);
      if (!read) return 0;
      return Compare<double>(storage::GetDateTime(image, field).value_or(0), rule);
    }
    case storage::fldFloat: {
      double rule = 0;
      if (!storage::TryReadFloatLiteral(text, rule)) return 0;
      return Compare(storage::GetFloat(image, field).value_or(0), rule);
    }
    case storage::fldBCD: {
      std::int64_t rule = 0;
      if (!storage::TryReadCurrencyLiteral(text, rule)) return 0;
      return Compare<std::int64_t>(storage::GetCurrency(image, field).value_or(0), rule);
    }
    case storage::fldBoolean: {
      bool rule = false;
      if (!storage::TryReadBooleanLiteral(text, rule)) return 0;
      return Compare<int>(storage::GetBoolean(image, field).value_or(false), rule);
    }
    default: {
      std::int64_t rule = 0;
      if (!IsIntegerType(field.FieldType) || !storage::TryReadIntegerLiteral(text, rule, INT64_MIN, INT64_MAX)) return 0;
      // An auto-increment value is taken from the record header and widened from 32 bits, so it
      // compares in the same 64-bit form as the other integers.
      const std::int64_t value = field.IsAutoInc() ? storage::LoadLE<std::int32_t>(record + storage::RecAutoInc)
                                                   : storage::GetInteger(image, field).value_or(0);
      return Compare(value, rule);
    }
  }
}

// Raises for the first field that breaks a rule, in field order, testing required before minimum
// before maximum. The limits themselves are allowed: with a minimum of 10 and a maximum of 20,
// both 10 and 20 pass and 21 raises KORVEL_MAXVALERR.
void TCursorFields::ValidateRecord(const std::uint8_t* record) {
  Cursor.RequireOpen();
  if (!HasValidity) return;
  for (const TFieldDescriptor& field : FieldDescriptors) {
    if (field.Calculated) continue;
    if (field.Required && !field.IsAutoInc() && record[field.RecordOffset] == 0) RaiseField(KORVEL_REQDERR, field);
    if (!field.MinValue.empty() && CompareWithRule(record, field, field.MinValue) < 0)
      RaiseField(KORVEL_MINVALERR, field);
    if (!field.MaxValue.empty() && CompareWithRule(record, field, field.MaxValue) > 0)
      RaiseField(KORVEL_MAXVALERR, field);
  }
}

// --- Calculated fields ----------------------------------------------------------------------

void TCursorFields::CalculateFields(std::uint8_t* record) {
  // An evaluation that leads back here through the cursor returns at once instead of recursing.
  // CalculatedColumns is null while calculated fields are defined but no expression has been set
  // yet.
  if (!HasCalculated || Calculating || !CalculatedColumns) return;
  TCalculatingGuard guard(Calculating);
  const std::span<std::uint8_t> image = Image(record);
  // Results go into the same image, in field order. An expression that reads an earlier calculated
  // field therefore finds its new value, and one that reads a later field finds what was there
  // before.
  for (std::size_t i = 0; i < FieldDescriptors.size() && i < CalculatedTrees.size(); ++i) {
    const TFieldDescriptor& field = FieldDescriptors[i];
    if (!field.Calculated || !CalculatedTrees[i]) continue;
    sql::TExpToken* result = sql::EvaluateExpression(CalculatedTrees[i], record, &CalculatedColumns->Columns, Cursor.SortId,
                                                     Cursor.LanguageId);
    // Frees the result at the end of each round, also when the conversion or the store throws.
    struct TRelease {
      sql::TExpToken*& Node;
      ~TRelease() { sql::ReleaseToken(Node); }
    } release{result};
    // A result that cannot be converted to the field's type makes the field null instead of
    // failing the whole record.
    if (result->IsNull ||
        !sql::ConvertNode(*result, field.FieldType, field.SubType, field.StoredSize, field.Decimals)) {
      storage::SetFieldNull(image, field);
    } else if (field.FieldType == storage::fldString) {
      const char* text = reinterpret_cast<const char*>(result->Value.data());
      storage::PutString(image, field, std::string_view(text, ::strnlen(text, field.StoredSize)), Cursor.LocaleId());
    } else {
      // A converted value can be shorter than the field, while the store reads StoredSize bytes;
      // without the growth it would read past the value.
      if (result->ValueCapacity() < field.StoredSize) result->SetValueSize(field.StoredSize);
      storage::PutFieldBytes(image, field, std::span<const std::uint8_t>(result->Value.data(), field.StoredSize),
                             Cursor.LocaleId());
    }
  }
}

// --- Opening, closing and cloning -----------------------------------------------------------

void TCursorFields::CopyTo(TDataCursor& clone) const {
  // The descriptors go first: SetFieldDescriptors empties the clone's trees, and
  // SetCalculatedExpression accepts a field once it is marked as calculated. A cursor with the
  // table's own fields has nothing to hand over.
  if (FieldsReplaced) {
    clone.SetFieldDescriptors(FieldDescriptors);
    // A compiled tree compiles again to a copy of itself; the clone evaluates it against
    // its own fields.
    for (std::size_t i = 0; i < CalculatedTrees.size(); ++i)
      if (CalculatedTrees[i]) clone.SetCalculatedExpression(std::uint16_t(i + 1), CalculatedTrees[i]);
  }
}

void TCursorFields::ReleaseCalculated() {
  // The trees go before the columns, because they were compiled against
  // CalculatedColumns->Columns.
  for (sql::TExpToken*& tree : CalculatedTrees) sql::ReleaseTree(tree);
  CalculatedTrees.clear();
  CalculatedColumns.reset();
  HasCalculated = false;
}

void TCursorFields::Clear() {
  FieldDescriptors.clear();
  QualifiedNames.clear();
  // Reset so that a later CopyTo does not hand on descriptors that are gone.
  FieldsReplaced = false;
}

}  // namespace korvel::index
