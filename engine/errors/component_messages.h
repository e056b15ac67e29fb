/*
 * Keeps the wording of these errors in one place, as printf-style constants that cost nothing to
 * build at startup. Each text has at most one %s, for the name of the object concerned, and
 * whoever raises it must pass exactly one string for that placeholder and none for a text without
 * it. No engine error code belongs to them, so they bypass the code-to-text table that engine
 * errors use.
 */
#pragma once
// Texts the dataset components raise as the platform's database error for their own misuse.

namespace korvel::messages {

inline constexpr const char* FieldReadOnly = "Field %s cannot be modified.";
inline constexpr const char* NotIndexField = "Field %s is not in the current index.";
inline constexpr const char* CircularDataLink = "Circular data links are not allowed.";
inline constexpr const char* FieldIndexError = "Field index out of range.";
inline constexpr const char* IndexFieldMissing = "Cannot access index field %s.";
// With a database called Sales this reads "Database Sales already has an active transaction."
inline constexpr const char* ActiveTransaction = "Database %s already has an active transaction.";
inline constexpr const char* NoActiveTransaction = "Database %s has no active transaction.";
inline constexpr const char* NoTableName = "Missing table name.";
inline constexpr const char* DuplicateDatabaseName = "Database name %s already exists.";
inline constexpr const char* DuplicateSessionName = "Session name %s already exists.";
inline constexpr const char* InvalidSessionName = "Session name %s is not valid.";
// Takes no argument, since an absent name leaves nothing to show; the text for an invalid name
// quotes it.
inline constexpr const char* DatabaseNameMissing = "Database name is missing.";
inline constexpr const char* InvalidDatabaseName = "Database name %s is not valid.";
inline constexpr const char* SessionNameMissing = "Session name is missing.";
inline constexpr const char* DatabaseOpen = "Cannot perform this operation on an open database.";
inline constexpr const char* DatabaseClosed = "Cannot perform this operation on a closed database.";
inline constexpr const char* SessionActive = "Cannot perform this operation on an active session.";
inline constexpr const char* AutoSessionActive = "Cannot perform this operation on the active auto-session.";
inline constexpr const char* AutoSessionExclusive = "The active auto-session can be the only active session.";
inline constexpr const char* AutoSessionExists = "This auto-session already exists.";
inline constexpr const char* HandleError = "Error creating table handle.";
inline constexpr const char* NoSQLStatement = "No SQL statement available";
// The quotes are part of the text, so the bare name is passed: Id gives "No value for parameter
// 'Id'".
inline constexpr const char* NoParameterValue = "No value for parameter '%s'";
inline constexpr const char* NotEditing = "Table is not in edit or insert mode.";

}  // namespace korvel::messages
