#include "engine/storage/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace korvel::storage {
namespace {
constexpr std::uint32_t WordBits = 32;
std::size_t WordsFor(std::uint32_t bits) { return (static_cast<std::size_t>(bits) + WordBits - 1) / WordBits; }
}  // namespace

void TRecordsBitmap::SetSize(std::uint32_t size) {
  if (size > Size_) AllSet_ = false;
  Size_ = size;
  Words.resize(WordsFor(size), 0);
  ClearTail();
}

void TRecordsBitmap::ClearTail() {
  if (Size_ % WordBits != 0 && !Words.empty()) Words.back() &= (1u << (Size_ % WordBits)) - 1;
}

bool TRecordsBitmap::Test(std::uint32_t record) const {
  if (record == 0 || record > Size_) return false;
  std::uint32_t bit = record - 1;
  return (Words[bit / WordBits] >> (bit % WordBits)) & 1u;
}

void TRecordsBitmap::Include(std::uint32_t record) {
  if (record == 0) return;
  const bool staysAll = AllSet_ && record <= Size_ + 1;
  if (record > Size_) SetSize(record);
  std::uint32_t bit = record - 1;
  Words[bit / WordBits] |= 1u << (bit % WordBits);
  AllSet_ = staysAll;
}

void TRecordsBitmap::Exclude(std::uint32_t record) {
  if (record == 0 || record > Size_) return;
  std::uint32_t bit = record - 1;
  Words[bit / WordBits] &= ~(1u << (bit % WordBits));
  AllSet_ = false;
}

namespace {

// Counted in the register: without a population-count instruction in the target, std::popcount
// is a library call per word, which dominated counting a view. Shifts and adds only, so that
// the loop below runs in vector registers.
inline std::uint32_t Ones(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  x += x >> 8;
  x += x >> 16;
  x += x >> 32;
  return std::uint32_t(x & 0x7Fu);
}

std::uint32_t OnesOf(const std::uint32_t* words, std::size_t count) {
  std::uint32_t total = 0;
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    std::uint64_t pair;
    std::memcpy(&pair, words + i, sizeof pair);
    total += Ones(pair);
  }
  if (i < count) total += Ones(words[i]);
  return total;
}

}  // namespace

std::uint32_t TRecordsBitmap::CountSet() const {
  if (AllSet_) return Size_;
  return OnesOf(Words.data(), Words.size());
}

std::uint32_t TRecordsBitmap::CountBefore(std::uint32_t record) const {
  if (record <= 1) return 0;
  std::uint32_t bits = std::min(record - 1, Size_);
  if (AllSet_) return bits;
  std::uint32_t count = 0;
  std::size_t full = bits / WordBits;
  count += OnesOf(Words.data(), full);
  if (bits % WordBits) count += Ones(Words[full] & ((1u << (bits % WordBits)) - 1));
  return count;
}

std::uint32_t TRecordsBitmap::CountBetween(std::uint32_t from, std::uint32_t to) const {
  const std::uint32_t first = std::max<std::uint32_t>(from, 1) - 1;
  const std::uint32_t end = std::min(to == 0 ? 0 : to - 1, Size_);
  if (first >= end) return 0;
  if (AllSet_) return end - first;
  const std::size_t low = first / WordBits, high = end / WordBits;
  const std::uint32_t lowMask = ~0u << (first % WordBits);
  const std::uint32_t highMask = end % WordBits ? (1u << (end % WordBits)) - 1 : 0u;
  if (low == high) return Ones(Words[low] & lowMask & highMask);
  std::uint32_t count = Ones(Words[low] & lowMask) + OnesOf(Words.data() + low + 1, high - low - 1);
  if (highMask != 0) count += Ones(Words[high] & highMask);
  return count;
}

std::uint32_t TRecordsBitmap::NextSet(std::uint32_t fromBit) const {
  if (fromBit >= Size_) return Size_;
  std::size_t index = fromBit / WordBits;
  std::uint32_t word = Words[index] & (~0u << (fromBit % WordBits));
  while (true) {
    if (word) return std::min<std::uint32_t>(static_cast<std::uint32_t>(index * WordBits) + std::countr_zero(word), Size_);
    if (++index >= Words.size()) return Size_;
    word = Words[index];
  }
}

std::int64_t TRecordsBitmap::PrevSet(std::int64_t fromBit) const {
  if (fromBit < 0 || Size_ == 0) return -1;
  if (fromBit >= Size_) fromBit = Size_ - 1;
  std::int64_t index = fromBit / WordBits;
  std::uint32_t shift = WordBits - 1 - static_cast<std::uint32_t>(fromBit % WordBits);
  std::uint32_t word = (Words[index] << shift) >> shift;
  while (true) {
    if (word) return index * WordBits + (WordBits - 1 - std::countl_zero(word));
    if (--index < 0) return -1;
    word = Words[index];
  }
}

bool TRecordsBitmap::FindNext(std::uint32_t& record, std::uint32_t count, std::uint32_t& ordinal) const {
  while (count-- > 0) {
    std::uint32_t bit = NextSet(record);  // bit index of record + 1
    if (bit >= Size_) return false;
    record = bit + 1;
    ++ordinal;
  }
  return true;
}

bool TRecordsBitmap::FindPrev(std::uint32_t& record, std::uint32_t count, std::uint32_t& ordinal) const {
  while (count-- > 0) {
    std::int64_t bit = PrevSet(static_cast<std::int64_t>(record) - 2);  // bit index of record - 1
    if (bit < 0) return false;
    record = static_cast<std::uint32_t>(bit) + 1;
    if (ordinal > 0) --ordinal;
  }
  return true;
}

void TRecordsBitmap::IntersectWith(const TRecordsBitmap& other) {
  const std::size_t common = std::min(Words.size(), other.Words.size());
  std::uint32_t* words = Words.data();
  const std::uint32_t* others = other.Words.data();
  for (std::size_t i = 0; i < common; ++i) words[i] &= others[i];
  std::fill(Words.begin() + std::ptrdiff_t(common), Words.end(), 0u);
  AllSet_ = AllSet_ && other.AllSet_ && other.Size_ >= Size_;
}

void TRecordsBitmap::UnionWith(const TRecordsBitmap& other) {
  const std::size_t common = std::min(Words.size(), other.Words.size());
  std::uint32_t* words = Words.data();
  const std::uint32_t* others = other.Words.data();
  for (std::size_t i = 0; i < common; ++i) words[i] |= others[i];
  ClearTail();
  AllSet_ = AllSet_ || (other.AllSet_ && other.Size_ >= Size_);
}

void TRecordsBitmap::Invert() {
  for (auto& word : Words) word = ~word;
  ClearTail();
  AllSet_ = false;
}

void TRecordsBitmap::ClearAll() {
  std::fill(Words.begin(), Words.end(), 0);
  AllSet_ = false;
}

void TRecordsBitmap::SetAll() {
  std::fill(Words.begin(), Words.end(), ~0u);
  ClearTail();
  AllSet_ = true;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  Size_ = other.Size_;
  Words = other.Words;
  AllSet_ = other.AllSet_;
}

namespace {
constexpr std::size_t MaxPooledBitmaps = 64;
std::mutex PoolLock;
std::vector<std::unique_ptr<TRecordsBitmap>>& Pool() {
  static std::vector<std::unique_ptr<TRecordsBitmap>> pool;
  return pool;
}
}  // namespace

std::unique_ptr<TRecordsBitmap> TRecordsBitmapStack::Take(std::uint32_t size) {
  std::unique_ptr<TRecordsBitmap> bitmap;
  {
    std::lock_guard guard(PoolLock);
    if (!Pool().empty()) {
      bitmap = std::move(Pool().back());
      Pool().pop_back();
    }
  }
  if (!bitmap) return std::make_unique<TRecordsBitmap>(size);
  // Emptied, then grown with clear bits: one pass over the words, none for a small one.
  bitmap->SetSize(0);
  bitmap->SetSize(size);
  return bitmap;
}

void TRecordsBitmapStack::Give(std::unique_ptr<TRecordsBitmap> bitmap) {
  if (!bitmap) return;
  std::lock_guard guard(PoolLock);
  if (Pool().size() < MaxPooledBitmaps) Pool().push_back(std::move(bitmap));
}

}  // namespace korvel::storage
