#pragma once
// The process-wide list of session components, with the default session that exists from the
// moment the list does, and SessionLock: the one re-entrant lock that serialises every engine
// call of the process (sessions share the engine's file list and nothing guards the engine's
// objects otherwise).

#include <mutex>
#include <string>
#include <vector>

namespace korvel::components {

class TKORVELSession;

class TKORVELSessionList {
public:
  //! Creates the default session ("Default", owned by nobody).
  TKORVELSessionList();
  //! CloseAll.
  ~TKORVELSessionList();
  TKORVELSessionList(const TKORVELSessionList&) = delete;
  TKORVELSessionList& operator=(const TKORVELSessionList&) = delete;

  //! Appends; the first session ever added is the default one.
  void Add(TKORVELSession* session);
  void Remove(TKORVELSession* session);
  //! An empty name gives the default session; otherwise the first session of that name
  //! (letter case ignored), or null.
  TKORVELSession* FindSession(const std::string& name) const;
  //! FindSession, raising "Session name %s is not valid." when there is none.
  TKORVELSession& GetSession(const std::string& name) const;
  //! Frees every session, the last added first (the default session last).
  void CloseAll();

  TKORVELSession& DefaultSession() const { return *Default_; }
  //! The sessions in the order they were added (a copy: the list may change meanwhile).
  std::vector<TKORVELSession*> List() const;
  int Count() const;

  //! The lock around activation and around every engine call through a session.
  std::recursive_mutex& SessionLock() { return SessionLock_; }

  //! The lowest number no auto-named session uses, now in use (take it under SessionLock).
  int TakeAutoNumber();
  void ReleaseAutoNumber(int number);

private:
  mutable std::mutex Guard_;  // the list and the numbers
  std::vector<TKORVELSession*> Sessions_;
  std::vector<bool> AutoNumbers_;
  TKORVELSession* Default_ = nullptr;
  std::recursive_mutex SessionLock_;
};

//! The process's session list, created (with the default session) at first use.
TKORVELSessionList& Sessions();
//! Frees every session and the list; the default session goes last and finalises the engine.
//! The program calls it before it ends (nothing frees the list at exit); the next Sessions()
//! starts afresh.
void FinalizeSessions();

}  // namespace korvel::components
