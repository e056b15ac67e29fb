#pragma once
// A value of any field or parameter type, or null: what Locate, Lookup, parameters and
// TField::AsVariant exchange. Text is UTF-8; bytes are raw.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/date_time.h"

namespace korvel::platform {

using TBytes = std::vector<std::byte>;

enum class TVariantKind { Null, Boolean, Integer, Float, DateTime, String, Bytes };

class TVariant {
public:
  TVariant() = default;
  TVariant(std::nullptr_t) {}
  TVariant(bool value) : Value_(value) {}
  TVariant(int value) : Value_(std::int64_t{value}) {}
  TVariant(std::int64_t value) : Value_(value) {}
  TVariant(double value) : Value_(value) {}
  TVariant(const char* value) : Value_(std::string(value)) {}
  TVariant(std::string value) : Value_(std::move(value)) {}
  TVariant(TBytes value) : Value_(std::move(value)) {}
  //! A date-time value (TDateTime alone would be a float).
  static TVariant FromDateTime(TDateTime value);

  TVariantKind Kind() const { return static_cast<TVariantKind>(Value_.index()); }
  bool IsNull() const { return Kind() == TVariantKind::Null; }

  // Conversions; an impossible one raises EDatabaseError ("Could not convert variant of type
  // (%s) into type (%s)"). Null converts to false, 0, 0.0, "" and no bytes.
  bool AsBoolean() const;
  std::int64_t AsInteger() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  //! Text: numbers in the program's formats, dates dd.MM.yyyy, booleans "True"/"False".
  std::string AsString() const;
  TBytes AsBytes() const;

  //! Same kind and value.
  bool operator==(const TVariant& other) const { return Value_ == other.Value_; }

private:
  struct TDateValue {
    TDateTime Value;
    bool operator==(const TDateValue&) const = default;
  };
  std::variant<std::monostate, bool, std::int64_t, double, TDateValue, std::string, TBytes> Value_;
};

//! The kind's name as conversion errors show it ("String", "Int64", ...).
const char* VariantKindName(TVariantKind kind);

}  // namespace korvel::platform
