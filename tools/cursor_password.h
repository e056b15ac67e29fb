#pragma once
// Lets a tool's cursor open an encrypted table: the password is asked for once (from
// KORVEL_PASSWORD or the terminal, see table_password.h) and handed to the session only.

#include <string>

#include "engine/index/data_cursor.h"
#include "engine/storage/data_session.h"
#include "tools/table_password.h"

namespace korvel::tools {

inline void AskPasswordOnOpen(index::TDataCursor& cursor, storage::TDataSession& session, const std::string& table) {
  cursor.SetPasswordCallback([&session, table, asked = false]() mutable {
    // A wrong password is not asked for again: the open fails with the engine's error.
    if (asked) return false;
    asked = true;
    session.AddPassword(ReadTablePassword(table));
    return true;
  });
}

}  // namespace korvel::tools
