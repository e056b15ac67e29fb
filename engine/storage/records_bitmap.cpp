/*
 * Keeps a set of record numbers, counted from 1, in one of three forms: a list of the numbers, one
 * bit per record in 32-bit words, or just the size when every record is in. Form_ says which one
 * is valid; Words may hold stale data under the other two. MakeWords converts to words when a
 * change no longer suits the current form. Additions may leave the list unsorted, so searches in
 * it call Normalise first. Bits past Size_ in the last word are kept zero, which counting and
 * searching rely on. A pool under a mutex hands out used bitmaps again.
 */
#include "engine/storage/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace korvel::storage {
namespace {
constexpr std::uint32_t WordBits = 32;
// Widened before the addition, so that a size near 2^32 does not wrap around; 32 bits take one
// word, 33 take two.
std::size_t WordsFor(std::uint32_t bits) { return (static_cast<std::size_t>(bits) + WordBits - 1) / WordBits; }
// A list of records is kept while it is at most half the size of the words it stands for.
bool ListFits(std::size_t records, std::uint32_t size) { return records <= 16 || records * 2 <= WordsFor(size); }
// Record 33 is bit 0 of word 1. Callers check the range first: record 0 would wrap around to a
// huge index.
inline void SetBit(std::vector<std::uint32_t>& words, std::uint32_t record) {
  words[(record - 1) / WordBits] |= 1u << ((record - 1) % WordBits);
}
inline bool BitOf(const std::vector<std::uint32_t>& words, std::uint32_t record) {
  return (words[(record - 1) / WordBits] >> ((record - 1) % WordBits)) & 1u;
}
}  // namespace

void TRecordsBitmap::SetSize(std::uint32_t size) {
  switch (Form_) {
    case TForm::Listed:
      if (size < Size_) {
        // The cut is found by binary search, which needs a sorted list. Growing leaves the list as
        // it is.
        Normalise();
        Records.erase(std::upper_bound(Records.begin(), Records.end(), size), Records.end());
      }
      Size_ = size;
      return;
    case TForm::Full:
      if (size <= Size_) {
        Size_ = size;
        return;
      }
      // Built while Size_ still holds the old size, so that only the old records get their bits;
      // the resize below adds the new ones as zeros.
      MakeWords();
      break;
    case TForm::Words: break;
  }
  Size_ = size;
  Words.resize(WordsFor(size), 0);
  ClearTail();
}

void TRecordsBitmap::ClearTail() {
  // With Size_ 40 the last word keeps its low 8 bits (mask 0xFF). At a multiple of 32 the last
  // word is wholly in use and the mask would be 0, erasing it, hence the test.
  if (Form_ == TForm::Words && Size_ % WordBits != 0 && !Words.empty())
    Words.back() &= (1u << (Size_ % WordBits)) - 1;
}

// Sorts the list and drops repeats. It is const because queries call it, yet it rewrites Records,
// so even a query can change the object's storage.
void TRecordsBitmap::Normalise() const {
  if (Sorted_) return;
  // A transaction tests its record locks between additions that come out of order: then only
  // the last few are out of place, and they are moved in instead of the whole list sorted again.
  const auto tail = std::is_sorted_until(Records.begin(), Records.end());
  if (Records.end() - tail <= 8) {
    // Each late entry is rotated into the sorted part before it: for 3, 9, 5 the search finds 9,
    // and the rotation gives 3, 5, 9.
    for (auto it = tail; it != Records.end(); ++it) std::rotate(std::upper_bound(Records.begin(), it, *it), it, it + 1);
  } else {
    std::sort(tail, Records.end());
    std::inplace_merge(Records.begin(), tail, Records.end());
  }
  Records.erase(std::unique(Records.begin(), Records.end()), Records.end());
  Sorted_ = true;
}

void TRecordsBitmap::MakeWords() {
  if (Form_ == TForm::Words) return;
  // From the full form every bit is set, those past Size_ too; ClearTail at the end removes them.
  Words.assign(WordsFor(Size_), Form_ == TForm::Full ? ~0u : 0u);
  if (Form_ == TForm::Listed)
    for (std::uint32_t record : Records)
      if (record >= 1 && record <= Size_) SetBit(Words, record);
  Records.clear();
  Sorted_ = true;
  Form_ = TForm::Words;
  ClearTail();
}

void TRecordsBitmap::LimitList() {
  // For 3200 records (100 words) a list may hold 50 entries; the 51st turns it into words. Repeats
  // not yet removed count as well.
  if (Form_ == TForm::Listed && !ListFits(Records.size(), Size_)) MakeWords();
}

bool TRecordsBitmap::Test(std::uint32_t record) const {
  if (record == 0 || record > Size_) return false;
  switch (Form_) {
    case TForm::Full: return true;
    case TForm::Listed: Normalise(); return std::binary_search(Records.begin(), Records.end(), record);
    case TForm::Words: break;
  }
  return BitOf(Words, record);
}

void TRecordsBitmap::Include(std::uint32_t record) {
  if (record == 0) return;
  // A full bitmap stays full if the record is already in or is the very next one: with Size_ 10,
  // record 11 just raises the size, while 12 leaves 11 out and needs words.
  if (Form_ == TForm::Full && record <= Size_ + 1) {
    Size_ = std::max(Size_, record);
    return;
  }
  if (record > Size_) SetSize(record);
  switch (Form_) {
    case TForm::Full: return;
    case TForm::Listed:
      // Only ascending additions keep the list sorted. A repeat of the last entry is dropped here;
      // other repeats stay until Normalise.
      if (!Records.empty() && record <= Records.back()) {
        if (record == Records.back()) return;
        Sorted_ = false;
      }
      Records.push_back(record);
      LimitList();
      return;
    case TForm::Words: SetBit(Words, record); return;
  }
}

void TRecordsBitmap::Exclude(std::uint32_t record) {
  if (record == 0 || record > Size_) return;
  if (Form_ == TForm::Listed) {
    Normalise();
    auto at = std::lower_bound(Records.begin(), Records.end(), record);
    if (at != Records.end() && *at == record) Records.erase(at);
    return;
  }
  // Only the full form is converted here, as it cannot leave a record out; on words the call
  // returns at once.
  MakeWords();
  std::uint32_t bit = record - 1;
  Words[bit / WordBits] &= ~(1u << (bit % WordBits));
}

namespace {

// Counted in the register: without a population-count instruction in the target, std::popcount
// is a library call per word, which dominated counting a view. Shifts and adds only, so that
// the loop below runs in vector registers.
inline std::uint32_t Ones(std::uint64_t x) {
  // Sums bits in pairs, then in groups of four, then in bytes: 1011 becomes the pair counts 01 and
  // 10, which add up to 3.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  x += x >> 8;
  x += x >> 16;
  x += x >> 32;
  // The shifts above gather all byte sums in the lowest byte. The total is at most 64, so seven
  // bits hold it, and the mask drops the partial sums above them.
  return std::uint32_t(x & 0x7Fu);
}

std::uint32_t OnesOf(const std::uint32_t* words, std::size_t count) {
  std::uint32_t total = 0;
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    std::uint64_t pair;
    // Copied rather than cast, since the words need not be aligned for 64 bits. The order of the
    // two halves does not matter to a count.
    std::memcpy(&pair, words + i, sizeof pair);
    total += Ones(pair);
  }
  if (i < count) total += Ones(words[i]);
  return total;
}

}  // namespace

std::uint32_t TRecordsBitmap::CountSet() const {
  switch (Form_) {
    case TForm::Full: return Size_;
    case TForm::Listed: Normalise(); return static_cast<std::uint32_t>(Records.size());
    case TForm::Words: break;
  }
  return OnesOf(Words.data(), Words.size());
}

std::uint32_t TRecordsBitmap::CountBefore(std::uint32_t record) const {
  if (record <= 1) return 0;
  std::uint32_t bits = std::min(record - 1, Size_);
  switch (Form_) {
    case TForm::Full: return bits;
    case TForm::Listed:
      Normalise();
      return static_cast<std::uint32_t>(std::lower_bound(Records.begin(), Records.end(), record) - Records.begin());
    case TForm::Words: break;
  }
  std::uint32_t count = 0;
  std::size_t full = bits / WordBits;
  count += OnesOf(Words.data(), full);
  // For record 41 the 40 bits before it are word 0 and the low 8 bits of word 1. Without a
  // remainder Words[full] may lie past the end and is not read.
  if (bits % WordBits) count += Ones(Words[full] & ((1u << (bits % WordBits)) - 1));
  return count;
}

// Counts the records from `from` up to but not including `to`, as the zero-based bits first to end
// - 1. From 30 to 35 covers bits 29 to 33: three in word 0 and two in word 1.
std::uint32_t TRecordsBitmap::CountBetween(std::uint32_t from, std::uint32_t to) const {
  const std::uint32_t first = std::max<std::uint32_t>(from, 1) - 1;
  const std::uint32_t end = std::min(to == 0 ? 0 : to - 1, Size_);
  if (first >= end) return 0;
  switch (Form_) {
    case TForm::Full: return end - first;
    case TForm::Listed:
      Normalise();
      return static_cast<std::uint32_t>(std::lower_bound(Records.begin(), Records.end(), end + 1) -
                                        std::lower_bound(Records.begin(), Records.end(), first + 1));
    case TForm::Words: break;
  }
  const std::size_t low = first / WordBits, high = end / WordBits;
  const std::uint32_t lowMask = ~0u << (first % WordBits);
  const std::uint32_t highMask = end % WordBits ? (1u << (end % WordBits)) - 1 : 0u;
  // Within one word, end is greater than first, so end is no multiple of 32 and highMask is not
  // zero.
  if (low == high) return Ones(Words[low] & lowMask & highMask);
  std::uint32_t count = Ones(Words[low] & lowMask) + OnesOf(Words.data() + low + 1, high - low - 1);
  // A zero mask means that the range ends on a word boundary, where Words[high] may not exist.
  if (highMask != 0) count += Ones(Words[high] & highMask);
  return count;
}

// Works on zero-based bits, where bit b stands for record b + 1. Returns the first set bit at or
// after fromBit, or Size_ when there is none.
std::uint32_t TRecordsBitmap::NextSet(std::uint32_t fromBit) const {
  if (fromBit >= Size_) return Size_;
  if (Form_ == TForm::Full) return fromBit;
  if (Form_ == TForm::Listed) {
    Normalise();
    auto at = std::lower_bound(Records.begin(), Records.end(), fromBit + 1);
    return at == Records.end() ? Size_ : *at - 1;
  }
  std::size_t index = fromBit / WordBits;
  std::uint32_t word = Words[index] & (~0u << (fromBit % WordBits));
  while (true) {
    if (word) return std::min<std::uint32_t>(static_cast<std::uint32_t>(index * WordBits) + std::countr_zero(word), Size_);
    if (++index >= Words.size()) return Size_;
    word = Words[index];
  }
}

// The mirror of NextSet: the last set bit at or before fromBit, or -1. A start past the end is
// moved to the last bit.
std::int64_t TRecordsBitmap::PrevSet(std::int64_t fromBit) const {
  if (fromBit < 0 || Size_ == 0) return -1;
  if (fromBit >= Size_) fromBit = Size_ - 1;
  if (Form_ == TForm::Full) return fromBit;
  if (Form_ == TForm::Listed) {
    Normalise();
    auto at = std::upper_bound(Records.begin(), Records.end(), static_cast<std::uint32_t>(fromBit + 1));
    return at == Records.begin() ? -1 : static_cast<std::int64_t>(*(at - 1)) - 1;
  }
  std::int64_t index = fromBit / WordBits;
  // Shifting up and back clears the bits above fromBit: for bit 34 the shift is 29, which keeps
  // bits 0 to 2 of word 1.
  std::uint32_t shift = WordBits - 1 - static_cast<std::uint32_t>(fromBit % WordBits);
  std::uint32_t word = (Words[index] << shift) >> shift;
  while (true) {
    if (word) return index * WordBits + (WordBits - 1 - std::countl_zero(word));
    if (--index < 0) return -1;
    word = Words[index];
  }
}

// Moves `count` set records forward. A record's number is also the bit index of the one after it,
// so 0 starts before the first. On failure, record and ordinal keep the steps already made.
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

// The size of this bitmap stays as it was, whichever form the result takes.
void TRecordsBitmap::IntersectWith(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (Form_ == TForm::Full) {
    const std::uint32_t size = Size_;
    Assign(other);
    SetSize(size);
    return;
  }
  if (other.Form_ == TForm::Full) {
    if (other.Size_ < Size_) {
      // The bits beyond the other's records go.
      const std::uint32_t size = Size_;
      // Shrinking drops the records past the other's end, and growing back leaves them out.
      SetSize(other.Size_);
      SetSize(size);
    }
    return;
  }
  if (Form_ == TForm::Listed) {
    Normalise();
    Records.erase(std::remove_if(Records.begin(), Records.end(), [&](std::uint32_t r) { return !other.Test(r); }),
                  Records.end());
    return;
  }
  if (other.Form_ == TForm::Listed) {
    // The result can only hold records from the other's list, so it becomes a list itself. Sorting
    // allows the stop at the first record past Size_ and makes the result sorted.
    other.Normalise();
    std::vector<std::uint32_t> kept;
    for (std::uint32_t record : other.Records) {
      if (record > Size_) break;
      if (BitOf(Words, record)) kept.push_back(record);
    }
    Records.swap(kept);
    Sorted_ = true;
    Form_ = TForm::Listed;
    return;
  }
  const std::size_t common = std::min(Words.size(), other.Words.size());
  std::uint32_t* words = Words.data();
  const std::uint32_t* others = other.Words.data();
  for (std::size_t i = 0; i < common; ++i) words[i] &= others[i];
  std::fill(Words.begin() + std::ptrdiff_t(common), Words.end(), 0u);
}

// The size stays as it was: records of the other bitmap beyond Size_ are left out.
void TRecordsBitmap::UnionWith(const TRecordsBitmap& other) {
  if (&other == this || Form_ == TForm::Full) return;
  if (other.Form_ == TForm::Full && other.Size_ >= Size_) return SetAll();
  if (Form_ == TForm::Listed && other.Form_ == TForm::Listed) {
    // The other list may be unsorted here, so each entry is checked instead of stopping at the
    // first one too large.
    for (std::uint32_t record : other.Records)
      if (record <= Size_) Records.push_back(record);
    Sorted_ = false;
    Normalise();
    LimitList();
    return;
  }
  MakeWords();
  switch (other.Form_) {
    case TForm::Full:
      for (std::uint32_t record = 1; record <= other.Size_; ++record) SetBit(Words, record);
      break;
    case TForm::Listed:
      for (std::uint32_t record : other.Records)
        if (record <= Size_) SetBit(Words, record);
      break;
    case TForm::Words: {
      const std::size_t common = std::min(Words.size(), other.Words.size());
      std::uint32_t* words = Words.data();
      const std::uint32_t* others = other.Words.data();
      for (std::size_t i = 0; i < common; ++i) words[i] |= others[i];
      break;
    }
  }
  // The other bitmap may be larger and have bits past Size_ in the last common word.
  ClearTail();
}

void TRecordsBitmap::Invert() {
  if (Form_ == TForm::Full) return ClearAll();
  if (Form_ == TForm::Listed) {
    Normalise();
    if (Records.empty()) return SetAll();
  }
  MakeWords();
  for (auto& word : Words) word = ~word;
  ClearTail();
}

// Size_ stays, and Words keeps its memory and old contents; MakeWords overwrites them before they
// count again.
void TRecordsBitmap::ClearAll() {
  Form_ = TForm::Listed;
  Records.clear();
  Sorted_ = true;
}

void TRecordsBitmap::SetAll() {
  Form_ = TForm::Full;
  Records.clear();
  Sorted_ = true;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  Size_ = other.Size_;
  Form_ = other.Form_;
  Records.clear();
  Sorted_ = true;
  // Words are copied only when they are the valid form; otherwise this bitmap's own stay behind
  // unused.
  if (Form_ == TForm::Words) Words = other.Words;
  if (Form_ == TForm::Listed) {
    Records = other.Records;
    Sorted_ = other.Sorted_;
  }
}

// The result has the size of `a` in every branch. When this is `b`, it must be resized before the
// intersection, which keeps the size it finds.
void TRecordsBitmap::AssignIntersection(const TRecordsBitmap& a, const TRecordsBitmap& b) {
  if (this == &a) return IntersectWith(b);
  if (this == &b) {
    SetSize(a.Size_);
    return IntersectWith(a);
  }
  // Starting from the listed one keeps the result listed and its cost that of the list.
  if (b.Form_ == TForm::Listed && a.Form_ != TForm::Listed) {
    Assign(b);
    SetSize(a.Size_);
    IntersectWith(a);
    return;
  }
  Assign(a);
  IntersectWith(b);
}

// Measures the current form: entries for a list, repeats included, and words for the others, even
// for a full bitmap that has none built.
std::size_t TRecordsBitmap::SpanWords() const {
  switch (Form_) {
    case TForm::Listed: return Records.size();
    case TForm::Full: return WordsFor(Size_);
    case TForm::Words: break;
  }
  return Words.size();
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
  // Emptied without touching its words: they are made again only when needed.
  bitmap->ClearAll();
  // Comes after ClearAll on purpose: on an empty list it just stores the size, while a bitmap
  // still full or in words could have to build or resize its words.
  bitmap->SetSize(size);
  return bitmap;
}

void TRecordsBitmapStack::Give(std::unique_ptr<TRecordsBitmap> bitmap) {
  if (!bitmap) return;
  std::lock_guard guard(PoolLock);
  // Beyond the limit the bitmap is not kept and is destroyed with the parameter.
  if (Pool().size() < MaxPooledBitmaps) Pool().push_back(std::move(bitmap));
}

}  // namespace korvel::storage
