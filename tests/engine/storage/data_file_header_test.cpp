/*
 * Pins the 127-byte header of a data file, as StoreDataFileHeader and LoadDataFileHeader convert
 * it, with no file involved. Offsets are written out as numbers, so a layout change shows up even
 * if both directions change together. Further tests cover the two length-prefixed strings and the
 * values a header derives from its fields.
 */
#include "engine/storage/data_file_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine/values/byte_order.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {
namespace {

// Holds values that betray a wrong width, sign or byte order: 0x01020304 has four different bytes,
// 0xBEEF would turn negative as a signed 16-bit number, and 45000.5 - 693594 is -648593.5,
// negative and with a fraction.
TDataFileHeader SampleHeader() {
  TDataFileHeader header;
  header.ChangeCount = 0x01020304;
  header.BlobBlockSize = 1024;
  header.FirstFreeRecord = 7;
  header.NextRecordNo = 11;
  header.LastAutoInc = 0x7FFFFFFF;
  header.RecordSize = 0xBEEF;
  header.FieldCount = 3;
  header.BlobFieldCount = 1;
  header.LastUpdated = 45000.5 - 693594;
  header.Description = "Items";
  header.LocaleLanguage = 0x0419;
  header.LocaleSort = 1;
  header.UserMajorVersion = 2;
  header.UserMinorVersion = 9;
  header.LastBlobStamp = -3;
  header.Reserved = {1, 2, 3};
  return header;
}

TEST(DataFileHeaderTest, BytesAtFixedOffsets) {
  std::array<std::uint8_t, DataHeaderSize> bytes;
  // Filled with 0xFF so that a byte Store leaves alone stands out; the zero checks at 41, 86 and
  // 87 depend on it.
  bytes.fill(0xFF);
  StoreDataFileHeader(SampleHeader(), true, bytes);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[0]), 0x01020304);
  EXPECT_EQ(LoadLE<std::uint32_t>(&bytes[4]), 1024u);
  EXPECT_EQ(bytes[8], 5);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[9]), 7);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[13]), 11);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[17]), 0x7FFFFFFF);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[21]), 0xBEEF);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[23]), 3);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[25]), 1);
  EXPECT_EQ(LoadLE<double>(&bytes[27]), 45000.5 - 693594);
  EXPECT_EQ(bytes[35], 5);
  EXPECT_EQ(std::memcmp(&bytes[36], "Items", 5), 0);
  EXPECT_EQ(bytes[41], 0);
  EXPECT_EQ(bytes[86], 0);
  EXPECT_EQ(bytes[87], 0);  // no password when not encrypted
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[103]), 0x0419);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[105]), 1);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[107]), 2);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[109]), 9);
  EXPECT_EQ(bytes[111], 1);
  EXPECT_EQ(LoadLE<std::int32_t>(&bytes[112]), -3);
  EXPECT_EQ(LoadLE<std::int64_t>(&bytes[116]), 31900);
  EXPECT_EQ(bytes[124], 1);
  EXPECT_EQ(bytes[126], 3);

  TDataFileHeader back = LoadDataFileHeader(bytes);
  EXPECT_EQ(back.Description, "Items");
  EXPECT_EQ(back.RecordSize, 0xBEEF);
  // The sort value goes above the language: 1 * 0x10000 + 0x0419 = 0x10419.
  EXPECT_EQ(back.LocaleId(), 0x10419u);
  EXPECT_EQ(back.Reserved, SampleHeader().Reserved);
}

TEST(DataFileHeaderTest, EncryptedStringsAreScrambledAfterTheirLengthByte) {
  TDataFileHeader header = SampleHeader();
  header.Encrypted = true;
  header.Password = "secret";
  std::array<std::uint8_t, DataHeaderSize> bytes;
  StoreDataFileHeader(header, false, bytes);
  EXPECT_EQ(bytes[86], 1);
  EXPECT_EQ(bytes[35], 5);
  EXPECT_EQ(bytes[87], 6);
  EXPECT_NE(std::memcmp(&bytes[88], "secret", 6), 0);
  std::string stored(reinterpret_cast<char*>(&bytes[88]), 6);
  // A second pass with the same seeds undoes the first. It covers just the 6 characters, since the
  // length byte stays plain.
  ScrambleBuffer(stored.data(), stored.size(), HeaderSeeds);
  EXPECT_EQ(stored, "secret");
  EXPECT_EQ(bytes[111], 0);

  TDataFileHeader back = LoadDataFileHeader(bytes);
  EXPECT_TRUE(back.Encrypted);
  EXPECT_EQ(back.Password, "secret");
  EXPECT_EQ(back.Description, "Items");
}

TEST(DataFileHeaderTest, StringsAreCutToTheirAreas) {
  TDataFileHeader header;
  header.Encrypted = true;
  header.Password = "0123456789abcdefXYZ";
  header.Description = std::string(60, 'd');
  std::array<std::uint8_t, DataHeaderSize> bytes;
  StoreDataFileHeader(header, false, bytes);
  // Of 19 password characters 15 are kept, and of 60 description characters 50.
  EXPECT_EQ(bytes[87], 15);
  EXPECT_EQ(bytes[35], 50);
  EXPECT_EQ(LoadDataFileHeader(bytes).Password, "0123456789abcde");
}

TEST(DataFileHeaderTest, PasswordOfAnUnencryptedTableReadsEmpty) {
  std::array<std::uint8_t, DataHeaderSize> bytes{};
  // The encrypted flag at 86 stays zero, so the password bytes are there but must not be reported.
  bytes[87] = 3;
  std::memcpy(&bytes[88], "abc", 3);
  EXPECT_EQ(LoadDataFileHeader(bytes).Password, "");
}

TEST(DataFileHeaderTest, SlotOffsetsAndBlockSize) {
  TDataFileHeader header;
  header.FieldCount = 2;
  header.RecordSize = 100;
  // Slots count from 1 and follow the descriptors: slot 1 is at 127 + 2 * 768 = 1663, slot 3 two
  // records further, at 1863.
  EXPECT_EQ(header.SlotOffset(1), 127 + 2 * 768);
  EXPECT_EQ(header.SlotOffset(3), 127 + 2 * 768 + 200);
  EXPECT_EQ(header.BlobBlockSizeOf(), 512u);
  header.BlobBlockSize = 4096;
  EXPECT_EQ(header.BlobBlockSizeOf(), 4096u);
  EXPECT_EQ(header.LocaleId(), 1033u);
}

}  // namespace
}  // namespace korvel::storage
