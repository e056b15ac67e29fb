#include "engine/tables/engine_state.h"

#include <memory>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_session.h"
#include "engine/storage/file_list.h"

namespace korvel::storage {
namespace {
std::unique_ptr<TDataSession>& DefaultSession() {
  static std::unique_ptr<TDataSession> session;
  return session;
}
}  // namespace

void InitializeEngine() {
  if (DefaultSession()) return;
  FileList();
  DefaultSession() = std::make_unique<TDataSession>();
}

void FinalizeEngine() {
  if (!DefaultSession()) return;
  DefaultSession().reset();
  DestroyFileList();
}

bool EngineInitialized() { return DefaultSession() != nullptr; }

TDataSession& DefaultEngineSession() {
  if (!DefaultSession()) RaiseEngineError(KORVEL_NOTINITIALIZED);
  return *DefaultSession();
}

}  // namespace korvel::storage
