#include "engine/storage/data_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/storage/file_list.h"
#include "engine/storage/scramble.h"
#include "engine/test_support/engine_error_catch.h"
#include "engine/test_support/table_stand_in.h"
#include "platform/core/date_time.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using test_support::Catch;
using test_support::TTableStandIn;

// FieldNo is left to the caller, who numbers the fields by position before validating or creating.
TFieldDescriptor Def(const char* name, std::uint8_t type, std::uint8_t size = 0, std::uint8_t subType = 0) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.DeclaredSize = size;
  field.SubType = subType;
  return field;
}

// Seven fields: numbers, an auto-increment, a string, a blob, a boolean and a date, in 92-byte
// records. The damage cases rely on this order, for example on the string being field 3 and the
// date field 7.
std::vector<TFieldDescriptor> ItemFields() {
  std::vector<TFieldDescriptor> fields = {
      Def("NumTipPredm", fldInteger), Def("NumPredm", fldInteger, 0, fldstAutoInc), Def("NamePredm", fldString, 50),
      Def("KodPredm", fldLargeInt),   Def("KommentPredm", fldBlob, 0, fldstMemo),  Def("VziatPredm", fldBoolean),
      Def("DataPredm", fldDate),
  };
  fields[2].CharCase = ccUpper;
  fields[2].DefaultValue = "none";
  fields[6].DefaultValue = "CURRENT_DATE";
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
  ValidateFieldDefinitions(fields, {});
  return fields;
}

// 9 + (4+1) + (51+1) + (8+1) + (8+1) + (2+1) + (4+1); the auto-increment field takes no room.
constexpr std::uint16_t ItemRecordSize = 9 + 5 + 52 + 9 + 9 + 3 + 5;

// Takes any callable, so that a test can pass a generic lambda and set only what differs from the
// request's defaults.
template <typename F>
TDataFileCreateRequest Req(F fill) {
  TDataFileCreateRequest request;
  fill(request);
  return request;
}

// The members are public because the damage lambdas call the helpers through a DataFileTest
// reference, and a derived test class has no protected access through its base type.
class DataFileTest : public testing::TTempDirectoryTest {
public:
  DataFileTest() { Table.Database = "/data/DB"; }

  // Leaves a finished, closed file and returns its path. A request without fields gets ItemFields.
  // An error from CreateDataFile passes on to the caller, who can catch it.
  std::string Create(const std::string& name, TDataFileCreateRequest request = {}) {
    if (request.Fields.empty()) request.Fields = ItemFields();
    TDataFile file(&Table);
    file.FileName = Path(name);
    file.CreateDataFile(request);
    file.FlushHeaders();
    file.CloseFile();
    return Path(name);
  }

  void Patch(const std::string& path, std::size_t offset, const void* bytes, std::size_t length) {
    // Opening with both in and out keeps the existing contents; out alone would empty the file
    // first. The stream closes at the end of the method, so the new bytes are in the file before
    // the engine opens it.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  }
  // The type of the value decides how many bytes are replaced, so callers spell it out:
  // std::uint16_t{9} changes two bytes, while a plain 9 would change four and spill into what
  // follows.
  template <typename T>
  void PatchValue(const std::string& path, std::size_t offset, T value) {
    Patch(path, offset, &value, sizeof value);
  }
  void Append(const std::string& path, std::size_t length) {
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(length, '\0');
  }
  void Truncate(const std::string& path, std::size_t length) { std::filesystem::resize_file(path, length); }
  // Goes past the engine, so it shows what was really written, even while a TDataFile still has
  // the file open.
  std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // OpenFile alone already refuses some damage, such as 1025 fields; VerifyHeader then runs its
  // checks on the open file, so a file counts as accepted only after both.
  void OpenAndVerify(TDataFile& file, const std::string& path) {
    file.FileName = path;
    file.OpenFile();
    file.VerifyHeader();
  }

  TTableStandIn Table;
};

TEST_F(DataFileTest, CreatedFileHasTheFormatsBytes) {
  // Taken before the creation; the stored time, with 693594 added back, may differ from it by up
  // to an hour.
  double before = platform::Now();
  std::string path = Create("PREDMETY.DAT", Req([&](auto& r) { r.LocaleLanguage = 0x0419; r.UserMajorVersion = 3; r.Description = "Items"; }));
  EXPECT_GE(Table.WriteMarks, 1);
  std::string bytes = Bytes(path);
  // There are no records yet, so the file ends after the seven descriptors, at 5503 bytes.
  ASSERT_EQ(bytes.size(), 127u + 7 * 768);
  auto at = [&](std::size_t offset) { return reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset; };
  EXPECT_EQ(LoadLE<std::int32_t>(at(DhChangeCount)), 1);  // the first write raises it from 0
  EXPECT_EQ(*at(DhFormatVersion), 5);
  EXPECT_EQ(LoadLE<std::int32_t>(at(DhFirstFreeRecord)), 0);
  EXPECT_EQ(LoadLE<std::int32_t>(at(DhNextRecordNo)), 1);
  EXPECT_EQ(LoadLE<std::int32_t>(at(DhLastAutoInc)), 0);
  EXPECT_EQ(LoadLE<std::uint16_t>(at(DhRecordSize)), ItemRecordSize);
  EXPECT_EQ(LoadLE<std::uint16_t>(at(DhFieldCount)), 7);
  EXPECT_EQ(LoadLE<std::uint16_t>(at(DhBlobFieldCount)), 1);
  EXPECT_NEAR(LoadLE<double>(at(DhLastUpdated)) + 693594, before, 1.0 / 24);
  EXPECT_EQ(*at(DhDescription), 5);
  EXPECT_EQ(std::memcmp(at(DhDescription + 1), "Items", 5), 0);
  EXPECT_EQ(*at(DhEncrypted), 0);
  EXPECT_EQ(*at(DhPassword), 0);
  EXPECT_EQ(LoadLE<std::uint16_t>(at(DhLocaleLanguage)), 0x0419);
  EXPECT_EQ(LoadLE<std::uint16_t>(at(DhUserMajorVersion)), 3);
  EXPECT_EQ(*at(DhChangedMark), 1);
  EXPECT_EQ(LoadLE<std::int64_t>(at(DhWriterVersion)), 31900);

  // The third descriptor (NamePredm) at 127 + 2 x 768.
  const std::uint8_t* d = at(127 + 2 * 768);
  // Field 3 starts at 14: 9 bytes come before the first field, the integer takes 4 + 1, and the
  // auto-increment adds nothing. Its stored size of 51 is the 50 declared characters plus one.
  EXPECT_EQ(LoadLE<std::uint16_t>(d + FdFieldNo), 3);
  EXPECT_EQ(d[FdFieldName], 9);
  EXPECT_EQ(std::memcmp(d + FdFieldName + 1, "NamePredm", 9), 0);
  EXPECT_EQ(d[FdFieldType], fldString);
  EXPECT_EQ(d[FdDeclaredSize], 50);
  EXPECT_EQ(d[FdStoredSize], 51);
  EXPECT_EQ(LoadLE<std::uint16_t>(d + FdRecordOffset), 14);
  EXPECT_EQ(d[FdCharCase], ccUpper);
  // Offset 5 lies inside the 9 bytes that open a record, which is why this field needs no room of
  // its own.
  EXPECT_EQ(LoadLE<std::uint16_t>(at(127 + 768) + FdRecordOffset), 5);  // the auto-increment field

  TDataFile file(&Table);
  OpenAndVerify(file, path);
  EXPECT_EQ(file.RecordSize(), ItemRecordSize);
  EXPECT_EQ(file.ReadAheadRecords, 8192 / ItemRecordSize);
  EXPECT_EQ(file.SlotOffset(2), 127 + 7 * 768 + ItemRecordSize);
  EXPECT_EQ(file.GetDescription(), "Items");
  EXPECT_EQ(file.GetPassword(), "");
  EXPECT_EQ(file.Fields()[6].DefaultValue, "CURRENT_DATE");
}

TEST_F(DataFileTest, OnlyAnAutoIncrementFieldMakesRecordSize9) {
  auto fields = std::vector<TFieldDescriptor>{Def("Id", fldInteger, 0, fldstAutoInc)};
  fields[0].FieldNo = 1;
  ValidateFieldDefinitions(fields, {});
  TDataFile file(&Table);
  OpenAndVerify(file, Create("ONE.DAT", Req([&](auto& r) { r.Fields = fields; })));
  EXPECT_EQ(file.RecordSize(), 9);
}

TEST_F(DataFileTest, EncryptedTableScramblesDescriptorsAndHeaderStrings) {
  std::string path =
      Create("SECRET.DAT", Req([&](auto& r) { r.Encrypted = true; r.Password = "opensesame"; r.Description = "Private items"; }));
  std::string bytes = Bytes(path);
  EXPECT_EQ(bytes[DhEncrypted], 1);
  // The length byte stays readable in an encrypted file: opensesame has 10 characters.
  EXPECT_EQ(bytes[DhPassword], 10);
  EXPECT_EQ(bytes.find("opensesame"), std::string::npos);
  EXPECT_EQ(bytes.find("Private items"), std::string::npos);
  EXPECT_EQ(bytes.find("NamePredm"), std::string::npos);
  std::string area = bytes.substr(127);
  // Treats the descriptors as one run of 7 * 768 = 5376 bytes from DataSeeds, separate from the
  // header before them.
  DescrambleBuffer(area.data(), area.size(), DataSeeds);
  EXPECT_NE(area.find("NamePredm"), std::string::npos);

  TDataFile file(&Table);
  OpenAndVerify(file, path);
  EXPECT_TRUE(file.IsEncrypted());
  EXPECT_EQ(file.GetPassword(), "opensesame");
  EXPECT_EQ(file.GetDescription(), "Private items");
  EXPECT_EQ(file.FindFieldOrdinal("namepredm"), 3);
}

TEST_F(DataFileTest, PasswordRulesAtCreation) {
  EXPECT_NO_THROW(Create("P15.DAT", Req([&](auto& r) { r.Encrypted = true; r.Password = std::string(15, 'p'); })));
  // One character over the limit, blanks only, and nothing at all. Storing a header cuts a
  // password to 15 characters, so without this refusal a 16-character one would be kept as a
  // different password.
  for (std::string password : {std::string(16, 'p'), std::string("   "), std::string()}) {
    auto error = Catch([&] { Create("BAD.DAT", Req([&](auto& r) { r.Encrypted = true; r.Password = password; })); });
    EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDPASSWORD);
    EXPECT_EQ(error.ErrorTableName(), "Predmety");
    EXPECT_FALSE(std::filesystem::exists(Path("BAD.DAT"))) << "refused before any file is made";
  }
  // Without encryption the password is not stored.
  TDataFile file(&Table);
  OpenAndVerify(file, Create("PLAIN.DAT", Req([&](auto& r) { r.Password = "ignored"; })));
  EXPECT_EQ(file.GetPassword(), "");
  EXPECT_EQ(Bytes(Path("PLAIN.DAT")).find("ignored"), std::string::npos);
}

TEST_F(DataFileTest, LimitsAtCreation) {
  std::vector<TFieldDescriptor> blobs;
  for (int i = 0; i < 129; ++i) blobs.push_back(Def(("B" + std::to_string(i)).c_str(), fldBlob));
  for (std::size_t i = 0; i < blobs.size(); ++i) blobs[i].FieldNo = static_cast<std::uint16_t>(i + 1);
  ValidateFieldDefinitions(blobs, {});
  EXPECT_EQ(Catch([&] { Create("BLOBS.DAT", Req([&](auto& r) { r.Fields = blobs; })); }).ErrorCode(), KORVEL_BLOBLIMIT);
  // Leaves 128 blob fields, the highest count that passes.
  blobs.pop_back();
  EXPECT_NO_THROW(Create("BLOBS.DAT", Req([&](auto& r) { r.Fields = blobs; })));

  std::vector<TFieldDescriptor> wide;
  // Each field takes 250 + 2 bytes. With 260 of them a record has 9 + 65520 = 65529 bytes and
  // still fits a 16-bit size; the 261st makes it 65781.
  for (int i = 0; i < 261; ++i) wide.push_back(Def(("S" + std::to_string(i)).c_str(), fldString, 250));
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i].FieldNo = static_cast<std::uint16_t>(i + 1);
  ValidateFieldDefinitions(wide, {});  // 9 + 261 x 252 > 65535
  EXPECT_EQ(Catch([&] { Create("WIDE.DAT", Req([&](auto& r) { r.Fields = wide; })); }).ErrorCode(), KORVEL_RECTOOBIG);
  EXPECT_FALSE(std::filesystem::exists(Path("WIDE.DAT")));
}

// One change to a fresh file and the code that opening it must give; KORVEL_NONE means the file
// must still be accepted.
struct TDamage {
  const char* what;
  std::function<void(DataFileTest&, const std::string&)> damage;
  TEngineErrorCode code;
};

using DamagedDataFileTest = DataFileTest;

// Ordinals count from 1: the first descriptor is at 127, the third at 127 + 2 * 768 = 1663.
constexpr std::size_t Descriptor(int ordinal) { return 127 + (ordinal - 1) * 768; }

// Runs a table of faults, each on its own new file. A file that ends too early is a read error: 9
// fields would need 127 + 9 * 768 = 7039 bytes, and there are 5503. Values that can be read but
// contradict each other are corruption. The large integer turned into a float is accepted, because
// both types take the same room.
TEST_F(DamagedDataFileTest, EveryDamageGivesItsError) {
  // Several cases sit right beside a limit or a matching value: 1025 fields is one over 1024, and
  // 49 declared characters no longer agree with a stored size of 51. A next record number of 5
  // claims slots 1 to 4 in a file that has none.
  const TDamage damages[] = {
      {"header truncated", [](auto& t, auto& p) { t.Truncate(p, 100); }, KORVEL_READERR},
      {"empty file", [](auto& t, auto& p) { t.Truncate(p, 0); }, KORVEL_READERR},
      {"descriptors truncated", [](auto& t, auto& p) { t.Truncate(p, 127 + 3 * 768); }, KORVEL_READERR},
      {"old version", [](auto& t, auto& p) { t.PatchValue(p, DhFormatVersion, std::uint8_t{4}); }, KORVEL_OLDVERSION},
      {"1025 fields", [](auto& t, auto& p) { t.PatchValue(p, DhFieldCount, std::uint16_t{1025}); }, KORVEL_HEADERCORRUPT},
      {"65535 fields", [](auto& t, auto& p) { t.PatchValue(p, DhFieldCount, std::uint16_t{65535}); }, KORVEL_HEADERCORRUPT},
      {"more fields than written", [](auto& t, auto& p) { t.PatchValue(p, DhFieldCount, std::uint16_t{9}); }, KORVEL_READERR},
      {"fewer fields", [](auto& t, auto& p) { t.PatchValue(p, DhFieldCount, std::uint16_t{6}); }, KORVEL_HEADERCORRUPT},
      {"record size", [](auto& t, auto& p) { t.PatchValue(p, DhRecordSize, std::uint16_t{ItemRecordSize + 1}); }, KORVEL_HEADERCORRUPT},
      {"record size 0", [](auto& t, auto& p) { t.PatchValue(p, DhRecordSize, std::uint16_t{0}); }, KORVEL_HEADERCORRUPT},
      {"overlapping offsets", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(3) + FdRecordOffset, std::uint16_t{9}); }, KORVEL_HEADERCORRUPT},
      {"auto-increment offset", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(2) + FdRecordOffset, std::uint16_t{9}); }, KORVEL_HEADERCORRUPT},
      {"mis-sized string", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(3) + FdDeclaredSize, std::uint8_t{49}); }, KORVEL_HEADERCORRUPT},
      {"string size 251", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(3) + FdDeclaredSize, std::uint8_t{251}); }, KORVEL_HEADERCORRUPT},
      {"sized integer", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(1) + FdDeclaredSize, std::uint8_t{4}); }, KORVEL_HEADERCORRUPT},
      {"decimals on integer", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(1) + FdDeclaredDecimals, std::uint8_t{2}); }, KORVEL_HEADERCORRUPT},
      {"type 0", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(4) + FdFieldType, std::uint8_t{0}); }, KORVEL_HEADERCORRUPT},
      {"unknown type", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(4) + FdFieldType, std::uint8_t{99}); }, KORVEL_HEADERCORRUPT},
      {"other type, same size", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(4) + FdFieldType, std::uint8_t{fldFloat}); }, KORVEL_NONE},
      {"duplicate name", [](auto& t, auto& p) { t.Patch(p, Descriptor(4) + FdFieldName, "\x0bnumtippredm", 12); }, KORVEL_HEADERCORRUPT},
      {"empty name", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(4) + FdFieldName, std::uint8_t{0}); }, KORVEL_HEADERCORRUPT},
      {"name starts with a digit", [](auto& t, auto& p) { t.Patch(p, Descriptor(4) + FdFieldName, "\x01" "9", 2); }, KORVEL_HEADERCORRUPT},
      {"name length byte 31", [](auto& t, auto& p) { t.Patch(p, Descriptor(4) + FdFieldName, "\x1f" "Abcdefghijklmnopqrstuvwxyz0123", 31); }, KORVEL_HEADERCORRUPT},
      {"duplicate number", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(4) + FdFieldNo, std::uint16_t{1}); }, KORVEL_HEADERCORRUPT},
      {"number not position", [](auto& t, auto& p) { t.PatchValue(p, Descriptor(7) + FdFieldNo, std::uint16_t{8}); }, KORVEL_HEADERCORRUPT},
      {"bad default", [](auto& t, auto& p) { t.Patch(p, Descriptor(7) + FdDefaultValue, "\x03" "abc", 4); }, KORVEL_HEADERCORRUPT},
      {"bad minimum", [](auto& t, auto& p) { t.Patch(p, Descriptor(6) + FdMinValue, "\x03" "yes", 4); }, KORVEL_HEADERCORRUPT},
      {"next record without slots", [](auto& t, auto& p) { t.PatchValue(p, DhNextRecordNo, std::int32_t{5}); }, KORVEL_HEADERCORRUPT},
      {"next record negative", [](auto& t, auto& p) { t.PatchValue(p, DhNextRecordNo, std::int32_t{-1}); }, KORVEL_HEADERCORRUPT},
      {"next record lowest", [](auto& t, auto& p) { t.PatchValue(p, DhNextRecordNo, std::int32_t{INT32_MIN}); }, KORVEL_HEADERCORRUPT},
      {"free record lowest", [](auto& t, auto& p) { t.PatchValue(p, DhFirstFreeRecord, std::int32_t{INT32_MIN}); }, KORVEL_HEADERCORRUPT},
      {"partial slot", [](auto& t, auto& p) { t.Append(p, 3); }, KORVEL_HEADERCORRUPT},
      {"slots not counted", [](auto& t, auto& p) { t.Append(p, 2 * ItemRecordSize); }, KORVEL_HEADERCORRUPT},
      {"slots counted", [](auto& t, auto& p) {
         // Adds two zeroed slots of 92 bytes. The next record number is one more than the slot
         // count, so 3, and the first free slot, 2, is one of the existing slots 1 and 2.
         t.Append(p, 2 * ItemRecordSize);
         t.PatchValue(p, DhNextRecordNo, std::int32_t{3});
         t.PatchValue(p, DhFirstFreeRecord, std::int32_t{2});
       }, KORVEL_NONE},
      {"free slot beyond the end", [](auto& t, auto& p) {
         t.Append(p, 2 * ItemRecordSize);
         t.PatchValue(p, DhNextRecordNo, std::int32_t{3});
         // Slot 3 does not exist yet: it is the next number to be given out, and the last slot is
         // 2.
         t.PatchValue(p, DhFirstFreeRecord, std::int32_t{3});
       }, KORVEL_HEADERCORRUPT},
      {"free slot negative", [](auto& t, auto& p) { t.PatchValue(p, DhFirstFreeRecord, std::int32_t{-1}); }, KORVEL_HEADERCORRUPT},
      {"unknown locale", [](auto& t, auto& p) { t.PatchValue(p, DhLocaleLanguage, std::uint16_t{0x7ABC}); }, KORVEL_CANNOTLOADLDDRV},
      {"random header", [](auto& t, auto& p) {
         std::uint8_t noise[127];
         // Fixed noise, the same on each run. The field count at bytes 23 and 24 becomes 154 + 227
         // * 256 = 58266.
         for (int i = 0; i < 127; ++i) noise[i] = static_cast<std::uint8_t>(i * 73 + 11);
         t.Patch(p, 0, noise, sizeof noise);
       }, KORVEL_HEADERCORRUPT},  // its field count is far above 1024
  };
  for (const auto& damage : damages) {
    std::string path = Create("DAMAGED.DAT");
    damage.damage(*this, path);
    TDataFile file(&Table);
    file.FileName = path;
    if (damage.code == KORVEL_NONE) {
      EXPECT_NO_THROW({
        file.OpenFile();
        file.VerifyHeader();
      }) << damage.what;
      continue;
    }
    // Both steps are caught together, since the table gives the expected code but not the step
    // that raises it.
    auto error = Catch([&] {
      file.OpenFile();
      file.VerifyHeader();
    });
    EXPECT_EQ(error.ErrorCode(), damage.code) << damage.what;
    if (error.ErrorCode() != KORVEL_READERR) {  // the file layer names the file; the checks the table
      EXPECT_EQ(error.ErrorTableName(), "Predmety") << damage.what;
      EXPECT_EQ(error.ErrorDatabaseName(), "/data/DB") << damage.what;
    }
    file.CloseFile();
  }
}

TEST_F(DataFileTest, FailedOpenClosesTheFileAgain) {
  std::string path = Create("MANY.DAT");
  PatchValue(path, DhFieldCount, std::uint16_t{1025});
  TDataFile file(&Table);
  file.FileName = path;
  // The count has to be read before it can be refused, so the file is already open when the error
  // comes; OpenFile must undo that itself.
  EXPECT_EQ(Catch([&] { file.OpenFile(); }).ErrorCode(), KORVEL_HEADERCORRUPT);
  EXPECT_FALSE(file.IsOpen);
  EXPECT_EQ(file.File, nullptr);
  // Nothing keeps the file: it can be created exclusively again.
  TFileHandler again;
  again.FileName = path;
  EXPECT_NO_THROW(again.CreateFile());
}

TEST_F(DataFileTest, HeaderWritesOnlyWhenChangedOrForced) {
  std::string path = Create("COUNT.DAT");
  TDataFile file(&Table);
  OpenAndVerify(file, path);
  EXPECT_EQ(file.Header().ChangeCount, 1);
  // Nothing has changed since the open, so the unforced write is skipped and the count stays; the
  // forced one raises it to 2.
  file.WriteHeader(false);
  EXPECT_EQ(file.Header().ChangeCount, 1);
  file.WriteHeader(true);
  EXPECT_EQ(file.Header().ChangeCount, 2);
  EXPECT_EQ(Bytes(path)[DhChangedMark], 0);  // forced write of an unchanged header
  // 0 is already the current value, so the setter must not mark the header.
  file.SetLastAutoInc(0);
  EXPECT_FALSE(file.HeaderChanged);
  file.SetLastAutoInc(41);
  EXPECT_TRUE(file.HeaderChanged);
  EXPECT_EQ(file.NextAutoInc(), 42);
  file.WriteHeader(false);
  EXPECT_FALSE(file.HeaderChanged);
  EXPECT_EQ(Bytes(path)[DhChangedMark], 1);

  TDataFile reader(&Table);
  OpenAndVerify(reader, path);
  EXPECT_EQ(reader.Header().ChangeCount, 3);
  EXPECT_EQ(reader.Header().LastAutoInc, 42);
  EXPECT_FALSE(reader.HeaderChanged);  // the stored mark is cleared by the read
}

TEST_F(DataFileTest, CountersWrapToOne) {
  TDataFile file(&Table);
  OpenAndVerify(file, Create("WRAP.DAT"));
  // One below the largest signed 32-bit value: the next number reaches it, and the one after
  // starts at 1 again, not at 0 or a negative number.
  file.SetLastAutoInc(2147483646);
  EXPECT_EQ(file.NextAutoInc(), 2147483647);
  EXPECT_EQ(file.NextAutoInc(), 1);
  EXPECT_EQ(file.NextBlobStamp(), 1);
  file.WriteHeader(false);
  TDataFileHeader header = ReadTableHeaderInfo(file.FileName);
  EXPECT_EQ(header.LastAutoInc, 1);
  EXPECT_EQ(header.LastBlobStamp, 1);
  // Puts the highest stamp into the file itself and reads the header again, because the open
  // object still holds 1.
  PatchValue(file.FileName, DhLastBlobStamp, std::int32_t{2147483647});
  file.ReadHeader();
  EXPECT_EQ(file.NextBlobStamp(), 1);
}

TEST_F(DataFileTest, ReservedHeaderBytesSurviveAWrite) {
  std::string path = Create("KEEP.DAT");
  Patch(path, DhReserved, "\x07\x08\x09", 3);
  TDataFile file(&Table);
  OpenAndVerify(file, path);
  // The header is written from the object, so the reserved bytes survive only if the read carried
  // them along. The write is forced because nothing has changed.
  file.WriteHeader(true);
  EXPECT_EQ(Bytes(path).substr(DhReserved, 3), "\x07\x08\x09");
}

TEST_F(DataFileTest, FieldLookupsAndUpdates) {
  std::string path = Create("FIELDS.DAT");
  TDataFile file(&Table);
  OpenAndVerify(file, path);
  EXPECT_EQ(file.FindFieldOrdinal("KODPREDM"), 4);
  // The lookups report a missing field differently: ordinal 0 here, an empty result from
  // FindFieldByNumber, and an exception from GetFieldDescriptor, which accepts 1 to 7.
  EXPECT_EQ(file.FindFieldOrdinal("Nothing"), 0);
  EXPECT_EQ(file.FindFieldByName("vziatpredm")->Ordinal, 6);
  EXPECT_EQ(file.FindFieldByNumber(5)->FieldName, "KommentPredm");
  EXPECT_EQ(file.FindFieldByNumber(5)->Ordinal, 5);
  EXPECT_FALSE(file.FindFieldByNumber(99));
  EXPECT_EQ(file.GetFieldDescriptor(1).FieldName, "NumTipPredm");
  EXPECT_THROW(file.GetFieldDescriptor(8), std::out_of_range);

  // Asks for a date of size 7 on purpose. Records are laid out for a 50-character string, so an
  // update may change the name, texts and rules but not the layout; the last checks expect the old
  // type, size and offset.
  TFieldDescriptor change = Def("Title", fldDate, 7);
  change.FieldNo = 3;
  change.FieldDescription = "The name";
  change.Required = true;
  change.MaxValue = "zzz";
  file.UpdateFieldDescriptor(3, change);
  EXPECT_TRUE(file.DescriptorsChanged);
  file.WriteDescriptors();
  EXPECT_FALSE(file.DescriptorsChanged);

  TDataFile reader(&Table);
  OpenAndVerify(reader, path);
  TFieldDescriptor updated = reader.GetFieldDescriptor(3);
  EXPECT_EQ(updated.FieldName, "Title");
  EXPECT_EQ(updated.FieldDescription, "The name");
  EXPECT_TRUE(updated.Required);
  EXPECT_EQ(updated.MaxValue, "zzz");
  EXPECT_EQ(updated.FieldType, fldString);  // type, size and offset stay
  EXPECT_EQ(updated.DeclaredSize, 50);
  EXPECT_EQ(updated.RecordOffset, 14);
}

TEST_F(DataFileTest, TablePropertiesAreStoredScrambledWhenEncrypted) {
  std::string plain = Create("PROPS.DAT");
  TDataFile file(&Table);
  OpenAndVerify(file, plain);
  // The table is not encrypted, so the password is dropped while the other values are kept.
  file.SetTableProperties("nope", "New description", 4, 5, 77);
  EXPECT_TRUE(file.HeaderChanged);
  file.WriteHeader(false);
  TDataFileHeader header = ReadTableHeaderInfo(plain);
  EXPECT_EQ(header.Password, "");
  EXPECT_EQ(header.Description, "New description");
  EXPECT_EQ(header.UserMajorVersion, 4);
  EXPECT_EQ(header.UserMinorVersion, 5);
  EXPECT_EQ(header.LastAutoInc, 77);

  std::string secret = Create("PROPS2.DAT", Req([&](auto& r) { r.Encrypted = true; r.Password = "first"; }));
  TDataFile encrypted(&Table);
  OpenAndVerify(encrypted, secret);
  encrypted.SetTableProperties("second", "Hidden", 0, 0, 0);
  encrypted.WriteHeader(false);
  EXPECT_EQ(Bytes(secret).find("second"), std::string::npos);
  EXPECT_EQ(Bytes(secret).find("Hidden"), std::string::npos);
  // The searches above show that the new strings are not stored as plain text; reading the header
  // makes the password readable again.
  EXPECT_EQ(ReadTableHeaderInfo(secret).Password, "second");
}

TEST_F(DataFileTest, HeaderPeekOfATableNotOpen) {
  std::string path = Create("PEEK.DAT", Req([&](auto& r) { r.LocaleLanguage = 0x0419; r.UserMinorVersion = 8; r.BlobBlockSize = 2048; }));
  TDataFileHeader header = ReadTableHeaderInfo(path);
  EXPECT_EQ(header.LocaleLanguage, 0x0419);
  EXPECT_EQ(header.UserMinorVersion, 8);
  EXPECT_EQ(header.BlobBlockSizeOf(), 2048u);
  // The peek opens shared, so it works while the table is open elsewhere.
  TDataFile open(&Table);
  OpenAndVerify(open, path);
  EXPECT_EQ(ReadTableHeaderInfo(path).FieldCount, 7);
  // A missing file gives the operating system's error, not a corruption code.
  EXPECT_EQ(Catch([&] { ReadTableHeaderInfo(Path("MISSING.DAT")); }).ErrorCode(), KORVEL_OSENOENT);
}

TEST_F(DataFileTest, InMemoryTablesWorkTheSame) {
  TDataFile file(&Table);
  // Set up by hand, since Create puts its file on disk and would also fill in the fields. InMemory
  // is set before the file is created, and again on the object that opens it.
  file.FileName = "MEMTABLE.DAT";
  file.InMemory = true;
  file.CreateDataFile(Req([&](auto& r) { r.Fields = ItemFields(); r.Encrypted = true; r.Password = "pw"; }));
  file.FlushHeaders();
  file.CloseFile();
  TDataFile reader(&Table);
  // Opened in another letter case and after the first object closed it: the contents do not depend
  // on the object that made them.
  reader.FileName = "memtable.dat";
  reader.InMemory = true;
  reader.OpenFile();
  reader.VerifyHeader();
  EXPECT_EQ(reader.FieldCount(), 7);
  EXPECT_EQ(reader.GetPassword(), "pw");
  reader.CloseFile();
  // Closing keeps the contents, so the test deletes them itself; otherwise they would outlast it.
  reader.DeleteFile();
}

TEST_F(DataFileTest, ForcedFlushSettingFlushesDescriptorWrites) {
  // Set before the file is opened. Descriptor 1 is written back with its own values, as the point
  // is that a write under this setting raises no error.
  Table.SessionSettings.ForceBufferFlush = true;
  TDataFile file(&Table);
  OpenAndVerify(file, Create("FLUSH.DAT"));
  file.UpdateFieldDescriptor(1, file.GetFieldDescriptor(1));
  EXPECT_NO_THROW(file.WriteDescriptors());
}

}  // namespace
}  // namespace korvel::storage
