/*
 * Checks the conversion of text between UTF-8 and the 8-bit code pages that tables store. A codec
 * is found by a locale or by the name of a code page, then converts in either direction. What the
 * target cannot hold raises an error that names the character or byte, the code page and, if
 * given, the field; nothing is replaced silently.
 */
#include "components/text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::components {
namespace {

TEST(TextCodecTest, ATablesLocaleChoosesItsCodePage) {
  EXPECT_EQ(TTextCodec::ForLocale(0, 0).CodePage(), "windows-1251");  // no locale: the program's
  EXPECT_EQ(TTextCodec::ForLocale(1049, 0).CodePage(), "windows-1251");  // Russian
  EXPECT_EQ(TTextCodec::ForLocale(1033, 0).CodePage(), "windows-1252");  // English (United States)
  // The addresses are compared: both ways of asking give one shared codec, not two equal ones.
  EXPECT_EQ(&TTextCodec::ForLocale(1049, 0), &TTextCodec::ForCodePage("windows-1251"));
  EXPECT_THROW(TTextCodec::ForLocale(0x7777, 0), platform::EDatabaseError);
  EXPECT_THROW(TTextCodec::ForCodePage("no-such-code-page"), platform::EDatabaseError);
  EXPECT_THROW(TTextCodec::ForCodePage("UTF-8"), platform::EDatabaseError);  // not 8-bit
}

TEST(TextCodecTest, TextRoundTripsThroughItsCodePage) {
  const TTextCodec& cyrillic = TTextCodec::ForCodePage("windows-1251");
  const std::string stored = cyrillic.FromUtf8("Вещарь №5 Ёё €");
  // The literal is split after B9 because a hex escape takes every hex digit that follows, and the
  // digit 5 would become part of it.
  EXPECT_EQ(stored, "\xC2\xE5\xF9\xE0\xF0\xFC \xB9" "5 \xA8\xB8 \x88");
  EXPECT_EQ(cyrillic.ToUtf8(stored), "Вещарь №5 Ёё €");
  EXPECT_EQ(cyrillic.FromUtf8(""), "");
  const TTextCodec& western = TTextCodec::ForCodePage("windows-1252");
  EXPECT_EQ(western.FromUtf8("Café"), "Caf\xE9");
  EXPECT_EQ(western.ToUtf8("Caf\xE9"), "Café");
}

TEST(TextCodecTest, ACharacterTheCodePageCannotHoldIsRefusedNamingTheField) {
  struct TCase {
    const char* CodePage;
    std::string Text;
    std::string Message;
  };
  // Positions in the messages count bytes from 1: after "ok" the unfinished sequence starts at
  // byte 3. The pair C0 80 is an overlong form, so it fails at byte 1, while C2 98 is valid UTF-8
  // for a character the code page lacks.
  const TCase cases[] = {
      {"windows-1252", "Вещарь", "Field Name: the character 'В' (U+0412) cannot be stored in the code page windows-1252"},
      {"windows-1251", "ab中", "Field Name: the character '中' (U+4E2D) cannot be stored in the code page windows-1251"},
      {"windows-1251", "Café", "Field Name: the character 'é' (U+00E9) cannot be stored in the code page windows-1251"},
      {"windows-1251", "\xF0\x9F\x93\x9A", "Field Name: the character '\xF0\x9F\x93\x9A' (U+1F4DA) cannot be stored in the code page windows-1251"},
      {"windows-1251", "ok\xC3", "Field Name: the text is not valid UTF-8 (byte 3 of it)"},
      {"windows-1251", "\xC0\x80", "Field Name: the text is not valid UTF-8 (byte 1 of it)"},
      {"windows-1251", "\xC2\x98", "Field Name: the character '\xC2\x98' (U+0098) cannot be stored in the code page windows-1251"},
  };
  for (const auto& c : cases) {
    try {
      TTextCodec::ForCodePage(c.CodePage).FromUtf8(c.Text, "Name");
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.Text << " was stored";
    } catch (const ETextConversionError& error) {
      EXPECT_EQ(error.Message(), c.Message);
      EXPECT_EQ(error.FieldName(), "Name");
      EXPECT_EQ(error.CodePage(), c.CodePage);
    }
    // CanEncode answers false, without raising, for both kinds of refusal: a character not in the
    // code page and malformed UTF-8.
    EXPECT_FALSE(TTextCodec::ForCodePage(c.CodePage).CanEncode(c.Text)) << c.Text;
  }
  try {
    // With no field name given, the message starts without the "Field" part.
    TTextCodec::ForCodePage("windows-1252").FromUtf8("Ж");
    ADD_FAILURE() << "stored";
  } catch (const ETextConversionError& error) {
    EXPECT_EQ(error.Message(), "the character 'Ж' (U+0416) cannot be stored in the code page windows-1252");
  }
  EXPECT_TRUE(TTextCodec::ForCodePage("windows-1251").CanEncode("Ж"));
}

TEST(TextCodecTest, AByteWithoutACharacterIsRefusedNotReplaced) {
  // 0x98 is undefined in windows-1251, 0x81 in windows-1252.
  try {
    TTextCodec::ForCodePage("windows-1251").ToUtf8("ab\x98", "Memo");
    ADD_FAILURE() << "decoded";
  } catch (const ETextConversionError& error) {
    EXPECT_EQ(error.Message(), "Field Memo: the byte 0x98 is no character of the code page windows-1251");
  }
  EXPECT_THROW(TTextCodec::ForCodePage("windows-1252").ToUtf8("\x81"), ETextConversionError);
  // Every other byte decodes and encodes back to itself.
  const TTextCodec& cyrillic = TTextCodec::ForCodePage("windows-1251");
  // The counter is an int because a byte-sized one could not reach 256 and the loop would not end.
  for (int byte = 1; byte < 256; ++byte) {
    if (byte == 0x98) continue;
    const std::string one(1, char(byte));
    EXPECT_EQ(cyrillic.FromUtf8(cyrillic.ToUtf8(one)), one) << byte;
  }
}

}  // namespace
}  // namespace korvel::components
