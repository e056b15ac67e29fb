// Key building and comparison per operation: the no-locale integer + string key that most
// tables use, and a Russian (1049) string key that pays for collation.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/index/keys.h"
#include "engine/values/byte_order.h"

namespace {

using namespace korvel::index;

// A byte that marks a value comes before each field's data: the number has its mark at 9 and its
// four bytes at 10 to 13, so the name's mark follows at 14 and its text at 15. The whole record is
// 14 + 1 + 41 = 56 bytes.
constexpr std::uint16_t kNumberOffset = 9;
constexpr std::uint16_t kNameOffset = 14;
constexpr std::size_t kNameSize = 41;  // string of 40 characters
constexpr std::size_t kRecordSize = kNameOffset + 1 + kNameSize;

using TRecordImage = std::array<std::uint8_t, kRecordSize>;

// The image starts as zeros, so whatever a short name leaves over is zero fill. The copy has no
// bound of its own: name must not exceed 40 bytes if a zero is to follow it.
TRecordImage Record(std::int32_t autoInc, std::int32_t number, const std::string& name) {
  TRecordImage image{};
  korvel::storage::StoreLE(image.data() + kRecordAutoIncOffset, autoInc);
  image[kNumberOffset] = 1;
  korvel::storage::StoreLE(image.data() + kNumberOffset + 1, number);
  image[kNameOffset] = 1;
  std::memcpy(image.data() + kNameOffset + 1, name.data(), name.size());
  return image;
}

// FieldCount serves as the next free position, so the number, when wanted, comes first in the key
// and the name second. The key size is computed last because it depends on the fields already
// entered.
TKeyLayout Layout(bool withNumber) {
  TKeyLayout layout;
  layout.Slot = 1;
  layout.Unique = false;
  if (withNumber) layout.Fields[layout.FieldCount++] = {kFieldInteger, 4, kNumberOffset, false};
  layout.Fields[layout.FieldCount++] = {kFieldString, kNameSize, kNameOffset, false};
  layout.KeySize = std::uint16_t(ComputeKeySize(layout));
  return layout;
}

// Russian names in windows-1251 that share a long common start, as catalog titles do.
std::vector<TRecordImage> Records() {
  const std::string stem = "\xCA\xEE\xEB\xEB\xE5\xEA\xF6\xE8\xFF \xEC\xEE\xED\xE5\xF2 ";  // Коллекция монет
  std::vector<TRecordImage> records;
  for (int i = 0; i < 256; ++i)
    records.push_back(Record(i, i % 7, stem + char(0xE0 + i % 32) + std::to_string(i)));
  return records;
}

void BuildKey(benchmark::State& state, TLanguageId language, bool withNumber) {
  const TKeys keys(Layout(withNumber), language, 0);
  const auto records = Records();
  std::array<std::uint8_t, kMaxKeySize> key;
  std::size_t i = 0;
  for (auto _ : state) {
    // Masking with 255 cycles through the records without a division; it relies on Records
    // returning exactly 256 of them.
    keys.BuildKey(records[i++ & 255].data(), key.data());
    benchmark::DoNotOptimize(key);
  }
}

void CompareKeys(benchmark::State& state, TLanguageId language, bool withNumber) {
  const TKeys keys(Layout(withNumber), language, 0);
  const auto records = Records();
  std::vector<std::array<std::uint8_t, kMaxKeySize>> built(records.size());
  // All keys are built before the loop, so that only the comparison is measured.
  for (std::size_t r = 0; r < records.size(); ++r) keys.BuildKey(records[r].data(), built[r].data());
  std::size_t i = 0;
  for (auto _ : state) {
    // The partner of key i is 7i + 3, modulo 256: key 1 meets key 10. The difference, 6i + 3, is
    // odd, so a key is never compared with itself.
    const int result = keys.CompareKeys(built[i & 255].data(), built[(i * 7 + 3) & 255].data(),
                                        keys.KeySize());
    benchmark::DoNotOptimize(result);
    ++i;
  }
}

// Each capture fixes the language and whether the number leads the key: 0 means no locale, 1049
// Russian.
BENCHMARK_CAPTURE(BuildKey, NoLocaleIntegerString, TLanguageId(0), true);
BENCHMARK_CAPTURE(BuildKey, RussianString, TLanguageId(1049), false);
BENCHMARK_CAPTURE(CompareKeys, NoLocaleIntegerString, TLanguageId(0), true);
BENCHMARK_CAPTURE(CompareKeys, RussianString, TLanguageId(1049), false);

}  // namespace
