#pragma once
// TObjectCache: the cache of one file's objects by number, shared by every cursor of the table:
// the records of a data file, the blocks of a blob file and the pages of an index file.
//
// Its rules hold for every kind of object:
// - Callers pin what they use (Pin / PinCached) and release it (Release). A pinned object is
//   never recycled, evicted, written or freed.
// - A modified object is never recycled or evicted. A flush writes the modified, unpinned
//   objects in runs of consecutive numbers, one write each, and an object is clean only after
//   the write that carried it succeeded: a failed write leaves it modified for the next flush.
// - A flush looks only at the objects listed as modified since they were last written, so that
//   it costs what changed, not the size of the cache.
// - A drop empties the cache without writing. An object pinned at that moment leaves the cache
//   (no lookup finds it and no flush writes it: it is stale) but stays valid for whoever holds
//   it; its last release frees it.
// - Each group (the index file keeps one per index slot) has its own recency list and capacity.
//   The capacity starts at the limit the owner sets; when every object of a full group is
//   pinned or modified and a flush cannot free one, the group grows instead of failing. A trim
//   evicts the least recently used clean objects back down to the limit.
// - Objects that leave the cache go to a small pool for reuse.
//
// The owner (the file handler) supplies what differs through the policy:
//
//   struct TPolicy {
//     using Owner = ...;                                  // the file handler
//     static constexpr auto Number = &T::...;             // the member that numbers an object
//     static constexpr TCacheTuning Tuning{...};
//     static std::unique_ptr<T> Make(Owner&);             // a new object, contents undefined
//     static bool MayFlushForRoom(const Owner&);          // making room may write objects
//     static void WriteRun(Owner&, std::span<T* const>);  // one write of consecutive objects
//     [[noreturn]] static void RaiseCorrupt(const Owner&);  // the cache found itself broken
//     // Optional:
//     static constexpr std::size_t Groups = ...;          // recency lists (default 1)
//     static std::size_t GroupOf(const T&);               // required when Groups > 1
//     static bool Recyclable(const Owner&, const T&);     // besides clean and unpinned
//     static bool Writable(const Owner&, const T&);       // besides unpinned
//     static int Rank(const T&);                           // higher: evicted later
//   };
//
// Numbers are unique across the groups: one table finds every object.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/storage/number_table.h"

namespace korvel::storage {

template <typename T, typename Policy>
class TObjectCache;

//! The fixed numbers of one kind of cache.
struct TCacheTuning {
  //! The most recent objects of a group looked at before the table.
  int RecentProbes = 0;
  //! What a full group's capacity gains when nothing in it can be recycled.
  std::size_t Growth = 1;
  //! Free objects kept for reuse.
  std::size_t MaxPooled = 0;
};

//! The cache's bookkeeping inside each object it holds: T derives from TCachedObject<T>.
template <typename T>
class TCachedObject {
public:
  //! The object differs from the file.
  bool Modified = false;
  //! How many callers use the object now.
  std::uint16_t PinCount = 0;
  //! Towards the least recently used end of the object's group.
  T* Older = nullptr;
  //! Towards the most recently used end.
  T* Newer = nullptr;

  //! Dropped while pinned: out of the cache, freed by its last release.
  bool IsStale() const { return Stale_; }

private:
  template <typename, typename>
  friend class TObjectCache;
  //! On the list of objects a flush looks at.
  bool Listed_ = false;
  bool Stale_ = false;
};

template <typename T, typename Policy>
class TObjectCache {
public:
  using TOwner = typename Policy::Owner;
  static constexpr std::size_t GroupCount = [] {
    if constexpr (requires { Policy::Groups; }) return std::size_t{Policy::Groups};
    else return std::size_t{1};
  }();
  static_assert(GroupCount >= 1);

  explicit TObjectCache(TOwner& owner) : Owner(owner) {}
  TObjectCache(const TObjectCache&) = delete;
  TObjectCache& operator=(const TObjectCache&) = delete;
  ~TObjectCache() = default;

  // --- State -----------------------------------------------------------------------------

  //! Objects cached, in every group or in one.
  std::size_t Count() const { return Table.Count(); }
  std::size_t Count(std::size_t group) const { return Groups[group].Count; }
  std::size_t Capacity(std::size_t group = 0) const { return Groups[group].Capacity; }
  //! Sets the capacity of every group (an empty cache starts at its limit).
  void SetCapacity(std::size_t capacity) {
    for (TGroup& group : Groups) group.Capacity = capacity;
  }
  void SetCapacity(std::size_t group, std::size_t capacity) { Groups[group].Capacity = capacity; }
  std::size_t PooledCount() const { return Pool.size(); }
  //! Objects dropped while pinned and not yet released.
  std::size_t StaleCount() const { return Stale.size(); }
  T* MostRecent(std::size_t group = 0) const { return Groups[group].MostRecent; }
  T* LeastRecent(std::size_t group = 0) const { return Groups[group].LeastRecent; }

  //! The cached object of that number (of any group), or null; touches neither order nor pins.
  T* Find(std::uint32_t number) const { return Table.Find(number); }

  // --- Use -------------------------------------------------------------------------------

  //! The cached object of that number, pinned and made the most recent of its group; null on
  //! a miss. The group's most recent objects are looked at before the table. With several
  //! groups the object found may belong to another group than the one asked for: the owner
  //! decides what that means.
  T* PinCached(std::uint32_t number, std::size_t group = 0) {
    T* object = Groups[group].MostRecent;
    for (int probe = 0; object != nullptr && probe < Policy::Tuning.RecentProbes; ++probe, object = object->Older)
      if (NumberOf(*object) == number) break;
    if (object == nullptr || NumberOf(*object) != number) object = Table.Find(number);
    if (object != nullptr) Pin(*object);
    return object;
  }
  //! Pins a cached object and makes it the most recent of its group.
  void Pin(T& object) {
    Touch(object);
    ++object.PinCount;
  }
  //! Makes a cached object the most recent of its group.
  void Touch(T& object) {
    TGroup& group = GroupFor(object);
    if (group.MostRecent == &object) return;
    Unlink(group, object);
    Link(group, object);
  }
  //! Lowers the pin count (not below 0). A modified object is listed for the next flush; a
  //! stale one is freed when its last pin goes.
  void Release(T* object) {
    if (object == nullptr) return;
    if (object->PinCount > 0) --object->PinCount;
    if (object->Stale_) {
      if (object->PinCount == 0) FreeStale(object);
      return;
    }
    if (object->Modified) List(*object);
  }
  //! Marks an object modified and lists it for the next flush.
  void MarkModified(T& object) {
    object.Modified = true;
    if (!object.Stale_) List(object);
  }

  // --- Filling ---------------------------------------------------------------------------
  // Obtain, Insert and Detach are inlined: a read-ahead runs them for every slot it brings in.

  //! An object for the group, out of the cache: from the pool or new while the group is below
  //! its capacity, else the group's least recently used recyclable object (flushing first when
  //! none is and the policy allows), else the capacity grows. Its contents are undefined; the
  //! owner fills them and the number, then calls Insert (or Recycle).
  [[gnu::always_inline]] std::unique_ptr<T> Obtain(std::size_t group = 0) {
    TGroup& list = Groups[group];
    if (list.Count < list.Capacity) return Take();
    T* victim = FindVictim(list);
    if (victim == nullptr && Policy::MayFlushForRoom(Owner) && Flush()) victim = FindVictim(list);
    if (victim == nullptr) {
      list.Capacity += Policy::Tuning.Growth;
      return Take();
    }
    return Detach(*victim);
  }
  //! Lists an obtained object under its number as the most recent of its group, unpinned and
  //! clean. REQUIRES: no cached object has that number; with several groups, the object says
  //! which group it is of.
  [[gnu::always_inline]] T& Insert(std::unique_ptr<T> object) {
    T& raw = *object;
    raw.PinCount = 0;
    raw.Modified = raw.Listed_ = raw.Stale_ = false;
    Table.Insert(std::move(object));
    TGroup& group = GroupFor(raw);
    Link(group, raw);
    ++group.Count;
    return raw;
  }
  //! Gives an object that was obtained but not inserted back to the pool.
  void Recycle(std::unique_ptr<T> object) { Give(std::move(object)); }
  //! Takes what a read brought for `number`: `load` fills a new object (number included), or
  //! refills the cached one when it is neither modified nor pinned, since what this process
  //! changed or holds wins over the disk. Returns the cached object.
  template <typename Load>
  T& Install(std::uint32_t number, Load&& load, std::size_t group = 0) {
    if (T* cached = Table.Find(number)) {
      if (!cached->Modified && cached->PinCount == 0) load(*cached);
      return *cached;
    }
    std::unique_ptr<T> object = Obtain(group);
    load(*object);
    return Insert(std::move(object));
  }

  // --- Writing and dropping --------------------------------------------------------------

  //! Writes the listed objects that are modified, unpinned (unless `pinnedToo`: a write-out that
  //! ends an operation, when no holder is in the middle of changing one) and writable, in number
  //! order, one Policy::WriteRun per run of consecutive numbers; each is clean once its run is
  //! written. True if anything was written. A failed write leaves its run and the rest listed.
  bool Flush(bool pinnedToo = false) {
    std::sort(Dirty.begin(), Dirty.end());
    Dirty.erase(std::unique(Dirty.begin(), Dirty.end()), Dirty.end());
    Writing.clear();
    Kept.clear();
    for (const std::uint32_t number : Dirty) {
      T* object = Table.Find(number);
      if (object == nullptr || !object->Listed_) continue;
      if (!object->Modified) {
        object->Listed_ = false;
      } else if ((pinnedToo || object->PinCount == 0) && Writable(*object)) {
        Writing.push_back(object);
      } else {
        Kept.push_back(number);  // in use: written by a later flush
      }
    }
    Dirty.swap(Kept);
    if (Writing.empty()) return false;
    std::size_t first = 0;
    try {
      while (first < Writing.size()) {
        std::size_t end = first + 1;
        while (end < Writing.size() && NumberOf(*Writing[end]) == NumberOf(*Writing[end - 1]) + 1) ++end;
        Policy::WriteRun(Owner, std::span<T* const>(Writing.data() + first, end - first));
        for (std::size_t i = first; i < end; ++i) Writing[i]->Modified = Writing[i]->Listed_ = false;
        first = end;
      }
    } catch (...) {
      for (std::size_t i = first; i < Writing.size(); ++i) Dirty.push_back(NumberOf(*Writing[i]));
      Writing.clear();
      throw;
    }
    Writing.clear();
    return true;
  }
  //! Empties the cache without writing anything; pinned objects become stale. Capacities stay.
  void Drop() {
    Dirty.clear();
    Table.ReleaseAll();
    for (TGroup& group : Groups) {
      // Along the recency list rather than in table order: objects read together were made
      // together, so the allocator works on neighbouring memory.
      T* object = group.LeastRecent;
      group.MostRecent = group.LeastRecent = nullptr;
      group.Count = 0;
      while (object != nullptr) {
        T* newer = object->Newer;
        Dropped(std::unique_ptr<T>(object));
        object = newer;
      }
    }
  }
  //! Drops one group's objects, as Drop does.
  void DropGroup(std::size_t group) {
    TGroup& list = Groups[group];
    while (list.LeastRecent != nullptr) Dropped(Detach(*list.LeastRecent));
  }
  //! Evicts each group's least recently used recyclable objects until it holds at most `limit`
  //! (flushing once when none is left and the policy allows); each capacity becomes the larger
  //! of its count and the limit.
  void Trim(std::size_t limit) {
    bool flushed = false;
    for (TGroup& group : Groups) {
      while (group.Count > limit) {
        T* victim = FindVictim(group);
        if (victim == nullptr) {
          if (flushed || !Policy::MayFlushForRoom(Owner) || !Flush()) break;
          flushed = true;
          continue;
        }
        Give(Detach(*victim));
      }
      group.Capacity = std::max(group.Count, limit);
    }
  }
  //! Frees the pooled objects (their size no longer fits the file).
  void ClearPool() { Pool.clear(); }

private:
  struct TGroup {
    T* MostRecent = nullptr;
    T* LeastRecent = nullptr;
    std::size_t Count = 0;
    std::size_t Capacity = 0;
  };

  static std::uint32_t NumberOf(const T& object) { return static_cast<std::uint32_t>(object.*(Policy::Number)); }
  bool Recyclable(const T& object) const {
    if constexpr (requires { Policy::Recyclable(Owner, object); }) return Policy::Recyclable(Owner, object);
    else return true;
  }
  bool Writable(const T& object) const {
    if constexpr (requires { Policy::Writable(Owner, object); }) return Policy::Writable(Owner, object);
    else return true;
  }
  TGroup& GroupFor(const T& object) {
    if constexpr (GroupCount == 1) {
      return Groups[0];
    } else {
      return Groups[Policy::GroupOf(object)];
    }
  }

  void Link(TGroup& group, T& object) {
    object.Newer = nullptr;
    object.Older = group.MostRecent;
    if (group.MostRecent != nullptr) group.MostRecent->Newer = &object;
    else group.LeastRecent = &object;
    group.MostRecent = &object;
  }
  void Unlink(TGroup& group, T& object) {
    if (object.Older != nullptr) object.Older->Newer = object.Newer;
    else group.LeastRecent = object.Newer;
    if (object.Newer != nullptr) object.Newer->Older = object.Older;
    else group.MostRecent = object.Older;
    object.Older = object.Newer = nullptr;
  }
  void List(T& object) {
    if (object.Listed_) return;
    object.Listed_ = true;
    Dirty.push_back(NumberOf(object));
  }

  static constexpr bool Ranked = requires(const T& object) { Policy::Rank(object); };
  //! Recyclable objects a ranked search compares, from the least recent end.
  static constexpr int RankedCandidates = 8;

  //! The group's least recently used object that is clean, unpinned and recyclable, or null;
  //! with ranks, the lowest ranked of the least recent such objects (an index keeps the pages
  //! every descent passes through, and lets a leaf go first).
  //! Objects passed over go to the recent end, so that modified objects held until a lock ends
  //! are not walked again by every later search.
  T* FindVictim(TGroup& group) {
    T* firstMoved = nullptr;
    T* best = nullptr;
    int bestRank = 0;
    int candidates = 0;
    for (T* object = group.LeastRecent; object != nullptr && object != firstMoved;) {
      T* newer = object->Newer;
      if (!object->Modified && object->PinCount == 0 && Recyclable(*object)) {
        if constexpr (!Ranked) {
          return object;
        } else {
          const int rank = Policy::Rank(*object);
          if (best == nullptr || rank < bestRank) {
            best = object;
            bestRank = rank;
          }
          if (rank <= 0 || ++candidates >= RankedCandidates) return best;
          object = newer;
          continue;
        }
      }
      if (newer != nullptr) {
        Unlink(group, *object);
        Link(group, *object);
        if (firstMoved == nullptr) firstMoved = object;
      }
      object = newer;
    }
    return best;
  }
  //! Takes a cached object out of the table and its group.
  [[gnu::always_inline]] std::unique_ptr<T> Detach(T& object) {
    // One probe of the table: the removal itself shows whether the object was the one listed.
    std::unique_ptr<T> owned = Table.Remove(NumberOf(object));
    if (owned.get() != &object) {
      if (owned) Table.Insert(std::move(owned));
      Policy::RaiseCorrupt(Owner);
    }
    TGroup& group = GroupFor(object);
    Unlink(group, object);
    --group.Count;
    return owned;
  }
  //! An object out of the cache by a drop: pooled, or stale while someone holds it.
  void Dropped(std::unique_ptr<T> object) {
    if (object->PinCount == 0) {
      Give(std::move(object));
      return;
    }
    object->Older = object->Newer = nullptr;
    object->Modified = object->Listed_ = false;
    object->Stale_ = true;
    Stale.push_back(std::move(object));
  }
  void FreeStale(T* object) {
    auto at = std::find_if(Stale.begin(), Stale.end(), [object](const auto& held) { return held.get() == object; });
    if (at != Stale.end()) Stale.erase(at);
  }

  std::unique_ptr<T> Take() {
    if (Pool.empty()) return Policy::Make(Owner);
    std::unique_ptr<T> object = std::move(Pool.back());
    Pool.pop_back();
    return object;
  }
  void Give(std::unique_ptr<T> object) {
    if (!object || Pool.size() >= Policy::Tuning.MaxPooled) return;  // a full pool frees the object
    object->Modified = object->Listed_ = object->Stale_ = false;
    object->PinCount = 0;
    object->Older = object->Newer = nullptr;
    Pool.push_back(std::move(object));
  }

  TOwner& Owner;
  TNumberTable<T, Policy::Number> Table;
  std::array<TGroup, GroupCount> Groups{};
  //! Numbers of the listed objects (a number may stand twice; a flush sorts them out).
  std::vector<std::uint32_t> Dirty;
  std::vector<std::uint32_t> Kept;
  std::vector<T*> Writing;
  std::vector<std::unique_ptr<T>> Stale;
  std::vector<std::unique_ptr<T>> Pool;
};

}  // namespace korvel::storage
