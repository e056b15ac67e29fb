#pragma once
// An engine session: the settings that govern locking, flushing and progress reporting, the
// table passwords the user has supplied, and the database directories in use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/session_settings.h"

namespace korvel::storage {

class TDataDirectory;

class TDataSession {
public:
  TDataSession();
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  //! PrivateDir when set, else the current directory at the time the session was created.
  std::string WorkDirectory() const;
  //! Empty clears it; otherwise trimmed and given a trailing separator.
  void SetPrivateDir(const std::string& path);
  const std::string& PrivateDir() const { return PrivateDir_; }
  const std::string& CurrentDirectory() const { return CurrentDirectory_; }
  //! 100 / ProgressSteps, or 100 when ProgressSteps is 0.
  int ProgressStepPercent() const;

  //! The directory object of the path ("Memory" databases without a path share the empty
  //! path); two names for one directory share one object and so one set of shared tables.
  TDataDirectory& OpenDirectory(const std::string& databaseName, const std::string& directoryPath);
  //! Destroys the directory when its last reference closes.
  void CloseDirectory(TDataDirectory& directory);
  const std::vector<std::unique_ptr<TDataDirectory>>& Directories() const { return Directories_; }

  //! Adds a non-empty password not yet listed (exact, case-sensitive).
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& password) const;

  TSessionSettings Settings;
  //! The remote half of a session is served by the remote client; a local session is false.
  bool Remote = false;

private:
  std::vector<std::unique_ptr<TDataDirectory>> Directories_;
  std::string CurrentDirectory_;
  std::string PrivateDir_;
  std::vector<std::string> Passwords;
};

//! Directory paths as the engine keeps them: trimmed, "\" as "/", with a trailing "/".
std::string WithTrailingSeparator(const std::string& path);

}  // namespace korvel::storage
