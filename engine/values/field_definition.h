#pragma once
// Field types and the 768-byte field descriptor of the data file, and the rules a set of
// field definitions must keep before a table is created or restructured.
//
// Descriptor layout (little-endian, strings length-prefixed: one length byte, then the
// characters; the rest of each string area is undefined):
//
//   offset size  name
//        0    2  FieldNo           position of the descriptor, 1 for the first
//        2   31  FieldName         at most 30 characters
//       33   51  FieldDescription  at most 50 characters
//       84    1  FieldType         TFieldType code
//       85    1  SubType           TFieldSubType code, or 0
//       86    1  DeclaredSize      1..250 for strings, bytes and variable bytes, else 0
//       87    1  DeclaredDecimals  decimal places of a BCD field, else 0
//       88    1  StoredSize        bytes of the value in the record (from the type)
//       89    1  Decimals          copy of DeclaredDecimals
//       90    2  RecordOffset      offset of the null-indicator byte (of the value itself for
//                                  the auto-increment field)
//       92    1  Required          1 when a value is required
//       93    1  CharCase          TCharCase, strings only
//       94   51  MinValue          literal text; empty = no minimum
//      145   51  MaxValue          literal text; empty = no maximum
//      196   51  DefaultValue      literal text; empty = no default
//      247    1  Calculated        1 for a field that is not stored in the record
//      248  520  reserved          kept as the creator passed it, never interpreted

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel::storage {

enum TFieldType : std::uint8_t {
  fldNone = 0,
  fldString = 1,
  fldDate = 2,
  fldBlob = 3,
  fldBoolean = 4,
  fldSmallInt = 5,
  fldInteger = 6,
  fldFloat = 7,
  fldBCD = 8,
  fldBytes = 9,
  fldTime = 10,
  fldTimeStamp = 11,
  fldWord = 12,
  fldLongWord = 13,
  fldExtended = 14,
  fldVarBytes = 15,
  fldRaw16 = 16,
  fldRaw17 = 17,
  fldLargeInt = 18,
};
inline constexpr std::uint8_t MaxFieldType = fldLargeInt;

enum TFieldSubType : std::uint8_t {
  fldstNone = 0,
  fldstMoney = 21,       // with fldFloat
  fldstMemo = 22,        // with fldBlob: a text blob
  fldstFmtMemo = 24,     // with fldBlob; no meaning to the engine
  fldstGraphic = 26,     // with fldBlob; no meaning to the engine
  fldstTypedBinary = 28, // with fldBlob; no meaning to the engine
  fldstAutoInc = 29,     // with fldInteger: the auto-increment field
  fldstFixed = 31,       // with fldString; no meaning to the engine
  fldstWideString = 32,  // with fldString; no meaning to the engine
};

enum TCharCase : std::uint8_t { ccNone = 0, ccLower = 1, ccUpper = 2 };

inline constexpr std::size_t FieldDescriptorSize = 768;
inline constexpr std::size_t FdFieldNo = 0;
inline constexpr std::size_t FdFieldName = 2;
inline constexpr std::size_t FdFieldNameArea = 31;
inline constexpr std::size_t FdFieldDescription = 33;
inline constexpr std::size_t FdFieldDescriptionArea = 51;
inline constexpr std::size_t FdFieldType = 84;
inline constexpr std::size_t FdSubType = 85;
inline constexpr std::size_t FdDeclaredSize = 86;
inline constexpr std::size_t FdDeclaredDecimals = 87;
inline constexpr std::size_t FdStoredSize = 88;
inline constexpr std::size_t FdDecimals = 89;
inline constexpr std::size_t FdRecordOffset = 90;
inline constexpr std::size_t FdRequired = 92;
inline constexpr std::size_t FdCharCase = 93;
inline constexpr std::size_t FdMinValue = 94;
inline constexpr std::size_t FdMaxValue = 145;
inline constexpr std::size_t FdDefaultValue = 196;
inline constexpr std::size_t FdValueArea = 51;
inline constexpr std::size_t FdCalculated = 247;
inline constexpr std::size_t FdReserved = 248;
inline constexpr std::size_t FdReservedSize = 520;
static_assert(FdReserved + FdReservedSize == FieldDescriptorSize);

inline constexpr std::size_t MaxFieldDescriptionLength = 50;
inline constexpr std::size_t MaxValueTextLength = 50;
inline constexpr std::uint8_t MaxDeclaredSize = 250;

//! The record image's fixed part: slot state, own number or next-free link, auto-increment value.
inline constexpr std::size_t RecSlotState = 0;
inline constexpr std::size_t RecLink = 1;
inline constexpr std::size_t RecAutoInc = 5;
inline constexpr std::size_t RecFirstField = 9;
inline constexpr std::uint8_t SlotLive = 0;
inline constexpr std::uint8_t SlotDeleted = 1;

struct TFieldDescriptor {
  std::uint16_t FieldNo = 0;
  std::string FieldName;
  std::string FieldDescription;
  std::uint8_t FieldType = fldNone;
  std::uint8_t SubType = fldstNone;
  std::uint8_t DeclaredSize = 0;
  std::uint8_t DeclaredDecimals = 0;
  std::uint8_t StoredSize = 0;
  std::uint8_t Decimals = 0;
  std::uint16_t RecordOffset = 0;
  bool Required = false;
  std::uint8_t CharCase = ccNone;
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
  bool Calculated = false;
  std::array<std::uint8_t, FdReservedSize> Reserved{};
  //! Not stored: the descriptor's position (1 for the first), filled in by lookups.
  std::uint16_t Ordinal = 0;

  bool IsAutoInc() const { return FieldType == fldInteger && SubType == fldstAutoInc; }
  //! Occupies room in the stored record (neither calculated nor the auto-increment field).
  bool TakesRecordRoom() const { return !Calculated && !IsAutoInc(); }
};

//! The descriptor from its 768 bytes; bytes of a string area beyond its length are ignored.
TFieldDescriptor LoadFieldDescriptor(std::span<const std::uint8_t, FieldDescriptorSize> bytes);
//! The 768 bytes of a descriptor; string areas are zero beyond their characters.
void StoreFieldDescriptor(const TFieldDescriptor& field, std::span<std::uint8_t, FieldDescriptorSize> bytes);

//! Bytes a value of the type occupies in a record; `declaredSize` counts for strings and bytes.
//! 0 for type 0 and unknown codes.
std::uint8_t StoredSizeOf(std::uint8_t fieldType, std::uint8_t declaredSize);
//! Strings, bytes and variable bytes: the types whose size the creator declares.
bool HasDeclaredSize(std::uint8_t fieldType);
//! True when `text` is a valid default, minimum or maximum of the type (any text for sized
//! types, the empty text always).
bool IsValidValueText(std::uint8_t fieldType, const std::string& text);

struct TFieldValidationOptions {
  bool AllowCalculated = false;
  bool AssignOffsets = true;
  std::string TableName;
  std::string DatabaseName;
  //! The table's locale (sort id × 65536 + language id): names differing only in letter case
  //! by its rules are the same name.
  std::uint32_t LocaleId = 0;
};

//! Checks and completes field definitions before a create or restructure: names trimmed and
//! cut to 30, sizes and decimals normalised, StoredSize and Decimals set and, when asked,
//! offsets assigned. Raises KORVEL_INVALIDFIELDNAME, KORVEL_INVALIDFLDTYPE or
//! KORVEL_INVALIDVCHKSTRUCT with the field's name as field context.
void ValidateFieldDefinitions(std::vector<TFieldDescriptor>& fields, const TFieldValidationOptions& options);

//! 9 plus StoredSize + 1 for every field that takes record room (not clamped).
std::uint32_t ComputeRecordSize(const std::vector<TFieldDescriptor>& fields);

}  // namespace korvel::storage
