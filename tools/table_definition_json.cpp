/*
 * Turns a JSON description of a table into a storage::TTableDefinition. TableDefinitionFromJson is
 * the way in: output of `korvel info` is first reshaped into a definition by DefinitionOfInfo, so
 * that both kinds of input pass the same checks. The locale is read before the texts, because it
 * decides the code page that they are converted to. Small readers take one value each, give a
 * default for an absent key and report a wrong one through Fail, whose message names the place.
 * The first error ends the reading.
 */
#include "tools/table_definition_json.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/api/table_definition.h"
#include "engine/api/table_check.h"
#include "tools/table_text.h"

namespace korvel::tools {

// Nothing here parses this text: a key added to one of the CheckKeys lists below has to be
// described here by hand.
const char* const TableDefinitionFormat = R"(DEFINITION.json is one object (texts in UTF-8):
  {
    "Description": "Items of the collection",   table description, up to 50 characters
    "LocaleLanguage": 1049, "LocaleSort": 0,     0 = no locale
    "Encrypted": false,                          the password comes from KORVEL_PASSWORD
                                                 or the terminal, never from this file
    "BlobBlockSize": 512,                        0 or absent = 512; at least 64
    "UserMajorVersion": 0, "UserMinorVersion": 0,
    "Fields": [                                  in record order
      {"FieldNo": 1, "FieldName": "ID", "FieldType": 6, "SubType": 29},
      {"FieldNo": 2, "FieldName": "Name", "FieldType": 1, "DeclaredSize": 50,
       "Required": true, "CharCase": 0, "DefaultValue": "", "MinValue": "",
       "MaxValue": "", "FieldDescription": "", "DeclaredDecimals": 0}
    ],
    "NoPrimaryKey": false,
    "PrimaryIndex": {"Fields": [1]},
    "SecondaryIndexes": [
      {"Name": "ByName", "Fields": [2], "Unique": false, "CaseInsensitive": true,
       "Descending": false, "DescendingFields": [false], "Compression": 0}
    ],
    "TextIndex": {"Fields": [2]}
  }
FieldType is the code or the name (the names `korvel info` shows): 1 string, 2 date, 3 blob, 4 boolean, 5 small integer, 6 integer, 7 float,
8 BCD, 9 bytes, 10 time, 11 timestamp, 12 word, 13 long word, 14 extended, 15 variable
bytes, 18 large integer. "autoinc" is integer with subtype 29, "memo" blob with subtype 22. Subtypes: 21 money, 22 memo, 24 formatted memo, 26 graphic,
28 typed binary, 29 auto-increment, 31 fixed, 32 wide string. CharCase: 0 none, 1 lower,
2 upper. Index "Fields" are FieldNo values, at most 16. FieldNo defaults to the position.)";

namespace {

using nlohmann::json;

// `where` is the object at fault, as in "table definition: field 2: unknown key "Size"". Being
// noreturn, it may end a function that returns a value, as it does in Text.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(fmt::format("table definition: {}: {}", where, what));
}

// Has to run before the readers below: `contains` is false for anything but an object, so a number
// or a list would otherwise read as an object with every key absent.
void CheckKeys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) Fail(where, "expected an object");
  for (const auto& [key, value] : object.items()) {
    // Tested ahead of the list, so that a password gets this explanation at any level and not the
    // "unknown key" message.
    if (key == "Password") Fail(where, "a password is never read from the file; use KORVEL_PASSWORD or the prompt");
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) Fail(where, fmt::format("unknown key \"{}\"", key));
  }
}

// The value is range-checked as long long before it is narrowed: 300 for a std::uint8_t is refused
// instead of becoming 44. A null or 5.0 is no integer and is refused too; only an absent key gives
// the fallback.
template <typename T>
T Number(const json& object, const char* key, const std::string& where, T fallback = 0) {
  if (!object.contains(key)) return fallback;
  const json& value = object[key];
  if (!value.is_number_integer()) Fail(where, fmt::format("\"{}\" must be an integer", key));
  const auto number = value.get<long long>();
  if (number < static_cast<long long>(std::numeric_limits<T>::min()) ||
      number > static_cast<long long>(std::numeric_limits<T>::max()))
    Fail(where, fmt::format("\"{}\" is out of range", key));
  return static_cast<T>(number);
}

// Takes no 0, 1 or null in place of a boolean; an absent key is false.
bool Flag(const json& object, const char* key, const std::string& where) {
  if (!object.contains(key)) return false;
  if (!object[key].is_boolean()) Fail(where, fmt::format("\"{}\" must be true or false", key));
  return object[key].get<bool>();
}

// A text that the code page conversion refuses is reported again with its key and place, which the
// converter does not know.
std::string Text(const json& object, const char* key, const std::string& where, const std::string& codePage) {
  if (!object.contains(key)) return {};
  if (!object[key].is_string()) Fail(where, fmt::format("\"{}\" must be a string", key));
  try {
    return FromUtf8(object[key].get<std::string>(), codePage);
  } catch (const std::exception& error) {
    Fail(where, fmt::format("\"{}\": {}", key, error.what()));
  }
}

// `named` marks a secondary index. For the primary and the text index "Name" and "Unique" are
// unknown keys, so the Unique flag read below is false for them.
index::TIndexDescriptor Index(const json& object, const std::string& where, bool named, const std::string& codePage) {
  if (named)
    CheckKeys(object, where,
              {"Name", "Fields", "Unique", "CaseInsensitive", "Descending", "DescendingFields", "Compression"});
  else
    CheckKeys(object, where, {"Fields", "CaseInsensitive", "Descending", "DescendingFields", "Compression"});
  index::TIndexDescriptor index;
  if (named) index.SetName(Text(object, "Name", where, codePage));
  index.SetUnique(Flag(object, "Unique", where));
  index.SetCaseInsensitive(Flag(object, "CaseInsensitive", where));
  index.SetDescending(Flag(object, "Descending", where));
  index.SetCompression(Number<std::uint8_t>(object, "Compression", where));
  // An absent list counts as an empty one and gives an index with field count 0, which is not
  // refused here.
  const json fields = object.value("Fields", json::array());
  // The size is checked before the loop, which keeps every position passed to SetFieldNumber below
  // MaxIndexFields.
  if (!fields.is_array() || fields.size() > index::MaxIndexFields)
    Fail(where, fmt::format("\"Fields\" must be a list of at most {} field numbers", index::MaxIndexFields));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The type test comes first because `get` throws the JSON library's own error for a text,
    // without the place. The range makes the cast to 16 bits lossless.
    if (!fields[i].is_number_integer() || fields[i].get<long long>() < 1 || fields[i].get<long long>() > 65535)
      Fail(where, "\"Fields\" holds field numbers from 1");
    index.SetFieldNumber(i, static_cast<std::uint16_t>(fields[i].get<long long>()));
  }
  index.SetFieldCount(static_cast<std::uint8_t>(fields.size()));
  // The flags belong to "Fields" by position: with fields [3, 5] and flags [false, true] only
  // field 5 is marked. Positions without a flag keep what the new descriptor holds.
  const json descending = object.value("DescendingFields", json::array());
  if (!descending.is_array() || descending.size() > index::MaxIndexFields)
    Fail(where, "\"DescendingFields\" must be a list of at most 16 flags");
  for (std::size_t i = 0; i < descending.size(); ++i) {
    if (!descending[i].is_boolean()) Fail(where, "\"DescendingFields\" holds true or false");
    index.SetFieldDescending(i, descending[i].get<bool>());
  }
  return index;
}

}  // namespace

// The position in the array is the type code, so names must not be reordered; "raw16" and "raw17"
// keep "largeint" at 18. Raising MaxFieldType needs a name added here, or the lookup runs past the
// end.
const char* FieldTypeName(std::uint8_t type) {
  static const char* const names[] = {"none",     "string",   "date",     "blob",      "boolean",
                                      "smallint", "integer",  "float",    "bcd",       "bytes",
                                      "time",     "timestamp", "word",    "longword",  "extended",
                                      "varbytes", "raw16",    "raw17",    "largeint"};
  return type <= storage::MaxFieldType ? names[type] : "unknown";
}

// The search starts at 1, so "none" is not accepted as a type. Case matters, and `type` is left
// untouched when no name matches.
bool FieldTypeOfName(const std::string& name, std::uint8_t& type) {
  for (std::uint8_t code = 1; code <= storage::MaxFieldType; ++code)
    if (name == FieldTypeName(code)) {
      type = code;
      return true;
    }
  return false;
}

namespace {

// "FieldType" as a code or a name; the names "autoinc" and "memo" also give their subtype,
// which a "SubType" beside them must not contradict.
void ReadFieldType(const json& field, const std::string& where, storage::TFieldDescriptor& descriptor) {
  // Read first because most names imply no subtype: "string" beside SubType 32 keeps the 32.
  descriptor.SubType = Number<std::uint8_t>(field, "SubType", where);
  // An absent type goes this way too and becomes 0, while a boolean or a list is refused by
  // Number.
  if (!field.contains("FieldType") || !field["FieldType"].is_string()) {
    descriptor.FieldType = Number<std::uint8_t>(field, "FieldType", where);
    return;
  }
  const std::string name = field["FieldType"].get<std::string>();
  std::uint8_t subType = 0;
  if (name == "autoinc") {
    descriptor.FieldType = storage::fldInteger;
    subType = storage::fldstAutoInc;
  } else if (name == "memo") {
    descriptor.FieldType = storage::fldBlob;
    subType = storage::fldstMemo;
  } else if (!FieldTypeOfName(name, descriptor.FieldType)) {
    Fail(where, fmt::format("\"FieldType\" \"{}\" is no field type", name));
  }
  if (subType == 0) return;
  // An explicit 0 counts as not given and is replaced by the implied subtype; any other differing
  // value is an error.
  if (field.contains("SubType") && descriptor.SubType != subType && descriptor.SubType != 0)
    Fail(where, fmt::format("\"FieldType\" \"{}\" has subtype {}", name, subType));
  descriptor.SubType = subType;
}

}  // namespace

namespace {

// What `korvel info --json` shows of a table, as the definition that makes such a table: the
// header's settings, the fields without what the engine computes, and the indexes of the
// index file's slots.
json DefinitionOfInfo(const json& info) {
  json definition = json::object();
  // Only these settings are carried over, since CheckKeys would refuse the rest, "FormatVersion"
  // among them. One that is absent stays absent and gets its default later.
  for (const char* key : {"Description", "LocaleLanguage", "LocaleSort", "Encrypted", "BlobBlockSize",
                          "UserMajorVersion", "UserMinorVersion"})
    if (info.contains(key)) definition[key] = info[key];
  json fields = json::array();
  for (const json& field : info.value("Fields", json::array())) {
    json copy = field;
    // These keys are not accepted in a field of a definition; erasing one that is absent does
    // nothing.
    for (const char* computed : {"StoredSize", "RecordOffset", "Calculated"}) copy.erase(computed);
    fields.push_back(copy);
  }
  definition["Fields"] = fields;
  if (!info.contains("IndexFile")) return definition;
  const json& indexFile = info["IndexFile"];
  if (indexFile.value("NoPrimaryKey", false)) definition["NoPrimaryKey"] = true;
  json secondary = json::array();
  for (const json& index : indexFile.value("Indexes", json::array())) {
    if (!index.is_object()) continue;
    const int slot = index.value("Slot", -1);
    // Deleted slots and those without fields describe no index that could be made again.
    if (slot == index::DeletedSlot || index.value("FieldCount", 0) == 0) continue;
    // Renames the two lists to the keys that Index reads. Each pair starts with a string, so the
    // JSON library builds an object and not a list.
    json entry = {{"Fields", index.value("FieldNumbers", json::array())},
                  {"DescendingFields", index.value("FieldDescending", json::array())}};
    if (slot == index::TextSlot) {
      definition["TextIndex"] = entry;
      continue;
    }
    entry["CaseInsensitive"] = index.value("CaseInsensitive", false);
    entry["Descending"] = index.value("Descending", false);
    entry["Compression"] = index.value("Compression", 0);
    // Leaves before "Name" and "Unique" are added, because Index refuses both for a primary index.
    if (slot == index::PrimarySlot) {
      definition["PrimaryIndex"] = entry;
      continue;
    }
    entry["Name"] = index.value("Name", "");
    entry["Unique"] = index.value("Unique", false);
    secondary.push_back(entry);
  }
  if (!secondary.empty()) definition["SecondaryIndexes"] = secondary;
  return definition;
}

}  // namespace

storage::TTableDefinition TableDefinitionFromJson(const json& document) {
  // The output of `korvel info --json` is a definition too.
  const json object = document.is_object() && document.contains("FormatVersion") ? DefinitionOfInfo(document) : document;
  CheckKeys(object, "table",
            {"Fields", "PrimaryIndex", "NoPrimaryKey", "SecondaryIndexes", "TextIndex", "LocaleLanguage", "LocaleSort",
             "Encrypted", "Description", "BlobBlockSize", "UserMajorVersion", "UserMinorVersion"});
  storage::TTableDefinition definition;
  auto& data = definition.Data;
  data.LocaleLanguage = Number<std::uint16_t>(object, "LocaleLanguage", "table");
  data.LocaleSort = Number<std::uint16_t>(object, "LocaleSort", "table");
  // Must follow the two locale numbers and precede the first Text call, as the table's and the
  // fields' texts are converted with it.
  const std::string codePage = CodePageOfTable(data.LocaleLanguage, data.LocaleSort);
  data.Encrypted = Flag(object, "Encrypted", "table");
  data.Description = Text(object, "Description", "table", codePage);
  data.BlobBlockSize = Number<std::uint16_t>(object, "BlobBlockSize", "table");
  data.UserMajorVersion = Number<std::uint16_t>(object, "UserMajorVersion", "table");
  data.UserMinorVersion = Number<std::uint16_t>(object, "UserMinorVersion", "table");
  definition.NoPrimaryKey = Flag(object, "NoPrimaryKey", "table");

  // `contains` guards the lookups after it: on a const object, operator[] with an absent key is
  // undefined behavior.
  if (!object.contains("Fields") || !object["Fields"].is_array() || object["Fields"].empty())
    Fail("table", "\"Fields\" must be a non-empty list");
  const json& fields = object["Fields"];
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string where = fmt::format("field {}", i + 1);
    CheckKeys(fields[i], where,
              {"FieldNo", "FieldName", "FieldDescription", "FieldType", "SubType", "DeclaredSize", "DeclaredDecimals",
               "Required", "CharCase", "MinValue", "MaxValue", "DefaultValue"});
    storage::TFieldDescriptor field;
    // The default is the position counted from 1, so the third field without a "FieldNo" gets 3.
    field.FieldNo = Number<std::uint16_t>(fields[i], "FieldNo", where, static_cast<std::uint16_t>(i + 1));
    field.FieldName = Text(fields[i], "FieldName", where, codePage);
    field.FieldDescription = Text(fields[i], "FieldDescription", where, codePage);
    ReadFieldType(fields[i], where, field);
    field.DeclaredSize = Number<std::uint8_t>(fields[i], "DeclaredSize", where);
    field.DeclaredDecimals = Number<std::uint8_t>(fields[i], "DeclaredDecimals", where);
    field.Required = Flag(fields[i], "Required", where);
    field.CharCase = Number<std::uint8_t>(fields[i], "CharCase", where);
    // The limits and the default stay texts here; they are not compared with the field's type.
    field.MinValue = Text(fields[i], "MinValue", where, codePage);
    field.MaxValue = Text(fields[i], "MaxValue", where, codePage);
    field.DefaultValue = Text(fields[i], "DefaultValue", where, codePage);
    data.Fields.push_back(std::move(field));
  }
  // Without the key the member stays as TTableDefinition made it. "NoPrimaryKey" is not weighed
  // against it here.
  if (object.contains("PrimaryIndex"))
    definition.PrimaryIndex = Index(object["PrimaryIndex"], "primary index", false, codePage);
  if (object.contains("SecondaryIndexes")) {
    const json& indexes = object["SecondaryIndexes"];
    if (!indexes.is_array()) Fail("table", "\"SecondaryIndexes\" must be a list");
    for (std::size_t i = 0; i < indexes.size(); ++i)
      definition.SecondaryIndexes.push_back(Index(indexes[i], fmt::format("secondary index {}", i + 1), true, codePage));
  }
  if (object.contains("TextIndex")) definition.TextIndex = Index(object["TextIndex"], "text index", false, codePage);
  return definition;
}

}  // namespace korvel::tools
