#include "global_search/bankruptcy_links.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/url.h"

namespace qm::global_search {

std::optional<std::string> base_token_from_link(std::string_view link) {
    auto url = core::parse_web_url(link);
    if (!url || !url->path.starts_with("/base/")) return std::nullopt;
    std::string_view rest = std::string_view(url->path).substr(6);
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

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
    if (case_id && linked.contains(*case_id)) return linked;
    for (std::string_view name :
         {"bankruptcy_read_cache_identity", "bankruptcy_project_links", "bankruptcy_local_projects",
          "bankruptcy_local_tasks", "bankruptcy_sync_links", "bankruptcy_sync_targets", "bankruptcy_project_sync_links",
          "bankruptcy_project_bases"})
        if (!has(name)) return linked;

    // The account the read cache is bound to, and the Bases it works on.
    std::string account;
    {
        auto s = QM_TRY(conn.query("SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id=?",
                                   installation));
        if (!QM_TRY(s.step())) return linked;
        account = QM_TRY(s.get<std::string>(0));
    }
    if (account.empty()) return linked;
    std::set<std::string> tokens;
    std::vector<std::string> token_queries = {
        "SELECT base_token FROM bankruptcy_project_bases WHERE installation_id=? AND account_fingerprint=? AND "
        "stage='ready' AND base_token<>''",
        "SELECT base_token FROM bankruptcy_sync_targets WHERE installation_id=? AND account_fingerprint=? AND "
        "base_token<>''"};
    if (has("bankruptcy_joined_bases"))
        token_queries.push_back(
            "SELECT base_token FROM bankruptcy_joined_bases WHERE installation_id=? AND account_fingerprint=? AND "
            "base_token<>''");
    for (const std::string& sql : token_queries) {
        auto s = QM_TRY(conn.query(sql, installation, account));
        while (QM_TRY(s.step())) tokens.insert(QM_TRY(s.get<std::string>(0)));
    }
    // The stored links of each projects table on one of those Bases; a link
    // on a Base the account left or never used counts for nothing.
    std::vector<std::pair<std::string, std::string>> tables_linked;
    {
        auto s = QM_TRY(conn.query(
            "SELECT DISTINCT base_url,projects_table_id FROM bankruptcy_project_links WHERE installation_id=? AND "
            "account_fingerprint=?",
            installation, account));
        while (QM_TRY(s.step()))
            tables_linked.emplace_back(QM_TRY(s.get<std::string>(0)), QM_TRY(s.get<std::string>(1)));
    }
    std::set<std::string> link_cases;
    for (const auto& [url, table] : tables_linked) {
        auto token = base_token_from_link(url);
        if (!token || !tokens.contains(*token)) continue;
        auto s = QM_TRY(conn.query(
            "SELECT case_id FROM bankruptcy_project_links WHERE installation_id=? AND account_fingerprint=? AND "
            "base_url=? AND projects_table_id=? AND case_id IS NOT NULL",
            installation, account, url, table));
        while (QM_TRY(s.step())) link_cases.insert(QM_TRY(s.get<std::string>(0)));
    }
    if (link_cases.empty()) return linked;
    auto s = QM_TRY(conn.query("SELECT id FROM case_files WHERE data_space_id=? AND (? IS NULL OR id=?)", data_space_id,
                               case_id, case_id));
    while (QM_TRY(s.step())) {
        std::string id = QM_TRY(s.get<std::string>(0));
        if (link_cases.contains(id)) linked.insert(std::move(id));
    }
    return linked;
}

db::DbResult<bool> is_bankruptcy_linked_case(db::Connection& conn, std::string_view data_space_id,
                                             std::string_view case_id) {
    auto linked = QM_TRY(linked_case_ids_on(conn, data_space_id, std::string(case_id)));
    return linked.contains(std::string(case_id));
}

db::DbResult<std::set<std::string>> bankruptcy_linked_case_ids(db::Pool& pool, std::string_view data_space_id) {
    auto conn = QM_TRY(pool.acquire());
    return linked_case_ids_on(conn.get(), data_space_id);
}

}  // namespace qm::global_search
