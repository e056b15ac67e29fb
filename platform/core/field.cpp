/*
 * Implements the part of a field that does not depend on its data type: properties, value access,
 * validation and the owning list. By default typed reads go through AsVariant and typed writes
 * through SetAsVariant, so a subclass that supplies those two gets the other conversions. Native
 * bytes move through GetData and SetData, which exchange them with the dataset; the field itself
 * holds only a pointer to the pending value while OnValidate runs. Changing the kind, name, size
 * or lookup dataset needs a closed dataset, while display changes on an open one are sent out as
 * dataset events.
 */
#include "platform/core/field.h"

#include <algorithm>
#include <cstring>

#include "platform/core/data_set.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {

TField::TField(TFieldType type, int size) : DataType_(type), Size_(size) {}

TField::~TField() = default;

// A field outside a dataset passes, so it can be set up freely before TFields::Add adopts it.
void TField::CheckInactive() const {
  if (DataSet_ && DataSet_->Active())
    RaiseDatabaseError("Cannot perform this operation on an open dataset", {}, DataSet_->Name());
}

void TField::SetFieldKind(TFieldKind kind) {
  CheckInactive();
  FieldKind_ = kind;
}

void TField::SetFieldName(const std::string& name) {
  CheckInactive();
  FieldName_ = name;
}

void TField::SetSize(int size) {
  CheckInactive();
  Size_ = size;
}

int TField::Index() const { return DataSet_ ? DataSet_->Fields().IndexOf(*this) : -1; }

void TField::PropertyChanged(bool layout) {
  if (DataSet_ && DataSet_->Active()) DataSet_->DataEvent(layout ? deLayoutChange : deDataSetChange);
}

void TField::SetDisplayLabel(const std::string& label) {
  if (label == DisplayLabel_) return;
  DisplayLabel_ = label;
  PropertyChanged(true);
}

int TField::DisplayWidth() const {
  // Zero or less means no explicit width, so the type decides: a string field of size 20 gives 20,
  // one of size 0 gives 1.
  if (DisplayWidth_ > 0) return DisplayWidth_;
  switch (DataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return std::max(Size_, 1);
    case ftBoolean: return 5;
    case ftSmallint: case ftWord: return 6;
    case ftDate: return 10;
    case ftTime: return 8;
    case ftDateTime: return 18;
    case ftLargeint: return 15;
    default: return 10;
  }
}

void TField::SetDisplayWidth(int width) {
  DisplayWidth_ = width;
  PropertyChanged(true);
}

void TField::SetVisible(bool visible) {
  if (visible == Visible_) return;
  Visible_ = visible;
  PropertyChanged(true);
}

void TField::SetReadOnly(bool readOnly) {
  if (readOnly == ReadOnly_) return;
  ReadOnly_ = readOnly;
  PropertyChanged(false);
}

void TField::SetAlignment(TAlignment alignment) {
  if (alignment == Alignment_) return;
  Alignment_ = alignment;
  PropertyChanged(true);
}

bool TField::CanModify() const {
  // Kinds other than these two cannot be edited even when ReadOnly_ is false.
  return !ReadOnly_ && (FieldKind_ == fkData || FieldKind_ == fkInternalCalc) && DataSet_ &&
         DataSet_->CanModify();
}

void TField::SetLookupDataSet(TDataSet* dataSet) {
  CheckInactive();
  LookupDataSet_ = dataSet;
  // A field not yet in a dataset skips this; TFields::Add makes the same call when it adopts the
  // field.
  if (DataSet_ && dataSet) DataSet_->FreeNotification(dataSet);
}

// --- Native data ------------------------------------------------------------------------

bool TField::GetData(std::span<std::byte> data) const {
  // During OnValidate the value comes from the buffer given to SetData, because the dataset has
  // not received it yet. A null ValidateData_ means that the pending value is null.
  if (Validating_) {
    if (!ValidateData_) return false;
    if (!data.empty())
      std::memcpy(data.data(), ValidateData_, std::min<std::size_t>(data.size(), static_cast<std::size_t>(DataSize())));
    return true;
  }
  if (!DataSet_) return false;
  return DataSet_->GetFieldData(const_cast<TField&>(*this), data);
}

void TField::SetData(const std::byte* data) {
  if (!DataSet_) RaiseDatabaseError("Field '%s' has no dataset", DisplayName());
  // Comes before OnValidate, so the handler does not run for a field that this check refuses.
  DataSet_->CheckFieldWritable(*this);
  if (OnValidate) {
    Validating_ = true;
    ValidateData_ = data;
    try {
      OnValidate(*this);
    } catch (...) {
      // ValidateData_ points into the caller's memory and must not outlive this call; with the
      // flag left set, later reads would use it instead of the record. The rethrow skips
      // SetFieldData, so the old value stays.
      Validating_ = false;
      ValidateData_ = nullptr;
      throw;
    }
    Validating_ = false;
    ValidateData_ = nullptr;
  }
  DataSet_->SetFieldData(*this, data);
  TDataSetState state = DataSet_->State();
  // In these states the value is stored without a field-change event or OnChange. In the others
  // the dataset's event goes first, and OnChange runs after DataEvent has returned.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue && state != dsInternalCalc) {
    DataSet_->DataEvent(deFieldChange, {this});
    if (OnChange) OnChange(*this);
  }
}

bool TField::ReadNative(void* value, std::size_t size) const {
  auto* bytes = static_cast<std::byte*>(value);
  if (GetData(std::span<std::byte>(bytes, size))) return true;
  // A null value leaves zero bytes, so a caller that ignores the result still gets 0, 0.0 or
  // false.
  std::memset(value, 0, size);
  return false;
}

void TField::CheckWritable() const {
  if (!DataSet_) RaiseDatabaseError("Field '%s' has no dataset", DisplayName());
  DataSet_->CheckFieldWritable(*this);
}

void TField::WriteNative(const void* value) { SetData(static_cast<const std::byte*>(value)); }

bool TField::IsNull() const {
  if (Validating_) return ValidateData_ == nullptr;
  return !GetData({});
}

void TField::Clear() { SetData(nullptr); }

// --- Values -------------------------------------------------------------------------------

void TField::AccessError(const char* typeName) const {
  throw EDatabaseError((DataSet_ && !DataSet_->Name().empty() ? DataSet_->Name() + ": " : std::string()) +
                       "Cannot access field '" + DisplayName() + "' as type " + typeName);
}

void TField::InvalidValue(const std::string& text, const char* what) const {
  throw EDatabaseError("'" + text + "' is not a valid " + what);
}

std::string TField::AsString() const { return AsVariant().AsString(); }
void TField::SetAsString(const std::string& value) { SetAsVariant(TVariant(value)); }

int TField::AsInteger() const {
  // Reading through the virtual AsLargeInt applies the range check to a subclass's 64-bit value
  // too: 2147483647 passes, 2147483648 raises.
  std::int64_t value = AsLargeInt();
  if (value < INT32_MIN || value > INT32_MAX)
    throw EDatabaseError("Value of field '" + DisplayName() + "' does not fit an integer");
  return static_cast<int>(value);
}
void TField::SetAsInteger(int value) { SetAsLargeInt(value); }
std::int64_t TField::AsLargeInt() const { return AsVariant().AsInteger(); }
void TField::SetAsLargeInt(std::int64_t value) { SetAsVariant(TVariant(value)); }
double TField::AsFloat() const { return AsVariant().AsFloat(); }
void TField::SetAsFloat(double value) { SetAsVariant(TVariant(value)); }
bool TField::AsBoolean() const { return AsVariant().AsBoolean(); }
void TField::SetAsBoolean(bool value) { SetAsVariant(TVariant(value)); }
TDateTime TField::AsDateTime() const { return AsVariant().AsDateTime(); }
void TField::SetAsDateTime(TDateTime value) { SetAsVariant(TVariant::FromDateTime(value)); }
TBytes TField::AsBytes() const { return AsVariant().AsBytes(); }
void TField::SetAsBytes(const TBytes& value) { SetAsVariant(TVariant(value)); }
void TField::SetAsVariant(const TVariant& value) {
  (void)value;
  // When a subclass overrides no setter, the typed setters above all end here, so the message
  // names Variant whatever type the caller used.
  AccessError("Variant");
}

TVariant TField::OldValue() const {
  return DataSet_ ? DataSet_->GetStateFieldValue(dsOldValue, const_cast<TField&>(*this)) : TVariant();
}

TVariant TField::NewValue() const {
  return DataSet_ ? DataSet_->GetStateFieldValue(dsNewValue, const_cast<TField&>(*this)) : TVariant();
}

std::string TField::GetText(bool displayText) const {
  (void)displayText;
  return AsString();
}

std::string TField::DisplayText() const {
  if (OnGetText) {
    // The handler starts from an empty string, so one that assigns nothing shows an empty text.
    std::string text;
    OnGetText(const_cast<TField&>(*this), text, true);
    return text;
  }
  return GetText(true);
}

std::string TField::Text() const {
  if (OnGetText) {
    std::string text;
    OnGetText(const_cast<TField&>(*this), text, false);
    return text;
  }
  return GetText(false);
}

void TField::SetText(const std::string& text) {
  // The handler replaces parsing entirely; unless it sets the value itself, nothing is stored.
  if (OnSetText) OnSetText(*this, text);
  else SetTextValue(text);
}

void TField::FocusControl() {
  if (DataSet_ && DataSet_->Active()) DataSet_->DataEvent(deFocusControl, {this});
}

// --- TFields --------------------------------------------------------------------------------

TField& TFields::Add(std::unique_ptr<TField> field) {
  if (DataSet_ && DataSet_->Active())
    RaiseDatabaseError("Cannot perform this operation on an open dataset", {}, DataSet_->Name());
  // This back pointer is how the field reaches record data; without it GetData reports null and
  // SetData raises.
  field->DataSet_ = DataSet_;
  if (DataSet_ && field->LookupDataSet_) DataSet_->FreeNotification(field->LookupDataSet_);
  Items_.push_back(std::move(field));
  return *Items_.back();
}

void TFields::Remove(TField& field) {
  if (DataSet_ && DataSet_->Active())
    RaiseDatabaseError("Cannot perform this operation on an open dataset", {}, DataSet_->Name());
  // Erasing the unique_ptr destroys the field, so the caller's reference is dead afterwards. A
  // field from another list matches nothing and stays alive.
  Items_.erase(std::remove_if(Items_.begin(), Items_.end(), [&](const auto& f) { return f.get() == &field; }),
               Items_.end());
}

void TFields::Clear() {
  if (DataSet_ && DataSet_->Active())
    RaiseDatabaseError("Cannot perform this operation on an open dataset", {}, DataSet_->Name());
  Items_.clear();
}

int TFields::IndexOf(const TField& field) const {
  for (std::size_t i = 0; i < Items_.size(); ++i)
    if (Items_[i].get() == &field) return static_cast<int>(i);
  return -1;
}

TField* TFields::FindField(const std::string& name) const {
  // Add does not reject duplicate names, so the first match in list order wins.
  for (const auto& field : Items_)
    if (SameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TFields::FieldByName(const std::string& name) const {
  if (TField* field = FindField(name)) return *field;
  RaiseDatabaseError("Field '%s' not found", name, DataSet_ ? DataSet_->Name() : std::string());
}

TField* TFields::FieldByNumber(int fieldNo) const {
  for (const auto& field : Items_)
    if (field->FieldNo() == fieldNo && field->FieldKind() == fkData) return field.get();
  return nullptr;
}

}  // namespace korvel::platform
