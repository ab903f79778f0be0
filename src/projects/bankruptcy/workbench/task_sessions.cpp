/*
 * Reads the row that ties an agent session to one bankruptcy task, renders such a binding as JSON,
 * and derives the short key that names a task's output folder. The loader keeps three results
 * apart: a binding, no binding, and a failure whose detail goes to the diagnostic log while the
 * caller gets one fixed answer. The folder name depends on origin, project id and task id alone,
 * so two sessions on the same task share a folder.
 */
#include "projects/bankruptcy/workbench/task_sessions.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::bankruptcy {

using core::Json;

std::string_view origin_text(Origin origin) { return case_domain::origin_name(origin); }

Json task_session_binding_json(const TaskSessionBinding& b) {
    Json j = Json::object();
    j["sessionId"] = b.session_id;
    j["installationId"] = b.installation_id;
    j["accountFingerprint"] = b.account_fingerprint;
    j["baseUrl"] = b.base_url;
    j["projectsTableId"] = b.projects_table_id;
    // The key is present even without a link revision, holding null, so a reader can tell "none"
    // from 0.
    j["projectLinkRevision"] = b.project_link_revision ? Json(*b.project_link_revision) : Json(nullptr);
    j["projectId"] = b.project_id;
    j["taskId"] = b.task_id;
    j["taskRevision"] = b.task_revision;
    j["caseId"] = b.case_id;
    j["createdAt"] = b.created_at;
    j["origin"] = std::string(origin_text(b.origin));
    return j;
}

std::expected<std::optional<TaskSessionBinding>, std::string> load_bankruptcy_task_session(
    const db::V5Database& database, std::string_view session_id) {
    const auto fail = [](const std::string& detail) {
        base::append_diagnostic_log_line("[bankruptcy] task_session_binding_read error_class=database detail=" +
                                         detail);
        return std::unexpected(std::string("无法核对专项会话绑定。"));
    };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error().text());
    auto st = (*conn)->query(
        "SELECT session_id, installation_id, account_fingerprint, base_url, project_id, task_id, task_revision, "
        "case_id, created_at, origin, projects_table_id, project_link_revision FROM bankruptcy_task_sessions WHERE "
        "session_id = ?",
        session_id);
    if (!st) return fail(st.error().text());
    auto row = st->step();
    if (!row) return fail(row.error().text());
    // No row is a success that holds an empty optional; callers must test both layers before using
    // the binding.
    if (!*row) return std::optional<TaskSessionBinding>();
    TaskSessionBinding b;
    // The order follows the first nine selected columns, so a change to the SELECT list has to be
    // made here and in the indexes 9 to 11 below as well.
    std::string* texts[] = {&b.session_id, &b.installation_id, &b.account_fingerprint, &b.base_url, &b.project_id,
                            &b.task_id,    &b.task_revision,   &b.case_id,             &b.created_at};
    for (int i = 0; i < 9; ++i) {
        auto v = st->get<std::string>(i);
        if (!v) return fail(v.error().text());
        *texts[i] = std::move(*v);
    }
    auto origin = st->get<std::string>(9);
    if (!origin) return fail(origin.error().text());
    // An unknown origin is a failure, because otherwise the struct's default, Feishu, would
    // silently stand.
    if (*origin == "local") b.origin = Origin::Local;
    else if (*origin == "feishu") b.origin = Origin::Feishu;
    else return fail("unknown origin " + *origin);
    auto table = st->get<std::string>(10);
    if (!table) return fail(table.error().text());
    b.projects_table_id = std::move(*table);
    // The outer layer reports a failed read, the inner one an SQL NULL.
    auto link = st->get<std::optional<std::int64_t>>(11);
    if (!link) return fail(link.error().text());
    b.project_link_revision = *link;
    return std::optional<TaskSessionBinding>(std::move(b));
}

std::string progress_output_key(Origin source, std::string_view project_id, std::string_view task_id) {
    // The array form keeps the ids' boundaries: "a" with "bc" and "ab" with "c" hash different
    // texts, where plain joining would not.
    const Json ids = Json::array({std::string(origin_text(source)), std::string(project_id), std::string(task_id)});
    // With replace, bytes that are not valid UTF-8 become a substitute character instead of making
    // dump throw.
    return core::sha256_hex(ids.dump(-1, ' ', false, Json::error_handler_t::replace)).substr(0, 8);
}

std::string bankruptcy_progress_output_dir(Origin source, std::string_view project_id, std::string_view task_id) {
    return "产出/破产-" + progress_output_key(source, project_id, task_id);
}

}  // namespace qm::bankruptcy
