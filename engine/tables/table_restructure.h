#pragma once
// Restructuring a table while keeping its records: AlterTable decides the kind of change
// (table_maintenance.h DecideTableChange) and makes it.
//
// Full rewrite: a new table is created under a unique name beside the old one (in its own
// directory, so that moving it in is a rename on one file system), every live record of the
// old table is copied into it through a cursor (values converted by ConvertFieldValue, blobs
// copied by content), and the new files replace the old ones, which are kept as ".DBK",
// ".IBK" and ".BBK" unless the table is in memory or NoBackup is set. The old files are
// renamed only once the new ones are complete; a failure at any step puts every file back and
// removes the work files, so the old table stays as it was.
//
// Index rebuild: the index file is copied to ".IBK", the changed descriptors are stored and
// every live record is keyed into the changed indexes; records that violate a new unique
// index are deleted once the rebuild has gone through. A stopped or failed rebuild puts the
// copy back, so the table is as it was.
//
// Either way the data-loss callback hears of every value or record that does not survive,
// and clearing its continue flag stops the restructure with the table untouched. A failure of
// the file layer itself (a read or write error, a file operation refused) is no record's loss:
// it ends the restructure as a failure.

#include <string>

#include "engine/tables/data_cursor.h"
#include "engine/tables/table_maintenance.h"
#include "engine/values/field_conversion.h"

namespace korvel::index {

struct TAlterTableOptions {
  storage::TDataLossCallback DataLoss;
  storage::TProgressCallback Progress;
  //! Asked when the session lacks the old table's password (TDataCursor::SetPasswordCallback).
  TDataCursor::TPasswordCallback Password;
  //! How text and number values convert in a full rewrite.
  storage::TValueConversionOptions Conversion;
  //! Builds the text keys of a record when the text index is re-indexed; none: the text index
  //! is defined but left without keys, as record changes leave it.
  TTextKeySource* TextKeys = nullptr;
};

struct TAlterTableResult {
  storage::TTableChange Change = storage::tcPropertiesOnly;
  //! False when the data-loss callback stopped the restructure; the table is then unchanged.
  bool Completed = true;
};

//! Restructures the table the cursor names to `definition` (validated here). The cursor must
//! be closed (KORVEL_TABLEOPEN), marked exclusive (KORVEL_NEEDEXCLACCESS) and not read-only
//! (KORVEL_OSEACCES); an encrypted table opens only with its password in the session.
TAlterTableResult AlterTable(storage::TDataDirectory& directory, const storage::TMaintenanceCursor& cursor,
                             storage::TTableDefinition definition, const TAlterTableOptions& options = {});
//! The same for a table on disk, opened exclusively.
TAlterTableResult AlterTable(storage::TDataDirectory& directory, const std::string& tableName,
                             storage::TTableDefinition definition, const TAlterTableOptions& options = {});

}  // namespace korvel::index
