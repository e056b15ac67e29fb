#pragma once
// TKORVELQueryDataLink: ties a query to the data source whose current record supplies the
// values of its unbound parameters. Every whole-record change of the master (a move, an open,
// a refresh) runs the query again with the master's new values.

#include "platform/core/data_link.h"

namespace korvel::components {

class TKORVELQuery;

class TKORVELQueryDataLink : public platform::TDataLink {
public:
  explicit TKORVELQueryDataLink(TKORVELQuery& query) : Query_(query) {}

  TKORVELQuery& GetDetailDataSet() const { return Query_; }

protected:
  void ActiveChanged() override;
  void RecordChanged(platform::TField* field) override;
  void CheckBrowseMode() override;

private:
  void Refresh();

  TKORVELQuery& Query_;
};

}  // namespace korvel::components
