/*
 * Turns a session component's stored settings into a live engine session and back, and keeps the
 * databases opened through it. Activation brings up the default session first, then creates this
 * session's engine session and hands it the settings. Deactivation disconnects the databases in
 * reverse order before the engine session goes. Datasets come in through OpenDatabase and
 * CloseDatabase, which count the users of a database. Activation, deactivation and setting changes
 * on an active session run under the list's lock, which one thread may enter several times.
 */
#include "components/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "components/database.h"
#include "components/session_list.h"
#include "engine/api/errors.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::components {
namespace {

constexpr const char* SessionStarting = "Cannot perform this operation on a session that is starting.";

// A function-local static is built at its first use, so a prompt can be installed even while other
// static objects are still being constructed.
std::mutex& PromptGuard() {
  static std::mutex guard;
  return guard;
}

// Callers hold PromptGuard while they read or replace the function returned here.
TPasswordPrompt& ThePrompt() {
  static TPasswordPrompt prompt;
  return prompt;
}

// Runs before the component joins its owner: a second session beside an auto-named one is
// refused before anything of it exists.
platform::TComponent* RefuseBesideAutoSession(platform::TComponent* owner) {
  if (owner)
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (auto* session = dynamic_cast<TKORVELSession*>(owner->Components(i)); session && session->AutoSessionName())
        platform::RaiseDatabaseError(messages::AutoSessionExists);
  // The owner is passed through so that the check can stand in the constructor's base initialiser.
  return owner;
}

}  // namespace

// An empty function takes the prompt away again: PasswordPrompt then answers false for sessions
// without a handler.
void SetPasswordPrompt(TPasswordPrompt prompt) {
  std::lock_guard lock(PromptGuard());
  ThePrompt() = std::move(prompt);
}

TKORVELSession::TKORVELSession(platform::TComponent* owner)
    : TComponent(RefuseBesideAutoSession(owner)), List_(&Sessions()) {
  List_->Add(this);
  Listed_ = true;
}

// Takes the list as an argument, where the public constructor asks Sessions() for it, and writes
// the name directly, without the duplicate check of SetSessionName.
TKORVELSession::TKORVELSession(TDefaultTag, TKORVELSessionList& list) : TComponent(nullptr), List_(&list) {
  SessionName_ = DefaultSessionName;
  List_->Add(this);
  Listed_ = true;
}

// Does nothing when BeforeDestruction has already run, because ReleaseAll clears Listed_ at its
// end.
TKORVELSession::~TKORVELSession() { ReleaseAll(); }

void TKORVELSession::BeforeDestruction() {
  ReleaseAll();
  TComponent::BeforeDestruction();
}

void TKORVELSession::ReleaseAll() {
  if (!Listed_) return;
  try {
    Deactivate(true);
  } catch (...) {
    // A session being freed cannot report; its engine session is gone all the same.
  }
  ReleaseAutoNumber();
  // The loop walks a copy because a database told of the session's end may unregister itself,
  // which erases from Databases_.
  const std::vector<TKORVELDatabase*> databases = Databases_;
  for (TKORVELDatabase* database : databases) database->SessionDestroyed(this);
  Databases_.clear();
  List_->Remove(this);
  Listed_ = false;
}

const std::vector<std::string>& TKORVELSession::PublishedProperties() {
  static const std::vector<std::string> names = {
      "EngineVersion", "Active",        "AutoSessionName", "ForceBufferFlush", "KeepConnections",
      "LockRetryCount", "LockWaitTime", "LockProtocol",    "PrivateDir",       "ProgressSteps",
      "SessionName",   "StrictChangeDetection", "OnPassword", "OnStartup",     "SessionType",
      "RemoteType",    "RemoteHost",    "RemoteAddress",   "RemotePort",       "RemoteService",
      "RemoteTrace",   "RemoteUser",    "RemotePassword",  "OnRemoteLogin",    "OnRemoteTrace"};
  return names;
}

// --- Activation ------------------------------------------------------------------------------

void TKORVELSession::SetActive(bool active) {
  // A form sets the properties one after another while it loads. The wish to be active is only
  // noted here, and Loaded acts on it once the other settings have arrived.
  if (IsLoading()) {
    StreamedActive_ = active;
    return;
  }
  if (active == Active()) return;
  if (active)
    Activate();
  else
    Deactivate();
}

// Order matters here: OnStartup, the name check, the default session, the engine session, its
// settings. LockSession calls this with the lock already held, so the lock is entered a second
// time by the same thread.
void TKORVELSession::Activate() {
  std::lock_guard lock(List_->SessionLock());
  // Asked again under the lock: another thread may have completed the activation while this one
  // waited.
  if (Active()) return;
  // OnStartup runs before the engine session exists; what it asks of the engine session
  // would start the activation again, endlessly.
  if (Starting_) platform::RaiseDatabaseError(SessionStarting, {}, Name());
  try {
    if (OnStartup) {
      Starting_ = true;
      try {
        OnStartup(*this);
      } catch (...) {
        // Cleared on failure too, otherwise one failing handler would make later activations raise
        // SessionStarting.
        Starting_ = false;
        throw;
      }
      Starting_ = false;
    }
    // Tested after OnStartup, so the handler can still supply the name: Engine_ is null until
    // further down, and SetSessionName accepts a change while it is.
    if (SessionName_.empty()) platform::RaiseDatabaseError(messages::SessionNameMissing, {}, Name());
    // Only the default session initialises the engine, so it has to be active before another
    // session creates its own TDataSession. When it already is, the call does nothing.
    if (!IsDefault_) List_->DefaultSession().SetActive(true);
    if (IsDefault_) {
      storage::InitializeEngine();
      Engine_ = &storage::DefaultEngineSession();
    } else {
      OwnedEngine_ = std::make_unique<storage::TDataSession>();
      Engine_ = OwnedEngine_.get();
    }
    ApplySettings();
    if (SessionType_ == stRemote) {
      // The remote client does not exist yet: a remote session cannot connect.
      RaiseEngineError(KORVEL_REMOTECONNECT, RemoteHost_.empty() ? RemoteAddress_ : RemoteHost_);
    }
    Engine_->Remote = false;
  } catch (...) {
    // Takes down whatever was built so far. When the failure came before an engine session was
    // set, Deactivate returns at once.
    Deactivate(true);
    throw;
  }
}

// While the session is inactive the setters write only the members; this is where those values
// reach the engine session. Later changes go there one at a time through ChangeSetting, so a new
// engine setting needs a line here as well as its setter.
void TKORVELSession::ApplySettings() {
  Engine_->SetPrivateDir(PrivateDir_);
  auto& settings = Engine_->Settings;
  settings.StrictChangeDetection = StrictChangeDetection_;
  settings.ForceBufferFlush = ForceBufferFlush_;
  settings.LockRetryCount = LockRetryCount_;
  settings.LockWaitTime = LockWaitTime_;
  settings.LockProtocol = LockProtocol_;
  settings.ProgressSteps = ProgressSteps_;
  settings.MaxRecordBufferBytes = BufferLimits_.MaxRecordBufferBytes;
  settings.MaxRecordBufferCount = BufferLimits_.MaxRecordBufferCount;
  settings.MaxIndexBufferBytes = BufferLimits_.MaxIndexBufferBytes;
  settings.MaxBlobBufferBytes = BufferLimits_.MaxBlobBufferBytes;
  settings.MaxBlobBufferCount = BufferLimits_.MaxBlobBufferCount;
}

void TKORVELSession::Deactivate(bool force) {
  std::lock_guard lock(List_->SessionLock());
  if (!Engine_ && !OwnedEngine_) return;
  // A database that cannot disconnect (a dataset refused to close) still stands on the engine
  // session: the deactivation stops there, with the session active. Only a session being
  // freed goes on regardless.
  std::exception_ptr failure;
  // Runs one step of the teardown. Without force the first failure leaves Deactivate immediately,
  // with Engine_ still set. With force the first failure is kept, later ones are dropped, and the
  // kept one is raised after the teardown is complete.
  const auto attempt = [&](const auto& step) {
    try {
      step();
    } catch (...) {
      if (!force) throw;
      if (!failure) failure = std::current_exception();
    }
  };
  // Finalising the engine frees the file list every session's open tables stand on: the
  // other sessions go first.
  if (IsDefault_) {
    for (TKORVELSession* other : List_->List())
      if (other != this && other->Active()) attempt([&] { other->Deactivate(force); });
  }
  // Walks a copy from the newest database to the oldest, since freeing one changes Databases_.
  // With A and B registered in that order, B is disconnected first; if B refuses and force is off,
  // A stays connected.
  const std::vector<TKORVELDatabase*> databases = Databases_;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    TKORVELDatabase* database = *it;
    // An earlier step may have freed this database. The search compares only the pointer, so it
    // must come before the first use of the object.
    if (std::find(Databases_.begin(), Databases_.end(), database) == Databases_.end()) continue;
    attempt([&] { database->SetConnected(false); });
    // Temporary databases were made by OpenDatabase and belong to the session, so they go with the
    // connection. One already being destroyed must not be freed a second time.
    if (database->Temporary_ && !database->IsDestroying()) attempt([&] { database->Free(); });
  }
  // Cleared before the engine session is destroyed, so Active() is already false during that
  // destruction.
  Engine_ = nullptr;
  if (IsDefault_)
    storage::FinalizeEngine();
  else
    OwnedEngine_.reset();
  if (failure) std::rethrow_exception(failure);
}

void TKORVELSession::Loaded() {
  TComponent::Loaded();
  // The siblings get the name before the activation below, so OnStartup already finds them bound
  // to this session.
  if (AutoSessionName_) PushSessionNameToOwner();
  if (StreamedActive_) {
    // Cleared first, so a later Loaded does not activate a session that was closed in the
    // meantime.
    StreamedActive_ = false;
    SetActive(true);
  }
}

// --- The lock --------------------------------------------------------------------------------

void TKORVELSession::LockSession() {
  // Every call enters the lock, not only the first of a session: another thread using the
  // same session must wait as well.
  List_->SessionLock().lock();
  // The count is changed inside the lock. A nested entry takes it from 1 to 2 and leaves the
  // activation to the outermost one.
  if (++LockCount_ == 1 && !Active()) {
    try {
      Activate();
    } catch (...) {
      // Both the count and the lock are undone here because a TSessionLockGuard whose constructor
      // throws never runs its destructor.
      --LockCount_;
      List_->SessionLock().unlock();
      throw;
    }
  }
}

// Call it on the thread that locked. The count drops before the lock is released, since it may
// change only while the lock is held.
void TKORVELSession::UnlockSession() {
  if (LockCount_ == 0) return;
  --LockCount_;
  List_->SessionLock().unlock();
}

// --- Settings --------------------------------------------------------------------------------

void TKORVELSession::CheckInactive() const {
  // Guards the properties that may change only between activations, such as the name and the
  // remote connection data.
  if (Active()) platform::RaiseDatabaseError(messages::SessionActive, {}, Name());
}

// On an inactive session only the member is written, and ApplySettings delivers it later. On an
// active one the member and the engine's copy change together under the lock. With LockRetryCount
// at 15, setting 15 again returns before `apply`, while setting 20 updates both.
template <class T, class Apply>
void TKORVELSession::ChangeSetting(T& member, T value, Apply apply) {
  if (!Active()) {
    member = value;
    return;
  }
  TSessionLockGuard guard(*this);
  if (member == value) return;
  member = value;
  apply();
}

void TKORVELSession::SetForceBufferFlush(bool on) {
  ChangeSetting(ForceBufferFlush_, on, [&] { Engine_->Settings.ForceBufferFlush = on; });
}

void TKORVELSession::SetLockRetryCount(std::uint8_t count) {
  ChangeSetting(LockRetryCount_, count, [&] { Engine_->Settings.LockRetryCount = count; });
}

void TKORVELSession::SetLockWaitTime(std::uint16_t milliseconds) {
  ChangeSetting(LockWaitTime_, milliseconds, [&] { Engine_->Settings.LockWaitTime = milliseconds; });
}

void TKORVELSession::SetLockProtocol(TLockProtocol protocol) {
  ChangeSetting(LockProtocol_, protocol, [&] { Engine_->Settings.LockProtocol = protocol; });
}

void TKORVELSession::SetPrivateDir(const std::string& path) {
  ChangeSetting(PrivateDir_, path, [&] { Engine_->SetPrivateDir(path); });
}

void TKORVELSession::SetProgressSteps(std::uint16_t steps) {
  // The limit itself is accepted: 100 is stored, while 101 leaves the previous value in place
  // without an error.
  if (steps > MaxProgressSteps) return;
  ChangeSetting(ProgressSteps_, steps, [&] { Engine_->Settings.ProgressSteps = steps; });
}

void TKORVELSession::SetStrictChangeDetection(bool on) {
  ChangeSetting(StrictChangeDetection_, on, [&] { Engine_->Settings.StrictChangeDetection = on; });
}

void TKORVELSession::SetRemoteTrace(bool on) {
  // The remote client reads the switch when it connects; a local engine session has none.
  ChangeSetting(RemoteTrace_, on, [] {});
}

void TKORVELSession::SetSessionType(TSessionType type) {
  CheckInactive();
  SessionType_ = type;
}

void TKORVELSession::SetRemoteType(TRemoteType type) {
  CheckInactive();
  RemoteType_ = type;
}

void TKORVELSession::SetRemoteHost(const std::string& host) {
  CheckInactive();
  RemoteHost_ = host;
}

void TKORVELSession::SetRemoteAddress(const std::string& address) {
  CheckInactive();
  RemoteAddress_ = address;
}

void TKORVELSession::SetRemotePort(int port) {
  CheckInactive();
  RemotePort_ = port;
}

void TKORVELSession::SetRemoteService(const std::string& service) {
  CheckInactive();
  RemoteService_ = service;
}

void TKORVELSession::SetRemoteUser(const std::string& user) {
  CheckInactive();
  RemoteUser_ = user;
}

void TKORVELSession::SetRemotePassword(const std::string& password) {
  CheckInactive();
  RemotePassword_ = password;
}

// --- Names -----------------------------------------------------------------------------------

void TKORVELSession::SetSessionName(const std::string& name) {
  // With an automatic name only DeriveSessionName gets past this test, by raising DerivingName_
  // around its call.
  if (AutoSessionName_ && !DerivingName_) platform::RaiseDatabaseError(messages::AutoSessionActive, {}, Name());
  CheckInactive();
  // An empty name is a missing one, which every new session has: no other session's.
  if (!name.empty())
    for (TKORVELSession* other : List_->List())
      if (other != this && platform::SameText(other->SessionName(), name))
        platform::RaiseDatabaseError(messages::DuplicateSessionName, name, Name());
  // Reached only when no other session has the name in any letter case: "Sales" is refused beside
  // "SALES".
  SessionName_ = name;
}

void TKORVELSession::SetAutoSessionName(bool on) {
  if (on == AutoSessionName_) return;
  // Switching off keeps the derived name as an ordinary one and gives the number back. It is
  // allowed on an active session, unlike switching on.
  if (!on) {
    AutoSessionName_ = false;
    ReleaseAutoNumber();
    return;
  }
  CheckInactive();
  // The automatic name is pushed to all databases and datasets of the owner, so a second session
  // there would lose its own. The refusal comes before a number is taken, which leaves nothing to
  // undo.
  if (platform::TComponent* owner = Owner())
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (owner->Components(i) != this && dynamic_cast<TKORVELSession*>(owner->Components(i)))
        platform::RaiseDatabaseError(messages::AutoSessionExclusive, {}, Name());
  {
    std::lock_guard lock(List_->SessionLock());
    AutoNumber_ = List_->TakeAutoNumber();
  }
  AutoSessionName_ = true;
  try {
    DeriveSessionName();
  } catch (...) {
    // A derived name that another session already has ends here, with the switch off and the
    // number returned.
    AutoSessionName_ = false;
    ReleaseAutoNumber();
    throw;
  }
  PushSessionNameToOwner();
}

void TKORVELSession::ReleaseAutoNumber() {
  // -1 means that no number is held, so a repeated release does nothing.
  if (AutoNumber_ < 0) return;
  List_->ReleaseAutoNumber(AutoNumber_);
  AutoNumber_ = -1;
}

void TKORVELSession::DeriveSessionName() {
  DerivingName_ = true;
  try {
    // The numbers count from 0 and the names from 1: component "Main" with number 0 becomes
    // "Main_1", with number 2 "Main_3".
    SetSessionName(fmt::format("{}_{}", Name(), AutoNumber_ + 1));
  } catch (...) {
    DerivingName_ = false;
    throw;
  }
  DerivingName_ = false;
}

void TKORVELSession::SetName(const std::string& name) {
  // The derived session name could not follow the new component name.
  if (AutoSessionName_ && Active() && name != Name()) CheckInactive();
  // Comes after the check above, so a refused rename leaves the component's old name untouched.
  // The automatic number stays the same across a rename.
  TComponent::SetName(name);
  if (AutoSessionName_) {
    DeriveSessionName();
    PushSessionNameToOwner();
  }
}

// A component that already has the name, letter case aside, is left alone. Other targets count
// only if they use a database, and components of other kinds are ignored.
void TKORVELSession::PushSessionName(platform::TComponent* component) {
  if (auto* database = dynamic_cast<TKORVELDatabase*>(component)) {
    if (!platform::SameText(database->SessionName(), SessionName_)) database->SetSessionName(SessionName_);
  } else if (auto* target = dynamic_cast<TSessionNameTarget*>(component)) {
    if (target->UsesDatabase() && !platform::SameText(target->GetSessionName(), SessionName_))
      target->SetSessionName(SessionName_);
  }
}

void TKORVELSession::PushSessionNameToOwner() {
  platform::TComponent* owner = Owner();
  if (!owner) return;
  for (int i = 0; i < owner->ComponentCount(); ++i)
    if (owner->Components(i) != this) PushSessionName(owner->Components(i));
}

// Covers components that join the owner after the name was pushed; PushSessionNameToOwner reaches
// those already there. Components of another owner are left out.
void TKORVELSession::Notification(platform::TComponent* component, platform::TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == platform::opInsert && AutoSessionName_ && component != this && Owner() &&
      component->Owner() == Owner())
    PushSessionName(component);
}

// --- Databases -------------------------------------------------------------------------------

namespace {
// Lets a directory be asked for with either slash: "data/sales" is looked up as "data\sales".
std::string WithBackslashes(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}
}  // namespace

void TKORVELSession::RegisterDatabase(TKORVELDatabase* database) {
  // A database is listed once however often it registers, so one erase in UnregisterDatabase is
  // enough and the teardown meets it once.
  if (std::find(Databases_.begin(), Databases_.end(), database) == Databases_.end()) Databases_.push_back(database);
}

void TKORVELSession::UnregisterDatabase(TKORVELDatabase* database) { std::erase(Databases_, database); }

TKORVELDatabase* TKORVELSession::FindDatabase(const std::string& databaseName) const {
  const std::string name = WithBackslashes(databaseName);
  for (TKORVELDatabase* database : Databases_)
    if (platform::SameText(database->DatabaseName(), name) && (!name.empty() || database->IsTemporary()))
      return database;
  return nullptr;
}

// Lets two forms each have a shared database called "Data": a dataset finds the one of its own
// form first. Without such a match, or without an owner, the first registered database of the name
// is taken.
TKORVELDatabase* TKORVELSession::FindDatabaseFor(const std::string& databaseName,
                                                 platform::TComponent* requester) const {
  if (requester && requester->Owner()) {
    const std::string name = WithBackslashes(databaseName);
    for (TKORVELDatabase* database : Databases_)
      if (database->HandleShared() && database->Owner() == requester->Owner() &&
          platform::SameText(database->DatabaseName(), name))
        return database;
  }
  return FindDatabase(databaseName);
}

// Finds or creates the database, connects it and counts the caller, all under one hold of the
// session lock. Each successful call needs one CloseDatabase.
TKORVELDatabase* TKORVELSession::OpenDatabase(const std::string& databaseName, platform::TComponent* requester) {
  TSessionLockGuard guard(*this);
  TKORVELDatabase* database = FindDatabaseFor(databaseName, requester);
  bool created = false;
  if (!database) {
    database = platform::Create<TKORVELDatabase>(this);
    created = true;
    try {
      // A database the session makes for itself is complete at once, even inside a form load.
      if (database->IsLoading()) database->TComponent::Loaded();
      database->Temporary_ = true;
      database->SetDatabaseName(databaseName);
      // For any other name the text serves twice, as the database's name for later lookups and as
      // its directory or remote database. "Memory" names no directory, so a local session sets
      // none.
      if (!platform::SameText(databaseName, "Memory")) {
        if (SessionType_ == stLocal)
          database->SetDirectory(databaseName);
        else
          database->SetRemoteDatabase(databaseName);
      } else if (SessionType_ == stRemote) {
        database->SetRemoteDatabase(databaseName);
      }
      // Copied once: changing KeepConnections later affects only databases created after that.
      database->SetKeepConnection(KeepConnections_);
    } catch (...) {
      database->Free();
      throw;
    }
  }
  try {
    database->Open();
  } catch (...) {
    // A database made for this request only must not linger after its connect failed.
    if (created) database->Free();
    throw;
  }
  // Counted only after Open succeeded, so a caller that got an exception has nothing to give back.
  ++database->ReferenceCount_;
  return database;
}

// With two datasets on a database, the first call takes the count from 2 to 1 and changes nothing
// else; the second reaches 0 and disconnects or frees it. With KeepConnection it stays connected
// even at 0, until the session is deactivated or the database is closed directly.
void TKORVELSession::CloseDatabase(TKORVELDatabase* database) {
  if (!database) return;
  if (database->ReferenceCount_ > 0) --database->ReferenceCount_;
  // A database that is closing its datasets itself finishes that on its own.
  if (database->ReferenceCount_ > 0 || database->KeepConnection() || database->Disconnecting_) return;
  if (!database->IsTemporary())
    database->Close();
  else if (!database->IsDestroying())
    database->Free();
}

// --- Passwords -------------------------------------------------------------------------------

void TKORVELSession::AddPassword(const std::string& password) {
  TSessionLockGuard guard(*this);
  // The component itself keeps no copy of the passwords; they are held by the engine session
  // alone.
  Engine_->AddPassword(password);
}

void TKORVELSession::RemovePassword(const std::string& password) {
  TSessionLockGuard guard(*this);
  Engine_->RemovePassword(password);
}

void TKORVELSession::RemoveAllPasswords() {
  TSessionLockGuard guard(*this);
  Engine_->RemoveAllPasswords();
}

bool TKORVELSession::HasPassword(const std::string& password) {
  TSessionLockGuard guard(*this);
  return Engine_->HasPassword(password);
}

bool TKORVELSession::PasswordPrompt() {
  // A handler decides alone: when it answers false, the program's prompt is not asked as well.
  if (OnPassword) {
    bool continue_ = false;
    OnPassword(*this, continue_);
    return continue_;
  }
  TPasswordPrompt prompt;
  {
    // The prompt is copied under the guard and called after its release, so an open dialog does
    // not block SetPasswordPrompt, and the prompt may itself install another one.
    std::lock_guard lock(PromptGuard());
    prompt = ThePrompt();
  }
  return prompt ? prompt(*this) : false;
}

}  // namespace korvel::components
