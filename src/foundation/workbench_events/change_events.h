// Change notices to the pages: after a write path has stored its change it
// tells the open workbench which area of a case or workspace to read again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::commands {
class EventHub;
class ManagedState;
}

namespace qm::workbench_events {

// The hub a write path inside the program tells the pages through: the one
// the application state holds, else the program's own (the shell registers
// none of its own). Null without application state (code that runs where no
// window exists), so that nothing is sent there.
commands::EventHub* application_event_hub(const commands::ManagedState* state);

// Sends one event to every page as "workbench-event".
void emit_event(commands::EventHub& app, const WorkbenchEvent& event);

// A "case-data-changed" notice for `scope` ("artifacts", "processing", ...).
// Without an application handle (code that runs where no window exists)
// nothing is sent. Never fails: the change is already stored, and the page
// catches up on its next read.
void emit_workbench_event(commands::EventHub* app, std::optional<std::string> case_file_id,
                          std::optional<std::string> workspace_id, std::string_view scope);

// Commits `txn` and, only when the commit succeeded, sends the notice; a
// failed commit is answered as it is and the page hears nothing.
db::DbResult<void> commit_then_emit_workbench_event(db::WriteTxn& txn, commands::EventHub* app,
                                                    std::optional<std::string> case_file_id,
                                                    std::optional<std::string> workspace_id, std::string_view scope);

}  // namespace qm::workbench_events
