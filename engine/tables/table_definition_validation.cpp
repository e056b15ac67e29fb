/*
 * Checks a table definition and completes it in place, stopping at the first fault with an engine
 * error that carries the table and database names. The checker goes from simple limits through the
 * field rules to the indexes in slot order; fields come first because the index checks look up
 * their types and stored sizes. Index descriptors come out with field counts and key sizes
 * computed and their page references cleared. Renumbering fields to positions is a separate, later
 * step that relies on those counts.
 */
#include "engine/tables/table_definition_validation.h"

#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/index/keys.h"
#include "engine/values/language_drivers.h"
#include "engine/storage/data_file_header.h"
#include "engine/values/names.h"

namespace korvel::storage {
namespace {

using index::TIndexDescriptor;

struct TChecker {
  TTableDefinition& Definition;
  const std::string& Table;
  const std::string& Database;

  [[noreturn]] void Raise(TEngineErrorCode code, const std::string& field = {}, const std::string& index = {}) const {
    RaiseEngineError(code, {}, {}, Database, Table, field, index);
  }

  const TFieldDescriptor* FindField(std::uint16_t fieldNo) const {
    for (const auto& field : Definition.Data.Fields)
      if (field.FieldNo == fieldNo) return &field;
    return nullptr;
  }

  // The index's fields, read up to the first 0 entry. With `unknownEnds` an unknown number ends
  // the list (its entries from there are cleared) instead of failing.
  std::vector<const TFieldDescriptor*> IndexFields(TIndexDescriptor& index, const std::string& name,
                                                   bool unknownEnds) const {
    std::vector<const TFieldDescriptor*> fields;
    for (std::size_t i = 0; i < index::MaxIndexFields; ++i) {
      const std::uint16_t number = index.FieldNumber(i);
      if (number == 0) {
        // A number behind the first 0 would be lost without notice, so the list 5, 0, 7 fails and
        // the error names 7.
        for (std::size_t j = i + 1; j < index::MaxIndexFields; ++j)
          if (index.FieldNumber(j) != 0) Raise(KORVEL_INVALIDIDXDESC, std::to_string(index.FieldNumber(j)), name);
        break;
      }
      const TFieldDescriptor* field = FindField(number);
      if (!field) {
        if (!unknownEnds) Raise(KORVEL_INVALIDIDXDESC, std::to_string(number), name);
        // The descending flags go with the numbers, so no flag stays behind for an entry that
        // names no field.
        for (std::size_t j = i; j < index::MaxIndexFields; ++j) {
          index.SetFieldNumber(j, 0);
          index.SetFieldDescending(j, false);
        }
        break;
      }
      fields.push_back(field);
    }
    return fields;
  }

  void CheckUserIndex(TIndexDescriptor& index, bool primary) const {
    const std::string name = primary ? std::string(PrimaryIndexErrorName) : TrimBlanks(index.Name());
    // With NoPrimaryKey set, an unknown field number ends the primary index's list instead of
    // failing, and an empty list passes the size check below.
    const bool keyless = primary && Definition.NoPrimaryKey;
    const auto fields = IndexFields(index, name, keyless);
    std::size_t keySize = 0;
    for (const TFieldDescriptor* field : fields) {
      if (field->FieldType == fldBlob) Raise(KORVEL_SEARCHCOLREQD, field->FieldName, name);
      // Each field takes one byte beyond its own key size, and an index that is not unique adds
      // the row suffix once. Two fields with keys of 4 and 8 bytes give 5 + 9 = 14, plus
      // kRowSuffixSize if duplicates are allowed.
      keySize += index::FieldKeySize(field->FieldType, field->StoredSize) + 1;
    }
    if (!index.Unique()) keySize += index::kRowSuffixSize;
    // The primary index is unique and gets no suffix, so without fields its size stays 0; that
    // passes only for a table without a primary key.
    if (keySize > index::kMaxKeySize || (keySize == 0 && !keyless)) Raise(KORVEL_INVALIDKEY, {}, name);
    Complete(index, fields.size(), static_cast<std::uint16_t>(keySize));
  }

  void CheckTextIndex(TIndexDescriptor& index) const {
    const std::string name = index::TextIndexName;
    const auto fields = IndexFields(index, name, false);
    for (const TFieldDescriptor* field : fields)
      if (field->FieldType != fldString && !(field->FieldType == fldBlob && field->SubType == fldstMemo))
        Raise(KORVEL_SEARCHCOLREQD, field->FieldName, name);
    Complete(index, fields.size(), index::TextKeySize);
  }

  static void Complete(TIndexDescriptor& index, std::size_t fieldCount, std::uint16_t keySize) {
    index.SetFieldCount(static_cast<std::uint8_t>(fieldCount));
    index.SetKeySize(keySize);
    // A descriptor copied from an existing table still names pages of that table's index file;
    // they must not be carried into another file.
    index.SetRootPage(0);
    index.SetFreeListHead(0);
    index.SetAuxiliaryPage(0);
  }

  // What the field rules below take for granted: a table numbers its records with at most one
  // auto-increment field, which is an integer; the letter case is one of the three; a name is
  // stored as a zero-ended text, so a control character (a zero above all) cannot be in it.
  void CheckFieldKinds() const {
    bool autoInc = false;
    for (const TFieldDescriptor& field : Definition.Data.Fields) {
      for (const char c : field.FieldName)
        if (static_cast<unsigned char>(c) < 0x20) Raise(KORVEL_INVALIDFIELDNAME, field.FieldName);
      if (field.SubType == fldstAutoInc && field.FieldType != fldInteger) Raise(KORVEL_INVALIDFLDTYPE, field.FieldName);
      if (field.IsAutoInc()) {
        if (autoInc) Raise(KORVEL_INVALIDFLDTYPE, field.FieldName);
        autoInc = true;
      }
      if (field.CharCase > ccUpper) Raise(KORVEL_INVALIDFLDTYPE, field.FieldName);
    }
  }

  // Works on the caller's definition directly, so after a raised error it may be partly completed.
  // The order of the checks decides which error a definition with several faults reports.
  void Run() const {
    TDataFileCreateRequest& data = Definition.Data;
    if (data.Encrypted) {
      const std::string password = TrimBlanks(data.Password);
      if (password.empty() || password.size() > MaxPasswordLength) Raise(KORVEL_INVALIDPASSWORD);
    }
    if (!index::IsLocaleInstalled(data.LocaleLanguage, data.LocaleSort)) Raise(KORVEL_CANNOTLOADLDDRV);
    if (data.Fields.size() > MaxDefinitionFields || Definition.LastAutoInc < -1) Raise(KORVEL_FLDLIMIT);
    // This limit comes before the field rules and the one on MaxSecondaryIndexes after them, so a
    // count that only breaks the second is reported after any field error.
    if (Definition.SecondaryIndexes.size() > MaxDefinitionSecondaryIndexes) Raise(KORVEL_INDEXLIMIT);
    const std::uint32_t blockSize = data.BlobBlockSize == 0 ? DefaultBlobBlockSize : data.BlobBlockSize;
    if (blockSize < MinBlobBlockSize) Raise(KORVEL_BLOBLIMIT);

    CheckFieldKinds();
    TFieldValidationOptions options;
    options.TableName = Table;
    options.DatabaseName = Database;
    // The sort goes into the upper 16 bits: sort 1 with language 9 gives 65545.
    options.LocaleId = std::uint32_t(data.LocaleSort) << 16 | data.LocaleLanguage;
    ValidateFieldDefinitions(data.Fields, options);

    if (Definition.SecondaryIndexes.size() > index::MaxSecondaryIndexes) Raise(KORVEL_INDEXLIMIT);
    TIndexDescriptor& primary = Definition.PrimaryIndex;
    primary.SetName("");
    primary.SetUnique(true);
    CheckUserIndex(primary, true);
    for (std::size_t i = 0; i < Definition.SecondaryIndexes.size(); ++i) {
      TIndexDescriptor& index = Definition.SecondaryIndexes[i];
      const std::string name = TrimBlanks(index.Name());
      if (name.empty() || !IsNameStartChar(static_cast<unsigned char>(name[0])))
        Raise(KORVEL_INVALIDINDEXNAME, {}, name);
      // Comparing with the earlier indexes only covers each pair once, and the error names the
      // later of the two.
      for (std::size_t j = 0; j < i; ++j)
        if (SameText(TrimBlanks(Definition.SecondaryIndexes[j].Name()), name)) Raise(KORVEL_INDEXEXISTS, {}, name);
      index.SetName(name);
      CheckUserIndex(index, false);
    }
    // A field count without field numbers gets in here too, so that Complete sets the count back
    // to 0.
    if (Definition.TextIndex.FieldNumber(0) != 0 || Definition.TextIndex.FieldCount() != 0)
      CheckTextIndex(Definition.TextIndex);
  }
};

void RenumberIndex(index::TIndexDescriptor& index, const std::vector<TFieldDescriptor>& fields) {
  for (std::size_t i = 0; i < index.FieldCount() && i < index::MaxIndexFields; ++i)
    for (std::size_t position = 0; position < fields.size(); ++position)
      if (fields[position].FieldNo == index.FieldNumber(i)) {
        // The loop has to end here, since the number just written could match a later field. With
        // FieldNo values 5 and 1, an index on 5 becomes 1; going on would match the second field
        // and turn it into 2.
        index.SetFieldNumber(i, static_cast<std::uint16_t>(position + 1));
        break;
      }
}

}  // namespace

void ValidateTableDefinition(TTableDefinition& definition, const std::string& tableName,
                             const std::string& databaseName) {
  TChecker{definition, tableName, databaseName}.Run();
}

// The indexes are turned first, while the fields still carry the FieldNo values the indexes refer
// to; the fields' own numbers are overwritten last.
void RenumberFieldsToPositions(TTableDefinition& definition) {
  auto& fields = definition.Data.Fields;
  RenumberIndex(definition.PrimaryIndex, fields);
  for (auto& index : definition.SecondaryIndexes) RenumberIndex(index, fields);
  RenumberIndex(definition.TextIndex, fields);
  for (std::size_t position = 0; position < fields.size(); ++position)
    fields[position].FieldNo = static_cast<std::uint16_t>(position + 1);
}

}  // namespace korvel::storage
