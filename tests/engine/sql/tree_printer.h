/*
 * Builds the text by recursion on the node's kind; operators are always parenthesised, and string
 * and numeric constants carry a type prefix, so an integer 1 prints as i:1 and a large one as L:1.
 */
#pragma once
// A compact printed form of an expression tree, so tests can state precedence and shapes.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "engine/expressions/exp_token.h"

namespace korvel::sql::testing {

inline std::string PrintTree(const TExpToken* node) {
  if (node == nullptr) return "_";
  switch (node->Kind) {
    case ekUnary:
      return "(" + node->Text + " " + PrintTree(node->Left) + ")";
    case ekBinary:
      // With * nested on the right of +, the result is (a + (b * c)), so grouping shows without
      // precedence rules.
      return "(" + PrintTree(node->Left) + " " + node->Text + " " + PrintTree(node->Right) + ")";
    case ekColumn:
      return node->TableName.empty() ? node->ColumnName : node->TableName + "." + node->ColumnName;
    case ekSubSelect:
      // The nested query is not descended into, so different sub-selects print alike.
      return "SELECT";
    case ekConstant:
      // Tested before null and type, so a parameter prints ? whatever its other fields hold.
      if (node->IsParameter) return "?";
      if (node->IsNull) return node->DataType == ftString ? "s:NULL" : "NULL";
      switch (node->DataType) {
        case ftString: return "s:'" + std::string(node->StringValue()) + "'";
        case ftInteger: return fmt::format("i:{}", node->LoadValue<std::int32_t>());
        case ftLargeInt: return fmt::format("L:{}", node->LoadValue<std::int64_t>());
        case ftFloat: return fmt::format("f:{}", node->LoadValue<double>());
        case ftBoolean: return fmt::format("b:{}", node->LoadValue<std::int16_t>());
        // Date and time constants print a fixed keyword; their stored value is never read.
        case ftDate: return "CURRENT_DATE";
        case ftTime: return "CURRENT_TIME";
        case ftTimestamp: return "CURRENT_TIMESTAMP";
        default: return "?const";
      }
    case ekFunction:
    case ekPredicate: {
      std::string text = node->Text + "(";
      for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
        if (i > 0) text += ", ";
        text += PrintTree(node->Arguments[i]);
      }
      return text + ")";
    }
    default:
      return "?kind";
  }
}

}  // namespace korvel::sql::testing
