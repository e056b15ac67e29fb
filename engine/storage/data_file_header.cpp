/*
 * Converts the data file header between its 127 stored bytes and the in-memory struct, and
 * computes from it where record slots lie. Loading and storing mirror each other over the same
 * offsets, so a field added to one must be added to the other. The changed mark is the exception:
 * it is written but not loaded. Values are not checked here; that is the work of
 * TDataFile::VerifyHeader.
 */
#include "engine/storage/data_file_header.h"

#include <cstring>

#include "engine/values/byte_order.h"
#include "engine/values/field_definition.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {
namespace {

// The characters after the length byte, descrambled when the table is encrypted.
std::string LoadHeaderString(const std::uint8_t* at, std::size_t areaSize, bool encrypted) {
  std::string text = LoadShortString(at, areaSize);
  // The length byte is stored plain, so the text can be cut out first and descrambled after.
  if (encrypted) DescrambleBuffer(text.data(), text.size(), HeaderSeeds);
  return text;
}

// Takes the text by value, so scrambling never touches the caller's header. One byte of the area
// belongs to the length: 51 bytes hold at most 50 characters.
void StoreHeaderString(std::uint8_t* at, std::size_t areaSize, std::string text, bool encrypted) {
  if (text.size() > areaSize - 1) text.resize(areaSize - 1);
  if (encrypted) ScrambleBuffer(text.data(), text.size(), HeaderSeeds);
  StoreShortString(at, areaSize, text);
}

}  // namespace

// Sort 1 with language 1031 gives 65536 + 1031 = 66567. Without a language the sort id is ignored.
std::uint32_t TDataFileHeader::LocaleId() const {
  if (LocaleLanguage == 0) return 1033;
  return static_cast<std::uint32_t>(LocaleSort) << 16 | LocaleLanguage;
}

std::int64_t TDataFileHeader::RecordsOffset() const {
  return static_cast<std::int64_t>(DataHeaderSize) + static_cast<std::int64_t>(FieldCount) * FieldDescriptorSize;
}

// Computed in 64 bits because a slot can lie beyond the range of a 32-bit offset. With 2 fields
// and 100-byte records, slot 3 is at 1663 + 2 x 100 = 1863.
std::int64_t TDataFileHeader::SlotOffset(std::int32_t recordNo) const {
  return RecordsOffset() + (static_cast<std::int64_t>(recordNo) - 1) * RecordSize;
}

TDataFileHeader LoadDataFileHeader(std::span<const std::uint8_t, DataHeaderSize> bytes) {
  const std::uint8_t* at = bytes.data();
  TDataFileHeader header;
  header.ChangeCount = LoadLE<std::int32_t>(at + DhChangeCount);
  header.BlobBlockSize = LoadLE<std::uint32_t>(at + DhBlobBlockSize);
  header.FormatVersion = at[DhFormatVersion];
  header.FirstFreeRecord = LoadLE<std::int32_t>(at + DhFirstFreeRecord);
  header.NextRecordNo = LoadLE<std::int32_t>(at + DhNextRecordNo);
  header.LastAutoInc = LoadLE<std::int32_t>(at + DhLastAutoInc);
  header.RecordSize = LoadLE<std::uint16_t>(at + DhRecordSize);
  header.FieldCount = LoadLE<std::uint16_t>(at + DhFieldCount);
  header.BlobFieldCount = LoadLE<std::uint16_t>(at + DhBlobFieldCount);
  header.LastUpdated = LoadLE<double>(at + DhLastUpdated);
  // Must be read before both strings, although Description precedes it in the file, because it
  // decides whether they are descrambled. Values other than 1 count as not encrypted.
  header.Encrypted = at[DhEncrypted] == 1;
  header.Description = LoadHeaderString(at + DhDescription, DhDescriptionArea, header.Encrypted);
  if (header.Encrypted) header.Password = LoadHeaderString(at + DhPassword, DhPasswordArea, true);
  header.LocaleLanguage = LoadLE<std::uint16_t>(at + DhLocaleLanguage);
  header.LocaleSort = LoadLE<std::uint16_t>(at + DhLocaleSort);
  header.UserMajorVersion = LoadLE<std::uint16_t>(at + DhUserMajorVersion);
  header.UserMinorVersion = LoadLE<std::uint16_t>(at + DhUserMinorVersion);
  header.LastBlobStamp = LoadLE<std::int32_t>(at + DhLastBlobStamp);
  header.WriterVersion = LoadLE<std::int64_t>(at + DhWriterVersion);
  std::memcpy(header.Reserved.data(), at + DhReserved, DhReservedSize);
  return header;
}

void StoreDataFileHeader(const TDataFileHeader& header, bool changedMark, std::span<std::uint8_t, DataHeaderSize> bytes) {
  std::uint8_t* at = bytes.data();
  std::memset(at, 0, DataHeaderSize);
  StoreLE(at + DhChangeCount, header.ChangeCount);
  StoreLE(at + DhBlobBlockSize, header.BlobBlockSize);
  at[DhFormatVersion] = header.FormatVersion;
  StoreLE(at + DhFirstFreeRecord, header.FirstFreeRecord);
  StoreLE(at + DhNextRecordNo, header.NextRecordNo);
  StoreLE(at + DhLastAutoInc, header.LastAutoInc);
  StoreLE(at + DhRecordSize, header.RecordSize);
  StoreLE(at + DhFieldCount, header.FieldCount);
  StoreLE(at + DhBlobFieldCount, header.BlobFieldCount);
  StoreLE(at + DhLastUpdated, header.LastUpdated);
  StoreHeaderString(at + DhDescription, DhDescriptionArea, header.Description, header.Encrypted);
  at[DhEncrypted] = header.Encrypted ? 1 : 0;
  // An unencrypted table gets an empty password area even if the struct still holds a password,
  // which would otherwise be written in plain text.
  StoreHeaderString(at + DhPassword, DhPasswordArea, header.Encrypted ? header.Password : std::string(),
                    header.Encrypted);
  StoreLE(at + DhLocaleLanguage, header.LocaleLanguage);
  StoreLE(at + DhLocaleSort, header.LocaleSort);
  StoreLE(at + DhUserMajorVersion, header.UserMajorVersion);
  StoreLE(at + DhUserMinorVersion, header.UserMinorVersion);
  // Comes from the parameter, as the mark belongs to the file handler and the struct has no field
  // for it.
  at[DhChangedMark] = changedMark ? 1 : 0;
  StoreLE(at + DhLastBlobStamp, header.LastBlobStamp);
  StoreLE(at + DhWriterVersion, header.WriterVersion);
  std::memcpy(at + DhReserved, header.Reserved.data(), DhReservedSize);
}

}  // namespace korvel::storage
