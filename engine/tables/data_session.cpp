/*
 * Keeps a session's working paths, passwords and open database directories. Paths are normalised
 * before they are stored or compared, so that differently written names of one directory can meet
 * in one shared object. OpenDirectory and CloseDirectory must be paired, as a reference count
 * decides how long that object lives.
 */
#include "engine/tables/data_session.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/tables/data_directory.h"
#include "engine/values/names.h"

namespace korvel::storage {

// "C:\data" becomes "C:/data/". An empty path stays empty and does not turn into the root "/".
std::string WithTrailingSeparator(const std::string& path) {
  std::string result = TrimBlanks(path);
  std::replace(result.begin(), result.end(), '\\', '/');
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

namespace {
std::string SystemTempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return WithTrailingSeparator(tmp && *tmp ? tmp : "/tmp");
}
}  // namespace

TDataSession::TDataSession() : PrivateDir_(SystemTempDirectory()) {
  // With the error code overload a failed lookup gives an empty path instead of an exception.
  std::error_code error;
  CurrentDirectory_ = WithTrailingSeparator(std::filesystem::current_path(error).string());
}

TDataSession::~TDataSession() {
  RemoveAllPasswords();
  // Cleared here, while the session's members still exist, because closing tables reach back to it
  // for settings.
  Directories_.clear();
}

std::string TDataSession::WorkDirectory() const { return PrivateDir_.empty() ? CurrentDirectory_ : PrivateDir_; }

void TDataSession::SetPrivateDir(const std::string& path) {
  std::string value = TrimBlanks(path).empty() ? std::string() : WithTrailingSeparator(path);
  if (value != PrivateDir_) PrivateDir_ = value;
}

int TDataSession::ProgressStepPercent() const {
  // Integer division: 30 steps give 3 percent, more than 100 steps give 0.
  return Settings.ProgressSteps == 0 ? 100 : 100 / Settings.ProgressSteps;
}

TDataDirectory& TDataSession::OpenDirectory(const std::string& databaseName, const std::string& directoryPath) {
  std::string path;
  // Only a "Memory" database may keep an empty path; others fall back to the current directory.
  if (SameText(TrimBlanks(databaseName), "Memory"))
    path = TrimBlanks(directoryPath).empty() ? std::string() : WithTrailingSeparator(directoryPath);
  else
    path = TrimBlanks(directoryPath).empty() ? CurrentDirectory_ : WithTrailingSeparator(directoryPath);

  for (auto& directory : Directories_) {
    // The path alone decides: a later databaseName for the same path is ignored and the first one
    // stays.
    if (SameText(directory->Path(), path)) {
      ++directory->ReferenceCount;
      return *directory;
    }
  }
  Directories_.push_back(std::make_unique<TDataDirectory>(*this, databaseName, path));
  Directories_.back()->ReferenceCount = 1;
  return *Directories_.back();
}

void TDataSession::CloseDirectory(TDataDirectory& directory) {
  auto found = std::find_if(Directories_.begin(), Directories_.end(),
                            [&](const auto& entry) { return entry.get() == &directory; });
  if (found == Directories_.end()) return;
  // Erasing destroys the directory with its tables, so the caller's reference is invalid after the
  // last close.
  if ((*found)->ReferenceCount > 0 && --(*found)->ReferenceCount == 0) Directories_.erase(found);
}

void TDataSession::AddPassword(const std::string& password) {
  if (password.empty() || HasPassword(password)) return;
  Passwords.push_back(password);
}

void TDataSession::RemovePassword(const std::string& password) {
  auto found = std::find(Passwords.begin(), Passwords.end(), password);
  if (found != Passwords.end()) Passwords.erase(found);
}

void TDataSession::RemoveAllPasswords() {
  // Passwords are secrets: overwrite them before the memory goes back to the allocator.
  for (auto& password : Passwords) std::fill(password.begin(), password.end(), '\0');
  Passwords.clear();
}

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(Passwords.begin(), Passwords.end(), password) != Passwords.end();
}

}  // namespace korvel::storage
