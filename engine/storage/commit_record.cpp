/*
 * Writes, removes and examines the side file that ties the rollback journals of one commit
 * together. Write builds the whole record in memory, ends it with a checksum and keeps the file
 * open; the commit then ends in Remove, Keep or Discard, and the destructor discards whatever is
 * still owned. A non-empty FileName_ is what marks a record as owned. Exists and Inspect serve the
 * roll-back side: both read the file back through the same parser, but an unreadable record means
 * "there" to the one and "live" or "torn" to the other.
 */
#include "engine/storage/commit_record.h"

#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_handler.h"
#include "engine/storage/file_list.h"
#include "engine/storage/physical_file.h"

namespace korvel::storage {
namespace {

// 8 + 8 + 4 = 20 bytes before the first name; with the 4 checksum bytes no record is shorter than
// 24.
constexpr std::size_t RecordHeaderSize = sizeof(CommitRecordMagic) + 8 + 4;
constexpr std::size_t RecordCheckSize = 4;

void PutLE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// Starts at the highest byte, so the bytes 02 01 give 0x0102. The caller checks that the bytes are
// there.
std::uint64_t GetLE(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint32_t Crc(const std::uint8_t* bytes, std::size_t length) {
  return std::uint32_t(::crc32(::crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)));
}

// Keeps the closing slash so that a bare name can be appended directly; a name without a slash
// gives an empty string, the current directory.
std::string DirectoryOf(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

//! Drawn with the process id and the clock in it: a forked program starts with its parent's
//! generator, and two programs committing in one directory at once must not meet on a name.
std::uint64_t NewRecordId() {
  static std::mt19937_64 generator{std::random_device{}()};
  const auto now = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return generator() ^ (std::uint64_t(::getpid()) << 40) ^ now;
}

// Highest digit first and padded with zeros: id 1 gives 0000000000000001.CMT. RecordsBeside relies
// on this fixed length.
std::string RecordNameFor(const std::string& directory, std::uint64_t id) {
  static const char digits[] = "0123456789ABCDEF";
  std::string name = directory;
  for (int shift = 60; shift >= 0; shift -= 4) name += digits[(id >> shift) & 0xF];
  return name + CommitRecordExtension;
}

// 16 MiB; bounds the buffer that ReadOpenRecord allocates from a file's size.
constexpr std::int64_t LargestRecord = std::int64_t{1} << 24;

//! The bytes of the open record, or empty when they cannot be read.
std::vector<std::uint8_t> ReadOpenRecord(TFileHandler& record) {
  std::vector<std::uint8_t> bytes;
  const std::int64_t size = record.GetSize();
  if (size < std::int64_t(RecordHeaderSize + RecordCheckSize) || size > LargestRecord) return bytes;
  bytes.resize(std::size_t(size));
  if (record.ReadAt(0, bytes.data(), size, true) != size) bytes.clear();
  return bytes;
}

//! The record's bytes, or empty when it cannot be read (its committer holding it included).
std::vector<std::uint8_t> ReadRecord(const std::string& fileName) {
  std::vector<std::uint8_t> bytes;
  try {
    TFileHandler record;
    record.FileName = fileName;
    record.OpenFile();
    bytes = ReadOpenRecord(record);
    record.CloseFile();
  } catch (const EKORVELEngineError&) {
    // A failure at any step, closing included, gives the empty result, which ParseRecord rejects.
    bytes.clear();
  }
  return bytes;
}

//! True when the bytes are a whole record; its id and journal names (as stored) then.
bool ParseRecord(const std::vector<std::uint8_t>& bytes, std::uint64_t& id, std::vector<std::string>* journals) {
  if (bytes.size() < RecordHeaderSize + RecordCheckSize ||
      std::memcmp(bytes.data(), CommitRecordMagic, sizeof CommitRecordMagic) != 0)
    return false;
  const std::size_t checked = bytes.size() - RecordCheckSize;
  // Checked before the count and lengths are used, so a record cut short is turned away here.
  if (GetLE(bytes.data() + checked, 4) != Crc(bytes.data(), checked)) return false;
  id = GetLE(bytes.data() + sizeof CommitRecordMagic, 8);
  const std::uint64_t count = GetLE(bytes.data() + sizeof CommitRecordMagic + 8, 4);
  std::size_t at = RecordHeaderSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    // at never passes checked, so the subtraction cannot wrap. One 5-byte name in a 31-byte record
    // moves at from 20 to 22 to 27, which equals checked.
    if (checked - at < 2) return false;
    const std::size_t length = std::size_t(GetLE(bytes.data() + at, 2));
    at += 2;
    if (checked - at < length) return false;
    // Names are appended as they are met: after a false result the list may hold some of them and
    // must not be used.
    if (journals) journals->emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
  }
  return at == checked;
}

}  // namespace

// For a file beside "/db/R.CMT", "/db/a" becomes "a", while "/db/sub/a" stays whole because of the
// further slash.
std::string NameRelativeTo(const std::string& beside, const std::string& name) {
  const std::string directory = DirectoryOf(beside);
  if (name.size() > directory.size() && name.compare(0, directory.size(), directory) == 0 &&
      name.find('/', directory.size()) == std::string::npos)
    return name.substr(directory.size());
  return name;
}

std::string NameBeside(const std::string& beside, const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  return DirectoryOf(beside) + name;
}

TCommitRecord::TCommitRecord() = default;

TCommitRecord::~TCommitRecord() { Discard(); }

// Gives up the hold on the file but leaves FileName_ set, so the record still counts as written. A
// failing close is swallowed, as the destructor comes through here.
void TCommitRecord::Close() {
  if (!Handle) return;
  try {
    if (Handle->IsOpen) Handle->CloseFile();
  } catch (...) {
  }
  Handle.reset();
}

// Forgetting the name is what keeps the destructor from deleting the file. Without this call,
// journals that still name the record would find it gone and pass for committed.
void TCommitRecord::Keep() {
  Close();
  FileName_.clear();
}

void TCommitRecord::Write(const std::vector<std::string>& journals, bool durable) {
  Discard();
  // With no journals nothing is written, and a later Remove does nothing.
  if (journals.empty()) return;
  const std::uint64_t id = NewRecordId();
  const std::string fileName = RecordNameFor(DirectoryOf(journals.front()), id);
  std::vector<std::uint8_t> bytes(CommitRecordMagic, CommitRecordMagic + sizeof CommitRecordMagic);
  PutLE(bytes, id, 8);
  PutLE(bytes, journals.size(), 4);
  for (const std::string& journal : journals) {
    const std::string name = NameRelativeTo(fileName, journal);
    PutLE(bytes, name.size(), 2);
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  PutLE(bytes, Crc(bytes.data(), bytes.size()), 4);
  // Held open, exclusively, until the record goes or is left: while it lives no other
  // program takes it for a dead one's. Named before it is made: a record cut short by a
  // failure below is removed with it.
  Handle = std::make_unique<TFileHandler>();
  Handle->FileName = fileName;
  Id_ = id;
  FileName_ = fileName;
  try {
    Handle->CreateFile();
    Handle->WriteAt(0, bytes.data(), std::int64_t(bytes.size()));
    // Contents first, then the directory entry; a failure of either lands in the handler below,
    // which deletes the file and passes the original error on.
    if (durable) Handle->FlushFile();
    if (durable && !SyncDirectoryOf(fileName)) Handle->Raise(KORVEL_WRITEERR);
  } catch (...) {
    Discard();
    throw;
  }
}

void TCommitRecord::Remove(bool durable) {
  if (!Written()) return;
  // Copied because FileName_ is cleared before the directory is flushed.
  const std::string fileName = FileName_;
  Close();
  // A negative result carries the error code with its sign turned. FileName_ is still set when
  // this raises, so the caller can still choose between Keep and Discard; doing neither leaves the
  // deletion to the destructor.
  if (const std::int32_t result = FileList().DeleteFile(fileName, false); result < 0)
    RaiseTableError(TEngineErrorCode(-result), fileName, {});
  FileName_.clear();
  // The commit stands once the record is unlinked; the journals are cleared only after its
  // removal is on the disk too.
  if (durable) SyncDirectoryOf(fileName);
}

void TCommitRecord::Discard() {
  Close();
  if (!Written()) return;
  const std::string fileName = std::move(FileName_);
  // A moved-from string need not be empty, and Written() depends on its being so.
  FileName_.clear();
  DiscardFile(fileName);
}

bool TCommitRecord::Exists(const std::string& fileName, std::uint64_t id) {
  if (DiskFileSize(fileName) < 0) return false;
  std::uint64_t stored = 0;
  const std::vector<std::uint8_t> bytes = ReadRecord(fileName);
  // The parse must come first, as it fills stored. A record that fails to parse counts as there,
  // so its journals are rolled back rather than cleared.
  return !ParseRecord(bytes, stored, nullptr) || stored == id;
}

TCommitRecord::TState TCommitRecord::Inspect(const std::string& fileName, std::uint64_t& id,
                                             std::vector<std::string>& journals) {
  journals.clear();
  std::vector<std::uint8_t> bytes;
  try {
    TFileHandler record;
    record.FileName = fileName;
    // Set before opening: the open is meant to fail while the committer holds the file, and any
    // other engine error here is reported as rsLive too.
    record.Exclusive = true;
    record.OpenFile();
    bytes = ReadOpenRecord(record);
    record.CloseFile();
  } catch (const EKORVELEngineError&) {
    return rsLive;
  }
  // id and journals count only with rsWhole; a torn record may leave part of the list behind. A
  // file too short or above LargestRecord ends up here as well.
  if (!ParseRecord(bytes, id, &journals)) return rsTorn;
  for (std::string& journal : journals) journal = NameBeside(fileName, journal);
  return rsWhole;
}

std::vector<std::string> TCommitRecord::RecordsBeside(const std::string& beside) {
  std::vector<std::string> records;
  const std::string directory = DirectoryOf(beside);
  // With an error code the iterator does not throw on a directory it cannot read: the loop ends
  // and the names found so far are returned.
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(directory.empty() ? "." : directory, failed), end;
       !failed && entry != end; entry.increment(failed)) {
    const std::string name = entry->path().filename().string();
    // 16 digits plus the 4 characters of the extension. Only length and extension are tested; the
    // contents are left to Inspect.
    if (name.size() == 16 + 4 && name.ends_with(CommitRecordExtension)) records.push_back(directory + name);
  }
  return records;
}

void TCommitRecord::DiscardFile(const std::string& fileName) {
  try {
    // The result of the deletion is ignored along with exceptions, so a caller that must know uses
    // Remove.
    if (DiskFileSize(fileName) >= 0) FileList().DeleteFile(fileName, false);
  } catch (...) {
  }
}

}  // namespace korvel::storage
