#pragma once
// The text-index settings of a table, kept in the index file as a chain of data pages (type 4)
// that starts at slot 32's auxiliary page and follows the pages' next links.
//
// The chain is a sequence of items, each a 32-bit little-endian length or a byte string of the
// length before it:
//
//   stop-word count
//   per stop word: its length, its characters
//   32, the 32 bytes of the space-character set (bit c of byte c / 8, least significant first)
//   32, the 32 bytes of the include-character set
//
// An item is never split across pages: one that does not fit in the rest of a page's 4083 data
// bytes starts at offset 0 of the next page. Writing reuses the chain's pages in order and
// links new ones behind it; pages left over from a longer earlier chain stay linked, unused.
//
// A chain whose pages are not data pages, that ends or loops before its last item, or whose
// items cannot be placed raises KORVEL_INDEXCORRUPT naming "Sys Text".

#include "engine/index/index_file.h"
#include "engine/values/text_settings.h"

namespace korvel::index {

//! Fills `settings` from the chain; false (settings untouched) when slot 32 has no chain.
bool ReadTextSettings(TIndexFile& file, TTextSettings& settings);
//! Writes the chain, starting it when slot 32 has none. REQUIRES: the table's write lock or an
//! exclusive open; the pages are written with the others at the end of the operation.
void WriteTextSettings(TIndexFile& file, const TTextSettings& settings);

//! The 32 bytes of a character set as the chain holds them, and back.
void StoreCharSet(const TCharSet& set, std::uint8_t* bytes);
TCharSet LoadCharSet(const std::uint8_t* bytes);

}  // namespace korvel::index
