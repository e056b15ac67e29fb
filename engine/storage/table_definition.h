#pragma once
// A table definition as the create and restructure operations receive it.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/storage/data_file.h"

namespace korvel::storage {

struct TTableDefinition {
  //! Fields (validated, offsets assigned), locale, encryption, description, block size and
  //! user versions of the data file.
  TDataFileCreateRequest Data;
  //! The primary index (slot 0); ignored when NoPrimaryKey is set.
  index::TIndexDescriptor PrimaryIndex;
  bool NoPrimaryKey = false;
  //! Up to 30 secondary indexes, in slot order.
  std::vector<index::TIndexDescriptor> SecondaryIndexes;
  //! The text index (slot 32): its fields and flags; no fields means no text index.
  index::TIndexDescriptor TextIndex;
};

}  // namespace korvel::storage
