/*
 * Replaces the global new and delete of the test program with counting versions over malloc and
 * free, then checks how expression nodes are recycled. Nodes come from NewToken and go back
 * through ReleaseToken or ReleaseTree to an idle stack whose counts outlive a single test. The
 * parser tests therefore run a text once to warm the stack, record the counts, run it again and
 * compare.
 */
#include "engine/expressions/exp_token_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/expressions/expression_parser.h"

#include "allocation_counter.h"

namespace korvel::sql::testing {
// Atomic because new can be called from several threads. Its constant initializer is in place
// before dynamic initialization, so allocations made by static constructors are counted correctly.
std::atomic<std::size_t> Allocations{0};
}  // namespace korvel::sql::testing
using korvel::sql::testing::Allocations;

// Counts every allocation of this test program, so a test can show that a warm parse makes none.
void* operator new(std::size_t size) {
  ++Allocations;
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++Allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// Forwards to the scalar form, which does the counting, so an array allocation counts once and not
// twice.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form of delete matches the replaced news, which all allocate with malloc.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace korvel::sql {
namespace {

TEST(ExpTokenStackTest, ATakenNodeIsResetButKeepsItsGrownBuffer) {
  TExpToken* node = NewToken();
  node->Text = "x";
  node->Kind = ekConstant;
  node->EstimatedCount = 5;
  // 300 bytes do not fit in the first 256, so the buffer grows to 512, the capacity expected after
  // reuse.
  node->SetValueSize(300);
  node->Value[299] = 7;
  node->SetArgument(2, nullptr);
  // ReleaseToken sets the pointer passed to it to null, so the address is saved first for the
  // comparison below.
  TExpToken* kept = node;
  ReleaseToken(node);
  EXPECT_EQ(node, nullptr);

  TExpToken* again = NewToken();
  ASSERT_EQ(again, kept);  // the last idle node is handed out first
  EXPECT_TRUE(again->Text.empty());
  EXPECT_EQ(again->Kind, ekNone);
  EXPECT_EQ(again->EstimatedCount, -1);
  EXPECT_EQ(again->EstimatedCost, -1);
  EXPECT_EQ(again->ValueSize, 0);
  EXPECT_EQ(again->ValueCapacity(), 512);
  // Index 299 lies beyond the reset ValueSize of 0 but within the 512 bytes kept, so this read
  // shows that the old 7 was cleared.
  EXPECT_EQ(again->Value[299], 0);
  EXPECT_TRUE(again->Arguments.empty());
  ReleaseToken(again);
}

TEST(ExpTokenStackTest, ValueGrowsInBlocksAndZeroFills) {
  TExpToken node;
  EXPECT_EQ(node.ValueCapacity(), 256);
  node.SetValueSize(256);
  EXPECT_EQ(node.ValueCapacity(), 256);
  node.SetValueSize(257);
  EXPECT_EQ(node.ValueCapacity(), 512);
  // Byte 400 is past the requested 257, so the zero fill must cover the new block to its end.
  EXPECT_EQ(node.Value[400], 0);
  node.SetValueSize(4);
  EXPECT_EQ(node.ValueCapacity(), 512);  // never shrinks while the node lives
}

TEST(ExpTokenStackTest, AtMostCapacityNodesStayIdle) {
  std::vector<TExpToken*> nodes;
  // Taking more nodes than the stack can hold empties it, whatever earlier tests left idle.
  for (std::size_t i = 0; i < TExpTokenStack::Capacity + 10; ++i) nodes.push_back(NewToken());
  EXPECT_EQ(TExpTokenStack::IdleCount(), 0u);
  for (TExpToken*& node : nodes) ReleaseToken(node);
  EXPECT_EQ(TExpTokenStack::IdleCount(), TExpTokenStack::Capacity);
}

TEST(ExpTokenStackTest, ParsingAgainReusesTheReleasedNodes) {
  TExpressionParser parser;
  auto parseAndRelease = [&parser] {
    parser.SetText("NamePredm = 'X' AND KodPredm > 100 OR UPPER(a) LIKE 'B%'");
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(FilterParseFlags);
    ReleaseTree(tree);
    EXPECT_EQ(tree, nullptr);
  };
  parseAndRelease();
  // Read after the warming parse. An unchanged created count shows that no new nodes were needed,
  // and an unchanged idle count that none were lost.
  std::uint64_t created = TExpTokenStack::CreatedCount();
  std::size_t idle = TExpTokenStack::IdleCount();
  for (int i = 0; i < 10; ++i) parseAndRelease();
  EXPECT_EQ(TExpTokenStack::CreatedCount(), created);
  EXPECT_EQ(TExpTokenStack::IdleCount(), idle);
}

TEST(ExpTokenStackTest, AWarmParseOfATypicalFilterAllocatesNothing) {
  TExpressionParser parser;
  auto parseAndRelease = [&parser] {
    parser.SetText("NamePredm = 'X' AND KodPredm > 100");
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(FilterParseFlags);
    ReleaseTree(tree);
  };
  parseAndRelease();
  // Taken right before the second parse, so the difference covers SetText, NextToken, parsing and
  // release, but not the first run's growth.
  std::size_t before = Allocations;
  parseAndRelease();
  EXPECT_EQ(Allocations - before, 0u);
}

TEST(ExpTokenStackTest, AFailedParseGivesItsNodesBack) {
  TExpressionParser parser;
  // The missing closing parenthesis makes the parse fail only after nodes for the two comparisons
  // were needed.
  parser.SetText("a = 1 AND b = 2 AND UPPER(c");
  parser.NextToken();
  EXPECT_ANY_THROW(parser.ParseExpression(FilterParseFlags));
  std::size_t idle = TExpTokenStack::IdleCount();
  std::uint64_t created = TExpTokenStack::CreatedCount();
  parser.SetText("a = 1 AND b = 2 AND UPPER(c");
  parser.NextToken();
  EXPECT_ANY_THROW(parser.ParseExpression(FilterParseFlags));
  EXPECT_EQ(TExpTokenStack::IdleCount(), idle);
  EXPECT_EQ(TExpTokenStack::CreatedCount(), created);
}

TEST(ExpTokenStackTest, AssignCopiesFieldsAndLinksButNotSubtrees) {
  TExpToken* left = NewToken();
  TExpToken* source = NewToken();
  source->Kind = ekBinary;
  source->Text = "+";
  source->Left = left;
  source->StoreValue<std::int32_t>(42);
  source->SetArgument(1, left);
  TExpToken* copy = NewToken();
  copy->Assign(*source);
  EXPECT_EQ(copy->Left, left);
  EXPECT_EQ(copy->Text, "+");
  EXPECT_EQ(copy->LoadValue<std::int32_t>(), 42);
  EXPECT_EQ(copy->ValueSize, 4);
  ASSERT_EQ(copy->Arguments.size(), 2u);
  EXPECT_EQ(copy->Argument(1), left);
  // The copy shares the left node with its source, so the three nodes are released one by one,
  // each exactly once.
  ReleaseToken(copy);
  ReleaseToken(source);
  ReleaseToken(left);
}

}  // namespace
}  // namespace korvel::sql
