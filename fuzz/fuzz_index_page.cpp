// Index pages and index file headers come from files that other programs write. Decoding a
// page must refuse what is not a page without reading out of bounds, and whatever decodes must
// survive re-encoding unchanged; the header check must refuse damaged headers cleanly.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/index/page.h"

using namespace korvel;
using namespace korvel::index;

namespace {

void FuzzPage(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  TPageFormat format;
  format.KeySize = static_cast<std::uint16_t>((data[0] | data[1] << 8) % 530);
  format.Unique = data[2] & 1;
  format.Compression = (data[2] >> 1) & 7;  // 4..7 are not modes: must be refused, not decoded
  format.BranchCounts = !(data[2] & 0x10);
  const bool entries = !(data[2] & 0x20);
  data += 3;
  size -= 3;
  std::array<std::uint8_t, PageSize> bytes{};
  std::memcpy(bytes.data(), data, size < PageSize ? size : PageSize);

  static TPage page, again;
  page.SetFormat(format);
  if (!page.Decode(bytes.data(), entries)) return;
  std::array<std::uint8_t, PageSize> encoded{}, reencoded{};
  if (!page.Encode(encoded.data())) return;
  again.SetFormat(format);
  if (!again.Decode(encoded.data())) __builtin_trap();
  if (again.EntryCount != page.EntryCount || again.PageType != page.PageType ||
      again.PrevPage != page.PrevPage || again.NextPage != page.NextPage)
    __builtin_trap();
  if (page.IsData()) {
    if (std::memcmp(page.Data(), again.Data(), PageDataSize) != 0) __builtin_trap();
  } else {
    for (std::int32_t i = 0; i < page.EntryCount; ++i) {
      if (std::memcmp(page.Key(i), again.Key(i), format.KeySize) != 0) __builtin_trap();
      if (page.Pointer(i) != again.Pointer(i) || page.SubtreeCount(i) != again.SubtreeCount(i)) __builtin_trap();
    }
  }
  if (!again.Encode(reencoded.data()) || encoded != reencoded) __builtin_trap();
}

void FuzzHeader(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  // The table's fields: the first byte says how many, each then takes a type and a size byte.
  std::size_t fieldCount = data[0] % 40;
  ++data;
  --size;
  std::vector<TIndexFieldInfo> fields;
  for (std::size_t i = 0; i < fieldCount && size >= 2; ++i, data += 2, size -= 2)
    fields.push_back({std::uint8_t(data[0] % 20), std::uint8_t(data[0] & 0x80 ? 22 : 0), std::uint16_t(data[1] * 3)});
  std::array<std::uint8_t, IndexHeaderSize> header{};
  std::memcpy(header.data(), data, size < IndexHeaderSize ? size : IndexHeaderSize);
  static TIndexFile file;
  try {
    file.TakeHeaderImage(header.data());
    file.VerifyHeader(fields);
    // What passed may be used: every descriptor's format must be one the codec accepts.
    for (std::uint8_t s = 0; s <= file.SecondaryCount(); ++s) {
      TIndexDescriptor d = file.GetIndexDescriptor(s);
      if (s == 0 && file.NoPrimaryKey() && d.KeySize() == 0) continue;
      if (d.KeySize() < 1 || d.KeySize() > MaxKeySize || d.Compression() > 3) __builtin_trap();
    }
    (void)file.IndexExists("Name");
  } catch (const EKORVELEngineError& error) {
    const auto code = error.ErrorCode();
    if (code != KORVEL_HEADERCORRUPT && code != KORVEL_OLDVERSION) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    FuzzHeader(data + 1, size - 1);
  else
    FuzzPage(data + 1, size - 1);
  return 0;
}
