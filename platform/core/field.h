#pragma once
// Field objects: one per column a dataset shows. A field reads and writes its value through
// its dataset's field-data operations, in the field's native form (fields.h documents the
// form of each type). Text at this API is UTF-8; the dataset's record buffers stay opaque.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/date_time.h"
#include "platform/core/field_type.h"
#include "platform/core/variant.h"

namespace korvel::platform {

class TDataSet;
class TField;

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

using TFieldNotifyEvent = std::function<void(TField& sender)>;
//! displayText: true for the text shown in a grid or label, false for the text being edited.
using TFieldGetTextEvent = std::function<void(TField& sender, std::string& text, bool displayText)>;
using TFieldSetTextEvent = std::function<void(TField& sender, const std::string& text)>;

class TField {
public:
  //! A field of that type, not yet in a dataset (TDataSet::AddField / TFields::Add adopt it).
  TField(TFieldType type, int size);
  virtual ~TField();
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* DataSet() const { return DataSet_; }
  TFieldType DataType() const { return DataType_; }
  TFieldKind FieldKind() const { return FieldKind_; }
  //! REQUIRES: the dataset is inactive ("Cannot perform this operation on an open dataset").
  void SetFieldKind(TFieldKind kind);
  const std::string& FieldName() const { return FieldName_; }
  //! REQUIRES: the dataset is inactive.
  void SetFieldName(const std::string& name);
  //! The field's number in the source (1-based, set when the fields are bound); 0 for
  //! calculated and lookup fields.
  int FieldNo() const { return FieldNo_; }
  //! Position in the dataset's field list.
  int Index() const;
  //! Characters of a string field, bytes of a byte field, decimals of a BCD field; else 0.
  int Size() const { return Size_; }
  //! REQUIRES: the dataset is inactive.
  void SetSize(int size);
  //! Bytes of the native value in a record buffer (what GetFieldData/SetFieldData exchange).
  virtual int DataSize() const = 0;
  //! Offset of a calculated or lookup field's slot (a presence byte, then DataSize bytes) in
  //! the dataset's calculated-fields area; set when the fields are bound.
  int Offset() const { return Offset_; }

  //! The caption of grid columns and labels; FieldName until set.
  const std::string& DisplayLabel() const { return DisplayLabel_.empty() ? FieldName_ : DisplayLabel_; }
  void SetDisplayLabel(const std::string& label);
  //! DisplayLabel (the name errors use).
  const std::string& DisplayName() const { return DisplayLabel(); }
  //! Characters a grid column shows (the size of a string field, else a type default).
  int DisplayWidth() const;
  void SetDisplayWidth(int width);
  bool Visible() const { return Visible_; }
  void SetVisible(bool visible);
  bool Required() const { return Required_; }
  void SetRequired(bool required) { Required_ = required; }
  bool ReadOnly() const { return ReadOnly_; }
  void SetReadOnly(bool readOnly);
  //! Where the value comes from, e.g. "Predmety.NamePredm".
  const std::string& Origin() const { return Origin_; }
  void SetOrigin(const std::string& origin) { Origin_ = origin; }
  TAlignment Alignment() const { return Alignment_; }
  void SetAlignment(TAlignment alignment);

  //! True when the current record (of the dataset's state) holds no value.
  virtual bool IsNull() const;
  //! Sets the value to null. REQUIRES: the dataset can take a value now (edit, insert...).
  virtual void Clear();
  //! True for blob fields (memo, graphic, binary).
  virtual bool IsBlob() const { return false; }
  //! True when the field can be edited now: not read-only, a data field, the dataset can modify.
  bool CanModify() const;

  // Values. Reading a null value gives "", 0, 0.0, false. A conversion the type does not
  // offer raises EDatabaseError "Cannot access field '%s' as type %s"; a text that does not
  // convert raises "'%s' is not a valid ... value" errors. Setters REQUIRE a dataset state
  // that takes values and run validation (OnValidate) before the value is stored.
  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual int AsInteger() const;
  virtual void SetAsInteger(int value);
  virtual std::int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(std::int64_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual double AsCurrency() const { return AsFloat(); }
  virtual void SetAsCurrency(double value) { SetAsFloat(value); }
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual TBytes AsBytes() const;
  virtual void SetAsBytes(const TBytes& value);
  //! The value in its natural kind (null when IsNull).
  virtual TVariant AsVariant() const = 0;
  //! Null clears; anything else is converted to the field's type.
  virtual void SetAsVariant(const TVariant& value);
  TVariant Value() const { return AsVariant(); }
  void SetValue(const TVariant& value) { SetAsVariant(value); }
  //! The value before the edit began / being posted (the dataset's old and new value states).
  TVariant OldValue() const;
  TVariant NewValue() const;

  //! The text a grid or label shows (OnGetText can change it).
  std::string DisplayText() const;
  //! The text an edit control starts from (OnGetText can change it).
  std::string Text() const;
  //! Sets the value from edit text (OnSetText can take over); "" sets null.
  void SetText(const std::string& text);

  //! Asks the controls bound to this field to take the focus.
  void FocusControl();

  // Lookup fields (FieldKind fkLookup): the value is LookupResultField of the record of
  // LookupDataSet whose LookupKeyFields equal this dataset's KeyFields.
  TDataSet* LookupDataSet() const { return LookupDataSet_; }
  void SetLookupDataSet(TDataSet* dataSet);
  const std::string& LookupKeyFields() const { return LookupKeyFields_; }
  void SetLookupKeyFields(const std::string& fields) { LookupKeyFields_ = fields; }
  const std::string& LookupResultField() const { return LookupResultField_; }
  void SetLookupResultField(const std::string& field) { LookupResultField_ = field; }
  const std::string& KeyFields() const { return KeyFields_; }
  void SetKeyFields(const std::string& fields) { KeyFields_ = fields; }

  TFieldNotifyEvent OnChange;
  //! Runs before a new value is stored; reading the field inside gives the new value;
  //! throwing refuses it and leaves the old value.
  TFieldNotifyEvent OnValidate;
  TFieldGetTextEvent OnGetText;
  TFieldSetTextEvent OnSetText;

  //! Reads the native value into data (DataSize bytes; empty: only tells presence). False when
  //! null or when the dataset's state has no record. While validating: the pending value.
  bool GetData(std::span<std::byte> data) const;
  //! Stores a native value (data: DataSize bytes, or null for null): checks the state and
  //! read-only flag, validates, hands it to the dataset, then reports the field change.
  void SetData(const std::byte* data);

protected:
  //! The text shown or edited when no OnGetText handler is set.
  virtual std::string GetText(bool displayText) const;
  //! Parses edit text; the default is SetAsString.
  virtual void SetTextValue(const std::string& text) { SetAsString(text); }
  //! Forgets what the field kept for the record being edited (a blob's modified flag).
  virtual void ResetBuffers() {}
  //! Raises when the dataset's state cannot take a value for this field now.
  void CheckWritable() const;
  [[noreturn]] void AccessError(const char* typeName) const;
  [[noreturn]] void InvalidValue(const std::string& text, const char* what) const;
  //! REQUIRES: inactive dataset or no dataset.
  void CheckInactive() const;
  void PropertyChanged(bool layout);

  bool ReadNative(void* value, std::size_t size) const;
  void WriteNative(const void* value);

private:
  friend class TDataSet;
  friend class TFields;

  TDataSet* DataSet_ = nullptr;
  TFieldType DataType_;
  TFieldKind FieldKind_ = fkData;
  std::string FieldName_;
  int FieldNo_ = 0;
  int Size_;
  int Offset_ = 0;
  std::string DisplayLabel_;
  int DisplayWidth_ = 0;
  bool Visible_ = true;
  bool Required_ = false;
  bool ReadOnly_ = false;
  std::string Origin_;
  TAlignment Alignment_ = TAlignment::taLeftJustify;
  TDataSet* LookupDataSet_ = nullptr;
  std::string LookupKeyFields_, LookupResultField_, KeyFields_;
  // The pending value while OnValidate runs.
  bool Validating_ = false;
  const std::byte* ValidateData_ = nullptr;
};

//! The dataset's fields, in order. The list owns its fields.
class TFields {
public:
  explicit TFields(TDataSet* dataSet) : DataSet_(dataSet) {}

  int Count() const { return static_cast<int>(Items_.size()); }
  //! REQUIRES: 0 <= index < Count().
  TField& operator[](int index) const { return *Items_[static_cast<std::size_t>(index)]; }
  //! Adopts field (REQUIRES: the dataset is inactive). Returns it.
  TField& Add(std::unique_ptr<TField> field);
  //! Frees the field. REQUIRES: the dataset is inactive.
  void Remove(TField& field);
  //! Frees every field. REQUIRES: the dataset is inactive.
  void Clear();
  int IndexOf(const TField& field) const;
  //! The field of that name (case-insensitive), or null.
  TField* FindField(const std::string& name) const;
  //! The field of that name; else EDatabaseError "<dataset>: Field '%s' not found".
  TField& FieldByName(const std::string& name) const;
  //! The data field with that source number, or null.
  TField* FieldByNumber(int fieldNo) const;

private:
  TDataSet* DataSet_;
  std::vector<std::unique_ptr<TField>> Items_;
};

}  // namespace korvel::platform
