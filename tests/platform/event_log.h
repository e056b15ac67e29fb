/*
 * Gives tests a single list to which dataset event handlers and link callbacks append as they
 * fire, so the order between the two can be compared. Both keep a reference to the caller's list,
 * which must outlive them. Dataset texts end with the state name and link texts begin with
 * "link.", so a test can pick out one kind.
 */
#pragma once
// Records what a dataset and a data link on it report, as one list of short texts.

#include <string>
#include <vector>

#include "platform/core/data_link.h"
#include "platform/core/data_set.h"
#include "platform/core/data_source.h"

namespace korvel::platform::testing {

inline const char* StateName(TDataSetState state) {
  static const char* const names[] = {"Inactive", "Browse", "Edit", "Insert", "SetKey", "CalcFields", "Filter",
                                      "NewValue", "OldValue", "CurValue", "BlockRead", "InternalCalc", "Opening"};
  // The state's numeric value is the index, so the names must stay in the order of the enum.
  return names[state];
}

using TLog = std::vector<std::string>;

//! Logs every before/after event of dataSet (with the state at that moment) into log.
inline void LogDataSetEvents(TDataSet& dataSet, TLog& log) {
  auto on = [&log](const char* name) {
    // The state is read when the event fires, not when the handler is made. Assigning these
    // handlers replaces those the dataset had.
    return [&log, name](TDataSet& ds) { log.push_back(std::string(name) + ":" + StateName(ds.State())); };
  };
  dataSet.BeforeOpen = on("BeforeOpen");
  dataSet.AfterOpen = on("AfterOpen");
  dataSet.BeforeClose = on("BeforeClose");
  dataSet.AfterClose = on("AfterClose");
  dataSet.BeforeInsert = on("BeforeInsert");
  dataSet.AfterInsert = on("AfterInsert");
  dataSet.BeforeEdit = on("BeforeEdit");
  dataSet.AfterEdit = on("AfterEdit");
  dataSet.BeforePost = on("BeforePost");
  dataSet.AfterPost = on("AfterPost");
  dataSet.BeforeCancel = on("BeforeCancel");
  dataSet.AfterCancel = on("AfterCancel");
  dataSet.BeforeDelete = on("BeforeDelete");
  dataSet.AfterDelete = on("AfterDelete");
  dataSet.BeforeScroll = on("BeforeScroll");
  dataSet.AfterScroll = on("AfterScroll");
  dataSet.OnNewRecord = on("OnNewRecord");
}

//! A data link that logs what it is told.
class TLogLink : public TDataLink {
public:
  explicit TLogLink(TLog& log) : Log_(log) {}
  bool Quiet = false;

protected:
  void ActiveChanged() override { Put(std::string("link.Active:") + (Active() ? "1" : "0")); }
  void CheckBrowseMode() override { Put("link.CheckBrowseMode"); }
  void DataSetChanged() override { Put("link.DataSetChanged"); }
  void DataSetScrolled(int distance) override { Put("link.Scrolled:" + std::to_string(distance)); }
  void EditingChanged() override { Put(std::string("link.Editing:") + (Editing() ? "1" : "0")); }
  // A null field stands for the whole record and is logged as "*".
  void RecordChanged(TField* field) override { Put("link.RecordChanged:" + (field ? field->FieldName() : std::string("*"))); }
  void UpdateData() override { Put("link.UpdateData"); }

private:
  void Put(const std::string& text) {
    // Texts that arrive while Quiet is set are dropped, not kept for later.
    if (!Quiet) Log_.push_back(text);
  }
  TLog& Log_;
};

}  // namespace korvel::platform::testing
