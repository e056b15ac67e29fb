#include "app/dm.h"

#include <filesystem>

#include "engine/api/errors.h"
#include "platform/core/fields.h"

namespace korvel::app {

using namespace platform;
using components::TKORVELTable;

namespace {

constexpr const char* DatabaseName = "DB";
constexpr const char* SessionName = "Session1";

//! A persistent field with its label, visibility and origin ("Table.Field").
template <class T>
T& AddField(TKORVELTable& table, const char* name, const char* label, bool visible, int size = 0) {
  T& field = table.AddField<T>(name, size);
  if (label) field.SetDisplayLabel(label);
  field.SetVisible(visible);
  field.SetOrigin(table.TableName() + "." + name);
  return field;
}

void BorrowerFields(TKORVELTable& table) {
  AddField<TIntegerField>(table, "NumMan", nullptr, false);
  AddField<TStringField>(table, "NameMan", "Имя", true, 50);
  AddField<TStringField>(table, "AdresMan", "Адрес", true, 50);
  AddField<TStringField>(table, "TelefonMan", "Телефон", true, 30);
  AddField<TStringField>(table, "EMail", "E-mail", true, 50);
  AddField<TDateField>(table, "DataVydachi", "Когда взял", true);
}

// The engine's cursor names a table it cannot open by its name; the user is told which file
// is missing or held elsewhere: the data file, with its path. Other errors pass as they are.
//! REQUIRES: called while `error` is being handled (it may be thrown again as it is).
[[noreturn]] void RaiseOpenError(const EKORVELEngineError& error) {
  const std::string& table = error.ErrorTableName();
  const bool opening = error.ErrorCode() == KORVEL_OSENOENT || error.ErrorCode() == KORVEL_OSEACCES;
  if (!opening || table.empty() || table.find_first_of("/\\.") != std::string::npos) throw;
  const std::filesystem::path dataFile = std::filesystem::path(error.ErrorDatabaseName()) / (table + ".DAT");
  // The data file is there: another of the table's files is missing.
  std::error_code unused;
  if (error.ErrorCode() == KORVEL_OSENOENT && std::filesystem::exists(dataFile, unused)) throw;
  RaiseEngineError(error.ErrorCode(), error.ErrorServerName(), error.ErrorUserName(), error.ErrorDatabaseName(),
                   dataFile.string(), error.ErrorFieldName(), error.ErrorIndexName(), error.ErrorDetail());
}

}  // namespace

TDM::TDM(TComponent* owner, const std::string& directory, const std::string& itemQuery,
         const std::string& itemFilter)
    : TDataModule(owner) {
  SetName("DM");
  try {
    Load([&] { Build(directory, itemQuery, itemFilter); });
  } catch (...) {
    // What loaded goes again, last first, before the error is reported.
    while (ComponentCount() > 0) Components(ComponentCount() - 1)->Free();
    try {
      throw;
    } catch (const EKORVELEngineError& error) {
      RaiseOpenError(error);
    }
  }
}

void TDM::Build(const std::string& directory, const std::string& itemQuery, const std::string& itemFilter) {
  DSTipPredmeta = Create<TDataSource>(this);
  DSTipPredmeta->SetName("DSTipPredmeta");
  DSPredmety = Create<TDataSource>(this);
  DSPredmety->SetName("DSPredmety");
  DSMan = Create<TDataSource>(this);
  DSMan->SetName("DSMan");
  DSManBezSviazi = Create<TDataSource>(this);
  DSManBezSviazi->SetName("DSManBezSviazi");

  Database = Create<components::TKORVELDatabase>(this);
  Database->SetName("Database");
  Database->SetDatabaseName(DatabaseName);
  Database->SetDirectory(directory);
  Database->SetSessionName(SessionName);
  Database->SetConnected(true);

  Session = Create<components::TKORVELSession>(this);
  Session->SetName("Session");
  Session->SetSessionName(SessionName);
  Session->SetSessionType(components::stLocal);
  Session->SetActive(true);

  auto table = [this](const char* name, const char* tableName) {
    auto* created = Create<TKORVELTable>(this);
    created->SetName(name);
    created->SetDatabaseName(DatabaseName);
    created->SetSessionName(SessionName);
    created->SetTableName(tableName);
    created->SetAutoDisplayLabels(false);
    created->SetCopyOnAppend(false);
    return created;
  };

  TTipPredmeta = table("TTipPredmeta", "TipPredmeta");
  AddField<TAutoIncField>(*TTipPredmeta, "NumTip", nullptr, false);
  AddField<TStringField>(*TTipPredmeta, "NameTip", "Название", true, 50);
  TTipPredmeta->SetActive(true);

  TPredmety = table("TPredmety", "Predmety");
  TPredmety->SetIndexName("NumTipPredm_Index");
  // Only registered with the cursor, never activated: every item is listed, named or not.
  TPredmety->SetFilterText(itemFilter);
  TPredmety->SetMasterSource(DSTipPredmeta);
  TPredmety->SetMasterFields("NumTip");
  AddField<TIntegerField>(*TPredmety, "NumTipPredm", nullptr, false);
  AddField<TAutoIncField>(*TPredmety, "NumPredm", nullptr, false);
  AddField<TStringField>(*TPredmety, "NamePredm", "Название", true, 50);
  AddField<TLargeintField>(*TPredmety, "KodPredm", "Код", true);
  AddField<TMemoField>(*TPredmety, "KommentPredm", nullptr, false);
  TBooleanField& lent = AddField<TBooleanField>(*TPredmety, "VziatPredm", "Взят/Отдан", true);
  // The grid shows the flag in words; the check box still reads and writes "True"/"False".
  lent.OnGetText = [](TField& field, std::string& text, bool displayText) {
    if (field.IsNull()) text.clear();
    else if (displayText) text = field.AsBoolean() ? "Да" : "Нет";
    else text = field.AsBoolean() ? "True" : "False";
  };
  TPredmety->SetActive(true);

  TMan = table("TMan", "Man");
  TMan->SetIndexName("NumMan_Index");
  TMan->SetMasterSource(DSPredmety);
  TMan->SetMasterFields("NumPredm");
  BorrowerFields(*TMan);
  TMan->SetActive(true);

  TManBezSviazi = table("TManBezSviazi", "Man");
  BorrowerFields(*TManBezSviazi);
  TManBezSviazi->SetActive(true);

  Query = Create<components::TKORVELQuery>(this);
  Query->SetName("Query");
  Query->SetDatabaseName(DatabaseName);
  Query->SetSessionName(SessionName);
  Query->SetSQLText(itemQuery);
  // A live result is the table's own cursor; a copy of every item at each move of the item
  // grid would make scrolling crawl in a large catalog.
  Query->SetRequestLive(true);
  Query->SetDataSource(DSPredmety);
  Query->SetMaxRowCount(-1);
  Query->SetAutoDisplayLabels(false);
  Query->SetCopyOnAppend(false);
  Query->SetActive(true);

  DSQueryPredmety = Create<TDataSource>(this);
  DSQueryPredmety->SetName("DSQueryPredmety");

  DSTipPredmeta->SetDataSet(TTipPredmeta);
  DSPredmety->SetDataSet(TPredmety);
  DSMan->SetDataSet(TMan);
  DSManBezSviazi->SetDataSet(TManBezSviazi);
  DSQueryPredmety->SetDataSet(Query);
}

}  // namespace korvel::app
