#include "engine/tables/data_directory.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/commit_record.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_maintenance.h"
#include "engine/storage/file_list.h"
#include "engine/storage/physical_file.h"
#include "engine/values/names.h"

namespace korvel::storage {
namespace {

std::int16_t Status(TEngineErrorCode code) { return static_cast<std::int16_t>(-static_cast<int>(code)); }

bool CountsAsUserCursor(bool sqlSource, bool queryResult) { return sqlSource == queryResult; }

// Another program's open of a table (or another session's in this process) shows only in the
// files' share locks: a whole-table operation first opens every file of the table exclusively
// at once, and refuses with the open's sharing violation, changing nothing. A claim of files
// on disk is held until the operation is done with them (it unlinks or renames them under its
// hold), so that no open slips in between; the files' opens look again, once their lock is
// theirs, that the name still names the file they opened.
class TTableClaim {
public:
  //! 0, or the negated code of the refusal (nothing is held then).
  std::int16_t Take(const std::string& base, bool inMemory) {
    // A swap of the table's files in progress holds the table as an exclusive open does; one a
    // dead program left is finished first, so that the operation finds the table whole.
    if (!inMemory) {
      try {
        const std::size_t slash = base.find_last_of("/\\");
        const std::string path = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
        RecoverTableSwap(path, base.substr(path.size()), {});
      } catch (const EKORVELEngineError& error) {
        return static_cast<std::int16_t>(-std::int32_t(error.ErrorCode()));
      }
    }
    std::int64_t refused = 0;
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
      const std::string name = base + extension;
      if (!FileList().FileExists(name, inMemory)) continue;
      if (inMemory) {
        // Only this process sees a table in memory: its registry is the whole check.
        bool readOnly = false, readOnlyAttribute = false;
        TAbstractFile* file = nullptr;
        refused = FileList().OpenFile(name, true, false, true, readOnly, readOnlyAttribute, file);
        if (refused < 0) break;
        FileList().CloseFile(file, true, static_cast<std::uint32_t>(refused));
        refused = 0;
        continue;
      }
      // Outside the registry, so that the operation's own unlink or rename is not refused for
      // it; its descriptor's locks still meet every open of the file, this process's included.
      auto file = std::make_unique<TPhysicalFile>(name);
      file->Exclusive = true;
      refused = file->OpenHandle();
      if (refused < 0) break;
      Held.push_back(std::move(file));
      refused = 0;
    }
    if (refused < 0) Held.clear();
    return static_cast<std::int16_t>(refused);
  }

private:
  std::vector<std::unique_ptr<TPhysicalFile>> Held;
};

}  // namespace

std::string TableBaseName(const std::string& name) {
  std::string base = TrimBlanks(name);
  if (base.size() >= 4 && SameText(std::string_view(base).substr(base.size() - 4), ".DAT"))
    base.resize(base.size() - 4);
  return base;
}

TDataDirectory::TDataDirectory(TDataSession& session, std::string name, std::string path)
    : Session_(session), Name_(std::move(name)), Path_(std::move(path)) {}

TDataDirectory::~TDataDirectory() {
  try {
    Rollback();
  } catch (...) {
    // A directory going away cannot report; the tables below still close their files.
  }
  Tables_.clear();
}

const std::string& TDataDirectory::DisplayName() const { return Session_.Remote ? Name_ : Path_; }

TDataTable* TDataDirectory::FindTable(const std::string& name, bool inMemory) const {
  const std::string base = TableBaseName(name);
  for (const auto& table : Tables_)
    if (table->InMemory == inMemory && SameText(table->Name, base)) return table.get();
  return nullptr;
}

void TDataDirectory::RemoveTable(TDataTable* table) {
  std::erase_if(Tables_, [&](const auto& entry) { return entry.get() == table; });
}

void TDataDirectory::CloseIdleTables() {
  std::erase_if(Tables_, [](const auto& table) { return table->OpenCount == 0 && !table->InTransaction; });
}

std::int16_t TDataDirectory::OpenTable(const std::string& name, const TOpenTableRequest& request,
                                       TDataTable*& table) {
  table = nullptr;
  if (TDataTable* found = FindTable(name, request.InMemory)) {
    if (found->OpenCount > 0 || found->InTransaction) {
      if ((found->Exclusive || request.Exclusive) && found->OpenCount > 0 && !request.IsClone)
        return Status(KORVEL_OSEACCES);
    } else {
      found->Exclusive = request.Exclusive;
      found->InMemory = request.InMemory;
      found->Temporary = request.Temporary;
    }
    found->OpenFiles();
    if (CountsAsUserCursor(request.SqlSource, request.QueryResult)) ++found->UserCursorCount;
    table = found;
    return 0;
  }
  auto created = std::make_unique<TDataTable>(*this, TableBaseName(name));
  created->Exclusive = request.Exclusive;
  created->InMemory = request.InMemory;
  created->Temporary = request.Temporary;
  created->OpenFiles();
  if (CountsAsUserCursor(request.SqlSource, request.QueryResult)) ++created->UserCursorCount;
  if (InTransaction) created->StartTableTransaction();
  table = created.get();
  Tables_.push_back(std::move(created));
  return 0;
}

std::int16_t TDataDirectory::CloseTable(TDataTable* table, bool discardTemporary, bool sqlSource, bool queryResult) {
  auto found = std::find_if(Tables_.begin(), Tables_.end(), [&](const auto& entry) { return entry.get() == table; });
  if (found == Tables_.end()) return Status(KORVEL_OSENOENT);
  if (table->OpenCount > 0) table->CloseFiles(discardTemporary);
  if (table->OpenCount == 0 && !table->InTransaction) {
    Tables_.erase(found);
  } else if (CountsAsUserCursor(sqlSource, queryResult) && table->UserCursorCount > 0) {
    --table->UserCursorCount;
  }
  return 0;
}

std::int16_t TDataDirectory::CreateTable(const std::string& name, bool inMemory, bool temporary,
                                         const TTableDefinition& definition, TDataTable*& table) {
  table = nullptr;
  TDataTable* existing = FindTable(name, inMemory);
  if (existing && (existing->OpenCount > 0 || existing->InTransaction)) return Status(KORVEL_OSEACCES);
  {
    // Given back before the files are made anew: their creation takes each one exclusively
    // itself before it cuts it.
    TTableClaim claim;
    if (const std::int16_t refused = claim.Take(Path_ + TableBaseName(name), inMemory); refused < 0) return refused;
  }
  std::unique_ptr<TDataTable> created;
  TDataTable* target = existing;
  if (!target) {
    created = std::make_unique<TDataTable>(*this, TableBaseName(name));
    target = created.get();
  }
  target->InMemory = inMemory;
  target->Temporary = temporary;
  target->CreateFiles(definition);
  if (created) Tables_.push_back(std::move(created));
  table = target;
  return 0;
}

std::int16_t TDataDirectory::DeleteTable(const std::string& name, bool inMemory) {
  TDataTable* found = FindTable(name, inMemory);
  if (found && found->OpenCount > 0) return Status(KORVEL_OSEACCES);
  TTableClaim claim;
  if (const std::int16_t refused = claim.Take(Path_ + TableBaseName(name), inMemory); refused < 0) return refused;
  if (found) {
    found->DeleteFiles();
    RemoveTable(found);
    return 0;
  }
  TDataTable transient(*this, TableBaseName(name));
  transient.InMemory = inMemory;
  transient.DeleteFiles();
  return 0;
}

std::int16_t TDataDirectory::RenameTable(const std::string& name, const std::string& newName, bool toBackup,
                                         bool inMemory) {
  TDataTable* found = FindTable(name, inMemory);
  if (found && found->OpenCount > 0) return Status(KORVEL_OSEACCES);
  TTableClaim claim;
  if (const std::int16_t refused = claim.Take(Path_ + TableBaseName(name), inMemory); refused < 0) return refused;
  if (found) {
    found->RenameFiles(newName, toBackup);
    return 0;
  }
  TDataTable transient(*this, TableBaseName(name));
  transient.InMemory = inMemory;
  transient.RenameFiles(newName, toBackup);
  return 0;
}

bool TDataDirectory::TableExists(const std::string& fileName, bool inMemory) const {
  return FileList().FileExists(Path_ + TableBaseName(fileName) + ".DAT", inMemory);
}

std::string TDataDirectory::UniqueTableName(bool inMemory) const {
  const std::string prefix = ThreadTempNamePrefix();
  for (unsigned n = 0;; ++n) {
    std::string candidate = prefix + std::to_string(n) + ".DAT";
    if (!TableExists(candidate, inMemory)) return candidate;
  }
}

void TDataDirectory::StartTransaction() {
  if (InTransaction) return;
  try {
    for (auto& table : Tables_) table->StartTableTransaction();
  } catch (...) {
    for (auto& table : Tables_) {
      try {
        table->RollbackTable();
      } catch (...) {
      }
    }
    throw;
  }
  InTransaction = true;
}

void TDataDirectory::Commit(bool endTransaction, bool forceFlush) {
  if (!InTransaction) return;
  const bool durable = forceFlush || Session_.Settings.ForceBufferFlush;
  std::exception_ptr failure;
  // Each table's journal is kept until every table's write-out is whole, so that one that
  // fails puts back the others' too. Over several journals the commit point is the removal of
  // a commit record that every journal names: a program that dies while the journals are
  // cleared leaves journals that the next opener only clears, since their record is gone.
  // With a single journal, its clearing is the commit point.
  TCommitRecord record;
  bool committed = false;
  std::vector<TDataTable*> journaled;
  {
    // A refused write lock leaves the transaction as it stands, to be committed again or rolled
    // back: nothing is written yet, and the locks taken for the commit go back.
    std::vector<TDataTable*> locked;
    try {
      for (auto it = Tables_.rbegin(); it != Tables_.rend(); ++it)
        if ((*it)->PrepareCommit()) locked.push_back(it->get());
    } catch (...) {
      for (TDataTable* table : locked) {
        try {
          table->CancelCommit();
        } catch (...) {
        }
      }
      throw;
    }
  }
  try {
    for (auto it = Tables_.rbegin(); it != Tables_.rend(); ++it) {
      (*it)->CommitTable(true, forceFlush, true);
      if ((*it)->Journal.Active()) journaled.push_back(it->get());
    }
    if (journaled.size() > 1) {
      std::vector<std::string> journals;
      for (TDataTable* table : journaled) journals.push_back(table->Journal.Name());
      record.Write(journals, durable);
      for (TDataTable* table : journaled) table->Journal.NameCommitRecord(record.FileName(), record.Id());
      record.Remove(durable);
      committed = true;
    }
    for (TDataTable* table : journaled) {
      try {
        table->FinishCommit();
      } catch (...) {
        // Past the record's removal the commit stands: the journal left hot is found to be
        // cleared, not rolled back, by whoever comes next (this process's next write too).
        if (!committed) throw;
      }
    }
    committed = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!committed) {
    // Every table, the ones not yet written included, is left as a rollback leaves it: what
    // a write-out put into the files is rolled back, and no cache keeps a change of the
    // transaction for a later write-out to store.
    bool undone = true;
    for (auto it = Tables_.rbegin(); it != Tables_.rend(); ++it) {
      try {
        (*it)->AbandonCommit();
      } catch (...) {
        undone = false;
      }
    }
    // A journal still hot after a failed roll-back may name the record: it stays for that
    // journal, whose roll-back removes it.
    if (undone) record.Discard();
    else record.Keep();
  }
  for (auto it = Tables_.rbegin(); it != Tables_.rend(); ++it) {
    try {
      (*it)->EndCommit(endTransaction);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  CloseIdleTables();
  if (endTransaction) InTransaction = false;
  if (failure) std::rethrow_exception(failure);
}

void TDataDirectory::Rollback() {
  std::exception_ptr failure;
  for (auto it = Tables_.rbegin(); it != Tables_.rend(); ++it) {
    try {
      (*it)->RollbackTable();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  CloseIdleTables();
  InTransaction = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::storage
