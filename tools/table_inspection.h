#pragma once
// The three files of one table opened for looking only: shared, nothing written, and read
// under the table's read lock once that is asked for.

#include <memory>
#include <string>

#include "engine/api/table_check.h"

namespace korvel::tools {

class TInspectedTable;

struct TInspection {
  //! Opens the data file (its open checks run) and, when they exist, the index and blob files.
  explicit TInspection(const std::string& dataFileName);
  ~TInspection();

  //! The open checks of all three files: data file, index file against the fields, blob file
  //! (KORVEL_OSENOENT when a table with blob fields has none).
  void Verify();

  //! Takes the table's read lock (a read slot in the index and blob files, as every reader
  //! does), so that no writer is part way through, and reads the headers again under it.
  //! Held until destruction. KORVEL_LOCKTIMEOUT when a writer never lets go.
  void LockForReading();

  storage::TDataFile Data;
  std::unique_ptr<TInspectedTable> Services;
  std::unique_ptr<TInspectedTable> BlobServices;
  std::unique_ptr<index::TIndexFile> Index;
  std::unique_ptr<storage::TBlobFile> Blob;

private:
  std::uint16_t IndexSlot = 0;
  std::uint16_t BlobSlot = 0;
};

//! The data file named by FILE or by DIR and TABLE, with ".DAT" ensured.
std::string DataFileOf(const std::vector<std::string>& where);

}  // namespace korvel::tools
