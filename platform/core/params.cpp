/*
 * Holds the parameters of an SQL statement and parses their markers out of its text.
 * ParseSqlParams copies the text in one pass, puts "?" for each marker and collects the names;
 * ParseSQL can then append one parameter per name, so list order equals marker order. A name used
 * twice gives two parameters, and lookups by name reach just the first.
 */
#include "platform/core/params.h"

#include "platform/core/database_error.h"
#include "platform/core/field.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {
namespace {

bool IsNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The unsigned cast matters where char is signed: bytes of non-ASCII letters would otherwise be
  // negative and fail the last test.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

TFieldType TypeOfValue(const TVariant& value) {
  switch (value.Kind()) {
    case TVariantKind::String: return ftString;
    case TVariantKind::Integer: {
      std::int64_t n = value.AsInteger();
      // 3000000000 exceeds the 32-bit range and becomes ftLargeint, a type that CheckBindable
      // refuses.
      return n >= INT32_MIN && n <= INT32_MAX ? ftInteger : ftLargeint;
    }
    case TVariantKind::Float: return ftFloat;
    case TVariantKind::Boolean: return ftBoolean;
    case TVariantKind::DateTime: return ftDateTime;
    case TVariantKind::Bytes: return ftBlob;
    default: return ftUnknown;
  }
}

}  // namespace

void TParam::Set(TFieldType type, TVariant value) {
  DataType_ = type;
  Value_ = std::move(value);
  Bound_ = true;
}

void TParam::SetValue(const TVariant& value) {
  // A known type is kept, whatever kind of value follows.
  if (DataType_ == ftUnknown) DataType_ = TypeOfValue(value);
  Value_ = value;
  Bound_ = true;
}

void TParam::CheckBindable() const {
  switch (DataType_) {
    case ftUnknown: case ftVariant: case ftInterface: case ftIDispatch:
      // There is no break because RaiseDatabaseError does not return.
      RaiseDatabaseError("No value for parameter '%s'", Name_);
    case ftLargeint: case ftWideString:
      RaiseDatabaseError("Field '%s' is of an unsupported type", Name_);
    default:
      break;
  }
}

void TParam::AssignField(const TField& field) {
  if (Name_.empty()) Name_ = field.FieldName();
  DataType_ = field.DataType();
  Value_ = field.AsVariant();
  Bound_ = true;
}

void TParam::AssignFieldValue(const TField& field, const TVariant& value) {
  DataType_ = field.DataType();
  Value_ = value;
  Bound_ = true;
}

bool TParam::operator==(const TParam& other) const {
  // Names are compared exactly here, although FindParam ignores case.
  return Name_ == other.Name_ && DataType_ == other.DataType_ && ParamType_ == other.ParamType_ &&
         Value_ == other.Value_ && Bound_ == other.Bound_;
}

TParam& TParams::CreateParam(TFieldType type, const std::string& name, TParamType paramType) {
  Items_.push_back(std::make_unique<TParam>(name, type, paramType));
  return *Items_.back();
}

TParam* TParams::FindParam(const std::string& name) const {
  for (const auto& param : Items_)
    if (SameText(param->Name(), name)) return param.get();
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) const {
  if (TParam* param = FindParam(name)) return *param;
  RaiseDatabaseError("Parameter '%s' not found", name);
}

void TParams::AssignValues(const TParams& source) {
  // With two source parameters "id" holding 1 and 2, only the 1 is copied, into the first "id"
  // here.
  for (const auto& from : source.Items_)
    if (TParam* to = FindParam(from->Name()); to && source.FindParam(from->Name()) == from.get()) {
      // The order matters: SetValue infers a type only if the copied one is unknown, and it sets
      // the bound flag, which SetBound must then overwrite.
      to->SetDataType(from->DataType());
      to->SetParamType(from->ParamType());
      to->SetValue(from->Value());
      to->SetBound(from->Bound());
    }
}

void TParams::Assign(const TParams& source) {
  // Clearing the list would destroy the source when both are the same object.
  if (&source == this) return;
  Items_.clear();
  for (const auto& from : source.Items_) Items_.push_back(std::make_unique<TParam>(*from));
}

bool TParams::operator==(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!((*this)[i] == other[i])) return false;
  return true;
}

std::string TParams::ParseSQL(const std::string& sql, bool doCreate) {
  std::vector<std::string> names;
  std::string text = ParseSqlParams(sql, names);
  // Existing parameters are kept, so call Clear first when parsing a new statement into a used
  // list.
  if (doCreate)
    for (const auto& name : names) CreateParam(ftUnknown, name, ptUnknown);
  return text;
}

std::string ParseSqlParams(const std::string& sql, std::vector<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: same text
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c != ':') {
      out += c;
      continue;
    }
    if (i + 1 < n && sql[i + 1] == ':') {
      out += ':';
      ++i;
      continue;
    }
    // Looks at the source text, not the output, so ":a:b" gives "?:b" with the single name "a".
    bool afterName = i > 0 && IsNameChar(sql[i - 1]);
    if (afterName || i + 1 >= n) {
      out += ':';
      continue;
    }
    if (sql[i + 1] == '"') {
      std::string name;
      std::size_t j = i + 2;
      for (; j < n; ++j) {
        if (sql[j] == '"') {
          if (j + 1 < n && sql[j + 1] == '"') {
            name += '"';
            ++j;
            continue;
          }
          break;
        }
        name += sql[j];
      }
      names.push_back(name);
      out += '?';
      // Stops on the closing quote, or on the last character if the quote never closes; the loop's
      // increment then moves past it.
      i = j < n ? j : n - 1;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && IsNameChar(sql[j])) ++j;
    if (j == i + 1) {
      out += ':';
      continue;
    }
    names.push_back(sql.substr(i + 1, j - i - 1));
    out += '?';
    // For ":id)" at 0, j is 3 and i becomes 2, so the increment lands on ")".
    i = j - 1;
  }
  return out;
}

}  // namespace korvel::platform
