#include "platform/core/data_module.h"

namespace korvel::platform {

void TDataModule::Load(const std::function<void()>& build) {
  BeginLoading(*this);
  try {
    build();
  } catch (...) {
    // The half-built module must not keep its components waiting for a Loaded that never
    // comes; they only end the loading state.
    for (int i = 0; i < ComponentCount(); ++i)
      if (Components(i)->IsLoading()) Components(i)->TComponent::Loaded();
    TComponent::Loaded();
    throw;
  }
  EndLoading(*this);
}

}  // namespace korvel::platform
