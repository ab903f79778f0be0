/*
 * Connects the trial confrontation figure and workbook to the program's command table. The
 * figure's normalising, validating, drawing and checking are bundled as replaceable functions,
 * which the render command hands to the shared chart code together with the caller's map. The
 * export command gets only ids and a save path and works from the database, whose data space it
 * resolves itself rather than taking it from the call. Errors from either become a failed command
 * answer.
 */
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "casework/trial_confrontation/trial_confrontation.h"

namespace qm::trial_confrontation {

using commands::CommandAnswer;
using commands::CommandCall;

charts::ConfrontationSteps trial_confrontation_steps() {
    charts::ConfrontationSteps steps;
    steps.normalize = charts::normalize_trial_confrontation_map;
    steps.validate = [](const Json& normalized) {
        std::vector<std::string> messages;
        for (CheckIssue& issue : validate_trial_confrontation_analysis(normalized)) messages.push_back(std::move(issue.message));
        return messages;
    };
    steps.draw = [](const Json& normalized)
        -> std::expected<std::variant<std::string, std::vector<std::string>>, std::string> {
        // An input failure carries messages instead of an SVG, and the first becomes the error, so
        // the list must not be empty. Other lists of messages, such as broken card rules, pass on
        // as a value and end in an answer with ok false, not in a failed command.
        FigureRenderResult drawn = render_trial_confrontation_figure(to_figure(normalized));
        if (drawn.input_failure) return std::unexpected(std::get<std::vector<std::string>>(drawn.value).front());
        return std::move(drawn.value);
    };
    steps.check = [](std::string_view svg) { return check_figure(svg); };
    return steps;
}

void register_trial_confrontation_commands(commands::CommandTable& table, charts::ConfrontationSteps steps) {
    table.add_sync("render_trial_confrontation_v5", [steps = std::move(steps)](CommandCall& call) -> CommandAnswer {
        const Json map = QM_TRY(call.arg<Json>("map"));
        auto answer = charts::render_trial_confrontation(map, steps);
        if (!answer) return CommandAnswer::failure(std::move(answer.error()));
        return std::move(*answer);
    });
    table.add_async("export_trial_confrontation_xlsx_v5", [](CommandCall& call) -> CommandAnswer {
        WorkbookExportRequest request;
        request.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        request.view_id = QM_TRY(call.arg<std::string>("viewId"));
        request.save_path = QM_TRY(call.arg<std::string>("savePath"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        auto path = export_trial_confrontation_xlsx(database->pool(), *space, request);
        if (!path) return CommandAnswer::failure(std::move(path.error()));
        // The path answered is the one written, which can differ from savePath: "报告.XLSX" is
        // written as "报告.xlsx".
        return Json(std::move(*path));
    });
}

}  // namespace qm::trial_confrontation
