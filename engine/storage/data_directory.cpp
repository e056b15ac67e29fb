/*
 * Holds the session by reference, so the session must outlive the directory, and reads its Remote
 * flag afresh at every DisplayName call.
 */
#include "engine/storage/data_directory.h"

#include "engine/storage/data_session.h"

namespace korvel::storage {

TDataDirectory::TDataDirectory(TDataSession& session, std::string name, std::string path)
    : Session_(session), Name_(std::move(name)), Path_(std::move(path)) {}

TDataDirectory::~TDataDirectory() = default;

const std::string& TDataDirectory::DisplayName() const { return Session_.Remote ? Name_ : Path_; }

}  // namespace korvel::storage
