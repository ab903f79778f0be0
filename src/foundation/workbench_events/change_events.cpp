// The change notices of case and workbench data.
#include "foundation/workbench_events/change_events.h"

#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"

namespace qm::workbench_events {

// Carries a stored change to the pages in three steps: commit_then_emit_workbench_event commits,
// emit_workbench_event builds the notice from the moved-in ids, and emit_event encodes it as JSON
// under the one event name. application_event_hub picks the hub for callers that hold application
// state. A null hub passes through the chain and ends it quietly, while the commit still happens.
void emit_event(commands::EventHub& app, const WorkbenchEvent& event) {
    app.emit(kWorkbenchEventName, workbench_event_json(event));
}

commands::EventHub* application_event_hub(const commands::ManagedState* state) {
    if (state == nullptr) return nullptr;
    commands::EventHub* own = state->get<commands::EventHub>();
    return own != nullptr ? own : &commands::event_hub();
}

void emit_workbench_event(commands::EventHub* app, std::optional<std::string> case_file_id,
                          std::optional<std::string> workspace_id, std::string_view scope) {
    if (app == nullptr) return;
    // The try covers building the notice as well as sending it; emit_event lets exceptions through
    // to its direct callers.
    try {
        emit_event(*app, CaseDataChangedEvent{std::move(case_file_id), std::move(workspace_id), std::string(scope)});
    } catch (...) {
        // A notice that cannot be sent changes nothing that was stored.
    }
}

db::DbResult<void> commit_then_emit_workbench_event(db::WriteTxn& txn, commands::EventHub* app,
                                                    std::optional<std::string> case_file_id,
                                                    std::optional<std::string> workspace_id, std::string_view scope) {
    if (auto done = txn.commit(); !done) return done;
    emit_workbench_event(app, std::move(case_file_id), std::move(workspace_id), scope);
    return {};
}

}  // namespace qm::workbench_events
