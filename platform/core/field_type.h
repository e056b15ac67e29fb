#pragma once
// The platform's field types and field kinds.

#include <cstdint>

namespace korvel::platform {

enum TFieldType : std::uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid
};

//! "String", "Integer", ... as errors name the types.
const char* FieldTypeName(TFieldType type);
//! True for the types whose value lives in a blob (memo, graphic, binary...).
bool IsBlobType(TFieldType type);

//! Where a field's value comes from: the record (data), the calculation event (calculated),
//! another dataset (lookup), or a calculation the dataset stores itself (internal calc).
enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

}  // namespace korvel::platform
