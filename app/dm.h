#pragma once
// TDM: the data module. One session, one database over the catalog directory, the tables of
// item types, items and borrowers, and the data sources the windows show them through. It
// has no code of its own: its settings and the components do everything.

#include <string>

#include "components/database.h"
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

  //! Builds the components in their order and loads them: the database connects, the tables
  //! open. An engine error (a missing directory or table, a table held exclusively
  //! elsewhere) propagates, and nothing of the module is left.
  explicit TDM(platform::TComponent* owner = nullptr, const std::string& directory = DefaultDirectory);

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

private:
  void Build(const std::string& directory);
};

}  // namespace korvel::app
