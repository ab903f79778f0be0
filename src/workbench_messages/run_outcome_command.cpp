// The command that settles an execution-report run.
#include "commands/command_table.h"
#include "core/json_codec.h"
#include "workbench_messages/run_outcome.h"
#include "workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {
namespace {

// Keeps kind as plain text, so that decode_outcome_input can map it to the enum itself and word
// the refusal of an unknown value.
struct RunOutcomeInputText {
    std::string case_file_id, workspace_id, session_id, run_id, kind;
};

}  // namespace
}  // namespace qm::workbench_messages

template <>
struct qm::core::JsonRecord<qm::workbench_messages::RunOutcomeInputText> {
    using R = qm::workbench_messages::RunOutcomeInputText;
    static constexpr std::string_view name = "ExecutionReportRunOutcomeInput";
    // A key outside the five listed below makes the decoding fail, so a misspelt field name is
    // reported to the caller.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::case_file_id>("caseFileId"), json_field<&R::workspace_id>("workspaceId"),
        json_field<&R::session_id>("sessionId"),     json_field<&R::run_id>("runId"),
        json_field<&R::kind>("kind"),
    };
};

namespace qm::workbench_messages {
namespace {

std::expected<ExecutionReportRunOutcomeInput, std::string> decode_outcome_input(const Json& value) {
    auto text = core::decode_json<RunOutcomeInputText>(value);
    if (!text) return std::unexpected(text.error().text());
    // The ids are filled in by position and all four are strings here, so their order must follow
    // the members of ExecutionReportRunOutcomeInput; the compiler need not notice a swap.
    ExecutionReportRunOutcomeInput in{text->case_file_id, text->workspace_id, text->session_id, text->run_id};
    // The match is exact: "Execution_Report" or a padded value ends in the refusal below, which
    // quotes the text received.
    if (text->kind == "execution_report")
        in.kind = ExecutionReportGenerationKind::execution_report;
    else if (text->kind == "execution_leads_report")
        in.kind = ExecutionReportGenerationKind::execution_leads_report;
    else
        return std::unexpected("unknown variant `" + text->kind +
                               "`, expected `execution_report` or `execution_leads_report`");
    return in;
}

}  // namespace

void register_execution_report_outcome_commands(commands::CommandTable& table) {
    table.add_async("execution_report_run_outcome_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        // Decoding comes before the settlement call, so malformed input is answered as an invalid
        // argument naming "input" and the command, while a failure of the settlement itself is
        // answered with its own text.
        auto input = decode_outcome_input(raw);
        if (!input)
            return commands::CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        auto outcome = execution_report_run_outcome(*database, *input);
        if (!outcome) return commands::CommandAnswer::failure(outcome.error());
        return commands::CommandAnswer(outcome_to_json(*outcome));
    });
}

}  // namespace qm::workbench_messages
