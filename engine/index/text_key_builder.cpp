/*
 * Turns one record into its full-text index keys. The field numbers are settled once at
 * construction; for each record, TextKeys walks them, has FieldText fetch the field's text, splits
 * it into words and builds a key from each one that is not a stop word. The text and word buffers
 * are members reused from call to call, so one builder cannot serve two calls at once.
 */
#include "engine/index/text_key_builder.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/values/byte_order.h"
#include "engine/values/field_values.h"

namespace korvel::index {

std::vector<std::uint16_t> TextIndexFields(const TIndexDescriptor& textIndex, std::size_t fieldCount) {
  std::vector<std::uint16_t> numbers;
  const std::size_t count = std::min<std::size_t>(textIndex.FieldCount(), MaxIndexFields);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t number = textIndex.FieldNumber(i);
    // A zero or out-of-range number ends the list instead of being skipped: with 5 fields, 2, 4,
    // 0, 3 gives 2, 4. This keeps Fields[number - 1] in TextKeys within bounds.
    if (number == 0 || number > fieldCount) break;
    numbers.push_back(number);
  }
  return numbers;
}

TTextKeyBuilder::TTextKeyBuilder(std::function<const TTextSettings&()> settings,
                                 const std::vector<storage::TFieldDescriptor>& fields, const TIndexDescriptor& textIndex,
                                 TMemoReader memoReader)
    : Settings(std::move(settings)), Fields(fields), FieldNumbers(TextIndexFields(textIndex, fields.size())),
      MemoReader(std::move(memoReader)) {}

bool TTextKeyBuilder::FieldText(const storage::TFieldDescriptor& field, const std::uint8_t* record, std::string& text) {
  text.clear();
  if (field.FieldType == storage::fldBlob) {
    if (field.SubType != storage::fldstMemo || !MemoReader) return false;
    if (!MemoReader(field, record, text)) return false;
    // A memo's text ends at its first zero byte, as an expression reads it.
    text.resize(strnlen(text.data(), text.size()));
    return !text.empty();
  }
  if (field.FieldType != storage::fldString) return false;
  text.resize(field.StoredSize);
  // The span ends with this field's value, which follows one leading byte at RecordOffset.
  const std::span<const std::uint8_t> image(record, field.RecordOffset + 1u + field.StoredSize);
  if (!storage::GetFieldBytes(image, field, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size())))
    return false;
  // A value that fills the whole field has no zero byte; strnlen then stops at the field's size.
  text.resize(strnlen(text.data(), text.size()));
  return !text.empty();
}

void TTextKeyBuilder::TextKeys(const std::uint8_t* record, const TKeys& textKeys,
                               std::vector<std::vector<std::uint8_t>>& keys) {
  TextKeys(record, textKeys, keys, nullptr);
}

void TTextKeyBuilder::TextKeys(const std::uint8_t* record, const TKeys& textKeys,
                               std::vector<std::vector<std::uint8_t>>& keys, std::vector<TSourceWord>* words) {
  keys.clear();
  if (words) words->clear();
  if (FieldNumbers.empty()) return;
  const TTextSettings& settings = Settings();
  const std::int32_t autoInc = storage::LoadLE<std::int32_t>(record + kRecordAutoIncOffset);
  std::vector<std::uint8_t> key(kTextKeySize);
  for (const std::uint16_t number : FieldNumbers) {
    const storage::TFieldDescriptor& field = Fields[number - 1];
    if (!FieldText(field, record, Text)) continue;
    settings.SplitWords(Text, false, true, Words);
    // Duplicates are looked for only among this field's own keys, and only against the last one,
    // which relies on equal words being neighbours.
    const std::size_t first = keys.size();
    for (const TTextWords::TWord& word : Words.Words) {
      if (settings.IsStopWord(word.Text)) continue;
      textKeys.BuildTextKey(number, word.Text, autoInc, key.data());
      // Words apart in the collation may still upper-case alike (they sort side by side); the
      // tree holds one entry.
      if (keys.size() > first && keys.back() == key) continue;
      keys.push_back(key);
      // Added only together with a key, so that both lists keep the same indexes.
      if (words) words->push_back({number, word.Text});
    }
  }
}

}  // namespace korvel::index
