#pragma once
// A data link: how a control (or a detail dataset) follows a data source. The link sees a
// window of BufferCount records of the dataset's ring, starting at its first record; a grid
// asks for as many buffers as it shows rows and reads row r by SetActiveRecord(r) (see
// TActiveRecordScope), then the fields.

#include "platform/core/data_set.h"

namespace korvel::platform {

class TDataSource;

class TDataLink {
public:
  TDataLink() = default;
  //! Detaches from the data source.
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return DataSource_; }
  //! Attaches to source (null detaches); ActiveChanged follows when that changes Active.
  //! REQUIRES: !DataSourceFixed().
  void SetDataSource(TDataSource* source);
  //! The source's dataset, or null.
  TDataSet* DataSet() const;
  //! When set, SetDataSource refuses changes ("The data source of this link cannot be changed").
  bool DataSourceFixed() const { return DataSourceFixed_; }
  void SetDataSourceFixed(bool fixed) { DataSourceFixed_ = fixed; }

  //! The source has an open dataset.
  bool Active() const { return Active_; }
  //! The dataset is in edit, insert or key state and the link is not read-only.
  bool Editing() const { return Editing_; }
  bool ReadOnly() const { return ReadOnly_; }
  void SetReadOnly(bool readOnly);

  //! Records the link wants to see at once (rows of a grid; 1 for a single-record control).
  int BufferCount() const { return BufferCount_; }
  void SetBufferCount(int count);
  //! Records of its window the dataset holds now (<= BufferCount).
  int RecordCount() const;
  //! The dataset's current record as a row of the window (0 .. RecordCount-1).
  int ActiveRecord() const;
  //! Makes row index the dataset's current record for reading (REQUIRES: < RecordCount);
  //! put it back afterwards. Moves no cursor and sends no event.
  void SetActiveRecord(int index);
  bool Bof() const;
  bool Eof() const;

  //! Asks the source to start editing (AutoEdit); returns Editing().
  bool Edit();
  //! Lets this link write its pending edit (UpdateData) without being told of it again.
  void UpdateRecord();

protected:
  //! Active changed (the dataset opened or closed, or the source changed).
  virtual void ActiveChanged() {}
  //! The dataset is about to leave the record or edit: finish what depends on it.
  virtual void CheckBrowseMode() {}
  //! Everything may have changed; the default calls RecordChanged(null).
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  //! The current record moved; the window's rows moved forward by distance (0: only the
  //! current row changed). The default calls DataSetChanged.
  virtual void DataSetScrolled(int distance) { (void)distance; DataSetChanged(); }
  //! The control of field should take the focus; true when this link did.
  virtual bool FocusControl(TField* field) { (void)field; return false; }
  virtual void EditingChanged() {}
  //! The fields' layout changed; the default calls DataSetChanged.
  virtual void LayoutChanged() { DataSetChanged(); }
  //! field changed its value (null: the whole current record changed).
  virtual void RecordChanged(TField* field) { (void)field; }
  //! Write the control's pending edit into its field now.
  virtual void UpdateData() {}

private:
  friend class TDataSource;
  friend class TDataSet;

  void DataEvent(TDataEvent event, const TDataEventInfo& info);
  void UpdateState();
  void SetActive(bool active);
  void UpdateRange();

  TDataSource* DataSource_ = nullptr;
  int FirstRecord_ = 0;
  int BufferCount_ = 1;
  bool Active_ = false;
  bool Editing_ = false;
  bool ReadOnly_ = false;
  bool Updating_ = false;
  bool DataSourceFixed_ = false;
};

//! Makes a row of a link's window current while it lives, then restores the old one.
class TActiveRecordScope {
public:
  TActiveRecordScope(TDataLink& link, int row) : Link_(link), Old_(link.ActiveRecord()) {
    Link_.SetActiveRecord(row);
  }
  ~TActiveRecordScope() { Link_.SetActiveRecord(Old_); }
  TActiveRecordScope(const TActiveRecordScope&) = delete;
  TActiveRecordScope& operator=(const TActiveRecordScope&) = delete;

private:
  TDataLink& Link_;
  int Old_;
};

}  // namespace korvel::platform
