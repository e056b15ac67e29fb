/*
 * Keeps an ordered list of field definitions that can be looked up by name without regard to case,
 * and asks the owning dataset to fill it when it is marked out of date.
 */
#include "platform/core/field_defs.h"

#include "platform/core/data_set.h"
#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required,
                           int fieldNo) {
  // Zero means no number was given: the third definition added that way gets 3.
  if (fieldNo == 0) fieldNo = Count() + 1;
  Items_.push_back(std::make_unique<TFieldDef>(name, type, size, required, fieldNo));
  return *Items_.back();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Items_[static_cast<std::size_t>(i)]->Name(), name)) return i;
  return -1;
}

TFieldDef* TFieldDefs::FindDef(const std::string& name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : Items_[static_cast<std::size_t>(i)].get();
}

TFieldDef& TFieldDefs::Find(const std::string& name) const {
  if (auto* def = FindDef(name)) return *def;
  RaiseDatabaseError("Field '%s' not found", name, DataSet_ ? DataSet_->Name() : std::string());
}

void TFieldDefs::Update() {
  // Does nothing without a dataset or while the flag is set.
  if (!Updated_ && DataSet_) DataSet_->InitFieldDefs();
}

}  // namespace korvel::platform
