#pragma once
// What the dataset and table tests share: a database "DB" on the test's directory, and two
// tables in the shape of the catalog's, made through the engine:
//   TYPES  Kod (auto-increment, primary), Name string(20)
//   ITEMS  Kod (auto-increment, primary), KodTip integer (index "ByTip"), Name string(20)
//          (index "ByName"), Price BCD(2), Day date, Note memo
// Both are in the Russian locale, so their text is stored in windows-1251.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/database.h"
#include "components/session.h"
#include "components/table.h"
#include "components_fixture.h"
#include "engine/api/table_definition.h"
#include "engine/index/cursor_fixture.h"
#include "platform/core/data_source.h"
#include "platform/core/fields.h"

namespace korvel::components::testing {

inline constexpr std::uint16_t RussianLanguage = 0x0419;

inline storage::TTableDefinition TypesDefinition() {
  using namespace storage;
  using index::testing::Field;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "Kod", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Name", fldString, fldstNone, 20));
  ValidateFieldDefinitions(fields, {});
  definition.Data.LocaleLanguage = RussianLanguage;
  definition.PrimaryIndex = index::testing::IndexOn("", 1, true, false, fields);
  return definition;
}

inline storage::TTableDefinition ItemsDefinition(bool encrypted = false) {
  using namespace storage;
  using index::testing::Field;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "Kod", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "KodTip", fldInteger));
  fields.push_back(Field(3, "Name", fldString, fldstNone, 20));
  fields.push_back(Field(4, "Price", fldBCD));
  fields[3].DeclaredDecimals = 2;
  fields.push_back(Field(5, "Day", fldDate));
  fields.push_back(Field(6, "Note", fldBlob, fldstMemo));
  fields[2].FieldDescription = "Item name";
  ValidateFieldDefinitions(fields, {});
  definition.Data.LocaleLanguage = RussianLanguage;
  definition.PrimaryIndex = index::testing::IndexOn("", 1, true, false, fields);
  definition.SecondaryIndexes.push_back(index::testing::IndexOn("ByTip", 2, false, false, fields));
  definition.SecondaryIndexes.push_back(index::testing::IndexOn("ByName", 3, false, false, fields));
  if (encrypted) {
    definition.Data.Encrypted = true;
    definition.Data.Password = "Secret";
  }
  return definition;
}

class TableTest : public ComponentsTest {
protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    MakeTable("TYPES", TypesDefinition());
    MakeTable("ITEMS", ItemsDefinition());
    Database = platform::MakeComponent<TKORVELDatabase>();
    Database->SetDatabaseName("DB");
    Database->SetDirectory(Dir);
  }
  void TearDown() override {
    Tables.clear();
    Sources.clear();
    Database.reset();
    ComponentsTest::TearDown();
  }

  //! Creates a table of that definition in the test's directory through the engine.
  void MakeTable(const std::string& name, const storage::TTableDefinition& definition) {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("Make", Dir);
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(directory.CreateTable(name, false, false, definition, table), 0);
    directory.CloseTable(table, false, false, false);
    session.CloseDirectory(directory);
  }

  //! A closed table component on `name` in DB.
  TKORVELTable& Table(const std::string& name, const std::string& index = {}) {
    Tables.push_back(platform::MakeComponent<TKORVELTable>());
    TKORVELTable& table = *Tables.back();
    table.SetName("T" + name + std::to_string(Tables.size()));
    table.SetDatabaseName("DB");
    table.SetTableName(name);
    if (!index.empty()) table.SetIndexName(index);
    return table;
  }
  platform::TDataSource& SourceOf(platform::TDataSet& dataSet) {
    Sources.push_back(platform::MakeComponent<platform::TDataSource>());
    Sources.back()->SetDataSet(&dataSet);
    return *Sources.back();
  }

  //! Appends a type; returns its Kod.
  int AddType(TKORVELTable& types, const std::string& name) {
    types.Append();
    types.FieldByName("Name").SetAsString(name);
    types.Post();
    return types.FieldByName("Kod").AsInteger();
  }
  void AddItem(TKORVELTable& items, int type, const std::string& name) {
    items.Append();
    items.FieldByName("KodTip").SetAsInteger(type);
    items.FieldByName("Name").SetAsString(name);
    items.Post();
  }
  //! The values of `field` from the first record to the last.
  static std::vector<std::string> Column(platform::TDataSet& dataSet, const std::string& field) {
    std::vector<std::string> values;
    dataSet.First();
    while (!dataSet.Eof()) {
      values.push_back(dataSet.FieldByName(field).AsString());
      dataSet.Next();
    }
    return values;
  }

  platform::TComponentPtr<TKORVELDatabase> Database;
  std::vector<platform::TComponentPtr<platform::TDataSource>> Sources;
  std::vector<platform::TComponentPtr<TKORVELTable>> Tables;
};

}  // namespace korvel::components::testing
