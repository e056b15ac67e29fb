// Index descriptors come from the index file: any layout they describe must build, compare,
// pad and step keys inside the key buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/index/keys.h"

using namespace korvel::index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::size_t at = 0;
  // Past the end of the input this yields 0 and leaves at equal to size, so a short input still
  // fills the layout and size - at below cannot wrap.
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };

  TKeyLayout layout;
  const std::uint8_t slot = next();
  // Slot byte 3 selects the deleted slot, 4 the text slot, and 32 gives 32 % 31 = 1.
  layout.Slot = slot % 3 == 0 ? kDeletedSlot : slot % 3 == 1 ? kTextSlot : slot % 31;
  const std::uint8_t flags = next();
  layout.Unique = flags & 1;
  layout.Descending = flags & 2;
  layout.CaseInsensitive = flags & 4;
  const TLanguageId language = flags & 8 ? 1049 : 0;
  // The modulo allows 0 up to kMaxKeyFields, which keeps the index into Fields in range.
  layout.FieldCount = next() % (kMaxKeyFields + 1);
  for (std::size_t i = 0; i < layout.FieldCount; ++i) {
    TKeyField& field = layout.Fields[i];
    field.Type = next() % 20;
    field.StoredSize = next();
    field.RecordOffset = std::uint16_t(next() | (next() << 8));
    field.Descending = next() & 1;
  }
  layout.KeySize = std::uint16_t(next() | (next() << 8));
  // n can reach 65535 and is not clamped to the buffers, so the key calls must limit it
  // themselves.
  const std::size_t n = next() | (next() << 8);

  // Offsets reach 65535 + 1 + 255: a record image that large holds every field.
  std::vector<std::uint8_t> record(65536 + 512, 0);
  std::memcpy(record.data(), data + at, std::min(size - at, record.size()));

  const TKeys keys(layout, language, 0);
  std::vector<std::uint8_t> a(kMaxKeySize), b(kMaxKeySize);
  if (layout.Slot == kDeletedSlot)
    BuildDeletedKey(record.data(), a.data());
  else if (layout.Slot == kTextSlot)
    keys.BuildTextKey(1, std::string_view(reinterpret_cast<const char*>(record.data()), 70), 3,
                      a.data());
  else
    keys.BuildKey(record.data(), a.data());
  // Keeping a unchanged gives the stepped and padded b something to be compared with. The
  // comparison results are dropped, as only the memory accesses matter here.
  b = a;
  keys.IncrementKey(b.data(), n);
  keys.CompareKeys(a.data(), b.data(), n);
  keys.PadKeyHigh(b.data(), n);
  keys.DecrementKey(b.data(), n);
  keys.PadKeyLow(b.data(), n);
  keys.CompareKeys(a.data(), b.data(), keys.KeySize());
  keys.SetLowestKey(b.data());
  keys.SetHighestKey(a.data());
  keys.CompareKeys(b.data(), a.data(), keys.KeySize());
  return 0;
}
