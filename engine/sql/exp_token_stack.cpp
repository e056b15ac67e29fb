/*
 * Recycles expression nodes through one mutex-guarded list shared by all threads. Take reuses an
 * idle node or allocates one when the list is empty; Give keeps returned nodes up to Capacity and
 * deletes the surplus. ReleaseTree feeds whole trees back through the same path.
 */
#include "engine/sql/exp_token_stack.h"

#include <mutex>
#include <vector>

namespace korvel::sql {
namespace {

struct TPool {
  std::mutex Lock;
  std::vector<TExpToken*> Idle;
  std::uint64_t Created = 0;

  // Give pushes only below Capacity, so with this reserve its push_back never reallocates under
  // the lock.
  TPool() { Idle.reserve(TExpTokenStack::Capacity); }
  ~TPool() {
    for (TExpToken* node : Idle) delete node;
  }
};

TPool& Pool() {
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
  // Nodes are cleared here, not in Give, so an idle node still holds its old contents.
  node->Reset();
  return node;
}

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

void ReleaseTree(TExpToken*& node) {
  if (node == nullptr) return;
  // Children go first, since a node given back may at once be reused by another thread.
  ReleaseTree(node->Left);
  ReleaseTree(node->Right);
  for (TExpToken*& argument : node->Arguments) ReleaseTree(argument);
  node->Arguments.clear();
  ReleaseToken(node);
}

}  // namespace korvel::sql
