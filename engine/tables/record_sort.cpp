// The record sort: keys, the in-memory and the external sort, and the output rows.
//
// A fully cached table is sorted by pointers to its cached records and written out from
// copies, so the cache keeps the original rows until the output is complete. Otherwise the
// slots are read in chunks of at most 1 MiB (and MaxRecordBufferCount records), each chunk is
// sorted into a run file, and the runs are merged through a heap of their first records.

#include "engine/tables/record_sort.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "engine/errors/engine_error.h"
#include "engine/values/collation.h"
#include "engine/index/keys.h"
#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "engine/storage/file_handler.h"
#include "engine/storage/file_list.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {
namespace {

//! Most bytes of records in one chunk of the external sort; also the output buffer.
constexpr std::size_t ChunkBytes = 1048576;
//! The collation key prefix of a string field in a sort key.
constexpr std::size_t CollationKeyBytes = 48;
//! The read buffers of all runs together while they are merged.
constexpr std::size_t MergeReadBytes = 1048576;
constexpr const char* RunExtension = ".TMP";

const TSessionSettings DefaultSettings{};

const TSessionSettings& SettingsOf(const TDataFile& file) {
  return file.Table ? file.Table->Settings() : DefaultSettings;
}

const std::string& TableNameOf(const TDataFile& file) { return file.Table ? file.Table->TableName() : file.FileName; }

std::string DatabaseNameOf(const TDataFile& file) { return file.Table ? file.Table->DatabaseName() : std::string(); }

int Sign(int value) { return (value > 0) - (value < 0); }

// ---------------------------------------------------------------------------------------------
// Keys

class TSortKeys {
public:
  TSortKeys(const TDataFile& file, const TSortRequest& request);

  std::size_t Size() const { return Size_; }
  //! Builds the key of a record image into `key` (Size() bytes).
  void Build(const std::uint8_t* image, std::uint8_t* key) const;
  //! 8 bytes of the key as a number: keys whose numbers differ compare as the numbers do.
  std::uint64_t Prefix(const std::uint8_t* key) const {
    std::uint64_t prefix = 0;
    if (Bytewise_) {
      for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < Size_ ? key[i] : 0);
      return prefix;
    }
    if (Parts_.empty()) return 0;
    // The first field alone: its has-value byte and its bytes, or its collation key's.
    const TPart& first = Parts_.front();
    for (std::size_t i = 0; i < 8; ++i) {
      std::uint8_t byte = 0;
      if (first.SortKeySize > 0) byte = i == 0 ? key[first.Offset] : key[first.SortKeyOffset + i - 1];
      else if (i < first.Size) byte = key[first.Offset + i];
      prefix = prefix << 8 | byte;
    }
    return first.Descending ? ~prefix : prefix;
  }
  //! −1, 0 or 1, the tie-breaker included.
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const {
    if (Bytewise_) return Sign(std::memcmp(a, b, Size_));
    const int result = CompareFields(a, b);
    return result != 0 ? result : Sign(std::memcmp(a + FieldsSize_, b + FieldsSize_, index::kRowSuffixSize));
  }
  //! Equal keys, the tie-breaker left out.
  bool SameGroup(const std::uint8_t* a, const std::uint8_t* b) const {
    if (Bytewise_) return std::memcmp(a, b, FieldsSize_) == 0;
    return CompareFields(a, b) == 0;
  }
  //! The order of two keys without the tie-breaker.
  bool GroupBefore(const std::uint8_t* a, const std::uint8_t* b) const {
    if (Bytewise_) return std::memcmp(a, b, FieldsSize_) < 0;
    return CompareFields(a, b) < 0;
  }
  //! Bytes of the key without the tie-breaker.
  std::size_t FieldsSize() const { return FieldsSize_; }
  //! Two keys are of one group exactly when those bytes are equal (no string compared by a
  //! collation, which may call different bytes equal).
  bool BytesDecideGroups() const { return Bytewise_ || !HasCollatedPart_; }

private:
  struct TPart {
    std::uint8_t Type = 0;
    std::uint8_t StoredSize = 0;
    std::size_t RecordOffset = 0;  // the null indicator; the value itself for the auto-increment field
    bool AutoInc = false;
    bool Descending = false;
    std::size_t Offset = 0;  // in the key
    std::size_t Size = 0;    // 1 + s
    // A string compared by a collation: where the prefix of its collation key lies (after
    // the tie-breaker), which decides most comparisons without the collator.
    std::size_t SortKeyOffset = 0;
    std::size_t SortKeySize = 0;
  };

  int CompareFields(const std::uint8_t* a, const std::uint8_t* b) const;

  std::vector<TPart> Parts_;
  std::size_t FieldsSize_ = 0;
  std::size_t Size_ = 0;
  bool HasCollatedPart_ = false;
  const index::TLocaleCollation* Collation_;
  const index::TLocaleCollation* Upper_;
  bool Bytewise_;
};

TSortKeys::TSortKeys(const TDataFile& file, const TSortRequest& request)
    : Collation_(&index::TLanguageCharMapsList::Get(file.Header().LocaleLanguage, file.Header().LocaleSort)),
      Upper_(request.CaseInsensitive ? Collation_ : nullptr),
      Bytewise_(Collation_->Bytewise()) {
  for (const TFieldDescriptor& field : request.Fields) {
    TPart part;
    part.Type = field.FieldType;
    part.StoredSize = field.StoredSize;
    part.RecordOffset = field.RecordOffset;
    part.AutoInc = field.IsAutoInc();
    part.Descending = IsSortDescending(field);
    const bool fits = part.AutoInc ? field.RecordOffset == RecAutoInc
                                   : !field.Calculated && field.StoredSize > 0 && field.RecordOffset >= RecFirstField &&
                                         std::size_t{field.RecordOffset} + 1 + field.StoredSize <= file.RecordSize();
    if (!fits) RaiseTableError(KORVEL_INVALIDFLDTYPE, TableNameOf(file), DatabaseNameOf(file), field.FieldName);
    part.Offset = FieldsSize_;
    part.Size = 1 + index::FieldKeySize(part.Type, part.AutoInc ? 4 : part.StoredSize);
    if (part.Type == fldString && !part.AutoInc) HasCollatedPart_ = true;
    FieldsSize_ += part.Size;
    Parts_.push_back(part);
  }
  Size_ = FieldsSize_ + index::kRowSuffixSize;
  if (!Bytewise_)
    for (TPart& part : Parts_)
      if (part.Type == fldString && !part.AutoInc) {
        part.SortKeyOffset = Size_;
        part.SortKeySize = CollationKeyBytes;
        Size_ += CollationKeyBytes;
      }
}

void TSortKeys::Build(const std::uint8_t* image, std::uint8_t* key) const {
  for (const TPart& part : Parts_) {
    std::uint8_t* out = key + part.Offset;
    if (part.AutoInc)
      index::EncodeFieldKey(index::kFieldInteger, 4, image + RecAutoInc, false, nullptr, out);
    else
      index::EncodeFieldKey(part.Type, part.StoredSize, image + part.RecordOffset + 1, image[part.RecordOffset] == 0,
                            Upper_, out);
    if (Bytewise_ && part.Descending)
      for (std::size_t i = 0; i < part.Size; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
    if (part.SortKeySize > 0) {
      const std::size_t room = part.Size - 1;
      const auto* end = static_cast<const std::uint8_t*>(std::memchr(out + 1, 0, room));
      if (out[0] == 0)
        std::memset(key + part.SortKeyOffset, 0, part.SortKeySize);
      else
        Collation_->SortKeyPrefix(reinterpret_cast<const char*>(out + 1), end ? std::size_t(end - out - 1) : room,
                                  key + part.SortKeyOffset, part.SortKeySize);
    }
  }
  index::EncodeInt32Key(LoadLE<std::int32_t>(image + RecAutoInc), key + FieldsSize_);
}

int TSortKeys::CompareFields(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const TPart& part : Parts_) {
    const std::uint8_t* x = a + part.Offset;
    const std::uint8_t* y = b + part.Offset;
    int result;
    if (part.Type == fldString && !part.AutoInc) {
      result = Sign(int{x[0]} - int{y[0]});
      if (result == 0 && x[0] != 0 && part.SortKeySize > 0)
        result = Sign(std::memcmp(a + part.SortKeyOffset, b + part.SortKeyOffset, part.SortKeySize));
      if (result == 0 && x[0] != 0) {
        const std::size_t room = part.Size - 1;
        const auto* endX = static_cast<const std::uint8_t*>(std::memchr(x + 1, 0, room));
        const auto* endY = static_cast<const std::uint8_t*>(std::memchr(y + 1, 0, room));
        const std::size_t lengthX = endX ? std::size_t(endX - x - 1) : room;
        const std::size_t lengthY = endY ? std::size_t(endY - y - 1) : room;
        result = Collation_->Compare(reinterpret_cast<const char*>(x + 1), lengthX,
                                     reinterpret_cast<const char*>(y + 1), lengthY, false);
      }
    } else {
      result = Sign(std::memcmp(x, y, part.Size));
    }
    if (result != 0) return part.Descending ? -result : result;
  }
  return 0;
}

//! A row to sort: most comparisons end at the prefix, without touching the key or the record.
struct TSortEntry {
  std::uint64_t Prefix;
  const std::uint8_t* Key;
  const std::uint8_t* Image;
};

void SortEntries(std::vector<TSortEntry>& entries, const TSortKeys& keys) {
  std::sort(entries.begin(), entries.end(), [&keys](const TSortEntry& a, const TSortEntry& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    return keys.Compare(a.Key, b.Key) < 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Output rows

//! Turns the rows offered in key order into output rows and writes them from slot 1 on. The
//! last output row stays in memory until it is complete, since grouping folds later rows into
//! it and keep-row may take it back.
class TSortOutput {
public:
  TSortOutput(TDataFile& file, const TSortKeys& keys, const TSortRequest& request);

  //! Takes the next row and its key; false once output has stopped (later rows are not wanted).
  //! A `whole` group was folded before: it is not announced again.
  bool Offer(const std::uint8_t* row, const std::uint8_t* key, bool whole = false);
  //! Starts writing after the first `rows` slots, which stay.
  void KeepFirst(std::int32_t rows) {
    Committed = rows;
    FirstBuffered = rows + 1;
  }
  //! Completes the last output row, writes what is buffered and returns the output count.
  std::int32_t Finish();

private:
  bool LimitReached() const { return Request.Limit >= 0 && Committed >= Request.Limit; }
  //! FinishRow and KeepRow on the pending row, which is then written or dropped.
  void Close();
  void FlushBuffer();

  TDataFile& File;
  const TSortKeys& Keys;
  const TSortRequest& Request;
  const std::size_t RecordSize;
  const bool Grouping;
  std::unique_ptr<TRecord> Pending;  // the last output row, not yet written
  std::unique_ptr<TRecord> Next;
  std::unique_ptr<TRecord> Folded;  // a row being folded into the pending one
  bool HasPending = false;
  std::vector<std::uint8_t> PreviousKey;
  bool HasPrevious = false;
  bool Started = false;
  bool Stopped = false;
  std::int32_t Committed = 0;
  TTransferArea Area;
  std::size_t Capacity = 0;  // records the buffer holds
  std::size_t Buffered = 0;
  std::int32_t FirstBuffered = 1;
};

TSortOutput::TSortOutput(TDataFile& file, const TSortKeys& keys, const TSortRequest& request)
    : File(file),
      Keys(keys),
      Request(request),
      RecordSize(file.RecordSize()),
      Grouping(static_cast<bool>(request.AccumulateRow)),
      Pending(std::make_unique<TRecord>(&file)),
      Next(std::make_unique<TRecord>(&file)),
      Folded(std::make_unique<TRecord>(&file)),
      PreviousKey(keys.Size()) {
  Pending->ResetImage(RecordSize);
  Next->ResetImage(RecordSize);
  Folded->ResetImage(RecordSize);
  Capacity = std::max<std::size_t>(1, ChunkBytes / RecordSize);
  Area.Reserve(Capacity * RecordSize);
}

bool TSortOutput::Offer(const std::uint8_t* row, const std::uint8_t* key, bool whole) {
  if (Stopped) return false;
  if (HasPrevious && Keys.SameGroup(PreviousKey.data(), key)) {
    if (Grouping) {
      if (HasPending) {
        std::memcpy(Folded->Image(), row, RecordSize);
        Request.AccumulateRow(false, *Folded, *Pending);
      }
      return true;
    }
    if (Request.Distinct) return true;
  }
  std::memcpy(PreviousKey.data(), key, Keys.Size());
  HasPrevious = true;

  std::memcpy(Next->Image(), row, RecordSize);
  if (HasPending) {
    if (Grouping && !whole) Request.AccumulateRow(true, *Pending, *Next);
    Close();
  }
  if (LimitReached()) {
    Stopped = true;
    return false;
  }
  std::swap(Pending, Next);
  HasPending = true;
  const std::int32_t position = Committed + 1;
  Pending->SetRecordNo(position);
  StoreLE<std::int32_t>(Pending->Image() + RecAutoInc, position);
  if (Grouping && !Started && !whole) Request.AccumulateRow(true, *Pending, *Pending);
  Started = true;
  if (!Grouping) {
    Close();
    if (LimitReached()) Stopped = true;
  }
  return !Stopped;
}

void TSortOutput::Close() {
  HasPending = false;
  if (Request.FinishRow) Request.FinishRow(*Pending);
  if (Request.KeepRow && !Request.KeepRow(*Pending)) return;
  std::uint8_t* slot = Area.Reserve(Capacity * RecordSize) + Buffered * RecordSize;
  std::memcpy(slot, Pending->Image(), RecordSize);
  if (File.IsEncrypted()) ScrambleBuffer(slot, RecordSize, DataSeeds);
  ++Buffered;
  ++Committed;
  if (Buffered == Capacity) FlushBuffer();
}

void TSortOutput::FlushBuffer() {
  if (Buffered == 0) return;
  if (File.Table) File.Table->MarkWritten();
  File.WriteAt(File.SlotOffset(FirstBuffered), Area.Reserve(Capacity * RecordSize),
               static_cast<std::int64_t>(Buffered * RecordSize));
  FirstBuffered += static_cast<std::int32_t>(Buffered);
  Buffered = 0;
}

std::int32_t TSortOutput::Finish() {
  if (HasPending) Close();
  FlushBuffer();
  return Committed;
}

// ---------------------------------------------------------------------------------------------
// Run files

//! The one temporary file that holds all runs of a sort, one after the other: a file per run
//! would cost a new unique name (a look through the work directory) and a create per chunk.
struct TRunFile {
  explicit TRunFile(const TDataFile& data) : Handler(nullptr) {
    const std::string directory = data.Table ? data.Table->WorkDirectory() : std::string();
    Handler.InMemory = data.InMemory;
    Handler.Temporary = true;
    Handler.Exclusive = true;
    Handler.FileName = MakeTempFileName(directory, RunExtension, data.InMemory);
    Handler.CreateFile();
  }
  TFileHandler Handler;
  std::int64_t End = 0;  // where the next run starts
};

//! Makes the run file at the first run.
TRunFile& RunFileOf(std::unique_ptr<TRunFile>& file, const TDataFile& data) {
  if (!file) file = std::make_unique<TRunFile>(data);
  return *file;
}

//! One sorted chunk in a temporary file, written once and then read back in order. Each entry
//! is the record image followed by its sort key: the merge then compares the keys the chunk's
//! sort built (collation key prefixes included) instead of building them again without those
//! prefixes and asking the collator at nearly every comparison.
class TSortRun {
public:
  //! A run from the run file's end on, written once by Write before the next run is made.
  TSortRun(const TDataFile& data, TRunFile& file, std::int32_t index, std::size_t keySize)
      : Handler(file.Handler), File(file), Base(file.End), Index(index), Encrypted(data.IsEncrypted()),
        RecordSize(data.RecordSize()), KeySize(keySize), EntrySize(RecordSize + keySize) {}

  std::int32_t RunIndex() const { return Index; }

  //! Writes the records and their keys in their order through `area`.
  void Write(const std::vector<TSortEntry>& records, TTransferArea& area) {
    const std::size_t perWrite = std::max<std::size_t>(1, ChunkBytes / EntrySize);
    std::uint8_t* bytes = area.Reserve(perWrite * EntrySize);
    for (std::size_t first = 0; first < records.size(); first += perWrite) {
      const std::size_t count = std::min(perWrite, records.size() - first);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* slot = bytes + i * EntrySize;
        std::memcpy(slot, records[first + i].Image, RecordSize);
        std::memcpy(slot + RecordSize, records[first + i].Key, KeySize);
        // The key holds the values too: neither reaches the disk in the clear.
        if (Encrypted) {
          ScrambleBuffer(slot, RecordSize, DataSeeds);
          ScrambleBuffer(slot + RecordSize, KeySize, DataSeeds);
        }
      }
      Handler.WriteAt(Base + static_cast<std::int64_t>((Count + first) * EntrySize), bytes,
                      static_cast<std::int64_t>(count * EntrySize));
    }
    Count += records.size();
    File.End = Base + static_cast<std::int64_t>(Count * EntrySize);
  }

  //! Reads back `block` entries per transfer from the start.
  void StartReading(std::size_t block) {
    Block = std::max<std::size_t>(1, block);
    Buffer.resize(Block * EntrySize);
    Read = Loaded = Used = 0;
  }

  //! The next record into `record` (its image RecordSize bytes) with its key; false after the
  //! last.
  bool ReadNext(TRecord& record) {
    if (Used == Loaded) {
      if (Read == Count) return false;
      Loaded = std::min(Block, Count - Read);
      Handler.ReadAt(Base + static_cast<std::int64_t>(Read * EntrySize), Buffer.data(),
                     static_cast<std::int64_t>(Loaded * EntrySize));
      Read += Loaded;
      Used = 0;
    }
    const std::uint8_t* entry = Buffer.data() + Used * EntrySize;
    record.LoadSlot(entry, Encrypted);
    std::uint8_t* key = record.ReserveSortKey(KeySize);
    std::memcpy(key, entry + RecordSize, KeySize);
    if (Encrypted) DescrambleBuffer(key, KeySize, DataSeeds);
    ++Used;
    return true;
  }

  std::size_t BytesPerEntry() const { return EntrySize; }

private:
  TFileHandler& Handler;
  TRunFile& File;
  const std::int64_t Base;
  std::int32_t Index;
  bool Encrypted;
  std::size_t RecordSize;
  std::size_t KeySize;
  std::size_t EntrySize;
  std::size_t Count = 0;
  std::size_t Block = 1;
  std::vector<std::uint8_t> Buffer;
  std::size_t Read = 0;    // entries read from the file
  std::size_t Loaded = 0;  // entries in the buffer
  std::size_t Used = 0;    // of those, handed out
};

// ---------------------------------------------------------------------------------------------
// The two sorts

std::int32_t SortInMemory(TDataFile& file, const TSortKeys& keys, const TSortRequest& request, std::int32_t slots) {
  // The keys side by side rather than one buffer per record: sorting touches little memory.
  std::vector<std::uint8_t> keyArea(static_cast<std::size_t>(slots) * keys.Size());
  std::vector<TSortEntry> rows;
  rows.reserve(static_cast<std::size_t>(slots));
  for (std::int32_t recordNo = 1; recordNo <= slots; ++recordNo) {
    const TRecord* record = file.FindCachedRecord(recordNo);
    if (!record) RaiseTableError(KORVEL_FILECORRUPT, TableNameOf(file), DatabaseNameOf(file));
    if (record->IsDeleted()) continue;
    std::uint8_t* key = keyArea.data() + rows.size() * keys.Size();
    keys.Build(record->Image(), key);
    rows.push_back({keys.Prefix(key), key, record->Image()});
  }
  SortEntries(rows, keys);

  std::int32_t count = 0;
  try {
    TSortOutput output(file, keys, request);
    for (const TSortEntry& row : rows)
      if (!output.Offer(row.Image, row.Key)) break;
    count = output.Finish();
  } catch (...) {
    // The slots may be half overwritten; the cache still holds every original row.
    for (std::int32_t recordNo = 1; recordNo <= slots; ++recordNo)
      if (TRecord* record = file.FindCachedRecord(recordNo)) file.MarkRecordModified(record);
    throw;
  }
  file.DropCachedRecords();
  return count;
}

//! Rows in key order, one at a time; the row handed out stays valid until the next call.
class TRowStream {
public:
  virtual ~TRowStream() = default;
  virtual bool Next(const std::uint8_t*& image, const std::uint8_t*& key) = 0;
};

class TEntryStream final : public TRowStream {
public:
  explicit TEntryStream(const std::vector<TSortEntry>& entries) : Entries(entries) {}
  bool Next(const std::uint8_t*& image, const std::uint8_t*& key) override {
    if (Position == Entries.size()) return false;
    image = Entries[Position].Image;
    key = Entries[Position].Key;
    ++Position;
    return true;
  }

private:
  const std::vector<TSortEntry>& Entries;
  std::size_t Position = 0;
};

//! The runs merged through a heap of their first records, smallest on top.
class TMergeStream final : public TRowStream {
public:
  TMergeStream(TDataFile& file, const TSortKeys& keys, std::vector<std::unique_ptr<TSortRun>>& runs, std::size_t chunk)
      : Keys(keys), Runs(runs) {
    const std::size_t recordSize = file.RecordSize();
    const std::size_t block =
        runs.empty() ? 1 : std::min(chunk, MergeReadBytes / runs.size() / runs.front()->BytesPerEntry());
    for (const auto& run : runs) {
      run->StartReading(block);
      Heads.push_back(std::make_unique<TRecord>(&file));
      TRecord& head = *Heads.back();
      head.ResetImage(recordSize);
      head.RunIndex = run->RunIndex();
      if (!run->ReadNext(head)) continue;
      SortList.push_back(&head);
    }
    std::make_heap(SortList.begin(), SortList.end(), After{Keys});
  }

  bool Next(const std::uint8_t*& image, const std::uint8_t*& key) override {
    if (Given != nullptr) {
      // The row handed out last is used up: its run's next row takes its place.
      if (Runs[static_cast<std::size_t>(Given->RunIndex)]->ReadNext(*Given)) {
        SortList.push_back(Given);
        std::push_heap(SortList.begin(), SortList.end(), After{Keys});
      }
      Given = nullptr;
    }
    if (SortList.empty()) return false;
    std::pop_heap(SortList.begin(), SortList.end(), After{Keys});
    Given = SortList.back();
    SortList.pop_back();
    image = Given->Image();
    key = Given->SortKey();
    return true;
  }

private:
  // Equal keys (repeated tie-breakers) keep the order of the runs.
  struct After {
    const TSortKeys& Keys;
    bool operator()(const TRecord* a, const TRecord* b) const {
      const int order = Keys.Compare(a->SortKey(), b->SortKey());
      return order != 0 ? order > 0 : a->RunIndex > b->RunIndex;
    }
  };

  const TSortKeys& Keys;
  std::vector<std::unique_ptr<TSortRun>>& Runs;
  std::vector<std::unique_ptr<TRecord>> Heads;
  std::vector<TRecord*> SortList;
  TRecord* Given = nullptr;
};

TSortResult SortExternally(TDataFile& file, const TSortKeys& keys, const TSortRequest& request, std::int32_t slots) {
  file.FlushRecords();
  file.DropCachedRecords();
  const std::size_t recordSize = file.RecordSize();
  const std::size_t chunk =
      std::max<std::size_t>(1, std::min<std::size_t>(SettingsOf(file).MaxRecordBufferCount, ChunkBytes / recordSize));

  // Declared first: closed (and so deleted) last, however the sort ends.
  std::unique_ptr<TRunFile> runFile;
  std::vector<std::unique_ptr<TSortRun>> runs;
  {
    std::vector<std::unique_ptr<TRecord>> records;
    std::vector<TSortEntry> rows;
    std::vector<std::uint8_t> keyArea(chunk * keys.Size());
    TTransferArea area;
    for (std::int32_t first = 1; first <= slots;) {
      const std::size_t count = std::min(chunk, static_cast<std::size_t>(slots - first + 1));
      std::uint8_t* bytes = area.Reserve(count * recordSize);
      file.ReadAt(file.SlotOffset(first), bytes, static_cast<std::int64_t>(count * recordSize));
      rows.clear();
      for (std::size_t i = 0; i < count; ++i) {
        if (records.size() <= i) {
          records.push_back(std::make_unique<TRecord>(&file));
          records.back()->ResetImage(recordSize);
        }
        TRecord& record = *records[i];
        record.RecordNo = first + static_cast<std::int32_t>(i);
        record.LoadSlot(bytes + i * recordSize, file.IsEncrypted());
        if (record.IsDeleted()) continue;
        std::uint8_t* key = keyArea.data() + rows.size() * keys.Size();
        keys.Build(record.Image(), key);
        rows.push_back({keys.Prefix(key), key, record.Image()});
      }
      first += static_cast<std::int32_t>(count);
      if (rows.empty()) continue;
      SortEntries(rows, keys);
      runs.push_back(std::make_unique<TSortRun>(file, RunFileOf(runFile, file), static_cast<std::int32_t>(runs.size()),
                                                keys.Size()));
      runs.back()->Write(rows, area);
    }
  }

  TSortResult result;
  result.RunCount = static_cast<std::int32_t>(runs.size());
  TMergeStream merged(file, keys, runs, chunk);
  TSortOutput output(file, keys, request);
  const std::uint8_t* image = nullptr;
  const std::uint8_t* key = nullptr;
  while (merged.Next(image, key))
    if (!output.Offer(image, key)) break;
  result.RowCount = output.Finish();
  return result;
}

}  // namespace

bool CheckSortRecords(bool exclusive, bool hasPrimaryIndex, int secondaryIndexCount, const std::string& tableName,
                      const std::string& databaseName) {
  if (!exclusive) RaiseTableError(KORVEL_NEEDEXCLACCESS, tableName, databaseName);
  return !hasPrimaryIndex && secondaryIndexCount == 0;
}

TSortResult SortFileRecords(TDataFile& file, const TSortRequest& request) {
  const std::int32_t slots = file.PhysicalRecordCount();
  if (file.RecordSize() == 0 || slots <= 0) return {};
  const TSortKeys keys(file, request);
  if (file.CachedRecordCount() == static_cast<std::size_t>(slots)) return {SortInMemory(file, keys, request, slots), 0};
  return SortExternally(file, keys, request, slots);
}

TSortResult TDataFile::SortRecords(const TSortRequest& request) {
  const std::int32_t slots = PhysicalRecordCount();
  if (Header_.RecordSize == 0 || slots <= 0) return {};
  const TSortResult result = SortFileRecords(*this, request);
  if (result.RowCount < slots) WriteAt(SlotOffset(result.RowCount + 1), nullptr, 0);  // sets the end of file
  RecordsRewritten(result.RowCount);
  if (request.SetRecordCount) request.SetRecordCount(result.RowCount);
  return result;
}

void TDataFile::RecordsRewritten(std::int32_t rows) {
  NoteRecordsWritten();
  Header_.NextRecordNo = rows + 1;
  // Every slot now holds a row, and later rows must not repeat an auto-increment value.
  Header_.FirstFreeRecord = 0;
  Header_.LastAutoInc = std::max(Header_.LastAutoInc, rows);
  HeaderChanged = true;
}

// ---------------------------------------------------------------------------------------------
// TRecordSorter

namespace {


}  // namespace

struct TRecordSorter::TState {
  TState(TDataFile& file, TSortRequest request, std::int32_t kept)
      : File(file),
        Request(std::move(request)),
        Keys(file, Request),
        RecordSize(file.RecordSize()),
        Ordered(!Request.Fields.empty()),
        Folding(Request.FoldEarly && (Request.Distinct || Request.AccumulateRow)),
        Chunk(std::max<std::size_t>(1, std::min<std::size_t>(SettingsOf(file).MaxRecordBufferCount,
                                                             ChunkBytes / std::max<std::size_t>(1, RecordSize)))),
        Kept(kept),
        GroupMap(0, THashKey{Keys.FieldsSize()}, TSameKey{Keys.FieldsSize()}),
        OrderedGroups(TGroupOrder{Keys}) {
    Row.resize(RecordSize);
  }

  //! Rows written as they come start at the first row (or Finish): a sorter made and never
  //! given a row leaves the file's cache alone.
  TSortOutput& UnorderedOutput() {
    if (!Output) {
      // What the cache holds of the old records is stale from here on.
      if (Kept > 0) File.FlushRecords();
      File.DropCachedRecords();
      Output = std::make_unique<TSortOutput>(File, Keys, Request);
      Output->KeepFirst(Kept);
      NoKey.assign(Keys.Size(), 0);
    }
    return *Output;
  }

  struct THashKey {
    std::size_t Size;
    std::size_t operator()(const std::uint8_t* key) const {
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key), Size));
    }
  };
  struct TSameKey {
    std::size_t Size;
    bool operator()(const std::uint8_t* a, const std::uint8_t* b) const { return std::memcmp(a, b, Size) == 0; }
  };
  struct TGroupOrder {
    const TSortKeys& Keys;
    bool operator()(const std::uint8_t* a, const std::uint8_t* b) const { return Keys.GroupBefore(a, b); }
  };

  //! The group the row's key belongs to, or null; a new group while there is room.
  TRecord* GroupOf(const std::uint8_t* key, bool& created) {
    created = false;
    const bool bytes = Keys.BytesDecideGroups();
    if (bytes) {
      if (auto found = GroupMap.find(key); found != GroupMap.end()) return Groups[found->second].get();
    } else if (auto found = OrderedGroups.find(key); found != OrderedGroups.end()) {
      return Groups[found->second].get();
    }
    if (Groups.size() >= Chunk) return nullptr;
    Groups.push_back(std::make_unique<TRecord>(&File));
    TRecord& group = *Groups.back();
    group.ResetImage(RecordSize);
    std::memcpy(group.Image(), Row.data(), RecordSize);
    std::uint8_t* own = group.ReserveSortKey(Keys.Size());
    std::memcpy(own, key, Keys.Size());
    const std::uint32_t index = static_cast<std::uint32_t>(Groups.size() - 1);
    if (bytes) GroupMap.emplace(own, index);
    else OrderedGroups.emplace(own, index);
    created = true;
    return &group;
  }

  void AddToChunk(const std::uint8_t* key) {
    if (ChunkRows == Chunk) SpillChunk();
    if (ChunkImages.size() < Chunk * RecordSize) {
      ChunkImages.resize(Chunk * RecordSize);
      ChunkKeys.resize(Chunk * Keys.Size());
    }
    std::memcpy(ChunkImages.data() + ChunkRows * RecordSize, Row.data(), RecordSize);
    std::memcpy(ChunkKeys.data() + ChunkRows * Keys.Size(), key, Keys.Size());
    ++ChunkRows;
  }

  //! The chunk's rows in key order in `Entries`.
  void SortChunk() {
    Entries.clear();
    Entries.reserve(ChunkRows);
    for (std::size_t i = 0; i < ChunkRows; ++i) {
      const std::uint8_t* key = ChunkKeys.data() + i * Keys.Size();
      Entries.push_back({Keys.Prefix(key), key, ChunkImages.data() + i * RecordSize});
    }
    SortEntries(Entries, Keys);
  }

  void SpillChunk() {
    SortChunk();
    Runs.push_back(
        std::make_unique<TSortRun>(File, RunFileOf(RunFile, File), static_cast<std::int32_t>(Runs.size()), Keys.Size()));
    Runs.back()->Write(Entries, Area);
    ChunkRows = 0;
  }

  TDataFile& File;
  TSortRequest Request;
  TSortKeys Keys;
  const std::size_t RecordSize;
  const bool Ordered;
  const bool Folding;
  const std::size_t Chunk;
  const std::int32_t Kept;
  std::int32_t Added = 0;
  std::vector<std::uint8_t> Row;
  std::vector<std::uint8_t> Key;
  std::vector<std::uint8_t> NoKey;
  // Rows not folded, the chunk in memory and the sorted runs before it.
  std::vector<std::uint8_t> ChunkImages;
  std::vector<std::uint8_t> ChunkKeys;
  std::size_t ChunkRows = 0;
  std::vector<TSortEntry> Entries;
  // Declared before anything that reads them: closed (and so deleted) last.
  std::unique_ptr<TRunFile> RunFile;
  std::vector<std::unique_ptr<TSortRun>> Runs;
  TTransferArea Area;
  // Groups folded as their rows come, each the group's first row with its key.
  std::vector<std::unique_ptr<TRecord>> Groups;
  std::unique_ptr<TRecord> Folded;
  std::unordered_map<const std::uint8_t*, std::uint32_t, THashKey, TSameKey> GroupMap;
  std::map<const std::uint8_t*, std::uint32_t, TGroupOrder> OrderedGroups;
  std::unique_ptr<TSortOutput> Output;
  bool Finished = false;
};

TRecordSorter::TRecordSorter(TDataFile& file, TSortRequest request, std::int32_t kept)
    : State(std::make_unique<TState>(file, std::move(request), kept)) {}

TRecordSorter::~TRecordSorter() = default;

std::int32_t TRecordSorter::Count() const { return State->Added; }

void TRecordSorter::Add(const std::uint8_t* image) {
  TState& s = *State;
  if (s.Finished) return;
  std::memcpy(s.Row.data(), image, s.RecordSize);
  ++s.Added;
  s.Row[RecSlotState] = SlotLive;
  StoreLE<std::int32_t>(s.Row.data() + RecLink, s.Added);
  // The order of arrival: it breaks ties, and a group folds its rows in that order.
  StoreLE<std::int32_t>(s.Row.data() + RecAutoInc, s.Added);
  if (!s.Ordered) {
    if (!s.UnorderedOutput().Offer(s.Row.data(), s.NoKey.data())) s.Finished = true;
    return;
  }
  s.Key.resize(s.Keys.Size());
  s.Keys.Build(s.Row.data(), s.Key.data());
  if (s.Folding) {
    bool created = false;
    if (TRecord* group = s.GroupOf(s.Key.data(), created)) {
      if (!created && s.Request.AccumulateRow) {
        if (!s.Folded) {
          s.Folded = std::make_unique<TRecord>(&s.File);
          s.Folded->ResetImage(s.RecordSize);
        }
        std::memcpy(s.Folded->Image(), s.Row.data(), s.RecordSize);
        s.Request.AccumulateRow(false, *s.Folded, *group);
      } else if (created && s.Request.AccumulateRow) {
        s.Request.AccumulateRow(true, *group, *group);
      }
      return;
    }
  }
  s.AddToChunk(s.Key.data());
}

TSortResult TRecordSorter::Finish() {
  TState& s = *State;
  TSortResult result;
  if (!s.Ordered) {
    result.RowCount = s.UnorderedOutput().Finish();
  } else {
    // The folded groups in key order; the other rows form groups of their own keys.
    std::vector<TSortEntry> groups;
    groups.reserve(s.Groups.size());
    for (const auto& group : s.Groups) groups.push_back({s.Keys.Prefix(group->SortKey()), group->SortKey(), group->Image()});
    SortEntries(groups, s.Keys);
    std::unique_ptr<TRowStream> rows;
    if (s.Runs.empty()) {
      s.SortChunk();
      rows = std::make_unique<TEntryStream>(s.Entries);
    } else {
      if (s.ChunkRows > 0) s.SpillChunk();
      rows = std::make_unique<TMergeStream>(s.File, s.Keys, s.Runs, s.Chunk);
    }
    s.File.DropCachedRecords();
    TSortOutput output(s.File, s.Keys, s.Request);
    output.KeepFirst(s.Kept);
    TEntryStream folded(groups);
    const std::uint8_t *groupImage = nullptr, *groupKey = nullptr, *rowImage = nullptr, *rowKey = nullptr;
    bool haveGroup = folded.Next(groupImage, groupKey), haveRow = rows->Next(rowImage, rowKey);
    while (haveGroup || haveRow) {
      // A folded group and an unfolded row never share a key.
      const bool takeGroup = haveGroup && (!haveRow || s.Keys.GroupBefore(groupKey, rowKey));
      if (takeGroup) {
        if (!output.Offer(groupImage, groupKey, true)) break;
        haveGroup = folded.Next(groupImage, groupKey);
      } else {
        if (!output.Offer(rowImage, rowKey)) break;
        haveRow = rows->Next(rowImage, rowKey);
      }
    }
    result.RowCount = output.Finish();
    result.RunCount = static_cast<std::int32_t>(s.Runs.size());
    s.Runs.clear();
    s.RunFile.reset();
  }
  s.Finished = true;
  result.KeptRows = s.Ordered ? 0 : s.Kept;
  const std::int32_t slots = s.File.PhysicalRecordCount();
  if (result.RowCount < slots) s.File.WriteAt(s.File.SlotOffset(result.RowCount + 1), nullptr, 0);
  s.File.RecordsRewritten(result.RowCount);
  if (s.Request.SetRecordCount) s.Request.SetRecordCount(result.RowCount);
  return result;
}

}  // namespace korvel::storage
