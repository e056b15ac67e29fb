/*
 * Hands out numbered handles on shared file objects and decides when such an object is listed,
 * reused or freed. Opening or creating looks the name up among the listed objects, adds a new one
 * when there is none, and takes a handle from it; closing gives the handle back and, for most
 * files, drops the object with its last handle. Public methods hold one lock from look-up to
 * result, so the check of open handles and the act that depends on it cannot be split by another
 * thread. Failures come back as negated codes. The free functions at the end manage the single
 * registry and build file names.
 */
#include "engine/storage/file_list.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/errors/error_codes.h"
#include "engine/errors/os_error.h"
#include "engine/storage/memory_file.h"
#include "engine/values/names.h"
#include "engine/storage/physical_file.h"

namespace korvel::storage {
namespace {

constexpr std::int64_t CopyBufferSize = 65536;

// Gives an object that is neither opened nor listed; callers that want it shared must put it into
// Files themselves.
std::unique_ptr<TAbstractFile> NewFile(const std::string& name, bool inMemory) {
  if (inMemory) return std::make_unique<TMemoryFile>(name);
  return std::make_unique<TPhysicalFile>(name);
}

//! Copies from the source handle's position until a short read; 0 or a negated code.
std::int32_t CopyContent(TAbstractFile& source, std::uint32_t sourceHandle, TAbstractFile& target,
                         std::uint32_t targetHandle) {
  // A short read is the only normal end. For 150000 bytes the reads give 65536, 65536 and 18928,
  // and the last stops the loop; for exactly 131072 a third read gives 0, which is not written.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[CopyBufferSize]);
  for (;;) {
    const std::int64_t count = source.Read(sourceHandle, buffer.get(), CopyBufferSize);
    if (count < 0) return -KORVEL_READERR;
    if (count > 0 && target.Write(targetHandle, buffer.get(), count) != count) return -KORVEL_WRITEERR;
    if (count < CopyBufferSize) return 0;
  }
}

}  // namespace

TFileList::~TFileList() = default;

TAbstractFile* TFileList::Find(const std::string& name, bool inMemory) const {
  const std::string wanted = TrimBlanks(name);
  for (const auto& file : Files)
    if (file->IsInMemory() == inMemory && SameText(TrimBlanks(file->FileName()), wanted)) return file.get();
  return nullptr;
}

// Destroys the object as well as unlisting it, so the caller's pointer is dead afterwards.
void TFileList::Remove(TAbstractFile* file) {
  std::erase_if(Files, [file](const std::unique_ptr<TAbstractFile>& listed) { return listed.get() == file; });
}

std::int64_t TFileList::CreateFile(const std::string& name, bool inMemory, bool temporary, TAbstractFile*& file) {
  std::lock_guard guard(Lock);
  TAbstractFile* target = Find(name, inMemory);
  // Creation is refused even when the open handles are shared ones. A listed object without
  // handles is reused, so a name never gets a second object.
  if (target && target->OpenCount() > 0) return -KORVEL_OSEACCES;
  const bool listedHere = target == nullptr;
  if (listedHere) {
    Files.push_back(NewFile(name, inMemory));
    target = Files.back().get();
  }
  target->Exclusive = true;
  target->Temporary = temporary;
  const std::int64_t result = target->CreateHandle();
  if (result < 0) {
    // A file object that never opened must not make the name look taken.
    if (listedHere) Remove(target);
    return result;
  }
  file = target;
  return result;
}

std::int64_t TFileList::OpenFile(const std::string& name, bool inMemory, bool temporary, bool exclusive,
                                 bool& readOnly, bool& readOnlyAttribute, TAbstractFile*& file) {
  std::lock_guard guard(Lock);
  std::int64_t result = -KORVEL_OSENOENT;
  TAbstractFile* target = Find(name, inMemory);
  if (target) {
    if (target->OpenCount() > 0) {
      // One exclusive side is enough to refuse: the handles already open or the new request. A
      // further shared open leaves Exclusive and Temporary as the first opener set them.
      if (target->Exclusive || exclusive) return -KORVEL_OSEACCES;
    } else {
      // Reached when an object stayed listed after its last handle closed, as a non-temporary
      // in-memory file does; the new opener's flags then replace the old ones.
      target->Exclusive = exclusive;
      target->Temporary = temporary;
    }
    result = target->OpenHandle();
  } else if (!inMemory) {
    // Only disk files may be listed on open, since an unlisted in-memory file has no content
    // anywhere and stays KORVEL_OSENOENT.
    Files.push_back(NewFile(name, inMemory));
    target = Files.back().get();
    target->Exclusive = exclusive;
    target->Temporary = temporary;
    result = target->OpenHandle();
    if (result < 0) Remove(target);
  }
  if (result > 0) {
    readOnly = target->ReadOnly;
    readOnlyAttribute = target->ReadOnlyAttribute;
    file = target;
  }
  return result;
}

std::int32_t TFileList::CloseFile(TAbstractFile* file, bool inMemory, std::uint32_t handleId) {
  std::lock_guard guard(Lock);
  // Matches by address without touching `file`, so a pointer no longer listed is answered with
  // KORVEL_OSENOENT instead of being dereferenced.
  auto listed = std::find_if(Files.begin(), Files.end(), [file, inMemory](const auto& entry) {
    return entry.get() == file && entry->IsInMemory() == inMemory;
  });
  if (listed == Files.end() || file->OpenCount() == 0) return -KORVEL_OSENOENT;
  if (!file->CloseHandle(handleId)) return -KORVEL_OSEBADF;
  if (file->OpenCount() > 0) return 0;
  if (inMemory && !file->Temporary) return 0;  // an in-memory table lives until deleted
  if (inMemory) file->Delete();
  Files.erase(listed);
  return 0;
}

std::int32_t TFileList::RenameFile(const std::string& name, bool inMemory, const std::string& newName) {
  std::lock_guard guard(Lock);
  TAbstractFile* file = Find(name, inMemory);
  if (file) {
    if (file->OpenCount() > 0) return -KORVEL_OSEACCES;
    // Two listed objects of one name would make every later look-up ambiguous.
    TAbstractFile* other = Find(newName, inMemory);
    if (other && other != file) return -MapOSError(EEXIST);
    return file->Rename(newName);
  }
  if (inMemory) return -KORVEL_OSENOENT;
  // A disk file nobody has listed is renamed through a passing object; the registry lock is still
  // held, so no thread can open the name through the registry meanwhile.
  return TPhysicalFile(name).Rename(newName);
}

std::int32_t TFileList::DeleteFile(const std::string& name, bool inMemory) {
  std::lock_guard guard(Lock);
  TAbstractFile* file = Find(name, inMemory);
  if (file) {
    if (file->OpenCount() > 0) return -KORVEL_OSEACCES;
    const std::int32_t result = file->Delete();
    // The object stays listed when the delete fails, so the name still leads to it.
    if (result == 0) Remove(file);
    return result;
  }
  if (inMemory) return -KORVEL_OSENOENT;
  return TPhysicalFile(name).Delete();
}

bool TFileList::FileExists(const std::string& name, bool inMemory) {
  std::lock_guard guard(Lock);
  if (Find(name, inMemory)) return true;
  return !inMemory && DiskFileExists(name);
}

std::int32_t TFileList::CopyToFile(TAbstractFile* source, std::uint32_t sourceHandle, const std::string& targetName,
                                   bool inMemory) {
  // CreateFile and CloseFile below take this lock again, which works only because it is recursive.
  // The order is registry lock first, then the file's own lock; code taking them the other way
  // round could deadlock.
  std::lock_guard guard(Lock);
  TAbstractFile* target = nullptr;
  const std::int64_t targetHandle = CreateFile(targetName, inMemory, false, target);
  if (targetHandle < 0) return static_cast<std::int32_t>(targetHandle);
  std::int32_t result;
  {
    // Held over the seek and all reads, so that another user of this shared file object who takes
    // the same lock cannot come between them.
    std::lock_guard access(source->Lock);
    source->Seek(sourceHandle, soBeginning, 0);
    result = CopyContent(*source, sourceHandle, *target, static_cast<std::uint32_t>(targetHandle));
  }
  CloseFile(target, inMemory, static_cast<std::uint32_t>(targetHandle));
  return result;
}

std::int32_t TFileList::CopyFromFile(TAbstractFile* target, std::uint32_t targetHandle, const std::string& sourceName,
                                     bool inMemory) {
  std::lock_guard guard(Lock);
  TAbstractFile* source = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  // Asks for exclusive access, so a source with any open handle in this process is refused, and
  // with it an attempt to copy an open file onto itself.
  const std::int64_t sourceHandle = OpenFile(sourceName, inMemory, false, true, readOnly, readOnlyAttribute, source);
  if (sourceHandle < 0) return static_cast<std::int32_t>(sourceHandle);
  std::int32_t result;
  {
    std::lock_guard access(target->Lock);
    target->Seek(targetHandle, soBeginning, 0);
    result = CopyContent(*source, static_cast<std::uint32_t>(sourceHandle), *target, targetHandle);
  }
  CloseFile(source, inMemory, static_cast<std::uint32_t>(sourceHandle));
  return result;
}

namespace {
// Guards only the pointer below, not the registry's content, which has its own lock. A reference
// from FileList() must not be used once DestroyFileList() has run.
std::mutex FileListGuard;
std::unique_ptr<TFileList> TheFileList;
}  // namespace

TFileList& FileList() {
  std::lock_guard guard(FileListGuard);
  if (!TheFileList) TheFileList = std::make_unique<TFileList>();
  return *TheFileList;
}

void DestroyFileList() {
  std::lock_guard guard(FileListGuard);
  TheFileList.reset();
}

std::string ForceExtension(const std::string& name, const std::string& expected, const std::string& replacement) {
  std::string result = TrimBlanks(name);
  const std::size_t dot = result.find_last_of('.');
  const std::size_t separator = result.find_last_of("\\/:");
  // A dot before the last separator belongs to a directory: "a.b/orders" has no extension. With
  // expected ".DAT" and replacement ".IDX", "orders.dat" becomes "orders.IDX", while "orders.old"
  // becomes "orders.old.IDX".
  const bool hasExtension = dot != std::string::npos && (separator == std::string::npos || dot > separator);
  if (hasExtension && SameText(std::string_view(result).substr(dot), expected)) result.erase(dot);
  return result + replacement;
}

std::string TempNamePrefix(std::int64_t threadId) {
  // The separator keeps id and counter apart: thread 1 with counter 23 gives "1_23" and thread 12
  // with counter 3 gives "12_3", where both would otherwise be "123".
  return std::to_string(threadId < 0 ? -threadId : threadId) + "_";
}

std::string ThreadTempNamePrefix() { return TempNamePrefix(static_cast<std::int64_t>(::syscall(SYS_gettid))); }

std::string MakeTempFileName(const std::string& directory, const std::string& extension, bool inMemory) {
  std::string prefix = directory;
  if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != '/') prefix += '\\';
  prefix += ThreadTempNamePrefix();
  // The name is only found free, not reserved. Counting restarts at 0 on each call, so a thread
  // that asks twice without creating the file in between gets the same name again.
  for (std::uint64_t counter = 0;; ++counter) {
    std::string name = prefix + std::to_string(counter) + extension;
    if (!FileList().FileExists(name, inMemory)) return name;
  }
}

}  // namespace korvel::storage
