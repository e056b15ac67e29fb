#pragma once
// The process-wide registry of file objects in use: every table, session and cursor of the
// process that opens the same name shares one file object and one system handle. Names are
// compared trimmed and without regard to letter case; memory and disk files are kept apart.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/abstract_file.h"

namespace korvel::storage {

class TFileList {
public:
  TFileList() = default;
  ~TFileList();

  //! Handle id, or a negated code (KORVEL_OSEACCES when the name has open handles).
  std::int64_t CreateFile(const std::string& name, bool inMemory, bool temporary, TAbstractFile*& file);
  std::int64_t OpenFile(const std::string& name, bool inMemory, bool temporary, bool exclusive,
                        bool& readOnly, bool& readOnlyAttribute, TAbstractFile*& file);
  std::int32_t CloseFile(TAbstractFile* file, bool inMemory, std::uint32_t handleId);
  std::int32_t RenameFile(const std::string& name, bool inMemory, const std::string& newName);
  std::int32_t DeleteFile(const std::string& name, bool inMemory);
  bool FileExists(const std::string& name, bool inMemory);
  std::int32_t CopyToFile(TAbstractFile* source, std::uint32_t sourceHandle, const std::string& targetName,
                          bool inMemory);
  std::int32_t CopyFromFile(TAbstractFile* target, std::uint32_t targetHandle, const std::string& sourceName,
                            bool inMemory);

private:
  TAbstractFile* Find(const std::string& name, bool inMemory) const;
  void Remove(TAbstractFile* file);

  std::recursive_mutex Lock;
  std::vector<std::unique_ptr<TAbstractFile>> Files;
};

//! The one registry of the process, created on first use.
TFileList& FileList();
//! Frees the registry with every file object still listed (engine finalisation); the next
//! FileList() creates a fresh one.
void DestroyFileList();

//! Trims the name; replaces an extension equal to `expected` (letter case ignored) by
//! `replacement`, else appends `replacement`.
std::string ForceExtension(const std::string& name, const std::string& expected, const std::string& replacement);

//! The start of every temporary name a thread makes: its whole id and a separator, so that no
//! two threads (nor two processes) can be handed the same name.
std::string TempNamePrefix(std::int64_t threadId);
//! The calling thread's TempNamePrefix.
std::string ThreadTempNamePrefix();

//! directory + "\" (ensured unless the directory is empty) + the thread's prefix + a counter +
//! extension, the counter raised until no file of that kind has the name.
std::string MakeTempFileName(const std::string& directory, const std::string& extension, bool inMemory);

}  // namespace korvel::storage
