#include "app/independent_tools_wiring.h"

#include "app/mcp_wiring.h"
#include "commands/command_table.h"
#include "credentials/firm_collab_signin.h"
#include "db/database.h"
#include "diligence_agent/tools.h"
#include "firm_collab/tools.h"
#include "independent_pi/case_tools.h"
#include "independent_pi/store.h"
#include "independent_pi/turn.h"

namespace qm::app {

namespace {

// The collaboration tools on the session's case; the dispatcher has already
// refused them outside a plain session.
independent_pi::IndependentToolOutcome run_firm_collab_arm(std::string_view tool, const core::Json& args,
                                                           const independent_pi::IndependentToolContext& context) {
    firm_collab::FirmToolContext firm;
    firm.session_id = context.session_id;
    firm.case_id = context.linked_case_id;
    firm.data_space_id = context.data_space_id;
    firm.work_folder = context.cwd;
    auto text = firm_collab::run_firm_collab_tool(tool, args, firm);
    if (!text) {
        const auto error = credentials::log_firm_collab_failure(tool, std::move(text).error());
        return {error.message + "（" + error.code + "）", true};
    }
    return {std::move(*text), false};
}

// How the collaboration tools know an independent session: its linked case
// and whether it is archived.
void look_up_sessions_for_firm_collab(std::shared_ptr<db::V5Database> database) {
    if (!database) return;
    firm_collab::set_firm_collab_session_lookup(
        [database](std::string_view session_id) -> std::optional<firm_collab::FirmToolSession> {
            auto space = independent_pi::resolve_personal_data_space(*database);
            if (!space) return std::nullopt;
            auto session = independent_pi::load_independent_pi_session(*database, *space, session_id);
            if (!session) return std::nullopt;
            return firm_collab::FirmToolSession{session->case_id, session->archived};
        });
}

}  // namespace

std::shared_ptr<independent_pi::IndependentToolArms> independent_tool_arms(const commands::ManagedState& state) {
    auto arms = std::make_shared<independent_pi::IndependentToolArms>();

    auto cases = std::make_shared<independent_pi::IndependentCaseToolSources>();
    cases->home_projection = state.shared<case_reads::HomeCaseProjectionSource>();
    if (const auto* overview = state.get<case_reads::OverviewReads>()) cases->overview = *overview;
    cases->case_detail = state.shared<case_reads::CaseDetailSource>();
    cases->report_head = state.shared<case_reads::CaseOverviewReportHeadSource>();
    cases->documents = read_only_case_document_tools();
    independent_pi::register_case_tool_arms(*arms, cases);

    for (const char* name : firm_collab::kFirmCollabToolNames)
        arms->add(name, [tool = std::string(name)](const core::Json& args,
                                                   const independent_pi::IndependentToolContext& context) {
            return run_firm_collab_arm(tool, args, context);
        });

    // The diligence agent's own tools, on the project its session is bound
    // to; the dispatcher offers and routes them only in such a session.
    for (std::string_view name : diligence_agent::built_diligence_tools())
        arms->add(name, [tool = std::string(name)](const core::Json& args,
                                                   const independent_pi::IndependentToolContext& context)
                            -> independent_pi::IndependentToolOutcome {
            if (!context.database || !context.diligence_scope) return {"这个工具只在尽调项目的 Agent 里可用。", true};
            auto answer = diligence_agent::answer_diligence_tool(*context.database, context.data_space_id,
                                                                 *context.diligence_scope, tool, args);
            return {std::move(answer.text), answer.is_error};
        });

    return arms;
}

void wire_independent_host_tools(commands::ManagedState& state) {
    std::shared_ptr<const independent_pi::IndependentToolArms> arms = independent_tool_arms(state);
    state.manage(std::const_pointer_cast<independent_pi::IndependentToolArms>(arms));
    state.manage(independent_pi::make_independent_host_tools(arms, &state));
    look_up_sessions_for_firm_collab(state.shared<db::V5Database>());
}

}  // namespace qm::app
