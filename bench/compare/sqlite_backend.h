#pragma once
// The workloads through SQLite's C API with prepared statements.

#include <memory>
#include <string>

#include "bench/compare/workload.h"

namespace korvel::compare {

struct TSqliteSettings {
  std::string JournalMode = "WAL";
  std::string Synchronous = "OFF";
  //! PRAGMA cache_size in KiB (written as its negative).
  std::int64_t CacheKiB = 64;
  std::uint32_t PageSize = 4096;
};

std::unique_ptr<TBackend> MakeSqliteBackend(const std::string& directory, const TSqliteSettings& settings);

}  // namespace korvel::compare
