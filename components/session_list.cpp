#include "components/session_list.h"

#include <algorithm>
#include <memory>

#include "components/session.h"
#include "engine/api/errors.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::components {
namespace {

std::mutex& ListCreation() {
  static std::mutex guard;
  return guard;
}

// Never destroyed by the exit of the process: the engine's own process-wide state may be gone
// by then. The program ends with FinalizeSessions.
TKORVELSessionList*& TheList() {
  static TKORVELSessionList* list = nullptr;
  return list;
}

}  // namespace

TKORVELSessionList::TKORVELSessionList() {
  auto* session = new TKORVELSession(TKORVELSession::TDefaultTag{}, *this);
  session->AfterConstruction();
}

TKORVELSessionList::~TKORVELSessionList() { CloseAll(); }

void TKORVELSessionList::Add(TKORVELSession* session) {
  std::lock_guard lock(Guard_);
  if (Sessions_.empty() && !Default_) {
    Default_ = session;
    session->IsDefault_ = true;
  }
  Sessions_.push_back(session);
}

void TKORVELSessionList::Remove(TKORVELSession* session) {
  std::lock_guard lock(Guard_);
  std::erase(Sessions_, session);
}

TKORVELSession* TKORVELSessionList::FindSession(const std::string& name) const {
  std::lock_guard lock(Guard_);
  if (name.empty()) return Default_;
  for (TKORVELSession* session : Sessions_)
    if (platform::SameText(session->SessionName(), name)) return session;
  return nullptr;
}

TKORVELSession& TKORVELSessionList::GetSession(const std::string& name) const {
  TKORVELSession* session = FindSession(name);
  if (!session) platform::RaiseDatabaseError(messages::InvalidSessionName, name);
  return *session;
}

void TKORVELSessionList::CloseAll() {
  for (;;) {
    TKORVELSession* last = nullptr;
    {
      std::lock_guard lock(Guard_);
      if (Sessions_.empty()) break;
      last = Sessions_.back();
    }
    // The default session finalises the engine: it must not go while others still use it.
    if (last == Default_) {
      std::lock_guard lock(Guard_);
      if (Sessions_.size() > 1) {
        std::erase(Sessions_, last);
        Sessions_.insert(Sessions_.begin(), last);
        continue;
      }
    }
    last->Free();
    std::lock_guard lock(Guard_);
    std::erase(Sessions_, last);  // a session that failed to remove itself is dropped all the same
  }
  Default_ = nullptr;
}

std::vector<TKORVELSession*> TKORVELSessionList::List() const {
  std::lock_guard lock(Guard_);
  return Sessions_;
}

int TKORVELSessionList::Count() const {
  std::lock_guard lock(Guard_);
  return static_cast<int>(Sessions_.size());
}

int TKORVELSessionList::TakeAutoNumber() {
  std::lock_guard lock(Guard_);
  auto free = std::find(AutoNumbers_.begin(), AutoNumbers_.end(), false);
  const int number = static_cast<int>(free - AutoNumbers_.begin());
  if (free == AutoNumbers_.end())
    AutoNumbers_.push_back(true);
  else
    *free = true;
  return number;
}

void TKORVELSessionList::ReleaseAutoNumber(int number) {
  std::lock_guard lock(Guard_);
  if (number >= 0 && static_cast<std::size_t>(number) < AutoNumbers_.size())
    AutoNumbers_[static_cast<std::size_t>(number)] = false;
}

TKORVELSessionList& Sessions() {
  std::lock_guard lock(ListCreation());
  auto& list = TheList();
  if (!list) list = new TKORVELSessionList();
  return *list;
}

void FinalizeSessions() {
  TKORVELSessionList* list = nullptr;
  {
    std::lock_guard lock(ListCreation());
    list = TheList();
  }
  if (!list) return;
  // Outside the creation lock: what the sessions do as they go may ask for the list.
  list->CloseAll();
  std::lock_guard lock(ListCreation());
  delete TheList();
  TheList() = nullptr;
}

}  // namespace korvel::components
