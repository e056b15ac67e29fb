/*
 * Converts field descriptors between their 768-byte disk form and TFieldDescriptor, and checks and
 * completes a set of definitions before a table uses them. ValidateFieldDefinitions works in place
 * in up to three passes: names, then types and value texts, then record offsets. It derives
 * StoredSize through StoredSizeOf, and both the offset pass and ComputeRecordSize build on that
 * value, so a size computed earlier reflects whatever the caller left there. Loading and storing
 * only translate bytes and do not judge the values.
 */
#include "engine/values/field_definition.h"

#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/errors/engine_error.h"
#include "engine/values/collation.h"
#include "engine/values/byte_order.h"
#include "engine/values/literal_forms.h"
#include "engine/values/names.h"

namespace korvel::storage {

// The fixed-extent span settles the length in its type, so nothing is measured here. Type, subtype
// and case codes are taken as raw bytes, even unknown ones, and Ordinal stays 0 because it has no
// place in the descriptor.
TFieldDescriptor LoadFieldDescriptor(std::span<const std::uint8_t, FieldDescriptorSize> bytes) {
  const std::uint8_t* at = bytes.data();
  TFieldDescriptor field;
  field.FieldNo = LoadLE<std::uint16_t>(at + FdFieldNo);
  field.FieldName = LoadShortString(at + FdFieldName, FdFieldNameArea);
  field.FieldDescription = LoadShortString(at + FdFieldDescription, FdFieldDescriptionArea);
  field.FieldType = at[FdFieldType];
  field.SubType = at[FdSubType];
  field.DeclaredSize = at[FdDeclaredSize];
  field.DeclaredDecimals = at[FdDeclaredDecimals];
  field.StoredSize = at[FdStoredSize];
  field.Decimals = at[FdDecimals];
  field.RecordOffset = LoadLE<std::uint16_t>(at + FdRecordOffset);
  // A nonzero byte counts as true, while StoreFieldDescriptor writes exactly 1, so a stored 7
  // comes back out as 1.
  field.Required = at[FdRequired] != 0;
  field.CharCase = at[FdCharCase];
  field.MinValue = LoadShortString(at + FdMinValue, FdValueArea);
  field.MaxValue = LoadShortString(at + FdMaxValue, FdValueArea);
  field.DefaultValue = LoadShortString(at + FdDefaultValue, FdValueArea);
  field.Calculated = at[FdCalculated] != 0;
  std::memcpy(field.Reserved.data(), at + FdReserved, FdReservedSize);
  return field;
}

void StoreFieldDescriptor(const TFieldDescriptor& field, std::span<std::uint8_t, FieldDescriptorSize> bytes) {
  std::uint8_t* at = bytes.data();
  // Clears the whole block first, so that bytes not written below are 0 instead of leftovers from
  // the caller's buffer.
  std::memset(at, 0, FieldDescriptorSize);
  StoreLE(at + FdFieldNo, field.FieldNo);
  StoreShortString(at + FdFieldName, FdFieldNameArea, field.FieldName);
  StoreShortString(at + FdFieldDescription, FdFieldDescriptionArea, field.FieldDescription);
  at[FdFieldType] = field.FieldType;
  at[FdSubType] = field.SubType;
  at[FdDeclaredSize] = field.DeclaredSize;
  at[FdDeclaredDecimals] = field.DeclaredDecimals;
  at[FdStoredSize] = field.StoredSize;
  at[FdDecimals] = field.Decimals;
  StoreLE(at + FdRecordOffset, field.RecordOffset);
  at[FdRequired] = field.Required ? 1 : 0;
  at[FdCharCase] = field.CharCase;
  StoreShortString(at + FdMinValue, FdValueArea, field.MinValue);
  StoreShortString(at + FdMaxValue, FdValueArea, field.MaxValue);
  StoreShortString(at + FdDefaultValue, FdValueArea, field.DefaultValue);
  at[FdCalculated] = field.Calculated ? 1 : 0;
  std::memcpy(at + FdReserved, field.Reserved.data(), FdReservedSize);
}

bool HasDeclaredSize(std::uint8_t fieldType) {
  return fieldType == fldString || fieldType == fldBytes || fieldType == fldVarBytes;
}

std::uint8_t StoredSizeOf(std::uint8_t fieldType, std::uint8_t declaredSize) {
  switch (fieldType) {
    // The extra byte leaves room for a terminating zero: size 20 takes 21 bytes and 250 takes 251.
    // A declared size of 255 would wrap to 0 in the cast.
    case fldString: return static_cast<std::uint8_t>(declaredSize + 1);  // declared sizes stop at 250
    case fldDate: return 4;
    // Two 32-bit numbers, the first block and the stamp, as PutBlobReference writes them.
    case fldBlob: return 8;
    case fldBoolean: return 2;
    case fldSmallInt: return 2;
    case fldInteger: return 4;
    case fldFloat: return 8;
    // Must equal sizeof(TBcd), because PutCurrency and GetCurrency copy that whole struct.
    case fldBCD: return 34;
    case fldBytes: return declaredSize;
    case fldTime: return 4;
    case fldTimeStamp: return 8;
    case fldWord: return 2;
    case fldLongWord: return 4;
    case fldExtended: return 10;
    case fldVarBytes:
    case fldRaw16:
    case fldRaw17: return declaredSize;
    case fldLargeInt: return 8;
    default: return 0;
  }
}

// The values read from the text are thrown away; only whether the text parses for the type
// matters.
bool IsValidValueText(std::uint8_t fieldType, const std::string& text) {
  if (text.empty() || HasDeclaredSize(fieldType)) return true;
  platform::TDateTime moment = 0, now = 0;
  std::int64_t integer;
  double real;
  bool boolean;
  switch (fieldType) {
    case fldDate: return TryReadDateLiteral(text, moment, now);
    case fldTime: return TryReadTimeLiteral(text, moment, now);
    case fldTimeStamp: return TryReadTimeStampLiteral(text, moment, now);
    case fldBoolean: return TryReadBooleanLiteral(text, boolean);
    // The bounds match the stored width, so an accepted text is not cut when written: 40000 fails
    // as a small integer but passes as a word.
    case fldSmallInt: return TryReadIntegerLiteral(text, integer, -32768, 32767);
    case fldWord: return TryReadIntegerLiteral(text, integer, 0, 65535);
    case fldInteger:
      return TryReadIntegerLiteral(text, integer, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
    case fldLongWord: return TryReadIntegerLiteral(text, integer, 0, std::numeric_limits<std::uint32_t>::max());
    case fldLargeInt:
      return TryReadIntegerLiteral(text, integer, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max());
    case fldFloat:
    case fldExtended: return TryReadFloatLiteral(text, real);
    case fldBCD: return TryReadCurrencyLiteral(text, integer);
    default: return false;  // blobs and raw types take no value texts
  }
}

// A string of declared size 20 and an integer give 9 + (21 + 1) + (4 + 1) = 36. The extra 1 is the
// null-indicator byte.
std::uint32_t ComputeRecordSize(const std::vector<TFieldDescriptor>& fields) {
  std::uint32_t size = RecFirstField;
  for (const auto& field : fields)
    if (field.TakesRecordRoom()) size += field.StoredSize + 1u;
  return size;
}

// Fields are changed as they are checked, so an error leaves the vector partly normalised.
void ValidateFieldDefinitions(std::vector<TFieldDescriptor>& fields, const TFieldValidationOptions& options) {
  auto raise = [&](TEngineErrorCode code, const TFieldDescriptor& field) {
    RaiseEngineError(code, {}, {}, options.DatabaseName, options.TableName, field.FieldName);
  };

  // Names first, so that a type error is reported with the name as it will be stored.
  std::unordered_set<std::string> seen;
  for (auto& field : fields) {
    field.FieldName = TrimBlanks(field.FieldName);
    // Cutting comes before the duplicate check, so two names that differ only after the cut count
    // as the same name.
    if (field.FieldName.size() > MaxNameLength) field.FieldName.resize(MaxNameLength);
    // Folding works on a copy: the stored name keeps its letter case, while Amount and AMOUNT
    // still collide in the set.
    std::string folded = field.FieldName;
    index::LocaleOf(options.LocaleId).UpperBytes(folded.data(), folded.size());
    if (!IsValidName(field.FieldName) || !seen.insert(folded).second) raise(KORVEL_INVALIDFIELDNAME, field);
  }

  std::unordered_set<std::uint16_t> numbers;
  for (auto& field : fields) {
    // Field numbers must differ from each other, but gaps and order are not checked. The size
    // limit also keeps the string case of StoredSizeOf within one byte.
    if (!numbers.insert(field.FieldNo).second || field.FieldType == fldNone || field.FieldType > MaxFieldType ||
        (HasDeclaredSize(field.FieldType) && field.DeclaredSize > MaxDeclaredSize) ||
        (field.Calculated && !options.AllowCalculated))
      raise(KORVEL_INVALIDFLDTYPE, field);
    if (!HasDeclaredSize(field.FieldType)) field.DeclaredSize = 0;

    // Runs after the type check, so the texts are judged against a known type code.
    if (!IsValidValueText(field.FieldType, field.DefaultValue) || !IsValidValueText(field.FieldType, field.MinValue) ||
        !IsValidValueText(field.FieldType, field.MaxValue))
      raise(KORVEL_INVALIDVCHKSTRUCT, field);

    if (field.FieldType != fldBCD) field.DeclaredDecimals = 0;
    // Needs DeclaredSize already normalised above, and replaces whatever StoredSize the caller
    // passed.
    field.StoredSize = StoredSizeOf(field.FieldType, field.DeclaredSize);
    field.Decimals = field.DeclaredDecimals;
  }

  // Without this option the RecordOffset values stay as the caller passed them.
  if (!options.AssignOffsets) return;
  std::uint32_t offset = RecFirstField;
  for (auto& field : fields) {
    if (field.Calculated) continue;
    // The auto-increment value lives in the fixed part of the record, so it does not advance the
    // running offset.
    if (field.IsAutoInc()) {
      field.RecordOffset = RecAutoInc;
      continue;
    }
    // Offsets point at the null indicator. A string of size 20 gets 9, an integer after it 9 + 22
    // = 31, and the next field 36.
    field.RecordOffset = static_cast<std::uint16_t>(offset);  // a record above 65535 is refused at create
    offset += field.StoredSize + 1u;
  }
}

}  // namespace korvel::storage
