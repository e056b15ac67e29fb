// korvel sample DIR: creates the table PREDMETY in DIR, shaped like the program's item table
// (data, index and blob file; no records).
#include <filesystem>
#include <iostream>

#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "engine/api/table_definition.h"
#include "tools/commands.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using storage::TFieldDescriptor;

constexpr std::uint16_t RussianLanguage = 0x0419;

// Builds a descriptor from a UTF-8 description, which is converted to the table's code page; the
// name is stored as given. FieldNo is left for the caller, since it depends on the position in the
// list.
TFieldDescriptor Field(const char* name, std::uint8_t type, std::uint8_t size, std::uint8_t subType,
                       const char* description, const std::string& codePage) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.DeclaredSize = size;
  field.SubType = subType;
  field.FieldDescription = FromUtf8(description, codePage);
  return field;
}

}  // namespace

TCommand AddSampleCommand(CLI::App& app) {
  // Shared with the callback, because CLI11 writes the path into it after this function has
  // returned.
  auto directory = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("sample", "Create a sample item table PREDMETY.DAT in a directory");
  command->add_option("DIR", *directory, "Where to create it")->required();
  return {command, [directory] {
            using namespace storage;
            // The check comes before any engine call, so an existing data file ends the verb with
            // status 1 and nothing is created.
            const std::string path = (std::filesystem::path(*directory) / "PREDMETY.DAT").string();
            if (std::filesystem::exists(path)) {
              std::cerr << "korvel: " << path << " already exists; it is left as it is\n";
              return 1;
            }
            // Needed before the field list, because the field descriptions and the table
            // description are both encoded with it. It must come from the same language that is
            // stored in LocaleLanguage below, or the texts would be read back in another code
            // page.
            const std::string codePage = CodePageOfTable(RussianLanguage, 0);
            TTableDefinition definition;
            TDataFileCreateRequest& request = definition.Data;
            request.Fields = {
                Field("NumTipPredm", fldInteger, 0, 0, "Тип предмета", codePage),
                Field("NumPredm", fldInteger, 0, fldstAutoInc, "Номер предмета", codePage),
                Field("NamePredm", fldString, 50, 0, "Название", codePage),
                Field("KodPredm", fldLargeInt, 0, 0, "Код", codePage),
                Field("KommentPredm", fldBlob, 0, fldstMemo, "Описание", codePage),
                Field("VziatPredm", fldBoolean, 0, 0, "Взят/Отдан", codePage),
                Field("DataPredm", fldDate, 0, 0, "Когда поступил", codePage),
            };
            // These subscripts count from 0: 2 is NamePredm, 5 is VziatPredm and 6 is DataPredm.
            // Inserting or reordering fields above shifts them, and the index field numbers below
            // too.
            request.Fields[2].Required = true;
            request.Fields[5].DefaultValue = "FALSE";
            request.Fields[6].DefaultValue = "CURRENT_DATE";
            // Field numbers count from 1: NumTipPredm gets 1, NumPredm gets 2 and DataPredm, the
            // last, gets 7.
            for (std::size_t i = 0; i < request.Fields.size(); ++i)
              request.Fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
            TFieldValidationOptions options;
            options.TableName = path;
            // Runs after the numbers, the required flag and the defaults are set, so that it
            // checks the fields as they will be created.
            ValidateFieldDefinitions(request.Fields, options);
            request.LocaleLanguage = RussianLanguage;
            request.Description = FromUtf8("Предметы коллекции", codePage);

            // The primary index on the auto-increment NumPredm; the items of a type by NumTipPredm.
            definition.PrimaryIndex.SetFieldCount(1);
            // A field number, not a subscript: 2 is NumPredm, which is Fields[1].
            definition.PrimaryIndex.SetFieldNumber(0, 2);
            definition.PrimaryIndex.SetUnique(true);
            definition.PrimaryIndex.SetKeySize(1 + 4);
            index::TIndexDescriptor byType;
            byType.SetName("NumTipPredm_Index");
            byType.SetFieldCount(1);
            byType.SetFieldNumber(0, 1);
            // 9 bytes, against 5 for the primary key. Both sizes are written by hand, so a change
            // of key field means revisiting them. SetUnique is not called here, since many items
            // can share a type.
            byType.SetKeySize(1 + 4 + 4);
            definition.SecondaryIndexes.push_back(byType);

            TDataSession session;
            TDataDirectory& dir = session.OpenDirectory("Sample", *directory);
            TDataTable* table = nullptr;
            // CreateTable hands the open table back through its last argument. Its result is
            // checked first, so that a failed creation does not go on to CloseTable with a null
            // pointer.
            RaiseIfFailed(dir.CreateTable("PREDMETY", false, false, definition, table), "PREDMETY", dir.DisplayName());
            RaiseIfFailed(dir.CloseTable(table, false, false, false), "PREDMETY", dir.DisplayName());
            session.CloseDirectory(dir);
            std::cout << "Created " << path << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
