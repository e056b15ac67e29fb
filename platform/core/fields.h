#pragma once
// The field classes, one per kind of value, and the native form each exchanges with its
// dataset (GetFieldData/SetFieldData):
//
// | Class            | Types                             | Native form (DataSize bytes)            |
// |------------------|-----------------------------------|-----------------------------------------|
// | TStringField     | ftString, ftFixedChar             | UTF-8 text, zero-terminated; Size is in |
// | TWideStringField | ftWideString                      | characters, DataSize = Size * 4 + 1     |
// | TGuidField       | ftGuid                            |                                         |
// | TSmallintField   | ftSmallint                        | int16                                   |
// | TWordField       | ftWord                            | uint16                                  |
// | TIntegerField    | ftInteger                         | int32                                   |
// | TAutoIncField    | ftAutoInc                         | int32                                   |
// | TLargeintField   | ftLargeint                        | int64                                   |
// | TBooleanField    | ftBoolean                         | uint16, 0 or 1                          |
// | TFloatField      | ftFloat                           | double                                  |
// | TCurrencyField   | ftCurrency                        | double                                  |
// | TBCDField        | ftBCD                             | int64, the value * 10000 (currency)     |
// | TDateField       | ftDate                            | double TDateTime (whole days)           |
// | TTimeField       | ftTime                            | double TDateTime (fraction only)        |
// | TDateTimeField   | ftDateTime                        | double TDateTime                        |
// | TBytesField      | ftBytes                           | Size bytes                              |
// | TVarBytesField   | ftVarBytes                        | uint16 length, then Size bytes          |
// | TBlobField       | ftBlob, ftGraphic, ftTypedBinary, | none: read and written through the      |
// | TMemoField       | ftMemo, ftFmtMemo, ftOraClob ...  | dataset's CreateBlobStream              |
// | TGraphicField    | ftGraphic                         |                                         |
//
// Integers are range-checked on assignment ("%d is not a valid value for field '%s'. The
// allowed range is %d to %d"); nothing wraps silently.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/field.h"
#include "platform/core/stream.h"

namespace korvel::platform {

//! UTF-8 takes at most this many bytes for one character.
inline constexpr int MaxBytesPerChar = 4;

class TStringField : public TField {
public:
  //! A string of up to size characters (20 when 0).
  explicit TStringField(int size = 20) : TStringField(ftString, size) {}
  int DataSize() const override { return Size() * MaxBytesPerChar + 1; }
  //! Fixed-length text: trailing blanks are not part of the value read.
  bool FixedChar() const { return DataType() == ftFixedChar; }
  //! The text, or false when null.
  bool GetValue(std::string& value) const;
  //! REQUIRES: type is ftString or ftFixedChar (the other text types have their classes).
  TStringField(TFieldType type, int size);

  std::string AsString() const override;
  //! Text longer than Size characters is cut at Size characters.
  void SetAsString(const std::string& value) override;
  std::int64_t AsLargeInt() const override;
  double AsFloat() const override;
  bool AsBoolean() const override;
  TDateTime AsDateTime() const override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
};

class TWideStringField : public TStringField {
public:
  explicit TWideStringField(int size = 20) : TStringField(ftWideString, size) {}
};

class TGuidField : public TStringField {
public:
  TGuidField() : TStringField(ftGuid, 38) {}
};

//! Base of the numeric fields: right-aligned.
class TNumericField : public TField {
protected:
  TNumericField(TFieldType type, int size);
  void SetTextValue(const std::string& text) override;
};

//! Integers of 16, 32 or 64 bits by type. MinValue/MaxValue, when either is not 0, narrow
//! the allowed range.
class TIntegerField : public TNumericField {
public:
  TIntegerField() : TIntegerField(ftInteger) {}
  int DataSize() const override;
  bool GetValue(std::int64_t& value) const;
  std::int64_t MinValue() const { return MinValue_; }
  std::int64_t MaxValue() const { return MaxValue_; }
  void SetMinValue(std::int64_t value) { MinValue_ = value; }
  void SetMaxValue(std::int64_t value) { MaxValue_ = value; }

  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override { AccessError("Boolean"); }
  void SetAsBoolean(bool) override { AccessError("Boolean"); }
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

protected:
  explicit TIntegerField(TFieldType type);

private:
  std::int64_t MinValue_ = 0;
  std::int64_t MaxValue_ = 0;
};

class TSmallintField : public TIntegerField {
public:
  TSmallintField() : TIntegerField(ftSmallint) {}
};
class TWordField : public TIntegerField {
public:
  TWordField() : TIntegerField(ftWord) {}
};
//! The value is given by the source when a new record is stored.
class TAutoIncField : public TIntegerField {
public:
  TAutoIncField() : TIntegerField(ftAutoInc) {}
};
class TLargeintField : public TIntegerField {
public:
  TLargeintField() : TIntegerField(ftLargeint) {}
};

//! Shown with Precision significant digits (15); a currency field with two decimals.
class TFloatField : public TNumericField {
public:
  TFloatField() : TFloatField(ftFloat) {}
  int DataSize() const override { return static_cast<int>(sizeof(double)); }
  bool GetValue(double& value) const;
  int Precision() const { return Precision_; }
  void SetPrecision(int precision) { Precision_ = precision; }
  bool Currency() const { return Currency_; }
  void SetCurrency(bool currency) { Currency_ = currency; }

  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override { SetAsFloat(static_cast<double>(value)); }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

protected:
  explicit TFloatField(TFieldType type);
  std::string GetText(bool displayText) const override;

private:
  int Precision_ = 15;
  bool Currency_ = false;
};

class TCurrencyField : public TFloatField {
public:
  TCurrencyField() : TFloatField(ftCurrency) { SetCurrency(true); }
};

//! A fixed-point value with four decimals (Size: the declared decimals, 4 by default).
class TBCDField : public TNumericField {
public:
  explicit TBCDField(int size = 4) : TNumericField(ftBCD, size) {}
  int DataSize() const override { return static_cast<int>(sizeof(std::int64_t)); }
  //! Total digits (32 by default).
  int Precision() const { return Precision_; }
  void SetPrecision(int precision) { Precision_ = precision; }
  //! The value * 10000, or false when null.
  bool GetValue(std::int64_t& scaled) const;

  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

private:
  int Precision_ = 32;
};

class TBooleanField : public TField {
public:
  TBooleanField() : TField(ftBoolean, 0) {}
  int DataSize() const override { return 2; }
  bool GetValue(bool& value) const;
  //! "True;False": the texts of the two values.
  const std::string& DisplayValues() const { return DisplayValues_; }
  void SetDisplayValues(const std::string& values);

  //! The text for the value ("" when null).
  std::string AsString() const override;
  //! "" clears; otherwise the true or false text, or a beginning of one, without regard to
  //! case; else "'%s' is not a valid boolean value".
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  std::int64_t AsLargeInt() const override { return AsBoolean() ? 1 : 0; }
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

private:
  std::string DisplayValues_ = "True;False";
  std::string TrueText_ = "True", FalseText_ = "False";
};

//! Dates dd.MM.yyyy, times H:mm:ss, date-times both (the time left out when midnight).
class TDateTimeField : public TField {
public:
  TDateTimeField() : TDateTimeField(ftDateTime) {}
  int DataSize() const override { return static_cast<int>(sizeof(double)); }
  bool GetValue(TDateTime& value) const;

  std::string AsString() const override;
  //! "" clears; else the text in the type's form, or "'%s' is not a valid date" (time,
  //! date and time).
  void SetAsString(const std::string& value) override;
  TDateTime AsDateTime() const override;
  //! A date field keeps the whole days, a time field the time of day.
  void SetAsDateTime(TDateTime value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  std::int64_t AsLargeInt() const override { AccessError("Integer"); }
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

protected:
  explicit TDateTimeField(TFieldType type);
};

class TDateField : public TDateTimeField {
public:
  TDateField() : TDateTimeField(ftDate) {}
};
class TTimeField : public TDateTimeField {
public:
  TTimeField() : TDateTimeField(ftTime) {}
};

//! Raw bytes: fixed Size (ftBytes) or up to Size (ftVarBytes).
class TBytesField : public TField {
public:
  explicit TBytesField(int size = 16) : TBytesField(ftBytes, size) {}
  int DataSize() const override { return DataType() == ftVarBytes ? Size() + 2 : Size(); }
  TBytes AsBytes() const override;
  //! More than Size bytes raises "Value of field '%s' is too long".
  void SetAsBytes(const TBytes& value) override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

protected:
  TBytesField(TFieldType type, int size);
};

class TVarBytesField : public TBytesField {
public:
  explicit TVarBytesField(int size = 16) : TBytesField(ftVarBytes, size) {}
};

//! A blob: read and written whole through the dataset's blob stream. Memo types carry text
//! (converted by the dataset's BlobBytesToText/TextToBlobBytes); the others raw bytes.
class TBlobField : public TField {
public:
  explicit TBlobField(TFieldType type = ftBlob) : TField(type, 0) {}
  int DataSize() const override { return 0; }
  bool IsBlob() const override { return true; }
  TFieldType BlobType() const { return DataType(); }
  //! The memo types: ftMemo, ftFmtMemo, ftOraClob.
  bool IsMemo() const;
  //! The blob was written during the current edit (set by the dataset's blob stream).
  bool Modified() const { return Modified_; }
  void SetModified(bool modified) { Modified_ = modified; }
  std::int64_t BlobSize() const;

  bool IsNull() const override;
  //! Empties the blob.
  void Clear() override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  TBytes AsBytes() const override;
  void SetAsBytes(const TBytes& value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  //! Replaces the blob with all of source.
  void LoadFromStream(TStream& source);
  //! Writes the blob to target.
  void SaveToStream(TStream& target) const;

protected:
  //! "(MEMO)", "(GRAPHIC)" or "(BLOB)" (lower case when empty); a memo's edit text is its text.
  std::string GetText(bool displayText) const override;
  void ResetBuffers() override { Modified_ = false; }

private:
  std::string ReadRaw() const;
  void WriteRaw(const std::string& bytes);

  bool Modified_ = false;
};

class TMemoField : public TBlobField {
public:
  explicit TMemoField(TFieldType type = ftMemo) : TBlobField(type) {}
};

class TGraphicField : public TBlobField {
public:
  TGraphicField() : TBlobField(ftGraphic) {}
};

//! A field object for a platform type: size is characters for strings (20 when 0), bytes for
//! byte fields, decimals for BCD. Types without a field class raise "Field type %s is not
//! supported".
std::unique_ptr<TField> MakeField(TFieldType type, int size = 0);

}  // namespace korvel::platform
