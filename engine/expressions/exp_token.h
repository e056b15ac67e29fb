#pragma once
// The node of every expression tree (filters, calculated fields, defaults, SQL clauses) and
// the codes that describe it. Nodes come from the process-wide pool in exp_token_stack.h.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "engine/values/value_conversion.h"

namespace korvel::sql {

class TDataQuery;    // a SELECT block of an SQL statement
class TSourceField;  // the SQL source table or result field a resolved column belongs to

//! Node kinds.
enum TExpKind : std::uint8_t {
  ekNone = 0,
  ekUnary = 1,
  ekBinary = 2,
  ekPartialCompare = 3,  // made only when a tree is compiled for evaluation
  ekColumn = 4,
  ekConstant = 5,        // also NULL and the `?` placeholder
  ekSubSelect = 6,
  ekFunction = 10,
  ekPredicate = 12,      // argument 0 is the tested value
};

//! Operator, predicate and function codes (`Operator`).
enum TExpOperator : std::uint8_t {
  eoNone = 0,
  eoEqual = 3,  // also IS NULL
  eoNotEqual = 4,  // also IS NOT NULL
  eoGreater = 5,
  eoLess = 6,
  eoGreaterOrEqual = 7,
  eoLessOrEqual = 8,
  eoNot = 9,
  eoAnd = 10,
  eoOr = 11,
  eoNegate = 15,
  eoPlus = 16,
  eoAdd = 17,  // also string concatenation
  eoSubtract = 18,
  eoMultiply = 19,
  eoDivide = 20,

  efSum = 23,
  efRunSum = 24,
  efCount = 25,
  efMin = 26,
  efMax = 27,
  efAvg = 28,
  epLike = 32,
  epIn = 33,
  epInSelect = 34,
  efUpper = 36,
  efLower = 37,
  epBetween = 41,
  epNotBetween = 42,
  epNotLike = 43,
  epNotIn = 44,
  epNotInSelect = 45,
  efSubstring = 46,
  efReplace = 47,
  efPos = 48,
  efOccurs = 49,
  efTrimLeading = 50,
  efTrimTrailing = 51,
  efTrimBoth = 52,
  efLength = 53,
  efCast = 54,
  efExtractYear = 55,
  efExtractMonth = 56,
  efExtractWeek = 57,
  efExtractDay = 58,
  efExtractDayOfWeek = 59,
  efExtractDayOfYear = 60,
  efExtractHour = 61,
  efExtractMinute = 62,
  efExtractSecond = 63,
  efIf = 64,
  efCoalesce = 65,
  efIfNull = 66,
  efAbs = 67,
  efRound = 68,
  efTextSearch = 69,
  efTextOccurs = 70,
  efLastAutoInc = 71,
  efIdentCurrent = 72,
};

//! The value buffer grows in steps of this many bytes.
inline constexpr std::int32_t ValueBlockSize = 256;
inline constexpr std::size_t MaxShortStringLength = 255;

class TExpToken {
public:
  TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  //! Puts every field back to the state of a fresh node; keeps (and zeroes) the value buffer
  //! and the capacity of the texts and the argument list, so a recycled node allocates nothing.
  void Reset();
  //! Copies every field of `other`; the operand links and arguments as references, not subtrees.
  void Assign(const TExpToken& other);

  //! Sets ValueSize, growing Value (zero-filled, in 256-byte steps) when it does not cover it.
  void SetValueSize(std::int32_t size);
  std::int32_t ValueCapacity() const { return static_cast<std::int32_t>(Value.size()); }

  //! The argument at `index`, or nullptr past the end.
  TExpToken* Argument(std::size_t index) const {
    return index < Arguments.size() ? Arguments[index] : nullptr;
  }
  //! Stores `node` at `index`, growing the list with empty slots when needed.
  void SetArgument(std::size_t index, TExpToken* node);

  //! Stores a fixed-size value in the record-buffer encoding and sets ValueSize to its size.
  template <typename T>
  void StoreValue(T value) {
    SetValueSize(sizeof(T));
    std::memcpy(Value.data(), &value, sizeof(T));
  }
  template <typename T>
  T LoadValue() const {
    T value;
    std::memcpy(&value, Value.data(), sizeof(T));
    return value;
  }
  //! Stores a zero-terminated string; ValueSize is its length plus one.
  void StoreString(std::string_view text);
  //! The zero-terminated string held in Value.
  std::string_view StringValue() const {
    std::string_view all(reinterpret_cast<const char*>(Value.data()), Value.size());
    return all.substr(0, all.find('\0'));
  }

  std::string Text;
  std::uint8_t Kind = ekNone;
  std::uint8_t Operator = eoNone;
  std::uint8_t OptimizeLevel = 0;
  std::uint8_t OptimizeRetry = 0;
  std::int32_t EstimatedCount = -1;
  std::int32_t EstimatedCost = -1;
  std::uint8_t JoinSide = 0;
  std::uint8_t JoinAnalysed = 0;
  std::string ColumnName;  // at most 255 characters
  std::uint16_t FieldNo = 0;
  std::string TableName;  // at most 255 characters
  TSourceField* SourceField = nullptr;
  TDataQuery* SubQuery = nullptr;  // registered with (and freed by) the owner statement
  std::vector<std::uint8_t> Value;  // its size is ValueCapacity
  std::uint8_t IsNull = 0;
  std::uint8_t IsParameter = 0;
  std::int32_t PartialLength = 0;
  std::uint8_t CaseInsensitive = 0;
  std::uint8_t DataType = ftUnknown;
  std::uint8_t SubType = fstNone;
  std::int32_t ValueSize = 0;
  std::uint8_t Scale = 0;
  std::uint8_t FromString = 0;
  std::uint8_t OriginalType = 0;
  std::uint8_t OriginalSubType = 0;
  std::uint32_t OriginalSize = 0;
  std::uint8_t OriginalScale = 0;
  TExpToken* Parent = nullptr;
  TExpToken* Left = nullptr;   // owned
  TExpToken* Right = nullptr;  // owned
  std::vector<TExpToken*> Arguments;  // owned; slots may be empty
  // Cursors of the flat form in which the remote client sends a tree.
  std::int32_t LeftOffset = 0;
  std::uint32_t RightOffset = 0;
  std::uint32_t ArgumentsOffset = 0;
  std::int32_t WritePos = 0;
  std::int32_t ReadPos = 0;
};

//! Converts a node's value to the type and takes that type, subtype, size and scale; a
//! NULL value stays NULL. False (target zeroed) when the value cannot be converted.
bool ConvertNode(TExpToken& node, std::uint8_t type, std::uint8_t subType, std::int32_t size,
                 std::uint8_t scale);

}  // namespace korvel::sql
