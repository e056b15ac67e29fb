#pragma once
// The deep check of one table: whether every index agrees with the records, whether each
// tree's links, separators and subtree counts hold, and whether the free-slot chain, the
// free-page lists and the blob chains are sound. It reads the three files under the table's
// read lock, so another program's write cannot tear it, and writes nothing.
//
// It reads the files themselves, not the table's caches: changes this process has not yet
// written out are not seen. One pass over the record slots, one walk over each tree and over
// each chain; blocks and pages are told apart by one owner mark each, so the check stays
// linear in the size of the table.
//
// The word index (slot 32) is checked word by word: every word of a record's text-indexed
// fields (by the table's stored word rules) must have its entry, and every entry must be such a
// word. A memo whose chain is broken is left out of that comparison.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::storage {
class TDataDirectory;
class TDataTable;
}  // namespace korvel::storage

namespace korvel::index {

//! What a finding is about.
enum class TCheckArea : std::uint8_t {
  caFiles,       // a file of the table is missing, or a header fails its open checks
  caRecords,     // the record slots of the data file
  caFreeSlots,   // the free-slot chain of the data file
  caIndex,       // one index tree (Slot, IndexName)
  caRecordCount, // the live-record count of the index file header
  caFreePages,   // the free-page list of one index slot (Slot, IndexName)
  caAuxiliary,   // the auxiliary page chain of one index slot (Slot, IndexName)
  caFreeBlocks,  // the free-block chain of the blob file
  caBlobChain,   // the blob of one record's field (RecordNo, FieldNo)
};

//! One thing found wrong. The numbers are 0 where they do not apply.
struct TCheckFinding {
  TCheckArea Area = TCheckArea::caFiles;
  std::uint8_t Slot = 0;
  std::string IndexName{};
  std::int32_t RecordNo = 0;
  std::uint16_t FieldNo = 0;
  std::string FieldName{};
  std::uint32_t PageNo = 0;
  std::int32_t BlockNo = 0;
  //! What is wrong, in words.
  std::string Text{};
};

struct TTableCheckReport {
  //! Findings beyond this many are only counted.
  static constexpr std::size_t MaxFindings = 1000;

  std::string TableName;
  std::vector<TCheckFinding> Findings;
  std::uint64_t UnlistedFindings = 0;
  //! What the check could not look at, in words.
  std::vector<std::string> Notes;

  std::int32_t RecordSlots = 0;
  std::int32_t LiveRecords = 0;
  std::uint32_t IndexesChecked = 0;
  std::uint64_t IndexEntries = 0;
  std::uint64_t IndexPages = 0;
  std::uint64_t BlobChains = 0;
  std::uint64_t BlobBlocks = 0;

  bool Passed() const { return Findings.empty() && UnlistedFindings == 0; }
  std::uint64_t FindingCount() const { return Findings.size() + UnlistedFindings; }
};

//! Checks a table that is open in this process (shared or exclusive), under its read lock.
TTableCheckReport CheckOpenTable(storage::TDataTable& table);

//! Opens the table shared, checks it and closes it. A missing index or blob file is a finding
//! (it is not recreated, as an open would). An encrypted table needs its password among the
//! session's passwords, else KORVEL_INVALIDPASSWORD; other open failures raise as an open does.
TTableCheckReport CheckTable(storage::TDataDirectory& directory, const std::string& tableName);

//! The finding as one line: where, then what ("index ByName: record 7: ...").
std::string DescribeFinding(const TCheckFinding& finding);

}  // namespace korvel::index
