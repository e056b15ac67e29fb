#pragma once
// TDataFile: the handler of a table's data file (.DAT). It keeps the 127-byte header and the
// field descriptors in memory, checks them on open, creates new data files and hands out
// auto-increment values and blob stamps. The byte layout is in data_file_header.h (header)
// and field_definition.h (descriptors, record image); record values in field_values.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/storage/data_file_header.h"
#include "engine/storage/field_definition.h"
#include "engine/storage/file_handler.h"

namespace korvel::storage {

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
};

//! The header of a data file that is not open: opened shared through a plain handler, read
//! and closed again. KORVEL_OSENOENT, KORVEL_READERR, ...
TDataFileHeader ReadTableHeaderInfo(const std::string& fileName, bool inMemory = false);

}  // namespace korvel::storage
