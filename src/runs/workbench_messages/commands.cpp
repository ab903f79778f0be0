// The commands of the message pipeline: a message the lawyer typed, the
// lawyer's answer to a question of the agent, and the withdrawal of one.
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/error.h"
#include "foundation/db/host_scope.h"
#include "runs/live_session/hub.h"
#include "runs/workbench_messages/cancel_user_input.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The dispatch of the road the program installed, or none (the pipeline
// then makes the turn unavailable).
TurnDispatch dispatch_of(CommandCall& call, TurnDispatch TurnDispatchers::*road) {
    // A program that installed no dispatchers gives a null pointer here, and the empty dispatch
    // stands for it.
    auto* installed = call.managed_state().get<TurnDispatchers>();
    if (!installed) return {};
    // The pointer to member picks the road, so sending and answering share this lookup.
    return installed->*road;
}

}  // namespace

// The three commands follow one order: fetch the database, decode the input, resolve the data
// space, run the operation. A failure answer is kept for input that does not decode, a data space
// that cannot be resolved, and an error from the operation itself. A refusal is an ordinary
// outcome and goes back encoded as a successful command.
void register_workbench_messages_commands(commands::CommandTable& table) {
    table.add_async("workbench_send_message_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto input = decode_message_input(raw);
        // Decoding comes before the data space is resolved, so a malformed input is reported as
        // such even when the host is unavailable.
        if (!input) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        auto space = db::resolve_host_data_space(database->pool());
        // The resolver logs its own line; its text is not passed on.
        if (!space) return CommandAnswer::failure(std::string(kHostUnavailable));
        // The hash is taken from the decoded message and not from the raw JSON, so the order of
        // members or the spacing between them does not change it.
        const std::string payload = workbench_message_payload_sha256(*input);
        auto outcome = send_workbench_message(*input, payload, std::nullopt, *database, *space,
                                              dispatch_of(call, &TurnDispatchers::send));
        if (!outcome) return CommandAnswer::failure(outcome.error());
        return CommandAnswer(encode_message_outcome(*outcome));
    });

    table.add_async("workbench_answer_user_input_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto input = decode_answer_input(raw);
        if (!input) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        auto space = db::resolve_host_data_space(database->pool());
        // The resolver logs its own line; its text is not passed on.
        if (!space) return CommandAnswer::failure(std::string(kHostUnavailable));
        // The hub may not be installed. A null sink is then passed on and the answer is still
        // processed.
        auto* hub = call.managed_state().get<live_session::WorkbenchRunHub>();
        auto outcome = answer_workbench_user_input(*input, *space, *database, hub ? &hub->sink() : nullptr,
                                                   dispatch_of(call, &TurnDispatchers::answer));
        if (!outcome) return CommandAnswer::failure(outcome.error());
        return CommandAnswer(encode_message_outcome(*outcome));
    });

    table.add_async("workbench_cancel_user_input_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto input = decode_cancel_input(raw);
        if (!input) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        auto space = db::resolve_host_data_space(database->pool());
        // Unlike the other two commands, this one adds a line of its own that names the cancel.
        if (!space) {
            base::append_diagnostic_log_line("[workbench-message] user input cancel: data space unavailable");
            return CommandAnswer::failure(std::string(kHostUnavailable));
        }
        auto* hub = call.managed_state().get<live_session::WorkbenchRunHub>();
        // There is no error branch because the cancel returns a plain outcome: a database failure
        // arrives as "unavailable" inside it. As above, a missing hub costs the page event but not
        // the cancellation.
        return CommandAnswer(encode_message_outcome(
            cancel_workbench_user_input(*input, *space, *database, hub ? &hub->sink() : nullptr)));
    });
}

}  // namespace qm::workbench_messages
