#pragma once
// The checks a table definition passes before a table is created or restructured, in the
// order the engine makes them; nothing is changed on disk before they all pass.

#include <string>

#include "engine/tables/table_definition.h"

namespace korvel::storage {

//! Most fields of a table, secondary indexes a definition may name before the index checks,
//! and the smallest blob block.
inline constexpr std::size_t MaxDefinitionFields = 1024;
inline constexpr std::size_t MaxDefinitionSecondaryIndexes = 32;
inline constexpr std::uint32_t MinBlobBlockSize = 64;
//! The index name errors carry for the primary index, which has none.
inline constexpr const char* PrimaryIndexErrorName = "Primary";

//! Checks and completes `definition`: password, locale, field and index limits, block size,
//! the field rules of ValidateFieldDefinitions (offsets assigned), then each index in slot
//! order (names trimmed, field counts and key sizes computed, root, free list and auxiliary
//! page cleared; the primary index unnamed and unique; the text index's key size 68).
//! Raises KORVEL_INVALIDPASSWORD, KORVEL_CANNOTLOADLDDRV, KORVEL_FLDLIMIT, KORVEL_INDEXLIMIT,
//! KORVEL_BLOBLIMIT, the field errors, KORVEL_INVALIDINDEXNAME, KORVEL_INDEXEXISTS,
//! KORVEL_INVALIDIDXDESC, KORVEL_SEARCHCOLREQD or KORVEL_INVALIDKEY.
void ValidateTableDefinition(TTableDefinition& definition, const std::string& tableName,
                             const std::string& databaseName);

//! Gives every field its position (1 for the first) as FieldNo and turns the index field
//! numbers, which name FieldNo values, into those positions. REQUIRES: validated.
void RenumberFieldsToPositions(TTableDefinition& definition);

}  // namespace korvel::storage
