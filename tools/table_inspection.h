#pragma once
// The three files of one table opened for looking only: shared, without locks, nothing written.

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

  storage::TDataFile Data;
  std::unique_ptr<TInspectedTable> Services;
  std::unique_ptr<TInspectedTable> BlobServices;
  std::unique_ptr<index::TIndexFile> Index;
  std::unique_ptr<storage::TBlobFile> Blob;
};

//! The data file named by FILE or by DIR and TABLE, with ".DAT" ensured.
std::string DataFileOf(const std::vector<std::string>& where);

}  // namespace korvel::tools
