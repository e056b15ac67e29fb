/*
 * Turns table definitions written in code into table files on disk. CatalogTables assembles three
 * definitions from the small helpers above it, and CreateCatalog opens the target directory in a
 * session of its own, checks every name first and only then creates the tables. A field's place in
 * its list becomes its field number and the indexes refer to those numbers, so the order of the
 * fields is part of each definition. Descriptions are UTF-8 in the source and are converted for
 * the Russian locale.
 */
#include "app/catalog.h"

#include <filesystem>

#include "components/text_codec.h"
#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "engine/api/table_maintenance.h"

namespace korvel::app {
namespace {

using storage::TFieldDescriptor;

constexpr std::uint16_t RussianLanguage = 0x0419;

TFieldDescriptor Field(const char* name, std::uint8_t type, std::uint8_t size, std::uint8_t subType,
                       const char* description) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.DeclaredSize = size;
  field.SubType = subType;
  field.FieldDescription = components::TTextCodec::ForLocale(RussianLanguage, 0).FromUtf8(description);
  return field;
}

// A null name leaves the descriptor unnamed, as both primary indexes are. The index covers the
// single field whose one-based number is given.
index::TIndexDescriptor IndexOn(std::uint16_t fieldNo, const char* name, bool unique) {
  index::TIndexDescriptor descriptor;
  if (name) descriptor.SetName(name);
  descriptor.SetFieldCount(1);
  descriptor.SetFieldNumber(0, fieldNo);
  descriptor.SetUnique(unique);
  return descriptor;
}

TCatalogTable Table(const char* name, const char* description, std::vector<TFieldDescriptor> fields) {
  TCatalogTable table;
  table.Name = name;
  storage::TDataFileCreateRequest& data = table.Definition.Data;
  data.Fields = std::move(fields);
  // Numbering starts at 1: in Predmety, NumTipPredm gets 1 and NumPredm gets 2, the very numbers
  // passed to IndexOn. A field inserted ahead of an indexed one would shift the index to a
  // different field.
  for (std::size_t i = 0; i < data.Fields.size(); ++i) data.Fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
  data.LocaleLanguage = RussianLanguage;
  data.Description = components::TTextCodec::ForLocale(RussianLanguage, 0).FromUtf8(description);
  return table;
}

}  // namespace

std::vector<TCatalogTable> CatalogTables() {
  using namespace storage;
  std::vector<TCatalogTable> tables;

  TCatalogTable types = Table("TipPredmeta", "Типы предметов",
                              {Field("NumTip", fldInteger, 0, fldstAutoInc, "Номер типа"),
                               Field("NameTip", fldString, 50, 0, "Название")});
  types.Definition.PrimaryIndex = IndexOn(1, nullptr, true);
  tables.push_back(std::move(types));

  TCatalogTable items = Table("Predmety", "Предметы",
                              {Field("NumTipPredm", fldInteger, 0, 0, "Тип предмета"),
                               Field("NumPredm", fldInteger, 0, fldstAutoInc, "Номер предмета"),
                               Field("NamePredm", fldString, 50, 0, "Название"),
                               Field("KodPredm", fldLargeInt, 0, 0, "Код"),
                               Field("KommentPredm", fldBlob, 0, fldstMemo, "Описание"),
                               Field("VziatPredm", fldBoolean, 0, 0, "Взят/Отдан")});
  items.Definition.PrimaryIndex = IndexOn(2, nullptr, true);
  // Not unique, because many items share one type. TDM::Build selects this index by name for the
  // link from types to items, so the two names must change together.
  items.Definition.SecondaryIndexes.push_back(IndexOn(1, "NumTipPredm_Index", false));
  tables.push_back(std::move(items));

  // A borrower record belongs to one item by NumMan; the table has no auto-increment field
  // and so no primary index.
  TCatalogTable borrowers = Table("Man", "Должники",
                                  {Field("NumMan", fldInteger, 0, 0, "Номер предмета"),
                                   Field("NameMan", fldString, 50, 0, "Имя"),
                                   Field("AdresMan", fldString, 50, 0, "Адрес"),
                                   Field("TelefonMan", fldString, 30, 0, "Телефон"),
                                   Field("EMail", fldString, 50, 0, "E-mail"),
                                   Field("DataVydachi", fldDate, 0, 0, "Когда взял")});
  borrowers.Definition.NoPrimaryKey = true;
  // Selected by name in TDM::Build, where it links a borrower to the current item through NumMan.
  borrowers.Definition.SecondaryIndexes.push_back(IndexOn(1, "NumMan_Index", false));
  tables.push_back(std::move(borrowers));
  return tables;
}

void CreateCatalog(const std::string& directory) {
  using namespace storage;
  std::error_code failed;
  // With an error code the call does not throw for a file system error, and a directory that
  // already exists is no error.
  std::filesystem::create_directories(directory, failed);
  TDataSession session;
  TDataDirectory& dir = session.OpenDirectory("Catalog", directory);
  // Closes the directory on every way out, including an exception from the check or from
  // CreateTable. It is declared after the session and so destroyed before it, while the reference
  // to the session is still valid.
  struct TClose {
    TDataSession& Session;
    TDataDirectory& Directory;
    ~TClose() { Session.CloseDirectory(Directory); }
  } close{session, dir};

  const std::vector<TCatalogTable> tables = CatalogTables();
  // All or nothing: a catalog with one of its tables from elsewhere would not be ours.
  for (const TCatalogTable& table : tables)
    if (dir.TableExists(table.Name + ".DAT", false))
      RaiseEngineError(KORVEL_TABLEEXISTS, {}, {}, dir.DisplayName(), table.Name, {}, {}, {});
  for (const TCatalogTable& table : tables) {
    TMaintenanceCursor cursor;
    cursor.TableName = table.Name;
    cursor.Exclusive = true;
    CreateTable(dir, cursor, table.Definition, false);
  }
}

}  // namespace korvel::app
