// The command that settles an execution-report run.
#include "foundation/commands/command_table.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/run_outcome.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {

// Looks up the database, decodes the input, reads the outcome and answers it as JSON. Undecodable
// input is reported with the command's own name, while a refusal from the outcome read goes back
// as its bare code.
void register_execution_report_outcome_commands(commands::CommandTable& table) {
    table.add_async("execution_report_run_outcome_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto input = decode_execution_report_run_outcome_input(raw);
        if (!input)
            return commands::CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        auto outcome = execution_report_run_outcome(*database, *input);
        // A failed or cancelled run is still an answer with a state; only a refused read fails the
        // command.
        if (!outcome) return commands::CommandAnswer::failure(outcome.error());
        return commands::CommandAnswer(outcome_to_json(*outcome));
    });
}

}  // namespace qm::workbench_messages
