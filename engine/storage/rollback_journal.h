#pragma once
// The rollback journal of a table: a side file beside the table's three files ("NAME.JNL")
// that keeps the bytes a write operation overwrites before it overwrites them, so that a
// program that dies in the middle of one leaves a table that the next program of ours can put
// back as the last whole operation left it. Other programs never read it; the table files keep
// their formats.
//
// Layout (little-endian), appended to as the operation writes:
//
// | Offset | Size | Field                                                               |
// |--------|------|---------------------------------------------------------------------|
// | 0      | 8    | JournalMagic                                                        |
// | 8      | 4    | salt: drawn anew for each operation                                 |
// | 12     | ...  | entries, each: kind (1), file (1), 0 (2), length (4), offset (8),  |
// |        |      | `length` bytes, CRC-32 of the salt, the entry's header and bytes (4)|
//
// Entry kinds: jeBytes, the `length` bytes that stood at `offset` of file `file` (0 data,
// 1 index, 2 blob) before the operation; jeSize, the file's size (in `offset`) before the
// operation first wrote to it; jeCommitRecord, last, only in a journal of a commit over several
// tables: the commit record's id (in `offset`) and its file name relative to the journal's
// directory (commit_record.h). An entry that is cut short or fails its check ends the journal:
// it was being written when the program died, so its overwrite had not begun.
//
// A hot journal is rolled back, unless it names a commit record that is gone: its commit went
// through, and the journal is only cleared. A journal without that entry (as every build
// before the record wrote them) is always rolled back.
//
// A journal is hot while it begins with its magic; the end of an operation overwrites the magic
// (the file keeps its size and its blocks, which costs less than cutting it), and the salt keeps
// entries of an earlier, longer operation behind the new ones from being taken for its own. It is written only by the holder of the
// table's write lock (or of the table opened exclusively) and emptied before that lock is
// released, so a hot journal found under any of the table's locks is a dead writer's.
// With durable writes each entry reaches the disk before the bytes it keeps are overwritten,
// and the table files reach it before the journal is emptied.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/file_handler.h"

namespace korvel::storage {

inline constexpr char JournalMagic[8] = {'K', 'R', 'V', 'J', 'R', 'N', 'L', '1'};
inline constexpr std::size_t JournalMagicSize = sizeof(JournalMagic);
inline constexpr std::size_t JournalHeaderSize = JournalMagicSize + 4;
inline constexpr std::size_t JournalEntryHeaderSize = 16;
inline constexpr std::size_t JournalEntryCheckSize = 4;
inline constexpr std::uint8_t jeBytes = 1;
inline constexpr std::uint8_t jeSize = 2;
inline constexpr std::uint8_t jeCommitRecord = 3;
inline constexpr std::uint8_t JournalFileCount = 3;
inline constexpr const char* JournalExtension = ".JNL";

//! The journal's name for a table whose data file is `dataFileName`: the data file's name as it
//! stands on disk with ".JNL" in place of its extension, so that every program, whatever letter
//! case it names the table in, finds the same journal.
std::string JournalFileNameFor(const std::string& dataFileName);

class TRollbackJournal {
public:
  TRollbackJournal() = default;
  ~TRollbackJournal();
  TRollbackJournal(const TRollbackJournal&) = delete;
  TRollbackJournal& operator=(const TRollbackJournal&) = delete;

  //! Names the journal (empty: no journal, for tables in memory and temporary ones).
  void Attach(const std::string& fileName);
  //! Closes the journal file; what this process wrote under it is forgotten, not undone.
  void Detach();
  //! Closes the journal file and, when it holds nothing and no other program has it open,
  //! deletes it, quietly. REQUIRES: the caller holds the table's write lock or has the table
  //! open exclusively, so that no writer is using it.
  void Remove();
  bool Enabled() const { return !FileName.empty(); }
  const std::string& Name() const { return FileName; }
  //! With durable writes each entry is flushed before its overwrite, and Commit flushes.
  void SetDurable(bool durable) { Durable = durable; }

  //! Something was kept since the last Commit.
  bool Active() const { return Active_; }
  //! A roll-back of this process's own operation failed: the journal file is still hot and
  //! must be rolled back before the table is used again.
  bool RollBackOwed() const { return RollBackOwed_; }

  //! The parts of [position, position + length) of file `fileNo` (a length of 0: everything from
  //! position on, a truncation) that the journal must keep before they are overwritten: what
  //! lay inside the file when the operation first wrote to it and was not kept yet.
  //! REQUIRES: `file` is under its access lock.
  //! `knownSize`: the file's size when the caller has it at hand (else below 0).
  std::vector<std::pair<std::int64_t, std::int64_t>> Needed(std::uint8_t fileNo, TAbstractFile& file,
                                                            std::int64_t position, std::int64_t length,
                                                            std::int64_t knownSize = -1);
  //! Writes what Needed noted (a file's size before its first write) when no Keep carried it.
  void WritePending();
  //! Appends `bytes` as they stood at `offset` of file `fileNo`; KORVEL_WRITEERR when the journal
  //! cannot be written (the overwrite must then not happen).
  void Keep(std::uint8_t fileNo, std::int64_t offset, const std::uint8_t* bytes, std::int64_t length);
  //! Keeps, in one write to the journal, the parts of `parts` (as Needed gave them) where the
  //! bytes a write puts at `offset` (`now`) differ from those it overwrites (`old`), and what
  //! Needed noted; the unchanged bytes stay unkept, for a later write that changes them.
  void KeepChanged(std::uint8_t fileNo, std::int64_t offset, const std::uint8_t* old, const std::uint8_t* now,
                   const std::vector<std::pair<std::int64_t, std::int64_t>>& parts);
  //! The operation's writes are all in the files (flushed, with durable writes): the journal is
  //! emptied. KORVEL_WRITEERR when it cannot be.
  void Commit();
  //! Names the commit record of the transaction that this operation belongs to, as the
  //! journal's last entry (flushed with durable writes): from now on the record decides whether
  //! the journal is rolled back. REQUIRES: Active(). KORVEL_WRITEERR when it cannot be written.
  //! A Commit that fails afterwards leaves the journal owed a roll-back (which then finds
  //! whether the commit stood), never open to further entries.
  void NameCommitRecord(const std::string& recordFileName, std::uint64_t id);

  // A write-out's journaled writes are held back and made together: the bytes they overwrite
  // are read (neighbouring ranges in one read) and kept by one write to the journal (one flush,
  // with durable writes) before the first of them is made. Any other transfer of a journaled
  // file makes the held-back writes first, so nobody reads around them.
  //! Starts holding back the writes of files under this journal.
  void BeginBatch();
  //! Keeps what the held-back writes overwrite, then makes them, in their order; the batch
  //! goes on. KORVEL_WRITEERR when the journal or a file cannot be written.
  void WriteBatch();
  //! Stops holding writes back; what is still held is dropped (a write-out that failed).
  void EndBatch();
  bool Batching() const { return Batching_; }
  bool HasHeldWrites() const { return !Held.empty(); }
  //! Holds back a write of `length` bytes at `position` of `handler`'s file (the bytes are
  //! copied); a batch grown past its bound is written at once.
  void Hold(TFileHandler& handler, std::int64_t position, const void* bytes, std::int64_t length);

  //! True when the journal file holds more than a header: a writer died in the middle of a
  //! write operation (or is still in one, for a caller who holds none of the table's locks).
  //! Kept open once found, so that the check is one read of an open file.
  bool IsHot();
  //! Puts back into `files` (by file number; null for a file the table does not have) what a
  //! hot journal kept, cuts each file to its size before the operation, flushes the files and
  //! empties the journal. False when there was nothing to roll back. KORVEL_WRITEERR when a
  //! file cannot be written (the journal stays hot). A journal that names a commit record
  //! which is gone is only emptied; one whose record is still there is rolled back, and the
  //! record goes once no journal it names is hot and naming it any more.
  bool RollBack(TFileHandler* const files[JournalFileCount]);

private:
  struct THeldWrite {
    TFileHandler* Handler;
    std::int64_t Offset;
    std::size_t Start;  // in HeldBytes
    std::int64_t Length;
    const std::uint8_t* Bytes;  // the caller's, for a write made at once; else in HeldBytes
  };

  //! Opens the journal file, creating it when missing.
  void OpenJournalFile();
  void Append(const std::vector<std::uint8_t>& bytes);
  bool HasMagic();
  //! Resets what is known of the operation (after a commit or a roll-back).
  void Forget();
  void RollBackHot(TFileHandler* const files[JournalFileCount]);
  void ReleaseBuffers();

  std::string FileName;
  bool Durable = false;
  bool Active_ = false;
  bool Batching_ = false;
  bool RollBackOwed_ = false;
  //! The operation's journal names a commit record: nothing more is appended to it.
  bool NamesRecord_ = false;
  std::int64_t End = 0;
  std::uint32_t Salt = 0;
  std::vector<std::uint8_t> Pending;
  std::vector<THeldWrite> Held;
  std::vector<std::uint8_t> HeldBytes;
  //! A batch's journal entries and the old bytes it reads, kept for the next batch.
  std::vector<std::uint8_t> EntryBytes, SpanBytes;
  TFileHandler File;
  //! Per file: its size when first written under this journal (below 0: not written yet) and
  //! the ranges kept, start -> end.
  std::int64_t OriginalSize[JournalFileCount] = {-1, -1, -1};
  std::map<std::int64_t, std::int64_t> Kept[JournalFileCount];
};

}  // namespace korvel::storage
