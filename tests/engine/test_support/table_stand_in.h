#pragma once
// Stand-ins of the shared table and of the cursor for tests (and benchmarks) that drive the
// file handlers without an open table: every answer is a public member the test sets.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/storage/session_settings.h"
#include "engine/storage/table_services.h"

namespace korvel::test_support {

class TTableStandIn final : public storage::TTableServices {
public:
  const std::string& TableName() const override { return Name; }
  const std::string& DatabaseName() const override { return Database; }
  const storage::TSessionSettings& Settings() const override { return SessionSettings; }
  std::string WorkDirectory() const override { return Work; }
  void MarkWritten() override {
    Written = true;
    ++WriteMarks;
  }
  bool WrittenSinceOpen() const override { return Written; }
  bool HoldsTransactionLock() const override { return TransactionLock; }
  bool HoldsWriteLock() const override { return WriteLock; }
  bool HasPrimaryIndex() const override { return PrimaryIndex; }
  bool IsEncrypted() const override { return Encrypted; }

  std::string Name = "Predmety";
  std::string Database = "DB";
  storage::TSessionSettings SessionSettings;
  //! Where sort runs go; only sorting asks.
  std::string Work;
  //! What WrittenSinceOpen answers; MarkWritten sets it and counts in WriteMarks.
  bool Written = false;
  int WriteMarks = 0;
  bool TransactionLock = false;
  bool WriteLock = false;
  bool PrimaryIndex = true;
  bool Encrypted = false;
};

class TCursorStandIn final : public storage::TCursorServices {
public:
  bool SynchroniseOnMiss() override {
    ++Misses;
    if (!ChangeOnEveryMiss) {
      if (ChangesToReport == 0) return false;
      --ChangesToReport;
    }
    // The real cursor's re-synchronisation drops the table's caches before it reports.
    if (DropCaches) DropCaches();
    return true;
  }
  std::int32_t ReadAheadEstimate(storage::TReadDirection /*direction*/) const override { return Estimate; }
  bool IsExclusive() const override { return Exclusive; }

  //! Every miss reports a change by another writer when set; otherwise the next
  //! ChangesToReport misses do, one each.
  bool ChangeOnEveryMiss = false;
  //! What a reported change drops, as the shared table drops the caches of its files; a test
  //! points it at the handlers it drives.
  std::function<void()> DropCaches;
  int ChangesToReport = 0;
  //! How many times SynchroniseOnMiss was called.
  int Misses = 0;
  std::int32_t Estimate = 1;
  bool Exclusive = false;
};

}  // namespace korvel::test_support
