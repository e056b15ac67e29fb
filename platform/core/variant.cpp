/*
 * Converts a stored variant to the type a caller asks for. Each conversion switches on Kind() and
 * reads the matching alternative of Value_; a kind with no conversion, or a value that does not
 * fit, leaves the switch and reaches ConversionError, which throws. AsString has a case for every
 * kind and does not use that error. Kind() is the alternative's index cast to the enumeration, so
 * both lists must keep the same order, or std::get would ask for the wrong type.
 */
#include "platform/core/variant.h"

#include <cmath>
#include <limits>

#include "platform/core/database_error.h"
#include "platform/core/format_settings.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {
namespace {

// Being noreturn lets the conversions end with this call and no return value after it.
[[noreturn]] void ConversionError(TVariantKind from, const char* to) {
  throw EDatabaseError(std::string("Could not convert variant of type (") + VariantKindName(from) +
                       ") into type (" + to + ")");
}

}  // namespace

const char* VariantKindName(TVariantKind kind) {
  switch (kind) {
    case TVariantKind::Null: return "Null";
    case TVariantKind::Boolean: return "Boolean";
    case TVariantKind::Integer: return "Int64";
    case TVariantKind::Float: return "Double";
    case TVariantKind::DateTime: return "Date";
    case TVariantKind::String: return "String";
    case TVariantKind::Bytes: return "Bytes";
  }
  return "Unknown";
}

// The wrapper makes a date its own alternative, so Kind() reports DateTime and a date never equals
// a Float holding the same number.
TVariant TVariant::FromDateTime(TDateTime value) {
  TVariant v;
  v.Value_ = TDateValue{value};
  return v;
}

// Text converts only as "True" or "False" in any letter case, so the string "1" raises although
// the integer 1 gives true. Dates and bytes raise as well.
bool TVariant::AsBoolean() const {
  switch (Kind()) {
    case TVariantKind::Null: return false;
    case TVariantKind::Boolean: return std::get<bool>(Value_);
    case TVariantKind::Integer: return std::get<std::int64_t>(Value_) != 0;
    case TVariantKind::Float: return std::get<double>(Value_) != 0;
    case TVariantKind::String: {
      const auto& s = std::get<std::string>(Value_);
      if (SameText(s, "True")) return true;
      if (SameText(s, "False")) return false;
      break;
    }
    default: break;
  }
  ConversionError(Kind(), "Boolean");
}

std::int64_t TVariant::AsInteger() const {
  switch (Kind()) {
    case TVariantKind::Null: return 0;
    case TVariantKind::Boolean: return std::get<bool>(Value_) ? 1 : 0;
    case TVariantKind::Integer: return std::get<std::int64_t>(Value_);
    case TVariantKind::Float:
    case TVariantKind::DateTime: {
      double d = Kind() == TVariantKind::Float ? std::get<double>(Value_) : std::get<TDateValue>(Value_).Value;
      // Rounds by the current floating-point mode, by default halves to even: 2.5 gives 2 and 3.5
      // gives 4.
      double r = std::nearbyint(d);
      // The bounds are -2^63, which fits, and 2^63, which does not, so only the upper one is
      // excluded. Casting a value outside them, or a NaN, would be undefined behaviour.
      if (std::isfinite(r) && r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)
        return static_cast<std::int64_t>(r);
      break;
    }
    case TVariantKind::String: {
      std::int64_t n;
      if (TryStrToInt64(std::get<std::string>(Value_), n)) return n;
      break;
    }
    default: break;
  }
  ConversionError(Kind(), "Int64");
}

double TVariant::AsFloat() const {
  switch (Kind()) {
    case TVariantKind::Null: return 0;
    case TVariantKind::Boolean: return std::get<bool>(Value_) ? 1 : 0;
    // Integers beyond 2^53 can lose their last digits: 9007199254740993 becomes 9007199254740992.
    case TVariantKind::Integer: return static_cast<double>(std::get<std::int64_t>(Value_));
    case TVariantKind::Float: return std::get<double>(Value_);
    case TVariantKind::DateTime: return std::get<TDateValue>(Value_).Value;
    case TVariantKind::String: {
      double d;
      if (TryStrToFloat(std::get<std::string>(Value_), d)) return d;
      break;
    }
    default: break;
  }
  ConversionError(Kind(), "Double");
}

// Numbers are taken directly as date-time values. Unlike AsFloat, this refuses a Boolean.
TDateTime TVariant::AsDateTime() const {
  switch (Kind()) {
    case TVariantKind::Null: return 0;
    case TVariantKind::Integer: return static_cast<double>(std::get<std::int64_t>(Value_));
    case TVariantKind::Float: return std::get<double>(Value_);
    case TVariantKind::DateTime: return std::get<TDateValue>(Value_).Value;
    case TVariantKind::String: {
      TDateTime d;
      if (TryStrToDateTime(std::get<std::string>(Value_), d)) return d;
      break;
    }
    default: break;
  }
  ConversionError(Kind(), "Date");
}

std::string TVariant::AsString() const {
  switch (Kind()) {
    case TVariantKind::Null: return {};
    case TVariantKind::Boolean: return std::get<bool>(Value_) ? "True" : "False";
    case TVariantKind::Integer: return std::to_string(std::get<std::int64_t>(Value_));
    case TVariantKind::Float: return FloatToStr(std::get<double>(Value_));
    case TVariantKind::DateTime: return DateTimeToStr(std::get<TDateValue>(Value_).Value);
    case TVariantKind::String: return std::get<std::string>(Value_);
    case TVariantKind::Bytes: {
      const auto& b = std::get<TBytes>(Value_);
      // The bytes are copied unchanged with their length, so zero bytes survive and the result
      // need not be valid UTF-8.
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  return {};
}

// Text gives its UTF-8 bytes without a terminator, so "ab" gives two bytes. Numbers, booleans and
// dates raise, since no byte layout is defined for them here.
TBytes TVariant::AsBytes() const {
  switch (Kind()) {
    case TVariantKind::Null: return {};
    case TVariantKind::Bytes: return std::get<TBytes>(Value_);
    case TVariantKind::String: {
      const auto& s = std::get<std::string>(Value_);
      auto* p = reinterpret_cast<const std::byte*>(s.data());
      return TBytes(p, p + s.size());
    }
    default: break;
  }
  ConversionError(Kind(), "Bytes");
}

}  // namespace korvel::platform
