#pragma once
// Parameters of an SQL text: named values that the statement binds, in text order, to the
// "?" markers the parser leaves in place of ":name".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/date_time.h"
#include "platform/core/field_type.h"
#include "platform/core/variant.h"

namespace korvel::platform {

class TField;

enum TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
public:
  explicit TParam(std::string name = {}, TFieldType type = ftUnknown, TParamType paramType = ptUnknown)
      : Name_(std::move(name)), DataType_(type), ParamType_(paramType) {}

  const std::string& Name() const { return Name_; }
  void SetName(std::string name) { Name_ = std::move(name); }
  //! ftUnknown until a value or a type is given.
  TFieldType DataType() const { return DataType_; }
  void SetDataType(TFieldType type) { DataType_ = type; }
  TParamType ParamType() const { return ParamType_; }
  void SetParamType(TParamType type) { ParamType_ = type; }
  //! True once a value was assigned to it (not when it was copied from a master field).
  bool Bound() const { return Bound_; }
  void SetBound(bool bound) { Bound_ = bound; }

  const TVariant& Value() const { return Value_; }
  //! Sets the value; an unknown type is taken from the value's kind (text ftString, integer
  //! ftInteger or ftLargeint, float ftFloat, boolean ftBoolean, date ftDateTime, bytes ftBlob).
  void SetValue(const TVariant& value);
  bool IsNull() const { return Value_.IsNull(); }
  //! Null value; the type stays.
  void Clear() { Value_ = {}; }

  // Each setter gives the parameter that type and value and marks it bound.
  std::string AsString() const { return Value_.AsString(); }
  void SetAsString(const std::string& value) { Set(ftString, TVariant(value)); }
  int AsInteger() const { return static_cast<int>(Value_.AsInteger()); }
  void SetAsInteger(int value) { Set(ftInteger, TVariant(value)); }
  void SetAsSmallInt(int value) { Set(ftSmallint, TVariant(value)); }
  void SetAsWord(int value) { Set(ftWord, TVariant(value)); }
  std::int64_t AsLargeInt() const { return Value_.AsInteger(); }
  void SetAsLargeInt(std::int64_t value) { Set(ftLargeint, TVariant(value)); }
  double AsFloat() const { return Value_.AsFloat(); }
  void SetAsFloat(double value) { Set(ftFloat, TVariant(value)); }
  double AsCurrency() const { return Value_.AsFloat(); }
  void SetAsCurrency(double value) { Set(ftCurrency, TVariant(value)); }
  void SetAsBCD(double value) { Set(ftBCD, TVariant(value)); }
  bool AsBoolean() const { return Value_.AsBoolean(); }
  void SetAsBoolean(bool value) { Set(ftBoolean, TVariant(value)); }
  TDateTime AsDateTime() const { return Value_.AsDateTime(); }
  void SetAsDate(TDateTime value) { Set(ftDate, TVariant::FromDateTime(value)); }
  void SetAsTime(TDateTime value) { Set(ftTime, TVariant::FromDateTime(value)); }
  void SetAsDateTime(TDateTime value) { Set(ftDateTime, TVariant::FromDateTime(value)); }
  void SetAsMemo(const std::string& value) { Set(ftMemo, TVariant(value)); }
  TBytes AsBytes() const { return Value_.AsBytes(); }
  void SetAsBlob(const TBytes& value) { Set(ftBlob, TVariant(value)); }
  void SetAsBytes(const TBytes& value) { Set(ftBytes, TVariant(value)); }

  //! Refuses a parameter a statement cannot take: no type (ftUnknown, ftVariant,
  //! ftInterface, ftIDispatch) raises "No value for parameter '%s'", ftLargeint and
  //! ftWideString raise "Field '%s' is of an unsupported type".
  void CheckBindable() const;
  //! Type and value of field (its name too when this parameter has none).
  void AssignField(const TField& field);
  //! field's type with value.
  void AssignFieldValue(const TField& field, const TVariant& value);
  //! Copies name, types, value and the bound flag.
  void Assign(const TParam& other) { *this = other; }
  bool operator==(const TParam& other) const;

private:
  // Out of line: inlined into callers, the variant's move trips g++ 12's
  // maybe-uninitialized warning.
  void Set(TFieldType type, TVariant value);

  std::string Name_;
  TFieldType DataType_;
  TParamType ParamType_;
  TVariant Value_;
  bool Bound_ = false;
};

class TParams {
public:
  int Count() const { return static_cast<int>(Items_.size()); }
  //! REQUIRES: 0 <= index < Count().
  TParam& operator[](int index) const { return *Items_[static_cast<std::size_t>(index)]; }
  TParam& Items(int index) const { return (*this)[index]; }
  //! Appends a parameter (names may repeat: one per marker).
  TParam& CreateParam(TFieldType type, const std::string& name, TParamType paramType = ptInput);
  void Clear() { Items_.clear(); }
  //! The first parameter of that name (case-insensitive), or null.
  TParam* FindParam(const std::string& name) const;
  //! The first parameter of that name; else EDatabaseError "Parameter '%s' not found".
  TParam& ParamByName(const std::string& name) const;
  //! Copies type and value of the first of source's parameters of each name into the first
  //! parameter of that name here; names only one side has are left alone.
  void AssignValues(const TParams& source);
  //! Replaces every parameter with a copy of source's.
  void Assign(const TParams& source);
  bool operator==(const TParams& other) const;

  //! The SQL text with each parameter marker replaced by "?"; with doCreate, one parameter
  //! per marker is appended in text order (type ftUnknown, ptUnknown). See ParseSqlParams.
  std::string ParseSQL(const std::string& sql, bool doCreate);

private:
  std::vector<std::unique_ptr<TParam>> Items_;
};

//! Finds the parameter markers of an SQL text. A marker is ":" + a name outside quoted
//! literals ('...' and "..."): the name is a run of letters, digits, "_" and non-ASCII
//! characters, or any text in double quotes right after the colon ("" for a quote inside).
//! "::" stands for one literal ":"; a colon directly after a letter, digit or "_" (as in
//! 12:30 or a:b) and a colon not followed by a name are left as they are. Returns the text
//! with each marker replaced by "?"; names receives the names in text order.
std::string ParseSqlParams(const std::string& sql, std::vector<std::string>& names);

}  // namespace korvel::platform
