#pragma once
// A database in use: one per directory per session, shared by every database that names the
// same directory. It owns the shared open tables and keeps the transaction of the directory.
// Table operations return a status: 0, or a negated engine code that the caller raises with
// its table name and DisplayName.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::storage {

class TDataSession;
class TDataTable;
struct TTableDefinition;

struct TOpenTableRequest {
  bool InMemory = false;
  bool Exclusive = false;
  //! A cursor cloned from one that already holds the table.
  bool IsClone = false;
  bool Temporary = false;
  //! A cursor the SQL engine opened to read a source table.
  bool SqlSource = false;
  //! A cursor that is the result of a query.
  bool QueryResult = false;
};

class TDataDirectory {
public:
  TDataDirectory(TDataSession& session, std::string name, std::string path);
  //! Rolls back an active transaction, then closes and destroys every table.
  ~TDataDirectory();
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession& Session() const { return Session_; }
  const std::string& Name() const { return Name_; }
  //! Directory path with a trailing separator; empty for an in-memory database without one.
  const std::string& Path() const { return Path_; }
  //! What engine errors carry as the database: the path (a remote session: the name).
  const std::string& DisplayName() const;

  //! The shared table of the name (opened once per directory); -KORVEL_OSEACCES when an
  //! exclusive use conflicts with the table's other cursors.
  std::int16_t OpenTable(const std::string& name, const TOpenTableRequest& request, TDataTable*& table);
  std::int16_t CloseTable(TDataTable* table, bool discardTemporary, bool sqlSource, bool queryResult);
  //! Creates the table's files and returns it open exclusively (OpenCount 1).
  std::int16_t CreateTable(const std::string& name, bool inMemory, bool temporary,
                           const TTableDefinition& definition, TDataTable*& table);
  std::int16_t DeleteTable(const std::string& name, bool inMemory);
  std::int16_t RenameTable(const std::string& name, const std::string& newName, bool toBackup, bool inMemory);
  bool TableExists(const std::string& fileName, bool inMemory) const;
  //! The first name "<5 digits of the thread id><n>.DAT" that no table of the kind has.
  std::string UniqueTableName(bool inMemory) const;

  //! Every table joins; one that cannot take its transaction lock rolls all back and raises.
  void StartTransaction();
  //! Writes every table's changes, all of them or none, against a failure and against a
  //! program that dies on the way; the transaction ends (when asked) even if writing fails.
  //! A write lock refused (KORVEL_LOCKTIMEOUT) leaves the transaction as it was, to be
  //! committed again or rolled back; any other failure leaves every table as Rollback does: its
  //! changes discarded, its write lock given back.
  void Commit(bool endTransaction, bool forceFlush);
  void Rollback();

  const std::vector<std::unique_ptr<TDataTable>>& Tables() const { return Tables_; }

  std::int16_t ReferenceCount = 0;
  bool InTransaction = false;
  std::uint32_t RemoteHandle = 0;

private:
  TDataTable* FindTable(const std::string& name, bool inMemory) const;
  void RemoveTable(TDataTable* table);
  //! Destroys every table that no cursor holds any more.
  void CloseIdleTables();

  TDataSession& Session_;
  std::string Name_;
  std::string Path_;
  std::vector<std::unique_ptr<TDataTable>> Tables_;
};

//! A table name as the registry keeps it: trimmed, without a ".DAT" extension.
std::string TableBaseName(const std::string& name);

}  // namespace korvel::storage
