#include "components/query_data_link.h"

#include "components/query.h"
#include "platform/core/exception_handler.h"

namespace korvel::components {

// The master has already moved (or opened) when the query runs again; a failure of the run
// must not keep the master's other links from hearing of the move, so it goes to the
// application's error handler instead of back through the master's notification.
void TKORVELQueryDataLink::Refresh() {
  try {
    Query_.RefreshFromMaster();
  } catch (...) {
    platform::HandleException();
  }
}

void TKORVELQueryDataLink::ActiveChanged() {
  if (Query_.Active()) Refresh();
}

void TKORVELQueryDataLink::RecordChanged(platform::TField* field) {
  if (!field && Query_.Active()) Refresh();
}

void TKORVELQueryDataLink::CheckBrowseMode() {
  if (Query_.Active()) Query_.CheckBrowseMode();
}

}  // namespace korvel::components
