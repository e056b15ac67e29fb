#pragma once
// TTextKeyBuilder: the full-text keys (slot 32) of a record. The text of each text-indexed
// field (a string's value, a memo's text) is split by the table's word rules; every distinct
// word that is no stop word gives one key: field number, upper-cased word, the record's
// auto-increment value.
//
// Where a memo's text comes from depends on who asks (a cursor's open blobs, the blob file, the
// blocks a check has read), so the builder is given a reader for it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/index/index_maintenance.h"
#include "engine/index/keys.h"
#include "engine/values/field_definition.h"
#include "engine/values/text_settings.h"

namespace korvel::index {

class TTextKeyBuilder final : public TTextKeySource {
public:
  //! Reads a memo's text for the record into `text`; false when it has none.
  using TMemoReader =
      std::function<bool(const storage::TFieldDescriptor& field, const std::uint8_t* record, std::string& text)>;
  //! What a key came from, for reports.
  struct TSourceWord {
    std::uint16_t FieldNo = 0;
    std::string Word;
  };

  //! `settings` is asked for each record (the index file's cache); `fields` outlive the builder.
  TTextKeyBuilder(std::function<const TTextSettings&()> settings, const std::vector<storage::TFieldDescriptor>& fields,
                  const TIndexDescriptor& textIndex, TMemoReader memoReader);

  //! The keys of the record, one per distinct word of each field (duplicates dropped).
  void TextKeys(const std::uint8_t* record, const TKeys& textKeys, std::vector<std::vector<std::uint8_t>>& keys) override;
  //! The same, with the word each key came from (`words[i]` for `keys[i]`).
  void TextKeys(const std::uint8_t* record, const TKeys& textKeys, std::vector<std::vector<std::uint8_t>>& keys,
                std::vector<TSourceWord>* words);
  //! The text of one text-indexed field of the record; false when it is NULL or empty.
  bool FieldText(const storage::TFieldDescriptor& field, const std::uint8_t* record, std::string& text);

private:
  std::function<const TTextSettings&()> Settings;
  const std::vector<storage::TFieldDescriptor>& Fields;
  std::vector<std::uint16_t> FieldNumbers;
  TMemoReader MemoReader;
  std::string Text;
  TTextWords Words;
};

//! The text-indexed fields of a descriptor as table field numbers, in order, gap-free.
std::vector<std::uint16_t> TextIndexFields(const TIndexDescriptor& textIndex, std::size_t fieldCount);

}  // namespace korvel::index
