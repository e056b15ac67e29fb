#pragma once
// What the verbs that open tables share: closing the directory on every way out, opening an
// encrypted table, and engine messages for embedding in another error's detail.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {

//! Closes the directory when the verb's action leaves, by its return or by an error.
struct TCloseDirectory {
  storage::TDataSession& Session;
  storage::TDataDirectory& Directory;
  ~TCloseDirectory() { Session.CloseDirectory(Directory); }
};

//! The password is asked for once (KORVEL_PASSWORD or the terminal) and handed to the session
//! only; a wrong one makes the open fail with the engine's error.
inline void AskPasswordOnOpen(index::TDataCursor& cursor, storage::TDataSession& session, const std::string& table) {
  cursor.SetPasswordCallback([&cursor, &session, table, asked = false]() mutable {
    if (asked) return false;
    asked = true;
    const storage::TDataFileHeader& header = cursor.GetTable()->DataFile.Header();
    session.AddPassword(ReadTablePassword(table, CodePageOfTable(header.LocaleLanguage, header.LocaleSort)));
    return true;
  });
}

//! Opens the table read-only (asking for the password of an encrypted one), to be read in the
//! order of the named index, or in natural order without one.
inline void OpenForReading(index::TDataCursor& cursor, storage::TDataSession& session, const std::string& table,
                           const std::optional<std::string>& indexName) {
  cursor.SetTableName(table);
  cursor.SetReadOnly(true);
  AskPasswordOnOpen(cursor, session, table);
  cursor.Open();
  if (indexName)
    cursor.SwitchToIndex(*indexName);
  else
    cursor.SwitchToIndexNumber(index::NaturalOrder);
}

//! Limits the cursor to the records that pass a filter text written in UTF-8; the engine's
//! KORVEL_INVALIDFILTER (with the parser's message) for a text it refuses.
inline index::TFilterHandle ApplyFilter(index::TDataCursor& cursor, const std::string& text,
                                        const index::TFilterOptions& options = {}) {
  const std::string codePage = CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId());
  std::string converted;
  try {
    converted = FromUtf8(text, codePage);
  } catch (const std::runtime_error& error) {
    cursor.RaiseErrorWithText(KORVEL_INVALIDFILTER, std::string(error.what()) + " in filter expression");
  }
  const index::TFilterHandle handle = cursor.AddFilter(converted, options);
  cursor.ActivateFilter(handle);
  return handle;
}

//! The message of an engine error without its "KORVEL Engine Error # n " prefix.
inline std::string MessageText(const std::exception& error) {
  std::string text = error.what();
  if (text.rfind(EngineErrorPrefix, 0) == 0) {
    std::size_t at = std::string(EngineErrorPrefix).size();
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at < text.size() && text[at] == ' ') ++at;
    text.erase(0, at);
  }
  return text;
}

}  // namespace korvel::tools
