#pragma once
// TKORVELDBDataSet: a TKORVELDataSet bound to a session and a database by name. While it is
// open it holds its database (the session's OpenDatabase, counted until CloseDatabase) and is
// registered with it, so that disconnecting the database closes it first. Every engine call it
// makes runs inside its session's lock.

#include <cstdint>
#include <string>

#include "components/data_set.h"
#include "components/session.h"

namespace korvel::components {

class TKORVELDatabase;

class TKORVELDBDataSet : public TKORVELDataSet, public TSessionNameTarget {
public:
  explicit TKORVELDBDataSet(platform::TComponent* owner = nullptr);
  ~TKORVELDBDataSet() override;

  // Published properties.
  const std::string& DatabaseName() const { return DatabaseName_; }
  //! "/" is stored as "\". REQUIRES: inactive and no database held ("Cannot perform this
  //! operation on an open database."). "Memory" (letter case ignored) means the in-memory
  //! database.
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return SessionName_; }
  //! REQUIRES: inactive. (An auto-named session of the owner pushes its name here too.)
  void SetSessionName(const std::string& name) override;

  //! The database while the dataset holds it, else null.
  TKORVELDatabase* Database() const { return Database_; }
  //! The session the dataset works in: its database's, else the one SessionName names.
  TKORVELSession* DBSession() const;

  // TSessionNameTarget: an auto-named session of the owner pushes its name here.
  bool UsesDatabase() const override { return !DatabaseName_.empty(); }
  const std::string& GetSessionName() const override { return SessionName_; }

protected:
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  TKORVELSession* LockingSession() const override { return DBSession(); }
  //! Flags 0..15 of the holds on the database: the first set opens the database and joins its
  //! datasets, the last cleared leaves them and gives the database back.
  virtual void SetDatabaseFlag(int flag, bool on);
  //! The engine directory of the held database. REQUIRES: Database() is not null.
  storage::TDataDirectory& Directory() const;

private:
  std::string DatabaseName_;
  std::string SessionName_;
  TKORVELDatabase* Database_ = nullptr;
  std::uint16_t DatabaseFlags_ = 0;
};

}  // namespace korvel::components
