/*
 * Recycles expression nodes through one mutex-guarded list shared by the threads of the process.
 * Nodes go back as they are and are reset when taken again, so an idle node may hold stale fields.
 * Whole trees are flattened into batches, children first, which keeps lock use low. Allocation,
 * deletion and resetting happen outside the lock.
 */
#include "engine/expressions/exp_token_stack.h"

#include <mutex>
#include <vector>

namespace korvel::sql {
namespace {

struct TPool {
  std::mutex Lock;
  std::vector<TExpToken*> Idle;
  std::uint64_t Created = 0;

  // Reserving the full capacity up front means that push_back never reallocates while the lock is
  // held.
  TPool() { Idle.reserve(TExpTokenStack::Capacity); }
  ~TPool() {
    for (TExpToken* node : Idle) delete node;
  }
};

TPool& Pool() {
  // Built on first use; C++ makes the initialisation of a local static thread-safe.
  static TPool pool;
  return pool;
}

}  // namespace

TExpToken* TExpTokenStack::Take() {
  TPool& pool = Pool();
  TExpToken* node = nullptr;
  {
    std::lock_guard guard(pool.Lock);
    if (!pool.Idle.empty()) {
      node = pool.Idle.back();
      pool.Idle.pop_back();
    } else {
      ++pool.Created;
    }
  }
  if (node == nullptr) return new TExpToken();
  // Runs after the lock is released, as the node now belongs to this caller alone and clearing a
  // large value buffer takes time.
  node->Reset();
  return node;
}

// There is no check for a node given twice; the pool would then hand the same node to two users.
void TExpTokenStack::Give(TExpToken* node) {
  if (node == nullptr) return;
  TPool& pool = Pool();
  {
    std::lock_guard guard(pool.Lock);
    if (pool.Idle.size() < Capacity) {
      pool.Idle.push_back(node);
      return;
    }
  }
  delete node;
}

std::size_t TExpTokenStack::IdleCount() {
  TPool& pool = Pool();
  std::lock_guard guard(pool.Lock);
  return pool.Idle.size();
}

std::uint64_t TExpTokenStack::CreatedCount() {
  TPool& pool = Pool();
  std::lock_guard guard(pool.Lock);
  return pool.Created;
}

TExpToken* NewToken() { return TExpTokenStack::Take(); }

void ReleaseToken(TExpToken*& node) {
  TExpTokenStack::Give(node);
  node = nullptr;
}

namespace {

// Nodes of a tree being released, given back to the pool a batch at a time so that releasing
// a tree takes the pool's lock a few times instead of once per node.
struct TReleaseBatch {
  static constexpr std::size_t Size = 64;
  TExpToken* Nodes[Size];
  std::size_t Count = 0;

  void Add(TExpToken* node) {
    if (Count == Size) Flush();
    Nodes[Count++] = node;
  }
  // Keeps as many nodes as still fit and deletes the rest after unlocking. A tree of 130 nodes
  // takes the lock three times, for 64, 64 and 2 nodes; the last batch needs the explicit call in
  // ReleaseTree.
  void Flush() {
    TPool& pool = Pool();
    std::size_t kept = 0;
    {
      std::lock_guard guard(pool.Lock);
      while (kept < Count && pool.Idle.size() < TExpTokenStack::Capacity) {
        pool.Idle.push_back(Nodes[kept++]);
      }
    }
    for (std::size_t i = kept; i < Count; ++i) delete Nodes[i];
    Count = 0;
  }
};

// Taking the pointer by reference clears each parent's link on the way, so no node reaches the
// pool still pointing to a child. The recursion goes as deep as the tree.
void CollectTree(TExpToken*& node, TReleaseBatch& batch) {
  if (node == nullptr) return;
  CollectTree(node->Left, batch);
  CollectTree(node->Right, batch);
  for (TExpToken*& argument : node->Arguments) CollectTree(argument, batch);
  node->Arguments.clear();
  batch.Add(node);
  node = nullptr;
}

}  // namespace

void ReleaseTree(TExpToken*& node) {
  if (node == nullptr) return;
  TReleaseBatch batch;
  CollectTree(node, batch);
  batch.Flush();
}

bool CollapseAnd(TExpToken*& node, TExpToken* parent, bool leftGone, bool rightGone) {
  if (leftGone && rightGone) {
    ReleaseTree(node);
    return true;
  }
  if (leftGone || rightGone) {
    TExpToken* rest = leftGone ? node->Right : node->Left;
    // Both links are cut first so that ReleaseTree frees just the AND node and not the side that
    // survives. It also nulls the caller's link, which then receives that side.
    node->Left = node->Right = nullptr;
    ReleaseTree(node);
    rest->Parent = parent;
    node = rest;
  }
  return false;
}

}  // namespace korvel::sql
