/*
 * Generates the data and the queries as pure functions of a seed and an index, so separate runs
 * get identical input. MakeItem builds a row, PermutedId picks which row to touch, and WordQuery
 * draws on the same word list as the memos.
 */
#include "bench/compare/workload.h"

#include <cstdio>
#include <cstring>
#include <numeric>

namespace korvel::compare {
namespace {

// Latin transliterations keep the text the same bytes for both backends.
constexpr const char* NameWords[] = {"Moneta", "Marka",   "Znachok", "Otkrytka", "Kniga",   "Medal",
                                     "Plastinka", "Bilet", "Konvert", "Kartochka", "Figurka", "Kartina",
                                     "Orden",  "Banknota", "Zhurnal", "Afisha"};
constexpr const char* MemoWords[] = {"redkij", "ekzemplyar", "v", "khoroshem", "sostoyanii", "iz", "kollekcii",
                                     "kuplen", "na", "yarmarke", "god", "vypuska", "neizvesten", "podarok",
                                     "deda", "s", "avtografom", "bez", "defektov", "potertosti", "po", "krayam"};

}  // namespace

void MakeItem(std::uint64_t seed, std::int32_t id, TItem& item) {
  const std::uint64_t h = Mix(seed, 1, std::uint64_t(id));
  item.Id = id;
  item.Type = std::int32_t(1 + h % TypeCount);
  const std::uint64_t n = Mix(seed, 2, std::uint64_t(id));
  // The longest words have 9 letters, so a name takes at most 9 + 1 + 9 + 1 + 8 = 28 bytes of the
  // 51.
  const int length = std::snprintf(item.Name, sizeof item.Name, "%s %s %08llu", NameWords[n % 16],
                                   NameWords[(n >> 4) % 16], static_cast<unsigned long long>((n >> 8) % 100000000));
  item.NameLength = std::uint8_t(length);
  item.Code = std::int64_t(Mix(seed, 3, std::uint64_t(id)) >> 1);
  item.Lent = (h >> 20) & 1;
  // 2000-01-01 is day 36526; about 25 years of acquisition dates.
  item.Date = std::int32_t(36526 + (h >> 24) % 9131);
  // About 200 bytes of words.
  const std::size_t target = 150 + (h >> 40) % 101;
  std::size_t used = 0;
  for (std::uint64_t w = 0; used < target; ++w) {
    const char* word = MemoWords[Mix(seed, 4, std::uint64_t(id) * 64 + w) % 22];
    const std::size_t size = std::strlen(word);
    // The target is at most 250, so the text fits Memo's 256 bytes. It gets no terminating zero;
    // MemoLength marks its end.
    if (used + size + 1 > target) break;
    if (used > 0) item.Memo[used++] = ' ';
    std::memcpy(item.Memo + used, word, size);
    used += size;
  }
  item.MemoLength = std::uint16_t(used);
}

std::string WordQuery(std::uint64_t seed, std::uint32_t i) {
  const std::string first = MemoWords[Mix(seed, 70, i) % 22];
  const std::string second = MemoWords[Mix(seed, 71, i) % 22];
  // For "redkij" the prefix form is "re*"; a one-letter word such as "v" gives "v*".
  switch (i % 3) {
    case 0: return first;
    case 1: return first + " " + second;
    default: return first.substr(0, 2) + "*";
  }
}

std::int32_t PermutedId(std::uint64_t seed, std::uint64_t stream, std::uint32_t rows, std::uint32_t i) {
  // x -> (a·x + b) mod rows is a permutation when a is prime to rows.
  std::uint64_t a = 1 + Mix(seed, 50 + stream, 0) % rows;
  while (std::gcd(a, std::uint64_t(rows)) != 1) ++a;
  // With rows 10, a = 3 and b = 4, i = 0, 1, 2 give ids 5, 8, 1. Rows must not be zero.
  const std::uint64_t b = Mix(seed, 60 + stream, 0) % rows;
  return std::int32_t(1 + (a * i + b) % rows);
}

}  // namespace korvel::compare
