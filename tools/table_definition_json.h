#pragma once
// Table definitions as JSON for `korvel create`. The keys are the names of the data file
// header, the field descriptors and the index descriptor; texts are UTF-8 and are stored in
// the code page of the table's locale. A password is never part of the file.

#include <nlohmann/json.hpp>

#include "engine/api/table_definition.h"

namespace korvel::tools {

//! The name `korvel info` shows for a field type ("unknown" past the last type), and the type
//! of such a name (false for none).
const char* FieldTypeName(std::uint8_t type);
bool FieldTypeOfName(const std::string& name, std::uint8_t& type);

//! The format, as --help and the README show it.
extern const char* const TableDefinitionFormat;

//! The definition the JSON object describes (not yet validated). Unknown keys, wrong value
//! types and a "Password" key throw std::runtime_error naming the key.
storage::TTableDefinition TableDefinitionFromJson(const nlohmann::json& json);

}  // namespace korvel::tools
