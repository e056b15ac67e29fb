/*
 * Implements the storage side of an expression node: recycling, copying and the byte buffer that
 * holds its value. The size of Value is the capacity and ValueSize the part in use; SetValueSize
 * keeps the first at least as large as the second, and the storing and converting functions go
 * through it before they write. Child links are plain pointers, so copying or resetting a node
 * neither clones nor frees its subtrees.
 */
#include "engine/expressions/exp_token.h"

#include <algorithm>
#include <cstring>

namespace korvel::sql {

TExpToken::TExpToken() : Value(ValueBlockSize, 0) {}

// Drops the child links without freeing them, so a tree has to be taken apart first, as
// ReleaseTree does. A field added to the class must be reset here too, or a recycled node would
// carry its old content into the next tree.
void TExpToken::Reset() {
  Text.clear();
  Kind = ekNone;
  Operator = eoNone;
  OptimizeLevel = 0;
  OptimizeRetry = 0;
  EstimatedCount = -1;
  EstimatedCost = -1;
  JoinSide = 0;
  JoinAnalysed = 0;
  ColumnName.clear();
  FieldNo = 0;
  TableName.clear();
  SourceField = nullptr;
  SubQuery = nullptr;
  std::fill(Value.begin(), Value.end(), 0);
  IsNull = 0;
  IsParameter = 0;
  PartialLength = 0;
  CaseInsensitive = 0;
  DataType = ftUnknown;
  SubType = fstNone;
  ValueSize = 0;
  Scale = 0;
  FromString = 0;
  OriginalType = 0;
  OriginalSubType = 0;
  OriginalSize = 0;
  OriginalScale = 0;
  Parent = nullptr;
  Left = nullptr;
  Right = nullptr;
  Arguments.clear();
  LeftOffset = 0;
  RightOffset = 0;
  ArgumentsOffset = 0;
  WritePos = 0;
  ReadPos = 0;
}

// Afterwards both nodes point to the same operands and arguments, which a node owns. One of the
// two must give up its links before either tree is released, or the children would be freed twice.
void TExpToken::Assign(const TExpToken& other) {
  if (&other == this) return;
  Text = other.Text;
  Kind = other.Kind;
  Operator = other.Operator;
  OptimizeLevel = other.OptimizeLevel;
  OptimizeRetry = other.OptimizeRetry;
  EstimatedCount = other.EstimatedCount;
  EstimatedCost = other.EstimatedCost;
  JoinSide = other.JoinSide;
  JoinAnalysed = other.JoinAnalysed;
  ColumnName = other.ColumnName;
  FieldNo = other.FieldNo;
  TableName = other.TableName;
  SourceField = other.SourceField;
  SubQuery = other.SubQuery;
  // The size is set before the copy so that the target buffer is large enough. Only ValueSize
  // bytes are copied; bytes past them keep what this node held before.
  SetValueSize(other.ValueSize);
  std::copy_n(other.Value.begin(), std::min<std::size_t>(other.ValueSize, other.Value.size()),
              Value.begin());
  IsNull = other.IsNull;
  IsParameter = other.IsParameter;
  PartialLength = other.PartialLength;
  CaseInsensitive = other.CaseInsensitive;
  DataType = other.DataType;
  SubType = other.SubType;
  Scale = other.Scale;
  FromString = other.FromString;
  OriginalType = other.OriginalType;
  OriginalSubType = other.OriginalSubType;
  OriginalSize = other.OriginalSize;
  OriginalScale = other.OriginalScale;
  Parent = other.Parent;
  Left = other.Left;
  Right = other.Right;
  Arguments = other.Arguments;
  LeftOffset = other.LeftOffset;
  RightOffset = other.RightOffset;
  ArgumentsOffset = other.ArgumentsOffset;
  WritePos = other.WritePos;
  ReadPos = other.ReadPos;
}

void TExpToken::SetValueSize(std::int32_t size) {
  if (size < 0) size = 0;
  if (size > ValueCapacity()) {
    // Rounds up to whole blocks: 257 bytes give (257 + 255) / 256 = 2 blocks, or 512 bytes. The
    // sum is done in size_t so that a size near the int32 limit does not overflow on 64-bit
    // builds.
    std::size_t blocks = (static_cast<std::size_t>(size) + ValueBlockSize - 1) / ValueBlockSize;
    Value.resize(blocks * ValueBlockSize, 0);
  }
  ValueSize = size;
}

void TExpToken::SetArgument(std::size_t index, TExpToken* node) {
  if (index >= Arguments.size()) Arguments.resize(index + 1, nullptr);
  Arguments[index] = node;
}

// The text must not be a view into this node's own Value, because growing the buffer can move it.
// "abc" gives ValueSize 4 with the terminator at index 3.
void TExpToken::StoreString(std::string_view text) {
  SetValueSize(static_cast<std::int32_t>(text.size() + 1));
  std::copy(text.begin(), text.end(), Value.begin());
  Value[text.size()] = 0;
}

bool ConvertNode(TExpToken& node, std::uint8_t type, std::uint8_t subType, std::int32_t size,
                 std::uint8_t scale) {
  std::int32_t room = std::max({size, node.ValueSize, ConvertBufferSize});
  // Remembered because SetValueSize(room) overwrites ValueSize, and ConvertValue needs the size of
  // the source value. The conversion works in place, so the room must cover source, target and
  // work space.
  std::int32_t keep = node.ValueSize;
  node.SetValueSize(room);
  bool converted = true;
  if (node.IsNull) {
    std::memset(node.Value.data(), 0, room);
  } else {
    converted = ConvertValue(node.DataType, keep, node.Scale, node.Value.data(), scale, size, type);
  }
  node.DataType = type;
  node.SubType = subType;
  node.Scale = scale;
  std::int32_t fixed = FixedValueSize(type);
  // A fixed-size type ignores the requested size; otherwise a positive request wins, and a size of
  // 0 keeps the old one. Type and size are taken over even when the conversion failed.
  node.SetValueSize(fixed > 0 ? fixed : (size > 0 ? size : keep));
  return converted;
}

}  // namespace korvel::sql
