// TFilterOptimizer: rating, key ranges, range scans and the node-by-node bitmap build.
//
// Key ranges are worked out in index order. A condition on the value (v > c) becomes a range of
// keys whose first part lies after c's; when the first part is ordered backwards (a descending
// index or field) the comparison is mirrored first. The ends are the lowest and highest keys
// with a given prefix (Lo and Hi below), so the prefix of a partial comparison and the
// has-value byte of a NULL test work the same way as a whole value.
#include "engine/tables/filter_optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/record_source.h"
#include "engine/index/index_maintenance.h"
#include "engine/index/index_tree.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/tables/data_table.h"
#include "engine/values/byte_order.h"

namespace korvel::index {

using storage::TRecordsBitmap;
using storage::TRecordsBitmapStack;
using sql::TExpToken;

// --- What per-record evaluation reads ------------------------------------------------------

class TFilterOptimizer::TColumns final : public sql::TRecordSource {
public:
  // Columns receives this object as its record source while the object is still being built, so
  // Cursor is declared before it: members are built in declaration order, and the overrides below
  // all go through Cursor.
  explicit TColumns(TDataCursor& cursor) : Cursor(cursor), Columns(*this) {}

  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override {
    return Cursor.GetFieldDescriptors();
  }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  std::span<const std::uint8_t> RecordImage() const override { return Cursor.Navigation.RecordImage(); }
  bool ReadBlob(const storage::TFieldDescriptor& field, std::span<const std::uint8_t> image,
                std::string& value) override {
    // A filter that cannot read a memo says so rather than count it NULL.
    return Cursor.Blobs.ReadWholeBlob(field, image.data(), value, true);
  }
  // The table's own word rules, so that a record judged alone agrees with its word index.
  bool TextSearch(const storage::TFieldDescriptor&, std::string_view search, std::string_view text) override {
    return Cursor.TextSearch(search, text);
  }
  std::int32_t TextOccurs(const storage::TFieldDescriptor&, std::string_view search, std::string_view text) override {
    return Cursor.TextOccurs(search, text);
  }

  TDataCursor& Cursor;
  sql::TRecordColumns Columns;
};

// --- The trees of the indexes conditions are answered from ----------------------------------

struct TFilterOptimizer::TTreeEntry {
  // Tree is built over the object Keys points to, so Keys is declared first and, as members are
  // destroyed in reverse order, outlives Tree.
  std::unique_ptr<TKeys> Keys;
  std::unique_ptr<TIndexTree> Tree;
  std::string Name;
  //! The leaf the last scan started in: a join asks for keys near one another row after row.
  std::uint32_t LastLeaf = 0;
};

struct TFilterOptimizer::TTrees {
  // One place per index slot, empty until TreeOf first needs that index and empty again after
  // Forget.
  std::array<std::unique_ptr<TTreeEntry>, IndexSlotCount> Slots;
};

namespace {

// Relies on the comparison operators being numbered without a gap from eoEqual to eoLessOrEqual.
bool IsComparison(std::uint8_t op) { return op >= sql::eoEqual && op <= sql::eoLessOrEqual; }

// Turns the direction round and keeps whether equality counts: 5 < v is v > 5, and 5 <= v is v >=
// 5. Equality and inequality read the same both ways and come back unchanged.
std::uint8_t Mirrored(std::uint8_t op) {
  switch (op) {
    case sql::eoGreater: return sql::eoLess;
    case sql::eoLess: return sql::eoGreater;
    case sql::eoGreaterOrEqual: return sql::eoLessOrEqual;
    case sql::eoLessOrEqual: return sql::eoGreaterOrEqual;
    default: return op;
  }
}

// A parameter does not count as a constant here, so a comparison with one gets no key range and is
// left to the evaluator.
bool IsConstant(const TExpToken* node) { return node && node->Kind == sql::ekConstant && !node->IsParameter; }

// A column, or UPPER of a column: what a comparison with a constant can be keyed on.
const TExpToken* KeyedColumn(const TExpToken* node, bool& upper) {
  // Set on every call, because PlanCondition tries both sides with the same variable: in UPPER(a)
  // = b the left side sets it, and the attempt with the right side must not inherit that.
  upper = false;
  if (!node) return nullptr;
  if (node->Kind == sql::ekColumn) return node;
  if (node->Kind == sql::ekFunction && node->Operator == sql::efUpper) {
    const TExpToken* argument = node->Argument(0);
    if (argument && argument->Kind == sql::ekColumn && argument->DataType == sql::ftString) {
      upper = true;
      return argument;
    }
  }
  return nullptr;
}

std::uint32_t Count(const TRecordsBitmap& bitmap) { return bitmap.CountSet(); }

// A pooled bitmap given back however the scope is left.
class TPooledBitmap {
public:
  explicit TPooledBitmap(std::uint32_t size) : Bitmap(TRecordsBitmapStack::Take(size)) {}
  ~TPooledBitmap() { TRecordsBitmapStack::Give(std::move(Bitmap)); }
  TPooledBitmap(const TPooledBitmap&) = delete;
  TPooledBitmap& operator=(const TPooledBitmap&) = delete;
  TRecordsBitmap& operator*() const { return *Bitmap; }
  TRecordsBitmap* operator->() const { return Bitmap.get(); }

private:
  std::unique_ptr<TRecordsBitmap> Bitmap;
};

// Counts and costs are kept in signed 32 bits where -1 means no estimate, so a large sum is capped
// rather than wrapped to a negative number: 2,000,000,000 + 1,000,000,000 gives 2,147,483,647.
std::int32_t Saturated(std::uint64_t value) {
  return value > std::uint64_t(INT32_MAX) ? INT32_MAX : std::int32_t(value);
}

}  // namespace

// --- Ranges of one condition ------------------------------------------------------------------

TFilterOptimizer::TFilterOptimizer(TDataCursor& cursor)
    : Cursor(cursor), Columns(std::make_unique<TColumns>(cursor)), Trees(std::make_unique<TTrees>()) {}

// Defined here and not in the header because the unique_ptr members can only destroy TColumns and
// TTrees where those types are complete.
TFilterOptimizer::~TFilterOptimizer() = default;

// Gives the keys and tree of one index, built at the first request and kept until Forget. Null for
// a slot out of range or an index without key fields. Callers use the pointer at once and do not
// keep it, since Forget frees the entry.
TFilterOptimizer::TTreeEntry* TFilterOptimizer::TreeOf(std::uint8_t slot) {
  if (slot >= IndexSlotCount) return nullptr;
  std::unique_ptr<TTreeEntry>& entry = Trees->Slots[slot];
  if (!entry) {
    const TIndexDescriptor descriptor = Cursor.Table->IndexFile.GetIndexDescriptor(slot);
    auto made = std::make_unique<TTreeEntry>();
    made->Keys = std::make_unique<TKeys>(MakeKeyLayout(slot, descriptor, Cursor.GetFieldDescriptors()),
                                         Cursor.LanguageId, Cursor.SortId);
    if (made->Keys->FieldCount() == 0) return nullptr;
    made->Tree = std::make_unique<TIndexTree>(Cursor.Table->IndexFile, *made->Keys, &Cursor);
    made->Name = descriptor.Name();
    // Stored only when complete: if building the keys or the tree throws, the slot stays empty and
    // the next call starts afresh.
    entry = std::move(made);
  }
  return entry.get();
}

// Drops the key layouts and the remembered leaves together. The next use of a slot reads its
// descriptor again, which is needed once the table's indexes or the cursor's fields are no longer
// those the entries were built from.
void TFilterOptimizer::Forget() {
  for (auto& slot : Trees->Slots) slot.reset();
}

namespace {

// The first index, primary first, whose first field is `fieldNo` and, for a string when
// `caseMatters`, whose case-insensitivity is `caseInsensitive`.
int FindIndexFor(storage::TDataTable& table, std::uint16_t fieldNo, bool caseMatters, bool caseInsensitive) {
  const std::uint8_t count = table.IndexFile.SecondaryCount();
  // The bound includes count because the primary index takes a slot besides the secondary ones:
  // with 2 secondary indexes, slots 0, 1 and 2 are tried.
  for (std::uint8_t slot = 0; slot <= count && slot < 31; ++slot) {
    if (slot == PrimarySlot && table.IndexFile.NoPrimaryKey()) continue;
    const TIndexDescriptor descriptor = table.IndexFile.GetIndexDescriptor(slot);
    // Only the first field counts, since keys are ordered by it before the others: an index on (a,
    // b) holds the keys of a = 5 in one run, but those of b = 5 scattered.
    if (descriptor.FieldCount() == 0 || descriptor.FieldNumber(0) != fieldNo) continue;
    if (caseMatters && descriptor.CaseInsensitive() != caseInsensitive) continue;
    return slot;
  }
  return -1;
}

}  // namespace

// Translates one condition into key ranges of one index. False means that no index can answer it
// and the records must be judged one by one. The plan is written only after the last refusal, so a
// false result leaves it as it was. The steps are: find the column and constants, check that their
// stored bytes can be keyed, choose the index, then build the ranges.
bool TFilterOptimizer::PlanCondition(const TExpToken& node, TConditionPlan& plan) {
  // The column, the constants and the comparison, as the condition reads with the column first.
  const TExpToken* column = nullptr;
  bool upper = false;
  std::uint8_t op = node.Operator;
  std::vector<const TExpToken*> constants;
  bool partial = false, caseInsensitive = false;
  std::int32_t partialLength = 0;
  enum { kCompare, kIn, kBetween } form = kCompare;

  if (node.Kind == sql::ekBinary || node.Kind == sql::ekPartialCompare) {
    if (!IsComparison(op)) return false;
    if ((column = KeyedColumn(node.Left, upper)) && IsConstant(node.Right)) {
      constants.push_back(node.Right);
    } else if ((column = KeyedColumn(node.Right, upper)) && IsConstant(node.Left)) {
      constants.push_back(node.Left);
      // The constant stood on the left, so the comparison is turned to read with the column first:
      // 10 >= v becomes v <= 10.
      op = Mirrored(op);
    } else {
      return false;
    }
    if (node.Kind == sql::ekPartialCompare) {
      partial = true;
      caseInsensitive = node.CaseInsensitive != 0;
      partialLength = node.PartialLength;
      if (upper) return false;
    }
  } else if (node.Kind == sql::ekPredicate) {
    if (op != sql::epIn && op != sql::epNotIn && op != sql::epBetween && op != sql::epNotBetween) return false;
    // Argument 0 is the tested value, the rest are IN's list or BETWEEN's two bounds.
    column = KeyedColumn(node.Argument(0), upper);
    if (!column || node.Arguments.size() < 2) return false;
    for (std::size_t i = 1; i < node.Arguments.size(); ++i) {
      // One value that is not constant refuses the whole predicate: the ranges of the others alone
      // would miss the records that match it.
      if (!IsConstant(node.Arguments[i])) return false;
      constants.push_back(node.Arguments[i]);
    }
    form = op == sql::epIn || op == sql::epNotIn ? kIn : kBetween;
    if (form == kBetween && constants.size() != 2) return false;
  } else {
    return false;
  }

  const std::vector<storage::TFieldDescriptor>& fields = Cursor.GetFieldDescriptors();
  // Field numbers start at 1, the vector at 0. The next test makes sure that the descriptor at
  // that place carries the number asked for, and turns away calculated fields, which have no
  // stored value to index.
  if (column->FieldNo < 1 || column->FieldNo > fields.size()) return false;
  const storage::TFieldDescriptor& field = fields[column->FieldNo - 1];
  if (field.FieldNo != column->FieldNo || field.Calculated) return false;
  // Types whose expression value is their stored value; the others are evaluated per record.
  switch (field.FieldType) {
    case storage::fldString:
    case storage::fldDate:
    case storage::fldBoolean:
    case storage::fldSmallInt:
    case storage::fldInteger:
    case storage::fldFloat:
    case storage::fldBCD:
    case storage::fldTime:
    case storage::fldTimeStamp:
    case storage::fldWord:
    case storage::fldLargeInt: break;
    default: return false;
  }
  const bool isString = field.FieldType == storage::fldString;
  bool nullTest = false;
  for (const TExpToken* constant : constants) {
    if (constant->IsNull) {
      // Only = NULL (IS NULL), <> NULL (IS NOT NULL) and NULL among IN's values have keys.
      if (form == kBetween || (form == kCompare && op != sql::eoEqual && op != sql::eoNotEqual)) return false;
      // A NULL test compares just the has-value byte of the key, so for a string column an index
      // of either case rule will do; the search for an index below relaxes its case condition
      // accordingly.
      if (form == kCompare) nullTest = true;
      continue;
    }
    // keyOf copies the constant's raw bytes into a record image, so they must already be in the
    // column's own type; nothing is converted here.
    if (constant->DataType != column->DataType) return false;
    if (isString) {
      const std::string_view text = constant->StringValue();
      // One byte of the stored size is not available for text: a field stored in 21 bytes takes at
      // most 20. The check also keeps the copy in keyOf within the field.
      const std::size_t capacity = field.StoredSize > 0 ? field.StoredSize - 1u : 0;
      // A longer text is cut by the key; no value the field holds can equal or start with it.
      if (text.size() > capacity) return false;
    } else if (constant->ValueSize < std::int32_t(field.IsAutoInc() ? 4 : field.StoredSize)) {
      // keyOf copies 4 bytes for an auto-increment field and StoredSize bytes for other types, so
      // a constant with fewer cannot be keyed.
      return false;
    }
  }
  // UPPER and a partial comparison that ignores case need keys that ignore case; other string
  // comparisons need keys that tell case apart, or the range would bring in texts that differ only
  // in their letters' case.
  const bool wantInsensitive = upper || (partial && caseInsensitive);
  const int slot = FindIndexFor(*Cursor.Table, field.FieldNo, isString && !nullTest, wantInsensitive);
  if (slot < 0) return false;

  TTreeEntry* entry = TreeOf(std::uint8_t(slot));
  if (!entry) return false;
  const TKeys& keys = *entry->Keys;
  const std::size_t keySize = keys.KeySize();
  const std::size_t partSize = keys.PartSize(0);
  // Two kinds of reversal that act in different places. A descending index swaps which padding is
  // lowest, in lo and hi. That, or a descending first field alone, also mirrors the comparison in
  // rangeOf.
  const bool comparisonReversed = keys.Layout().Descending;
  const bool valueReversed = comparisonReversed || keys.Layout().Fields[0].Descending;

  if (upper) {
    // UPPER(column) equals an upper-case text only; a constant in other letters is left to
    // the evaluator, which knows what the index does not.
    for (const TExpToken* constant : constants) {
      if (constant->IsNull) continue;
      std::string text(constant->StringValue());
      std::string raised = text;
      // An index that ignores case would find ann for UPPER(name) = 'Ann', though the upper-cased
      // value ANN differs from 'Ann'. So only a constant that upper-casing leaves unchanged, such
      // as 'ANN', goes on.
      keys.Collation().UpperBytes(raised.data(), raised.size());
      if (raised != text) return false;
    }
  }

  // The key of a constant: a record holding it, keyed as the index keys records.
  std::vector<std::uint8_t> image(std::max<std::size_t>(Cursor.GetRecordSize(), storage::RecAutoInc + 4), 0);
  auto keyOf = [&](const TExpToken* constant, std::uint8_t* key) {
    // The image is shared by all calls, so the previous constant is wiped first. A field left at
    // zero has no has-value byte and is therefore keyed as NULL.
    std::fill(image.begin(), image.end(), 0);
    if (!constant->IsNull) {
      if (field.IsAutoInc()) {
        // An auto-increment value lives at RecAutoInc in the record, not at the field's offset,
        // and has no has-value byte. The image is made at least RecAutoInc + 4 bytes long so that
        // this copy fits.
        std::memcpy(image.data() + storage::RecAutoInc, constant->Value.data(), 4);
      } else {
        image[field.RecordOffset] = 1;
        if (isString) {
          const std::string_view text = constant->StringValue();
          std::memcpy(image.data() + field.RecordOffset + 1, text.data(), text.size());
        } else {
          std::memcpy(image.data() + field.RecordOffset + 1, constant->Value.data(), field.StoredSize);
        }
      }
    }
    keys.BuildKey(image.data(), key);
  };
  // Keeps the first n bytes of the key and fills the rest with whatever sorts first in this index.
  // With n = 1 only the has-value byte stays fixed; with n = partSize the first field does, and
  // later fields are open: on an index (a, b), a = 5 begins at 5 with the lowest b.
  auto lo = [&](const std::uint8_t* key, std::size_t n, std::array<std::uint8_t, kMaxKeySize>& out) {
    std::memcpy(out.data(), key, keySize);
    if (comparisonReversed)
      keys.PadKeyHigh(out.data(), n);
    else
      keys.PadKeyLow(out.data(), n);
  };
  // The counterpart of lo: the same prefix, followed by whatever sorts last, so the pair encloses
  // every key that begins with the prefix.
  auto hi = [&](const std::uint8_t* key, std::size_t n, std::array<std::uint8_t, kMaxKeySize>& out) {
    std::memcpy(out.data(), key, keySize);
    if (comparisonReversed)
      keys.PadKeyLow(out.data(), n);
    else
      keys.PadKeyHigh(out.data(), n);
  };
  // The keys that have a value, and those of NULLs.
  std::array<std::uint8_t, kMaxKeySize> some{};
  {
    const TExpToken* valued = nullptr;
    for (const TExpToken* constant : constants)
      if (!constant->IsNull) valued = constant;
    if (valued) {
      keyOf(valued, some.data());
    } else {
      // Any value will do: only its has-value byte is used.
      std::fill(image.begin(), image.end(), 0);
      if (!field.IsAutoInc()) image[field.RecordOffset] = 1;
      keys.BuildKey(image.data(), some.data());
    }
  }
  std::array<std::uint8_t, kMaxKeySize> nullKey{};
  {
    std::fill(image.begin(), image.end(), 0);
    keys.BuildKey(image.data(), nullKey.data());
  }
  // Fixing just the has-value byte spans all keys with a value, and below all keys without one.
  // The open end of a one-sided comparison stops at the edge of the valued range, so v > 5 does
  // not run on into the NULLs.
  TKeyRange valued;
  lo(some.data(), 1, valued.Low);
  hi(some.data(), 1, valued.High);
  TKeyRange nulls;
  lo(nullKey.data(), 1, nulls.Low);
  hi(nullKey.data(), 1, nulls.High);
  // An auto-increment field has no NULL form, so its NULL range is made empty: equal ends, both
  // exclusive, which ScanKeyRange and CountKeyRange turn away before touching the index.
  if (field.IsAutoInc()) nulls = TKeyRange{}, nulls.LowExclusive = nulls.HighExclusive = true;

  // The 1 is the has-value byte in front of the text. A partial comparison of 3 characters thus
  // fixes 4 key bytes, never more than the part holds; without a partial length the whole part is
  // compared.
  const std::size_t compared = partial && partialLength > 0
                                   ? 1 + std::min<std::size_t>(std::size_t(partialLength), partSize - 1)
                                   : partSize;
  // The range of one comparison of the value with a constant, in index order.
  auto rangeOf = [&](std::uint8_t comparison, const TExpToken* constant) {
    // Equality with NULL gives the keys without a value, inequality those with one. IS NOT NULL is
    // therefore a direct range and needs no inversion.
    if (constant->IsNull) {
      return comparison == sql::eoEqual ? nulls : valued;
    }
    std::array<std::uint8_t, kMaxKeySize> key{};
    keyOf(constant, key.data());
    // In an index that runs backwards the greater values come first, so v > 10 means the keys
    // before those of 10 and is built as a less-than.
    if (valueReversed) comparison = Mirrored(comparison);
    TKeyRange range;
    switch (comparison) {
      case sql::eoEqual:
      case sql::eoNotEqual:
        lo(key.data(), compared, range.Low);
        hi(key.data(), compared, range.High);
        // Unless the collation compares byte by byte, keys that do not begin with the prefix may
        // sort between the padded ends. MatchLength makes ScanKeyRange compare the prefix of each
        // key as well.
        if (compared < partSize && !keys.Collation().Bytewise()) range.MatchLength = compared;
        break;
      case sql::eoGreater:
        // Starts after the highest key that begins with the constant, so all its entries are
        // passed over whatever their later fields hold: a > 5 on an index (a, b) skips (5, 1) and
        // (5, 9) alike.
        hi(key.data(), compared, range.Low);
        range.LowExclusive = true;
        range.High = valued.High;
        break;
      case sql::eoGreaterOrEqual:
        lo(key.data(), compared, range.Low);
        range.High = valued.High;
        break;
      case sql::eoLess:
        range.Low = valued.Low;
        // Ends before the lowest key that begins with the constant, for the same reason as above:
        // no entry holding the constant itself gets in.
        lo(key.data(), compared, range.High);
        range.HighExclusive = true;
        break;
      case sql::eoLessOrEqual:
        range.Low = valued.Low;
        hi(key.data(), compared, range.High);
        break;
      default: break;
    }
    return range;
  };

  plan = TConditionPlan{};
  plan.Slot = std::uint8_t(slot);
  plan.IndexName = entry->Name;
  switch (form) {
    case kCompare:
      // v <> 5 is planned as the keys of 5 with the resulting bitmap inverted, which needs one
      // range instead of two. With NULL the operator is passed on as it is, since rangeOf answers
      // that directly.
      plan.Ranges.push_back(
          rangeOf(op == sql::eoNotEqual && !constants[0]->IsNull ? std::uint8_t(sql::eoEqual) : op, constants[0]));
      plan.Invert = op == sql::eoNotEqual && !constants[0]->IsNull;
      break;
    case kIn:
      // A value listed twice gives the same range twice. That does no harm in the bitmap, where a
      // bit is just set again, but AnalyseNode adds both to its estimate.
      for (const TExpToken* constant : constants) plan.Ranges.push_back(rangeOf(sql::eoEqual, constant));
      plan.Invert = op == sql::epNotIn;
      break;
    case kBetween: {
      // With ascending keys, BETWEEN 3 AND 7 gives from = 3 to the last value and to = the first
      // value to 7, which meet in 3 to 7. With descending keys each half is mirrored and they meet
      // in 7 to 3. BETWEEN 7 AND 3 ends up with its start after its end, which the scan treats as
      // empty.
      const TKeyRange from = rangeOf(sql::eoGreaterOrEqual, constants[0]);
      const TKeyRange to = rangeOf(sql::eoLessOrEqual, constants[1]);
      // Both are runs in index order; their intersection runs from the later start to the
      // earlier end.
      TKeyRange both;
      const int starts = keys.CompareKeys(from.Low.data(), to.Low.data(), keySize);
      const TKeyRange& start = starts > 0 || (starts == 0 && from.LowExclusive) ? from : to;
      both.Low = start.Low;
      both.LowExclusive = start.LowExclusive;
      const int ends = keys.CompareKeys(from.High.data(), to.High.data(), keySize);
      const TKeyRange& end = ends < 0 || (ends == 0 && from.HighExclusive) ? from : to;
      both.High = end.High;
      both.HighExclusive = end.HighExclusive;
      plan.Ranges.push_back(both);
      plan.Invert = op == sql::epNotBetween;
      break;
    }
  }
  return true;
}

// --- Scanning and counting key ranges ---------------------------------------------------------

void TFilterOptimizer::ScanKeyRange(std::uint8_t slot, const TKeyRange& range, TRecordsBitmap& bitmap) {
  // Adds the records of the range to the bitmap without clearing it, so that ScanPlan can gather
  // several ranges in one. The start is found in the leaf used last or by a search from the root;
  // then the chain of leaves is followed to the end of the range.
  TTreeEntry* entry = TreeOf(slot);
  if (!entry) Cursor.Raise(KORVEL_INVALIDINDEXNAME);
  const TKeys& keys = *entry->Keys;
  const std::size_t keySize = keys.KeySize();
  const int order = keys.CompareKeys(range.Low.data(), range.High.data(), keySize);
  // Nothing can match when the ends are crossed, or when they are the same key and either side
  // excludes it.
  if (order > 0 || (order == 0 && (range.LowExclusive || range.HighExclusive))) return;
  storage::TDataTable& table = *Cursor.Table;
  std::uint32_t page = 0;
  std::uint32_t index = 0;
  // The first key of the range inside the cached leaf of the last scan, after its first key:
  // every key before that leaf is smaller, so the range starts there and no descent is needed.
  if (const TPage* leaf = entry->LastLeaf != 0 ? table.IndexFile.CachedPage(slot, entry->LastLeaf) : nullptr;
      leaf != nullptr && leaf->IsLeaf() && !leaf->Free && leaf->EntryCount > 0) {
    const std::uint32_t entries = std::uint32_t(leaf->EntryCount);
    auto starts = [&](std::uint32_t i) {
      const int c = keys.CompareKeys(leaf->Key(i), range.Low.data(), keySize);
      return range.LowExclusive ? c > 0 : c >= 0;
    };
    // The first key must be strictly below Low: if it were equal, entries with the same key might
    // also stand in the leaf before. The last entry must already be in the range, or the start
    // lies in a later leaf.
    if (keys.CompareKeys(leaf->Key(0), range.Low.data(), keySize) < 0 && starts(entries - 1)) {
      // Entry 0 is known to lie before the range and the last entry in it, so the first that
      // qualifies is between 1 and the last. For keys 10, 20, 30, 40 and an inclusive Low of 20,
      // the search tries 30, then 20, and stops at index 1.
      std::uint32_t low = 1, high = entries - 1;
      while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (starts(middle)) high = middle;
        else low = middle + 1;
      }
      page = entry->LastLeaf;
      index = low;
    }
  }
  if (page == 0) {
    const TTreePosition at = entry->Tree->FindKeyPosition(range.Low.data(), keySize, range.LowExclusive);
    Cursor.CheckRestart();
    page = at.LeafPage;
    index = at.Index;
  }
  // Remembers where the range started, not where it ended, because the next lookup nearby tests
  // its own start against this leaf. A search that found no leaf stores 0, which switches the
  // shortcut off.
  entry->LastLeaf = page;
  for (std::uint32_t guard = 0; page != 0; ++guard) {
    // A chain of leaves cannot be longer than the file has pages, so going beyond that means the
    // links run in a circle; without this the loop might not end.
    if (guard > table.IndexFile.PageCount()) Cursor.Raise(KORVEL_INDEXCORRUPT, entry->Name);
    bool changed = false;
    TPage* leaf = table.IndexFile.GetPage(&Cursor, slot, page, false, changed);
    if (!leaf) {
      // No page came back for this cursor, so the table is flagged for resynchronising and
      // CheckRestart decides whether the work starts over. If it returns, the page is fetched
      // again without naming a cursor, and the scan goes on.
      Cursor.ResyncPending = true;
      Cursor.CheckRestart();
      leaf = table.IndexFile.GetPage(nullptr, slot, page, false, changed);
    }
    // Gives the page back at the end of each round, on the return at the end of the range and when
    // Raise throws, so one leaf at a time is held.
    struct TRelease {
      storage::TDataTable& Table;
      TPage* Page;
      ~TRelease() { Table.IndexFile.ReleasePage(Page); }
    } release{table, leaf};
    if (!leaf->IsLeaf()) Cursor.Raise(KORVEL_INDEXCORRUPT, entry->Name);
    const std::uint32_t entries = std::uint32_t(std::max(leaf->EntryCount, 0));
    for (std::uint32_t i = index; i < entries; ++i) {
      const int c = keys.CompareKeys(leaf->Key(i), range.High.data(), keySize);
      // Keys are in order, so the first one past High ends the whole scan, not just this leaf.
      if (c > 0 || (c == 0 && range.HighExclusive)) return;
      // Skips the key rather than stopping, since under such a collation matching keys may still
      // follow one that does not match.
      if (range.MatchLength > 0 && keys.CompareKeys(leaf->Key(i), range.Low.data(), range.MatchLength) != 0) continue;
      const std::uint32_t record = leaf->Pointer(i);
      // Record numbers start at 1; a pointer beyond the bitmap's size has no bit to set and is
      // passed over.
      if (record >= 1 && record <= bitmap.Size()) bitmap.Include(record);
    }
    page = leaf->NextPage;
    index = 0;
  }
}

// Counts the keys of a range without walking it: the difference between the positions of its two
// ends in the index. MatchLength is not applied, so for such a range the number can be higher than
// what ScanKeyRange sets. It serves as an estimate only.
std::uint32_t TFilterOptimizer::CountKeyRange(std::uint8_t slot, const TKeyRange& range) {
  TTreeEntry* entry = TreeOf(slot);
  if (!entry) return 0;
  const TKeys& keys = *entry->Keys;
  const std::size_t keySize = keys.KeySize();
  const int order = keys.CompareKeys(range.Low.data(), range.High.data(), keySize);
  if (order > 0 || (order == 0 && (range.LowExclusive || range.HighExclusive))) return 0;
  const TTreePosition first = entry->Tree->FindKeyPosition(range.Low.data(), keySize, range.LowExclusive);
  Cursor.CheckRestart();
  if (first.LeafPage == 0) return 0;
  {
    // A short range (an equality, typically) ends in the leaf the search arrived at: counted
    // there, without a second search from the root.
    storage::TDataTable& table = *Cursor.Table;
    bool changed = false;
    TPage* leaf = table.IndexFile.GetPage(&Cursor, slot, first.LeafPage, false, changed);
    if (leaf) {
      struct TRelease {
        storage::TDataTable& Table;
        TPage* Page;
        ~TRelease() { Table.IndexFile.ReleasePage(Page); }
      } release{table, leaf};
      const std::uint32_t entries = std::uint32_t(std::max(leaf->EntryCount, 0));
      if (leaf->IsLeaf()) {
        for (std::uint32_t i = first.Index; i < entries; ++i) {
          const int c = keys.CompareKeys(leaf->Key(i), range.High.data(), keySize);
          // Entries from the start up to the first one past the range: a start at index 4 and an
          // end found at 9 make 5 keys.
          if (c > 0 || (c == 0 && range.HighExclusive)) return i - first.Index;
        }
      }
    } else {
      Cursor.ResyncPending = true;
    }
    // Placed after the block that holds the leaf, so the page has already been given back if
    // CheckRestart leaves the function.
    Cursor.CheckRestart();
  }
  // An inclusive High is searched for with the position after it, an exclusive one with the
  // position of the key itself. Either way the result is the first entry outside the range:
  // ordinals 120 and 170 mean 50 keys.
  const TTreePosition pastLast = entry->Tree->FindKeyPosition(range.High.data(), keySize, !range.HighExclusive);
  Cursor.CheckRestart();
  // The ordinals are unsigned, so an end at or before the start is answered here instead of being
  // subtracted into a huge number.
  if (pastLast.Ordinal <= first.Ordinal) return 0;
  return pastLast.Ordinal - first.Ordinal;
}

void TFilterOptimizer::ScanPlan(const TConditionPlan& plan, TRecordsBitmap& result) {
  // ScanKeyRange only sets bits, so whatever the caller's bitmap held must go first.
  result.ClearAll();
  if (plan.TextField != 0) {
    const std::uint32_t size = result.Size();
    TPooledBitmap found(size);
    // Only stop words: every record holds them.
    if (!Cursor.TextSearchRecords(plan.SearchText, plan.TextField, *found)) {
      result.SetAll();
    } else {
      // Brings the found records to the size of the caller's bitmap before they are copied, so the
      // result keeps the size its caller works with.
      found->SetSize(size);
      result.Assign(*found);
    }
    if (plan.Invert) result.Invert();
    return;
  }
  // Here a record must have a key in every range, while the other branch takes a record found in
  // any of them. The second bitmap is cleared for each round because the scan adds to it.
  if (plan.IntersectRanges && !plan.Ranges.empty()) {
    ScanKeyRange(plan.Slot, plan.Ranges[0], result);
    TPooledBitmap next(result.Size());
    for (std::size_t i = 1; i < plan.Ranges.size(); ++i) {
      next->ClearAll();
      ScanKeyRange(plan.Slot, plan.Ranges[i], *next);
      result.IntersectWith(*next);
    }
  } else {
    for (const TKeyRange& range : plan.Ranges) ScanKeyRange(plan.Slot, range, result);
  }
  // Inverted once, after the ranges are combined: NOT IN (1, 2) is everything outside the union of
  // both. Inverting each range first would let every record through. The bits of records outside
  // the candidates are removed by BuildNode.
  if (plan.Invert) result.Invert();
}

bool TFilterOptimizer::PlanTextSearch(const TExpToken& node, TConditionPlan& plan) {
  // TEXTSEARCH alone, or compared with TRUE.
  const TExpToken* search = &node;
  if (node.Kind == sql::ekBinary && node.Operator == sql::eoEqual && node.Left && IsConstant(node.Right))
    search = node.Left;
  // The comparison is the same as the bare search only for = TRUE. NULL, FALSE or a constant of
  // another type leaves the condition to other means. Right cannot be null here, as search differs
  // from the node only when Right is a constant.
  if (search != &node && (node.Right->IsNull || node.Right->DataType != sql::ftBoolean ||
                          node.Right->LoadValue<std::uint16_t>() == 0))
    return false;
  if (search->Kind != sql::ekFunction || search->Operator != sql::efTextSearch) return false;
  const TExpToken* text = search->Argument(0);
  const TExpToken* column = search->Argument(1);
  if (!IsConstant(text) || text->IsNull || text->DataType != sql::ftString) return false;
  if (!column || column->Kind != sql::ekColumn || column->FieldNo < 1) return false;
  const std::vector<storage::TFieldDescriptor>& fields = Cursor.GetFieldDescriptors();
  if (column->FieldNo > fields.size() || fields[column->FieldNo - 1].Calculated) return false;
  if (!Cursor.IsTextIndexed(column->FieldNo)) return false;
  // Written only after every test has passed, so AnalyseNode can hand the same untouched plan to
  // PlanCondition when this returns false. TextField, not the slot, is what sends ScanPlan to the
  // word index.
  plan = TConditionPlan{};
  plan.Slot = TextSlot;
  plan.IndexName = TextIndexName;
  plan.TextField = column->FieldNo;
  plan.SearchText = std::string(text->StringValue());
  return true;
}

// --- Analysis ---------------------------------------------------------------------------------

void TFilterOptimizer::Analyse(TExpToken& root, TFilterPlan& plan, bool useEstimates, bool costBased) {
  // Conditions are keyed by the address of their node, so a plan belongs to one expression tree
  // and is usable only while that tree stays in place.
  plan.Conditions.clear();
  plan.UseEstimates = useEstimates;
  // Even when asked for, refusal by cost takes effect only for a cursor with SqlSource set and
  // QueryResult not set; in other cases an indexed condition keeps its index whatever it costs.
  const bool refuse = costBased && Cursor.SqlSource && !Cursor.QueryResult;
  AnalyseNode(root, plan, useEstimates, refuse);
}

// Rates the tree from the leaves up. Level 2 means that indexes answer the whole node, 1 that they
// answer part of an AND, 0 that records are judged one by one. Estimates stay at -1 where unknown,
// and count and cost are always set together.
std::uint8_t TFilterOptimizer::AnalyseNode(TExpToken& node, TFilterPlan& plan, bool useEstimates, bool costBased) {
  node.OptimizeLevel = 0;
  node.OptimizeRetry = 0;
  node.EstimatedCount = -1;
  node.EstimatedCost = -1;
  const std::uint32_t total = Cursor.GetTotalRecordCount();
  if (node.Kind == sql::ekUnary && node.Left) {
    node.OptimizeLevel = AnalyseNode(*node.Left, plan, useEstimates, costBased);
    if (useEstimates && node.Left->EstimatedCount >= 0) {
      // A negation needs the same keys as its operand, so the cost is taken over and only the
      // count is turned round: 300 of 1,000 records become 700. The floor of 0 covers an operand
      // estimated above the total.
      node.EstimatedCount = node.Operator == sql::eoNot
                                ? std::max<std::int32_t>(0, std::int32_t(total) - node.Left->EstimatedCount)
                                : node.Left->EstimatedCount;
      node.EstimatedCost = node.Left->EstimatedCost;
    }
    return node.OptimizeLevel;
  }
  if (node.Kind == sql::ekBinary && (node.Operator == sql::eoAnd || node.Operator == sql::eoOr) && node.Left &&
      node.Right) {
    std::uint8_t left = AnalyseNode(*node.Left, plan, useEstimates, costBased);
    std::uint8_t right = AnalyseNode(*node.Right, plan, useEstimates, costBased);
    if (node.Operator == sql::eoAnd) {
      // A side refused only for its cost is worth its keys beside a side the index answers.
      if (left == 2 && node.Right->OptimizeRetry) node.Right->OptimizeLevel = right = 2;
      // Raising the level is enough to bring the refused side back, because its ranges were stored
      // in the plan even though it was refused.
      if (right == 2 && node.Left->OptimizeRetry) node.Left->OptimizeLevel = left = 2;
      node.OptimizeLevel = left == 2 && right == 2 ? 2 : (left > 0 || right > 0 ? 1 : 0);
    } else {
      // One side without an index has to be judged on the records anyway, so an OR gains nothing
      // from a half answer and never gets level 1.
      node.OptimizeLevel = left == 2 && right == 2 ? 2 : 0;
    }
    if (useEstimates && node.Left->EstimatedCount >= 0 && node.Right->EstimatedCount >= 0) {
      // An AND can keep no more than its smaller side, and an OR no fewer than its larger. Both
      // sides' keys are read either way, so the costs add up. An OR with one side unknown keeps
      // -1.
      node.EstimatedCount = node.Operator == sql::eoAnd
                                ? std::min(node.Left->EstimatedCount, node.Right->EstimatedCount)
                                : std::max(node.Left->EstimatedCount, node.Right->EstimatedCount);
      node.EstimatedCost = Saturated(std::uint64_t(node.Left->EstimatedCost) + std::uint64_t(node.Right->EstimatedCost));
    } else if (useEstimates && node.Operator == sql::eoAnd) {
      // One side from the index, the other per record on its survivors: the index side's cost.
      const TExpToken* known = node.Left->EstimatedCount >= 0 ? node.Left : node.Right;
      node.EstimatedCount = known->EstimatedCount;
      node.EstimatedCost = known->EstimatedCost;
    }
    return node.OptimizeLevel;
  }
  TConditionPlan condition;
  if (!PlanTextSearch(node, condition) && !PlanCondition(node, condition)) return 0;
  node.OptimizeLevel = 2;
  // The word index keeps no counts of its words: a text search has no estimate.
  if (useEstimates && condition.TextField == 0) {
    std::uint64_t count = 0;
    // Ranges are simply added up, so overlapping ones count their shared keys twice; the
    // subtraction below is guarded for a sum that exceeds the total.
    for (const TKeyRange& range : condition.Ranges) count += CountKeyRange(condition.Slot, range);
    if (condition.Invert) count = total > count ? total - count : 0;
    node.EstimatedCount = Saturated(count);
    // The cost is in key bytes, which BuildNode weighs against the bytes of the candidate records:
    // 500 keys of 24 bytes cost 12,000. TreeOf has already filled this slot while the condition
    // was planned.
    node.EstimatedCost = Saturated(count * Trees->Slots[condition.Slot]->Keys->KeySize());
    // More than nine tenths of the table is refused: of 1,000 records, 900 matches still use the
    // index and 901 do not. The retry mark tells an enclosing AND that only the cost stood in the
    // way.
    if (costBased && double(count) > std::round(0.9 * double(total))) {
      node.OptimizeLevel = 0;
      node.OptimizeRetry = 1;
    }
  }
  // Stored even when refused for cost, so that an AND above can raise the level again without
  // planning anew.
  plan.Conditions[&node] = std::move(condition);
  return node.OptimizeLevel;
}

// --- Building a bitmap --------------------------------------------------------------------

void TFilterOptimizer::BuildBitmap(const TExpToken& root, TFilterPlan& plan, const TRecordsBitmap& candidates,
                                   TRecordsBitmap& result) {
  // Cleared for each build, so that Explain reports what the latest one did with the index.
  for (auto& [node, condition] : plan.Conditions) condition.AnsweredByIndex = false;
  // Every node leaves only candidates set.
  BuildNode(root, plan, candidates, result);
}

// Sets in the result the candidates that pass this node, choosing at each node between the index
// and reading records. The choice is made anew here because it depends on how many candidates are
// left, which shrinks as an AND works through its sides.
void TFilterOptimizer::BuildNode(const TExpToken& node, TFilterPlan& plan, const TRecordsBitmap& candidates,
                                 TRecordsBitmap& result) {
  const std::uint32_t size = candidates.Size();
  result.SetSize(size);
  bool fromIndex = node.OptimizeLevel != 0;
  if (fromIndex && plan.UseEstimates && node.EstimatedCost >= 0)
    fromIndex = double(Count(candidates)) * double(Cursor.GetRecordSize()) >= double(node.EstimatedCost);
  // With a cost of 12,000, 100 candidates of 200 bytes weigh 20,000 and the index is used; 50
  // weigh 10,000 and are read instead. Without an estimate the rating alone decides.
  if (!fromIndex) return EvaluatePerRecord(node, candidates, result);

  if (auto found = plan.Conditions.find(&node); found != plan.Conditions.end()) {
    ScanPlan(found->second, result);
    found->second.AnsweredByIndex = true;
    // The index covers the whole table, not just the candidates, so its other records are taken
    // out here.
    result.IntersectWith(candidates);
    return;
  }
  if (node.Kind == sql::ekUnary && node.Left) {
    BuildNode(*node.Left, plan, candidates, result);
    // Inverting also sets every record outside the candidates, which is why the intersection has
    // to come after it.
    if (node.Operator == sql::eoNot) result.Invert();
    result.IntersectWith(candidates);
    return;
  }
  if (node.Kind == sql::ekBinary && node.Operator == sql::eoAnd) {
    // The side the index answers first; the other is then built on its survivors only.
    const bool leftFirst = node.Left->OptimizeLevel >= node.Right->OptimizeLevel;
    const TExpToken& first = leftFirst ? *node.Left : *node.Right;
    const TExpToken& second = leftFirst ? *node.Right : *node.Left;
    // Separate from the result because it is the second side's candidate set while the result is
    // being filled. If the first side leaves 40 of 1,000 candidates, the second reads at most 40
    // records.
    TPooledBitmap survivors(size);
    BuildNode(first, plan, candidates, *survivors);
    survivors->IntersectWith(candidates);
    BuildNode(second, plan, *survivors, result);
    result.IntersectWith(*survivors);
    return;
  }
  if (node.Kind == sql::ekBinary && node.Operator == sql::eoOr) {
    // Both sides are built from the full candidate set, as a record refused by one may pass the
    // other; the right side needs a bitmap of its own so as not to overwrite the left.
    TPooledBitmap right(size);
    BuildNode(*node.Left, plan, candidates, result);
    BuildNode(*node.Right, plan, candidates, *right);
    result.UnionWith(*right);
    result.IntersectWith(candidates);
    return;
  }
  EvaluatePerRecord(node, candidates, result);
}

void TFilterOptimizer::EvaluateRecords(const TRecordsBitmap& candidates, TRecordsBitmap& result,
                                       const std::function<bool(const std::uint8_t* image, std::uint32_t record)>& passes) {
  // Starts with every candidate set and takes out those that fail, so the caller's test is asked
  // only about candidates.
  result.Assign(candidates);
  storage::TDataFile& file = Cursor.Table->DataFile;
  std::vector<std::uint8_t>& image = Scratch;
  image.assign(Cursor.GetRecordSize(), 0);
  std::uint32_t record = 0, ordinal = 0;
  while (candidates.FindNext(record, 1, ordinal)) {
    // Read ahead over the candidates that follow, not over records no condition asks for.
    std::int32_t run = 1;
    // Counts the unbroken run of candidates from this record, up to the read-ahead limit, when it
    // is not cached yet. With candidates 5, 6, 7 and 9 and a limit of 8, record 5 is fetched with
    // a run of 3.
    if (!file.FindCachedRecord(std::int32_t(record)))
      while (run < file.ReadAheadRecords && candidates.Test(record + std::uint32_t(run))) ++run;
    storage::TRecord* stored = nullptr;
    if (!file.GetRecord(&Cursor, std::int32_t(record), stored, run)) {
      // Another program changed the table: the build starts again from the top.
      Cursor.ResyncPending = true;
      Cursor.CheckRestart();
      // Reached only when CheckRestart returns; the record is then read again without naming a
      // cursor, so that there is one to judge.
      file.GetRecord(nullptr, std::int32_t(record), stored);
    }
    ++RecordsRead_;
    // Gives the record back at the end of each round, also on the continue for a deleted slot and
    // when the test throws.
    struct TRelease {
      storage::TDataFile& File;
      storage::TRecord* Record;
      ~TRelease() { File.ReleaseRecord(Record); }
    } release{file, stored};
    // A deleted slot is left as it is: the live records' bitmap takes it out.
    if (stored->Image()[storage::RecSlotState] != storage::SlotLive) continue;
    const std::uint8_t* judged = stored->Image();
    if (stored->ImageSize() < image.size()) {
      // Calculated fields have their room behind the stored ones.
      std::memcpy(image.data(), stored->Image(), stored->ImageSize());
      Cursor.Fields.CalculateFields(image.data());
      judged = image.data();
    }
    // The image is valid only during this call: the record is released right after it, and the
    // scratch buffer is used again for the next one.
    if (!passes(judged, record)) result.Exclude(record);
  }
}

void TFilterOptimizer::EvaluatePerRecord(const TExpToken& node, const TRecordsBitmap& candidates,
                                         TRecordsBitmap& result) {
  EvaluateRecords(candidates, result, [&](const std::uint8_t* image, std::uint32_t) { return Passes(node, image); });
}

bool TFilterOptimizer::Passes(const TExpToken& root, const std::uint8_t* image) {
  // Uses the cursor's sort and language, the same that TreeOf builds its keys with, so that a
  // record judged here compares as it does in the index.
  return sql::EvaluateCondition(&root, image, &Columns->Columns, Cursor.SortId, Cursor.LanguageId);
}

// --- Explaining -------------------------------------------------------------------------------

namespace {

std::string ConstantText(const TExpToken& node) {
  if (node.IsNull) return "NULL";
  switch (node.DataType) {
    case sql::ftString: {
      std::string text = "'";
      // Quotes inside the text are doubled as in SQL: O'Neil is shown as 'O''Neil'.
      for (char c : node.StringValue()) text += c == '\'' ? std::string("''") : std::string(1, c);
      return text + "'";
    }
    case sql::ftSmallInt: return std::to_string(node.LoadValue<std::int16_t>());
    case sql::ftWord: return std::to_string(node.LoadValue<std::uint16_t>());
    case sql::ftInteger: return std::to_string(node.LoadValue<std::int32_t>());
    case sql::ftLargeInt: return std::to_string(node.LoadValue<std::int64_t>());
    case sql::ftBoolean: return node.LoadValue<std::uint16_t>() ? "TRUE" : "FALSE";
    case sql::ftFloat: {
      char buffer[32];
      // Fifteen significant digits show a double as it was typed in usual cases: 0.1 stays 0.1,
      // where 17 digits would give 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.15g", node.LoadValue<double>());
      return buffer;
    }
    default: return node.Text.empty() ? std::string("?") : node.Text;
  }
}

const char* OperatorText(std::uint8_t op) {
  switch (op) {
    case sql::eoEqual: return "=";
    case sql::eoNotEqual: return "<>";
    case sql::eoGreater: return ">";
    case sql::eoLess: return "<";
    case sql::eoGreaterOrEqual: return ">=";
    case sql::eoLessOrEqual: return "<=";
    case sql::eoAnd: return "AND";
    case sql::eoOr: return "OR";
    case sql::eoAdd: return "+";
    case sql::eoSubtract: return "-";
    case sql::eoMultiply: return "*";
    case sql::eoDivide: return "/";
    default: return "?";
  }
}

std::string NodeText(const TExpToken* node) {
  if (!node) return {};
  switch (node->Kind) {
    case sql::ekColumn: return node->ColumnName;
    case sql::ekConstant: return ConstantText(*node);
    case sql::ekUnary:
      // The brackets keep the reach of NOT visible when its operand is itself an AND or OR.
      if (node->Operator == sql::eoNot) return "NOT (" + NodeText(node->Left) + ")";
      return std::string(node->Operator == sql::eoNegate ? "-" : "+") + NodeText(node->Left);
    case sql::ekBinary:
      if (node->Right && node->Right->Kind == sql::ekConstant && node->Right->IsNull &&
          (node->Operator == sql::eoEqual || node->Operator == sql::eoNotEqual))
        return NodeText(node->Left) + (node->Operator == sql::eoEqual ? " IS NULL" : " IS NOT NULL");
      return NodeText(node->Left) + " " + OperatorText(node->Operator) + " " + NodeText(node->Right);
    case sql::ekPartialCompare: {
      std::string text = NodeText(node->Left) + " " + OperatorText(node->Operator) + " ";
      std::string constant = NodeText(node->Right);
      // The star marks a prefix comparison and goes inside the closing quote: 'Sm' becomes 'Sm*'.
      if (node->PartialLength > 0 && constant.size() >= 2) constant.insert(constant.size() - 1, "*");
      text += constant;
      if (node->CaseInsensitive) text += " (ignoring case)";
      return text;
    }
    case sql::ekFunction:
    case sql::ekPredicate: {
      std::string name = node->Text;
      std::vector<std::string> arguments;
      for (const TExpToken* argument : node->Arguments) arguments.push_back(NodeText(argument));
      // Joins the arguments from a given place on. Predicates start at 1, because argument 0 is
      // written in front of the keyword; functions start at 0.
      auto list = [&](std::size_t from) {
        std::string text;
        for (std::size_t i = from; i < arguments.size(); ++i) text += (i > from ? ", " : "") + arguments[i];
        return text;
      };
      switch (node->Operator) {
        case sql::epIn: return arguments[0] + " IN (" + list(1) + ")";
        case sql::epNotIn: return arguments[0] + " NOT IN (" + list(1) + ")";
        case sql::epBetween: return arguments[0] + " BETWEEN " + list(1);
        case sql::epNotBetween: return arguments[0] + " NOT BETWEEN " + list(1);
        case sql::epLike: return arguments[0] + " LIKE " + list(1);
        case sql::epNotLike: return arguments[0] + " NOT LIKE " + list(1);
        default: return name + "(" + list(0) + ")";
      }
    }
    default: return node->Text;
  }
}

}  // namespace

// Lists the single conditions from left to right, one row each; the ANDs and ORs between them are
// walked through and get no row. Levels and estimates come from Analyse, and whether the index was
// used comes from the last BuildBitmap.
std::vector<TFilterCondition> TFilterOptimizer::Explain(const TExpToken& root, const TFilterPlan& plan) const {
  std::vector<TFilterCondition> conditions;
  std::function<void(const TExpToken&)> walk = [&](const TExpToken& node) {
    const bool logic = node.Kind == sql::ekBinary && (node.Operator == sql::eoAnd || node.Operator == sql::eoOr);
    if (logic && node.Left && node.Right) {
      walk(*node.Left);
      walk(*node.Right);
      return;
    }
    TFilterCondition condition;
    condition.Text = NodeText(&node);
    condition.OptimizeLevel = node.OptimizeLevel;
    condition.EstimatedCount = node.EstimatedCount;
    if (auto found = plan.Conditions.find(&node); found != plan.Conditions.end()) {
      // A condition refused for its cost is still in the plan, but no index is named for it while
      // its level is 0.
      if (node.OptimizeLevel != 0) condition.IndexName = found->second.IndexName;
      condition.AnsweredByIndex = found->second.AnsweredByIndex;
    } else if (node.Kind == sql::ekUnary && node.Operator == sql::eoNot && node.OptimizeLevel == 2) {
      // A negated condition is its operand's keys, inverted.
      std::vector<TFilterCondition> inner = Explain(*node.Left, plan);
      // Only a single operand has one index to name. NOT (a = 1 AND b = 2) yields two inner rows,
      // perhaps from different indexes, so the row stays without a name.
      if (inner.size() == 1) {
        condition.IndexName = inner[0].IndexName;
        condition.AnsweredByIndex = inner[0].AnsweredByIndex;
      }
    }
    conditions.push_back(std::move(condition));
  };
  walk(root);
  return conditions;
}

}  // namespace korvel::index
