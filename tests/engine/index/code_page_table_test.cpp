/*
 * Checks the tables that turn bytes of a single-byte code page into UTF-8 characters and back. A
 * table comes from TCodePageTable::Find, which answers a name it cannot serve with a null pointer.
 * The tests then ask for single characters through CharacterOf and ByteOf, or convert whole texts
 * through Encode and Decode. Both conversions return an optional that is empty when the whole text
 * went through and otherwise tells where it stopped, with the part already converted in the output
 * string.
 */
#include "engine/values/code_page_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/values/language_drivers.h"

namespace korvel::index {
namespace {

// Every code page a table's locale can name: each character byte decodes to one character that
// encodes back to the same byte, ASCII is itself, and no undefined position passes as text.
TEST(CodePageTableTest, EveryLocaleCodePageMapsItsBytesBothWays) {
  std::set<std::string> codePages;
  for (const TLanguageDriver& driver : LocaleList()) codePages.insert(driver.CodePage);
  // Without a lower bound an empty or shortened driver list would let the loop below pass with
  // little or nothing checked.
  ASSERT_GE(codePages.size(), 10u);
  for (const std::string& name : codePages) {
    const TCodePageTable* table = TCodePageTable::Find(name);
    ASSERT_NE(table, nullptr) << name;
    EXPECT_EQ(table, TCodePageTable::Find(name)) << "built once";
    EXPECT_EQ(table->Name(), name);
    for (int byte = 0; byte < 256; ++byte) {
      const TUtf8Character& character = table->CharacterOf(static_cast<unsigned char>(byte));
      if (byte < 0x80) {
        ASSERT_EQ(character.Length, 1) << name << " " << byte;
        EXPECT_EQ(character.Bytes[0], char(byte));
      }
      // Length 0 marks a byte with no character. An ASCII byte cannot slip out here, as its length
      // was asserted to be 1 above.
      if (character.Length == 0) continue;
      std::string utf8(character.Bytes, character.Length);
      std::string back;
      ASSERT_FALSE(table->Encode(utf8, back)) << name << " " << byte;
      EXPECT_EQ(back, std::string(1, char(byte))) << name << " " << byte;
      EXPECT_NE(utf8, "\xEF\xBF\xBD") << name << " " << byte;
      // UTF-8 writes the C1 controls U+0080 to U+009F as C2 80 to C2 9F. C2 A0 is the no-break
      // space, which is text, so the bound is A0.
      EXPECT_FALSE(static_cast<unsigned char>(utf8[0]) == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0)
          << name << " gives byte " << byte << " a C1 control";
    }
  }
}

TEST(CodePageTableTest, UndefinedPositionsAndForeignCodePages) {
  // ICU hands back C1 controls for these undefined positions; they are no characters here.
  EXPECT_EQ(TCodePageTable::Find("windows-1251")->CharacterOf(0x98).Length, 0);
  EXPECT_EQ(TCodePageTable::Find("windows-1252")->CharacterOf(0x81).Length, 0);
  EXPECT_FALSE(TCodePageTable::Find("windows-1251")->ByteOf(U'\u0098'));
  EXPECT_EQ(TCodePageTable::Find("windows-1251")->ByteOf(U'Ж'), std::optional<std::uint8_t>(0xC6));
  EXPECT_EQ(TCodePageTable::Find("windows-1252")->ByteOf(U'é'), std::optional<std::uint8_t>(0xE9));
  EXPECT_EQ(TCodePageTable::Find("UTF-8"), nullptr);  // not single-byte
  EXPECT_EQ(TCodePageTable::Find("no-such-code-page"), nullptr);
  EXPECT_EQ(TCodePageTable::Find("no-such-code-page"), nullptr);  // remembered as absent
}

TEST(CodePageTableTest, EncodeStopsAtTheFirstCharacterItCannotTake) {
  const TCodePageTable& western = *TCodePageTable::Find("windows-1252");
  // At counts bytes of the UTF-8 input, not characters: in "Café Жук" the é takes two bytes, so Ж
  // starts at 3 + 2 + 1 = 6, while Before holds only five bytes.
  struct TCase {
    const char* Utf8;
    std::size_t At;
    std::size_t Length;  // 0: invalid UTF-8
    char32_t Character;
    const char* Before;
  } cases[] = {
      {"Café Жук", 6, 2, U'Ж', "Caf\xE9 "},
      {"ab\xF0\x9F\x93\x9A", 2, 4, U'\U0001F4DA', "ab"},
      {"ok\xC3", 2, 0, 0, "ok"},
      {"\xC0\x80", 0, 0, 0, ""},
  };
  for (const TCase& c : cases) {
    std::string out;
    const std::optional<TEncodeStop> stop = western.Encode(c.Utf8, out);
    ASSERT_TRUE(stop) << c.Utf8;
    EXPECT_EQ(stop->At, c.At) << c.Utf8;
    EXPECT_EQ(stop->Length, c.Length) << c.Utf8;
    if (c.Length != 0) {
      EXPECT_EQ(stop->Character, c.Character) << c.Utf8;
    }
    EXPECT_EQ(out, c.Before) << c.Utf8;
  }
}

TEST(CodePageTableTest, DecodeStopsOrReplacesAByteWithoutACharacter) {
  const TCodePageTable& cyrillic = *TCodePageTable::Find("windows-1251");
  std::string out;
  EXPECT_EQ(cyrillic.Decode("\xC6\xF3\x98k", out), std::optional<std::size_t>(2));
  EXPECT_EQ(out, "Жу");
  out.clear();
  // With a replacement given, byte 98 no longer stops the decoding: "?" takes its place and the k
  // after it is reached.
  EXPECT_FALSE(cyrillic.Decode("\xC6\xF3\x98k", out, "?"));
  EXPECT_EQ(out, "Жу?k");
}

}  // namespace
}  // namespace korvel::index
