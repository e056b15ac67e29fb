#pragma once
// The link of a detail dataset to its master's data source: the detail is told when the
// master opens or closes, changes its current record (or a master field), or checks its
// browse mode (so a modified detail record is posted before the master posts or moves).

#include <functional>
#include <string>
#include <vector>

#include "platform/core/data_link.h"

namespace korvel::platform {

class TMasterDataLink : public TDataLink {
public:
  explicit TMasterDataLink(TDataSet* detail) : Detail_(detail) {}

  TDataSet* Detail() const { return Detail_; }
  //! The master's fields whose values select the detail records (";"-separated).
  const std::string& FieldNames() const { return FieldNames_; }
  //! Resolves the names again when the master is open (an unknown name raises).
  void SetFieldNames(const std::string& names);
  //! The master fields, resolved while the master is open.
  const std::vector<TField*>& Fields() const { return Fields_; }

  //! The master opened, moved, or changed one of Fields (only while the detail is open).
  std::function<void()> OnMasterChange;
  //! The master closed or the link has no fields (only while the detail is open).
  std::function<void()> OnMasterDisable;

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

private:
  TDataSet* Detail_;
  std::string FieldNames_;
  std::vector<TField*> Fields_;
};

}  // namespace korvel::platform
