#pragma once
// Operations on a table as a whole: create, delete, rename, move to backups, empty, back up and
// restore the index file, the pieces of a restructure, and the swap by renames through which
// empty and restructure put new files in place of a table's. They are operations of the cursor
// that names the table; the cursor forwards to these functions with what they need to know of
// it (TMaintenanceCursor) and, for those that work on an open table, its shared table. Errors
// carry the cursor's table name and the directory's display name.
//
// Backup files: the table's files under its own name with ".DBK" (data), ".IBK" (index) and
// ".BBK" (blob).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/index_file.h"
#include "engine/tables/table_definition.h"

namespace korvel::storage {

class TDataDirectory;
class TDataTable;

inline constexpr const char* DataBackupExtension = ".DBK";
inline constexpr const char* IndexBackupExtension = ".IBK";
inline constexpr const char* BlobBackupExtension = ".BBK";

//! What the maintenance operations know of the cursor that names the table.
struct TMaintenanceCursor {
  std::string TableName;
  bool InMemory = false;
  bool Temporary = false;
  //! The cursor is marked (or opened) exclusive.
  bool Exclusive = false;
  bool ReadOnly = false;
  //! The cursor's shared table while the cursor is open; null when it is closed.
  TDataTable* Table = nullptr;
};

//! Validates the definition, refuses an existing table unless `overwrite` (KORVEL_TABLEEXISTS),
//! creates the files (a blob file only with blob fields), renumbers the fields to their
//! positions and closes the table, which writes everything out. The cursor must be marked
//! exclusive (KORVEL_NEEDEXCLACCESS) and not read-only (KORVEL_OSEACCES).
void CreateTable(TDataDirectory& directory, const TMaintenanceCursor& cursor, TTableDefinition definition,
                 bool overwrite);
//! Reads the header (a missing table reports the file layer's error), then deletes the files.
//! The cursor must be closed (KORVEL_TABLEOPEN).
void DeleteTable(TDataDirectory& directory, const TMaintenanceCursor& cursor);
//! Reads the header, then renames the files; an existing target is never replaced. Closed cursor.
void RenameTable(TDataDirectory& directory, const TMaintenanceCursor& cursor, const std::string& newName);
//! Renames the files to the backup extensions, replacing older backups. Closed cursor.
void RenameToBackup(TDataDirectory& directory, const TMaintenanceCursor& cursor);

//! Writes the index file out and copies it to ".IBK". Open exclusively and writable.
void BackupIndexFile(const TMaintenanceCursor& cursor);
//! Unless `keepCurrent`, puts the ".IBK" copy back (cached pages dropped, header re-read);
//! with `deleteBackup` removes the ".IBK" file when it exists. Open exclusively.
void RestoreIndexFile(const TMaintenanceCursor& cursor, bool keepCurrent, bool deleteBackup);
//! Replaces the table's files by empty ones with the same definition (fields, indexes,
//! locale, encryption, description, block size, versions; LastAutoInc starts again at 0),
//! built beside them under a work name and swapped in by renames (TTableFileSwap). Pending
//! changes are written out first; the caches are empty afterwards and the cursor
//! re-synchronises. A failure at any step leaves the table's files and records as they were.
//! Open exclusively and writable.
void EmptyTable(const TMaintenanceCursor& cursor);

// --- Swapping a table's files ----------------------------------------------------------------

//! A name in the directory `path` that none of a table's files or backups has yet.
std::string WorkTableName(const std::string& path, bool inMemory);
//! Deletes whatever files and backups the table `name` has in `path`, quietly: it runs to
//! clean up, after the failure or the success that is to be reported.
void RemoveTableFiles(const std::string& path, const std::string& name, bool inMemory);

//! Puts the files of a table built under a work name beside a table (in its directory, so that
//! every step is a rename on one file system) in place of the table's. Every rename is kept so
//! that a failure at any later step can put every file back; the table then is as it was.
//! The files of both tables must be closed while their names change.
class TTableFileSwap {
public:
  //! Errors carry `tableName` and `databaseName`.
  TTableFileSwap(std::string path, std::string tableName, std::string databaseName, std::string workName,
                 bool inMemory);
  //! The table's files step aside under the work name with the backup extensions and the work
  //! files take the table's names. On failure Undo, then the error is raised.
  void SwapIn();
  //! After SwapIn: the old files become the table's backups (`keepBackups`, older backups
  //! replaced) or are deleted (quietly: the new table is in place). A failure moving them to
  //! the backups undoes everything, then the error is raised.
  void Finish(bool keepBackups);
  //! Puts every file back where it was and removes the work files; false when a rename could
  //! not be undone, and then nothing is deleted (it might be the old table's only copy).
  bool Undo();

private:
  void Move(const std::string& from, const std::string& to);

  std::string Path;
  std::string TableName;
  std::string DatabaseName;
  std::string WorkName;
  bool InMemory;
  //! Every rename done, to be undone from the last.
  std::vector<std::pair<std::string, std::string>> Done;
};

// --- Restructure ---------------------------------------------------------------------------

//! Why a restructure loses data; the text is a field or index name, or empty.
enum TDataLossReason : std::uint8_t {
  dlWriteError = 0,     // a record could not be written
  dlKeyViolation = 1,   // text = index name
  dlValidation = 2,     // a required, minimum or maximum rule failed; text = field name
  dlNoCounterpart = 3,  // an old field has no new field; text = field name
  dlConversion = 4,     // a value cannot be converted; text = field name
};

//! May set `stopAsking` (no further calls; later losses pass silently) and clear
//! `continueOperation` (the restructure stops).
using TDataLossCallback =
    std::function<void(TDataLossReason reason, const std::string& text, bool& stopAsking, bool& continueOperation)>;
using TProgressCallback = std::function<void(int percent)>;

//! Hands each loss of one operation to the callback until it asks not to be asked again.
class TDataLossReporter {
public:
  explicit TDataLossReporter(TDataLossCallback callback) : Callback(std::move(callback)) {}
  //! False once the callback cleared the continue flag. Without a callback losses pass.
  bool Report(TDataLossReason reason, const std::string& text);
  bool StopAsking() const { return StopAsking_; }
  bool Stopped() const { return Stopped_; }

private:
  TDataLossCallback Callback;
  bool StopAsking_ = false;
  bool Stopped_ = false;
};

//! Reports done × 100 / total (truncated) whenever it grew by at least `stepPercent` since the
//! last report, and 100 at the end unless that was the last value reported.
class TProgressReporter {
public:
  TProgressReporter(int stepPercent, TProgressCallback callback)
      : StepPercent(stepPercent < 1 ? 1 : stepPercent), Callback(std::move(callback)) {}
  void Advance(std::uint32_t done, std::uint32_t total);
  void Finish();

private:
  int StepPercent;
  TProgressCallback Callback;
  int LastReported = 0;
};

enum TTableChange : std::uint8_t {
  tcPropertiesOnly,  // names, descriptions and table properties: stored in place
  tcIndexRebuild,    // the index file is rebuilt from the records
  tcFullRewrite,     // every record is copied into a new table
};

//! The index slots (0..32) whose trees a change of definition makes invalid: changed, added or
//! dropped indexes, the primary index when it comes or goes, the text index when its fields,
//! flags or settings change.
struct TIndexChanges {
  std::array<bool, index::IndexSlotCount> Slots{};
  bool Any() const;
};

//! Compares the indexes of the open table's definition with a validated new one. An index
//! field number that no new field has raises KORVEL_OUTOFRANGE.
TIndexChanges CompareIndexes(const TTableDefinition& current, const TTableDefinition& next,
                             const std::string& tableName, const std::string& databaseName);

//! The kind of change from the open table's definition to a validated new one. An index field
//! number that no new field has raises KORVEL_OUTOFRANGE.
TTableChange DecideTableChange(const TTableDefinition& current, const TTableDefinition& next,
                               const std::string& tableName, const std::string& databaseName);

//! A primary or secondary index definition whose key compression is none of the four page
//! layouts raises KORVEL_INVALIDIDXDESC: the index file would be unreadable ever after.
void ValidateIndexCompression(const TTableDefinition& definition, const std::string& tableName,
                              const std::string& databaseName);

//! The definition of an open table: fields, indexes (with the index file's field positions),
//! locale, encryption, description, block size, versions, LastAutoInc and the text-index
//! settings (read from the index file: KORVEL_INDEXCORRUPT when their chain is damaged).
TTableDefinition ReadTableDefinition(TDataTable& table);

//! Stores names, descriptions and properties of fields and indexes in place and the password,
//! description, user versions and LastAutoInc (-1 keeps the table's) of the table. REQUIRES:
//! `definition` validated, DecideTableChange gave tcPropertiesOnly or a rebuild completed.
void ApplyTableProperties(TDataTable& table, const TTableDefinition& definition);

//! Validates the definition, opens the table exclusively and decides the kind of change; a
//! change of descriptions and properties only is stored, the table closed and
//! tcPropertiesOnly returned. A change that needs an index rebuild or a full rewrite (record
//! inserts through a cursor) is not made here: the table is closed unchanged and that kind is
//! returned. The cursor must be closed (KORVEL_TABLEOPEN), marked exclusive
//! (KORVEL_NEEDEXCLACCESS) and not read-only (KORVEL_OSEACCES).
TTableChange AlterTableProperties(TDataDirectory& directory, const TMaintenanceCursor& cursor,
                                  TTableDefinition definition);

}  // namespace korvel::storage
