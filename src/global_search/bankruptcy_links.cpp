#include "global_search/bankruptcy_links.h"

#include <algorithm>
#include <vector>

#include "core/error.h"

namespace qm::global_search {

db::DbResult<std::set<std::string>> linked_case_ids_on(db::Connection& conn, std::string_view data_space_id,
                                                       const std::optional<std::string>& case_id) {
    std::vector<std::string> tables;
    {
        auto s = QM_TRY(conn.prepare(
            "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('execution_principals',"
            "'bankruptcy_local_projects','bankruptcy_local_tasks','bankruptcy_project_links','bankruptcy_joined_bases',"
            "'bankruptcy_read_cache_identity','bankruptcy_project_bases','bankruptcy_sync_links',"
            "'bankruptcy_sync_targets','bankruptcy_project_sync_links')"));
        while (QM_TRY(s.step())) tables.push_back(QM_TRY(s.get<std::string>(0)));
    }
    const auto has = [&](std::string_view name) { return std::ranges::find(tables, name) != tables.end(); };
    std::set<std::string> linked;
    if (!has("execution_principals")) return linked;

    std::string installation;
    {
        auto s = QM_TRY(conn.query(
            "SELECT installation_id FROM execution_principals WHERE data_space_id=? AND kind='local_user'",
            data_space_id));
        if (!QM_TRY(s.step())) return linked;
        installation = QM_TRY(s.get<std::string>(0));
    }
    if (has("bankruptcy_local_projects")) {
        auto s = QM_TRY(conn.query(
            "SELECT p.case_id FROM bankruptcy_local_projects p JOIN case_files c ON c.id=p.case_id AND "
            "c.data_space_id=? WHERE p.installation_id=? AND p.deleted_at IS NULL AND (? IS NULL OR p.case_id=?)",
            data_space_id, installation, case_id, case_id));
        while (QM_TRY(s.step())) linked.insert(QM_TRY(s.get<std::string>(0)));
    }
    return linked;
}

db::DbResult<std::set<std::string>> bankruptcy_linked_case_ids(db::Pool& pool, std::string_view data_space_id) {
    auto conn = QM_TRY(pool.acquire());
    return linked_case_ids_on(conn.get(), data_space_id);
}

}  // namespace qm::global_search
