/*
 * Ties a dataset's open cursor to a counted hold on its named database. OpenCursor sets flag 0
 * before the engine cursor is made and CloseCursor clears it afterwards; subclasses may hold the
 * database for reasons of their own through other flags. SetDatabaseFlag turns the first flag into
 * OpenDatabase plus AddDataSet, and the last one cleared into the reverse.
 */
#include "components/db_data_set.h"

#include <algorithm>
#include <exception>

#include "components/database.h"
#include "components/session_list.h"
#include "engine/api/errors.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::components {

TKORVELDBDataSet::TKORVELDBDataSet(platform::TComponent* owner) : TKORVELDataSet(owner) {}

TKORVELDBDataSet::~TKORVELDBDataSet() {
  try {
    Close();
  } catch (...) {
    // Destruction cannot report.
  }
}

TKORVELSession* TKORVELDBDataSet::DBSession() const {
  if (Database_) return Database_->Session();
  return Sessions().FindSession(SessionName_);
}

storage::TDataDirectory& TKORVELDBDataSet::Directory() const { return *Database_->DirectoryHandle(); }

void TKORVELDBDataSet::OpenCursor(bool infoQuery) {
  SetDatabaseFlag(0, true);
  try {
    TKORVELDataSet::OpenCursor(infoQuery);
  } catch (...) {
    try {
      SetDatabaseFlag(0, false);
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
}

void TKORVELDBDataSet::CloseCursor() {
  // A failure while closing is kept until the hold is given back; otherwise the database would go
  // on counting a dataset that is no longer open.
  std::exception_ptr failure;
  try {
    TKORVELDataSet::CloseCursor();
  } catch (...) {
    failure = std::current_exception();
  }
  SetDatabaseFlag(0, false);
  if (failure) std::rethrow_exception(failure);
}

void TKORVELDBDataSet::SetDatabaseFlag(int flag, bool on) {
  const auto bit = static_cast<std::uint16_t>(1u << flag);
  if (on) {
    if (DatabaseFlags_ == 0) {
      TKORVELSessionList& list = Sessions();
      TKORVELSession* session = list.FindSession(SessionName_);
      // A form loaded out of order may have left its database with the default session.
      if (session && !session->FindDatabase(DatabaseName_))
        if (TKORVELDatabase* database = list.DefaultSession().FindDatabase(DatabaseName_);
            database && session != &list.DefaultSession())
          database->BindSession(false);
      TKORVELSession& owner = list.GetSession(SessionName_);
      Database_ = owner.OpenDatabase(DatabaseName_, this);
      Database_->AddDataSet(this);
    }
    DatabaseFlags_ |= bit;
    return;
  }
  // Clearing a flag that is not set does nothing, so cleanup may repeat it. With flags 0 and 2 set
  // (binary 101), clearing 2 leaves 001 and the database held; clearing 0 then releases it.
  if (!(DatabaseFlags_ & bit)) return;
  DatabaseFlags_ = static_cast<std::uint16_t>(DatabaseFlags_ & ~bit);
  if (DatabaseFlags_ != 0 || !Database_) return;
  TKORVELDatabase* database = Database_;
  // Forgotten before the calls below, so code they reach sees no database here. The session must
  // then come from the local pointer, as DBSession would go by SessionName.
  Database_ = nullptr;
  database->RemoveDataSet(this);
  if (TKORVELSession* session = database->Session()) session->CloseDatabase(database);
}

void TKORVELDBDataSet::SetDatabaseName(const std::string& name) {
  std::string value = name;
  std::replace(value.begin(), value.end(), '/', '\\');
  if (IsLoading()) {
    DatabaseName_ = value;
    SetInMemoryFlag(platform::SameText(value, "Memory"));
    return;
  }
  if (value == DatabaseName_) return;
  CheckInactive();
  if (Database_) platform::RaiseDatabaseError(messages::DatabaseOpen, {}, Name());
  DatabaseName_ = value;
  SetInMemoryFlag(platform::SameText(value, "Memory"));
  DataEvent(platform::dePropertyChange);
}

void TKORVELDBDataSet::SetSessionName(const std::string& name) {
  if (name == SessionName_) return;
  if (!IsLoading()) CheckInactive();
  SessionName_ = name;
  if (!IsLoading()) DataEvent(platform::dePropertyChange);
}

}  // namespace korvel::components
