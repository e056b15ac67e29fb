/*
 * Turns a type-checked expression tree into a value for one record. CompileExpression first makes
 * a private copy of the tree in which constant parts are computed ahead and prefix patterns become
 * partial comparisons; EvaluateExpression and EvaluateCondition then walk that copy through Eval,
 * which dispatches on the node kind. Operands are computed into scratch nodes stacked per thread,
 * while column values, sub-select membership and text searches come from the TColumnFetcher passed
 * in. Folding runs the same evaluator with no record, so a constant gets the result it would have
 * had at run time.
 */
#include "engine/expressions/expression_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_functions.h"
#include "engine/expressions/expression_tree.h"
#include "engine/values/value_conversion.h"
#include "platform/core/date_time.h"

namespace korvel::sql {
namespace {

// Copies from views that may be empty, whose data pointer may then be null.
void CopyBytes(void* to, const void* from, std::size_t count) {
  if (count != 0) std::memmove(to, from, count);
}

using index::TLocaleCollation;

// Kept as a double so that a day count times this value is worked in floating point; in 32-bit
// integers the product would overflow from day 25 on.
constexpr double MsPerDay = static_cast<double>(platform::MSecsPerDay);

// Nodes that operands are computed into, kept per thread so that evaluation does not go to
// the pool (and its lock) for every operand. Nested evaluations simply stack further.
struct TScratchStack {
  // Held by pointer so that growing the vector leaves the nodes in place: outer evaluations still
  // hold references to lower entries when a nested one adds a new entry.
  std::vector<std::unique_ptr<TExpToken>> Nodes;
  std::size_t Top = 0;
};
thread_local TScratchStack Scratch;

// Borrows the next scratch node for the life of a C++ scope. The destructor only lowers Top, so
// scratches must end in the reverse order of their creation, which holds for locals. A result that
// refers to a scratch must be copied out before the scope closes, because the next user overwrites
// the node.
class TScratch {
public:
  explicit TScratch(TScratchStack& stack) : Stack_(stack) {
    if (stack.Top == stack.Nodes.size()) stack.Nodes.push_back(std::make_unique<TExpToken>());
    Node_ = stack.Nodes[stack.Top++].get();
  }
  // A template because TContext is defined only further down; the body is resolved when the
  // constructor is used.
  template <typename TContextLike>
  explicit TScratch(TContextLike& context) : TScratch(*context.Stack) {}
  ~TScratch() { --Stack_.Top; }
  // A copy would lower Top twice for one node taken.
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  TExpToken& operator*() const { return *Node_; }

private:
  TScratchStack& Stack_;
  TExpToken* Node_;
};

// Remembers the last collation per thread and goes to the list only when the language or sort
// changes. The kept pointer relies on the list's collations staying where they are.
const TLocaleCollation& LocaleOf(TLanguageId language, TSortId sort) {
  // The list takes a lock per lookup; a filter asks for the same locale every record.
  thread_local const TLocaleCollation* last = nullptr;
  if (last == nullptr || last->LanguageId() != language || last->SortId() != sort)
    last = &index::TLanguageCharMapsList::Get(language, sort);
  return *last;
}

// What stays the same during one evaluation. It is built on the stack by the public entry points
// and passed by reference through the recursion.
struct TContext {
  // Null while constants are folded.
  const std::uint8_t* Record;
  // May be null. Then string literals typed as columns give back their text, other columns raise
  // an error, and questions to the table answer false or 0.
  TColumnFetcher* Owner;
  TSortId Sort;
  TLanguageId Language;
  // The collation for Language and Sort, resolved once so that string comparisons in the tree need
  // no lookup of their own.
  const TLocaleCollation* Locale;
  TScratchStack* Stack = &Scratch;  // the thread's, looked up once per evaluation
};

// Reads the raw bytes as T without converting, so T must be the storage type of the node's
// DataType: int32 for dates and times, double for floats and timestamps, uint16 for booleans.
template <typename T>
T Load(const TExpToken& node) {
  return node.LoadValue<T>();
}
// Writes only the bytes. Type, size and NULL flag must already be set, usually by Begin, and T
// follows from the argument, so a cast at the call decides how many bytes are written.
template <typename T>
void Put(TExpToken& node, T value) {
  std::memcpy(node.Value.data(), &value, sizeof(T));
}

// The view points into the node's own buffer and lasts only while that node is unchanged. A NULL
// reads as empty text, so callers that must tell the two apart look at IsNull first.
std::string_view Str(const TExpToken& node) {
  if (node.IsNull) return {};
  return node.StringValue();
}

// Gives `out` the node's type and an empty, non-NULL value of its size.
void Begin(TExpToken& out, const TExpToken& node) {
  out.Kind = ekConstant;
  out.DataType = node.DataType;
  out.SubType = node.SubType;
  out.Scale = node.Scale;
  out.IsNull = 0;
  out.SetValueSize(node.ValueSize);
  // Clears at least 8 bytes even for smaller types, so no remains of an earlier scratch value show
  // up when a wider number is read.
  std::memset(out.Value.data(), 0, static_cast<std::size_t>(std::max(out.ValueSize, 8)));
}

void SetNull(TExpToken& out) {
  out.IsNull = 1;
  std::memset(out.Value.data(), 0, static_cast<std::size_t>(std::max(out.ValueSize, 8)));
}

// Copies type and value but not children, text or parent. Copying a node to itself does nothing,
// which lets callers pass on whatever Eval returned without checking whether it is already `out`.
void CopyValue(TExpToken& out, const TExpToken& value) {
  if (&out == &value) return;
  out.Kind = ekConstant;
  out.DataType = value.DataType;
  out.SubType = value.SubType;
  out.Scale = value.Scale;
  out.IsNull = value.IsNull;
  out.SetValueSize(value.ValueSize);
  std::memcpy(out.Value.data(), value.Value.data(), static_cast<std::size_t>(value.ValueSize));
}

// The size counts the terminator, so \"abc\" gives a ValueSize of 4. The text must not lie in the
// buffer of `out`, because that buffer is resized before the bytes are copied. The data type is
// left as Begin set it.
void SetString(TExpToken& out, std::string_view text) {
  out.SetValueSize(static_cast<std::int32_t>(text.size() + 1));
  CopyBytes(out.Value.data(), text.data(), text.size());
  out.Value[text.size()] = 0;
  out.IsNull = 0;
}

// A string function result: empty means NULL.
void SetStringOrNull(TExpToken& out, std::string_view text) {
  SetString(out, text);
  if (text.empty()) out.IsNull = 1;
}

// A NULL reads as false whatever its bytes hold: a node copied from a NULL keeps the bytes it
// held before.
bool Truth(const TExpToken& value) { return !value.IsNull && Load<std::uint16_t>(value) != 0; }

// Booleans take two bytes, the width that Truth reads back.
void SetBoolean(TExpToken& out, bool value) {
  out.Kind = ekConstant;
  out.DataType = ftBoolean;
  out.SubType = fstNone;
  out.Scale = 0;
  out.IsNull = 0;
  out.SetValueSize(2);
  Put<std::uint16_t>(out, value ? 1 : 0);
}

// Brings the three date types to milliseconds so that they can be compared with each other. A date
// counts as its midnight, and a time is placed on the day DateDelta. Other types give 0.
double TimestampOf(const TExpToken& value) {
  switch (value.DataType) {
    case ftDate: return Load<std::int32_t>(value) * MsPerDay;
    case ftTime: return platform::DateDelta * MsPerDay + Load<std::int32_t>(value);
    case ftTimestamp: return Load<double>(value);
    default: return 0;
  }
}

// Needs only operator<. Two values of which neither is smaller count as equal, and so does a NaN
// against any number.
template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A partialLength above 0 cuts both sides to that many bytes first, so \"abcd\" and \"abc\" are
// equal at length 3. A length of 0 means no cut: the whole strings are compared. A NULL is read as
// the empty string here; callers that treat NULL differently must settle it before.
int CompareStrings(const TExpToken& left, const TExpToken& right, const TLocaleCollation& locale,
                   std::int32_t partialLength, bool caseInsensitive) {
  const char* a = reinterpret_cast<const char*>(left.Value.data());
  const char* b = reinterpret_cast<const char*>(right.Value.data());
  if (left.IsNull) a = "";
  if (right.IsNull) b = "";
  std::size_t la = strnlen(a, left.Value.size()), lb = strnlen(b, right.Value.size());
  if (partialLength > 0) {
    la = std::min<std::size_t>(la, partialLength);
    lb = std::min<std::size_t>(lb, partialLength);
  }
  if (locale.Bytewise()) {
    // Over the shorter length plus the terminator (a prefix compare ends at its length).
    std::size_t n = std::min(la, lb);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t x = static_cast<std::uint8_t>(a[i]), y = static_cast<std::uint8_t>(b[i]);
      if (caseInsensitive) {
        x = locale.Upper(x);
        y = locale.Upper(y);
      }
      if (x != y) return x < y ? -1 : 1;
    }
    // With equal bytes over the common length, the shorter string comes first: \"ab\" sorts before
    // \"abc\".
    return Order(la, lb);
  }
  return locale.Compare(a, la, b, lb, caseInsensitive);
}

}  // namespace

// Returns -1, 0 or 1 for the common types. Apart from strings and booleans it does not look at
// IsNull, so callers must deal with NULL first, as CompareResult does. Pairs that no branch covers
// come out as 0, that is, equal.
int CompareValues(const TExpToken& left, const TExpToken& right, TSortId sortId, TLanguageId languageId) {
  const std::uint8_t lt = left.DataType, rt = right.DataType;
  if (IsStringOrMemo(lt, left.SubType) && IsStringOrMemo(rt, right.SubType))
    return CompareStrings(left, right, LocaleOf(languageId, sortId), 0, false);
  if (IsNumericType(lt) && IsNumericType(rt)) {
    // The wider type decides for mixed numbers: a float on either side makes both floats,
    // otherwise a BCD makes both scaled integers, and only two integer types are compared as
    // integers. Testing in another order would drop fractions.
    if (lt == ftFloat || rt == ftFloat)
      return Order(ReadFloat(lt, left.Value.data()), ReadFloat(rt, right.Value.data()));
    if (lt == ftBCD || rt == ftBCD)
      return Order(ReadScaled(lt, left.Value.data()), ReadScaled(rt, right.Value.data()));
    return Order(ReadInteger(lt, left.Value.data()), ReadInteger(rt, right.Value.data()));
  }
  // One timestamp is enough to lift the other side to milliseconds, so a date equals a timestamp
  // only at exactly midnight.
  if (lt == ftTimestamp || rt == ftTimestamp) return Order(TimestampOf(left), TimestampOf(right));
  if ((lt == ftDate && rt == ftDate) || (lt == ftTime && rt == ftTime))
    return Order(Load<std::int32_t>(left), Load<std::int32_t>(right));
  if (lt == ftBoolean && rt == ftBoolean) return Order(Truth(left), Truth(right));
  // Compared as unsigned bytes over the shorter size; when those agree, the shorter value comes
  // first.
  if (lt == ftBytes || lt == ftBlob) {
    std::size_t n = static_cast<std::size_t>(std::min(left.ValueSize, right.ValueSize));
    int c = std::memcmp(left.Value.data(), right.Value.data(), n);
    return c != 0 ? (c < 0 ? -1 : 1) : Order(left.ValueSize, right.ValueSize);
  }
  return 0;
}

namespace {

// The result is the returned reference, not `out`: a constant is returned as it stands in the tree
// and `out` stays untouched. Callers must therefore read the reference and must not write to it.
// It lives as long as both the tree and `out` are left alone.
const TExpToken& Eval(const TExpToken& node, TContext& c, TExpToken& out);

// Comparisons have two outcomes, never NULL. Two NULLs are equal, a NULL differs from any value,
// and an ordering test between a NULL and a value is false. Two NULLs take order 0, so >= and <=
// hold for them while > and < do not.
bool CompareResult(std::uint8_t op, const TExpToken& left, const TExpToken& right, TContext& c) {
  const bool strings = IsStringOrMemo(left.DataType, left.SubType) || IsStringOrMemo(right.DataType, right.SubType);
  if (op == eoEqual || op == eoNotEqual) {
    bool equal;
    if (left.IsNull || right.IsNull) equal = left.IsNull && right.IsNull;
    else equal = strings ? CompareStrings(left, right, *c.Locale, 0, false) == 0
                         : CompareValues(left, right, c.Sort, c.Language) == 0;
    return op == eoEqual ? equal : !equal;
  }
  // A NULL is not ordered against a value, whatever the type: an index that answers the same
  // comparison holds no key of a NULL among its values, and both ways must give one result.
  if (left.IsNull != right.IsNull) return false;
  int order;
  if (left.IsNull)
    order = 0;
  else if (strings)
    order = CompareStrings(left, right, *c.Locale, 0, false);
  else
    order = CompareValues(left, right, c.Sort, c.Language);
  switch (op) {
    case eoGreater: return order > 0;
    case eoLess: return order < 0;
    case eoGreaterOrEqual: return order >= 0;
    case eoLessOrEqual: return order <= 0;
    default: return false;
  }
}

// `out` is typed and zeroed from the node before the owner fills it, so the fetcher receives a
// node of the column's size that is not yet NULL.
void EvalColumn(const TExpToken& node, TContext& c, TExpToken& out) {
  Begin(out, node);
  if (c.Owner != nullptr) {
    c.Owner->FetchColumn(node, c.Record, out);
    return;
  }
  // A string literal that the type check took for a column. With nobody to fetch from, it turns
  // back into the constant it was, with its original type, size and text.
  if (node.FromString) {
    out.DataType = node.OriginalType;
    out.SubType = node.OriginalSubType;
    out.Scale = node.OriginalScale;
    out.SetValueSize(static_cast<std::int32_t>(node.OriginalSize));
    std::memcpy(out.Value.data(), node.Value.data(), node.OriginalSize);
    out.IsNull = node.IsNull;
    return;
  }
  RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, {}, {}, {},
                   "Internal error: Column '" + node.ColumnName + "' specified illegally");
}

// NOT works on Truth, so NOT of a NULL is true. The other operators pass a NULL through, and one
// that is not a negation returns its operand unchanged.
void EvalUnary(const TExpToken& node, TContext& c, TExpToken& out) {
  TScratch scratch(c);
  const TExpToken& operand = Eval(*node.Left, c, *scratch);
  Begin(out, node);
  if (node.Operator == eoNot) {
    SetBoolean(out, !Truth(operand));
    return;
  }
  if (operand.IsNull || operand.DataType == ftUnknown) {
    SetNull(out);
    return;
  }
  CopyValue(out, operand);
  if (node.Operator != eoNegate) return;
  switch (operand.DataType) {
    case ftFloat:
    case ftTimestamp: Put(out, -Load<double>(operand)); break;
    case ftBCD: WriteScaled(out.Value.data(), -ReadScaled(ftBCD, operand.Value.data()), operand.Scale); break;
    default:
      // Negated as unsigned, because negating the smallest 64-bit integer is undefined for signed
      // types; here it wraps to itself.
      WriteInteger(operand.DataType, out.Value.data(),
                   static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(ReadInteger(operand.DataType, operand.Value.data()))));
  }
}

std::int64_t Wrap(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Computes into an `out` that Begin has already typed from the node. The branches go from special
// to general: string concatenation, NULL operands, dates and times, then numbers by the node's
// result type.
void Arithmetic(const TExpToken& node, const TExpToken& l, const TExpToken& r, TExpToken& out) {
  const std::uint8_t op = node.Operator, type = node.DataType;
  const std::uint8_t lt = l.DataType, rt = r.DataType;
  if (op == eoAdd && IsStringOrMemo(lt, l.SubType)) {
    std::string_view a = Str(l), b = Str(r);
    // A fixed string gets the sum of both declared sizes less one, since each size counts a
    // terminator: sizes 11 and 6 hold 10 and 5 characters and give 16. Other text types are sized
    // by the actual text.
    std::int32_t size = type == ftString ? std::max(l.ValueSize + r.ValueSize - 1, 1)
                                         : static_cast<std::int32_t>(a.size() + b.size() + 1);
    // The buffer is first made large enough for both texts, then cut to the declared size. If the
    // texts do not fit, the last byte kept becomes the terminator.
    out.SetValueSize(std::max<std::int32_t>(size, static_cast<std::int32_t>(a.size() + b.size() + 1)));
    CopyBytes(out.Value.data(), a.data(), a.size());
    CopyBytes(out.Value.data() + a.size(), b.data(), b.size());
    out.Value[a.size() + b.size()] = 0;
    out.SetValueSize(size);
    if (size <= static_cast<std::int32_t>(a.size() + b.size())) out.Value[size - 1] = 0;
    // A concatenation keeps the node's own flag: coming out empty does not make it NULL.
    out.IsNull = node.IsNull;
    return;
  }
  if (l.IsNull || r.IsNull || lt == ftUnknown || rt == ftUnknown) {
    SetNull(out);
    return;
  }
  const std::uint8_t* lv = l.Value.data();
  const std::uint8_t* rv = r.Value.data();
  const bool subtract = op == eoSubtract;
  // Dates count in days, times in milliseconds.
  if (IsDateTimeType(lt) || IsDateTimeType(rt)) {
    if (lt == ftTimestamp && rt == ftTimestamp) {
      Put(out, Load<double>(l) - Load<double>(r));
    } else if (lt == ftTimestamp && rt == ftDate) {
      // Timestamp less date gives whole days: the timestamp is rounded down to its day number
      // before the date is taken off.
      Put(out, static_cast<std::int32_t>(std::floor(Load<double>(l) / MsPerDay)) - Load<std::int32_t>(r));
    } else if (lt == ftTimestamp && rt == ftTime) {
      double ms = Load<double>(l);
      // Only the milliseconds since midnight count here. Taking off floor(ms / day) days, rather
      // than using a remainder, keeps this part positive for timestamps below zero too.
      Put(out, static_cast<std::int32_t>(ms - std::floor(ms / MsPerDay) * MsPerDay) - Load<std::int32_t>(r));
    } else if (lt == rt) {  // date - date, time - time
      Put(out, Load<std::int32_t>(l) - Load<std::int32_t>(r));
    } else {
      // One side is a moment and the other a plain number. The number counts days for a date or
      // timestamp and milliseconds for a time, so adding 2 to a timestamp moves it by two days.
      const bool dateOnLeft = IsDateTimeType(lt);
      const TExpToken& moment = dateOnLeft ? l : r;
      std::int64_t n = ReadInteger(dateOnLeft ? rt : lt, dateOnLeft ? rv : lv);
      if (subtract) n = -n;
      if (moment.DataType == ftTimestamp) Put(out, Load<double>(moment) + static_cast<double>(n) * MsPerDay);
      else Put(out, static_cast<std::int32_t>(Load<std::int32_t>(moment) + n));
    }
    return;
  }
  switch (type) {
    case ftFloat: {
      double a = ReadFloat(lt, lv), b = ReadFloat(rt, rv), result = 0;
      switch (op) {
        case eoAdd: result = a + b; break;
        case eoSubtract: result = a - b; break;
        case eoMultiply: result = a * b; break;
        default:
          // Division by zero yields NULL rather than an error or an infinity; the BCD branch does
          // the same.
          if (b == 0) return SetNull(out);
          result = a / b;
      }
      Put(out, result);
      return;
    }
    case ftBCD: {
      // Both operands carry the scale factor. A product carries it twice and is divided once, and
      // a quotient would lose it, so the dividend is multiplied first. The 128-bit type holds
      // these intermediate values, which can exceed 64 bits.
      __int128 a = ReadScaled(lt, lv), b = ReadScaled(rt, rv), result = 0;
      switch (op) {
        case eoAdd: result = a + b; break;
        case eoSubtract: result = a - b; break;
        case eoMultiply: result = a * b / BcdScaleFactor; break;
        default:
          if (b == 0) return SetNull(out);
          result = a * BcdScaleFactor / b;
      }
      WriteScaled(out.Value.data(), static_cast<std::int64_t>(result), out.Scale);
      return;
    }
    default: {
      // Unsigned arithmetic makes an overflow wrap instead of being undefined. Whatever is neither
      // an addition nor a subtraction is multiplied here, so a division node must carry a float or
      // BCD type.
      std::uint64_t a = static_cast<std::uint64_t>(ReadInteger(lt, lv));
      std::uint64_t b = static_cast<std::uint64_t>(ReadInteger(rt, rv));
      std::uint64_t result = op == eoAdd ? a + b : op == eoSubtract ? a - b : a * b;
      WriteInteger(type, out.Value.data(), Wrap(result));
    }
  }
}

void EvalBinary(const TExpToken& node, TContext& c, TExpToken& out) {
  const std::uint8_t op = node.Operator;
  TScratch leftScratch(c), rightScratch(c);
  if (op == eoAnd || op == eoOr) {
    // The right operand is evaluated first, and the left one only when the right does not settle
    // the result. Anything that relies on the left side being evaluated before or at all would not
    // work.
    const TExpToken& right = Eval(*node.Right, c, *rightScratch);
    const bool rightTrue = Truth(right);
    if (op == eoAnd ? !rightTrue : rightTrue) {
      // The deciding operand is passed on with its NULL flag, so `x AND NULL` is a NULL boolean.
      // Truth reads that as false.
      CopyValue(out, right);
      out.DataType = ftBoolean;
      return;
    }
    const TExpToken& left = Eval(*node.Left, c, *leftScratch);
    const bool leftTrue = Truth(left);
    SetBoolean(out, op == eoAnd ? leftTrue && rightTrue : leftTrue || rightTrue);
    return;
  }
  const TExpToken& left = Eval(*node.Left, c, *leftScratch);
  const TExpToken& right = Eval(*node.Right, c, *rightScratch);
  if (op >= eoEqual && op <= eoLessOrEqual) {
    SetBoolean(out, CompareResult(op, left, right, c));
    return;
  }
  Begin(out, node);
  Arithmetic(node, left, right, out);
}

// Evaluates the comparisons that Compile rewrote from `= 'abc*'`, caseless equality and LIKE
// 'ab%'. NULLs follow the rule of CompareResult: equal only to each other.
void EvalPartial(const TExpToken& node, TContext& c, TExpToken& out) {
  TScratch leftScratch(c), rightScratch(c);
  const TExpToken& left = Eval(*node.Left, c, *leftScratch);
  const TExpToken& right = Eval(*node.Right, c, *rightScratch);
  bool equal;
  if (left.IsNull || right.IsNull) equal = left.IsNull && right.IsNull;
  else equal = CompareStrings(left, right, *c.Locale, node.PartialLength, node.CaseInsensitive != 0) == 0;
  SetBoolean(out, node.Operator == eoNotEqual ? !equal : equal);
}

// Results are plain true or false, and the NOT forms simply invert them. A NULL tested value is
// therefore not LIKE any pattern, and NOT LIKE is true for it.
void EvalPredicate(const TExpToken& node, TContext& c, TExpToken& out) {
  const std::uint8_t op = node.Operator;
  TScratch testedScratch(c), valueScratch(c);
  const TExpToken& tested = Eval(*node.Arguments[0], c, *testedScratch);
  bool result = false;
  switch (op) {
    case epLike:
    case epNotLike: {
      const TExpToken& pattern = Eval(*node.Arguments[1], c, *valueScratch);
      bool match = !tested.IsNull && !pattern.IsNull && MatchLike(Str(tested), Str(pattern), *c.Locale);
      result = op == epLike ? match : !match;
      break;
    }
    case epIn:
    case epNotIn: {
      // Stops at the first match. The one scratch node serves every list value in turn, as each is
      // finished with before the next is computed.
      for (std::size_t i = 1; i < node.Arguments.size() && !result; ++i) {
        const TExpToken& value = Eval(*node.Arguments[i], c, *valueScratch);
        result = CompareResult(eoEqual, tested, value, c);
      }
      if (op == epNotIn) result = !result;
      break;
    }
    case epInSelect:
    case epNotInSelect:
      result = c.Owner != nullptr && c.Owner->SubSelectContains(*node.Arguments[1], tested);
      if (op == epNotInSelect) result = !result;
      break;
    case epBetween:
    case epNotBetween: {
      const TExpToken& low = Eval(*node.Arguments[1], c, *valueScratch);
      // The upper bound is evaluated only if the lower one holds, which also frees the scratch
      // node for reuse. Both bounds are inclusive.
      result = CompareResult(eoGreaterOrEqual, tested, low, c);
      if (result) {
        const TExpToken& high = Eval(*node.Arguments[2], c, *valueScratch);
        result = CompareResult(eoLessOrEqual, tested, high, c);
      }
      if (op == epNotBetween) result = !result;
      break;
    }
    default: break;
  }
  SetBoolean(out, result);
}

// Converts a chosen value to the type of an IF, IFNULL or COALESCE node.
void TakeChoice(const TExpToken& node, const TExpToken& value, TExpToken& out) {
  // Copies before converting, because `value` may be a constant of the tree that later records
  // still need unchanged.
  CopyValue(out, value);
  if (value.IsNull) {
    Begin(out, node);
    SetNull(out);
    return;
  }
  if (out.DataType != node.DataType || out.Scale != node.Scale || out.ValueSize != node.ValueSize)
    ConvertNode(out, node.DataType, node.SubType, node.ValueSize, node.Scale);
  out.SubType = node.SubType;
}

std::int64_t IntegerArg(const TExpToken& value) {
  return ReadInteger(value.DataType, value.Value.data());
}

void EvalFunction(const TExpToken& node, TContext& c, TExpToken& out) {
  const std::uint8_t op = node.Operator;
  auto arg = [&](std::size_t i) -> const TExpToken* { return node.Argument(i); };
  TScratch s0(c), s1(c), s2(c);
  // These functions come first because they must not evaluate their first argument in the common
  // way below: some ask the owner, and the others evaluate only the branch they choose.
  switch (op) {
    case efLastAutoInc:
    case efIdentCurrent:
      Begin(out, node);
      Put<std::int32_t>(out, c.Owner != nullptr ? c.Owner->LastAutoInc(node) : 0);
      return;
    case efIf: {
      const TExpToken& condition = Eval(*arg(0), c, *s0);
      const TExpToken* chosen = Truth(condition) ? arg(1) : arg(2);
      TakeChoice(node, Eval(*chosen, c, *s1), out);
      return;
    }
    case efIfNull: {
      const TExpToken& tested = Eval(*arg(0), c, *s0);
      // Takes three arguments: the second is the answer when the first is NULL, the third when it
      // is not. Only the chosen one is evaluated.
      TakeChoice(node, Eval(*(tested.IsNull ? arg(1) : arg(2)), c, *s1), out);
      return;
    }
    case efCoalesce: {
      for (const TExpToken* value : node.Arguments) {
        const TExpToken& result = Eval(*value, c, *s0);
        if (!result.IsNull) return TakeChoice(node, result, out);
      }
      Begin(out, node);
      SetNull(out);
      return;
    }
    default: break;
  }

  const TExpToken& value = Eval(*arg(0), c, *s0);
  // For a single record an aggregate is just its argument, and COUNT is 1 or 0 depending on NULL.
  // Nothing is summed up here.
  if (op == efSum || op == efRunSum || op == efMin || op == efMax || op == efAvg) {
    CopyValue(out, value);
    return;
  }
  if (op == efCount) {
    Begin(out, node);
    Put<std::int32_t>(out, value.IsNull ? 0 : 1);
    return;
  }
  Begin(out, node);
  switch (op) {
    case efUpper:
    case efLower: {
      // Works on a copy in `out`, since `value` may be a constant in the tree. The case mapping
      // runs in place up to the terminator, so the size does not change.
      CopyValue(out, value);
      out.DataType = node.DataType;
      out.SubType = node.SubType;
      char* text = reinterpret_cast<char*>(out.Value.data());
      std::size_t length = strnlen(text, out.Value.size());
      if (op == efUpper) c.Locale->UpperBytes(text, length);
      else LowerBytes(*c.Locale, text, length);
      return;
    }
    case efLength:
      if (value.IsNull) return SetNull(out);
      Put<std::int32_t>(out, static_cast<std::int32_t>(Str(value).size()));
      return;
    case efSubstring: {
      std::string_view text = Str(value);
      std::int64_t start = arg(1) != nullptr ? IntegerArg(Eval(*arg(1), c, *s1)) : 1;
      // Positions count from 1 and smaller starts are raised to 1. For 'korvel' with start 3 and
      // length 2, substr(2, 2) gives \"rv\". A start beyond the end leaves the part empty, which
      // becomes NULL.
      if (start < 1) start = 1;
      std::int64_t length = static_cast<std::int64_t>(text.size());
      if (arg(2) != nullptr) length = std::max<std::int64_t>(IntegerArg(Eval(*arg(2), c, *s2)), 0);
      std::string_view part;
      if (start <= static_cast<std::int64_t>(text.size()))
        part = text.substr(static_cast<std::size_t>(start - 1),
                           static_cast<std::size_t>(std::min<std::int64_t>(length, text.size())));
      // The value lives in s0, so the copy cannot overlap `out`.
      SetStringOrNull(out, part);
      return;
    }
    case efReplace: {
      const TExpToken& search = value;
      const TExpToken& replacement = Eval(*arg(1), c, *s1);
      const TExpToken& target = Eval(*arg(2), c, *s2);
      std::string_view text = Str(target), from = Str(search), to = Str(replacement);
      // An empty search text must leave here: find would match it at the same place again and
      // again, and the loops below would not end.
      if (from.empty() || from == to) {
        CopyValue(out, target);
        out.SubType = node.SubType;
        out.IsNull = target.IsNull || text.empty();
        return;
      }
      std::size_t count = 0;
      for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + from.size())) ++count;
      // Added before subtracting so that the unsigned length cannot drop below zero. Replacing 'a'
      // by 'bb' in 'banana' finds 3 matches and gives 6 + 6 - 3 = 9 bytes. The count above and the
      // copy loop below must step alike, or the buffer size would not fit.
      std::size_t length = text.size() + count * to.size() - count * from.size();
      out.SetValueSize(static_cast<std::int32_t>(length + 1));
      char* write = reinterpret_cast<char*>(out.Value.data());
      std::size_t position = 0;
      for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, position)) {
        CopyBytes(write, text.data() + position, at - position);
        write += at - position;
        CopyBytes(write, to.data(), to.size());
        write += to.size();
        // The search resumes behind the match in the source text, so inserted replacements are not
        // searched again.
        position = at + from.size();
      }
      CopyBytes(write, text.data() + position, text.size() - position);
      write[text.size() - position] = 0;
      out.IsNull = length == 0;
      return;
    }
    case efPos:
    case efOccurs: {
      const TExpToken& target = Eval(*arg(1), c, *s1);
      // Only a NULL target gives NULL. A NULL or empty search text gives 0.
      if (target.IsNull) return SetNull(out);
      std::string_view text = Str(target), search = Str(value);
      std::int32_t result = 0;
      if (!search.empty()) {
        if (op == efPos) {
          std::size_t at = text.find(search);
          result = at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at + 1);
        } else {
          // Matches do not overlap: 'aa' occurs twice in 'aaaa'.
          for (std::size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size())) ++result;
        }
      }
      Put(out, result);
      return;
    }
    case efTrimLeading:
    case efTrimTrailing:
    case efTrimBoth: {
      const TExpToken& target = Eval(*arg(1), c, *s1);
      std::string_view text = Str(target), trim = Str(value);
      // Only the first character of the trim argument counts; an empty or NULL one means a space.
      // Text made up of nothing else ends as NULL.
      char ch = trim.empty() ? ' ' : trim[0];
      if (op != efTrimTrailing) while (!text.empty() && text.front() == ch) text.remove_prefix(1);
      if (op != efTrimLeading) while (!text.empty() && text.back() == ch) text.remove_suffix(1);
      SetStringOrNull(out, text);
      return;
    }
    case efCast: {
      CopyValue(out, value);
      if (value.IsNull) {
        Begin(out, node);
        SetNull(out);
        return;
      }
      // A BLOB has no declared size to convert to, so it keeps the size of the source value.
      std::int32_t size = node.DataType == ftBlob ? value.ValueSize : node.ValueSize;
      ConvertNode(out, node.DataType, node.SubType, size, node.Scale);
      return;
    }
    case efAbs: {
      if (value.IsNull) return SetNull(out);
      CopyValue(out, value);
      switch (value.DataType) {
        case ftFloat: Put(out, std::fabs(Load<double>(value))); break;
        case ftBCD: {
          std::int64_t scaled = ReadScaled(ftBCD, value.Value.data());
          WriteScaled(out.Value.data(), scaled < 0 ? -scaled : scaled, value.Scale);
          break;
        }
        case ftWord: break;
        default: {
          std::int64_t n = ReadInteger(value.DataType, value.Value.data());
          // The smallest 64-bit integer has no positive counterpart; the unsigned step lets it
          // wrap instead of being undefined.
          WriteInteger(value.DataType, out.Value.data(), n < 0 ? Wrap(0 - static_cast<std::uint64_t>(n)) : n);
        }
      }
      return;
    }
    case efRound: {
      if (value.IsNull) return SetNull(out);
      std::int64_t places = arg(1) != nullptr ? IntegerArg(Eval(*arg(1), c, *s1)) : 0;
      CopyValue(out, value);
      out.Scale = node.Scale;
      if (value.DataType == ftFloat) {
        double x = Load<double>(value);
        if (x != 0) {
          double factor = std::pow(10.0, static_cast<double>(places));
          // Adds half a unit away from zero and then cuts, so 2.5 becomes 3 and -2.5 becomes -3.
          double shifted = x * factor + (x > 0 ? 0.5 : -0.5);
          x = std::trunc(shifted) / factor;
        }
        Put(out, x);
      } else {
        std::int64_t scaled = ReadScaled(ftBCD, value.Value.data());
        if (places < 4) {
          std::int64_t unit = 1;
          // The scaled value has four decimals, so the unit is the power of ten to round to. With
          // 1.2345 held as 12345 and 2 places, the unit is 100 and (12345 + 50) / 100 * 100 gives
          // 12300, that is 1.23. With 4 or more places there is nothing to round.
          for (std::int64_t i = places; i < 4; ++i) unit *= 10;
          std::int64_t half = unit / 2;
          scaled = scaled >= 0 ? (scaled + half) / unit * unit : -((-scaled + half) / unit * unit);
        }
        WriteScaled(out.Value.data(), scaled, node.Scale);
      }
      return;
    }
    case efTextSearch:
    case efTextOccurs: {
      // The owner gets the column node itself as well as its text, so the argument must be
      // evaluated without losing the node.
      const TExpToken& column = *arg(1);
      const TExpToken& text = Eval(column, c, *s1);
      if (op == efTextSearch)
        SetBoolean(out, c.Owner != nullptr && c.Owner->TextSearch(column, Str(value), Str(text)));
      else
        Put<std::int32_t>(out, c.Owner != nullptr ? c.Owner->TextOccurs(column, Str(value), Str(text)) : 0);
      return;
    }
    default:
      // Relies on the extract operators being numbered without gaps from year to second.
      if (op >= efExtractYear && op <= efExtractSecond) {
        if (value.IsNull) return SetNull(out);
        Put<std::int32_t>(out, ExtractPart(op, TimestampOf(value)));
        return;
      }
      SetNull(out);
  }
}

const TExpToken& Eval(const TExpToken& node, TContext& c, TExpToken& out) {
  switch (node.Kind) {
    case ekConstant: return node;
    case ekColumn: EvalColumn(node, c, out); break;
    case ekUnary: EvalUnary(node, c, out); break;
    case ekBinary: EvalBinary(node, c, out); break;
    case ekPartialCompare: EvalPartial(node, c, out); break;
    case ekFunction: EvalFunction(node, c, out); break;
    case ekPredicate: EvalPredicate(node, c, out); break;
    case ekSubSelect:
      // On its own, a sub-select stands for its column.
      Begin(out, node);
      // Gives a NULL of the node's type. IN does not come this way: EvalPredicate hands the
      // sub-select node to the owner.
      SetNull(out);
      break;
    default:
      Begin(out, node);
      SetNull(out);
  }
  return out;
}

// ---- compilation ----

struct TCompiler {
  TColumnFetcher* Owner;
  bool NoPartialCompare;
  bool CaseInsensitive;
  TSortId Sort;
  TLanguageId Language;

  TExpToken* Compile(const TExpToken& source, TExpToken* parent);
  TExpToken* Fold(const TExpToken& source, TExpToken* parent);
  TExpToken* CompileOrFold(const TExpToken& source, TExpToken* parent) {
    return ReferencesColumn(&source) ? Compile(source, parent) : Fold(source, parent);
  }
  // Used for the right side of comparisons and for IN and BETWEEN values. A constant is converted
  // once to the type of the side it is tested against, instead of being brought to a common type
  // for every record. Strings and NULLs keep their own type.
  TExpToken* FoldTo(const TExpToken& source, const TExpToken& like, TExpToken* parent) {
    if (ReferencesColumn(&source)) return Compile(source, parent);
    TExpToken* folded = Fold(source, parent);
    if (!folded->IsNull && folded->DataType != ftString && folded->DataType != like.DataType &&
        like.DataType != ftUnknown)
      ConvertNode(*folded, like.DataType, like.SubType, like.ValueSize, like.Scale);
    return folded;
  }
};

// Subtrees that may be folded as a whole: no column, no aggregate, no sub-select, and none of
// the functions that ask the table (their values change while a statement runs).
bool Foldable(const TExpToken* node) {
  // Absent children and omitted arguments do not stand in the way of folding.
  if (node == nullptr) return true;
  switch (node->Kind) {
    case ekColumn:
    case ekSubSelect: return false;
    case ekFunction:
      // The range covers whatever is numbered between efSum and efAvg, so the order of these
      // operators matters.
      if ((node->Operator >= efSum && node->Operator <= efAvg) || node->Operator == efTextSearch ||
          node->Operator == efTextOccurs || node->Operator == efLastAutoInc ||
          node->Operator == efIdentCurrent)
        return false;
      break;
    default: break;
  }
  if (!Foldable(node->Left) || !Foldable(node->Right)) return false;
  for (const TExpToken* argument : node->Arguments)
    if (!Foldable(argument)) return false;
  return true;
}

TExpToken* TCompiler::Fold(const TExpToken& source, TExpToken* parent) {
  // EvaluateExpression returns a fresh node, so the result can be changed or released without
  // touching the source tree.
  TExpToken* result = EvaluateExpression(&source, nullptr, Owner, Sort, Language);
  result->Text = source.Text;
  result->Parent = parent;
  return result;
}

// True for a text whose only wildcard is one '%' at the very end. A lone '%' is refused, because
// its prefix length would be 0, which CompareStrings takes as a comparison of whole strings.
bool IsPlainPrefixPattern(std::string_view pattern) {
  return pattern.size() > 1 && pattern.find('_') == std::string_view::npos &&
         pattern.find('%') == pattern.size() - 1;
}

TExpToken* TCompiler::Compile(const TExpToken& source, TExpToken* parent) {
  // Only arithmetic and functions are folded as whole subtrees here. Comparisons and AND/OR keep
  // their nodes, and their operands are compiled one by one.
  const bool arithmetic = (source.Kind == ekUnary && source.Operator != eoNot) ||
                          (source.Kind == ekBinary && source.Operator >= eoAdd) ||
                          source.Kind == ekFunction;
  if (arithmetic && Foldable(&source)) return Fold(source, parent);

  // Owns the half-built copy, so an error raised while a child is compiled releases what has been
  // built so far.
  std::unique_ptr<TExpToken, TTreeReleaser> copy(NewToken());
  TExpToken& node = *copy;
  node.Assign(source);
  // Cleared before any child is compiled, so the copy holds only children that were made for it.
  node.Left = nullptr;
  node.Right = nullptr;
  node.Arguments.clear();
  node.Parent = parent;
  const std::uint8_t op = source.Operator;
  switch (source.Kind) {
    case ekUnary: node.Left = Compile(*source.Left, &node); break;
    case ekBinary:
    case ekPartialCompare:
      // The left side must be compiled first, since FoldTo converts the right constant to its
      // type.
      node.Left = Compile(*source.Left, &node);
      if (op >= eoEqual && op <= eoLessOrEqual) {
        node.Right = FoldTo(*source.Right, *node.Left, &node);
        TExpToken& right = *node.Right;
        if ((op == eoEqual || op == eoNotEqual) && right.Kind == ekConstant && right.DataType == ftString &&
            !right.IsNull) {
          std::string_view text = right.StringValue();
          const bool star = !text.empty() && text.back() == '*';
          if (star || CaseInsensitive) {
            node.Kind = ekPartialCompare;
            node.CaseInsensitive = CaseInsensitive ? 1 : 0;
            node.PartialLength = 0;
            // With 'abc*' the PartialLength becomes 3, the star is overwritten by the terminator
            // and the size becomes 4. Under NoPartialCompare the star remains an ordinary
            // character and whole strings are compared.
            if (star && !NoPartialCompare) {
              node.PartialLength = static_cast<std::int32_t>(text.size() - 1);
              right.Value[text.size() - 1] = 0;
              right.SetValueSize(static_cast<std::int32_t>(text.size()));
              // A lone '*' matches every string: the empty prefix.
            }
          }
        }
      } else {
        node.Right = Compile(*source.Right, &node);
      }
      break;
    case ekFunction:
      for (std::size_t i = 0; i < source.Arguments.size(); ++i) {
        const TExpToken* argument = source.Arguments[i];
        // An omitted argument keeps its empty slot, because EvalFunction finds arguments by
        // position and takes a null one as left out.
        node.SetArgument(i, argument == nullptr ? nullptr : CompileOrFold(*argument, &node));
      }
      break;
    case ekPredicate: {
      node.SetArgument(0, Compile(*source.Arguments[0], &node));
      TExpToken& tested = *node.Arguments[0];
      if (op == epLike || op == epNotLike) {
        node.SetArgument(1, CompileOrFold(*source.Arguments[1], &node));
        TExpToken& pattern = *node.Arguments[1];
        if (pattern.Kind == ekConstant && pattern.DataType == ftString && !pattern.IsNull &&
            IsPlainPrefixPattern(pattern.StringValue())) {
          // LIKE 'ab%' becomes a comparison with \"ab\" at PartialLength 2 and a size of 3. NOT
          // LIKE becomes <>, which is likewise true for a NULL column, so the rewrite leaves the
          // results for NULL as they were.
          std::size_t length = pattern.StringValue().size() - 1;
          pattern.Value[length] = 0;
          pattern.SetValueSize(static_cast<std::int32_t>(length + 1));
          node.Kind = ekPartialCompare;
          node.Operator = op == epLike ? eoEqual : eoNotEqual;
          node.PartialLength = static_cast<std::int32_t>(length);
          // Without a locale LIKE ignores case, and so must the prefix that stands for it.
          node.CaseInsensitive = Language == 0 ? 1 : 0;
          // The two operands move from the argument list to Left and Right, where EvalPartial
          // looks for them. Clearing the list keeps each node in the tree just once; the
          // references stay valid because only the pointers are dropped.
          node.Left = &tested;
          node.Right = &pattern;
          node.Arguments.clear();
        }
      } else if (op == epInSelect || op == epNotInSelect) {
        node.SetArgument(1, Compile(*source.Arguments[1], &node));
      } else {
        for (std::size_t i = 1; i < source.Arguments.size(); ++i)
          node.SetArgument(i, FoldTo(*source.Arguments[i], tested, &node));
      }
      break;
    }
    default: break;
  }
  return copy.release();
}

}  // namespace

// The caller owns the returned tree and must pass the same sort and language when evaluating it,
// since the folded constants and the LIKE rewrite already depend on them. A null tree gives null.
TExpToken* CompileExpression(const TExpToken* tree, TColumnFetcher* owner, bool noPartialCompare,
                             bool caseInsensitive, TSortId sortId, TLanguageId languageId) {
  if (tree == nullptr) return nullptr;
  TCompiler compiler{owner, noPartialCompare, caseInsensitive, sortId, languageId};
  return compiler.Compile(*tree, nullptr);
}

// Returns a new constant node that the caller must release. A null expression yields a NULL
// constant.
TExpToken* EvaluateExpression(const TExpToken* compiled, const std::uint8_t* record,
                              TColumnFetcher* owner, TSortId sortId, TLanguageId languageId) {
  std::unique_ptr<TExpToken, TTreeReleaser> result(NewToken());
  if (compiled == nullptr) {
    result->Kind = ekConstant;
    result->IsNull = 1;
    return result.release();
  }
  TContext context{record, owner, sortId, languageId, &LocaleOf(languageId, sortId)};
  const TExpToken& value = Eval(*compiled, context, *result);
  // Needed when the root is itself a constant, as Eval then returns the tree's node and leaves
  // `result` unfilled. Otherwise both are the same node and nothing is copied.
  CopyValue(*result, value);
  result->Kind = ekConstant;
  return result.release();
}

// Works on a scratch node and allocates no result, which suits a test made for every record. A
// null expression is false. A result that is not boolean counts as true unless it is NULL, so even
// the number 0 passes.
bool EvaluateCondition(const TExpToken* compiled, const std::uint8_t* record, TColumnFetcher* owner,
                       TSortId sortId, TLanguageId languageId) {
  if (compiled == nullptr) return false;
  TContext context{record, owner, sortId, languageId, &LocaleOf(languageId, sortId)};
  TScratch scratch(context);
  const TExpToken& value = Eval(*compiled, context, *scratch);
  return value.DataType == ftBoolean ? Truth(value) : !value.IsNull;
}

}  // namespace korvel::sql
