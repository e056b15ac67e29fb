#pragma once
// The commit record of a transaction over several tables: a small side file in the database
// directory ("<16 hex digits>.CMT", our own; other programs never read it) that names the
// rollback journal of every table the commit writes. Each of those journals names the record
// in its last entry (rollback_journal.h). The record's removal is the commit's point of no
// return: a journal that names a record which is gone belongs to a commit that went through
// and is only cleared; one that names a record still there is rolled back, and the last of
// them to be rolled back removes the record. The committer holds its record open exclusively
// while it lives, so that a record another program can open alone is a dead one's: one that
// no hot journal names any more (or that a program died while writing) is removed by the next
// roll-back in the directory.
//
// Layout (little-endian):
//
// | Offset | Size | Field                                                              |
// |--------|------|--------------------------------------------------------------------|
// | 0      | 8    | CommitRecordMagic                                                  |
// | 8      | 8    | the record's id (also its file name, in hex)                      |
// | 16     | 4    | number n of journals                                               |
// | 20     | ...  | n times: length (2), the journal's name relative to the record's  |
// |        |      | directory (or in full when it lies elsewhere)                      |
// | ...    | 4    | CRC-32 of everything before                                        |

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::storage {

class TFileHandler;

inline constexpr char CommitRecordMagic[8] = {'K', 'R', 'V', 'C', 'O', 'M', 'T', '1'};
inline constexpr const char* CommitRecordExtension = ".CMT";

//! `name` as seen from the directory of `beside`: the bare name when it lies there, else whole.
std::string NameRelativeTo(const std::string& beside, const std::string& name);
//! The full name of `name` (as NameRelativeTo gave it) for a file in the directory of `beside`.
std::string NameBeside(const std::string& beside, const std::string& name);

class TCommitRecord {
public:
  TCommitRecord();
  //! Discards a record that was written and neither removed nor kept.
  ~TCommitRecord();
  TCommitRecord(const TCommitRecord&) = delete;
  TCommitRecord& operator=(const TCommitRecord&) = delete;

  //! Writes a new record naming `journals` (full names) in the directory of the first; with
  //! `durable`, it and its directory entry are on the disk before this returns, so that no
  //! journal can name a record that a power loss takes back. KORVEL_WRITEERR (and no record
  //! left) when it cannot be written.
  void Write(const std::vector<std::string>& journals, bool durable);
  //! The commit point: the record goes (with `durable`, its directory flushed too). Raises
  //! when it cannot be unlinked; the commit then did not happen.
  void Remove(bool durable);
  //! After a commit that failed before its point: the record is left to the journals that name
  //! it, the last of whose roll-backs removes it.
  void Keep();
  //! After a commit that failed before its point and was rolled back whole: the record goes,
  //! quietly.
  void Discard();

  bool Written() const { return !FileName_.empty(); }
  std::uint64_t Id() const { return Id_; }
  const std::string& FileName() const { return FileName_; }

  //! True unless the record is gone (or another record stands under its name): the commit
  //! that wrote it did not reach its point. A record that exists but cannot be read counts as
  //! there.
  static bool Exists(const std::string& fileName, std::uint64_t id);
  //! Deletes the record, quietly.
  static void DiscardFile(const std::string& fileName);

  enum TState { rsLive, rsWhole, rsTorn };
  //! A record found in a directory: rsLive while its committer holds it (or it cannot be
  //! opened alone), else rsWhole with its id and journals (full names), or rsTorn when a
  //! program died while writing it.
  static TState Inspect(const std::string& fileName, std::uint64_t& id, std::vector<std::string>& journals);
  //! The full names of the records in the directory of `beside`.
  static std::vector<std::string> RecordsBeside(const std::string& beside);

private:
  void Close();

  std::uint64_t Id_ = 0;
  std::string FileName_;
  std::unique_ptr<TFileHandler> Handle;
};

}  // namespace korvel::storage
