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

//! Attempts of a refused read slot, write range or write byte, and the pause after each.
inline constexpr int FileLockAttempts = 32767;
inline constexpr int FileLockPauseMs = 3;
//! Restarts of one search or cursor step after another program's change; past it the other
//! program is taken never to let the table settle, and the step fails with KORVEL_LOCKTIMEOUT.
inline constexpr int ChangeRestartLimit = 1000;

constexpr std::uint64_t RecordLockOffset(std::uint32_t record) { return FirstRecordLockOffset - record; }
constexpr std::uint64_t ReadSlotOffset(std::uint16_t slot) { return ReadSlotBase - slot; }

//! Pause and attempt counts of the file-level primitives; tests shorten them.
struct TFileLockTiming {
  int Attempts = FileLockAttempts;
  int PauseMs = FileLockPauseMs;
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
//! Up to FileLockAttempts attempts, pausing FileLockPauseMs after each refusal.
bool LockWriteByte(TFileHandler& dataFile);
bool UnlockWriteByte(TFileHandler& dataFile);

// Index and blob files.
//! A random slot (1 to 65535), drawn again after each refusal and pause.
bool LockReadSlot(TFileHandler& file, std::uint16_t& slot);
bool UnlockReadSlot(TFileHandler& file, std::uint16_t slot);
bool LockWriteRange(TFileHandler& file);
bool UnlockWriteRange(TFileHandler& file);

}  // namespace korvel::storage
