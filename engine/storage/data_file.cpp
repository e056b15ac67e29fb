/*
 * Loads, checks, edits and writes back the header and field descriptors at the front of a data
 * file. Opening reads the header first, because its FieldCount and Encrypted flag decide how the
 * descriptors are read; the deeper VerifyHeader check is a separate call that OpenFile does not
 * make. Edits stay in memory and set HeaderChanged or DescriptorsChanged, and FlushHeaders later
 * writes whichever part is marked. CreateDataFile ends with both marks set and leaves the writing
 * to that same flush.
 */
#include "engine/storage/data_file.h"

#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "engine/errors/engine_error.h"
#include "engine/values/collation.h"
#include "engine/values/language_drivers.h"
#include "engine/values/byte_order.h"
#include "engine/values/names.h"
#include "engine/storage/scramble.h"
#include "platform/core/date_time.h"

namespace korvel::storage {
namespace {

// Whether the system has the locale of a table installed.
bool IsTableLocaleInstalled(std::uint16_t language, std::uint16_t sort) {
  return index::IsLocaleInstalled(language, sort);
}

// The maximum is tested before the addition because signed overflow is undefined behaviour. The
// wrap lands on 1, past the negative numbers and 0.
std::int32_t NextWrapping(std::int32_t value) {
  return value == std::numeric_limits<std::int32_t>::max() ? 1 : value + 1;
}

// Folds only the ASCII letters, so the result does not depend on the table's locale; bytes outside
// a to z pass through unchanged. VerifyHeader uses it to find duplicates: "Name" and "NAME" both
// become "NAME".
std::string FoldName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return folded;
}

}  // namespace

// The trimmed copy serves the check alone; the caller's string keeps its blanks.
void ValidateTablePassword(const std::string& password, const std::string& tableName) {
  std::string trimmed = TrimBlanks(password);
  if (trimmed.empty() || trimmed.size() > MaxPasswordLength) RaiseTableError(KORVEL_INVALIDPASSWORD, tableName);
}

TDataFile::TDataFile(TTableServices* table) : TFileHandler(table) {}

TDataFile::~TDataFile() = default;

// A handler without a table still needs something to name in an error, so the file name stands in
// and the database name stays empty.
std::string TDataFile::ErrorTableName() const { return Table ? Table->TableName() : FileName; }
std::string TDataFile::ErrorDatabaseName() const { return Table ? Table->DatabaseName() : std::string(); }

void TDataFile::RaiseCorrupt(TEngineErrorCode code) const {
  RaiseTableError(code, ErrorTableName(), ErrorDatabaseName());
}

void TDataFile::OpenFile() {
  if (IsOpen) return;
  TFileHandler::OpenFile();
  try {
    ReadHeader();
    // A damaged header can hold a record size of 0, which must not reach the division. Otherwise a
    // 300-byte record gives 8192 / 300 = 27 slots, and a 10000-byte record gives 0, raised to 1.
    ReadAheadRecords = Header_.RecordSize == 0 ? 1 : std::max(1, 8192 / Header_.RecordSize);
    if (Header_.FieldCount > MaxFieldCount) RaiseCorrupt();
    ReadDescriptors();
    OpenRecordCache();
  } catch (...) {
    // Goes through this class's own CloseFile, so a cache that was already set up is emptied too;
    // the first error is then passed on unchanged.
    CloseFile();
    throw;
  }
}

// Cached records are dropped unwritten, and this method calls neither FlushRecords nor
// FlushHeaders, so pending changes have to be flushed before closing.
void TDataFile::CloseFile() {
  DropCachedRecords();
  TFileHandler::CloseFile();
}

// Replaces the whole in-memory header, so header edits that were not yet written are lost.
void TDataFile::ReadHeader() {
  std::uint8_t bytes[DataHeaderSize];
  ReadAt(0, bytes, DataHeaderSize);
  Header_ = LoadDataFileHeader(std::span<const std::uint8_t, DataHeaderSize>(bytes));
  HeaderChanged = false;
}

void TDataFile::WriteHeader(bool force) {
  if (!force && !HeaderChanged) return;
  Header_.ChangeCount = NextChangeCount(Header_.ChangeCount);
  Header_.WriterVersion = CurrentWriterVersion;
  Header_.LastUpdated = platform::Now() - LastUpdatedBias;
  std::uint8_t bytes[DataHeaderSize];
  // HeaderChanged is passed while it still has its old value: a write of a marked header stores 1
  // at the changed mark, a forced write of an unmarked one stores 0.
  StoreDataFileHeader(Header_, HeaderChanged, std::span<std::uint8_t, DataHeaderSize>(bytes));
  WriteAt(0, bytes, DataHeaderSize);
  if (Table) Table->MarkWritten();
  // Cleared only after the write, so an exception from WriteAt leaves the header marked for the
  // next flush.
  HeaderChanged = false;
}

void TDataFile::ReadDescriptors() {
  // Repeated from OpenFile because this method can be called by itself. It bounds the allocation
  // below to 1024 x 768 = 786432 bytes whatever the file claims.
  if (Header_.FieldCount > MaxFieldCount) RaiseCorrupt();
  std::size_t count = Header_.FieldCount;
  std::vector<std::uint8_t> area(count * FieldDescriptorSize);
  if (!area.empty()) ReadAt(DataHeaderSize, area.data(), static_cast<std::int64_t>(area.size()));
  if (IsEncrypted()) DescrambleBuffer(area.data(), area.size(), DataSeeds);
  std::vector<TFieldDescriptor> fields;
  fields.reserve(count);
  NameTooLong_ = false;
  for (std::size_t i = 0; i < count; ++i) {
    // A name is cut to its area when loaded; the check must still see what the byte claimed.
    if (area[i * FieldDescriptorSize + FdFieldName] > MaxNameLength) NameTooLong_ = true;
    fields.push_back(LoadFieldDescriptor(
        std::span<const std::uint8_t, FieldDescriptorSize>(area.data() + i * FieldDescriptorSize, FieldDescriptorSize)));
    // The ordinal comes from the position in the area, counted from 1, and overrides whatever the
    // loader set.
    fields.back().Ordinal = static_cast<std::uint16_t>(i + 1);
  }
  // The list is built aside and moved in at the end, so a failed read leaves the previous
  // descriptors in place.
  Fields_ = std::move(fields);
  DescriptorsChanged = false;
}

void TDataFile::WriteDescriptors() {
  if (!DescriptorsChanged) return;
  std::vector<std::uint8_t> area(Fields_.size() * FieldDescriptorSize);
  for (std::size_t i = 0; i < Fields_.size(); ++i)
    StoreFieldDescriptor(Fields_[i],
                         std::span<std::uint8_t, FieldDescriptorSize>(area.data() + i * FieldDescriptorSize, FieldDescriptorSize));
  // Only the outgoing bytes are scrambled; Fields_ stays plain. The run must span the whole area,
  // as ReadDescriptors descrambles it in one piece.
  if (IsEncrypted()) ScrambleBuffer(area.data(), area.size(), DataSeeds);
  if (!area.empty()) WriteAt(DataHeaderSize, area.data(), static_cast<std::int64_t>(area.size()));
  if (Table && Table->Settings().ForceBufferFlush) FlushFile();
  DescriptorsChanged = false;
}

// The version must match exactly, so a higher format number is refused with the same code as a
// lower one.
void TDataFile::CheckVersion() const {
  if (Header_.FormatVersion != CurrentFormatVersion) RaiseCorrupt(KORVEL_OLDVERSION);
}

// The version comes first because the later checks presume this layout. Besides checking, the loop
// fills in StoredSize and Decimals of each descriptor, which is why the method is not const.
void TDataFile::VerifyHeader() {
  CheckVersion();
  if (Header_.LocaleLanguage != 0 && !IsTableLocaleInstalled(Header_.LocaleLanguage, Header_.LocaleSort))
    RaiseCorrupt(KORVEL_CANNOTLOADLDDRV);
  if (Fields_.size() != Header_.FieldCount || NameTooLong_) RaiseCorrupt();
  // Checked before anything counts with them.
  if (Header_.NextRecordNo < 1 || Header_.FirstFreeRecord < 0) RaiseCorrupt();

  std::unordered_set<std::string> names;
  std::unordered_set<std::uint16_t> numbers;
  // Offset at which the next stored field must begin. It advances as the loop goes, so gaps,
  // overlaps and reordered fields all show up as a mismatch.
  std::uint32_t offset = RecFirstField;
  for (std::size_t i = 0; i < Fields_.size(); ++i) {
    TFieldDescriptor& field = Fields_[i];
    // Derived again from type and declared size, since the offset sum below relies on it.
    field.StoredSize = StoredSizeOf(field.FieldType, field.DeclaredSize);
    field.Decimals = field.DeclaredDecimals;
    if (!IsValidName(field.FieldName) || !names.insert(FoldName(field.FieldName)).second) RaiseCorrupt();
    if (!numbers.insert(field.FieldNo).second) RaiseCorrupt();
    if (field.FieldType == fldNone || field.FieldType > MaxFieldType) RaiseCorrupt();
    // Types with a declared size have an upper limit; for the others the size must be 0.
    if (HasDeclaredSize(field.FieldType) ? field.DeclaredSize > MaxDeclaredSize : field.DeclaredSize != 0)
      RaiseCorrupt();
    if (!IsValidValueText(field.FieldType, field.DefaultValue) || !IsValidValueText(field.FieldType, field.MinValue) ||
        !IsValidValueText(field.FieldType, field.MaxValue))
      RaiseCorrupt();
    if (field.FieldType != fldBCD && field.DeclaredDecimals != 0) RaiseCorrupt();
    // An auto-increment field has its own fixed place, RecAutoInc, and does not advance the
    // running offset. Calculated fields do not advance it either, and their offset is not
    // compared.
    if (field.IsAutoInc()) {
      if (field.RecordOffset != RecAutoInc) RaiseCorrupt();
    } else if (!field.Calculated) {
      if (field.RecordOffset != offset) RaiseCorrupt();
      // Each stored field takes one byte more than its value: a StoredSize of 10 moves the
      // expected offset on by 11.
      offset += field.StoredSize + 1u;
    }
    // Field numbers must follow the positions without gaps, so the third descriptor has to carry
    // 3.
    if (field.FieldNo != i + 1) RaiseCorrupt();
  }
  if (Header_.RecordSize != offset) RaiseCorrupt();

  // The slots must fill the rest of the file exactly. With 2 fields and 100-byte records they
  // start at 127 + 2 x 768 = 1663; a file of 1963 bytes leaves 300, so 3 slots, NextRecordNo must
  // be 4 and FirstFreeRecord between 0 and 3.
  std::int64_t slots = GetSize() - Header_.RecordsOffset();
  if (slots < 0 || slots % Header_.RecordSize != 0) RaiseCorrupt();
  std::int64_t count = slots / Header_.RecordSize;
  if (Header_.NextRecordNo != count + 1) RaiseCorrupt();
  if (Header_.FirstFreeRecord < 0 || Header_.FirstFreeRecord > count) RaiseCorrupt();
}

// The limits are all tested on local copies before CreateFile runs, so a refused request creates
// no file and leaves Header_ and Fields_ as they were.
void TDataFile::CreateDataFile(const TDataFileCreateRequest& request) {
  if (request.Encrypted) ValidateTablePassword(request.Password, ErrorTableName());
  if (request.Fields.size() > MaxFieldCount) RaiseCorrupt(KORVEL_FLDLIMIT);

  TDataFileHeader header;
  header.LocaleLanguage = request.LocaleLanguage;
  header.LocaleSort = request.LocaleSort;
  header.UserMajorVersion = request.UserMajorVersion;
  header.UserMinorVersion = request.UserMinorVersion;
  header.Encrypted = request.Encrypted;
  header.BlobBlockSize = request.BlobBlockSize;
  header.Description = request.Description.substr(0, MaxDescriptionLength);
  if (request.Encrypted) header.Password = request.Password.substr(0, MaxPasswordLength);

  header.FieldCount = static_cast<std::uint16_t>(request.Fields.size());
  std::vector<TFieldDescriptor> fields = request.Fields;
  std::uint16_t blobs = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].Ordinal = static_cast<std::uint16_t>(i + 1);
    // The count is raised before the comparison, so 128 blob fields pass and the 129th raises the
    // error.
    if (fields[i].FieldType == fldBlob && ++blobs > MaxBlobFieldCount) RaiseCorrupt(KORVEL_BLOBLIMIT);
  }
  header.BlobFieldCount = blobs;

  header.FormatVersion = CurrentFormatVersion;
  header.FirstFreeRecord = 0;
  header.NextRecordNo = 1;
  header.LastAutoInc = 0;
  header.ChangeCount = 0;

  // Summed in 32 bits so that a total above 65535 is seen here instead of being cut by the
  // narrowing to the header's 16-bit field.
  std::uint32_t recordSize = ComputeRecordSize(fields);
  if (recordSize > std::numeric_limits<std::uint16_t>::max()) RaiseCorrupt(KORVEL_RECTOOBIG);
  header.RecordSize = static_cast<std::uint16_t>(recordSize);

  TFileHandler::CreateFile();
  Header_ = std::move(header);
  Fields_ = std::move(fields);
  ReadAheadRecords = std::max(1, 8192 / Header_.RecordSize);
  OpenRecordCache();
  HeaderChanged = true;
  DescriptorsChanged = true;
}

void TDataFile::FlushHeaders() {
  WriteHeader(false);
  WriteDescriptors();
}

TFieldDescriptor TDataFile::GetFieldDescriptor(int ordinal) const {
  if (ordinal < 1 || ordinal > static_cast<int>(Fields_.size())) throw std::out_of_range("field ordinal out of range");
  return Fields_[ordinal - 1];
}

std::optional<TFieldDescriptor> TDataFile::FindFieldByNumber(std::uint16_t fieldNo) const {
  for (std::size_t i = 0; i < Fields_.size(); ++i)
    if (Fields_[i].FieldNo == fieldNo) {
      TFieldDescriptor field = Fields_[i];
      field.Ordinal = static_cast<std::uint16_t>(i + 1);
      return field;
    }
  return std::nullopt;
}

std::optional<TFieldDescriptor> TDataFile::FindFieldByName(const std::string& name) const {
  int ordinal = FindFieldOrdinal(name);
  if (ordinal == 0) return std::nullopt;
  TFieldDescriptor field = Fields_[ordinal - 1];
  field.Ordinal = static_cast<std::uint16_t>(ordinal);
  return field;
}

// Names are compared by the rules of the table's own locale, not with FoldName. Positions are
// returned from 1, which keeps 0 free for "absent".
int TDataFile::FindFieldOrdinal(const std::string& name) const {
  const index::TLocaleCollation& locale =
      index::TLanguageCharMapsList::Get(Header_.LocaleLanguage, Header_.LocaleSort);
  for (std::size_t i = 0; i < Fields_.size(); ++i)
    if (locale.SameName(Fields_[i].FieldName, name)) return static_cast<int>(i + 1);
  return 0;
}

// Type, sizes and offset are left alone because the records already in the file are laid out by
// them. The new values are taken as given; it is VerifyHeader that rejects, for instance, a
// FieldNo that differs from the ordinal.
void TDataFile::UpdateFieldDescriptor(int ordinal, const TFieldDescriptor& definition) {
  if (ordinal < 1 || ordinal > static_cast<int>(Fields_.size())) throw std::out_of_range("field ordinal out of range");
  TFieldDescriptor& field = Fields_[ordinal - 1];
  field.FieldNo = definition.FieldNo;
  field.FieldName = definition.FieldName;
  field.FieldDescription = definition.FieldDescription;
  field.SubType = definition.SubType;
  field.Required = definition.Required;
  field.MinValue = definition.MinValue;
  field.MaxValue = definition.MaxValue;
  field.DefaultValue = definition.DefaultValue;
  DescriptorsChanged = true;
}

// The new value exists only in memory until the next header write.
std::int32_t TDataFile::NextAutoInc() {
  Header_.LastAutoInc = NextWrapping(Header_.LastAutoInc);
  HeaderChanged = true;
  return Header_.LastAutoInc;
}

void TDataFile::SetLastAutoInc(std::int32_t value) {
  // An unchanged value leaves the header unmarked, which spares a write and the rise of
  // ChangeCount that goes with it.
  if (Header_.LastAutoInc == value) return;
  Header_.LastAutoInc = value;
  HeaderChanged = true;
}

std::int32_t TDataFile::NextBlobStamp() {
  Header_.LastBlobStamp = NextWrapping(Header_.LastBlobStamp);
  HeaderChanged = true;
  return Header_.LastBlobStamp;
}

void TDataFile::SetTableProperties(const std::string& password, const std::string& description,
                                   std::uint16_t userMajorVersion, std::uint16_t userMinorVersion,
                                   std::int32_t lastAutoInc) {
  // Encryption itself is not switched here: a password given for an unencrypted table is
  // discarded.
  Header_.Password = Header_.Encrypted ? password.substr(0, MaxPasswordLength) : std::string();
  Header_.Description = description.substr(0, MaxDescriptionLength);
  Header_.UserMajorVersion = userMajorVersion;
  Header_.UserMinorVersion = userMinorVersion;
  Header_.LastAutoInc = lastAutoInc;
  HeaderChanged = true;
}

// Works without a table, descriptors or record cache. Neither the version nor the consistency
// checks run, so the caller receives the values just as the file holds them.
TDataFileHeader ReadTableHeaderInfo(const std::string& fileName, bool inMemory) {
  TFileHandler handler(nullptr);
  handler.FileName = fileName;
  handler.InMemory = inMemory;
  handler.Exclusive = false;
  handler.OpenFile();
  std::uint8_t bytes[DataHeaderSize];
  handler.ReadAt(0, bytes, DataHeaderSize);
  handler.CloseFile();
  return LoadDataFileHeader(std::span<const std::uint8_t, DataHeaderSize>(bytes));
}

}  // namespace korvel::storage
