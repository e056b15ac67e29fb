#pragma once
// The workloads through SQLite's C API with prepared statements.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/compare/workload.h"

namespace korvel::compare {

//! What the program sets on every connection; an empty value is left at the library's own
//! default (no pragma is issued for it).
struct TSqliteSettings {
  std::optional<std::string> JournalMode;
  std::optional<std::string> Synchronous;
  //! PRAGMA cache_size in KiB (written as its negative).
  std::optional<std::int64_t> CacheKiB;
  std::optional<std::uint32_t> PageSize;
};

std::unique_ptr<TBackend> MakeSqliteBackend(const std::string& directory, const TSqliteSettings& settings,
                                            const std::string& name);

//! Creates a table in `directory` with `settings` and asks the library what it then uses:
//! "journal_mode=wal synchronous=OFF cache_size=-64 (64 KiB) page_size=4096 ...".
std::string EffectiveSqliteSettings(const std::string& directory, const TSqliteSettings& settings);

}  // namespace korvel::compare
