#pragma once
// TKORVELSession: the component through which a program configures and activates an engine
// session. It carries the session's settings, owns the databases it opens on demand for
// datasets that name a directory instead of a database component, answers the engine's
// password questions, and brackets every engine call of its databases and datasets with the
// process-wide SessionLock (LockSession / UnlockSession, or TSessionLockGuard).
//
// Datasets bind to it through OpenDatabase / CloseDatabase, hand PasswordCallback() to every
// cursor they open, and reach the engine session (EngineSession()) only while they hold the
// session lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/session.h"
#include "platform/core/component.h"

namespace korvel::components {

class TKORVELDatabase;
class TKORVELSessionList;

using storage::TLockProtocol;
using storage::lpOptimistic;
using storage::lpPessimistic;

enum TSessionType : std::uint8_t { stLocal = 0, stRemote = 1 };
enum TRemoteType : std::uint8_t { rtLAN = 0, rtInternet = 1 };

inline constexpr const char* EngineVersionText = "3.19";
inline constexpr const char* DefaultSessionName = "Default";
inline constexpr const char* DefaultRemoteAddress = "127.0.0.1";
inline constexpr int DefaultRemotePort = 12005;
inline constexpr std::uint16_t MaxProgressSteps = 100;

class TKORVELSession;

using TSessionNotifyEvent = std::function<void(TKORVELSession& sender)>;
using TPasswordEvent = std::function<void(TKORVELSession& sender, bool& continue_)>;
using TRemoteLoginEvent =
    std::function<void(TKORVELSession& sender, std::string& userName, std::string& password, bool& continue_)>;
using TRemoteTraceEvent = std::function<void(TKORVELSession& sender, const std::string& traceMessage)>;

//! Asks the user for the password of an encrypted table on behalf of a session without an
//! OnPassword handler; true once the user added passwords to the session, false to give up.
//! The program installs its password dialog here; without one the answer is false.
using TPasswordPrompt = std::function<bool(TKORVELSession& session)>;
void SetPasswordPrompt(TPasswordPrompt prompt);

//! A dataset (or any component) that follows its owner's auto-named session: the session
//! pushes its derived name to every such component of its owner.
class TSessionNameTarget {
public:
  virtual ~TSessionNameTarget() = default;
  //! Whether the component names a database (only those take the pushed name).
  virtual bool UsesDatabase() const = 0;
  virtual const std::string& GetSessionName() const = 0;
  virtual void SetSessionName(const std::string& name) = 0;
};

class TKORVELSession : public platform::TComponent {
public:
  //! "This auto-session already exists." when a component of owner is an auto-named session.
  explicit TKORVELSession(platform::TComponent* owner = nullptr);
  ~TKORVELSession() override;

  // Published properties, in their order.
  std::string EngineVersion() const { return EngineVersionText; }
  //! Read-only: writing has no effect.
  void SetEngineVersion(const std::string&) {}
  bool Active() const { return Engine_ != nullptr; }
  void SetActive(bool active);
  bool AutoSessionName() const { return AutoSessionName_; }
  void SetAutoSessionName(bool on);
  bool ForceBufferFlush() const { return ForceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  bool KeepConnections() const { return KeepConnections_; }
  void SetKeepConnections(bool on) { KeepConnections_ = on; }
  std::uint8_t LockRetryCount() const { return LockRetryCount_; }
  void SetLockRetryCount(std::uint8_t count);
  std::uint16_t LockWaitTime() const { return LockWaitTime_; }
  void SetLockWaitTime(std::uint16_t milliseconds);
  TLockProtocol LockProtocol() const { return LockProtocol_; }
  void SetLockProtocol(TLockProtocol protocol);
  const std::string& PrivateDir() const { return PrivateDir_; }
  void SetPrivateDir(const std::string& path);
  std::uint16_t ProgressSteps() const { return ProgressSteps_; }
  //! Values above 100 are ignored.
  void SetProgressSteps(std::uint16_t steps);
  const std::string& SessionName() const { return SessionName_; }
  void SetSessionName(const std::string& name);
  //! Whether a form stores SessionName (not when it is derived from the component's name).
  bool StoresSessionName() const { return !AutoSessionName_; }
  bool StrictChangeDetection() const { return StrictChangeDetection_; }
  void SetStrictChangeDetection(bool on);
  TPasswordEvent OnPassword;
  TSessionNotifyEvent OnStartup;
  TSessionType SessionType() const { return SessionType_; }
  void SetSessionType(TSessionType type);
  TRemoteType RemoteType() const { return RemoteType_; }
  void SetRemoteType(TRemoteType type);
  const std::string& RemoteHost() const { return RemoteHost_; }
  void SetRemoteHost(const std::string& host);
  const std::string& RemoteAddress() const { return RemoteAddress_; }
  void SetRemoteAddress(const std::string& address);
  int RemotePort() const { return RemotePort_; }
  void SetRemotePort(int port);
  const std::string& RemoteService() const { return RemoteService_; }
  void SetRemoteService(const std::string& service);
  bool RemoteTrace() const { return RemoteTrace_; }
  void SetRemoteTrace(bool on);
  const std::string& RemoteUser() const { return RemoteUser_; }
  void SetRemoteUser(const std::string& user);
  const std::string& RemotePassword() const { return RemotePassword_; }
  void SetRemotePassword(const std::string& password);
  TRemoteLoginEvent OnRemoteLogin;
  TRemoteTraceEvent OnRemoteTrace;

  //! The names of the published properties in their order, as a form stores them.
  static const std::vector<std::string>& PublishedProperties();

  // Databases.
  //! The database a dataset (requester, may be null) of this name works with: one of the
  //! requester's owner with HandleShared, else FindDatabase, else a temporary database on the
  //! directory of that name ("Memory": the in-memory database). Connected, and counted until
  //! CloseDatabase.
  TKORVELDatabase* OpenDatabase(const std::string& databaseName, platform::TComponent* requester = nullptr);
  //! Gives back what OpenDatabase counted; the last give-back of a database without
  //! KeepConnection disconnects it, or frees it when temporary.
  void CloseDatabase(TKORVELDatabase* database);
  //! The first registered database of that name (letter case ignored); an unnamed one only
  //! when it is temporary.
  TKORVELDatabase* FindDatabase(const std::string& databaseName) const;
  int DatabaseCount() const { return static_cast<int>(Databases_.size()); }
  TKORVELDatabase* Databases(int index) const { return Databases_[static_cast<std::size_t>(index)]; }

  // Passwords of encrypted tables; each activates the session when needed.
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& password);

  //! Enters SessionLock (re-entrantly, also from another thread) and makes sure the session
  //! is active; a failed activation leaves the lock as it was.
  void LockSession();
  void UnlockSession();
  int LockCount() const { return LockCount_; }

  //! What a cursor asks when an encrypted table's password is missing: OnPassword (called
  //! with Continue = false), else the program's password prompt; false without either.
  bool PasswordPrompt();
  //! PasswordPrompt as the callback a cursor takes.
  std::function<bool()> PasswordCallback() {
    return [this] { return PasswordPrompt(); };
  }

  //! The engine session while active, else null. Use it only inside LockSession.
  storage::TDataSession* EngineSession() const { return Engine_; }
  bool IsDefault() const { return IsDefault_; }

  void SetName(const std::string& name) override;
  void Loaded() override;

protected:
  void Notification(platform::TComponent* component, platform::TOperation operation) override;
  void BeforeDestruction() override;

private:
  friend class TKORVELSessionList;
  friend class TKORVELDatabase;
  struct TDefaultTag {};
  //! The default session, which the list creates and adds itself.
  TKORVELSession(TDefaultTag, TKORVELSessionList& list);

  void Activate();
  //! `force`: go on past a database that cannot disconnect (the session is being freed).
  void Deactivate(bool force = false);
  void ApplySettings();
  //! Stores a setting that the engine session also holds: under LockSession when active.
  template <class T, class Apply>
  void ChangeSetting(T& member, T value, Apply apply);
  void CheckInactive() const;
  void DeriveSessionName();
  //! Pushes SessionName to the database or session-name target component (of the owner).
  void PushSessionName(platform::TComponent* component);
  void PushSessionNameToOwner();
  void ReleaseAutoNumber();
  //! What destruction gives up: the engine session, the auto number, the databases' binding
  //! and the place in the list. Runs once.
  void ReleaseAll();
  void RegisterDatabase(TKORVELDatabase* database);
  void UnregisterDatabase(TKORVELDatabase* database);
  TKORVELDatabase* FindDatabaseFor(const std::string& databaseName, platform::TComponent* requester) const;

  bool AutoSessionName_ = false;
  bool ForceBufferFlush_ = false;
  bool KeepConnections_ = true;
  std::uint8_t LockRetryCount_ = 15;
  std::uint16_t LockWaitTime_ = 100;
  TLockProtocol LockProtocol_ = lpPessimistic;
  std::string PrivateDir_;
  std::uint16_t ProgressSteps_ = 20;
  std::string SessionName_;
  bool StrictChangeDetection_ = false;
  TSessionType SessionType_ = stLocal;
  TRemoteType RemoteType_ = rtLAN;
  std::string RemoteHost_;
  std::string RemoteAddress_ = DefaultRemoteAddress;
  int RemotePort_ = DefaultRemotePort;
  std::string RemoteService_;
  bool RemoteTrace_ = false;
  std::string RemoteUser_;
  std::string RemotePassword_;

  storage::TDataSession* Engine_ = nullptr;
  std::unique_ptr<storage::TDataSession> OwnedEngine_;
  std::vector<TKORVELDatabase*> Databases_;
  int AutoNumber_ = -1;
  int LockCount_ = 0;  // changed only while SessionLock is held
  bool StreamedActive_ = false;
  bool IsDefault_ = false;
  bool DerivingName_ = false;
  bool Starting_ = false;  // OnStartup is running
  bool Listed_ = false;
  TKORVELSessionList* List_ = nullptr;
  storage::TSessionSettings BufferLimits_;  // the cache limits copied in at activation
};

//! LockSession for the guard's lifetime.
class TSessionLockGuard {
public:
  explicit TSessionLockGuard(TKORVELSession& session) : Session_(session) { Session_.LockSession(); }
  ~TSessionLockGuard() { Session_.UnlockSession(); }
  TSessionLockGuard(const TSessionLockGuard&) = delete;
  TSessionLockGuard& operator=(const TSessionLockGuard&) = delete;

private:
  TKORVELSession& Session_;
};

}  // namespace korvel::components
