#pragma once
// Every allocation of the engine/sql test program is counted (operator new is replaced in
// exp_token_stack_test.cpp), so tests can show that a warm path allocates nothing.

#include <atomic>
#include <cstddef>

namespace korvel::sql::testing {
extern std::atomic<std::size_t> Allocations;
}  // namespace korvel::sql::testing
