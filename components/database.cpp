/*
 * Connects a named database to a directory of the engine through a session, and keeps the list of
 * datasets that use it. Binding finds the session by name, registers the database there and checks
 * its name against the others; connecting then opens a directory or joins one already opened by a
 * database that shares its handle. Disconnecting closes the datasets first and gives the directory
 * back last. Transactions are kept by the directory, so they need a connection, and most settings
 * can be changed just while there is none. While the component is loading, some setters merely
 * store their value, and Loaded acts on it.
 */
#include "components/database.h"

#include <algorithm>

#include "components/data_set.h"
#include "components/session.h"
#include "components/session_list.h"
#include "engine/api/errors.h"
#include "platform/core/data_set.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::components {
namespace {

// Names are brought to one separator on entry, which is why the path test below does not look for
// a forward slash.
std::string WithBackslashes(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// A drive or directory separator: the name is a path, not a database name.
bool IsPath(const std::string& name) { return name.find_first_of(":\\") != std::string::npos; }

}  // namespace

TKORVELDatabase::TKORVELDatabase(platform::TComponent* owner) : TComponent(owner) {
  TKORVELSession* session = dynamic_cast<TKORVELSession*>(owner);
  // An owner that is not a session, or no owner at all, leaves the database with the default
  // session.
  if (!session) session = &Sessions().DefaultSession();
  SessionName_ = session->SessionName();
  Session_ = session;
  session->RegisterDatabase(this);
}

TKORVELDatabase::~TKORVELDatabase() {
  if (Session_) Session_->UnregisterDatabase(this);
}

void TKORVELDatabase::BeforeDestruction() {
  // Marked first: a dataset that closes below gives the database back, which must not free it
  // a second time.
  Destroying();
  try {
    Disconnect();
  } catch (...) {
    // A database being freed cannot report; its directory reference is given back regardless.
  }
  // Datasets still listed after a failed disconnect are forgotten. Clearing Session_ below keeps
  // the destructor from unregistering a second time.
  DataSets_.clear();
  if (Session_) Session_->UnregisterDatabase(this);
  Session_ = nullptr;
  TComponent::BeforeDestruction();
}

const std::vector<std::string>& TKORVELDatabase::PublishedProperties() {
  static const std::vector<std::string> names = {"EngineVersion", "Connected",     "DatabaseName",
                                                 "Directory",     "RemoteDatabase", "HandleShared",
                                                 "KeepConnection", "SessionName",  "BeforeConnect"};
  return names;
}

std::string TKORVELDatabase::EngineVersion() const { return EngineVersionText; }

TKORVELSession* TKORVELDatabase::Session() {
  // Binding here does not raise, so the result is null when no session has the stored name.
  if (!Session_) BindSession(false);
  return Session_;
}

// The flag belongs to the directory, so databases that share one see the same transaction.
bool TKORVELDatabase::InTransaction() const { return Directory_ && Directory_->InTransaction; }

// --- Binding ---------------------------------------------------------------------------------

void TKORVELDatabase::BindSession(bool raise) {
  TKORVELSessionList& list = Session_ ? *Session_->List_ : Sessions();
  TKORVELSession* found = raise ? &list.GetSession(SessionName_) : list.FindSession(SessionName_);
  // The old session must let go before the new one registers the database, so that it is not
  // listed in two sessions. Without raise, an unknown name leaves the present binding as it is.
  if (found && found != Session_) {
    if (Session_) Session_->UnregisterDatabase(this);
    found->RegisterDatabase(this);
    Session_ = found;
  }
  try {
    CheckName(DatabaseName_);
  } catch (...) {
    // A name that clashes in the new session is cleared before the error goes on, so the database
    // does not stay there under a duplicate name.
    DatabaseName_.clear();
    throw;
  }
  if (raise) Session_->SetActive(true);
}

void TKORVELDatabase::CheckName(const std::string& name) {
  if (name.empty() || !Session_) return;
  // The loop works on a copy of the list, because freeing a temporary database unregisters it and
  // changes the session's own list.
  const std::vector<TKORVELDatabase*> databases = Session_->Databases_;
  for (TKORVELDatabase* other : databases) {
    if (other == this || !platform::SameText(other->DatabaseName_, name)) continue;
    // Two databases may have the same name if both share their handle; Connect then lets them use
    // one directory.
    if (other->HandleShared_ && HandleShared_) return;
    if (!other->Temporary_ || other->ReferenceCount_ > 0)
      platform::RaiseDatabaseError(messages::DuplicateDatabaseName, name, Name());
    // An unused temporary database gives way to a named one.
    other->Free();
    return;
  }
}

void TKORVELDatabase::SessionDestroyed(TKORVELSession* session) {
  if (session != Session_) return;
  try {
    Disconnect();
  } catch (...) {
    // The session is going; the directory went with its engine session.
    Directory_ = nullptr;
    Attached_ = false;
    ReferenceCount_ = 0;
  }
  session->UnregisterDatabase(this);
  Session_ = nullptr;
  // If the default session itself is going there is nothing to fall back to, and the database
  // stays unbound until a later binding.
  if (!session->IsDefault()) {
    // Falls back to the default session.
    SessionName_.clear();
    Session_ = &session->List_->DefaultSession();
    Session_->RegisterDatabase(this);
  }
}

// --- Connecting ------------------------------------------------------------------------------

void TKORVELDatabase::SetConnected(bool connected) {
  if (IsLoading()) {
    StreamedConnected_ = connected;
    return;
  }
  if (connected)
    Connect();
  else
    Disconnect();
}

void TKORVELDatabase::Connect() {
  if (Connected()) return;
  // The handler runs before the name is checked and the session bound, so it can still set the
  // name, the directory or the session.
  if (BeforeConnect) BeforeConnect(*this);
  if (DatabaseName_.empty() && !Temporary_) platform::RaiseDatabaseError(messages::DatabaseNameMissing, {}, Name());
  BindSession(true);
  TKORVELSession& session = *Session_;
  TSessionLockGuard guard(session);
  if (HandleShared_) {
    for (TKORVELDatabase* other : session.Databases_) {
      if (other == this || !other->Connected() || !other->HandleShared_ ||
          !platform::SameText(other->DatabaseName_, DatabaseName_))
        continue;
      // The shared directory is counted for this database too, so that it outlives whichever
      // of the two disconnects first.
      ++other->Directory_->ReferenceCount;
      Directory_ = other->Directory_;
      Attached_ = true;
      return;
    }
  }
  // A name that is a path is not passed as a database name; the engine then gets an empty name
  // along with DirectoryPath_.
  const std::string engineName = IsPath(DatabaseName_) ? std::string() : DatabaseName_;
  storage::TDataSession& engine = *session.EngineSession();
  Directory_ = session.SessionType() == stLocal ? &engine.OpenDirectory(engineName, DirectoryPath_)
                                                : &engine.OpenDirectory(RemoteDatabase_, std::string());
}

void TKORVELDatabase::Disconnect() {
  // A dataset closing below gives the database back (CloseDatabase), which may ask for this
  // very disconnect again.
  if (!Connected() || Disconnecting_) return;
  Disconnecting_ = true;
  try {
    while (!DataSets_.empty()) {
      platform::TDataSet* dataSet = DataSets_.back();
      if (auto* own = dynamic_cast<TKORVELDataSet*>(dataSet))
        own->CloseForDatabase();
      else
        dataSet->Close();
      // Without this the loop would not end for a dataset that closes but stays in the list.
      std::erase(DataSets_, dataSet);  // closing removes it; a dataset that did not is dropped
    }
  } catch (...) {
    Disconnecting_ = false;
    throw;
  }
  Disconnecting_ = false;
  storage::TDataDirectory* directory = Directory_;
  // The members are cleared before the directory is closed, so the database already counts as
  // disconnected if closing throws. For a shared directory this gives back the count taken in
  // Connect.
  Directory_ = nullptr;
  Attached_ = false;
  ReferenceCount_ = 0;
  TSessionLockGuard guard(*Session_);
  Session_->EngineSession()->CloseDirectory(*directory);
}

void TKORVELDatabase::Loaded() {
  TComponent::Loaded();
  if (StreamedConnected_) {
    StreamedConnected_ = false;
    SetConnected(true);
  } else {
    BindSession(false);
  }
}

// --- Transactions ----------------------------------------------------------------------------

void TKORVELDatabase::CheckActive() const {
  if (!Connected()) platform::RaiseDatabaseError(messages::DatabaseClosed, {}, Name());
}

void TKORVELDatabase::CheckInactive() const {
  if (Connected()) platform::RaiseDatabaseError(messages::DatabaseOpen, {}, Name());
}

void TKORVELDatabase::StartTransaction() {
  CheckActive();
  TSessionLockGuard guard(*Session_);
  // The test is made under the session lock and on the directory, so a transaction started through
  // another database that shares the directory is refused here too.
  if (Directory_->InTransaction) platform::RaiseDatabaseError(messages::ActiveTransaction, DatabaseName_, Name());
  Directory_->StartTransaction();
}

void TKORVELDatabase::Commit(bool forceFlush) {
  CheckActive();
  TSessionLockGuard guard(*Session_);
  if (!Directory_->InTransaction) platform::RaiseDatabaseError(messages::NoActiveTransaction, DatabaseName_, Name());
  Directory_->Commit(true, forceFlush);
}

void TKORVELDatabase::Rollback() {
  CheckActive();
  TSessionLockGuard guard(*Session_);
  if (!Directory_->InTransaction) platform::RaiseDatabaseError(messages::NoActiveTransaction, DatabaseName_, Name());
  Directory_->Rollback();
}

// --- Properties ------------------------------------------------------------------------------

void TKORVELDatabase::SetDatabaseName(const std::string& name) {
  const std::string value = WithBackslashes(name);
  // During loading the name is stored unchecked, as the session may not be known yet. BindSession
  // makes the duplicate check afterwards.
  if (IsLoading()) {
    DatabaseName_ = value;
    return;
  }
  if (value == DatabaseName_) return;
  CheckInactive();
  // Temporary databases may carry a path as their name; a named one takes its path through
  // SetDirectory.
  if (!value.empty() && !Temporary_ && IsPath(value))
    platform::RaiseDatabaseError(messages::InvalidDatabaseName, value, Name());
  CheckName(value);
  DatabaseName_ = value;
}

void TKORVELDatabase::SetDirectory(const std::string& path) {
  CheckInactive();
  DirectoryPath_ = WithBackslashes(path);
}

void TKORVELDatabase::SetRemoteDatabase(const std::string& name) {
  CheckInactive();
  std::string value = platform::Trim(WithBackslashes(name));
  const auto first = value.find_first_not_of('\\');
  if (first == std::string::npos) {
    value.clear();
  } else {
    // Leading and trailing separators are cut: "/sales/" first becomes "\sales\", then characters
    // 1 to 5 are kept, giving "sales". A name of separators alone becomes empty.
    value = value.substr(first, value.find_last_not_of('\\') - first + 1);
  }
  RemoteDatabase_ = value;
}

void TKORVELDatabase::SetKeepConnection(bool on) {
  KeepConnection_ = on;
  // Turning this off closes a connection that nobody holds at once. One still in use stays open.
  if (!on && ReferenceCount_ == 0 && !IsLoading()) Disconnect();
}

void TKORVELDatabase::SetSessionName(const std::string& name) {
  if (IsLoading()) {
    SessionName_ = name;
    return;
  }
  // This comes before the comparison, so even setting the same name raises an error while
  // connected.
  CheckInactive();
  if (name == SessionName_) return;
  SessionName_ = name;
  BindSession(false);
}

// --- Datasets --------------------------------------------------------------------------------

void TKORVELDatabase::AddDataSet(platform::TDataSet* dataSet) {
  // A dataset is listed once however often it is added, so a single removal is enough.
  if (std::find(DataSets_.begin(), DataSets_.end(), dataSet) == DataSets_.end()) DataSets_.push_back(dataSet);
}

void TKORVELDatabase::RemoveDataSet(platform::TDataSet* dataSet) { std::erase(DataSets_, dataSet); }

}  // namespace korvel::components
