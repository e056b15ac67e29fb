/*
 * Holds plain per-session values, each with a default, so a fresh TSessionSettings is usable
 * without further setup. The storage code gets them by const reference through
 * TTableServices::Settings(); nothing here checks their ranges.
 */
#pragma once
// Settings of an engine session that the storage layer reads.

#include <cstdint>
#include <string>

namespace korvel::storage {

enum TLockProtocol : std::uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

struct TSessionSettings {
  std::uint16_t ProgressSteps = 20;
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;
  std::uint8_t LockRetryCount = 15;
  std::uint16_t LockWaitTime = 100;  // milliseconds
  TLockProtocol LockProtocol = lpPessimistic;
  std::uint32_t MaxRecordBufferBytes = 16384;
  std::uint32_t MaxRecordBufferCount = 8192;
  std::uint32_t MaxIndexBufferBytes = 16384;
  std::uint32_t MaxBlobBufferBytes = 32768;
  std::uint32_t MaxBlobBufferCount = 8192;
};

}  // namespace korvel::storage
