// The front-end command of the workbench run controls.
#include <algorithm>

#include "foundation/commands/command_table.h"
#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

using commands::CommandAnswer;
using commands::CommandCall;

// The handlers look up the managed state when a command is called, not here, so the table can be
// filled before the database and the services are put under management. Both pointers they get are
// borrowed from that state.
void register_run_control_commands(commands::CommandTable& table) {
    table.add_async("workbench_control_run_scoped", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        RunControlServices* services = QM_TRY(call.state<RunControlServices>("workbench"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto in = decode_control_input(raw);
        // Decoding comes before the data space lookup, so malformed input is reported as an
        // argument error even when the host has no usable data space.
        if (!in) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), in.error()));
        auto space = db::resolve_host_data_space(database->pool());
        // The lookup's own error is replaced by one fixed code, whereas the two task center
        // commands below pass it on through QM_TRY.
        if (!space) return CommandAnswer::failure(std::string(kHostUnavailable));
        // The services can be managed without a port; this check has to precede the dereference in
        // the next call.
        if (!services->port) return CommandAnswer::failure(std::string(kControlInternal));
        auto result = run_workbench_control(*in, *database, *space, *services->port, &services->context);
        if (!result) return CommandAnswer::failure(result.error());
        return CommandAnswer(control_outcome_to_json(result->outcome));
    });

    table.add_async("list_task_center_items", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto items = list_task_center_items(database->pool(), space);
        if (!items) return CommandAnswer::failure(items.error());
        Json list = Json::array();
        for (const auto& item : *items) list.push_back(task_center_item_to_json(item));
        return CommandAnswer(std::move(list));
    });

    table.add_async("perform_task_center_action", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        TaskCenterActionRequest request;
        request.task_id = QM_TRY(call.arg<std::string>("taskId"));
        request.action = QM_TRY(call.arg<std::string>("action"));
        // The match is exact and case-sensitive: "pause" passes, "Pause" is refused. The list is
        // repeated in the error text below, so a new action has to be added in both places.
        // Because the check precedes the remaining arguments, a wrong action is reported before a
        // missing revision or request id.
        static constexpr std::string_view actions[] = {"pause", "resume", "cancel", "retry", "dismiss"};
        if (std::find(std::begin(actions), std::end(actions), request.action) == std::end(actions)) {
            return CommandAnswer::failure(commands::invalid_args_text(
                "action", call.command(),
                "unknown variant `" + request.action + "`, expected one of `pause`, `resume`, `cancel`, `retry`, `dismiss`"));
        }
        request.expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
        request.request_id = QM_TRY(call.arg<std::string>("requestId"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Services are optional for this command: without them the action runs with a null task
        // run pointer and an empty wake function, instead of failing as the run control command
        // does.
        RunControlServices* services = call.managed_state().get<RunControlServices>();
        auto outcome = perform_task_center_action(database->pool(), space, request,
                                                  services ? services->task_runs.get() : nullptr,
                                                  services ? services->wake_analysis_worker : std::function<void()>{});
        if (!outcome) return CommandAnswer::failure(outcome.error());
        return CommandAnswer(task_center_outcome_to_json(*outcome));
    });
}

}  // namespace qm::run_control
