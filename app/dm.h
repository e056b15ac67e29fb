#pragma once
// TDM: the data module. One session, one database over the catalog directory, the tables of
// item types, items and borrowers, and the data sources the windows show them through. It
// has no code of its own: its settings and the components do everything.

#include <string>

#include "components/database.h"
#include "components/query.h"
#include "components/session.h"
#include "components/table.h"
#include "platform/core/data_module.h"
#include "platform/core/data_source.h"

namespace korvel::app {

class TDM : public platform::TDataModule {
public:
  //! The database directory the program uses unless told otherwise: "DB" beside the working
  //! directory.
  static constexpr const char* DefaultDirectory = "..\\DB";
  //! The item query: nothing reads it, but it runs at start-up and at every move of the items.
  static constexpr const char* ItemQueryText = "SELECT * FROM Predmety";
  //! The item filter: registered with the item cursor at open, never activated.
  static constexpr const char* ItemFilterText = "NamePredm = ''";

  //! Builds the components in their order and loads them: the database connects, the tables
  //! open, the item query runs (`itemQuery` and `itemFilter`: their texts, others only for
  //! trying out failures).
  //! An engine error (a missing directory or table, a table held exclusively elsewhere, a
  //! failing item query or item filter) propagates, and nothing of the module is left.
  explicit TDM(platform::TComponent* owner = nullptr, const std::string& directory = DefaultDirectory,
               const std::string& itemQuery = ItemQueryText, const std::string& itemFilter = ItemFilterText);

  platform::TDataSource* DSTipPredmeta = nullptr;
  platform::TDataSource* DSPredmety = nullptr;
  platform::TDataSource* DSMan = nullptr;
  platform::TDataSource* DSManBezSviazi = nullptr;
  components::TKORVELDatabase* Database = nullptr;
  components::TKORVELSession* Session = nullptr;
  components::TKORVELTable* TTipPredmeta = nullptr;
  components::TKORVELTable* TPredmety = nullptr;
  components::TKORVELTable* TMan = nullptr;
  components::TKORVELTable* TManBezSviazi = nullptr;
  //! Re-runs whenever TPredmety moves, opens, refreshes or changes its whole current record.
  components::TKORVELQuery* Query = nullptr;
  platform::TDataSource* DSQueryPredmety = nullptr;

private:
  void Build(const std::string& directory, const std::string& itemQuery, const std::string& itemFilter);
};

}  // namespace korvel::app
