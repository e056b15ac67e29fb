#pragma once
// A database in use: one per directory per session, shared by every database that names the
// same directory. It owns the shared open tables and keeps the transaction of the directory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::storage {

class TDataSession;
class TDataTable;

class TDataDirectory {
public:
  TDataDirectory(TDataSession& session, std::string name, std::string path);
  ~TDataDirectory();
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession& Session() const { return Session_; }
  const std::string& Name() const { return Name_; }
  //! Directory path with a trailing separator; empty for an in-memory database without one.
  const std::string& Path() const { return Path_; }
  //! What engine errors carry as the database: the path (a remote session: the name).
  const std::string& DisplayName() const;

  std::int16_t ReferenceCount = 0;
  bool InTransaction = false;
  std::uint32_t RemoteHandle = 0;

private:
  TDataSession& Session_;
  std::string Name_;
  std::string Path_;
};

}  // namespace korvel::storage
