#pragma once
// Field definitions: what the dataset's source says its fields are (name, type, size,
// number), from which default field objects are made and persistent ones are checked.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/field_type.h"
#include "platform/core/set.h"

namespace korvel::platform {

class TDataSet;

enum class TFieldAttribute { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = TSet<TFieldAttribute>;

class TFieldDef {
public:
  TFieldDef(std::string name, TFieldType type, int size, bool required, int fieldNo)
      : Name_(std::move(name)), DataType_(type), Size_(size), Required_(required), FieldNo_(fieldNo) {}

  const std::string& Name() const { return Name_; }
  void SetName(std::string name) { Name_ = std::move(name); }
  TFieldType DataType() const { return DataType_; }
  void SetDataType(TFieldType type) { DataType_ = type; }
  //! Characters for strings, bytes for byte fields, decimals for BCD; 0 otherwise.
  int Size() const { return Size_; }
  void SetSize(int size) { Size_ = size; }
  //! Total digits of a BCD value.
  int Precision() const { return Precision_; }
  void SetPrecision(int precision) { Precision_ = precision; }
  bool Required() const { return Required_; }
  void SetRequired(bool required) { Required_ = required; }
  //! The field's number in the source (1-based); what the dataset's field access uses.
  int FieldNo() const { return FieldNo_; }
  void SetFieldNo(int fieldNo) { FieldNo_ = fieldNo; }
  TFieldAttributes Attributes() const { return Attributes_; }
  void SetAttributes(TFieldAttributes attributes) { Attributes_ = attributes; }
  bool InternalCalcField() const { return InternalCalcField_; }
  void SetInternalCalcField(bool on) { InternalCalcField_ = on; }

private:
  std::string Name_;
  TFieldType DataType_;
  int Size_;
  int Precision_ = 0;
  bool Required_;
  int FieldNo_;
  TFieldAttributes Attributes_;
  bool InternalCalcField_ = false;
};

class TFieldDefs {
public:
  explicit TFieldDefs(TDataSet* dataSet = nullptr) : DataSet_(dataSet) {}

  int Count() const { return static_cast<int>(Items_.size()); }
  //! REQUIRES: 0 <= index < Count().
  TFieldDef& Items(int index) const { return *Items_[static_cast<std::size_t>(index)]; }
  //! Appends a definition; the field number is its position + 1 unless given.
  TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false,
                 int fieldNo = 0);
  void Clear() { Items_.clear(); }
  //! Position of the definition of that name (case-insensitive), or -1.
  int IndexOf(const std::string& name) const;
  //! The definition of that name, or null.
  TFieldDef* FindDef(const std::string& name) const;
  //! The definition of that name; else EDatabaseError "Field '%s' not found".
  TFieldDef& Find(const std::string& name) const;

  //! False when the definitions may not match the source any more.
  bool Updated() const { return Updated_; }
  void SetUpdated(bool updated) { Updated_ = updated; }
  //! Re-reads the definitions from the dataset (TDataSet::InitFieldDefs) unless up to date.
  void Update();

private:
  TDataSet* DataSet_;
  std::vector<std::unique_ptr<TFieldDef>> Items_;
  bool Updated_ = false;
};

}  // namespace korvel::platform
