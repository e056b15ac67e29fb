/*
 * Checks an expression tree from the leaves up and writes the resulting type, subtype, scale and
 * value size into its nodes. Check links a node to its parent, may reinterpret a string constant
 * as a column, and then dispatches by kind; the handlers check their operands first and derive
 * their own type from them. The tree is changed on the way: strings beside dates become dates, and
 * lone boolean operands may become comparisons with True. A mismatch raises an engine error and
 * ends the walk. Columns, sub-selects and auto-increment tables are looked up through the
 * resolver, which may be null.
 */
#include "engine/expressions/expression_checker.h"

#include <algorithm>
#include <memory>
#include <string>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_tree.h"
#include "engine/values/value_conversion.h"

namespace korvel::sql {
namespace {

// Relies on the six comparison operators having consecutive codes, 3 to 8 in TExpOperator. An
// operator inserted between them would count as a comparison here.
bool IsComparison(std::uint8_t op) { return op >= eoEqual && op <= eoLessOrEqual; }
bool IsNullConstant(const TExpToken& node) { return node.Kind == ekConstant && node.IsNull; }
// Callers read the value with LoadValue<int32_t> after this test, so it excludes NULL and
// placeholders, which have no usable number. A null pointer is answered with false, which lets
// callers pass an absent optional argument.
bool IsIntegerConstant(const TExpToken* node) {
  return node != nullptr && node->Kind == ekConstant && node->DataType == ftInteger &&
         !node->IsNull && !node->IsParameter;
}

// The operand types that an aggregate other than COUNT accepts.
bool IsAggregable(std::uint8_t type) {
  return IsNumericType(type) || IsDateTimeType(type);
}

// Says which source types a CAST may start from, by target type. The table is not uniform across
// the numeric targets: a boolean can become ftSmallInt or ftWord but not ftInteger, and ftFloat
// cannot become a boolean. A NULL constant does not get here, because CheckCast lets it through
// beforehand.
bool CastSourceAllowed(std::uint8_t target, std::uint8_t source) {
  switch (target) {
    case ftString:
    case ftBlob:
    case ftBytes: return true;
    case ftDate: return source == ftString || source == ftDate || source == ftBytes || source == ftTimestamp;
    case ftTime: return source == ftString || source == ftBytes || source == ftTime || source == ftTimestamp;
    case ftTimestamp:
      return source == ftString || source == ftBytes || IsDateTimeType(source);
    case ftBoolean:
      return source == ftString || source == ftBoolean || source == ftSmallInt || source == ftInteger ||
             source == ftBCD || source == ftBytes || source == ftWord || source == ftLargeInt;
    case ftSmallInt:
    case ftWord:
      return source == ftString || source == ftBoolean || IsNumericType(source) || source == ftBytes;
    case ftInteger:
    case ftFloat:
    case ftBCD:
    case ftLargeInt: return source == ftString || IsNumericType(source) || source == ftBytes;
    default: return false;
  }
}

// State of one checking run. The strings are held by reference, so the object must not outlive the
// call that made it. CheckExpression fills the fields by position, so their order must match its
// initialiser.
class TChecker {
public:
  TEngineErrorCode Code;
  const std::string& Database;
  const std::string& Table;
  // Lets a string constant be tried as a column name; the lookup argument of Check can still
  // switch this off for a single operand.
  bool StringsAsColumns;
  bool RewriteBooleans;
  // May be null. Column and sub-select nodes then keep the types they came with, and string
  // constants stay strings.
  TColumnResolver* Resolver;
  const std::string& Context;

  // Does not return, so the code after a failed test can rely on the condition it tested.
  [[noreturn]] void Raise(const std::string& detail) const {
    RaiseEngineError(Code, {}, {}, Database, Table, {}, {}, detail);
  }
  [[noreturn]] void RaiseIn(const std::string& what) const { Raise(what + " in " + Context); }

  void Check(TExpToken* parent, TExpToken* node, bool lookup = true, int depth = 0);

private:
  void TryStringAsColumn(TExpToken& node);
  void CheckUnary(TExpToken& node, int depth);
  void CheckBinary(TExpToken& node, int depth);
  void CheckColumn(TExpToken& node);
  void CheckFunction(TExpToken& node, int depth);
  void CheckPredicate(TExpToken& node, int depth);
  void CheckCast(TExpToken& node, int depth);
  void CheckChoice(TExpToken& node, std::size_t first, const char* name, int depth);
  void CheckTextSearch(TExpToken& node, const char* name, int depth);
  void CheckAutoInc(TExpToken& node, const char* name);
  void ReadStringBeside(TExpToken& stringSide, const TExpToken& dateSide);
  void RewriteAsTrueComparison(TExpToken& node);
  // Turns a missing or empty argument slot into an engine error, so handlers can use the reference
  // without a null test.
  TExpToken& Arg(TExpToken& node, std::size_t index) const {
    TExpToken* argument = node.Argument(index);
    if (argument == nullptr) RaiseIn("Missing argument of " + node.Text);
    return *argument;
  }
  // The lookup flag concerns this argument node alone: if the argument is itself an operator,
  // CheckUnary and CheckBinary allow the lookup again for their operands.
  void CheckArg(TExpToken& node, std::size_t index, bool lookup, int depth) {
    Check(&node, &Arg(node, index), lookup, depth + 1);
  }
};

// Tries a string constant as a column name: 'City' becomes the column City if the resolver knows
// it and stays text otherwise. The literal's type and size are noted first, since resolving can
// replace them. On success they go into the Original fields, from which TurnBackIntoString can
// undo the change; on failure they are put straight back.
void TChecker::TryStringAsColumn(TExpToken& node) {
  std::string_view text = node.StringValue();
  if (node.IsNull || text.empty() || text == "*" || Resolver == nullptr) return;
  const std::uint8_t type = node.DataType, subType = node.SubType, scale = node.Scale;
  const std::int32_t size = node.ValueSize;
  // Copied before ResolveColumn runs, because text is only a view into the node's value buffer.
  node.ColumnName.assign(text.substr(0, MaxShortStringLength));
  node.Kind = ekColumn;
  if (Resolver->ResolveColumn(node)) {
    // Marks the column as already resolved, so CheckColumn does not look it up a second time, and
    // as a candidate for being read as text again in CheckBinary.
    node.FromString = 1;
    node.OriginalType = type;
    node.OriginalSubType = subType;
    node.OriginalSize = static_cast<std::uint32_t>(size);
    node.OriginalScale = scale;
    return;
  }
  node.Kind = ekConstant;
  node.ColumnName.clear();
  node.FieldNo = 0;
  node.TableName.clear();
  node.DataType = type;
  node.SubType = subType;
  node.Scale = scale;
  node.SetValueSize(size);
}

// Central step of the walk, entered for the root and again for the operands. The string lookup has
// to come before the switch because it can change the kind from constant to column. Constants get
// no check of their own and keep the type they were given.
void TChecker::Check(TExpToken* parent, TExpToken* node, bool lookup, int depth) {
  if (node == nullptr) RaiseIn("Missing expression");
  // Set before the handler runs, as RewriteAsTrueComparison looks at the parent to decide whether
  // the node stands in a logical position.
  node->Parent = parent;
  if (StringsAsColumns && lookup && node->Kind == ekConstant && node->DataType == ftString &&
      !node->IsParameter)
    TryStringAsColumn(*node);
  switch (node->Kind) {
    case ekUnary: CheckUnary(*node, depth); break;
    case ekBinary:
    case ekPartialCompare: CheckBinary(*node, depth); break;
    case ekColumn: CheckColumn(*node); break;
    case ekSubSelect: {
      if (Resolver == nullptr) break;
      // The resolver types the sub-select and returns its number of columns. Exactly one is
      // accepted, as the node is used like a single value.
      int columns = Resolver->TypeSubSelect(*node);
      if (columns > 1) RaiseIn("More than 1 column for sub-select  specified");
      if (columns < 1)
        RaiseIn("Invalid column name '" + node->ColumnName + "' or table correlation name '" +
                node->TableName + "' specified");
      break;
    }
    case ekFunction: CheckFunction(*node, depth); break;
    case ekPredicate: CheckPredicate(*node, depth); break;
    default: break;
  }
}

// NOT takes a boolean and yields one; a sign takes over the operand's type unchanged. The signs
// accept an untyped operand, NOT does not. An unsigned ftWord may carry a plus but not a minus.
void TChecker::CheckUnary(TExpToken& node, int depth) {
  Check(&node, node.Left, true, depth + 1);
  TExpToken& operand = *node.Left;
  const std::uint8_t t = operand.DataType;
  bool allowed = false;
  if (node.Operator == eoNot) {
    allowed = t == ftBoolean;
  } else if (node.Operator == eoNegate || node.Operator == eoPlus) {
    allowed = t == ftUnknown || t == ftDate || t == ftSmallInt || t == ftInteger || t == ftFloat ||
              t == ftBCD || t == ftTime || t == ftTimestamp || t == ftLargeInt ||
              (node.Operator == eoPlus && t == ftWord);
  }
  if (!allowed)
    RaiseIn("Type mismatch between '" + node.Text + "' operator and '" + operand.Text + "'");
  if (node.Operator == eoNot) {
    node.DataType = ftBoolean;
    node.SubType = fstNone;
    node.Scale = 0;
    node.SetValueSize(2);
  } else {
    node.DataType = operand.DataType;
    node.SubType = operand.SubType;
    node.Scale = operand.Scale;
    node.SetValueSize(operand.ValueSize);
  }
}

}  // namespace

const char* KindWord(const TExpToken& node) {
  switch (node.Kind) {
    case ekUnary:
    case ekBinary:
    case ekPartialCompare: return "expression";
    case ekColumn: return "column";
    case ekConstant: return "constant";
    case ekFunction: return "function";
    default: return "";
  }
}

// Decides whether an operator accepts two operand types. The order matters: an untyped left
// operand is refused, while an untyped right one is accepted before the operator is even looked
// at. CheckChoice and CheckPredicate use it with eoEqual to ask whether two values are comparable.
bool BinaryPairAllowed(std::uint8_t op, std::uint8_t lt, std::uint8_t ls, std::uint8_t rt,
                       std::uint8_t rs) {
  if (lt == ftUnknown) return false;
  if (rt == ftUnknown) return true;
  const bool leftText = IsStringOrMemo(lt, ls), rightText = IsStringOrMemo(rt, rs);
  switch (op) {
    case eoEqual:
    case eoNotEqual:
    case eoGreater:
    case eoLess:
    case eoGreaterOrEqual:
    case eoLessOrEqual: {
      // Booleans and byte values can be tested for equality only; ftBoolean < ftBoolean is
      // refused.
      const bool ordering = op != eoEqual && op != eoNotEqual;
      if (leftText) return rightText;
      if (lt == ftBlob) return false;  // only against an untyped operand
      if (lt == ftDate || lt == ftTimestamp) return rt == ftDate || rt == ftTimestamp;
      if (lt == ftTime) return rt == ftTime;
      if (lt == ftBoolean) return !ordering && rt == ftBoolean;
      if (lt == ftBytes) return !ordering && rt == ftBytes;
      if (IsNumericType(lt)) return IsNumericType(rt);
      return false;
    }
    case eoAnd:
    case eoOr: return lt == ftBoolean && rt == ftBoolean;
    case eoAdd:
      if (leftText) return rightText;
      if (IsDateTimeType(lt)) return IsIntegerType(rt);
      // An integer may stand left of a date, so 1 + date works like date + 1. A float or BCD value
      // may not, as the next test requires a numeric right side.
      if (IsIntegerType(lt)) return IsNumericType(rt) || IsDateTimeType(rt);
      if (lt == ftFloat || lt == ftBCD) return IsNumericType(rt);
      return false;
    case eoSubtract:
      // Subtraction has no mirrored form: date - 1 is allowed and 1 - date is not. A date can be
      // taken from a timestamp, but a timestamp cannot be taken from a date.
      if (lt == ftDate) return rt == ftDate || IsIntegerType(rt);
      if (IsNumericType(lt)) return IsNumericType(rt);
      if (lt == ftTime) return IsIntegerType(rt) || rt == ftTime;
      if (lt == ftTimestamp) return IsIntegerType(rt) || IsDateTimeType(rt);
      return false;
    case eoMultiply:
    case eoDivide: return IsNumericType(lt) && IsNumericType(rt);
    default: return false;
  }
}

namespace {

// Type of + - * over two numeric operands.
std::uint8_t NumericResult(std::uint8_t lt, std::uint8_t rt) {
  // Tested from the strongest type down: float wins over BCD, BCD over large integer. Smaller
  // integers are widened, so ftSmallInt + ftSmallInt gives ftInteger.
  if (lt == ftFloat || rt == ftFloat) return ftFloat;
  if (lt == ftBCD || rt == ftBCD) return ftBCD;
  if (lt == ftLargeInt || rt == ftLargeInt) return ftLargeInt;
  return ftInteger;
}

// Expects a pair that BinaryPairAllowed has accepted and does not test it again. Differences
// change the type: date - date is ftInteger, timestamp - timestamp is ftFloat, and date - integer
// stays ftDate.
std::uint8_t ArithmeticResult(std::uint8_t op, std::uint8_t lt, std::uint8_t ls, std::uint8_t rt,
                              std::uint8_t rs) {
  if (rt == ftUnknown) return IsIntegerLike(lt) ? static_cast<std::uint8_t>(ftInteger) : lt;
  switch (op) {
    case eoAdd:
      if (IsStringOrMemo(lt, ls)) return IsMemo(lt, ls) || IsMemo(rt, rs) ? ftBlob : ftString;
      if (IsDateTimeType(lt)) return lt;
      if (IsDateTimeType(rt)) return rt;
      return NumericResult(lt, rt);
    case eoSubtract:
      if (lt == ftDate) return rt == ftDate ? ftInteger : ftDate;
      if (lt == ftTime) return rt == ftTime ? ftInteger : ftTime;
      if (lt == ftTimestamp) {
        if (rt == ftDate || rt == ftTime) return ftInteger;
        if (rt == ftTimestamp) return ftFloat;
        return ftTimestamp;
      }
      return NumericResult(lt, rt);
    case eoMultiply: return NumericResult(lt, rt);
    case eoDivide:
      if (lt == ftFloat || rt == ftFloat) return ftFloat;
      if (lt == ftBCD || rt == ftBCD) return ftBCD;
      // Division of two integers gives a float, so 7 / 2 is typed ftFloat and not ftInteger.
      return ftFloat;
    default: return ftBoolean;
  }
}

// The size argument matters only for types without a fixed size, such as strings; for the others
// FixedValueSize wins. The value bytes are not converted, only described anew.
void SetType(TExpToken& node, std::uint8_t type, std::uint8_t subType, std::int32_t size,
             std::uint8_t scale) {
  node.DataType = type;
  node.SubType = subType;
  node.Scale = scale;
  std::int32_t fixed = FixedValueSize(type);
  node.SetValueSize(fixed > 0 ? fixed : size);
}

// Undoes TryStringAsColumn. It restores only the description of the literal and relies on the text
// still being in the value buffer.
void TurnBackIntoString(TExpToken& column) {
  column.Kind = ekConstant;
  column.DataType = column.OriginalType;
  column.SubType = column.OriginalSubType;
  column.Scale = column.OriginalScale;
  column.SetValueSize(static_cast<std::int32_t>(column.OriginalSize));
  column.ColumnName.clear();
  column.TableName.clear();
  column.FieldNo = 0;
  column.SourceField = nullptr;
  column.FromString = 0;
}

// A function counts as a column operand only if a column occurs somewhere in it, so UPPER over a
// plain constant is not one.
bool IsColumnOperand(const TExpToken& node) {
  return node.Kind == ekColumn || (node.Kind == ekFunction && ReferencesColumn(&node));
}

// Gives a string constant the type of the date, time or timestamp it is used with, and converts
// its text to that type's stored form. A NULL constant just takes the type over a zeroed buffer. A
// string side that is not a constant, such as a string column, ends in the error.
void TChecker::ReadStringBeside(TExpToken& stringSide, const TExpToken& dateSide) {
  const std::string text = stringSide.Text;
  bool read = stringSide.Kind == ekConstant;
  if (read && stringSide.IsNull) {
    SetType(stringSide, dateSide.DataType, dateSide.SubType, dateSide.ValueSize, dateSide.Scale);
    std::fill(stringSide.Value.begin(), stringSide.Value.end(), 0);
    return;
  }
  if (read) {
    // An owned copy is needed: StringValue is a view into the same buffer that is cleared on the
    // next line and then receives the converted value.
    std::string value(stringSide.StringValue());
    std::fill(stringSide.Value.begin(), stringSide.Value.end(), 0);
    read = ReadValueText(value, dateSide.DataType, stringSide.Value.data());
  }
  if (!read)
    RaiseIn("Date, time, or timestamp expression expected, instead found '" + text + "'");
  SetType(stringSide, dateSide.DataType, dateSide.SubType, dateSide.ValueSize, dateSide.Scale);
}

// Checks both operands, settles how string literals are to be read, and only then tests the pair
// and derives the result type. The type variables are read after the two adjustments because both
// can change an operand's DataType.
void TChecker::CheckBinary(TExpToken& node, int depth) {
  Check(&node, node.Left, true, depth + 1);
  Check(&node, node.Right, true, depth + 1);
  TExpToken* left = node.Left;
  TExpToken* right = node.Right;
  const std::uint8_t op = node.Operator;

  if (IsColumnOperand(*left) && IsColumnOperand(*right) && (IsComparison(op) || op == eoAdd) &&
      !node.JoinAnalysed) {
    // With columns on both sides, a quoted name was probably meant as text: in City = 'Name',
    // where Name is also a column, the right side becomes the string 'Name' again. The right side
    // is preferred, the left is tried if the right has no such column first, and at most one
    // column is turned back.
    TExpToken* column = FirstColumn(right);
    if (column == nullptr || !column->FromString) column = FirstColumn(left);
    if (column != nullptr && column->FromString) TurnBackIntoString(*column);
  }
  // One constant is enough to get here, and it may be the date side. A string column compared with
  // a date constant therefore reaches ReadStringBeside and raises its error instead of the general
  // mismatch.
  if (left->Kind == ekConstant || right->Kind == ekConstant) {
    if (IsDateTimeType(left->DataType) && right->DataType == ftString) ReadStringBeside(*right, *left);
    else if (IsDateTimeType(right->DataType) && left->DataType == ftString) ReadStringBeside(*left, *right);
  }

  const std::uint8_t lt = left->DataType, ls = left->SubType, rt = right->DataType, rs = right->SubType;
  if (!BinaryPairAllowed(op, lt, ls, rt, rs))
    RaiseIn(std::string("Type mismatch between ") + KindWord(*left) + " '" + left->Text + "' and " +
            KindWord(*right) + " '" + right->Text + "'");

  if (IsComparison(op) || op == eoAnd || op == eoOr) {
    SetType(node, ftBoolean, fstNone, 2, 0);
    return;
  }
  std::uint8_t type = ArithmeticResult(op, lt, ls, rt, rs);
  std::uint8_t subType = fstNone;
  // The money subtype spreads from the left operand over a numeric right one for the arithmetic
  // operators. From the right operand it spreads only for + and *, and only if the left has no
  // subtype.
  if (op == eoAdd && (lt == ftBlob || rt == ftBlob)) subType = fstMemo;
  else if (ls == fstMoney && IsNumericType(rt)) subType = fstMoney;
  else if (ls == fstNone && rs == fstMoney && (op == eoAdd || op == eoMultiply)) subType = fstMoney;
  std::int32_t size = 0;
  // String sizes include the terminator, so one is dropped: 'abc' (4) + 'de' (3) gives 4 + 3 - 1 =
  // 6, five characters and a zero. The max keeps an untyped right side of size 0 from shrinking
  // the result.
  if (type == ftString) size = left->ValueSize + std::max(right->ValueSize, 1) - 1;
  else if (type == ftBlob) size = left->ValueSize;
  // Only BCD carries a scale, the larger of the two: scales 2 and 4 give 4.
  std::uint8_t scale = type == ftBCD ? std::max(left->Scale, right->Scale) : 0;
  SetType(node, type, subType, size, scale);
}

// Turns a boolean value standing alone, or under NOT, AND or OR, into a comparison, so Active
// becomes Active = True. The node itself becomes the = and its old content moves to a new left
// operand, so the parent's link and references held by callers stay valid. Callers run it last,
// since afterwards the node is no longer the column or function they were checking.
void TChecker::RewriteAsTrueComparison(TExpToken& node) {
  if (!RewriteBooleans || node.DataType != ftBoolean) return;
  const TExpToken* parent = node.Parent;
  // A node without a parent is the root and counts as logical. Under = it is left alone, which
  // also means that checking an already rewritten tree does not wrap the operand again.
  bool logical = parent == nullptr ||
                 ((parent->Kind == ekUnary || parent->Kind == ekBinary) &&
                  (parent->Operator == eoNot || parent->Operator == eoAnd || parent->Operator == eoOr));
  if (!logical) return;
  std::unique_ptr<TExpToken, TTreeReleaser> operand(NewToken());
  std::unique_ptr<TExpToken, TTreeReleaser> truth(NewToken());
  // Assign copies the child links, so the children now have two apparent owners. They get the new
  // operand as parent, and the node gives up its own links below.
  operand->Assign(node);
  operand->Parent = &node;
  for (TExpToken* argument : operand->Arguments)
    if (argument != nullptr) argument->Parent = operand.get();
  if (operand->Left != nullptr) operand->Left->Parent = operand.get();
  if (operand->Right != nullptr) operand->Right->Parent = operand.get();
  truth->Kind = ekConstant;
  truth->Text = "True";
  truth->DataType = ftBoolean;
  // Booleans are stored in two bytes, matching the size of 2 given to boolean results throughout
  // this checker.
  truth->StoreValue<std::uint16_t>(1);
  truth->Parent = &node;

  node.Arguments.clear();
  node.Kind = ekBinary;
  node.Operator = eoEqual;
  node.Text = "=";
  node.ColumnName.clear();
  node.TableName.clear();
  node.FieldNo = 0;
  node.SourceField = nullptr;
  node.FromString = 0;
  node.IsNull = 0;
  node.Left = operand.release();
  node.Right = truth.release();
  SetType(node, ftBoolean, fstNone, 2, 0);
}

void TChecker::CheckColumn(TExpToken& node) {
  // The star, as in COUNT(*), names no single column and is accepted without a lookup or a type.
  if (node.ColumnName == "*") return;
  if (Resolver == nullptr) return;
  // A column made from a string was resolved in TryStringAsColumn and is not looked up again.
  if (!node.FromString && !Resolver->ResolveColumn(node))
    RaiseIn("Invalid column name '" + node.ColumnName + "' or table correlation name '" +
            node.TableName + "' specified");
  RewriteAsTrueComparison(node);
}

// Changes ASCII letters only, as 'a' (97) - 32 = 'A' (65); other bytes pass unchanged. The result
// is used in messages, not for finding the function.
std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return result;
}

// Chooses by operator code, not by name. Each branch checks its arguments before reading their
// types and sets the result type at the end. Arguments checked with lookup false stay literal text
// even if a column has that name, as with the search string of POS.
void TChecker::CheckFunction(TExpToken& node, int depth) {
  const std::uint8_t op = node.Operator;
  const std::string name = Upper(node.Text);
  // A memo value makes the result of a string function a memo.
  auto takeStringResult = [&](const TExpToken& value) {
    SetType(node, value.DataType, IsMemo(value.DataType, value.SubType) ? fstMemo : fstNone,
            value.ValueSize, 0);
  };
  switch (op) {
    case efSum:
    case efRunSum:
    case efMin:
    case efMax:
    case efAvg: {
      CheckArg(node, 0, true, depth);
      TExpToken& argument = Arg(node, 0);
      if (!IsAggregable(argument.DataType))
        RaiseIn(name + " aggregate function must contain a numeric, date, time, or timestamp expression");
      // The aggregate keeps the type of its argument, so AVG over an ftInteger column is typed
      // ftInteger too.
      SetType(node, argument.DataType, argument.SubType, argument.ValueSize, argument.Scale);
      return;
    }
    case efCount:
      CheckArg(node, 0, true, depth);
      SetType(node, ftInteger, fstNone, 4, 0);
      return;
    case efUpper:
    case efLower:
    case efLength: {
      CheckArg(node, 0, true, depth);
      TExpToken& argument = Arg(node, 0);
      if (!IsStringOrMemo(argument.DataType, argument.SubType))
        RaiseIn("Type mismatch between " + name + " function and function argument");
      if (op == efLength) SetType(node, ftInteger, fstNone, 4, 0);
      else takeStringResult(argument);
      return;
    }
    case efSubstring: {
      CheckArg(node, 0, true, depth);
      TExpToken& value = Arg(node, 0);
      if (!IsStringOrMemo(value.DataType, value.SubType))
        RaiseIn("Expression argument of SUBSTRING function must be a string or memo");
      CheckArg(node, 1, false, depth);
      // Must be exactly ftInteger; a smaller or larger integer type is refused here, as it is for
      // the FOR length below.
      if (Arg(node, 1).DataType != ftInteger)
        RaiseIn("FROM argument of SUBSTRING function must be an integer value");
      if (node.Argument(2) != nullptr) {
        CheckArg(node, 2, false, depth);
        if (Arg(node, 2).DataType != ftInteger)
          RaiseIn("FOR argument of SUBSTRING function must be an integer value");
      }
      takeStringResult(value);
      return;
    }
    case efReplace: {
      CheckArg(node, 0, false, depth);
      CheckArg(node, 1, false, depth);
      // The searched value is argument 2, after the search and replacement strings, and is the
      // only one of the three that may be a quoted column name.
      CheckArg(node, 2, true, depth);
      TExpToken& value = Arg(node, 2);
      if (!IsStringOrMemo(value.DataType, value.SubType))
        RaiseIn("IN argument of REPLACE function must be a string or memo");
      if (Arg(node, 0).DataType != ftString)
        RaiseIn("Type mismatch between REPLACE function and search string argument");
      if (Arg(node, 1).DataType != ftString)
        RaiseIn("Type mismatch between REPLACE function and replacement string argument");
      takeStringResult(value);
      return;
    }
    case efPos:
    case efOccurs: {
      CheckArg(node, 0, false, depth);
      CheckArg(node, 1, true, depth);
      TExpToken& value = Arg(node, 1);
      if (!IsStringOrMemo(value.DataType, value.SubType))
        RaiseIn("Type mismatch between " + name + " function and IN argument");
      if (Arg(node, 0).DataType != ftString)
        RaiseIn("Type mismatch between " + name + " function and search string argument");
      SetType(node, ftInteger, fstNone, 4, 0);
      return;
    }
    case efTrimLeading:
    case efTrimTrailing:
    case efTrimBoth: {
      CheckArg(node, 0, true, depth);
      CheckArg(node, 1, true, depth);
      TExpToken& value = Arg(node, 1);
      if (!IsStringOrMemo(value.DataType, value.SubType))
        RaiseIn("FROM argument of TRIM function must be a string or memo");
      TExpToken& trim = Arg(node, 0);
      // The character must be known when the tree is checked, so a placeholder is refused, as are
      // an empty string and one of two or more bytes.
      if (trim.Kind != ekConstant || trim.DataType != ftString || trim.IsParameter ||
          trim.StringValue().size() != 1)
        RaiseIn("Trim character argument of TRIM function must be a single character constant");
      takeStringResult(value);
      return;
    }
    case efCast: CheckCast(node, depth); return;
    case efIf: {
      CheckArg(node, 0, true, depth);
      if (Arg(node, 0).DataType != ftBoolean)
        RaiseIn("First expression argument of IF function must be a boolean type");
      CheckChoice(node, 1, "IF", depth);
      return;
    }
    case efIfNull:
      CheckArg(node, 0, true, depth);
      CheckChoice(node, 1, "IFNULL", depth);
      return;
    case efCoalesce: CheckChoice(node, 0, "COALESCE", depth); return;
    case efAbs: {
      CheckArg(node, 0, true, depth);
      TExpToken& argument = Arg(node, 0);
      if (!IsNumericType(argument.DataType))
        RaiseIn("Expression argument of ABS function must be an integer, floating-point, or BCD type");
      SetType(node, argument.DataType, argument.SubType, argument.ValueSize, argument.Scale);
      return;
    }
    case efRound: {
      CheckArg(node, 0, true, depth);
      TExpToken& value = Arg(node, 0);
      if (value.DataType != ftFloat && value.DataType != ftBCD)
        RaiseIn("Expression argument of ROUND function must be a floating-point or BCD type");
      if (TExpToken* places = node.Argument(1)) {
        // Linked by hand because the decimal places do not pass through Check, which would
        // otherwise set the parent.
        places->Parent = &node;
        if (!IsIntegerConstant(places))
          RaiseIn("Decimal places argument of ROUND function must be an integer constant");
        std::int32_t count = places->LoadValue<std::int32_t>();
        if (count < 0 || count > 32)
          RaiseIn("Decimal places argument of ROUND function must be an integer constant between 0 and 32");
      }
      SetType(node, value.DataType, value.SubType, value.ValueSize, value.Scale);
      return;
    }
    case efTextSearch:
    case efTextOccurs: CheckTextSearch(node, name.c_str(), depth); return;
    case efLastAutoInc:
    case efIdentCurrent: CheckAutoInc(node, name.c_str()); return;
    default:
      // Relies on the EXTRACT codes being consecutive, 55 to 63. The part is not matched against
      // the source type: any date, time or timestamp value is accepted for each part.
      if (op >= efExtractYear && op <= efExtractSecond) {
        CheckArg(node, 0, true, depth);
        if (!IsDateTimeType(Arg(node, 0).DataType))
          RaiseIn("FROM argument of EXTRACT function must be a date, time, or timestamp");
        SetType(node, ftInteger, fstNone, 4, 0);
        return;
      }
      RaiseIn("Unknown or unexpected function '" + node.Text + "' found");
  }
}

// On entry the node's DataType already holds the target type, so it is read before SetType writes
// the result. Arguments 1 and 2 are the optional numbers in the type, and what they mean depends
// on the target.
void TChecker::CheckCast(TExpToken& node, int depth) {
  CheckArg(node, 0, true, depth);
  TExpToken& value = Arg(node, 0);
  const std::uint8_t target = node.DataType;
  // A NULL constant has no source type worth testing and may be cast to any target.
  if (!IsNullConstant(value) && !CastSourceAllowed(target, value.DataType))
    RaiseIn(std::string("Type mismatch between ") + KindWord(value) + " '" + value.Text +
            "' and AS argument");
  TExpToken* first = node.Argument(1);
  TExpToken* second = node.Argument(2);
  if (first != nullptr) first->Parent = &node;
  if (second != nullptr) second->Parent = &node;
  std::int32_t size = value.ValueSize;
  std::uint8_t scale = 0;
  switch (target) {
    case ftString:
    case ftBytes:
      if (first != nullptr) {
        if (!IsIntegerConstant(first)) RaiseIn("Length argument must be an integer");
        std::int32_t length = first->LoadValue<std::int32_t>();
        if (length < 1 || length > 250)
          RaiseIn("Length argument must be an integer greater than 0 and less than or equal to 250");
        // A string needs one byte more for its terminator: length 20 gives size 21, while 20 bytes
        // give size 20.
        size = target == ftString ? length + 1 : length;
      }
      break;
    case ftBCD:
      // The scale is read only if both numbers are present, and the first is not checked. With
      // fewer the scale stays 0.
      if (first != nullptr && second != nullptr) {
        if (!IsIntegerConstant(second)) RaiseIn("Scale argument must be an integer");
        std::int32_t places = second->LoadValue<std::int32_t>();
        if (places < 0 || places > 4)
          Raise("Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD data type " + Context);
        scale = static_cast<std::uint8_t>(places);
      }
      break;
    case ftBlob:
      // One number given means both are required, as IsIntegerConstant answers false for an absent
      // one.
      if (first != nullptr || second != nullptr) {
        if (!IsIntegerConstant(first)) RaiseIn("First BLOB type argument must be an integer");
        if (!IsIntegerConstant(second)) RaiseIn("BLOB type argument must be an integer");
        std::int32_t kind = second->LoadValue<std::int32_t>();
        if (kind != 1 && kind != 2 && kind != 3 && kind != 5 && kind != 7)
          RaiseIn("BLOB type argument must be an integer with a value of 1,2,3,5, or 7");
        // The accepted numbers map to subtypes by a fixed offset: 1 becomes 22 and 7 becomes 28.
        // The enumeration behind SubType has to keep this spacing.
        node.SubType = static_cast<std::uint8_t>(21 + kind);
      }
      break;
    default: break;
  }
  SetType(node, target, node.SubType, size, scale);
  RewriteAsTrueComparison(node);
}

// Shared by IF, IFNULL and COALESCE. The parameter first is the index of the first value that can
// become the result: 1 for IF and IFNULL, whose argument 0 is the tested expression, and 0 for
// COALESCE.
void TChecker::CheckChoice(TExpToken& node, std::size_t first, const char* name, int depth) {
  // String constants in COALESCE stay text, while in IF and IFNULL they may name columns.
  const bool lookup = node.Operator != efCoalesce;
  if (node.Arguments.size() <= first) RaiseIn(std::string("Type mismatch between ") + name + " expression arguments");
  bool anyValue = false, anyBlob = false;
  for (std::size_t i = first; i < node.Arguments.size(); ++i) {
    CheckArg(node, i, lookup, depth);
    const TExpToken& value = Arg(node, i);
    anyValue |= !IsNullConstant(value);
    anyBlob |= value.DataType == ftBlob;
  }
  if (!anyValue)
    Raise(std::string("At least one of the ") + name + " expression arguments in " + Context +
          " must be a non-NULL value");
  // Compares neighbours only. The left one of a pair must have a type, as BinaryPairAllowed
  // refuses an untyped left operand, whereas the last value may be untyped.
  for (std::size_t i = first; i + 1 < node.Arguments.size(); ++i) {
    const TExpToken& a = Arg(node, i);
    const TExpToken& b = Arg(node, i + 1);
    if (!BinaryPairAllowed(eoEqual, a.DataType, a.SubType, b.DataType, b.SubType))
      RaiseIn(std::string("Type mismatch between ") + name + " expression arguments");
  }
  const TExpToken& head = Arg(node, first);
  std::int32_t size = head.ValueSize;
  std::uint8_t scale = head.Scale;
  for (std::size_t i = first; i < node.Arguments.size(); ++i) {
    const TExpToken& value = Arg(node, i);
    // The result has to hold the longest value: 'no' (3) and 'maybe' (6) give 6. If one of the
    // values is a blob, the size of the first value is kept instead.
    if (!anyBlob) size = std::max(size, value.ValueSize);
    scale = std::max(scale, value.Scale);
  }
  // The first value alone decides type and subtype, so the order of the arguments affects the
  // result.
  SetType(node, head.DataType, head.SubType, size, head.DataType == ftBCD ? scale : 0);
  RewriteAsTrueComparison(node);
}

// The search text is checked without a lookup, so it stays a literal even if it equals a column
// name. The second argument allows the lookup, so a quoted column name is accepted, but an
// expression over a column is not.
void TChecker::CheckTextSearch(TExpToken& node, const char* name, int depth) {
  CheckArg(node, 0, false, depth);
  TExpToken& search = Arg(node, 0);
  if (search.DataType != ftString)
    RaiseIn(std::string("Type mismatch between ") + name + " function and search text function argument");
  if (search.Kind != ekConstant || search.IsParameter)
    RaiseIn(std::string(name) + " search text function argument must be a string constant");
  CheckArg(node, 1, true, depth);
  TExpToken& column = Arg(node, 1);
  if (column.Kind != ekColumn || column.ColumnName == "*")
    RaiseIn(std::string(name) + " function column argument must be a valid column name");
  if (!IsStringOrMemo(column.DataType, column.SubType))
    RaiseIn(std::string("Type mismatch between ") + name + " function and column function argument");
  // The search yields a boolean and may be wrapped into a comparison with True; the occurrence
  // count yields an integer and is left as it is.
  if (node.Operator == efTextSearch) {
    SetType(node, ftBoolean, fstNone, 2, 0);
    RewriteAsTrueComparison(node);
  } else {
    SetType(node, ftInteger, fstNone, 4, 0);
  }
}

// The table name bypasses Check on purpose of staying a plain string: with a lookup it could turn
// into a column of the same name. Its parent link is therefore set here.
void TChecker::CheckAutoInc(TExpToken& node, const char* name) {
  TExpToken& table = Arg(node, 0);
  table.Parent = &node;
  if (table.Kind != ekConstant || table.IsParameter)
    RaiseIn(std::string(name) + " table name function argument must be a string constant");
  if (table.DataType != ftString)
    RaiseIn(std::string("Type mismatch between ") + name + " function and table name function argument");
  SetType(node, ftInteger, fstNone, 4, 0);
  // Called after the node has its type, so the resolver receives a finished node. The name is
  // passed as an owned string because StringValue is only a view.
  if (Resolver != nullptr) Resolver->OpenAutoIncTable(node, std::string(table.StringValue()));
}

// Argument 0 is the tested value and the one place where a quoted column name is looked up;
// patterns and list values stay text. The result is boolean whatever the operands are.
void TChecker::CheckPredicate(TExpToken& node, int depth) {
  const std::uint8_t op = node.Operator;
  const std::string name = Upper(node.Text);
  CheckArg(node, 0, true, depth);
  TExpToken& tested = Arg(node, 0);
  auto mismatch = [&](const TExpToken& argument) {
    RaiseIn("Type mismatch between " + name + " operator and expression '" + argument.Text + "'");
  };
  if (op == epLike || op == epNotLike) {
    if (!IsStringOrMemo(tested.DataType, tested.SubType)) mismatch(tested);
    CheckArg(node, 1, false, depth);
    TExpToken& pattern = Arg(node, 1);
    // An untyped pattern, which has no type to compare yet, is let through.
    if (pattern.DataType != ftString && pattern.DataType != ftUnknown) mismatch(pattern);
  } else if (op == epInSelect || op == epNotInSelect) {
    // Check hands a sub-select to the resolver, so its column type is known before it is compared
    // with the tested value.
    CheckArg(node, 1, false, depth);
    TExpToken& column = Arg(node, 1);
    if (!BinaryPairAllowed(eoEqual, tested.DataType, tested.SubType, column.DataType, column.SubType))
      mismatch(column);
  } else {
    if (node.Arguments.size() < 2) mismatch(tested);
    for (std::size_t i = 1; i < node.Arguments.size(); ++i) {
      CheckArg(node, i, false, depth);
      TExpToken& value = Arg(node, i);
      // Done for each value before the pair test, since a date and a string would not pass it.
      // Strings listed beside a date column are thereby stored as dates.
      if (IsDateTimeType(tested.DataType) && value.DataType == ftString) ReadStringBeside(value, tested);
      if (!BinaryPairAllowed(eoEqual, tested.DataType, tested.SubType, value.DataType, value.SubType))
        mismatch(value);
    }
  }
  SetType(node, ftBoolean, fstNone, 2, 0);
}

}  // namespace

// Builds a checker for this one call and starts at the given parent; a null parent makes the node
// a root for the boolean rewrite. If an error is raised, types, links and rewrites made so far
// remain in the tree.
void CheckExpression(TEngineErrorCode code, const std::string& databaseName,
                     const std::string& tableName, bool stringsAsColumns, bool rewriteBooleans,
                     TColumnResolver* resolver, TExpToken* parent, TExpToken* node,
                     const std::string& context) {
  TChecker checker{code, databaseName, tableName, stringsAsColumns, rewriteBooleans, resolver, context};
  checker.Check(parent, node);
}

// Runs the check with string lookup and boolean rewriting on, so a filter consisting of a boolean
// column alone becomes a comparison with True and is accepted.
void CheckFilterExpression(const std::string& databaseName, const std::string& tableName,
                           TColumnResolver* resolver, TExpToken* node) {
  static const std::string context = "filter expression";
  CheckExpression(KORVEL_INVALIDFILTER, databaseName, tableName, true, true, resolver, nullptr,
                  node, context);
  // The node can be read without a null test because Check raises an error for a missing
  // expression. The pointer is still the root, as the rewrite changes the node in place. A filter
  // such as a lone number passes the walk and is stopped here.
  if (node->DataType != ftBoolean)
    RaiseEngineError(KORVEL_INVALIDFILTER, {}, {}, databaseName, tableName, {}, {},
                     "filter expression must be a boolean expression");
}

}  // namespace korvel::sql
