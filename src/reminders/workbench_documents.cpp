#include "reminders/workbench_documents.h"

namespace qm::reminders {

db::DbResult<std::optional<std::pair<std::string, std::string>>> list_case_workbench_documents(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view title_prefix) {
    // The prefix is compared as text, never as a LIKE pattern.
    auto st = conn.query(
        "SELECT d.id, d.title FROM workbench_documents d "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "WHERE d.data_space_id = ?1 AND w.case_id = ?2 AND w.scope_kind = 'case' AND w.archived_at IS NULL "
        "AND d.archived_at IS NULL AND substr(d.title, 1, length(?3)) = ?3 "
        "ORDER BY d.updated_at DESC, d.id DESC LIMIT 1",
        data_space_id, case_id, title_prefix);
    if (!st) return std::unexpected(st.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<std::pair<std::string, std::string>>{};
    return std::optional<std::pair<std::string, std::string>>(std::pair{st->column_text(0), st->column_text(1)});
}

}  // namespace qm::reminders
