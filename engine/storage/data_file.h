#pragma once
// TDataFile: the handler of a table's data file (.DAT). It keeps the 127-byte header and the
// field descriptors in memory, checks them on open, creates new data files and hands out
// auto-increment values and blob stamps. The byte layout is in data_file_header.h (header)
// and field_definition.h (descriptors, record image); record values in field_values.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/storage/data_file_header.h"
#include "engine/values/field_definition.h"
#include "engine/storage/file_handler.h"
#include "engine/storage/record.h"

namespace korvel::storage {

struct TSortRequest;
struct TSortResult;

struct TDataFileCreateRequest {
  std::vector<TFieldDescriptor> Fields;  // validated, offsets assigned
  std::uint16_t LocaleLanguage = 0;
  std::uint16_t LocaleSort = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  std::uint16_t BlobBlockSize = 0;  // 0 = 512
};

//! Raises KORVEL_INVALIDPASSWORD with the table name unless the trimmed password is between 1
//! and 15 characters long.
void ValidateTablePassword(const std::string& password, const std::string& tableName);

class TDataFile;

//! What the record cache needs of its data file (data_file_records.cpp).
struct TRecordCachePolicy {
  using Owner = TDataFile;
  static constexpr auto Number = &TRecord::RecordNo;
  //! Hits among the 4 most recent records skip the table.
  static constexpr TCacheTuning Tuning{.RecentProbes = 4, .Growth = 64, .MaxPooled = 64};

  static std::unique_ptr<TRecord> Make(TDataFile& file);
  //! Inside a transaction modified records stay in memory until commit or rollback.
  static bool MayFlushForRoom(const TDataFile& file);
  //! Not the slots of a read in progress.
  static bool Writable(const TDataFile& file, const TRecord& record);
  static void WriteRun(TDataFile& file, std::span<TRecord* const> run);
  [[noreturn]] static void RaiseCorrupt(const TDataFile& file);
};

using TRecordCache = TObjectCache<TRecord, TRecordCachePolicy>;

class TDataFile : public TFileHandler {
public:
  explicit TDataFile(TTableServices* table = nullptr);
  ~TDataFile() override;

  //! Opens the file and reads header and descriptors (more than 1024 fields:
  //! KORVEL_HEADERCORRUPT); on any failure the file is closed again.
  void OpenFile() override;
  void CloseFile() override;

  //! Reads the 127 bytes at offset 0; clears the header-changed mark.
  void ReadHeader();
  //! When forced or marked changed: raises ChangeCount, stamps writer version and time,
  //! writes the header and tells the owning table it was written.
  void WriteHeader(bool force);
  //! Reads FieldCount descriptors at offset 127, descrambled as one run when encrypted.
  void ReadDescriptors();
  //! When a descriptor changed: writes them all, scrambled as one run when encrypted.
  void WriteDescriptors();
  //! KORVEL_OLDVERSION unless FormatVersion is 5.
  void CheckVersion() const;
  //! The full consistency check of header and descriptors against the file size;
  //! KORVEL_HEADERCORRUPT, KORVEL_OLDVERSION or KORVEL_CANNOTLOADLDDRV.
  void VerifyHeader();

  //! Creates the file from the request (definitions validated by the caller); header and
  //! descriptors are written by the next FlushHeaders. KORVEL_BLOBLIMIT, KORVEL_RECTOOBIG,
  //! KORVEL_INVALIDPASSWORD.
  void CreateDataFile(const TDataFileCreateRequest& request);
  //! Writes the descriptors and the header if they are marked changed.
  void FlushHeaders();

  //! A copy of the descriptor at `ordinal` (1 for the first); std::out_of_range beyond.
  TFieldDescriptor GetFieldDescriptor(int ordinal) const;
  //! A copy of the descriptor with that FieldNo, its Ordinal filled in.
  std::optional<TFieldDescriptor> FindFieldByNumber(std::uint16_t fieldNo) const;
  std::optional<TFieldDescriptor> FindFieldByName(const std::string& name) const;
  //! Ordinal of the field with that name (letter case ignored), 0 when absent.
  int FindFieldOrdinal(const std::string& name) const;
  //! Replaces number, name, description, subtype, required flag, minimum, maximum and
  //! default; type, sizes and offset stay.
  void UpdateFieldDescriptor(int ordinal, const TFieldDescriptor& definition);

  //! LastAutoInc + 1, wrapping to 1 after 2147483647; marks the header changed.
  std::int32_t NextAutoInc();
  void SetLastAutoInc(std::int32_t value);
  //! LastBlobStamp + 1 with the same wrap; marks the header changed.
  std::int32_t NextBlobStamp();
  bool IsEncrypted() const { return Header_.Encrypted; }
  const std::string& GetDescription() const { return Header_.Description; }
  //! Empty for a table that is not encrypted. A secret: never print or log it.
  const std::string& GetPassword() const { return Header_.Password; }
  void SetTableProperties(const std::string& password, const std::string& description, std::uint16_t userMajorVersion,
                          std::uint16_t userMinorVersion, std::int32_t lastAutoInc);
  std::uint32_t BlobBlockSizeOf() const { return Header_.BlobBlockSizeOf(); }

  const TDataFileHeader& Header() const { return Header_; }
  const std::vector<TFieldDescriptor>& Fields() const { return Fields_; }
  std::uint16_t FieldCount() const { return Header_.FieldCount; }
  std::uint16_t RecordSize() const { return Header_.RecordSize; }
  //! File offset of record number `recordNo`'s slot (from 1).
  std::int64_t SlotOffset(std::int32_t recordNo) const { return Header_.SlotOffset(recordNo); }
  void MarkHeaderChanged() { HeaderChanged = true; }

  //! Slots read in one transfer: 8192 / RecordSize, at least 1.
  std::int32_t ReadAheadRecords = 1;
  bool HeaderChanged = false;
  bool DescriptorsChanged = false;

protected:
  //! Table name and database name for error context.
  std::string ErrorTableName() const;
  std::string ErrorDatabaseName() const;
  [[noreturn]] void RaiseCorrupt(korvel::TEngineErrorCode code = korvel::KORVEL_HEADERCORRUPT) const;

  TDataFileHeader Header_;
  std::vector<TFieldDescriptor> Fields_;
  bool NameTooLong_ = false;  // a descriptor read claimed a name longer than a name may be

  // Record slots and their cache.
public:
  //! The byte range of a read-ahead in progress; empty otherwise.
  struct TReadWindow {
    std::int64_t Offset = 0;
    std::int64_t Size = 0;
    bool Contains(std::int64_t offset) const { return offset >= Offset && offset < Offset + Size; }
  };

  //! Most slots a data file may hold, and the most bytes up to the end of its last slot.
  static constexpr std::int32_t MaxRecordCount = 200'000'000;
  static constexpr std::int64_t MaxDataFileSize = 4'000'000'000;

  //! The pinned record of slot `recordNo`, or false with no record when `cursor` reported a
  //! change on a miss and must re-synchronise first. Slot NextRecordNo is a new zeroed slot.
  //! `readAheadCount` > 0 caps the slots read on a miss. KORVEL_FILECORRUPT, KORVEL_TABLEFULL,
  //! KORVEL_READERR. `cursor` may be null (no synchronisation, no estimate).
  bool GetRecord(TCursorServices* cursor, std::int32_t recordNo, TRecord*& record, std::int32_t readAheadCount = 0,
                 TReadDirection direction = rdForward, bool useCursorEstimate = false, bool readAheadAllowed = true);
  //! Copies the image of slot `recordNo` (at most `size` bytes) into `destination`, from the
  //! cache, from the slots the last read brought in, or read from disk as GetRecord reads it;
  //! false as for GetRecord. With `passing` (a cursor stepping from slot to slot under a lock
  //! that outlasts its operations) the run read stays outside the cache, and the cursor's next
  //! visits take it from there; otherwise the run is cached.
  bool CopyRecord(TCursorServices* cursor, std::int32_t recordNo, std::uint8_t* destination, std::size_t size,
                  TReadDirection direction, bool passing);
  //! Lets the slots of the last read go. The owner calls it when its last lock ends: a cursor
  //! going on through them outside a lock would miss the miss whose change check shows it
  //! another program's changes.
  void ForgetAhead() { AheadCount = 0; }
  //! Lowers the pin count, not below 0.
  void ReleaseRecord(TRecord* record);
  //! Marks a cached record modified that no caller holds pinned (it is written by the next flush).
  void MarkRecordModified(TRecord* record);
  //! The slot AllocateRecord would use now; changes nothing.
  std::int32_t NextFreeSlot() const;
  //! A pinned, zeroed live record for a new row: a reused deleted slot or a new one. False as
  //! for GetRecord.
  bool AllocateRecord(TCursorServices* cursor, TRecord*& record);
  //! Turns a live record into a deleted slot at the head of the free chain.
  void FreeRecord(TRecord* record);
  //! Writes back the modified, unpinned records, one write per run of consecutive slots;
  //! true if anything was written.
  //! `pinnedToo`: the records cursors hold as well, so that nothing is left to write later.
  bool FlushRecords(bool pinnedToo = false);
  //! Returns every cached record to the pool without writing it.
  void DropCachedRecords();
  //! Evicts clean, unpinned records until the cache limit holds again.
  void TrimCache();
  //! Re-reads the header; true, keeping the new one, when its ChangeCount differs.
  bool CheckForChanges();
  //! Re-reads the header and clears HeaderChanged.
  void RereadHeader();
  //! Raises ChangeCount, marks the header changed and the table written.
  void MarkChanged();
  //! Truncates the file after the descriptors and resets the record counters.
  void EmptyRecords();
  //! NextRecordNo - 1: slots, deleted ones included.
  //! A hostile header's lowest numbers give -1, never an overflow.
  std::int32_t PhysicalRecordCount() const { return Header_.NextRecordNo > 0 ? Header_.NextRecordNo - 1 : -1; }
  //! Rewrites the records in sorted order (record_sort.h); NextRecordNo becomes the row count + 1.
  TSortResult SortRecords(const TSortRequest& request);
  //! After the records were rewritten from slot 1 (a sort's output): `rows` slots remain, the
  //! file ends after them and the counters follow.
  void RecordsRewritten(std::int32_t rows);

  //! MaxRecordBufferBytes / RecordSize, at most MaxRecordBufferCount, from the table's session.
  std::size_t CacheLimit() const;
  std::size_t CachedRecordCount() const { return Records.Count(); }
  std::size_t CacheCapacity() const { return Records.Capacity(); }
  //! The cached record of the slot, or null; touches neither the MRU order nor the pins.
  TRecord* FindCachedRecord(std::int32_t recordNo) const { return Records.Find(std::uint32_t(recordNo)); }
  const TRecord* MostRecent() const { return Records.MostRecent(); }
  const TRecord* LeastRecent() const { return Records.LeastRecent(); }

  TReadWindow ReadWindow;

private:
  friend struct TRecordCachePolicy;

  //! An empty cache at its limit (at open and creation).
  void OpenRecordCache();
  //! A new cached record for slot `recordNo` with an all-zero image, the most recent.
  TRecord& AddZeroedRecord(std::int32_t recordNo);
  bool ReadRecords(TCursorServices* cursor, std::int32_t recordNo, std::int32_t readAheadCount,
                   TReadDirection direction, bool useCursorEstimate, bool readAheadAllowed, bool cacheRun = true);
  //! The image of slot `recordNo` among the slots of the last read, or null.
  const std::uint8_t* AheadImage(std::int32_t recordNo) const {
    const std::int64_t at = std::int64_t(recordNo) - AheadFirst;
    return at >= 0 && at < AheadCount ? ReadArea.Data() + at * Header_.RecordSize : nullptr;
  }
  //! Caches slot `recordNo` from the slots of the last read. REQUIRES: AheadImage(recordNo).
  TRecord& CacheAhead(std::int32_t recordNo);
  bool ShortReadAccepted() const;
  void NoteRecordsWritten();

  TRecordCache Records{*this};
  TTransferArea ReadArea;
  TTransferArea WriteArea;
  //! The slots of the last read, kept in ReadArea as cached images are (descrambled, live ones
  //! numbered) until any write, drop or new read: a cursor walking them needs no cache entry.
  std::int32_t AheadFirst = 0;
  std::int32_t AheadCount = 0;
  //! Records written through this handler since open; stands in for the table's mark without one.
  bool RecordsWritten_ = false;
};

//! The header of a data file that is not open: opened shared through a plain handler, read
//! and closed again. KORVEL_OSENOENT, KORVEL_READERR, ...
TDataFileHeader ReadTableHeaderInfo(const std::string& fileName, bool inMemory = false);

}  // namespace korvel::storage
