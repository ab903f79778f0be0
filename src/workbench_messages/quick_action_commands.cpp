/*
 * Works out which quick actions a workspace can offer and serves them as a command. The command
 * checks its arguments and resolves the data space; the listing then reads the workspace, its case
 * and, if named, the conversation within one read transaction. What it learns there filters the
 * catalogue action by action. A workspace or case that does not qualify gives an empty list, while
 * a failed read gives an error.
 */
#include "workbench_messages/quick_action_commands.h"

#include "base/diagnostic_log.h"
#include "core/json.h"
#include "db/host_scope.h"
#include "db/read_txn.h"
#include "promptvault/scenario_contract.h"
#include "workbench_messages/admission.h"
#include "workbench_messages/quick_actions.h"

namespace qm::workbench_messages {
namespace {

constexpr std::string_view kReadFailed = "读取快捷操作失败，请稍后重试";

using Row = std::vector<std::optional<std::string>>;

// Three levels of absence stay apart: the outer error is a failed query, an empty optional means
// no row, and an empty element is a NULL column. The values are copied out, so the row outlives
// its statement.
template <class... Args>
std::expected<std::optional<Row>, db::DbError> first_row(db::Connection& conn, std::string_view sql,
                                                         const Args&... args) {
    auto st = conn.query(sql, args...);
    if (!st) return std::unexpected(st.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<Row>();
    Row out;
    for (int c = 0; c < st->column_count(); ++c) out.push_back(st->column_optional_text(c));
    return std::optional(std::move(out));
}

// The database's own text goes to the diagnostic log only; the caller gets the fixed sentence.
// Returning an unexpected lets any read failure below be passed straight out.
std::unexpected<std::string> read_failed(const db::DbError& error) {
    base::append_diagnostic_log_line("[workbench-quick-actions] read failed: " + error.text());
    return std::unexpected(std::string(kReadFailed));
}

}  // namespace

std::expected<std::vector<OfferedQuickAction>, std::string> list_workbench_quick_actions(
    const db::V5Database& database, std::string_view space, std::string_view workspace_id,
    std::optional<CaseDetailPageContext> page, const std::optional<std::string>& conversation_id) {
    std::vector<OfferedQuickAction> offered;
    // One read transaction spans all the queries, so workspace, case and conversation are judged
    // from the same state of the data.
    auto txn = db::ReadTxn::begin(database.pool());
    if (!txn) return read_failed(txn.error());
    auto& conn = txn->conn();

    auto ws = first_row(conn,
                        "SELECT scope_kind, workspace_purpose, case_id, case_series_id, archived_at "
                        "FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2",
                        workspace_id, space);
    if (!ws) return read_failed(ws.error());
    if (!*ws) return offered;
    const Row& w = **ws;
    // Indexes follow the SELECT order, so w[4] is archived_at and any value there ends the
    // listing. The case id w[2] is dereferenced just below, which relies on this check refusing a
    // workspace without one.
    if (w[4] || !is_case_message_workspace(w[0].value_or(""), w[1].value_or(""), w[2].has_value(), w[3].has_value()))
        return offered;

    auto c = first_row(conn,
                       "SELECT matter_kind, scenario, primary_classification, archived_at FROM case_files "
                       "WHERE id = ?1 AND data_space_id = ?2",
                       *w[2], space);
    if (!c) return read_failed(c.error());
    // A case that is missing, in another data space or archived offers nothing, even if the
    // workspace itself is active.
    if (!*c || (**c)[3]) return offered;
    const Row& cr = **c;
    auto scenario = promptvault::resolve_workbench_scenario(cr[0], cr[1]);
    // A diligence case's messages go to its project's own agent.
    if (!scenario || static_cast<int>(*scenario) == kScenarioDiligence) return offered;
    // A NULL classification leaves `kind` empty and goes on to the rules, but a stored value that
    // cannot be parsed offers nothing.
    std::optional<MatterKind> kind;
    if (cr[2]) {
        kind = parse_matter_kind(*cr[2]);
        if (!kind) return offered;
    }

    // Three states: empty when no conversation is named, otherwise whether it is a hearing
    // assistant's.
    std::optional<bool> hearing;
    if (conversation_id) {
        auto is_hearing = is_hearing_assistant_conversation(conn, space, *conversation_id);
        if (!is_hearing) return read_failed(is_hearing.error());
        hearing = *is_hearing;
    }

    for (const WorkbenchQuickAction action : all_quick_actions()) {
        if (!quick_action_sent_blank(action)) continue;
        // The first test asks whether a value is present, not whether it is true. An ordinary
        // conversation holds false and is still filtered; only an unnamed one skips the filter.
        if (hearing && !quick_action_fits_conversation(action, *hearing)) continue;
        PageActionRequest request;
        request.page = page;
        request.quick_action = action;
        if (!page_and_action_allowed(static_cast<int>(*scenario), kind, request)) continue;
        offered.push_back({std::string(quick_action_key(action)), std::string(quick_action_label(action))});
    }
    return offered;
}

void register_quick_action_commands(commands::CommandTable& table) {
    table.add_async("list_workbench_quick_actions_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto page_key = QM_TRY(call.opt_arg<std::string>("pageContext"));
        const auto conversation_id = QM_TRY(call.opt_arg<std::string>("conversationId"));
        std::optional<CaseDetailPageContext> page;
        // An unknown page key is refused as a bad argument. Treating it as no page would give an
        // offer that ignores the page asked for.
        if (page_key) {
            page = parse_page_context(*page_key);
            if (!page)
                return commands::CommandAnswer::failure(
                    commands::invalid_args_text("pageContext", call.command(), "unknown page context: " + *page_key));
        }
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(std::move(space.error()));
        auto offered = list_workbench_quick_actions(*database, *space, workspace_id, page, conversation_id);
        if (!offered) return commands::CommandAnswer::failure(offered.error());
        // Starting from an array makes an empty offer answer [] and not null.
        core::Json out = core::Json::array();
        for (const auto& a : *offered) out.push_back(core::Json{{"name", a.name}, {"label", a.label}});
        return commands::CommandAnswer(std::move(out));
    });
}

}  // namespace qm::workbench_messages
