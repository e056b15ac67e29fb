// TDataCursor: field values in record buffers, defaults, validation and calculated fields.
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/values/collation.h"
#include "engine/tables/data_cursor.h"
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
class TDataCursor::TCalculatedColumns final : public sql::TRecordSource {
public:
  explicit TCalculatedColumns(TDataCursor& cursor) : Cursor(cursor), Columns(*this) {}

  // The three accessors read the cursor's members on every call, so a layout installed later by
  // SetFieldDescriptors is seen without building this object again.
  const std::vector<TFieldDescriptor>& FieldDescriptors() const override { return Cursor.FieldDescriptors; }
  std::size_t RecordSize() const override { return Cursor.RecordSize; }
  std::span<const std::uint8_t> RecordImage() const override { return Cursor.CurrentRecord; }
  // Reads a memo for an expression. The sign of the stored reference picks the source: negative
  // means a blob this cursor has open, positive is the first block in the blob file, 0 is no
  // value. False stands for "no value", and value is then empty, because it is cleared first and
  // assigned only after a complete read.
  bool ReadBlob(const TFieldDescriptor& field, std::span<const std::uint8_t> image, std::string& value) override {
    value.clear();
    // The byte at RecordOffset is the field's null flag, so the data, here the 4-byte reference,
    // starts one byte later.
    const std::int32_t reference = storage::LoadLE<std::int32_t>(image.data() + field.RecordOffset + 1);
    try {
      if (reference < 0) {
        TOpenBlob* blob = Cursor.FindOpenBlob(field, image.data());
        if (!blob) return false;
        value.assign(blob->Buffer.Data.begin(), blob->Buffer.Data.end());
        return true;
      }
      if (reference == 0 || !Cursor.Table->BlobFile.IsOpen) return false;  // an empty memo is NULL
      storage::TBlobBuffer buffer;
      buffer.Cursor = &Cursor;
      buffer.FirstBlock = reference;
      buffer.BlobStamp = storage::LoadLE<std::int32_t>(image.data() + field.RecordOffset + 1 + storage::BlobFieldStampOffset);
      buffer.ReadFrom(Cursor.Table->BlobFile);
      value.assign(buffer.Data.begin(), buffer.Data.end());
      return true;
    } catch (const EKORVELEngineError&) {
      // An engine error while reading the memo counts as no value, so one unreadable memo does not
      // stop the record from being loaded. Other exceptions pass through.
      return false;
    }
  }

  TDataCursor& Cursor;
  sql::TRecordColumns Columns;
};

namespace {

// Marks a calculation in progress and clears the mark on scope exit, also when an expression
// throws. A mark left set would make CalculateFields return at once from then on.
struct TCalculatingGuard {
  bool& Flag;
  explicit TCalculatingGuard(bool& flag) : Flag(flag) { Flag = true; }
  ~TCalculatingGuard() { Flag = false; }
};

// The types that share the 64-bit integer literal and accessors. An autoinc field can pass this
// test too, so callers check IsAutoInc separately.
bool IsIntegerType(std::uint8_t type) {
  return type == storage::fldSmallInt || type == storage::fldInteger || type == storage::fldWord ||
         type == storage::fldLongWord || type == storage::fldLargeInt;
}

template <typename T>
int Compare(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// --- Descriptors ----------------------------------------------------------------------------

const TFieldDescriptor& TDataCursor::FieldOf(std::uint16_t fieldNo) const {
  RequireOpen();
  // Field numbers count from 1. Zero has to be refused before the subtraction below, which would
  // otherwise index in front of the vector.
  if (fieldNo == 0 || fieldNo > FieldCount)
    RaiseTableError(KORVEL_OUTOFRANGE, TableName, Directory.DisplayName(), std::to_string(fieldNo));
  return FieldDescriptors[fieldNo - 1];
}

TFieldDescriptor TDataCursor::GetFieldDescriptor(std::uint16_t fieldNo) const {
  TFieldDescriptor field = FieldOf(fieldNo);
  // The copy gets the number it was asked for as its Ordinal, whatever the stored descriptor
  // carries.
  field.Ordinal = fieldNo;
  return field;
}

// Looks the name up under the table's locale. Only the wanted name is trimmed, the first match
// wins, and field is left untouched when nothing matches.
bool TDataCursor::FindFieldByName(const std::string& name, TFieldDescriptor& field) const {
  RequireOpen();
  const std::string wanted = storage::TrimBlanks(name);
  const TLocaleCollation& locale = LocaleOf(LocaleId());
  for (std::size_t i = 0; i < FieldDescriptors.size(); ++i) {
    if (locale.SameName(FieldDescriptors[i].FieldName, wanted)) {
      field = FieldDescriptors[i];
      field.Ordinal = std::uint16_t(i + 1);
      return true;
    }
  }
  return false;
}

// Installs a new field layout. The work is done on a copy that is validated first, so a rejected
// list leaves the cursor as it was. Afterwards the current record is blank and the calculated
// fields have no expressions until SetCalculatedExpression supplies them again.
void TDataCursor::SetFieldDescriptors(const std::vector<TFieldDescriptor>& fields) {
  RequireOpen();
  std::vector<TFieldDescriptor> copy = fields;
  storage::TFieldValidationOptions options;
  options.AllowCalculated = true;
  // The loop below places calculated fields only, so stored fields must arrive with the offsets
  // they have in the data file's record.
  options.AssignOffsets = false;
  options.TableName = TableName;
  options.DatabaseName = Directory.DisplayName();
  options.LocaleId = LocaleId();
  storage::ValidateFieldDefinitions(copy, options);
  // The compiled trees belong to the cursor and were built for the old layout, so they are
  // released before their slots are overwritten with null.
  for (sql::TExpToken*& tree : CalculatedTrees) sql::ReleaseTree(tree);
  CalculatedTrees.assign(copy.size(), nullptr);
  // Starting from the file's own record size keeps a second call from stacking its calculated
  // fields on top of those of the first.
  RecordSize = Table->DataFile.RecordSize();
  HasCalculated = HasAutoInc = HasValidity = HasDefaults = false;
  for (TFieldDescriptor& field : copy) {
    if (field.Calculated) {
      HasCalculated = true;
      // Calculated fields lie behind the stored record, each with a null flag in front of its
      // data. With a file record of 100 bytes and calculated fields of 4 and 20 bytes, the offsets
      // are 100 and 105 and RecordSize ends at 126.
      field.RecordOffset = std::uint16_t(RecordSize);
      RecordSize += field.StoredSize + 1u;
    }
    HasAutoInc = HasAutoInc || field.IsAutoInc();
    // These flags let ValidateRecord and InitRecord skip their loops when no field has a rule or a
    // default.
    HasValidity = HasValidity || field.Required || !field.MinValue.empty() || !field.MaxValue.empty();
    HasDefaults = HasDefaults || !field.DefaultValue.empty();
  }
  FieldDescriptors = std::move(copy);
  FieldsReplaced = true;
  FieldCount = std::uint16_t(FieldDescriptors.size());
  CurrentRecord.assign(RecordSize, 0);
  if (!HasAutoInc) AutoIncSupplied = false;
}

// Gives a calculated field its expression, replacing and releasing an earlier one. A null tree
// removes the expression; CalculateFields then passes the field over and leaves its bytes alone.
void TDataCursor::SetCalculatedExpression(std::uint16_t fieldNo, const sql::TExpToken* checkedTree) {
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (!field.Calculated) RaiseTableError(KORVEL_OUTOFRANGE, TableName, Directory.DisplayName(), field.FieldName);
  if (CalculatedTrees.size() < FieldCount) CalculatedTrees.resize(FieldCount, nullptr);
  // Created on first use and then shared by the expressions of this cursor. CalculateFields does
  // nothing until it exists.
  if (!CalculatedColumns) CalculatedColumns = std::make_shared<TCalculatedColumns>(*this);
  sql::ReleaseTree(CalculatedTrees[fieldNo - 1]);
  if (checkedTree)
    CalculatedTrees[fieldNo - 1] =
        sql::CompileExpression(checkedTree, &CalculatedColumns->Columns, false, false, SortId, LanguageId);
  HasCalculated = true;
}

// --- Values ---------------------------------------------------------------------------------

void TDataCursor::GetField(std::uint16_t fieldNo, const std::uint8_t* record, bool& isNull, std::uint8_t* value) const {
  // A null value pointer asks for the null state only. Otherwise the bytes are copied even for a
  // null field, so the buffer must hold StoredSize bytes, or 4 for an autoinc or blob field.
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (field.IsAutoInc()) {
    isNull = false;
    // The autoinc value lives at a fixed place in the record, not at the field's offset, and has
    // no null flag there.
    if (value) std::memcpy(value, record + storage::RecAutoInc, 4);
    return;
  }
  isNull = record[field.RecordOffset] == 0;
  if (!value) return;
  // A blob hands out its 4-byte reference alone; the stamp stored behind it stays in the record.
  const std::size_t size = field.FieldType == storage::fldBlob ? 4 : field.StoredSize;
  std::memcpy(value, record + field.RecordOffset + 1, size);
}

// Writes one field and then recomputes the calculated ones. A write to a calculated field is
// silently ignored unless the caller sets calculated, and such a write starts no recomputation
// that could overwrite it.
void TDataCursor::PutField(std::uint16_t fieldNo, std::uint8_t* record, const std::uint8_t* value, bool calculated) {
  const TFieldDescriptor& field = FieldOf(fieldNo);
  if (field.Calculated && !calculated) return;
  const std::span<std::uint8_t> image = Image(record);
  std::uint8_t* const stored = record + field.RecordOffset + 1;
  if (!value) {
    // An autoinc field cannot become null: the request is dropped and the number stays.
    if (!field.IsAutoInc()) storage::SetFieldNull(image, field);
  } else if (field.IsAutoInc()) {
    std::memcpy(record + storage::RecAutoInc, value, 4);
  } else {
    switch (field.FieldType) {
      case storage::fldString: {
        const char* text = reinterpret_cast<const char*>(value);
        // A value that fills the whole field may come without a terminator, so the scan stops at
        // StoredSize.
        storage::PutString(image, field, std::string_view(text, ::strnlen(text, field.StoredSize)), LocaleId());
        break;
      }
      case storage::fldBlob: {
        std::memcpy(stored, value, 4);
        const std::int32_t reference = storage::LoadLE<std::int32_t>(value);
        bool hasValue = reference > 0;
        if (reference < 0) {
          const TOpenBlob* blob = FindOpenBlob(field, record);
          // An open blob with an empty buffer counts as null, although its negative reference
          // stays in the record so that the blob can still be found.
          hasValue = blob && blob->Buffer.Size() > 0;
        }
        record[field.RecordOffset] = hasValue ? 1 : 0;
        break;
      }
      case storage::fldBoolean:
        // Booleans arrive as two bytes, and a nonzero value is true.
        storage::PutBoolean(image, field, storage::LoadLE<std::uint16_t>(value) != 0);
        break;
      default:
        storage::PutFieldBytes(image, field, std::span<const std::uint8_t>(value, field.StoredSize), LocaleId());
    }
  }
  if (!field.Calculated) CalculateFields(record);
}

// Zero bytes clear the null flags and blob references together, so the fields of a cleared record
// read as null.
void TDataCursor::ClearRecord(std::uint8_t* record) const { std::memset(record, 0, RecordSize); }

// Writes a field's default text as a typed value. Text that cannot be read as the field's type
// writes nothing, so the field stays null after ClearRecord.
void TDataCursor::PutDefault(std::uint8_t* record, const TFieldDescriptor& field) {
  const std::span<std::uint8_t> image = Image(record);
  const std::string& text = field.DefaultValue;
  const platform::TDateTime now = platform::Now();
  platform::TDateTime moment = 0;
  bool flag = false;
  double number = 0;
  std::int64_t integer = 0;
  switch (field.FieldType) {
    case storage::fldString: storage::PutString(image, field, text, LocaleId()); break;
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
      // An autoinc field takes no default, and types without a case here are left as they are.
      if (IsIntegerType(field.FieldType) && !field.IsAutoInc() &&
          storage::TryReadIntegerLiteral(text, integer, INT64_MIN, INT64_MAX))
        storage::PutInteger(image, field, integer);
  }
}

void TDataCursor::InitRecord(std::uint8_t* record) {
  RequireOpen();
  ClearRecord(record);
  if (HasDefaults) {
    for (const TFieldDescriptor& field : FieldDescriptors)
      if (!field.DefaultValue.empty() && !field.Calculated) PutDefault(record, field);
  }
  // Runs after the defaults are in place, so expressions are computed from the finished record.
  CalculateFields(record);
}

// --- Validation -----------------------------------------------------------------------------

void TDataCursor::RaiseField(TEngineErrorCode code, const TFieldDescriptor& field) const {
  RaiseTableError(code, TableName, Directory.DisplayName(), field.FieldName);
}

// Gives the sign of the field's value against a rule's text. The result is 0 when the text cannot
// be read or the type has no comparison, which violates neither a minimum nor a maximum. With a
// rule of "10", an integer 12 gives 1 and 7 gives -1.
int TDataCursor::CompareWithRule(const std::uint8_t* record, const TFieldDescriptor& field,
                                 const std::string& text) const {
  const std::span<const std::uint8_t> image = Image(record);
  const platform::TDateTime now = platform::Now();
  switch (field.FieldType) {
    case storage::fldString: {
      const std::string value = storage::GetString(image, field).value_or("");
      const std::string rule = storage::TrimBlanks(text);
      return CompareText(LanguageId, SortId, value.c_str(), rule.c_str(), false);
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
      // False sorts before true, so a minimum of true admits true only.
      return Compare<int>(storage::GetBoolean(image, field).value_or(false), rule);
    }
    default: {
      std::int64_t rule = 0;
      if (!IsIntegerType(field.FieldType) || !storage::TryReadIntegerLiteral(text, rule, INT64_MIN, INT64_MAX)) return 0;
      const std::int64_t value = field.IsAutoInc() ? storage::LoadLE<std::int32_t>(record + storage::RecAutoInc)
                                                   : storage::GetInteger(image, field).value_or(0);
      return Compare(value, rule);
    }
  }
}

// Raises the first violation found, going by field order and within a field by required, minimum,
// maximum.
void TDataCursor::ValidateRecord(const std::uint8_t* record) {
  RequireOpen();
  if (!HasValidity) return;
  for (const TFieldDescriptor& field : FieldDescriptors) {
    if (field.Calculated) continue;
    // Autoinc fields are exempt because their number is kept outside the field's flag and data
    // bytes.
    if (field.Required && !field.IsAutoInc() && record[field.RecordOffset] == 0) RaiseField(KORVEL_REQDERR, field);
    if (!field.MinValue.empty() && CompareWithRule(record, field, field.MinValue) < 0)
      RaiseField(KORVEL_MINVALERR, field);
    if (!field.MaxValue.empty() && CompareWithRule(record, field, field.MaxValue) > 0)
      RaiseField(KORVEL_MAXVALERR, field);
  }
}

// --- Calculated fields ----------------------------------------------------------------------

void TDataCursor::CalculateFields(std::uint8_t* record) {
  // The Calculating test stops a nested call, such as one through PutField, from starting the
  // expressions again.
  if (!HasCalculated || Calculating || !CalculatedColumns) return;
  TCalculatingGuard guard(Calculating);
  const std::span<std::uint8_t> image = Image(record);
  // Results are stored in field order, each before the next expression is evaluated over the same
  // record. The tree list may be shorter than the field list, hence the second bound.
  for (std::size_t i = 0; i < FieldDescriptors.size() && i < CalculatedTrees.size(); ++i) {
    const TFieldDescriptor& field = FieldDescriptors[i];
    if (!field.Calculated || !CalculatedTrees[i]) continue;
    sql::TExpToken* result = sql::EvaluateExpression(CalculatedTrees[i], record, &CalculatedColumns->Columns, SortId,
                                                     LanguageId);
    // Gives the result back on every way out of the iteration, including an exception from the
    // conversion or the store.
    struct TRelease {
      sql::TExpToken*& Node;
      ~TRelease() { sql::ReleaseToken(Node); }
    } release{result};
    // A result that does not convert to the field's type and size makes the field null instead of
    // raising an error.
    if (result->IsNull ||
        !sql::ConvertNode(*result, field.FieldType, field.SubType, field.StoredSize, field.Decimals)) {
      storage::SetFieldNull(image, field);
    } else if (field.FieldType == storage::fldString) {
      const char* text = reinterpret_cast<const char*>(result->Value.data());
      storage::PutString(image, field, std::string_view(text, ::strnlen(text, field.StoredSize)), LocaleId());
    } else {
      // The store below reads StoredSize bytes, so a shorter value buffer is enlarged first to
      // keep that read inside it.
      if (result->ValueCapacity() < field.StoredSize) result->SetValueSize(field.StoredSize);
      storage::PutFieldBytes(image, field, std::span<const std::uint8_t>(result->Value.data(), field.StoredSize),
                             LocaleId());
    }
  }
}

}  // namespace korvel::index
