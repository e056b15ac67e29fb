#pragma once
// Test texts are written in UTF-8 and stored by the engine in windows-1251; this turns the
// ASCII and Russian letters the tests use into that code page.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

inline std::string Cp1251(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = std::uint8_t(utf8[i]);
    if (lead < 0x80) {
      out += char(lead);
      ++i;
      continue;
    }
    if ((lead & 0xE0) != 0xC0 || i + 1 >= utf8.size()) throw std::invalid_argument("text");
    const unsigned code = ((lead & 0x1Fu) << 6) | (std::uint8_t(utf8[i + 1]) & 0x3Fu);
    i += 2;
    if (code >= 0x410 && code <= 0x44F) out += char(0xC0 + (code - 0x410));
    else if (code == 0x401) out += char(0xA8);
    else if (code == 0x451) out += char(0xB8);
    else throw std::invalid_argument("letter outside the tests' alphabet");
  }
  return out;
}
