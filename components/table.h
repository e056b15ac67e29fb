#pragma once
// TKORVELTable: the dataset of one table. It opens a cursor on TableName in its database's
// directory, orders it by IndexName or IndexFieldNames, limits it to the records that match the
// current record of a master dataset (MasterSource, MasterFields: the i-th master field selects
// by the i-th field of the current index), describes the table's fields and indexes, and
// creates and deletes the table.
//
// Ranges live in the key buffers: the range start and end buffers hold the range asked for,
// the current-range buffers the one the cursor has; applying compares the two and tells the
// cursor only of a change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "components/db_data_set.h"
#include "engine/api/table_maintenance.h"
#include "platform/core/data_source.h"
#include "platform/core/index_defs.h"
#include "platform/core/master_data_link.h"

namespace korvel::components {

//! A rectangle of the progress events.
struct TProgressRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
enum TProgressStage : std::uint8_t { psStarting, psRunning, psEnding };

using TSteppedProgressEvent =
    std::function<void(platform::TComponent& sender, const std::string& step, std::uint16_t percentDone)>;
using TLogEvent = std::function<void(platform::TComponent& sender, const std::string& logMessage)>;
using TProgressEvent = std::function<void(platform::TComponent& sender, TProgressStage stage, std::uint8_t percentDone,
                                          bool redrawNow, const TProgressRect& rect, const std::string& message)>;
using TDataLostEvent =
    std::function<void(platform::TComponent& sender, storage::TDataLossReason cause, const std::string& contextInfo,
                       bool& continueRestructure, bool& stopAsking)>;

class TKORVELTable : public TKORVELDBDataSet {
public:
  explicit TKORVELTable(platform::TComponent* owner = nullptr);
  ~TKORVELTable() override;

  // Published properties, in their order (besides those of the datasets).
  std::string EngineVersion() const { return EngineVersionText; }
  void SetEngineVersion(const std::string&) {}
  bool Exclusive() const { return Exclusive_; }
  //! REQUIRES: inactive when it changes.
  void SetExclusive(bool on);
  platform::TIndexDefs& IndexDefs() { return IndexDefs_; }
  //! ";"-separated fields of the order; empty while the order is chosen by IndexName.
  std::string IndexFieldNames() const { return IndexByFields_ ? IndexText_ : std::string(); }
  void SetIndexFieldNames(const std::string& fields);
  //! The index of the order (empty: the primary index); empty while chosen by fields.
  std::string IndexName() const { return IndexByFields_ ? std::string() : IndexText_; }
  void SetIndexName(const std::string& name);
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnRestructureProgress;
  TDataLostEvent OnDataLost;
  TProgressEvent OnImportProgress, OnExportProgress;
  const std::string& MasterFields() const { return MasterLink_.FieldNames(); }
  void SetMasterFields(const std::string& fields) { MasterLink_.SetFieldNames(fields); }
  platform::TDataSource* MasterSource() const { return MasterLink_.DataSource(); }
  //! "Circular data links are not allowed." for a source that leads back to this table.
  void SetMasterSource(platform::TDataSource* source);
  bool ReadOnly() const { return ReadOnly_; }
  //! REQUIRES: inactive when it changes.
  void SetReadOnly(bool on);
  const std::string& TableName() const { return TableName_; }
  //! "/" becomes "\"; a name with a directory puts the directory (with its separator) into
  //! DatabaseName (not for the in-memory database) and keeps the file part. REQUIRES: inactive.
  void SetTableName(const std::string& name);
  bool StoreDefs() const { return StoreDefs_; }
  void SetStoreDefs(bool on) { StoreDefs_ = on; }

  //! The names of the published properties in their order, as a form stores them.
  static const std::vector<std::string>& PublishedProperties();

  // Table operations.
  //! True while open; false without TableName; else whether the table's files exist.
  bool Exists();
  //! Creates the table from FieldDefs (made from the persistent fields when there are none)
  //! and IndexDefs, with a text index "Sys Text". REQUIRES: inactive.
  void CreateTable();
  //! REQUIRES: inactive.
  void DeleteTable();

  void InitFieldDefs() override;
  void UpdateIndexDefs() override;
  platform::TDataSource* GetDataSource() const override { return MasterLink_.DataSource(); }
  void DataEvent(platform::TDataEvent event, const platform::TDataEventInfo& info = {}) override;

protected:
  std::unique_ptr<index::TDataCursor> CreateHandle() override;
  void DestroyHandle() override;
  void DestroyLookupCursor() override;
  index::TDataCursor* GetLookupCursor(const std::string& fieldNames, bool caseInsensitive) override;
  void PrepareCursor() override;
  void InternalRefresh() override;
  bool GetCanModify() const override { return TKORVELDBDataSet::GetCanModify() && !ReadOnly_; }
  void DoOnNewRecord() override;
  void GetDetailLinkFields(std::vector<platform::TField*>& master, std::vector<platform::TField*>& detail) override;

private:
  //! The engine index name of the selection (by fields: the index definition whose fields
  //! match; "No index for fields '%s'" when none does).
  std::string ResolveIndexName(const std::string& text, bool byFields);
  void SelectIndex(const std::string& text, bool byFields);
  void SwitchToIndex(const std::string& name);
  //! The range asked for from the master's current record, in the range key buffers.
  void SetRangeFromMaster();
  //! Gives the cursor the range asked for when it differs from its current one; true then.
  bool ApplyRange();
  void CancelRange(bool resync);
  void MasterChanged();
  void MasterDisabled();
  //! Index definitions from the descriptors of an open cursor.
  void ReadIndexDefs(index::TDataCursor& cursor);
  //! A cursor on the table for reading its definitions; not exclusive.
  std::unique_ptr<index::TDataCursor> OpenInfoCursor();
  storage::TMaintenanceCursor MaintenanceCursor(bool exclusive) const;
  const TTextCodec& DefinitionCodec() const;

  bool Exclusive_ = false;
  bool ReadOnly_ = false;
  bool StoreDefs_ = false;
  std::string TableName_;
  std::string IndexText_;
  bool IndexByFields_ = false;
  platform::TIndexDefs IndexDefs_;
  platform::TMasterDataLink MasterLink_;
  std::unique_ptr<index::TDataCursor> LookupCursor_;
  bool LookupCursorMade_ = false;
  std::string LookupFields_;
  bool LookupCaseInsensitive_ = false;
};

}  // namespace korvel::components
