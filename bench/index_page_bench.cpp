// Encoding and decoding one index page per iteration, for each compression mode, with keys
// like the catalog's: 54-byte string keys (a has-value byte, names sharing prefixes, zero
// fill) and 9-byte integer keys (has-value byte, 4 bytes of value, 4-byte row suffix).

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "engine/index/page.h"

using namespace korvel::index;

namespace {

// The keys fall into four equal groups by prefix, and the number after the prefix grows with i: of
// 900 keys, number 300 takes prefix 300 * 4 / 900 = 1 and reads "Monety SSSR 2200". keySize must
// leave room for the first byte, the text and, when not unique, the four bytes of the suffix, as
// nothing here checks it.
std::vector<std::vector<std::uint8_t>> StringKeys(std::uint16_t keySize, bool unique, int count) {
  static const char* prefixes[] = {"Monety Rossii ", "Monety SSSR ", "Marki pochtovye ", "Otkrytki "};
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> key(keySize, 0);
    key[0] = 1;
    std::string text = std::string(prefixes[i * 4 / count]) + std::to_string(1900 + i);
    std::copy(text.begin(), text.end(), key.begin() + 1);
    // The suffix is i in four bytes, high byte first, with the top bit set: 300 becomes 80 00 01
    // 2C in hexadecimal. The third byte stays zero from the fill, which is enough for counts up to
    // 65,536.
    if (!unique) {
      key[keySize - 2] = std::uint8_t(i >> 8);
      key[keySize - 1] = std::uint8_t(i);
      key[keySize - 4] = 0x80;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::vector<std::uint8_t>> IntegerKeys(int count) {
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < count; ++i) {
    // Written high byte first, so that comparing bytes gives the order of the numbers. Key 0 holds
    // 80 00 03 E8 and key 1 holds 80 00 03 EB, so neighbours share most of their leading bytes.
    std::uint32_t value = 0x80000000u + 1000 + std::uint32_t(i) * 3;
    std::vector<std::uint8_t> key = {1, std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                                     std::uint8_t(value), 0x80, 0, std::uint8_t(i >> 8), std::uint8_t(i)};
    keys.push_back(std::move(key));
  }
  return keys;
}

//! A leaf filled as far as its disk form allows.
void Fill(TPage& page, const TPageFormat& format, const std::vector<std::vector<std::uint8_t>>& keys) {
  page.SetFormat(format);
  page.PageType = ptLeaf;
  std::array<std::uint8_t, PageSize> scratch{};
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    page.InsertEntry(i, keys[i].data(), 1000 + i);
    // A failed Encode is the sign that the page no longer fits its disk form. The entry just added
    // is taken out again, which leaves the largest prefix of the keys that still encodes; if every
    // key fits, the loop simply ends.
    if (!page.Encode(scratch.data())) {
      page.DeleteEntry(i);
      break;
    }
  }
}

// The key size has to equal the length of the keys the benchmarks build, 54 or 9, because
// InsertEntry is handed a bare pointer without a length.
TPageFormat FormatFor(bool strings, std::uint8_t mode) {
  return strings ? TPageFormat{54, false, mode, true} : TPageFormat{9, false, mode, true};
}

void BM_EncodePage(benchmark::State& state) {
  const bool strings = state.range(0) == 0;
  const auto mode = std::uint8_t(state.range(1));
  const auto keys = strings ? StringKeys(54, false, 900) : IntegerKeys(900);
  TPage page;
  Fill(page, FormatFor(strings, mode), keys);
  std::array<std::uint8_t, PageSize> bytes{};
  for (auto _ : state) {
    // The result and the written bytes are both made to look used, so that the compiler cannot
    // drop the encoding.
    benchmark::DoNotOptimize(page.Encode(bytes.data()));
    benchmark::ClobberMemory();
  }
  // How many entries fit depends on the key kind and the mode, so the time per page needs this
  // number before modes can be compared per entry.
  state.counters["entries"] = page.EntryCount;
  state.SetLabel(std::string(strings ? "54-byte strings" : "9-byte integers") + ", mode " + std::to_string(mode));
}

void BM_DecodePage(benchmark::State& state) {
  const bool strings = state.range(0) == 0;
  const auto mode = std::uint8_t(state.range(1));
  const auto keys = strings ? StringKeys(54, false, 900) : IntegerKeys(900);
  TPage page;
  Fill(page, FormatFor(strings, mode), keys);
  std::array<std::uint8_t, PageSize> bytes{};
  page.Encode(bytes.data());
  TPage target;
  // The target must have the source page's format before it can read its bytes.
  target.SetFormat(page.Format());
  target.Decode(bytes.data());  // warm: the buffer is now large enough
  for (auto _ : state) {
    benchmark::DoNotOptimize(target.Decode(bytes.data()));
    benchmark::ClobberMemory();
  }
  state.counters["entries"] = page.EntryCount;
  state.SetLabel(std::string(strings ? "54-byte strings" : "9-byte integers") + ", mode " + std::to_string(mode));
}

}  // namespace

// Two key kinds by four modes make eight runs. The first argument is 0 for strings and 1 for
// integers, the second is the mode.
BENCHMARK(BM_EncodePage)->ArgsProduct({{0, 1}, {0, 1, 2, 3}});
BENCHMARK(BM_DecodePage)->ArgsProduct({{0, 1}, {0, 1, 2, 3}});
