#pragma once
// A small table for registry and locking tests: an auto-increment key, a name and a memo.

#include <string>

#include "engine/index/index_descriptor.h"
#include "engine/values/field_definition.h"
#include "engine/tables/table_definition.h"

namespace korvel::storage::testing {

inline TFieldDescriptor Field(std::uint16_t number, const std::string& name, std::uint8_t type,
                              std::uint8_t subType = fldstNone, std::uint8_t size = 0) {
  TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = name;
  field.FieldType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  return field;
}

//! ID (auto-increment, primary key), Name string(30) and, when asked, Memo.
inline TTableDefinition ItemsDefinition(bool withMemo = true) {
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Name", fldString, fldstNone, 30));
  if (withMemo) fields.push_back(Field(3, "Memo", fldBlob, fldstMemo));
  ValidateFieldDefinitions(fields, {});
  auto& primary = definition.PrimaryIndex;
  primary.SetUnique(true);
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(1 + 4);
  return definition;
}

}  // namespace korvel::storage::testing
