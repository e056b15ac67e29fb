// Index order of text through the cursor: Russian alphabetical order in a Russian-locale
// table, letter case ignored by case-insensitive indexes with and without a locale.

#include <gtest/gtest.h>

#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "text_1251.h"

namespace korvel::index::testing {
namespace {

// A test calls CreateWords first, then Add for each word, then reads the words back with
// InIndexOrder. Words points at a cursor owned by the base fixture's Cursors, so it is usable only
// after CreateWords and until Cursors is cleared.
class CursorCollationTest : public CursorTest {
protected:
  //! WORDS: ID (primary), Word string(20) with the index ByWord.
  void CreateWords(std::uint16_t language, bool caseInsensitive, bool unique, const std::string& wordField = "Word") {
    using namespace storage;
    TTableDefinition definition;
    auto& fields = definition.Data.Fields;
    fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
    fields.push_back(Field(2, wordField, fldString, fldstNone, 20));
    ValidateFieldDefinitions(fields, {});
    // The language belongs to the table, not to one index. The tests pass 0x0419, the Windows
    // identifier for Russian, or 0 for a table without a locale.
    definition.Data.LocaleLanguage = language;
    definition.PrimaryIndex = IndexOn("", 1, true, false, fields);
    TIndexDescriptor byWord;
    byWord.SetName("ByWord");
    byWord.SetUnique(unique);
    byWord.SetCaseInsensitive(caseInsensitive);
    byWord.SetFieldCount(1);
    byWord.SetFieldNumber(0, 2);
    // The key size comes last because MakeKeyLayout is given the descriptor itself, with its flags
    // and its one field already set. The fields must have passed ValidateFieldDefinitions by then
    // too.
    byWord.SetKeySize(std::uint16_t(ComputeKeySize(MakeKeyLayout(1, byWord, fields))));
    definition.SecondaryIndexes.push_back(byWord);
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("WORDS", false, false, definition, table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
    // Ownership goes to Cursors so that TearDown destroys this cursor before it closes the
    // directory the cursor was built on.
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    Words = Cursors.back().get();
    Words->SetTableName("WORDS");
    Words->Open();
    Words->SwitchToIndex("ByWord");
  }

  // The word is stored through the table that Words has open, not through a cursor insert. The
  // descriptor list counts from 0, so fields[1] is field number 2, the word.
  void Add(const std::string& word) {
    InsertTestRecord(*Words->GetTable(), [&](std::span<std::uint8_t> image, const auto& fields) {
      storage::PutString(image, fields[1], word);
    });
  }

  // Reads the words in the order of the cursor's active index, which CreateWords set to ByWord. A
  // non-zero result of GetNextRecord ends the walk, and a NULL word comes back as an empty string.
  std::vector<std::string> InIndexOrder() {
    std::vector<std::string> words;
    Words->First();
    while (Words->GetNextRecord() == 0)
      words.push_back(storage::GetString(std::span<const std::uint8_t>(Words->GetCurrentRecordImage(),
                                                                       Words->GetRecordSize()),
                                         Words->GetFieldDescriptors()[1])
                          .value_or(""));
    return words;
  }

  TDataCursor* Words = nullptr;
};

TEST_F(CursorCollationTest, RussianLocaleSortsInRussianAlphabeticalOrder) {
  CreateWords(0x0419, true, false);
  // Inserted out of order, upper and lower case mixed.
  const std::vector<std::string> inserted = {"Яблоко", "арбуз", "Эхо", "банан", "Дыня", "АРБУЗ",
                                             "юла",    "Вишня", "гриб", "Жук"};
  // Stored and expected words go through the same Cp1251 conversion, so the comparison below is
  // made byte for byte in one encoding.
  for (const auto& word : inserted) Add(Cp1251(word));
  const std::vector<std::string> expected = {"арбуз", "АРБУЗ", "банан", "Вишня", "гриб",
                                             "Дыня",  "Жук",   "Эхо",   "юла",   "Яблоко"};
  std::vector<std::string> expected1251;
  for (const auto& word : expected) expected1251.push_back(Cp1251(word));
  EXPECT_EQ(InIndexOrder(), expected1251);  // А and а alike; equal keys keep their order of insertion
}

// In a unique index that ignores case, "Анна" and "анна" give equal keys, so the second insert
// must raise a key violation.
TEST_F(CursorCollationTest, CaseInsensitiveUniqueIndexRefusesAnotherSpelling) {
  CreateWords(0x0419, true, true);
  Add(Cp1251("Анна"));
  try {
    Add(Cp1251("анна"));
    FAIL() << "the second spelling was stored";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
  }
  // "Анны" differs in its last letter, not just in case, so it is accepted. The count of 2 then
  // also shows that the refused spelling left no entry.
  Add(Cp1251("Анны"));
  EXPECT_EQ(InIndexOrder().size(), 2u);
}

TEST_F(CursorCollationTest, FieldNamesAreFoundWithoutRegardToCaseByTheLocale) {
  CreateWords(0x0419, true, false, Cp1251("Слово"));
  for (const std::string spelling : {"Слово", "СЛОВО", "слово"}) {
    storage::TFieldDescriptor field;
    ASSERT_TRUE(Words->FindFieldByName(Cp1251(spelling), field)) << spelling;
    EXPECT_EQ(field.Ordinal, 2) << spelling;
    EXPECT_EQ(Words->GetTable()->DataFile.FindFieldOrdinal(Cp1251(spelling)), 2) << spelling;
  }
  storage::TFieldDescriptor field;
  // "Слава" has the same length and first letters as the field name, so a match on a prefix or on
  // length alone would be caught here.
  EXPECT_FALSE(Words->FindFieldByName(Cp1251("Слава"), field));
}

// "Alpha" and "ALPHA" have equal keys and appear in the order they were added, ahead of "bravo".
TEST_F(CursorCollationTest, WithoutALocaleCaseInsensitiveIndexTreatsLatinCaseAlike) {
  CreateWords(0, true, false);
  for (const char* word : {"delta", "Alpha", "CHARLIE", "bravo", "ALPHA"}) Add(word);
  EXPECT_EQ(InIndexOrder(), (std::vector<std::string>{"Alpha", "ALPHA", "bravo", "CHARLIE", "delta"}));
}

// Latin capitals have lower byte values than small letters: C is 0x43 and b is 0x62, so "CHARLIE"
// comes before "bravo".
TEST_F(CursorCollationTest, WithoutALocaleCaseSensitiveIndexSortsByBytes) {
  CreateWords(0, false, false);
  for (const char* word : {"delta", "Alpha", "CHARLIE", "bravo"}) Add(word);
  EXPECT_EQ(InIndexOrder(), (std::vector<std::string>{"Alpha", "CHARLIE", "bravo", "delta"}));
}

}  // namespace
}  // namespace korvel::index::testing
