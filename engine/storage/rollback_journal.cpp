#include "engine/storage/rollback_journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "engine/errors/engine_error.h"
#include "engine/storage/commit_record.h"
#include "engine/storage/file_list.h"
#include "engine/storage/physical_file.h"

namespace korvel::storage {
namespace {

void PutUInt32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

void PutInt64(std::uint8_t* at, std::int64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = std::uint8_t(std::uint64_t(value) >> (8 * i));
}

std::uint32_t GetUInt32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::int64_t GetInt64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return std::int64_t(value);
}

std::uint32_t Checksum(std::uint32_t salt, const std::uint8_t* bytes, std::size_t length) {
  std::uint8_t seed[4];
  PutUInt32(seed, salt);
  const uLong start = ::crc32(::crc32(0L, Z_NULL, 0), seed, 4);
  return std::uint32_t(::crc32(start, bytes, static_cast<uInt>(length)));
}

void AppendEntry(std::vector<std::uint8_t>& out, std::uint32_t salt, std::uint8_t kind, std::uint8_t fileNo,
                 std::int64_t offset, const std::uint8_t* bytes, std::int64_t length) {
  const std::size_t start = out.size();
  out.resize(start + JournalEntryHeaderSize + std::size_t(length) + JournalEntryCheckSize);
  std::uint8_t* entry = out.data() + start;
  entry[0] = kind;
  entry[1] = fileNo;
  entry[2] = entry[3] = 0;
  PutUInt32(entry + 4, std::uint32_t(length));
  PutInt64(entry + 8, offset);
  if (length > 0) std::memcpy(entry + JournalEntryHeaderSize, bytes, std::size_t(length));
  const std::size_t checked = JournalEntryHeaderSize + std::size_t(length);
  PutUInt32(entry + checked, Checksum(salt, entry, checked));
}

//! A transfer straight to the file object, past the handler's own keeping of what it overwrites.
bool WriteRaw(TFileHandler& handler, std::int64_t offset, const std::uint8_t* bytes, std::int64_t length) {
  TAbstractFile& file = *handler.File;
  file.Enter();
  const bool written =
      file.Seek(handler.HandleId, soBeginning, offset) == offset && file.Write(handler.HandleId, bytes, length) == length;
  file.Leave();
  return written;
}

using TRanges = std::map<std::int64_t, std::int64_t>;

//! Appends to `parts` the pieces of [start, end) that no range of `ranges` covers.
void AddUncovered(const TRanges& ranges, std::int64_t start, std::int64_t end,
                  std::vector<std::pair<std::int64_t, std::int64_t>>& parts) {
  std::int64_t at = start;
  auto range = ranges.upper_bound(at);
  if (range != ranges.begin()) --range;
  for (; at < end && range != ranges.end(); ++range) {
    if (range->second <= at) continue;
    if (range->first >= end) break;
    if (range->first > at) parts.emplace_back(at, range->first);
    at = std::max(at, range->second);
  }
  if (at < end) parts.emplace_back(at, end);
}

//! Adds [start, end), joined with its neighbours, so that a file rewritten page by page keeps
//! one range.
void AddRange(TRanges& ranges, std::int64_t start, std::int64_t end) {
  auto next = ranges.lower_bound(start);
  if (next != ranges.begin()) {
    auto previous = std::prev(next);
    if (previous->second >= start) {
      start = previous->first;
      end = std::max(end, previous->second);
      next = ranges.erase(previous);
    }
  }
  while (next != ranges.end() && next->first <= end) {
    end = std::max(end, next->second);
    next = ranges.erase(next);
  }
  ranges.emplace(start, end);
}

//! Bytes are compared in blocks of this many; differing blocks closer than DiffGap are kept
//! as one range, since an entry of its own costs more than the identical bytes between.
constexpr std::int64_t DiffBlock = 32;
constexpr std::int64_t DiffGap = 64;

//! Word by word: a library call per block of 32 bytes cost more than the compare.
inline bool SameBlock(const std::uint8_t* a, const std::uint8_t* b, std::int64_t size) {
  if (size != DiffBlock) return std::memcmp(a, b, std::size_t(size)) == 0;
  std::uint64_t differ = 0;
  for (int i = 0; i < int(DiffBlock / 8); ++i) {
    std::uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    differ |= x ^ y;
  }
  return differ == 0;
}

//! Appends to `ranges` the parts of [offset, offset + length) where `now` differs from `old`,
//! to whole blocks (keeping identical bytes besides is harmless), in ascending order.
void AddDiffering(const std::uint8_t* now, const std::uint8_t* old, std::int64_t offset, std::int64_t length,
                  std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  std::int64_t runStart = -1, runEnd = -1;
  for (std::int64_t at = 0; at < length; at += DiffBlock) {
    const std::int64_t size = std::min(DiffBlock, length - at);
    if (SameBlock(now + at, old + at, size)) continue;
    if (runStart >= 0 && at - runEnd <= DiffGap) {
      runEnd = at + size;
      continue;
    }
    if (runStart >= 0) ranges.emplace_back(offset + runStart, offset + runEnd);
    runStart = at;
    runEnd = at + size;
  }
  if (runStart >= 0) ranges.emplace_back(offset + runStart, offset + runEnd);
}

//! Sorts the ranges and joins those that overlap or touch.
void JoinSorted(std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  if (!std::is_sorted(ranges.begin(), ranges.end())) std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0 && ranges[i].first <= ranges[kept - 1].second)
      ranges[kept - 1].second = std::max(ranges[kept - 1].second, ranges[i].second);
    else
      ranges[kept++] = ranges[i];
  }
  ranges.resize(kept);
}

//! Old bytes this close together are read in one transfer: the bytes between cost less to
//! copy than another system call.
constexpr std::int64_t ReadGap = 4096;
//! A batch holding this many bytes is written at once, so that a large write-out does not
//! keep a second copy of everything it writes.
constexpr std::size_t BatchBytes = std::size_t{256} << 10;

//! Holds the file's access lock however the transfer ends.
class TFileScope {
public:
  explicit TFileScope(TAbstractFile& file) : File(file) { File.Enter(); }
  ~TFileScope() { File.Leave(); }
  TFileScope(const TFileScope&) = delete;
  TFileScope& operator=(const TFileScope&) = delete;

private:
  TAbstractFile& File;
};

std::uint32_t NewSalt() {
  static std::mt19937 generator{std::random_device{}()};
  return std::uint32_t(generator());
}

struct TJournalEntry {
  std::uint8_t Kind, FileNo;
  std::int64_t Offset;
  const std::uint8_t* Bytes;
  std::int64_t Length;
};

//! What a hot journal holds: its entries up to the first that is cut short or fails its check,
//! and the commit record it names, if any.
struct TJournalContents {
  std::vector<TJournalEntry> Entries;
  bool NamesRecord = false;
  std::uint64_t RecordId = 0;
  std::string RecordName;
};

TJournalContents ParseJournal(const std::vector<std::uint8_t>& journal) {
  TJournalContents contents;
  if (journal.size() < JournalHeaderSize || std::memcmp(journal.data(), JournalMagic, JournalMagicSize) != 0)
    return contents;
  const std::uint32_t salt = GetUInt32(journal.data() + JournalMagicSize);
  std::size_t at = JournalHeaderSize;
  while (journal.size() - at >= JournalEntryHeaderSize + JournalEntryCheckSize) {
    const std::uint8_t* entry = journal.data() + at;
    const std::uint64_t length = GetUInt32(entry + 4);
    if (length > journal.size() - at - JournalEntryHeaderSize - JournalEntryCheckSize) break;
    const std::size_t checked = JournalEntryHeaderSize + std::size_t(length);
    if (GetUInt32(entry + checked) != Checksum(salt, entry, checked)) break;
    const TJournalEntry parsed{entry[0], entry[1], GetInt64(entry + 8), entry + JournalEntryHeaderSize,
                               std::int64_t(length)};
    if (parsed.Kind == jeCommitRecord) {
      // The last entry: nothing after it belongs to the operation.
      if (length == 0) break;
      contents.NamesRecord = true;
      contents.RecordId = std::uint64_t(parsed.Offset);
      contents.RecordName.assign(reinterpret_cast<const char*>(parsed.Bytes), std::size_t(length));
      break;
    }
    if ((parsed.Kind != jeBytes && parsed.Kind != jeSize) || parsed.FileNo >= JournalFileCount || parsed.Offset < 0)
      break;
    contents.Entries.push_back(parsed);
    at += checked + JournalEntryCheckSize;
  }
  return contents;
}

//! True when the journal at `fileName` is hot and names the commit record `id`: its table is
//! still to be rolled back under that record.
bool JournalNamesRecord(const std::string& fileName, std::uint64_t id) {
  if (DiskFileSize(fileName) < 0) return false;
  try {
    TFileHandler journal;
    journal.FileName = fileName;
    journal.OpenFile();
    const std::int64_t size = journal.GetSize();
    std::vector<std::uint8_t> bytes(std::size_t(std::max<std::int64_t>(size, 0)));
    const bool read = size > 0 && journal.ReadAt(0, bytes.data(), size, true) == size;
    journal.CloseFile();
    if (!read) return false;
    const TJournalContents contents = ParseJournal(bytes);
    return contents.NamesRecord && contents.RecordId == id;
  } catch (const EKORVELEngineError&) {
    // Unreadable: taken as still naming it, so that the record stays for it.
    return true;
  }
}

//! After a roll-back: the commit records that dead programs left beside the journal go once no
//! journal they name still needs them, and so do those a program died while writing (no
//! journal names a record before it is whole). Each roll-back clears its own journal before it
//! looks, so of two running at once at least the later one sees the other's cleared.
void SweepCommitRecords(const std::string& journalName) {
  for (const std::string& record : TCommitRecord::RecordsBeside(journalName)) {
    std::uint64_t id = 0;
    std::vector<std::string> journals;
    const TCommitRecord::TState state = TCommitRecord::Inspect(record, id, journals);
    if (state == TCommitRecord::rsLive) continue;
    bool needed = false;
    for (const std::string& journal : journals) needed = needed || JournalNamesRecord(journal, id);
    if (!needed) TCommitRecord::DiscardFile(record);
  }
}

}  // namespace

std::string JournalFileNameFor(const std::string& dataFileName) {
  std::string name = ResolveDiskPath(dataFileName);
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  return name + JournalExtension;
}

TRollbackJournal::~TRollbackJournal() {
  try {
    Detach();
  } catch (...) {
  }
}

void TRollbackJournal::Attach(const std::string& fileName) {
  if (fileName == FileName) return;
  Detach();
  FileName = fileName;
}

void TRollbackJournal::Detach() {
  if (File.IsOpen) File.CloseFile();
  FileName.clear();
  Forget();
  ReleaseBuffers();
  RollBackOwed_ = false;
}

void TRollbackJournal::Forget() {
  Active_ = false;
  NamesRecord_ = false;
  End = 0;
  Pending.clear();
  for (std::uint8_t i = 0; i < JournalFileCount; ++i) {
    OriginalSize[i] = -1;
    Kept[i].clear();
  }
}

void TRollbackJournal::Remove() {
  if (Active_ || !Enabled()) return;
  if (File.IsOpen) File.CloseFile();
  if (DiskFileSize(FileName) < 0) return;
  // Opened alone, or left: another program that has it open goes on using it. While this
  // handle holds it no other program can open it, so none is left holding a deleted journal.
  TFileHandler alone;
  alone.FileName = FileName;
  alone.Exclusive = true;
  try {
    alone.OpenFile();
    std::uint8_t head[JournalMagicSize] = {};
    const bool hot = alone.ReadAt(0, head, JournalMagicSize, true) == std::int64_t(JournalMagicSize) &&
                     std::memcmp(head, JournalMagic, JournalMagicSize) == 0;
    if (!hot && alone.File) alone.File->Delete();
  } catch (const EKORVELEngineError&) {
  }
}

void TRollbackJournal::OpenJournalFile() {
  // A journal another program deleted is seen by IsHot, which every write lock asks first.
  if (File.IsOpen) return;
  File.FileName = FileName;
  if (!File.FileExists()) {
    File.CreateFile();
    File.CloseFile();
    if (Durable) SyncDirectoryOf(FileName);
  }
  File.Exclusive = false;
  File.OpenFile();
  if (File.ReadOnly) {
    File.CloseFile();
    File.Raise(KORVEL_OSEACCES);
  }
}

std::vector<std::pair<std::int64_t, std::int64_t>> TRollbackJournal::Needed(std::uint8_t fileNo, TAbstractFile& file,
                                                                            std::int64_t position,
                                                                            std::int64_t length,
                                                                            std::int64_t knownSize) {
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  if (!Enabled() || fileNo >= JournalFileCount || position < 0) return parts;
  if (OriginalSize[fileNo] < 0) {
    const std::int64_t size = knownSize >= 0 ? knownSize : file.GetSize();
    // The size goes into the journal before anything of this file is overwritten or added.
    // Written with the first bytes kept, or by WritePending before the file is written at all.
    if (!Active_ && Pending.empty()) Salt = NewSalt();
    AppendEntry(Pending, Salt, jeSize, fileNo, size, nullptr, 0);
    OriginalSize[fileNo] = size;
  }
  const std::int64_t end = std::min(length == 0 ? OriginalSize[fileNo] : position + length, OriginalSize[fileNo]);
  AddUncovered(Kept[fileNo], position, end, parts);
  return parts;
}

void TRollbackJournal::Keep(std::uint8_t fileNo, std::int64_t offset, const std::uint8_t* bytes, std::int64_t length) {
  if (!Enabled() || length <= 0) return;
  std::vector<std::uint8_t> entry;
  entry.swap(Pending);
  AppendEntry(entry, Salt, jeBytes, fileNo, offset, bytes, length);
  Append(entry);
  AddRange(Kept[fileNo], offset, offset + length);
}

void TRollbackJournal::KeepChanged(std::uint8_t fileNo, std::int64_t offset, const std::uint8_t* old,
                                   const std::uint8_t* now,
                                   const std::vector<std::pair<std::int64_t, std::int64_t>>& parts) {
  if (!Enabled()) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> changed;
  for (const auto& [start, end] : parts)
    AddDiffering(now + (start - offset), old + (start - offset), start, end - start, changed);
  JoinSorted(changed);
  std::vector<std::uint8_t> entries;
  entries.swap(Pending);
  for (const auto& [start, end] : changed)
    AppendEntry(entries, Salt, jeBytes, fileNo, start, old + (start - offset), end - start);
  if (!entries.empty()) Append(entries);
  for (const auto& [start, end] : changed) AddRange(Kept[fileNo], start, end);
}

void TRollbackJournal::BeginBatch() { Batching_ = Enabled(); }

void TRollbackJournal::EndBatch() {
  Batching_ = false;
  Held.clear();
  HeldBytes.clear();
}

void TRollbackJournal::ReleaseBuffers() {
  EndBatch();
  for (auto* buffer : {&HeldBytes, &EntryBytes, &SpanBytes}) std::vector<std::uint8_t>().swap(*buffer);
  std::vector<THeldWrite>().swap(Held);
}

void TRollbackJournal::Hold(TFileHandler& handler, std::int64_t position, const void* bytes, std::int64_t length) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  if (std::size_t(length) >= BatchBytes) {
    // Not copied: written at once, in a batch of its own after what is held.
    WriteBatch();
    Held.push_back({&handler, position, 0, length, from});
    WriteBatch();
    return;
  }
  const std::size_t start = HeldBytes.size();
  HeldBytes.insert(HeldBytes.end(), from, from + length);
  // A write that goes on where the last one of the same file ended joins it.
  if (!Held.empty() && Held.back().Handler == &handler && Held.back().Offset + Held.back().Length == position)
    Held.back().Length += length;
  else
    Held.push_back({&handler, position, start, length, nullptr});
  if (HeldBytes.size() >= BatchBytes) WriteBatch();
}

void TRollbackJournal::WriteBatch() {
  if (Held.empty()) return;
  // Emptied however the batch ends: what fails is dropped, never made twice. The buffers keep
  // their room for the next batch.
  struct TEmptied {
    TRollbackJournal& Journal;
    ~TEmptied() {
      Journal.Held.clear();
      Journal.HeldBytes.clear();
    }
  } emptied{*this};
  const std::vector<THeldWrite>& writes = Held;
  const std::vector<std::uint8_t>& bytes = HeldBytes;
  auto bytesOf = [&](const THeldWrite& write) { return write.Bytes ? write.Bytes : bytes.data() + write.Start; };
  using TList = std::vector<std::pair<std::int64_t, std::int64_t>>;

  // What each file may have to keep: the parts of its writes that lay inside the file and are
  // not kept yet, planned apart from Kept, which learns only what the journal comes to hold.
  // Sorted lists, not maps: a batch holds hundreds of writes.
  TList planned[JournalFileCount];
  TFileHandler* handlers[JournalFileCount] = {};
  // Each file's position is its own again afterwards: a batch may be written in the middle of
  // another transfer (a read that finds writes held back).
  std::int64_t positions[JournalFileCount] = {};
  for (const THeldWrite& write : writes) {
    const std::uint8_t fileNo = write.Handler->JournalFileNo;
    if (fileNo >= JournalFileCount || !write.Handler->File) write.Handler->Raise(KORVEL_WRITEERR);
    if (!handlers[fileNo]) {
      handlers[fileNo] = write.Handler;
      TFileScope access(*write.Handler->File);
      positions[fileNo] = write.Handler->File->Seek(write.Handler->HandleId, soCurrent, 0);
    }
    TList needed;
    {
      TFileScope access(*write.Handler->File);
      needed = Needed(fileNo, *write.Handler->File, write.Offset, write.Length);
    }
    planned[fileNo].insert(planned[fileNo].end(), needed.begin(), needed.end());
  }
  for (TList& list : planned) JoinSorted(list);

  // The old bytes of the planned parts, neighbouring parts in one read.
  struct TSpan {
    std::uint8_t FileNo;
    std::int64_t Start, End;
    std::size_t At;  // in SpanBytes
  };
  std::vector<TSpan> spans;
  std::vector<std::uint8_t>& span = SpanBytes;
  span.clear();
  for (std::uint8_t fileNo = 0; fileNo < JournalFileCount; ++fileNo) {
    TFileHandler* handler = handlers[fileNo];
    const TList& list = planned[fileNo];
    for (std::size_t i = 0; i < list.size();) {
      const std::int64_t start = list[i].first;
      std::int64_t end = list[i].second;
      for (++i; i < list.size() && list[i].first - end <= ReadGap; ++i) end = list[i].second;
      const std::size_t at = span.size();
      span.resize(at + std::size_t(end - start));
      {
        TFileScope access(*handler->File);
        if (handler->File->Seek(handler->HandleId, soBeginning, start) != start ||
            handler->File->Read(handler->HandleId, span.data() + at, end - start) != end - start)
          handler->Raise(KORVEL_WRITEERR);
      }
      spans.push_back({fileNo, start, end, at});
    }
  }
  // The old bytes at [start, end), which lie inside one span.
  auto oldBytes = [&](std::uint8_t fileNo, std::int64_t start, std::int64_t end) -> const std::uint8_t* {
    auto after = std::upper_bound(spans.begin(), spans.end(), std::make_pair(fileNo, start),
                                  [](const std::pair<std::uint8_t, std::int64_t>& key, const TSpan& s) {
                                    return key.first < s.FileNo || (key.first == s.FileNo && key.second < s.Start);
                                  });
    if (after == spans.begin()) handlers[fileNo]->Raise(KORVEL_WRITEERR);
    const TSpan& found = *std::prev(after);
    if (found.FileNo != fileNo || end > found.End) handlers[fileNo]->Raise(KORVEL_WRITEERR);
    return span.data() + found.At + (start - found.Start);
  };

  // Only the bytes a write changes are kept: the rest is written over with what it already
  // holds, which a torn or lost write leaves as it was. What is planned but left unchanged is
  // not marked kept, so a later write of the operation that changes it still keeps it.
  TList changed[JournalFileCount];
  // A write that lies wholly in what was read and changes none of it need not be made.
  std::vector<std::uint8_t> skip(writes.size(), 0);
  for (std::size_t w = 0; w < writes.size(); ++w) {
    const THeldWrite& write = writes[w];
    const std::uint8_t fileNo = write.Handler->JournalFileNo;
    const TList& parts = planned[fileNo];
    const std::int64_t writeEnd = write.Offset + write.Length;
    std::int64_t compared = 0;
    const std::size_t changesBefore = changed[fileNo].size();
    auto part = std::upper_bound(parts.begin(), parts.end(), std::make_pair(write.Offset, std::numeric_limits<std::int64_t>::max()));
    if (part != parts.begin()) --part;
    for (; part != parts.end() && part->first < writeEnd; ++part) {
      const std::int64_t start = std::max(part->first, write.Offset), end = std::min(part->second, writeEnd);
      if (start >= end) continue;
      compared += end - start;
      AddDiffering(bytesOf(write) + (start - write.Offset), oldBytes(fileNo, start, end), start, end - start,
                   changed[fileNo]);
    }
    skip[w] = compared == write.Length && changed[fileNo].size() == changesBefore;
  }
  for (TList& list : changed) JoinSorted(list);

  // Writes of a batch that overlap are all made, in their order: leaving out one that puts
  // back the old bytes would keep what an earlier one wrote there.
  {
    std::vector<std::size_t> order(writes.size());
    for (std::size_t w = 0; w < order.size(); ++w) order[w] = w;
    auto key = [&](std::size_t w) { return std::make_pair(writes[w].Handler->JournalFileNo, writes[w].Offset); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::size_t reach = order.size();  // the write reaching furthest so far, in this file
    for (std::size_t w : order) {
      if (reach != order.size() && writes[reach].Handler->JournalFileNo == writes[w].Handler->JournalFileNo &&
          writes[w].Offset < writes[reach].Offset + writes[reach].Length) {
        skip[w] = skip[reach] = 0;
        if (writes[w].Offset + writes[w].Length > writes[reach].Offset + writes[reach].Length) reach = w;
      } else {
        reach = w;
      }
    }
  }

  std::vector<std::uint8_t>& entries = EntryBytes;
  entries.assign(Pending.begin(), Pending.end());
  Pending.clear();
  for (std::uint8_t fileNo = 0; fileNo < JournalFileCount; ++fileNo)
    for (const auto& [start, end] : changed[fileNo])
      AppendEntry(entries, Salt, jeBytes, fileNo, start, oldBytes(fileNo, start, end), end - start);
  if (!entries.empty()) Append(entries);
  for (std::uint8_t fileNo = 0; fileNo < JournalFileCount; ++fileNo)
    for (const auto& [start, end] : changed[fileNo]) AddRange(Kept[fileNo], start, end);

  for (std::size_t w = 0; w < writes.size(); ++w) {
    if (skip[w]) continue;
    const THeldWrite& write = writes[w];
    TFileHandler& handler = *write.Handler;
    TFileScope access(*handler.File);
    if (handler.File->Seek(handler.HandleId, soBeginning, write.Offset) != write.Offset ||
        handler.File->Write(handler.HandleId, bytesOf(write), write.Length) != write.Length)
      handler.Raise(KORVEL_WRITEERR);
  }
  for (std::uint8_t fileNo = 0; fileNo < JournalFileCount; ++fileNo)
    if (TFileHandler* handler = handlers[fileNo]; handler && positions[fileNo] >= 0)
      handler->File->Seek(handler->HandleId, soBeginning, positions[fileNo]);
}

void TRollbackJournal::WritePending() {
  if (Pending.empty()) return;
  std::vector<std::uint8_t> entries;
  entries.swap(Pending);
  Append(entries);
}

void TRollbackJournal::Append(const std::vector<std::uint8_t>& bytes) {
  OpenJournalFile();
  // A new operation's header would overwrite what the files still need rolled back.
  if (!Active_ && RollBackOwed_) File.Raise(KORVEL_WRITEERR);
  // Entries after the record's would be cleared with it, not rolled back, should it be gone.
  if (NamesRecord_) File.Raise(KORVEL_WRITEERR);
  if (!Active_) {
    std::vector<std::uint8_t> first(JournalHeaderSize);
    std::memcpy(first.data(), JournalMagic, JournalMagicSize);
    PutUInt32(first.data() + JournalMagicSize, Salt);
    first.insert(first.end(), bytes.begin(), bytes.end());
    File.WriteAt(0, first.data(), std::int64_t(first.size()));
    End = std::int64_t(first.size());
    Active_ = true;
  } else {
    File.WriteAt(End, bytes.data(), std::int64_t(bytes.size()));
    End += std::int64_t(bytes.size());
  }
  if (Durable) File.FlushFile();
}

void TRollbackJournal::Commit() {
  if (!Held.empty()) {
    // Writes still held back belong to the operation being ended: made, and with durable
    // writes on the disk, before the journal that could undo them goes.
    std::vector<TFileHandler*> written;
    for (const THeldWrite& write : Held)
      if (std::find(written.begin(), written.end(), write.Handler) == written.end()) written.push_back(write.Handler);
    WriteBatch();
    if (Durable)
      for (TFileHandler* handler : written) handler->FlushFile();
  }
  if (!Active_) return;
  const std::uint8_t cleared[JournalMagicSize] = {};
  try {
    File.WriteAt(0, cleared, JournalMagicSize);
    if (Durable) File.FlushFile();
  } catch (...) {
    // Under a commit record the journal stays as it is on disk: whoever comes next, this
    // process included, finds from the record whether to roll it back or only clear it.
    if (NamesRecord_) {
      Forget();
      RollBackOwed_ = true;
    }
    throw;
  }
  Forget();
}

void TRollbackJournal::NameCommitRecord(const std::string& recordFileName, std::uint64_t id) {
  if (!Enabled() || !Active_) return;
  const std::string name = NameRelativeTo(FileName, recordFileName);
  std::vector<std::uint8_t> entry;
  AppendEntry(entry, Salt, jeCommitRecord, 0, std::int64_t(id), reinterpret_cast<const std::uint8_t*>(name.data()),
              std::int64_t(name.size()));
  Append(entry);
  NamesRecord_ = true;
}

bool TRollbackJournal::IsHot() {
  if (!Enabled()) return false;
  // An open journal is the one under the name: it is deleted only by a program that had it
  // open alone (Remove), and every open of it holds its share lock.
  if (File.IsOpen && File.File) return HasMagic();
  const std::int64_t size = DiskFileSize(FileName);
  if (size < 0) return false;
  File.FileName = FileName;
  File.Exclusive = false;
  try {
    File.OpenFile();
  } catch (const EKORVELEngineError&) {
    // Gone again, or not ours to open: nothing to roll back that could be rolled back.
    return false;
  }
  return HasMagic();
}

bool TRollbackJournal::HasMagic() {
  std::uint8_t head[JournalMagicSize] = {};
  return File.ReadAt(0, head, JournalMagicSize, true) == std::int64_t(JournalMagicSize) &&
         std::memcmp(head, JournalMagic, JournalMagicSize) == 0;
}

bool TRollbackJournal::RollBack(TFileHandler* const files[JournalFileCount]) {
  // Held-back writes never reached the files: nothing of them to undo.
  Held.clear();
  HeldBytes.clear();
  if (!IsHot()) {
    Forget();
    RollBackOwed_ = false;
    return false;
  }
  try {
    RollBackHot(files);
  } catch (...) {
    // The journal file stays hot for whoever comes next, this process included; what this
    // process knew of the operation is void.
    Forget();
    RollBackOwed_ = true;
    throw;
  }
  RollBackOwed_ = false;
  return true;
}

void TRollbackJournal::RollBackHot(TFileHandler* const files[JournalFileCount]) {
  OpenJournalFile();
  const std::int64_t size = File.GetSize();
  std::vector<std::uint8_t> journal(std::size_t(std::max<std::int64_t>(size, 0)));
  if (size > 0) File.ReadAt(0, journal.data(), size);

  const TJournalContents contents = ParseJournal(journal);
  const std::string record = contents.NamesRecord ? NameBeside(FileName, contents.RecordName) : std::string();
  // A record that is gone was removed at its commit's point: the operation stands.
  const bool rollBack = !contents.NamesRecord || TCommitRecord::Exists(record, contents.RecordId);
  const std::vector<TJournalEntry> none;
  const std::vector<TJournalEntry>& entries = rollBack ? contents.Entries : none;

  bool touched[JournalFileCount] = {};
  // Newest first: where a range was kept twice, the older bytes are the ones that stay.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    TFileHandler* file = files[entry->FileNo];
    if (file == nullptr || !file->File) continue;
    touched[entry->FileNo] = true;
    if (entry->Kind == jeBytes) {
      if (!WriteRaw(*file, entry->Offset, entry->Bytes, entry->Length)) file->Raise(KORVEL_WRITEERR);
    } else if (file->GetSize() > entry->Offset) {
      if (!WriteRaw(*file, entry->Offset, nullptr, 0)) file->Raise(KORVEL_WRITEERR);
    }
  }
  // The files as they were reach the disk before the journal that could restore them goes.
  for (std::uint8_t i = 0; i < JournalFileCount; ++i)
    if (touched[i]) files[i]->FlushFile();
  Active_ = true;
  const bool durable = Durable;
  Durable = true;
  try {
    Commit();
  } catch (...) {
    Durable = durable;
    throw;
  }
  Durable = durable;
  SweepCommitRecords(FileName);
}

}  // namespace korvel::storage
