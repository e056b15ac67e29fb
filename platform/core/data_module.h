#pragma once
// A data module: a component whose constructor builds its components while loading.

#include <functional>

#include "platform/core/component.h"

namespace korvel::platform {

class TDataModule : public TComponent {
public:
  explicit TDataModule(TComponent* owner = nullptr) : TComponent(owner) {}

protected:
  //! Runs build in the loading state (components it creates with this module as owner only
  //! remember settings that would act), then the loaded notification in creation order.
  //! If build or a Loaded throws, the exception propagates after loading has ended.
  void Load(const std::function<void()>& build);
};

}  // namespace korvel::platform
