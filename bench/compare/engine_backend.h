#pragma once
// The workloads through the engine's cursor.

#include <memory>
#include <string>

#include "bench/compare/workload.h"
#include "engine/api/session.h"

namespace korvel::compare {

std::unique_ptr<TBackend> MakeEngineBackend(const std::string& directory, const storage::TSessionSettings& settings,
                                            const std::string& name);

}  // namespace korvel::compare
