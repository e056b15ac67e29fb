#include "engine/storage/lock_regions.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <sys/random.h>

namespace korvel::storage {
namespace {

using TClock = std::chrono::steady_clock;

TClock::time_point Deadline() { return TClock::now() + FileLockTiming().Wait; }

bool LockWithWait(TFileHandler& file, std::uint64_t length, std::uint64_t offset) {
  // The first attempt alone costs no clock reading.
  return file.LockRegion(length, offset) || file.LockRegionUntil(length, offset, Deadline());
}

// From the system's pool: std::random_device probes the processor when it is made (about
// 40 us under a hypervisor), a tenth of a new process's first table open.
std::uint32_t SlotSeed() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed)) seed = std::random_device{}();
  return seed;
}

std::uint16_t DrawSlot() {
  thread_local std::minstd_rand random{SlotSeed()};
  auto slot = static_cast<std::uint16_t>(random() % 65536);
  return slot == 0 ? 1 : slot;
}

}  // namespace

TFileLockTiming& FileLockTiming() {
  static TFileLockTiming timing;
  return timing;
}

bool LockRecordByte(TFileHandler& dataFile, std::uint32_t record) {
  return dataFile.LockRegion(1, RecordLockOffset(record));
}

bool UnlockRecordByte(TFileHandler& dataFile, std::uint32_t record) {
  return dataFile.UnlockRegion(1, RecordLockOffset(record));
}

bool UnlockRecordBytes(TFileHandler& dataFile, std::span<const std::uint32_t> records) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(records.size());
  for (const std::uint32_t record : records) offsets.push_back(RecordLockOffset(record));
  return dataFile.UnlockRegions(offsets, 1);
}

bool LockWriteByte(TFileHandler& dataFile) { return LockWithWait(dataFile, 1, WriteByteOffset); }

bool UnlockWriteByte(TFileHandler& dataFile) { return dataFile.UnlockRegion(1, WriteByteOffset); }

bool LockReadSlot(TFileHandler& file, std::uint16_t& slot) {
  std::uint16_t drawn = DrawSlot();
  if (file.LockRegion(1, ReadSlotOffset(drawn))) {
    slot = drawn;
    return true;
  }
  // Refused by a writer's range or, once in 65535 draws, by another reader on the same slot.
  const TClock::time_point deadline = Deadline();
  for (;;) {
    drawn = DrawSlot();
    const TClock::time_point roundEnd = std::min(deadline, TClock::now() + SlotWaitRound);
    if (file.LockRegionUntil(1, ReadSlotOffset(drawn), roundEnd)) {
      slot = drawn;
      return true;
    }
    // Refused before the round ended: not a holder to wait for, but a failure.
    const TClock::time_point now = TClock::now();
    if (now < roundEnd || now >= deadline) return false;
  }
}

bool UnlockReadSlot(TFileHandler& file, std::uint16_t slot) { return file.UnlockRegion(1, ReadSlotOffset(slot)); }

bool LockWriteRange(TFileHandler& file) { return LockWithWait(file, WriteRangeLength, WriteRangeOffset); }

bool UnlockWriteRange(TFileHandler& file) { return file.UnlockRegion(WriteRangeLength, WriteRangeOffset); }

}  // namespace korvel::storage
