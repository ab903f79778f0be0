/*
 * Connects the diligence agent to the rest of the program in two ways. The scope hooks let the
 * session runtime check that a session still belongs to a case, fetch the case's context as text
 * and watch for access being lost. The command registration adds the desk's commands to the table,
 * two of them defined here: one starts a session and one returns a report outline. Both take their
 * arguments and shared state from the call and turn errors into failure answers.
 */
#include "foundation/commands/command_table.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/access.h"
#include "desks/diligence_agent/angles.h"
#include "desks/diligence_agent/context.h"
#include "desks/diligence_agent/query_snapshots.h"
#include "desks/diligence_agent/questions.h"
#include "desks/diligence_agent/report_assembly.h"
#include "desks/diligence_agent/report.h"
#include "foundation/db/host_scope.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/store.h"

namespace qm::diligence_agent {

using commands::CommandAnswer;
using commands::CommandCall;

// verify and watch each capture their own copy of installation_id, because the hooks go on being
// used after this function has returned. ledger needs no installation and captures nothing.
independent_pi::DiligenceScopeHooks make_diligence_scope_hooks(std::string installation_id) {
    independent_pi::DiligenceScopeHooks hooks;
    hooks.verify = [installation_id](const db::V5Database& database,
                                     std::string_view session_id) -> std::expected<std::string, std::string> {
        // The check has three outcomes: an error, which passes its message on, an empty result,
        // which means there is no binding, and a binding, whose case id is the answer.
        auto access = check_diligence_session_access(database, installation_id, session_id);
        if (!access) return std::unexpected(access.error().message);
        // The binding was there a moment ago; gone now, it is not in scope.
        if (!*access) return std::unexpected(std::string("尽调 Agent 会话绑定已丢失，请从项目页重新打开。"));
        return (*access)->binding.case_id;
    };
    // Answers with rendered text, not with data. The data space is resolved on each call, and a
    // failure there or in building the context is returned unchanged.
    hooks.ledger = [](const db::V5Database& database, const std::string& case_id) -> std::expected<std::string, std::string> {
        auto space = independent_pi::resolve_personal_data_space(database);
        if (!space) return std::unexpected(space.error());
        // The project load takes a mutable handle although it only reads.
        auto context = build_diligence_agent_context(const_cast<db::V5Database&>(database), *space, case_id);
        if (!context) return std::unexpected(context.error());
        return render_diligence_agent_context(*context);
    };
    hooks.watch = [installation_id](const db::V5Database& database, const std::string& session_id,
                                    const core::CancelToken& closed) {
        return watch_diligence_session_access(database, installation_id, session_id, closed);
    };
    return hooks;
}

// Other parts of the desk add their own commands first; the two below are registered inline.
void register_diligence_agent_commands(commands::CommandTable& table) {
    register_diligence_angle_commands(table);
    register_query_snapshot_commands(table);
    register_report_assembly_commands(table);
    register_session_question_commands(table);
    // The database, installation and runtime are looked up by key and type, so the host must have
    // stored them under these same names.
    table.add_async("start_diligence_session_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        DiligenceAgentSetup* setup = QM_TRY(call.state<DiligenceAgentSetup>("installation"));
        independent_pi::IndependentPiRuntime* runtime = QM_TRY(call.state<independent_pi::IndependentPiRuntime>("runtime"));
        auto started = start_diligence_session(*database, setup->installation_id, *runtime, case_id);
        if (!started) return CommandAnswer::failure(started.error().message);
        core::Json out = core::Json::object();
        out["session"] = std::move(started->session);
        // The case id comes from the started session, not from the argument.
        out["caseId"] = started->case_id;
        return CommandAnswer(std::move(out));
    });

    table.add_async("get_diligence_report_outline_v5", [](CommandCall& call) -> CommandAnswer {
        const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space is resolved from the host and not taken from the caller, who supplies
        // only the project id. A failure here gets the diligence_report_ prefix, while outline
        // errors are worded by report_error_text.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure("diligence_report_" + space.error());
        auto outline = build_report_outline(*database, *space, project_id);
        if (!outline) return CommandAnswer::failure(report_error_text(outline.error()));
        return CommandAnswer(std::move(*outline));
    });
}

}  // namespace qm::diligence_agent
