#pragma once
// The characters of the single-byte code pages that table text is kept in: for each byte the
// Unicode character it stands for, and for each such character its byte. Whatever turns table
// text into UTF-8 or back (the components, the korvel tool) reads these tables, so that every
// reader and writer agrees on which bytes are text.
//
// A byte a code page leaves undefined has no character, even where ICU hands back U+FFFD or a
// C1 control (U+0080 to U+009F) for it: such a byte is no text, and a C1 control typed by a
// user is no character a table can keep.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::index {

//! One character as UTF-8, padded to four bytes so that a converter may copy it whole.
struct TUtf8Character {
  char Bytes[4] = {};
  std::uint8_t Length = 0;  // 0: the byte has no character
};

//! Where a UTF-8 text stopped being convertible into a code page.
struct TEncodeStop {
  std::size_t At = 0;      // byte offset of the character in the UTF-8 text
  std::size_t Length = 0;  // its length in bytes; 0 when the text is not valid UTF-8 there
  char32_t Character = 0;
};

class TCodePageTable {
public:
  //! The table of an ICU converter name, built at its first use and kept for the life of the
  //! process; nullptr when ICU has no single-byte code page of that name. Any thread may call.
  static const TCodePageTable* Find(const std::string& name);

  const std::string& Name() const { return Name_; }
  //! The byte's character; Length 0 when the code page gives the byte none.
  const TUtf8Character& CharacterOf(unsigned char byte) const { return Characters_[byte]; }
  //! The byte of the character; nullopt when the code page cannot hold it.
  std::optional<std::uint8_t> ByteOf(char32_t character) const;

  //! Appends the UTF-8 text in the code page to `out`. At the first character the code page
  //! cannot hold, or the first invalid UTF-8, stops and says where; `out` then holds the bytes
  //! of the text before it.
  std::optional<TEncodeStop> Encode(std::string_view utf8, std::string& out) const;
  //! Appends the 8-bit text as UTF-8 to `out`. A byte without a character becomes
  //! `replacement` when one is given; without one the conversion stops there and returns the
  //! byte's offset.
  std::optional<std::size_t> Decode(std::string_view text, std::string& out,
                                    std::optional<std::string_view> replacement = std::nullopt) const;

  explicit TCodePageTable(std::string name);

private:
  std::string Name_;
  TUtf8Character Characters_[256];
  std::unordered_map<char32_t, std::uint8_t> Bytes_;
};

}  // namespace korvel::index
