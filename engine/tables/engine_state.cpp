#include "engine/tables/engine_state.h"

#include <memory>
#include <mutex>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_session.h"
#include "engine/storage/file_list.h"

namespace korvel::storage {
namespace {
std::unique_ptr<TDataSession>& DefaultSession() {
  static std::unique_ptr<TDataSession> session;
  return session;
}

// Start and end of the engine may come from any thread; the check and the creation are one step.
std::recursive_mutex& EngineStateLock() {
  static std::recursive_mutex lock;
  return lock;
}
}  // namespace

void InitializeEngine() {
  std::lock_guard guard(EngineStateLock());
  if (DefaultSession()) return;
  FileList();
  DefaultSession() = std::make_unique<TDataSession>();
}

void FinalizeEngine() {
  std::lock_guard guard(EngineStateLock());
  if (!DefaultSession()) return;
  DefaultSession().reset();
  DestroyFileList();
}

bool EngineInitialized() {
  std::lock_guard guard(EngineStateLock());
  return DefaultSession() != nullptr;
}

TDataSession& DefaultEngineSession() {
  std::lock_guard guard(EngineStateLock());
  if (!DefaultSession()) RaiseEngineError(KORVEL_NOTINITIALIZED);
  return *DefaultSession();
}

}  // namespace korvel::storage
