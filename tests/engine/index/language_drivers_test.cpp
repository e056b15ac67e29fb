/*
 * Pins down the fixed list of 99 locales and the functions that answer questions about it. A
 * language name leads to a numeric id, the id and a sort id are packed into a locale id, and that
 * locale id leads to a code page and an ICU locale name. The last tests ask whether a locale is
 * installed and look at the error raised when it is not. The tests share no state, but some rely
 * on the ids and list positions that the first one fixes.
 */
#include "engine/values/language_drivers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/errors/engine_error.h"

namespace korvel::index {
namespace {

TEST(LanguageDriversTest, ListHasItsFixedOrderAndIds) {
  const auto list = LocaleList();
  ASSERT_EQ(list.size(), 99u);
  struct Row {
    std::size_t position;
    const char* name;
    std::uint16_t id;
  } rows[] = {{0, "ANSI Standard", 0},          {28, "English (USA)", 1033},       {48, "German (Standard)", 1031},
              {52, "German (Liechtenstein)", 5127}, {65, "Portuguese (Standard)", 2070}, {66, "Portuguese (Brazilian)", 1046},
              {68, "Russian", 1049},             {73, "Spanish (Castilian)", 1034},  {75, "Spanish (Modern)", 3082},
              {97, "Ukranian", 1058},            {98, "Vietnamese", 1066}};
  for (const Row& row : rows) {
    EXPECT_STREQ(list[row.position].Name, row.name);
    EXPECT_EQ(list[row.position].LanguageId, row.id) << row.name;
  }
  // insert().second is false when the value is already in the set, so a repeated id or name fails
  // with its own message.
  std::set<std::uint16_t> ids;
  std::set<std::string> names;
  for (const TLanguageDriver& driver : list) {
    EXPECT_TRUE(ids.insert(driver.LanguageId).second) << "duplicate id " << driver.LanguageId;
    EXPECT_TRUE(names.insert(driver.Name).second) << "duplicate name " << driver.Name;
    // The low ten bits of a language id hold the primary language: 1033 & 0x3FF is 9. Id 0 has
    // none and is exempt.
    if (driver.LanguageId != 0) {
      EXPECT_GE(driver.LanguageId & 0x3FF, 1) << driver.Name;
    }
  }
}

TEST(LanguageDriversTest, NamesAreLookedUpWithoutRegardToCase) {
  EXPECT_TRUE(LocaleNameExists("russian"));
  EXPECT_EQ(LanguageIdOfName("RUSSIAN"), 1049);
  EXPECT_EQ(LanguageIdOfName("ANSI Standard"), 0);
  EXPECT_FALSE(LocaleNameExists("Klingon"));
  // An unknown name gives 0, the same id as ANSI Standard, so LocaleNameExists is needed to tell
  // the two apart.
  EXPECT_EQ(LanguageIdOfName("Klingon"), 0);
}

TEST(LanguageDriversTest, OnlyGermanOffersThePhoneBookOrder) {
  const std::uint16_t austrian = LanguageIdOfName("German (Austrian)");
  EXPECT_EQ(austrian, 3079);
  EXPECT_TRUE(SortOrderNameExists(austrian, "german phone book order"));
  EXPECT_EQ(SortIdOfName(austrian, "German Phone Book Order"), 1);
  EXPECT_EQ(SortIdOfName(austrian, "Default Order"), 0);
  const std::uint16_t english = LanguageIdOfName("English (USA)");
  EXPECT_FALSE(SortOrderNameExists(english, "German Phone Book Order"));
  EXPECT_TRUE(SortOrderNameExists(english, "default order"));
  EXPECT_FALSE(SortOrderNameExists(austrian, "Dictionary"));

  std::vector<std::string> names;
  SortOrderNames(LanguageIdOfName("German (Swiss)"), names);
  EXPECT_EQ(names, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
  // The vector still holds the two German names here, so the call has to replace the contents, not
  // append to them.
  SortOrderNames(LanguageIdOfName("Greek"), names);
  EXPECT_EQ(names, std::vector<std::string>{"Default Order"});
}

TEST(LanguageDriversTest, CodePagesFollowTheLanguage) {
  struct Case {
    const char* name;
    const char* codePage;
  } cases[] = {{"Russian", "windows-1251"},         {"Ukranian", "windows-1251"},    {"Bulgarian", "windows-1251"},
               {"Belarusian", "windows-1251"},      {"Serbian (Cyrillic)", "windows-1251"},
               {"Serbian (Latin)", "windows-1250"}, {"Polish", "windows-1250"},      {"German (Standard)", "windows-1252"},
               {"English (USA)", "windows-1252"},   {"Greek", "windows-1253"},       {"Turkish", "windows-1254"},
               {"Hebrew", "windows-1255"},          {"Farsi", "windows-1256"},       {"Lithuanian", "windows-1257"},
               {"Vietnamese", "windows-1258"},      {"Thai", "windows-874"}};
  for (const Case& c : cases) EXPECT_STREQ(CodePageOfLocale(MakeLocaleId(LanguageIdOfName(c.name), 0)), c.codePage) << c.name;
  EXPECT_STREQ(CodePageOfLocale(0), DefaultCodePage);
  // The sort id does not affect the code page here: German with the phone book order keeps that of
  // plain German.
  EXPECT_STREQ(CodePageOfLocale(MakeLocaleId(1031, 1)), "windows-1252");
  EXPECT_EQ(CodePageOfLocale(MakeLocaleId(1049, 1)), nullptr) << "no phone book order for Russian";
  EXPECT_EQ(CodePageOfLocale(0x0437), nullptr) << "a language outside the list";
  // Sort id 1 appears as a collation keyword after the locale name. A bare language id, as in the
  // next check, serves as a locale id with the default order.
  EXPECT_EQ(IcuLocaleOfLocale(MakeLocaleId(3079, 1)), "de_AT@collation=phonebook");
  EXPECT_EQ(IcuLocaleOfLocale(1049), "ru_RU");
}

TEST(LanguageDriversTest, EveryListedLocaleIsInstalled) {
  for (const TLanguageDriver& driver : LocaleList())
    EXPECT_TRUE(IsLocaleInstalled(driver.LanguageId, DefaultSortId)) << driver.Name << " as " << driver.IcuLocale;
  // Positions 48 to 52 run from German (Standard) to German (Liechtenstein) in the fixed list, so
  // reordering the list breaks this loop too.
  for (std::size_t position = 48; position <= 52; ++position)
    EXPECT_TRUE(IsLocaleInstalled(LocaleList()[position].LanguageId, GermanPhoneBookSortId));
}

TEST(LanguageDriversTest, LocalesThatCannotBeServedAreRefused) {
  EXPECT_FALSE(IsLocaleInstalled(1049, GermanPhoneBookSortId));
  EXPECT_FALSE(IsLocaleInstalled(1049, 7));
  EXPECT_FALSE(IsLocaleInstalled(0x0437, 0));
  // Language 0 passes with sort id 0 but not with the phone book order.
  EXPECT_FALSE(IsLocaleInstalled(0, 1));
  EXPECT_TRUE(IsLocaleInstalled(0, 0));
  // The try block gives access to the caught error, whose code and table name are checked.
  // Reaching ADD_FAILURE means that no exception came.
  try {
    CheckLocaleInstalled(0x0437, 0, "ITEMS");
    ADD_FAILURE() << "nothing was raised";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_CANNOTLOADLDDRV);
    EXPECT_EQ(error.ErrorTableName(), "ITEMS");
  }
  EXPECT_NO_THROW(CheckLocaleInstalled(0, 0, "ITEMS"));
  EXPECT_NO_THROW(CheckLocaleInstalled(1049, 0, "ITEMS"));
}

}  // namespace
}  // namespace korvel::index
