#pragma once
// The 127-byte header at the start of every data file (.DAT).
//
// Data file layout:
//   0                                   header (DataHeaderSize bytes)
//   127                                 FieldCount x 768 bytes of field descriptors
//   127 + FieldCount x 768              record slots of RecordSize bytes, record 1 first
//
// Header layout (little-endian; strings length-prefixed: a length byte, then the characters):
//
//   offset size  name
//        0    4  ChangeCount       int32, raised by every header write; other users compare it
//        4    4  BlobBlockSize     uint32 holding a 16-bit block size; 0 means 512
//        8    1  FormatVersion     5
//        9    4  FirstFreeRecord   int32 first deleted slot, 0 when none
//       13    4  NextRecordNo      int32 slot count + 1
//       17    4  LastAutoInc       int32 last auto-increment value handed out
//       21    2  RecordSize        uint16 bytes per record slot
//       23    2  FieldCount        uint16 descriptors, at most 1024
//       25    2  BlobFieldCount    uint16 blob fields, at most 128
//       27    8  LastUpdated       float64 date-time of the last header write, minus 693594
//       35   51  Description       at most 50 characters, scrambled with HeaderSeeds when encrypted
//       86    1  Encrypted         1 when the table is encrypted
//       87   16  Password          at most 15 characters, scrambled with HeaderSeeds; empty when
//                                  not encrypted
//      103    2  LocaleLanguage    language id of the table's locale, 0 = none
//      105    2  LocaleSort        sort id of the table's locale
//      107    2  UserMajorVersion
//      109    2  UserMinorVersion
//      111    1  changed mark      the in-memory "header changed" mark as it stood when written
//      112    4  LastBlobStamp     int32 last blob stamp handed out
//      116    8  WriterVersion     int64 version of the engine that wrote the header (31900)
//      124    3  reserved          written back as read
//
// The header itself is never scrambled, only the characters of the two strings.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace korvel::storage {

inline constexpr std::size_t DataHeaderSize = 127;
inline constexpr std::size_t DhChangeCount = 0;
inline constexpr std::size_t DhBlobBlockSize = 4;
inline constexpr std::size_t DhFormatVersion = 8;
inline constexpr std::size_t DhFirstFreeRecord = 9;
inline constexpr std::size_t DhNextRecordNo = 13;
inline constexpr std::size_t DhLastAutoInc = 17;
inline constexpr std::size_t DhRecordSize = 21;
inline constexpr std::size_t DhFieldCount = 23;
inline constexpr std::size_t DhBlobFieldCount = 25;
inline constexpr std::size_t DhLastUpdated = 27;
inline constexpr std::size_t DhDescription = 35;
inline constexpr std::size_t DhDescriptionArea = 51;
inline constexpr std::size_t DhEncrypted = 86;
inline constexpr std::size_t DhPassword = 87;
inline constexpr std::size_t DhPasswordArea = 16;
inline constexpr std::size_t DhLocaleLanguage = 103;
inline constexpr std::size_t DhLocaleSort = 105;
inline constexpr std::size_t DhUserMajorVersion = 107;
inline constexpr std::size_t DhUserMinorVersion = 109;
inline constexpr std::size_t DhChangedMark = 111;
inline constexpr std::size_t DhLastBlobStamp = 112;
inline constexpr std::size_t DhWriterVersion = 116;
inline constexpr std::size_t DhReserved = 124;
inline constexpr std::size_t DhReservedSize = 3;
static_assert(DhReserved + DhReservedSize == DataHeaderSize);

inline constexpr std::uint8_t CurrentFormatVersion = 5;
inline constexpr std::int64_t CurrentWriterVersion = 31900;
inline constexpr std::uint16_t MaxFieldCount = 1024;
inline constexpr std::uint16_t MaxBlobFieldCount = 128;
inline constexpr std::uint32_t DefaultBlobBlockSize = 512;
inline constexpr std::size_t MaxDescriptionLength = 50;
inline constexpr std::size_t MaxPasswordLength = 15;
//! LastUpdated is stored as the date-time number less this many days.
inline constexpr double LastUpdatedBias = 693594.0;

struct TDataFileHeader {
  std::int32_t ChangeCount = 0;
  std::uint32_t BlobBlockSize = 0;
  std::uint8_t FormatVersion = CurrentFormatVersion;
  std::int32_t FirstFreeRecord = 0;
  std::int32_t NextRecordNo = 1;
  std::int32_t LastAutoInc = 0;
  std::uint16_t RecordSize = 0;
  std::uint16_t FieldCount = 0;
  std::uint16_t BlobFieldCount = 0;
  double LastUpdated = 0;  // as stored: the date-time number less LastUpdatedBias
  std::string Description;  // plain text
  bool Encrypted = false;
  std::string Password;  // plain text; empty when not encrypted. Never print it.
  std::uint16_t LocaleLanguage = 0;
  std::uint16_t LocaleSort = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::int32_t LastBlobStamp = 0;
  std::int64_t WriterVersion = CurrentWriterVersion;
  std::array<std::uint8_t, DhReservedSize> Reserved{};

  //! Windows-style locale id: sort id x 65536 + language id; 1033 when the table has none.
  std::uint32_t LocaleId() const;
  std::uint32_t BlobBlockSizeOf() const { return BlobBlockSize == 0 ? DefaultBlobBlockSize : BlobBlockSize; }
  //! Byte offset of the first record slot.
  std::int64_t RecordsOffset() const;
  //! Byte offset of the slot of record number `recordNo` (from 1).
  std::int64_t SlotOffset(std::int32_t recordNo) const;
};

//! The header from its 127 bytes; the strings are descrambled when Encrypted is 1.
TDataFileHeader LoadDataFileHeader(std::span<const std::uint8_t, DataHeaderSize> bytes);
//! The 127 bytes of the header, the strings scrambled when Encrypted; `changedMark` goes to
//! offset 111. String areas are zero beyond their characters.
void StoreDataFileHeader(const TDataFileHeader& header, bool changedMark, std::span<std::uint8_t, DataHeaderSize> bytes);

}  // namespace korvel::storage
