#pragma once
// The byte-range lock protocol between programs (and sessions) that share table files.
//
// The lock bytes lie just below 2^32, far beyond any data (a data file stops at 4,000,000,000
// bytes), and are never read or written; only their lock state matters. Moving any of them
// makes the files incompatible with every other program that shares them.
//
//   data file   4294967295            1      write byte: a writer for one write operation, a
//                                            transaction for its whole duration
//   data file   4294967294 - r        1      lock of record r (r from 1)
//   index file  4294967295 - s        1      read slot s, s from 1 to 65535
//   index file  4294901759            65536  write range: every read slot and the byte below
//   blob file   as the index file            used only when the table has blob fields
//
// A reader holds one read slot in the index file (and one in the blob file), so readers never
// wait for each other; a writer holds the write range, which can be had only when no slot is
// held and then keeps every reader out. Writers exclude each other through the write byte.

#include <chrono>
#include <cstdint>
#include <span>

#include "engine/storage/file_handler.h"

namespace korvel::storage {

inline constexpr std::uint64_t WriteByteOffset = 4294967295ull;
inline constexpr std::uint64_t FirstRecordLockOffset = 4294967294ull;  // minus the record number
inline constexpr std::uint64_t ReadSlotBase = 4294967295ull;           // minus the slot number
inline constexpr std::uint32_t ReadSlotCount = 65535;
inline constexpr std::uint64_t WriteRangeOffset = 4294901759ull;
inline constexpr std::uint64_t WriteRangeLength = 65536;

//! How long a refused read slot, write range or write byte is waited for: as long as the
//! 32767 attempts 3 milliseconds apart that the protocol's programs make. The wait itself wakes
//! as soon as the holder lets go (TAbstractFile::LockRegionUntil), so this is only its limit.
inline constexpr std::chrono::milliseconds FileLockWait{32767 * 3};
//! Restarts of one search or cursor step after another program's change; past it the other
//! program is taken never to let the table settle, and the step fails with KORVEL_LOCKTIMEOUT.
inline constexpr int ChangeRestartLimit = 1000;

constexpr std::uint64_t RecordLockOffset(std::uint32_t record) { return FirstRecordLockOffset - record; }
constexpr std::uint64_t ReadSlotOffset(std::uint16_t slot) { return ReadSlotBase - slot; }

//! The limit of the file-level primitives' waits; tests shorten it.
struct TFileLockTiming {
  std::chrono::milliseconds Wait = FileLockWait;
};
TFileLockTiming& FileLockTiming();

// Data file.
//! One attempt on record r's byte.
bool LockRecordByte(TFileHandler& dataFile, std::uint32_t record);
bool UnlockRecordByte(TFileHandler& dataFile, std::uint32_t record);
//! The bytes of several records, each run of them with no other lock of this process's file
//! between its members in one system call: other programs see them go as one release each.
//! False when one of them was not held; the others go all the same.
bool UnlockRecordBytes(TFileHandler& dataFile, std::span<const std::uint32_t> records);
//! Waits up to FileLockTiming().Wait while another holds it.
bool LockWriteByte(TFileHandler& dataFile);
bool UnlockWriteByte(TFileHandler& dataFile);

// Index and blob files.
//! A random slot (1 to 65535); a refused one is drawn again and then waited for, drawn anew
//! every SlotWaitRound while the wait lasts (a slot that another reader keeps for a long query
//! is not worth waiting for, a writer's range covers every slot).
bool LockReadSlot(TFileHandler& file, std::uint16_t& slot);
bool UnlockReadSlot(TFileHandler& file, std::uint16_t slot);
inline constexpr std::chrono::milliseconds SlotWaitRound{50};
//! Waits as LockWriteByte does.
bool LockWriteRange(TFileHandler& file);
bool UnlockWriteRange(TFileHandler& file);

}  // namespace korvel::storage
