#pragma once
// The process-wide pool of expression nodes. Filters are compiled per record and SQL clauses
// per statement, so building and releasing small trees must not allocate: idle nodes keep
// their value buffers and are handed out again.

#include <cstddef>
#include <cstdint>

#include "engine/expressions/exp_token.h"

namespace korvel::sql {

class TExpTokenStack {
public:
  //! At most this many idle nodes are kept; more given back are destroyed.
  static constexpr std::size_t Capacity = 256;

  //! A reset node: the last idle one, or a new one when none is idle.
  static TExpToken* Take();
  //! Keeps the node for reuse, or destroys it when the pool is full. Its subtrees are untouched.
  static void Give(TExpToken* node);

  //! Idle nodes now held.
  static std::size_t IdleCount();
  //! Nodes created since the process started (for checks that trees are recycled).
  static std::uint64_t CreatedCount();
};

//! Takes a reset node from the pool.
TExpToken* NewToken();
//! Gives one node (not its subtrees) back to the pool and clears the reference.
void ReleaseToken(TExpToken*& node);
//! Gives a whole tree back: Left, Right, then each argument (clearing its slot), then the node.
//! The sub-select's query object belongs to its statement and is not freed. Null is ignored.
void ReleaseTree(TExpToken*& node);
//! An AND node after some of its sides were taken out of it (their links already null): both
//! gone frees the node and returns true; one gone puts the other side, under `parent`, in the
//! node's place.
bool CollapseAnd(TExpToken*& node, TExpToken* parent, bool leftGone, bool rightGone);

//! Releases a tree when it goes out of scope; used while a tree is being built.
struct TTreeReleaser {
  void operator()(TExpToken* node) const { ReleaseTree(node); }
};

}  // namespace korvel::sql
