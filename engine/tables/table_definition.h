#pragma once
// A table definition as the create and restructure operations receive it.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/storage/data_file.h"
#include "engine/values/text_settings.h"

namespace korvel::storage {

//! How the text index splits texts into words; stored with the text index. Each empty string
//! stands for the default.
struct TTextIndexSettings {
  //! Separated by blanks.
  std::string StopWords;
  //! The characters of each set.
  std::string SpaceChars;
  std::string IncludeChars;
  bool operator==(const TTextIndexSettings&) const = default;
};

//! The word rules a definition asks for, in the table's locale. Stop words longer than a word
//! can be are left out (no word ever equals them); character 0 is in neither set.
index::TTextSettings TextSettingsOf(const TTextIndexSettings& settings, index::TLanguageId language,
                                    index::TSortId sort);
//! The definition's form of word rules: a part equal to the default is empty.
TTextIndexSettings DescribeTextSettings(const index::TTextSettings& settings);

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
  TTextIndexSettings TextIndexSettings;
  //! Restructure only: the last auto-increment value to store, -1 to keep the table's.
  std::int32_t LastAutoInc = -1;
  //! Restructure only: keep no backup files of the old table.
  bool NoBackup = false;
};

}  // namespace korvel::storage
