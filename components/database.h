#pragma once
// TKORVELDatabase: names a database (a directory of table files, the in-memory database, or a
// database on a server) and connects to it by opening an engine directory in its session's
// engine session. Datasets find it by name through their session (OpenDatabase), register
// while they are open (AddDataSet / RemoveDataSet) and open their cursors in DirectoryHandle().
// Disconnecting closes them, last first. Transactions run on the whole directory.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/session.h"
#include "platform/core/component.h"

namespace korvel::platform {
class TDataSet;
}  // namespace korvel::platform

namespace korvel::components {

class TKORVELSession;
class TKORVELDatabase;

using TDatabaseNotifyEvent = std::function<void(TKORVELDatabase& sender)>;

class TKORVELDatabase : public platform::TComponent {
public:
  //! Binds to owner when it is a session component, else to the default session.
  explicit TKORVELDatabase(platform::TComponent* owner = nullptr);
  ~TKORVELDatabase() override;

  virtual void Commit(bool forceFlush);
  virtual void Rollback();
  virtual void StartTransaction();

  // Published properties, in their order.
  std::string EngineVersion() const;
  //! Read-only: writing has no effect.
  void SetEngineVersion(const std::string&) {}
  bool Connected() const { return Directory_ != nullptr; }
  void SetConnected(bool connected);
  const std::string& DatabaseName() const { return DatabaseName_; }
  //! "/" is stored as "\"; a name with ":" or "\" is a path, which only a temporary database
  //! may have ("Database name %s is not valid.").
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return DirectoryPath_; }
  void SetDirectory(const std::string& path);
  const std::string& RemoteDatabase() const { return RemoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  bool HandleShared() const { return HandleShared_; }
  void SetHandleShared(bool on) { HandleShared_ = on; }
  bool KeepConnection() const { return KeepConnection_; }
  //! Turning it off while no dataset holds the database disconnects it.
  void SetKeepConnection(bool on);
  const std::string& SessionName() const { return SessionName_; }
  void SetSessionName(const std::string& name);
  TDatabaseNotifyEvent BeforeConnect;

  static const std::vector<std::string>& PublishedProperties();

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  //! Whether the directory is in a transaction (false when disconnected).
  bool InTransaction() const;

  //! The engine directory while connected, else null. Use it only inside the session's lock.
  storage::TDataDirectory* DirectoryHandle() const { return Directory_; }
  //! The bound session; binds (without raising) when none is bound yet. Null when no session
  //! of SessionName exists.
  TKORVELSession* Session();
  bool IsTemporary() const { return Temporary_; }
  //! Connected through another database's directory (HandleShared).
  bool IsAttached() const { return Attached_; }
  //! Datasets holding the database through their session's OpenDatabase.
  int ReferenceCount() const { return ReferenceCount_; }

  // The datasets currently using the database (a dataset adds itself when it opens and
  // removes itself when it closes).
  void AddDataSet(platform::TDataSet* dataSet);
  void RemoveDataSet(platform::TDataSet* dataSet);
  int DataSetCount() const { return static_cast<int>(DataSets_.size()); }
  platform::TDataSet* DataSets(int index) const { return DataSets_[static_cast<std::size_t>(index)]; }

  //! Finds the session of SessionName and registers with it (a dataset uses it to repair a
  //! form loaded out of order); then the name check, which clears DatabaseName when it fails.
  //! `raise`: a missing session raises "Session name %s is not valid.", and the session is
  //! activated.
  void BindSession(bool raise);

  void Loaded() override;

protected:
  void BeforeDestruction() override;

private:
  friend class TKORVELSession;

  void Connect();
  void Disconnect();
  void CheckName(const std::string& name);
  void CheckInactive() const;
  void CheckActive() const;
  //! The bound session is being destroyed.
  void SessionDestroyed(TKORVELSession* session);

  std::string DatabaseName_;
  std::string DirectoryPath_;
  std::string RemoteDatabase_;
  bool HandleShared_ = false;
  bool KeepConnection_ = true;
  std::string SessionName_;

  std::vector<platform::TDataSet*> DataSets_;
  bool Temporary_ = false;
  bool StreamedConnected_ = false;
  bool Attached_ = false;
  bool Disconnecting_ = false;
  int ReferenceCount_ = 0;
  storage::TDataDirectory* Directory_ = nullptr;
  TKORVELSession* Session_ = nullptr;
};

}  // namespace korvel::components
