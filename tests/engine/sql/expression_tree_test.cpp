/*
 * Parses short texts and checks the questions that can be asked of a finished tree: whether two
 * are the same expression, whether one holds a column or an aggregate, and which column comes
 * first. TTree owns the root, so node pointers taken from it must not outlive it.
 */
#include "engine/expressions/expression_tree.h"

#include <gtest/gtest.h>

#include "engine/expressions/expression_parser.h"

namespace korvel::sql {
namespace {

constexpr std::uint32_t AllFlags = pfAggregates | pfAllColumns | pfPredicates | pfParameters;

// Owns one parsed tree for the length of a test.
struct TTree {
  explicit TTree(const char* text) {
    parser.SetText(text);
    parser.NextToken();
    Root = parser.ParseExpression(AllFlags);
  }
  ~TTree() { ReleaseTree(Root); }
  TExpressionParser parser;
  TExpToken* Root = nullptr;
};

TEST(ExpressionTreeTest, SameExpressionComparesNodeByNode) {
  struct TCase {
    const char* A;
    const char* B;
    bool Same;
  };
  // Names match in any case, but literals must agree in type as well as value, so 1 and 1.0
  // differ.
  const TCase cases[] = {
      {"a = b", "A = B", true},
      {"a = b", "a = c", false},
      {"a = b", "a < b", false},
      {"COALESCE(a, b)", "COALESCE(a)", false},
      {"COALESCE(a, b)", "coalesce(a, b)", true},
      {"x = 'abc'", "x = 'abc'", true},
      {"x = 'abc'", "x = 'abd'", false},
      {"x = 1", "x = 1.0", false},
      {"T.a = 1", "t.A = 1", true},
      {"T.a = 1", "U.a = 1", false},
      {"x = ?", "x = ?", true},
      {"x = ?", "x = NULL", false},
      {"x IS NULL", "x = NULL", true},  // the same comparison, written two ways
      {"-a", "+a", false},
  };
  for (const TCase& c : cases) {
    TTree a(c.A), b(c.B);
    EXPECT_EQ(SameExpression(a.Root, b.Root), c.Same) << c.A << " / " << c.B;
  }
  TTree a("a");
  EXPECT_TRUE(SameExpression(nullptr, nullptr));
  EXPECT_FALSE(SameExpression(a.Root, nullptr));
}

TEST(ExpressionTreeTest, ReferencesColumnAndContainsAggregate) {
  // The temporary TTree lives until the end of the full expression, so Root stays valid during the
  // call.
  EXPECT_TRUE(ReferencesColumn(TTree("1 + UPPER(a)").Root));
  EXPECT_FALSE(ReferencesColumn(TTree("1 + UPPER('a') + ?").Root));
  EXPECT_FALSE(ReferencesColumn(nullptr));
  EXPECT_TRUE(ContainsAggregate(TTree("1 + ABS(SUM(a))").Root));
  EXPECT_TRUE(ContainsAggregate(TTree("COUNT(*)").Root));
  EXPECT_FALSE(ContainsAggregate(TTree("ABS(a) + UPPER(b)").Root));
}

TEST(ExpressionTreeTest, FirstColumnWalksOperandsLeftToRight) {
  // Groups as ((1 + UPPER(b)) = c), so b is met inside the function before c.
  TTree tree("1 + UPPER(b) = c");
  TExpToken* first = FirstColumn(tree.Root);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ColumnName, "b");
  EXPECT_EQ(FirstColumn(TTree("1 = 'x'").Root), nullptr);
}

}  // namespace
}  // namespace korvel::sql
