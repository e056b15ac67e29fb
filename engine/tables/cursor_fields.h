#pragma once
// TCursorFields: the cursor's fields and the layout of its record buffers. It owns the field
// descriptors (the table's, or those a result cursor was given, calculated fields included),
// the record size, what the fields ask of a record (auto-increment, rules, defaults) and the
// compiled expressions of the calculated fields; it reads and writes values in record images.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/values/field_definition.h"

namespace korvel::sql {
class TExpToken;
}  // namespace korvel::sql

namespace korvel::index {

class TDataCursor;

class TCursorFields {
public:
  explicit TCursorFields(TDataCursor& cursor) : Cursor(cursor) {}
  TCursorFields(const TCursorFields&) = delete;
  TCursorFields& operator=(const TCursorFields&) = delete;

  std::uint16_t GetFieldCount() const { return FieldCount; }
  std::uint32_t GetRecordSize() const { return RecordSize; }
  const std::vector<storage::TFieldDescriptor>& GetFieldDescriptors() const { return FieldDescriptors; }
  const std::vector<std::string>& GetQualifiedFieldNames() const { return QualifiedNames; }
  bool HasAutoIncField() const { return HasAutoInc; }

  // The cursor's field operations (see TDataCursor).
  //! The descriptor of field `fieldNo` (1-based); KORVEL_OUTOFRANGE with the number as field.
  const storage::TFieldDescriptor& FieldOf(std::uint16_t fieldNo) const;
  storage::TFieldDescriptor GetFieldDescriptor(std::uint16_t fieldNo) const;
  bool FindFieldByName(const std::string& name, storage::TFieldDescriptor& field) const;
  void SetFieldDescriptors(const std::vector<storage::TFieldDescriptor>& fields);
  void SetCalculatedExpression(std::uint16_t fieldNo, const sql::TExpToken* checkedTree);
  void GetField(std::uint16_t fieldNo, const std::uint8_t* record, bool& isNull, std::uint8_t* value) const;
  void PutField(std::uint16_t fieldNo, std::uint8_t* record, const std::uint8_t* value, bool calculated);
  void ClearRecord(std::uint8_t* record) const;
  void InitRecord(std::uint8_t* record);
  TEngineErrorCode CopyRecordForAppend(std::uint8_t* record);
  void CalculateFields(std::uint8_t* record);
  void ValidateRecord(const std::uint8_t* record);

  //! The table's descriptors, taken when the cursor opens.
  void LoadFieldDescriptors();
  //! Gives a clone the replaced descriptors and calculated expressions of this cursor, if any.
  void CopyTo(TDataCursor& clone) const;
  //! Frees the compiled expressions of the calculated fields.
  void ReleaseCalculated();
  //! After closing: no fields.
  void Clear();

private:
  class TCalculatedColumns;

  std::span<std::uint8_t> Image(std::uint8_t* record) const { return {record, RecordSize}; }
  std::span<const std::uint8_t> Image(const std::uint8_t* record) const { return {record, RecordSize}; }
  void PutDefault(std::uint8_t* record, const storage::TFieldDescriptor& field);
  //! -1, 0 or 1 of the field's value against a rule text.
  int CompareWithRule(const std::uint8_t* record, const storage::TFieldDescriptor& field,
                      const std::string& text) const;
  [[noreturn]] void RaiseField(TEngineErrorCode code, const storage::TFieldDescriptor& field) const;

  TDataCursor& Cursor;
  std::uint16_t FieldCount = 0;
  std::vector<storage::TFieldDescriptor> FieldDescriptors;
  std::vector<std::string> QualifiedNames;
  std::uint32_t RecordSize = 0;
  bool HasAutoInc = false;
  bool HasValidity = false;
  bool HasDefaults = false;
  bool HasCalculated = false;
  bool Calculating = false;
  std::vector<sql::TExpToken*> CalculatedTrees;  // compiled, per field (null: none)
  std::shared_ptr<TCalculatedColumns> CalculatedColumns;
  //! The field descriptors were replaced (SetFieldDescriptors), so a clone takes them over.
  bool FieldsReplaced = false;
};

}  // namespace korvel::index
