/*
 * Covers the field definitions of a table: their byte layout on disk, the stored size of each
 * type, and the validation that runs over a whole list. Validation changes its input as well as
 * checking it, trimming and cutting names, clearing sizes that don't apply and assigning record
 * offsets. ComputeRecordSize then relies on those results, so it is called after
 * ValidateFieldDefinitions. Failures are exceptions that carry the error code and the names of the
 * table and the field.
 */
#include "engine/values/field_definition.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/index/text_1251.h"
#include "engine/values/byte_order.h"
#include "engine/test_support/engine_error_catch.h"

namespace korvel::storage {
namespace {

using test_support::CodeOf;

// Number 0 means not yet numbered, and Numbered fills it in.
TFieldDescriptor Def(const std::string& name, std::uint8_t type, std::uint8_t size = 0, std::uint16_t no = 0) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.DeclaredSize = size;
  field.FieldNo = no;
  return field;
}

// Gives unnumbered fields their position counted from 1 and keeps numbers that were set by hand.
std::vector<TFieldDescriptor> Numbered(std::vector<TFieldDescriptor> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].FieldNo == 0) fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
  return fields;
}

TEST(FieldDefinitionTest, DescriptorBytesAtFixedOffsets) {
  TFieldDescriptor field = Def("NamePredm", fldString, 50, 3);
  field.FieldDescription = "Name";
  field.SubType = fldstFixed;
  field.StoredSize = 51;
  field.RecordOffset = 0x1234;
  field.Required = true;
  field.CharCase = ccUpper;
  field.MinValue = "A";
  field.MaxValue = "ZZ";
  field.DefaultValue = "none";
  field.Reserved[0] = 0xAB;
  field.Reserved[519] = 0xCD;

  std::array<std::uint8_t, FieldDescriptorSize> bytes;
  // Filled with 0xFF so that a byte the store leaves out can't pass for a zero it wrote, as at
  // offset 247.
  bytes.fill(0xFF);
  StoreFieldDescriptor(field, bytes);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[0]), 3);
  // Texts are a length byte followed by a fixed area. The name has 30 characters, so it runs from
  // 2 to 32 and the description starts at 33; that one has 50, which puts the type at 84. The
  // minimum, maximum and default texts follow the same pattern 51 bytes apart, at 94, 145 and 196.
  EXPECT_EQ(bytes[2], 9);
  EXPECT_EQ(std::memcmp(&bytes[3], "NamePredm", 9), 0);
  EXPECT_EQ(bytes[33], 4);
  EXPECT_EQ(bytes[84], 1);
  EXPECT_EQ(bytes[85], 31);
  EXPECT_EQ(bytes[86], 50);
  EXPECT_EQ(bytes[88], 51);
  EXPECT_EQ(LoadLE<std::uint16_t>(&bytes[90]), 0x1234);
  EXPECT_EQ(bytes[92], 1);
  EXPECT_EQ(bytes[93], 2);
  EXPECT_EQ(bytes[94], 1);
  EXPECT_EQ(bytes[95], 'A');
  EXPECT_EQ(bytes[145], 2);
  EXPECT_EQ(bytes[196], 4);
  EXPECT_EQ(std::memcmp(&bytes[197], "none", 4), 0);
  EXPECT_EQ(bytes[247], 0);
  // The reserved bytes start at 248, so index 519 lands on 767. They are carried through a load
  // and store unchanged.
  EXPECT_EQ(bytes[248], 0xAB);
  EXPECT_EQ(bytes[767], 0xCD);

  TFieldDescriptor back = LoadFieldDescriptor(bytes);
  EXPECT_EQ(back.FieldName, "NamePredm");
  EXPECT_EQ(back.FieldDescription, "Name");
  EXPECT_EQ(back.RecordOffset, 0x1234);
  EXPECT_EQ(back.DefaultValue, "none");
  EXPECT_EQ(back.Reserved, field.Reserved);
  EXPECT_TRUE(back.Required);

  bytes[2] = 200;  // a length beyond the area is cut to it
  EXPECT_EQ(LoadFieldDescriptor(bytes).FieldName.size(), 30u);
}

TEST(FieldDefinitionTest, StoredSizesFollowTheTypes) {
  std::pair<std::uint8_t, std::uint8_t> expected[] = {
      {fldDate, 4}, {fldBlob, 8},   {fldBoolean, 2},  {fldSmallInt, 2},  {fldInteger, 4},  {fldFloat, 8},
      {fldBCD, 34}, {fldTime, 4},   {fldTimeStamp, 8}, {fldWord, 2},     {fldLongWord, 4}, {fldExtended, 10},
      {fldLargeInt, 8}, {fldNone, 0},
  };
  // The declared size of 17 is passed for all of these types to show that it is ignored where the
  // type fixes the width.
  for (auto [type, size] : expected) EXPECT_EQ(StoredSizeOf(type, 17), size) << int(type);
  // A string needs one byte more than declared for its terminator. The byte types take exactly the
  // declared size.
  EXPECT_EQ(StoredSizeOf(fldString, 250), 251);
  EXPECT_EQ(StoredSizeOf(fldBytes, 17), 17);
  EXPECT_EQ(StoredSizeOf(fldVarBytes, 17), 17);
}

TEST(FieldDefinitionTest, ValidationCompletesDefinitionsAndAssignsOffsets) {
  // The offsets asserted below add up as follows. Num is the auto-increment field at 5 and takes 4
  // bytes, so Name starts at 9. The others need a null indicator in front of the value: Name 1 +
  // 51 puts Code at 61, Code 1 + 8 puts Price at 70, Price 1 + 34 puts the date at 105, and its 1
  // + 4 bytes give a record of 110.
  auto fields = Numbered({Def("  Num  ", fldInteger), Def("Name", fldString, 50), Def("Calc", fldFloat),
                          Def("Code", fldLargeInt, 9), Def("Price", fldBCD), Def(std::string(40, 'L').c_str(), fldDate)});
  fields[0].SubType = fldstAutoInc;
  fields[2].Calculated = true;
  fields[2].DeclaredDecimals = 3;
  fields[4].DeclaredDecimals = 2;
  TFieldValidationOptions options;
  options.AllowCalculated = true;
  ValidateFieldDefinitions(fields, options);

  EXPECT_EQ(fields[0].FieldName, "Num");
  EXPECT_EQ(fields[5].FieldName, std::string(30, 'L'));
  EXPECT_EQ(fields[0].RecordOffset, 5);
  EXPECT_EQ(fields[1].RecordOffset, 9);
  EXPECT_EQ(fields[1].StoredSize, 51);
  EXPECT_EQ(fields[2].RecordOffset, 0);  // calculated: no room
  // Decimals mean nothing for a float and are cleared, while the BCD field keeps its 2. In the
  // same way the size 9 given for Code is reset to 0.
  EXPECT_EQ(fields[2].DeclaredDecimals, 0);
  EXPECT_EQ(fields[3].RecordOffset, 9 + 52);
  EXPECT_EQ(fields[3].DeclaredSize, 0);
  EXPECT_EQ(fields[4].RecordOffset, 9 + 52 + 9);
  EXPECT_EQ(fields[4].Decimals, 2);
  EXPECT_EQ(fields[5].RecordOffset, 9 + 52 + 9 + 35);
  EXPECT_EQ(ComputeRecordSize(fields), 9u + 52 + 9 + 35 + 5);
}

TEST(FieldDefinitionTest, OnlyAnAutoIncrementFieldGivesRecordSize9) {
  auto fields = Numbered({Def("Id", fldInteger)});
  fields[0].SubType = fldstAutoInc;
  ValidateFieldDefinitions(fields, {});
  // The field starts at 5 and has no null indicator, so 5 + 4 gives 9.
  EXPECT_EQ(ComputeRecordSize(fields), 9u);
}

TEST(FieldDefinitionTest, DuplicateNamesIgnoreCaseByTheTablesLocale) {
  // The names are stored as code page 1251 bytes, so folding their case needs the locale of the
  // table. The pair with ё gets its own row because that letter lies outside the continuous
  // alphabet range of the code page, and its two cases are 16 apart where the other letters are 32
  // apart.
  constexpr std::uint32_t Russian = 1049;
  struct Case {
    std::string first, second;
    std::uint32_t locale;
    bool duplicate;
  } cases[] = {
      {"Name", "NAME", 0, true},
      {Cp1251("Имя"), Cp1251("ИМЯ"), Russian, true},
      {Cp1251("ёлка"), Cp1251("ЁЛКА"), Russian, true},
      {Cp1251("Имя"), Cp1251("Имена"), Russian, false},
      {Cp1251("Имя"), "Imya", Russian, false},
  };
  for (const auto& c : cases) {
    auto fields = Numbered({Def(c.first, fldString, 10), Def(c.second, fldString, 10)});
    TFieldValidationOptions options;
    options.LocaleId = c.locale;
    if (c.duplicate)
      EXPECT_EQ(CodeOf([&] { ValidateFieldDefinitions(fields, options); }), KORVEL_INVALIDFIELDNAME) << c.second;
    else
      EXPECT_NO_THROW(ValidateFieldDefinitions(fields, options)) << c.second;
  }
}

TEST(FieldDefinitionTest, ValidationFailuresNameTheField) {
  // Each case spoils one field of the same list and names the code and field that must be
  // reported. Names are reported after trimming, so " name " appears as "name", and of two fields
  // with the same number the later one is blamed. Limits are crossed by little: 251 is one above
  // the longest string, 40000 is beyond a 16-bit signed integer, and 30 February is a well-formed
  // date that doesn't exist.
  struct Case {
    const char* what;
    std::function<void(std::vector<TFieldDescriptor>&)> damage;
    TEngineErrorCode code;
    const char* field;
  } cases[] = {
      {"empty name", [](auto& f) { f[1].FieldName = "   "; }, KORVEL_INVALIDFIELDNAME, ""},
      {"digit first", [](auto& f) { f[1].FieldName = "1abc"; }, KORVEL_INVALIDFIELDNAME, "1abc"},
      {"duplicate name", [](auto& f) { f[1].FieldName = " name "; }, KORVEL_INVALIDFIELDNAME, "name"},
      {"duplicate number", [](auto& f) { f[1].FieldNo = 1; }, KORVEL_INVALIDFLDTYPE, "Other"},
      {"type 0", [](auto& f) { f[1].FieldType = fldNone; }, KORVEL_INVALIDFLDTYPE, "Other"},
      {"size 251", [](auto& f) { f[1].DeclaredSize = 251; }, KORVEL_INVALIDFLDTYPE, "Other"},
      {"calculated", [](auto& f) { f[1].Calculated = true; }, KORVEL_INVALIDFLDTYPE, "Other"},
      {"bad default", [](auto& f) { f[2].DefaultValue = "2003-02-30"; }, KORVEL_INVALIDVCHKSTRUCT, "When"},
      {"bad minimum", [](auto& f) { f[3].MinValue = "40000"; }, KORVEL_INVALIDVCHKSTRUCT, "Small"},
      {"bad maximum", [](auto& f) { f[4].MaxValue = "sure"; }, KORVEL_INVALIDVCHKSTRUCT, "Flag"},
      {"blob default", [](auto& f) { f[5].DefaultValue = "x"; }, KORVEL_INVALIDVCHKSTRUCT, "Memo"},
  };
  for (const auto& c : cases) {
    auto fields = Numbered({Def("Name", fldString, 10), Def("Other", fldString, 250), Def("When", fldDate),
                            Def("Small", fldSmallInt), Def("Flag", fldBoolean), Def("Memo", fldBlob)});
    // Applied after numbering, so the duplicate number isn't replaced.
    c.damage(fields);
    try {
      // AllowCalculated is left at its default, which is why the calculated field is refused here.
      TFieldValidationOptions options;
      options.TableName = "ITEMS.DAT";
      options.DatabaseName = "/db";
      ValidateFieldDefinitions(fields, options);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code) << c.what;
      EXPECT_EQ(error.ErrorFieldName(), c.field) << c.what;
      EXPECT_EQ(error.ErrorTableName(), "ITEMS.DAT") << c.what;
    }
  }
}

TEST(FieldDefinitionTest, ValueTextsMayUseTheLiteralForms) {
  auto fields = Numbered({Def("When", fldDate), Def("At", fldTime), Def("Stamp", fldTimeStamp),
                          Def("Flag", fldBoolean), Def("Price", fldBCD), Def("Real", fldFloat), Def("Raw", fldBytes, 4)});
  // Words for the current date or time are accepted in either case, a time may be in 12-hour form,
  // and a decimal comma works like a point. Text for a bytes field isn't checked for any format.
  fields[0].DefaultValue = "current_date";
  fields[0].MinValue = "1900-01-01";
  fields[1].DefaultValue = "CURRENT_TIME";
  fields[1].MaxValue = "11:30 PM";
  fields[2].DefaultValue = "CURRENT_TIMESTAMP";
  fields[3].DefaultValue = "false";
  fields[4].MaxValue = "1000.50";
  fields[5].MinValue = "-1,5";
  fields[6].DefaultValue = "anything goes";
  EXPECT_NO_THROW(ValidateFieldDefinitions(fields, {}));
}

}  // namespace
}  // namespace korvel::storage
