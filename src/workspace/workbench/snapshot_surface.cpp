// What the shell command reads beside the snapshot to bind the window's
// surface: its principal and its revision.
#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/snapshot_readers.h"

namespace qm::workbench {

namespace {

// The principals of runs still going in the workspace's user conversations,
// newest run first, each once. A session bound to two conversations of the
// workspace is not counted: its runs cannot be told apart.
db::DbResult<std::vector<std::string>> live_run_principals(db::Pool& pool, std::string_view space,
                                                           std::string_view workspace) {
    auto conn = QM_TRY(pool.acquire());
    auto stmt = QM_TRY(conn->query(
        "SELECT r.principal_id FROM agent_runs r JOIN agent_sessions s ON s.id = r.session_id AND s.data_space_id = "
        "r.data_space_id AND s.state IN ('active', 'paused') WHERE r.data_space_id = ?1 AND r.state IN ('accepted', "
        "'running', 'paused') AND (SELECT COUNT(*) FROM workbench_conversation_sessions b JOIN workbench_conversations "
        "c ON c.id = b.conversation_id WHERE b.session_id = r.session_id AND c.data_space_id = ?1 AND c.workspace_id = "
        "?2 AND c.purpose = 'user' AND c.archived_at IS NULL) = 1 ORDER BY r.created_at DESC, r.id DESC",
        space, workspace));
    std::vector<std::string> out;
    while (QM_TRY(stmt.step())) {
        std::string p = QM_TRY(stmt.get<std::string>(0));
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> resolve_surface_principal(db::Pool& pool, std::string_view space,
                                                                  std::string_view workspace) {
    const std::string failed = "workbench_surface_principal_query_failed";
    auto live = live_run_principals(pool, space, workspace);
    if (!live) return std::unexpected(failed);
    auto principals = db::read_data_space_principals(pool, space);
    if (!principals) return std::unexpected(failed);
    if (live->size() == 1) return live->front();
    if (!live->empty()) return std::string();
    // Without a live run the surface still belongs to the data space's one
    // principal: otherwise its court deliveries would be hidden and their
    // processing never resumed.
    return principals->size() == 1 ? principals->front() : std::string();
}

std::expected<int64_t, std::string> load_surface_revision(db::Pool& pool, const WorkbenchShellSnapshot& snapshot) {
    if (!snapshot.case_id) return snapshot.workspace_revision;
    auto read = [&]() -> db::DbResult<std::optional<int64_t>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query("SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ?1 "
                                       "AND case_file_id = ?2",
                                       snapshot.data_space_id, *snapshot.case_id));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return QM_TRY(stmt.get<int64_t>(0));
    };
    auto revision = read();
    if (!revision) {
        base::append_diagnostic_log_line("[workbench-snapshot] surface_revision query failed: " +
                                         revision.error().text());
        return std::unexpected(std::string("workbench_surface_revision_query_failed"));
    }
    if (!*revision) return std::unexpected(std::string("workbench_surface_scope_rejected"));
    return **revision;
}

}  // namespace qm::workbench
