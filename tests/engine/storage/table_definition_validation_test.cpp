/*
 * Checks which table definitions ValidateTableDefinition accepts, how it reports the ones it
 * refuses, and what it writes back into those it accepts. The failure cases each start from the
 * valid table of Items, spoil it through one callback and compare the error code and context. The
 * remaining tests cover the limits from the accepted side, the descriptor values that validation
 * derives, and RenumberFieldsToPositions, which is run on a definition already validated.
 */
#include "engine/tables/table_definition_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/index/text_1251.h"
#include "table_fixture.h"

namespace korvel::storage {
namespace {

using index::TIndexDescriptor;
using testing::Field;

// Field numbers go into the slots from 0 up, and the count is set to match. Key size and page
// numbers stay at the descriptor's defaults, so validation has to work out the key size itself.
TIndexDescriptor Index(const std::string& name, std::initializer_list<std::uint16_t> fields, bool unique = false) {
  TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  std::size_t i = 0;
  for (std::uint16_t number : fields) index.SetFieldNumber(i++, number);
  index.SetFieldCount(static_cast<std::uint8_t>(fields.size()));
  return index;
}

//! ID (auto-increment), Name string(30), Memo, Price BCD(2); primary on ID, ByName on Name.
TTableDefinition Items() {
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Name", fldString, fldstNone, 30));
  fields.push_back(Field(3, "Memo", fldBlob, fldstMemo));
  fields.push_back(Field(4, "Price", fldBCD));
  fields.back().DeclaredDecimals = 2;
  // Neither the name nor the missing unique flag matters here: validation clears a primary index's
  // name and makes it unique.
  definition.PrimaryIndex = Index("anything", {1});
  definition.SecondaryIndexes.push_back(Index("ByName", {2}));
  return definition;
}

// One way to spoil the Items table and the error it must raise. FieldContext holds the field's
// name, or its number as text when no field has that number; an empty context means that the error
// must carry none.
struct TFailure {
  const char* Name;
  std::function<void(TTableDefinition&)> Change;
  TEngineErrorCode Code;
  std::string FieldContext;
  std::string IndexContext;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TFailure& failure, std::ostream* out) { *out << failure.Name; }

class DefinitionFailure : public ::testing::TestWithParam<TFailure> {};

TEST_P(DefinitionFailure, RaisesItsCodeWithItsContext) {
  const TFailure& c = GetParam();
  // Built anew for each case, because both Change and the validation modify it.
  TTableDefinition definition = Items();
  c.Change(definition);
  try {
    ValidateTableDefinition(definition, "ITEMS", "/data/");
    // FAIL records the failure and returns from the test, so an accepted definition doesn't reach
    // the handler below.
    FAIL() << "accepted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), c.Code) << error.what();
    EXPECT_EQ(error.ErrorTableName(), "ITEMS");
    EXPECT_EQ(error.ErrorDatabaseName(), "/data/");
    EXPECT_EQ(error.ErrorFieldName(), c.FieldContext) << error.what();
    EXPECT_EQ(error.ErrorIndexName(), c.IndexContext) << error.what();
  }
}

// Sets the flag together with the password, so an empty or blank password is judged as that of an
// encrypted table.
void Encrypt(TTableDefinition& d, const std::string& password) {
  d.Data.Encrypted = true;
  d.Data.Password = password;
}

void AddSecondaries(TTableDefinition& d, int count) {
  // Drops ByName first, so count is the exact number of secondary indexes. They may share field 2,
  // since only their names have to differ.
  d.SecondaryIndexes.clear();
  for (int i = 0; i < count; ++i) d.SecondaryIndexes.push_back(Index("I" + std::to_string(i), {2}));
}

// Three strings whose key parts take 252 + 252 + 15 = 519 bytes.
void WideKeyFields(TTableDefinition& d, bool unique) {
  // Numbers 5 to 7 continue the four fields of Items. Each part takes its declared size plus 2
  // bytes, as in 250 + 2 = 252.
  d.Data.Fields.push_back(Field(5, "A", fldString, fldstNone, 250));
  d.Data.Fields.push_back(Field(6, "B", fldString, fldstNone, 250));
  d.Data.Fields.push_back(Field(7, "C", fldString, fldstNone, 13));
  d.SecondaryIndexes.push_back(Index("Wide", {5, 6, 7}, unique));
}

// Errors name the primary index "Primary" and the text index "Sys Text", whatever their
// descriptors hold. Names of secondary indexes are reported without outer blanks: " byname " gives
// "byname", which also clashes with ByName because case is ignored.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, DefinitionFailure,
    ::testing::Values(
        TFailure{"EmptyPassword", [](auto& d) { Encrypt(d, ""); }, KORVEL_INVALIDPASSWORD, "", ""},
        TFailure{"BlankPassword", [](auto& d) { Encrypt(d, "   "); }, KORVEL_INVALIDPASSWORD, "", ""},
        TFailure{"LongPassword", [](auto& d) { Encrypt(d, "0123456789abcdef"); }, KORVEL_INVALIDPASSWORD, "", ""},
        TFailure{"UnknownLocale", [](auto& d) { d.Data.LocaleLanguage = 0x7777; }, KORVEL_CANNOTLOADLDDRV, "", ""},
        TFailure{"NamesDifferingOnlyInCaseByTheLocale",
                 [](auto& d) {
                   d.Data.LocaleLanguage = 1049;
                   // The two names differ in Cyrillic case alone, so the clash shows only when
                   // case is folded by the table's locale. The error names the later field.
                   d.Data.Fields[1].FieldName = Cp1251("Имя");
                   d.Data.Fields[3].FieldName = Cp1251("ИМЯ");
                 },
                 KORVEL_INVALIDFIELDNAME, Cp1251("ИМЯ"), ""},
        TFailure{"TooManyFields",
                 [](auto& d) {
                   d.Data.Fields.clear();
                   // Each field is valid by itself and has its own name and number, which leaves
                   // the number of fields as the reason for the refusal.
                   for (int i = 1; i <= 1025; ++i) d.Data.Fields.push_back(Field(i, "F" + std::to_string(i), fldInteger));
                 },
                 KORVEL_FLDLIMIT, "", ""},
        TFailure{"AutoIncBelowMinusOne", [](auto& d) { d.LastAutoInc = -2; }, KORVEL_FLDLIMIT, "", ""},
        TFailure{"ThirtyThreeIndexes", [](auto& d) { AddSecondaries(d, 33); }, KORVEL_INDEXLIMIT, "", ""},
        TFailure{"ThirtyOneIndexes", [](auto& d) { AddSecondaries(d, 31); }, KORVEL_INDEXLIMIT, "", ""},
        TFailure{"SmallBlobBlocks", [](auto& d) { d.Data.BlobBlockSize = 63; }, KORVEL_BLOBLIMIT, "", ""},
        TFailure{"BadFieldName", [](auto& d) { d.Data.Fields[1].FieldName = "1st"; }, KORVEL_INVALIDFIELDNAME, "1st", ""},
        TFailure{"CalculatedField", [](auto& d) { d.Data.Fields[3].Calculated = true; }, KORVEL_INVALIDFLDTYPE, "Price", ""},
        TFailure{"EmptyIndexName", [](auto& d) { d.SecondaryIndexes[0].SetName("  "); }, KORVEL_INVALIDINDEXNAME, "", ""},
        TFailure{"IndexNameWithDigit", [](auto& d) { d.SecondaryIndexes[0].SetName(" 9x"); }, KORVEL_INVALIDINDEXNAME, "",
                 "9x"},
        TFailure{"DuplicateIndexName", [](auto& d) { d.SecondaryIndexes.push_back(Index(" byname ", {1})); },
                 KORVEL_INDEXEXISTS, "", "byname"},
        TFailure{"GapInIndexFields",
                 [](auto& d) {
                   // The slots become 2, 0, 1 while the stored count is still 1. The error shows
                   // that validation looks past that count and refuses a number after a zero slot
                   // instead of ending the list there.
                   d.SecondaryIndexes[0].SetFieldNumber(1, 0);
                   d.SecondaryIndexes[0].SetFieldNumber(2, 1);
                 },
                 KORVEL_INVALIDIDXDESC, "1", "ByName"},
        TFailure{"FieldPastTheLast", [](auto& d) { d.SecondaryIndexes[0].SetFieldNumber(0, 5); }, KORVEL_INVALIDIDXDESC,
                 "5", "ByName"},
        TFailure{"PrimaryFieldUnknown", [](auto& d) { d.PrimaryIndex.SetFieldNumber(0, 9); }, KORVEL_INVALIDIDXDESC, "9",
                 "Primary"},
        TFailure{"BlobInIndex", [](auto& d) { d.SecondaryIndexes[0].SetFieldNumber(1, 3); }, KORVEL_SEARCHCOLREQD,
                 "Memo", "ByName"},
        TFailure{"NonUniqueKeyOf523", [](auto& d) { WideKeyFields(d, false); }, KORVEL_INVALIDKEY, "", "Wide"},
        TFailure{"PrimaryWithoutFields", [](auto& d) { d.PrimaryIndex = TIndexDescriptor{}; }, KORVEL_INVALIDKEY, "",
                 "Primary"},
        TFailure{"TextIndexOverInteger", [](auto& d) { d.TextIndex = Index("", {2, 1}); }, KORVEL_SEARCHCOLREQD, "ID",
                 "Sys Text"},
        TFailure{"TextIndexUnknownField", [](auto& d) { d.TextIndex = Index("", {8}); }, KORVEL_INVALIDIDXDESC, "8",
                 "Sys Text"}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST(ValidateTableDefinition, CompletesTheIndexDescriptors) {
  TTableDefinition definition = Items();
  // The root page here, and the free list head and auxiliary page below, are leftovers that
  // validation must reset to 0.
  definition.PrimaryIndex.SetRootPage(7);
  definition.SecondaryIndexes[0].SetName("  ByName ");
  definition.SecondaryIndexes[0].SetFieldNumber(1, 4);
  // The stored count contradicts the two filled slots; validation counts the slots again and
  // arrives at 2.
  definition.SecondaryIndexes[0].SetFieldCount(0);
  definition.SecondaryIndexes[0].SetFreeListHead(3);
  definition.SecondaryIndexes[0].SetAuxiliaryPage(4);
  // Memo is allowed in the text index, although the BlobInIndex case shows it refused in an
  // ordinary one.
  definition.TextIndex = Index("", {2, 3});
  // This is 16 characters with the outer blanks and 14 without them. It passes where the 16 solid
  // characters of LongPassword fail, so outer blanks are not all counted.
  Encrypt(definition, " fifteen chars! ");
  ValidateTableDefinition(definition, "ITEMS", "");

  const TIndexDescriptor& primary = definition.PrimaryIndex;
  EXPECT_EQ(primary.Name(), "");
  EXPECT_TRUE(primary.Unique());
  EXPECT_EQ(primary.FieldCount(), 1);
  // One byte precedes the 4 of the integer. A unique key ends there, while a non-unique one takes
  // 4 bytes more, as ByName does below.
  EXPECT_EQ(primary.KeySize(), 1 + 4);
  EXPECT_EQ(primary.RootPage(), 0u);

  const TIndexDescriptor& byName = definition.SecondaryIndexes[0];
  EXPECT_EQ(byName.Name(), "ByName");
  EXPECT_EQ(byName.FieldCount(), 2);
  // Name declares 30 characters and is stored in 31 bytes, so the key is 32 + 9 + 4 = 45 bytes.
  EXPECT_EQ(byName.KeySize(), (1 + 31) + (1 + 8) + 4);  // a BCD key part is 8 bytes
  EXPECT_EQ(byName.FreeListHead(), 0u);
  EXPECT_EQ(byName.AuxiliaryPage(), 0u);

  EXPECT_EQ(definition.TextIndex.FieldCount(), 2);
  EXPECT_EQ(definition.TextIndex.KeySize(), 68);
  EXPECT_EQ(definition.Data.Fields[1].StoredSize, 31);
  // Name is the second field yet starts at RecFirstField: the auto-increment ID takes no room
  // ahead of it there.
  EXPECT_EQ(definition.Data.Fields[1].RecordOffset, RecFirstField);
}

TEST(ValidateTableDefinition, UniqueKeyOf519IsAccepted) {
  TTableDefinition definition = Items();
  // The same fields fail as a non-unique index, where the 4 extra bytes make 519 + 4 = 523.
  WideKeyFields(definition, true);
  ValidateTableDefinition(definition, "ITEMS", "");
  EXPECT_EQ(definition.SecondaryIndexes.back().KeySize(), 519);
}

TEST(ValidateTableDefinition, ThirtySecondaryIndexesAreAccepted) {
  TTableDefinition definition = Items();
  // The accepted side of the limit: 31 indexes are refused in the cases above.
  AddSecondaries(definition, 30);
  EXPECT_NO_THROW(ValidateTableDefinition(definition, "ITEMS", ""));
}

TEST(ValidateTableDefinition, WithoutPrimaryKeyAnUnknownNumberEndsThePrimaryFields) {
  TTableDefinition definition = Items();
  definition.NoPrimaryKey = true;
  // No field has number 9. With a primary key required this raises KORVEL_INVALIDIDXDESC; here the
  // list is cut at that slot, and the valid 2 after it is cleared as well.
  definition.PrimaryIndex = Index("", {1, 9, 2});
  ValidateTableDefinition(definition, "ITEMS", "");
  EXPECT_EQ(definition.PrimaryIndex.FieldCount(), 1);
  EXPECT_EQ(definition.PrimaryIndex.FieldNumber(1), 0);
  EXPECT_EQ(definition.PrimaryIndex.FieldNumber(2), 0);

  // An empty primary index passes only because NoPrimaryKey is still set; PrimaryWithoutFields
  // shows the refusal otherwise.
  definition.PrimaryIndex = TIndexDescriptor{};
  ValidateTableDefinition(definition, "ITEMS", "");
  EXPECT_EQ(definition.PrimaryIndex.KeySize(), 0);
}

TEST(RenumberFieldsToPositions, IndexesFollowTheirFields) {
  TTableDefinition definition = Items();
  // Numbers become 10, 20, 30 and 40, so none equals its field's position and an index left
  // unchanged would show up below.
  for (auto& field : definition.Data.Fields) field.FieldNo = static_cast<std::uint16_t>(field.FieldNo * 10);
  definition.PrimaryIndex = Index("", {10});
  definition.SecondaryIndexes[0] = Index("ByName", {20, 40});
  definition.TextIndex = Index("", {30});
  // Validation accepts numbers with gaps as long as the indexes refer to existing ones.
  ValidateTableDefinition(definition, "ITEMS", "");
  RenumberFieldsToPositions(definition);
  EXPECT_EQ(definition.Data.Fields[3].FieldNo, 4);
  EXPECT_EQ(definition.PrimaryIndex.FieldNumber(0), 1);
  EXPECT_EQ(definition.SecondaryIndexes[0].FieldNumber(0), 2);
  // Field 40 is the fourth in the list, so the slot that held 40 now holds 4; in the same way 10
  // became 1 and 20 became 2.
  EXPECT_EQ(definition.SecondaryIndexes[0].FieldNumber(1), 4);
  EXPECT_EQ(definition.TextIndex.FieldNumber(0), 3);
}

}  // namespace
}  // namespace korvel::storage
