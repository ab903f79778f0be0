/*
 * Finds which cases are tied to bankruptcy projects, by combining links stored per projects table
 * with local projects that mirror records of a shared Base. load_team_mirrors_on maps remote
 * records to local ids, load_table_project_links adds the mirrors to the stored links, and
 * list_project_case_links settles clashes between them. linked_case_ids_on applies this to the
 * Bases the current account uses and limits the result to one data space. The functions only read
 * from the database, and those taking a connection run on the caller's.
 */
#include "case/global_search/bankruptcy_links.h"

#include <algorithm>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/url.h"

namespace qm::global_search {

// Takes the first path segment after "/base/", so both "/base/abc" and "/base/abc/def" give "abc".
// An unparsable link, another path or an empty segment gives nullopt. exact_base_token is the
// strict counterpart.
std::optional<std::string> base_token_from_link(std::string_view link) {
    auto url = core::parse_web_url(link);
    if (!url || !url->path.starts_with("/base/")) return std::nullopt;
    std::string_view rest = std::string_view(url->path).substr(6);
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// The whole rest of the path must be the token: 1 to 256 ASCII letters, digits, "-" or "_".
// "/base/abc/" is refused because of its last slash, where base_token_from_link would accept it.
std::optional<std::string> exact_base_token(std::string_view link) {
    auto url = core::parse_web_url(link);
    if (!url || !url->path.starts_with("/base/")) return std::nullopt;
    const std::string_view token = std::string_view(url->path).substr(6);
    if (token.empty() || token.size() > 256) return std::nullopt;
    for (const char c : token)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return std::nullopt;
    return std::string(token);
}

// Maps (table id, record id) to the local id, separately for projects and tasks. Two sources feed
// the same maps: links of a shared sync target, then links of a project's own Base. When both hold
// the same key, the second overwrites the first, so the order of the queries matters.
std::expected<TeamMirrors, std::string> load_team_mirrors_on(db::Connection& conn, const std::string& installation_id,
                                                             std::string_view base_url,
                                                             const std::string& account_fingerprint) {
    TeamMirrors mirrors;
    const auto token = exact_base_token(base_url);
    // A link that isn't exactly a Base has no mirrors; that is an empty result and not an error.
    if (!token) return mirrors;
    // The database text goes to the diagnostic log only, while the caller gets a sentence fit to
    // show.
    const auto failed = [](const db::DbError& error, std::string sentence) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.load_team_mirrors_on error_class=database detail=" +
            error.text());
        return std::unexpected(std::move(sentence));
    };
    // Reads columns by position, so both SELECTs must keep the order entity, table_id, record_id,
    // local_id. Rows with another entity are ignored.
    const auto take = [&](db::Statement& s) -> db::DbResult<void> {
        while (QM_TRY(s.step())) {
            const std::string entity = QM_TRY(s.get<std::string>(0));
            auto key = std::make_pair(QM_TRY(s.get<std::string>(1)), QM_TRY(s.get<std::string>(2)));
            std::string local = QM_TRY(s.get<std::string>(3));
            if (entity == "project")
                mirrors.projects[std::move(key)] = std::move(local);
            else if (entity == "task")
                mirrors.tasks[std::move(key)] = std::move(local);
        }
        return {};
    };
    {
        // A link counts only if its target belongs to this account and its local row isn't
        // deleted. A task also needs a project that isn't deleted, so deleting a project hides its
        // tasks' links even while the task rows remain.
        auto s = conn.query(
            "SELECT l.entity,l.table_id,l.record_id,l.local_id FROM bankruptcy_sync_links l JOIN "
            "bankruptcy_sync_targets t ON t.installation_id=l.installation_id AND t.base_token=l.base_token WHERE "
            "l.installation_id=? AND t.base_token=? AND t.account_fingerprint=? AND ((l.entity='project' AND EXISTS "
            "(SELECT 1 FROM bankruptcy_local_projects p WHERE p.installation_id=l.installation_id AND p.id=l.local_id "
            "AND p.deleted_at IS NULL)) OR (l.entity='task' AND EXISTS (SELECT 1 FROM bankruptcy_local_tasks k JOIN "
            "bankruptcy_local_projects p ON p.installation_id=k.installation_id AND p.id=k.project_id AND "
            "p.deleted_at IS NULL WHERE k.installation_id=l.installation_id AND k.id=l.local_id AND k.deleted_at IS "
            "NULL)))",
            installation_id, *token, account_fingerprint);
        // Joins a failure to run the query and a failure while stepping through it into one
        // result, so both take the same error path.
        auto done = s ? take(*s) : std::unexpected(s.error());
        if (!done) return failed(done.error(), "无法核对团队飞书表同步记录，请稍后重试。");
    }
    {
        // Here the link must match the project's own Base, and a task must belong to that very
        // project. The parameters come as installation, account, token, whereas the query above
        // binds the token before the account.
        auto s = conn.query(
            "SELECT l.entity,l.table_id,l.record_id,l.local_id FROM bankruptcy_project_sync_links l JOIN "
            "bankruptcy_project_bases b ON b.installation_id=l.installation_id AND "
            "b.account_fingerprint=l.account_fingerprint AND b.base_token=l.base_token AND b.project_id=l.project_id "
            "JOIN bankruptcy_local_projects p ON p.installation_id=l.installation_id AND p.id=l.project_id AND "
            "p.deleted_at IS NULL WHERE l.installation_id=? AND l.account_fingerprint=? AND l.base_token=? AND "
            "((l.entity='project' AND l.local_id=p.id) OR (l.entity='task' AND EXISTS (SELECT 1 FROM "
            "bankruptcy_local_tasks k WHERE k.installation_id=l.installation_id AND k.id=l.local_id AND "
            "k.project_id=p.id AND k.deleted_at IS NULL)))",
            installation_id, account_fingerprint, *token);
        auto done = s ? take(*s) : std::unexpected(s.error());
        if (!done) return failed(done.error(), "无法核对项目飞书同步记录，请稍后重试。");
    }
    return mirrors;
}

// Borrows a connection for the whole call. Only a failed acquire is logged here, as
// load_team_mirrors_on logs its own failures.
std::expected<TeamMirrors, std::string> load_team_mirrors(db::Pool& pool, const std::string& installation_id,
                                                          std::string_view base_url,
                                                          const std::string& account_fingerprint) {
    auto conn = pool.acquire();
    if (!conn) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.load_team_mirrors error_class=database detail=" +
            conn.error().text());
        return std::unexpected(std::string("无法核对团队飞书表同步记录。"));
    }
    return load_team_mirrors_on(conn->get(), installation_id, base_url, account_fingerprint);
}

// Returns stored links first, then one link per live mirrored project of the table. The two kinds
// differ in local_project_id, which only mirror links have set. A record can appear as both;
// list_project_case_links resolves that.
std::expected<std::vector<ProjectCaseLink>, std::string> load_table_project_links(
    db::Connection& conn, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_url, const std::string& projects_table_id) {
    std::vector<ProjectCaseLink> links;
    const auto stored = [&]() -> db::DbResult<void> {
        // base_url is compared as a whole string, so two spellings of a link to the same Base have
        // separate stored links.
        auto s = QM_TRY(conn.query(
            "SELECT installation_id,account_fingerprint,base_url,projects_table_id,project_id,case_id,revision,"
            "created_at,updated_at FROM bankruptcy_project_links WHERE installation_id=? AND account_fingerprint=? AND "
            "base_url=? AND projects_table_id=?",
            installation_id, account_fingerprint, base_url, projects_table_id));
        while (QM_TRY(s.step())) {
            ProjectCaseLink l;
            l.installation_id = QM_TRY(s.get<std::string>(0));
            l.account_fingerprint = QM_TRY(s.get<std::string>(1));
            l.base_url = QM_TRY(s.get<std::string>(2));
            l.projects_table_id = QM_TRY(s.get<std::string>(3));
            l.project_id = QM_TRY(s.get<std::string>(4));
            l.case_id = QM_TRY(s.get<std::optional<std::string>>(5));
            l.revision = QM_TRY(s.get<std::int64_t>(6));
            l.created_at = QM_TRY(s.get<std::string>(7));
            l.updated_at = QM_TRY(s.get<std::string>(8));
            links.push_back(std::move(l));
        }
        return {};
    };
    if (!stored()) return std::unexpected(std::string("无法读取项目关联案件。"));
    auto mirrors = load_team_mirrors_on(conn, installation_id, base_url, account_fingerprint);
    if (!mirrors) return std::unexpected(mirrors.error());
    for (const auto& [key, local_id] : mirrors->projects) {
        // The mirrors cover the whole Base, while the caller asked for one table.
        if (key.first != projects_table_id) continue;
        auto row = [&]() -> db::DbResult<std::optional<ProjectCaseLink>> {
            auto s = QM_TRY(conn.query(
                "SELECT case_id,created_at,updated_at FROM bankruptcy_local_projects WHERE installation_id=? AND id=? "
                "AND deleted_at IS NULL",
                installation_id, local_id));
            // The project is read again in a separate query; if it is no longer there, the mirror
            // is skipped without an error.
            if (!QM_TRY(s.step())) return std::nullopt;
            // key.second, the remote record id, takes the place of project_id, so that mirror and
            // stored links can be compared by the same field. The local id goes into
            // local_project_id.
            ProjectCaseLink l{installation_id, account_fingerprint, base_url, projects_table_id, key.second};
            l.case_id = QM_TRY(s.get<std::optional<std::string>>(0));
            l.created_at = QM_TRY(s.get<std::string>(1));
            l.updated_at = QM_TRY(s.get<std::string>(2));
            l.local_project_id = local_id;
            return l;
        }();
        if (!row) {
            base::append_diagnostic_log_line("[bankruptcy] team_mirror_case_read error_class=database");
            return std::unexpected(std::string("无法读取本机项目关联案件。"));
        }
        if (*row) links.push_back(std::move(**row));
    }
    return links;
}

// If a record has a stored link to case A and a mirror linked to case B, only B remains. A mirror
// without a case removes the stored link as well, so the record then counts as unlinked.
std::expected<std::vector<ProjectCaseLink>, std::string> list_project_case_links(
    db::Connection& conn, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_url, const std::string& projects_table_id) {
    auto links = load_table_project_links(conn, installation_id, account_fingerprint, base_url, projects_table_id);
    if (!links) return links;
    // The mirror speaks for the record: a stored link of a mirrored record
    // gives way to the mirror's.
    std::set<std::string> mirrored;
    for (const ProjectCaseLink& l : *links)
        if (l.local_project_id) mirrored.insert(l.project_id);
    std::erase_if(*links, [&](const ProjectCaseLink& l) { return !l.local_project_id && mirrored.contains(l.project_id); });
    return links;
}

// Gathers linked cases in two stages: local projects first, then links on the account's Bases.
// Without case_id it collects the whole data space; with one it checks just that case. Where a
// table or row it depends on is absent, it returns what it has so far and not an error.
db::DbResult<std::set<std::string>> linked_case_ids_on(db::Connection& conn, std::string_view data_space_id,
                                                       const std::optional<std::string>& case_id) {
    std::vector<std::string> tables;
    {
        // Lists the tables up front, because preparing a query on an absent table would fail the
        // whole call. A name tested with has below must also be in this list, or it would always
        // seem absent.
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
        // Without a local user for this data space there is no installation id to look anything up
        // by.
        if (!QM_TRY(s.step())) return linked;
        installation = QM_TRY(s.get<std::string>(0));
    }
    if (has("bankruptcy_local_projects")) {
        // case_id is bound twice: a null turns the filter off, otherwise it must match. The join
        // drops projects without a case and cases of other data spaces.
        auto s = QM_TRY(conn.query(
            "SELECT p.case_id FROM bankruptcy_local_projects p JOIN case_files c ON c.id=p.case_id AND "
            "c.data_space_id=? WHERE p.installation_id=? AND p.deleted_at IS NULL AND (? IS NULL OR p.case_id=?)",
            data_space_id, installation, case_id, case_id));
        while (QM_TRY(s.step())) linked.insert(QM_TRY(s.get<std::string>(0)));
    }
    // With a single case already found, the costlier lookup through the Bases can't change the
    // answer.
    if (case_id && linked.contains(*case_id)) return linked;
    // The queries below, including those in load_team_mirrors_on, name these tables, so all must
    // exist. bankruptcy_joined_bases isn't among them; its query is added only when it is present.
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
    // The same two parameters are bound to each query, so an added query must take the
    // installation first and the account second. tokens is a set, so a Base found by several of
    // them counts once.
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
    // The links of each projects table with a stored link on one of those
    // Bases; a link on a Base the account left or never used counts for
    // nothing.
    std::vector<std::pair<std::string, std::string>> tables_linked;
    {
        // Collected in full before the loop, which runs further queries on the same connection for
        // each pair.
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
        // Tokens are compared and not URLs, so a stored link with more path after the token still
        // matches its Base.
        if (!token || !tokens.contains(*token)) continue;
        auto links = list_project_case_links(conn, installation, account, url, table);
        // The link functions report plain sentences, so the text is wrapped to fit this function's
        // error type. One failing table fails the whole lookup.
        if (!links) return std::unexpected(db::DbError::other(links.error()));
        for (const ProjectCaseLink& l : *links)
            if (l.case_id) link_cases.insert(*l.case_id);
    }
    if (link_cases.empty()) return linked;
    // The links don't say which data space a case belongs to. Keeping only ids found in case_files
    // for this space drops cases of other spaces and ids whose case is gone.
    auto s = QM_TRY(conn.query("SELECT id FROM case_files WHERE data_space_id=? AND (? IS NULL OR id=?)", data_space_id,
                               case_id, case_id));
    while (QM_TRY(s.step())) {
        std::string id = QM_TRY(s.get<std::string>(0));
        if (link_cases.contains(id)) linked.insert(std::move(id));
    }
    return linked;
}

// Passing the case on lets the lookup filter early and stop once a local project matches. An
// unknown case gives false, not an error.
db::DbResult<bool> is_bankruptcy_linked_case(db::Connection& conn, std::string_view data_space_id,
                                             std::string_view case_id) {
    auto linked = QM_TRY(linked_case_ids_on(conn, data_space_id, std::string(case_id)));
    return linked.contains(std::string(case_id));
}

// conn stays in scope until the lookup returns, so the borrowed connection is held for all its
// queries.
db::DbResult<std::set<std::string>> bankruptcy_linked_case_ids(db::Pool& pool, std::string_view data_space_id) {
    auto conn = QM_TRY(pool.acquire());
    return linked_case_ids_on(conn.get(), data_space_id);
}

}  // namespace qm::global_search
