#pragma once
// A data source: the point where data links (controls, master links) meet one dataset.

#include <functional>
#include <vector>

#include "platform/core/component.h"
#include "platform/core/data_set.h"

namespace korvel::platform {

class TDataLink;

class TDataSource : public TComponent {
public:
  explicit TDataSource(TComponent* owner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return DataSet_; }
  //! Attaches to dataSet (null detaches); a dataset that leads back to this source through
  //! master links raises "Circular data links are not allowed.".
  void SetDataSet(TDataSet* dataSet);
  //! A disabled source shows its links an inactive dataset.
  bool Enabled() const { return Enabled_; }
  void SetEnabled(bool enabled);
  //! Editing a control puts a browsing dataset into edit mode (default true).
  bool AutoEdit() const { return AutoEdit_; }
  void SetAutoEdit(bool autoEdit) { AutoEdit_ = autoEdit; }
  //! The dataset's state as the links see it (dsInactive without a dataset or disabled).
  TDataSetState State() const { return State_; }
  //! With AutoEdit and a browsing dataset, starts editing it.
  void Edit();
  //! True when dataSet is this source's dataset or reaches it through master sources.
  bool IsLinkedTo(const TDataSet* dataSet) const;

  int DataLinkCount() const { return static_cast<int>(Links_.size()); }
  TDataLink* DataLinks(int index) const { return Links_[static_cast<std::size_t>(index)]; }

  std::function<void(TDataSource& sender)> OnStateChange;
  //! field: the changed field, or null for the whole record (a move, a re-read).
  std::function<void(TDataSource& sender, TField* field)> OnDataChange;
  std::function<void(TDataSource& sender)> OnUpdateData;

protected:
  void Notification(TComponent* component, TOperation operation) override;

private:
  friend class TDataSet;
  friend class TDataLink;

  void DataEvent(TDataEvent event, const TDataEventInfo& info);
  bool FocusControl(TField* field);
  void UpdateState();
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  TDataSet* DataSet_ = nullptr;
  std::vector<TDataLink*> Links_;
  TDataSetState State_ = dsInactive;
  bool Enabled_ = true;
  bool AutoEdit_ = true;
};

}  // namespace korvel::platform
