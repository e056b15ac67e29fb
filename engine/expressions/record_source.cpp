/*
 * Binds the columns of an expression to the fields of one table and reads their values out of
 * record images. ResolveColumn runs first and stores the field number, type and size in the node;
 * FetchColumn and the text calls later find the field again by that number alone. Text searches go
 * on to the record source, whose default versions share one settings object.
 */
#include "engine/expressions/record_source.h"

#include <cstring>

#include "engine/values/text_settings.h"
#include "engine/expressions/keyword.h"
#include "engine/values/value_conversion.h"
#include "engine/values/field_values.h"

namespace korvel::sql {

namespace {
const index::TTextSettings& DefaultTextSettings() {
  static const index::TTextSettings settings(0, 0);
  return settings;
}
}  // namespace

bool TRecordSource::TextSearch(const storage::TFieldDescriptor&, std::string_view search,
                               std::string_view text) {
  return DefaultTextSettings().TextSearch(search, text);
}

std::int32_t TRecordSource::TextOccurs(const storage::TFieldDescriptor&, std::string_view search,
                                       std::string_view text) {
  return DefaultTextSettings().TextOccurs(search, text);
}

// Folds storage types into the types expressions compute with; FetchColumn has to deliver values
// in the same form, which is why it widens long words to 64 bits.
std::uint8_t ExpressionTypeOf(const storage::TFieldDescriptor& field) {
  switch (field.FieldType) {
    case storage::fldLongWord: return ftLargeInt;
    case storage::fldVarBytes: return ftBytes;
    case storage::fldExtended: return ftFloat;
    default: return field.FieldType;
  }
}

bool TRecordColumns::ResolveColumn(TExpToken& node) {
  // The first field whose name matches wins, and when none does the node is left untouched.
  for (const storage::TFieldDescriptor& field : Source_.FieldDescriptors()) {
    if (!SameKeyword(field.FieldName, node.ColumnName)) continue;
    node.FieldNo = field.FieldNo;
    node.DataType = ExpressionTypeOf(field);
    node.SubType = field.SubType == storage::fldstAutoInc ? std::uint8_t{fstNone} : field.SubType;
    node.Scale = node.DataType == ftBCD ? field.Decimals : 0;
    std::int32_t fixed = FixedValueSize(node.DataType);
    // A type of fixed size sets the length itself; otherwise a blob takes 8 bytes for its
    // reference and other fields take their stored size.
    node.SetValueSize(fixed > 0 ? fixed : (field.FieldType == storage::fldBlob ? 8 : field.StoredSize));
    node.TableName.clear();
    return true;
  }
  return false;
}

const storage::TFieldDescriptor* TRecordColumns::Field(const TExpToken& column) const {
  const auto& fields = Source_.FieldDescriptors();
  // Field numbers start at 1, so number 3 is expected at position 2. When the entry there bears
  // another number, the loop below searches the whole list.
  if (column.FieldNo >= 1 && column.FieldNo <= fields.size() && fields[column.FieldNo - 1].FieldNo == column.FieldNo)
    return &fields[column.FieldNo - 1];
  for (const auto& field : fields)
    if (field.FieldNo == column.FieldNo) return &field;
  return nullptr;
}

void TRecordColumns::FetchColumn(const TExpToken& column, const std::uint8_t* record, TExpToken& result) {
  const storage::TFieldDescriptor* field = Field(column);
  std::span<const std::uint8_t> image =
      record != nullptr ? std::span<const std::uint8_t>(record, Source_.RecordSize()) : Source_.RecordImage();
  // NULL is set first, so each early return below yields NULL without further work.
  result.IsNull = 1;
  if (field == nullptr || image.empty()) return;
  if (field->FieldType == storage::fldBlob) {
    // The byte at RecordOffset marks whether the blob is present; its 8-byte reference starts one
    // byte later.
    if (!field->IsAutoInc() && image[field->RecordOffset] == 0) return;
    if (field->SubType != storage::fldstMemo) {
      result.SetValueSize(8);
      std::memcpy(result.Value.data(), image.data() + field->RecordOffset + 1, 8);
      result.IsNull = 0;
      return;
    }
    if (!Source_.ReadBlob(*field, image, Blob_)) return;
    // The memo ends at its first zero byte. "abc" gives a ValueSize of 4 with the terminator, and
    // a memo of length 0 becomes NULL.
    std::size_t length = strnlen(Blob_.data(), Blob_.size());
    result.SetValueSize(static_cast<std::int32_t>(length + 1));
    std::memcpy(result.Value.data(), Blob_.data(), length);
    result.Value[length] = 0;
    result.IsNull = length == 0;
    return;
  }
  if (field->FieldType == storage::fldLongWord) {
    std::optional<std::int64_t> value = storage::GetInteger(image, *field);
    if (!value) return;
    result.StoreValue<std::int64_t>(*value);
    result.IsNull = 0;
    return;
  }
  std::size_t size = field->IsAutoInc() ? 4 : field->StoredSize;
  // The buffer is only enlarged here, because GetFieldBytes is given a span of the full field size
  // to fill.
  if (result.ValueSize < static_cast<std::int32_t>(size)) result.SetValueSize(static_cast<std::int32_t>(size));
  bool present = storage::GetFieldBytes(image, *field, std::span<std::uint8_t>(result.Value.data(), size));
  result.IsNull = present ? 0 : 1;
  // An empty string counts as NULL, as an empty memo does.
  if (present && field->FieldType == storage::fldString && result.Value[0] == 0) result.IsNull = 1;
}

bool TRecordColumns::TextSearch(const TExpToken& column, std::string_view search, std::string_view value) {
  const storage::TFieldDescriptor* field = Field(column);
  return field != nullptr && Source_.TextSearch(*field, search, value);
}

std::int32_t TRecordColumns::TextOccurs(const TExpToken& column, std::string_view search, std::string_view value) {
  const storage::TFieldDescriptor* field = Field(column);
  return field != nullptr ? Source_.TextOccurs(*field, search, value) : 0;
}

}  // namespace korvel::sql
