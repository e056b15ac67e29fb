#pragma once
// TKORVELQuery: the dataset of one SQL text. Opening it prepares the text as an engine
// statement in its database's directory, binds the parameters, executes it and shows the
// statement's result cursor, which stays the statement's: closing releases it and, with no
// other hold on the database, unprepares the statement. So every open prepares and runs the
// text afresh.
//
// The SQL lines are UTF-8; the statement gets them, and string and memo parameters, in the
// program's code page through the components' text codec.
//
// Parameters are found in the text (":name" markers, replaced by "?") when the text changes
// and ParamCheck is on; the n-th parameter belongs to the n-th "?". Their values go to the
// statement as one value buffer described by a field descriptor per parameter:
//
//   per parameter   1 byte      null indicator (0 NULL, 1 value)
//                   StoredSize  the value in the engine's record form; a blob (memo, long
//                               string, binary) as the statement's TBlobParameter: its length
//                               and the address of bytes that live until Execute returns
//
// With a DataSource, each unbound parameter takes the value of the master field of its name
// at every open, and every move of the master runs the query again (not while the master
// edits a key).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/db_data_set.h"
#include "components/query_data_link.h"
#include "components/table.h"
#include "engine/api/sql_statement.h"
#include "platform/core/data_source.h"
#include "platform/core/params.h"
#include "platform/core/string_list.h"

namespace korvel::components {

class TKORVELQuery : public TKORVELDBDataSet {
public:
  //! The parameter transfer's capacity.
  static constexpr int MaxParameters = 1024;

  using TQueryProgressEvent = std::function<void(TKORVELQuery& sender, std::uint16_t percentDone, bool& abortQuery)>;

  explicit TKORVELQuery(platform::TComponent* owner = nullptr);
  ~TKORVELQuery() override;

  // Published properties, in their order (besides those of the datasets).
  std::string EngineVersion() const { return EngineVersionText; }
  void SetEngineVersion(const std::string&) {}
  platform::TDataSource* DataSource() const { return DataLink_.DataSource(); }
  //! "Circular data links are not allowed." for a source that leads back to this query.
  void SetDataSource(platform::TDataSource* source);
  bool ParamCheck() const { return ParamCheck_; }
  void SetParamCheck(bool on) { ParamCheck_ = on; }
  bool RequestLive() const { return RequestLive_; }
  void SetRequestLive(bool on) { RequestLive_ = on; }
  std::int32_t MaxRowCount() const { return MaxRowCount_; }
  //! Also tells a prepared statement.
  void SetMaxRowCount(std::int32_t count);
  const platform::TStringList& SQL() const { return SQL_; }
  platform::TStringList& SQL() { return SQL_; }
  //! Nothing when the text is the same; otherwise the query closes and the lines are replaced
  //! with one change notification.
  void SetSQL(const platform::TStringList& lines);
  //! SetSQL with the lines of `text`.
  void SetSQLText(const std::string& text);
  platform::TParams& Params() { return Params_; }
  const platform::TParams& Params() const { return Params_; }
  //! Copies the values of the given parameters into the parameters of the same names.
  void SetParams(const platform::TParams& params) { Params_.AssignValues(params); }
  bool ReadOnly() const { return ReadOnly_; }
  //! REQUIRES: closed when it changes. (A read-only result of an open sets it.)
  void SetReadOnly(bool on);
  TQueryProgressEvent OnQueryProgress;
  // Published only: nothing raises them.
  TProgressEvent OnSaveProgress, OnImportProgress, OnExportProgress;

  //! The names of the published properties in their order, as a form stores them.
  static const std::vector<std::string>& PublishedProperties();

  // Run-time properties.
  //! Rows inserted, changed or deleted (for a SELECT: the result's rows) by the last execution.
  std::int32_t RowsAffected() const { return RowsAffected_; }
  //! Seconds the last execution took.
  double ExecutionTime() const { return ExecutionTime_; }
  bool Prepared() const { return Prepared_; }
  //! The text the statement is given: the SQL text with each parameter marker made "?".
  const std::string& StatementText() const { return StatementText_; }
  int ParamCount() const { return Params_.Count(); }
  platform::TParam& ParamByName(const std::string& name) const { return Params_.ParamByName(name); }
  //! The streamed "Data" value: only kept, to be written back.
  const std::vector<std::uint8_t>& StoredData() const { return StoredData_; }
  void SetStoredData(std::vector<std::uint8_t> data) { StoredData_ = std::move(data); }

  //! Runs the text without opening a result (INSERT, UPDATE, DELETE, definitions,
  //! transactions; a SELECT's result is dropped). REQUIRES: closed. The query is unprepared
  //! afterwards, also when the statement fails.
  void ExecSQL();

  void CloseForDatabase() override;
  platform::TDataSource* GetDataSource() const override { return DataLink_.DataSource(); }

protected:
  TCursorHandle CreateHandle() override;
  bool GetCanModify() const override { return TKORVELDBDataSet::GetCanModify() && !ReadOnly_; }
  //! Releasing the last hold unprepares the statement first.
  void SetDatabaseFlag(int flag, bool on) override;
  void GetDetailLinkFields(std::vector<platform::TField*>& master, std::vector<platform::TField*>& detail) override;

private:
  friend class TKORVELQueryDataLink;

  void SQLChanged();
  //! REQUIRES (raises otherwise): no cursor.
  void SetPrepared(bool prepared);
  //! Binds the parameters and runs the prepared statement; its result cursor or null.
  index::TDataCursor* Execute();
  void BindFromMaster();
  //! Closes and opens the query again, while the master is open and not editing a key.
  void RefreshFromMaster();
  static void Progress(void* owner, int percent, bool& abort);

  std::unique_ptr<TQueryStatement> Statement_;
  platform::TStringList SQL_;
  bool Prepared_ = false;
  platform::TParams Params_;
  std::string StatementText_;
  TKORVELQueryDataLink DataLink_;
  bool RequestLive_ = false;
  std::int32_t MaxRowCount_ = -1;
  std::int32_t RowsAffected_ = 0;
  double ExecutionTime_ = 0;
  std::vector<std::uint8_t> StoredData_;
  bool ParamCheck_ = true;
  bool ReadOnly_ = false;
};

}  // namespace korvel::components
