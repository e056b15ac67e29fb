#pragma once
// TNumberTable: the cached objects of a file (records, blocks, index pages) by their number.
// Open addressing with linear probing, at most half full, number and object side by side, so
// that a lookup is one hash and usually one cache line, and an insertion or removal never
// shifts the rest. No order is kept: the caches' recency lists order the objects and a flush
// sorts its own list.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel::storage {

//! Numbers in one group (a power of two) keep consecutive entries.
inline constexpr unsigned NumberGroupBits = 3;

//! The home entry of `number` in a table of 2^(64 - shift) entries (mask = size - 1).
//! Groups of consecutive numbers keep consecutive entries, so that a scan or a read-ahead
//! walks a few cache lines of the table instead of one line per number; the groups are spread
//! by Fibonacci hashing, so that runs of them do not pile up into one long probe sequence.
//! REQUIRES: the table has at least 2^NumberGroupBits entries.
inline std::size_t NumberHome(std::uint32_t number, unsigned shift, std::size_t mask) {
  const std::uint64_t key = number;
  const std::uint64_t group = ((key >> NumberGroupBits) * 0x9E3779B97F4A7C15ull) >> (shift + NumberGroupBits);
  return static_cast<std::size_t>(group << NumberGroupBits | (key & ((1u << NumberGroupBits) - 1))) & mask;
}

//! Owns the objects listed; `NumberMember` is the member that numbers them.
//! REQUIRES: a listed object keeps its number.
template <typename T, auto NumberMember>
class TNumberTable {
public:
  TNumberTable() = default;
  ~TNumberTable() {
    for (const TEntry& entry : Entries) delete entry.Item;
  }
  TNumberTable(const TNumberTable&) = delete;
  TNumberTable& operator=(const TNumberTable&) = delete;

  std::size_t Count() const { return Count_; }
  bool Empty() const { return Count_ == 0; }

  //! The object of that number, or null.
  T* Find(std::uint32_t number) const {
    if (Count_ == 0) return nullptr;
    for (std::size_t at = Home(number);; at = (at + 1) & Mask) {
      const TEntry& entry = Entries[at];
      if (!entry.Item) return nullptr;
      if (entry.Number == number) return entry.Item;
    }
  }

  //! REQUIRES: no listed object has the same number.
  void Insert(std::unique_ptr<T> item) {
    // Room first, so that a failed allocation leaves the table as it was.
    if (2 * (Count_ + 1) > Entries.size()) Rehash(std::max<std::size_t>(MinEntries, 2 * Entries.size()));
    const std::uint32_t number = NumberOf(*item);
    std::size_t at = Home(number);
    while (Entries[at].Item) at = (at + 1) & Mask;
    Entries[at] = {number, item.release()};
    ++Count_;
  }

  //! Takes the object of that number out; null when none is listed.
  std::unique_ptr<T> Remove(std::uint32_t number) {
    if (Count_ == 0) return nullptr;
    std::size_t at = Home(number);
    while (Entries[at].Item && Entries[at].Number != number) at = (at + 1) & Mask;
    if (!Entries[at].Item) return nullptr;
    std::unique_ptr<T> item(Entries[at].Item);
    // Backward-shift deletion: every later entry of the probe run that may take the hole
    // moves up, so that lookups never meet a tombstone.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & Mask; Entries[next].Item; next = (next + 1) & Mask) {
      const std::size_t home = Home(Entries[next].Number);
      // The entry stays unless its home lies cyclically outside (hole, next].
      const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (homeBetween) continue;
      Entries[hole] = Entries[next];
      hole = next;
    }
    Entries[hole] = {};
    --Count_;
    return item;
  }

  //! Empties the table, handing every object to `take` (a unique_ptr each).
  template <typename F>
  void TakeAll(F&& take) {
    if (Count_ == 0) return;
    for (TEntry& entry : Entries) {
      if (!entry.Item) continue;
      std::unique_ptr<T> item(entry.Item);
      entry = {};
      --Count_;
      take(std::move(item));
    }
  }

  //! Forgets every object without freeing it: the caller owns them from then on.
  void ReleaseAll() {
    std::fill(Entries.begin(), Entries.end(), TEntry{});
    Count_ = 0;
  }

private:
  struct TEntry {
    std::uint32_t Number = 0;
    T* Item = nullptr;  // null: an empty entry
  };
  static constexpr std::size_t MinEntries = 64;

  static std::uint32_t NumberOf(const T& item) { return static_cast<std::uint32_t>(item.*NumberMember); }
  std::size_t Home(std::uint32_t number) const { return NumberHome(number, Shift, Mask); }

  //! Rehashes into `capacity` entries (a power of two above twice the count).
  void Rehash(std::size_t capacity) {
    std::vector<TEntry> old(capacity);
    old.swap(Entries);
    Mask = capacity - 1;
    Shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const TEntry& entry : old) {
      if (!entry.Item) continue;
      std::size_t at = Home(entry.Number);
      while (Entries[at].Item) at = (at + 1) & Mask;
      Entries[at] = entry;
    }
  }

  std::vector<TEntry> Entries;
  std::size_t Count_ = 0;
  //! Entries.size() - 1; Entries.size() is zero or a power of two.
  std::size_t Mask = 0;
  //! 64 minus log2 of Entries.size(): the shift of the multiplicative hash.
  unsigned Shift = 64;
};

}  // namespace korvel::storage
