/*
 * Keeps a dataset's index definitions and finds them by name or by field list. The list owns each
 * definition through a pointer, so references handed out survive later Add calls but not Clear.
 * The dataset may be null; it serves only to name itself in errors and to refill the list in
 * Update.
 */
#include "platform/core/index_defs.h"

#include "platform/core/data_set.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  Items_.push_back(std::make_unique<TIndexDef>(name, fields, options));
  return *Items_.back();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Items_[static_cast<std::size_t>(i)]->Name(), name)) return i;
  return -1;
}

TIndexDef& TIndexDefs::Find(const std::string& name) const {
  int i = IndexOf(name);
  // Relies on RaiseDatabaseError not returning, since -1 must not reach the subscript below.
  if (i < 0) RaiseDatabaseError("Index '%s' not found", name, DataSet_ ? DataSet_->Name() : std::string());
  return *Items_[static_cast<std::size_t>(i)];
}

TIndexDef* TIndexDefs::Match(const std::string& fields, const bool* caseInsensitive) const {
  auto wanted = SplitNames(fields);
  // Without this, an empty list would count as the beginning of any index.
  if (wanted.empty()) return nullptr;
  auto fits = [&](const TIndexDef& def, bool exact) {
    if (def.Options().Contains(ixExpression)) return false;
    if (caseInsensitive && def.Options().Contains(ixCaseInsensitive) != *caseInsensitive) return false;
    auto have = SplitNames(def.Fields());
    if (have.size() < wanted.size() || (exact && have.size() != wanted.size())) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (!SameText(have[i], wanted[i])) return false;
    return true;
  };
  // Two passes let an exact index win over a longer one listed earlier: for "Code", "Code" is
  // chosen even after "Code;Date".
  for (const auto& def : Items_)
    if (fits(*def, true)) return def.get();
  for (const auto& def : Items_)
    if (fits(*def, false)) return def.get();
  return nullptr;
}

TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool caseInsensitive) const {
  return Match(fields, &caseInsensitive);
}

TIndexDef& TIndexDefs::FindIndexForFields(const std::string& fields) const {
  if (auto* def = Match(fields, nullptr)) return *def;
  RaiseDatabaseError("No index for fields '%s'", fields, DataSet_ ? DataSet_->Name() : std::string());
}

void TIndexDefs::Update() {
  // The flag is not set here; while it stays false, each call asks the dataset again.
  if (!Updated_ && DataSet_) DataSet_->UpdateIndexDefs();
}

}  // namespace korvel::platform
