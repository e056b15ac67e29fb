#include "tools/table_inspection.h"

#include <filesystem>
#include <vector>

#include "engine/api/errors.h"
#include "engine/api/table_check.h"
#include "tools/table_name.h"

namespace korvel::tools {

using storage::TDataFile;

// What the index and blob file handlers need to read an inspected table: its name for errors
// and whether its files are scrambled. Nothing is written, so nothing is locked.
class TInspectedTable final : public storage::TTableServices {
public:
  TInspectedTable(const TDataFile& data, std::string name) : Data(data), Name(std::move(name)) {}
  const std::string& TableName() const override { return Name; }
  const std::string& DatabaseName() const override { return Empty; }
  const storage::TSessionSettings& Settings() const override { return Defaults; }
  std::string WorkDirectory() const override { return {}; }
  void MarkWritten() override {}
  bool WrittenSinceOpen() const override { return false; }
  bool HoldsTransactionLock() const override { return false; }
  bool HoldsWriteLock() const override { return false; }
  bool HasPrimaryIndex() const override { return true; }
  bool IsEncrypted() const override { return Data.IsEncrypted(); }

private:
  const TDataFile& Data;
  std::string Name;
  std::string Empty;
  storage::TSessionSettings Defaults;
};

TInspection::TInspection(const std::string& dataFileName) {
  // A dead writer's half-done change is rolled back first, as every open of the engine does.
  const std::filesystem::path file(dataFileName);
  const std::string directory = file.has_parent_path() ? file.parent_path().string() + "/" : std::string();
  storage::RecoverTableFiles(directory, file.stem().string(), {}, false);
  Data.FileName = dataFileName;
  Data.OpenFile();
  Services = std::make_unique<TInspectedTable>(Data, dataFileName);
  const std::string indexName = storage::ForceExtension(dataFileName, ".DAT", ".IDX");
  if (storage::FileList().FileExists(indexName, false)) {
    Index = std::make_unique<index::TIndexFile>(Services.get());
    Index->FileName = indexName;
    Index->OpenIndexFile();
  }
  const std::string blobName = storage::ForceExtension(dataFileName, ".DAT", ".BLB");
  if (Data.Header().BlobFieldCount > 0 && storage::FileList().FileExists(blobName, false)) {
    // Its errors name the blob file: a damaged blob header is no fault of the data file.
    BlobServices = std::make_unique<TInspectedTable>(Data, blobName);
    Blob = std::make_unique<storage::TBlobFile>(BlobServices.get());
    Blob->FileName = blobName;
    Blob->BlockSize = static_cast<std::uint16_t>(Data.BlobBlockSizeOf());
    Blob->OpenFile();
  }
}

TInspection::~TInspection() {
  if (BlobSlot != 0) storage::UnlockReadSlot(*Blob, BlobSlot);
  if (IndexSlot != 0) storage::UnlockReadSlot(*Index, IndexSlot);
}

void TInspection::LockForReading() {
  // The protocol's read lock lives in the index file: without one nothing can be locked.
  if (!Index || IndexSlot != 0) return;
  if (!storage::LockReadSlot(*Index, IndexSlot)) {
    IndexSlot = 0;
    RaiseTableError(KORVEL_LOCKTIMEOUT, Data.FileName);
  }
  if (Blob && !storage::LockReadSlot(*Blob, BlobSlot)) {
    BlobSlot = 0;
    RaiseTableError(KORVEL_LOCKTIMEOUT, Data.FileName);
  }
  Data.RereadHeader();
  Index->ReadHeader();
  if (Blob) Blob->ReadHeader();
}

void TInspection::Verify() {
  Data.VerifyHeader();
  // A table with blob fields does not open without its blob file; a missing index file is
  // made anew by an open, so it is no failure here.
  if (Data.Header().BlobFieldCount > 0 && !Blob)
    RaiseTableError(KORVEL_OSENOENT, storage::ForceExtension(Data.FileName, ".DAT", ".BLB"));
  if (Index) {
    std::vector<index::TIndexFieldInfo> fields;
    for (const auto& field : Data.Fields()) fields.push_back({field.FieldType, field.SubType, field.StoredSize});
    Index->VerifyHeader(fields);
  }
  if (Blob) Blob->VerifyHeader();
}

std::string DataFileOf(const std::vector<std::string>& where) {
  std::string path = where.at(0);
  if (where.size() == 2) {
    CheckTableArguments(where[0], where[1]);
    path = (std::filesystem::path(where[0]) / where[1]).string();
  }
  return storage::ForceExtension(path, ".DAT", ".DAT");
}

}  // namespace korvel::tools
