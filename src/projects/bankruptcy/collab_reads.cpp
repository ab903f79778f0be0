/*
 * Reads the collaboration tables of a project Base through the CLI and shapes them for the front
 * end, either for a whole Base named by its token or for one local project named by its id. Both
 * reads begin a cache epoch, settle the account and connection, read the source, project the
 * records through a management snapshot and verify the identity before they save and return. The
 * account fingerprint ties these steps together: it is compared again after the remote read. A
 * result built from records is cached only if all its tables were readable.
 */
#include "projects/bankruptcy/collab_reads.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "projects/bankruptcy/collab_commands.h"
#include "projects/bankruptcy/collab_tables/collab_source.h"
#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/base/diagnostic_log.h"
#include "case/global_search/bankruptcy_links.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

namespace {

struct ProjectBaseInput {
    std::string project_id;
};

}  // namespace
}  // namespace qm::bankruptcy

// A specialisation must be declared in a namespace that encloses the template's own, so
// qm::bankruptcy is closed before it and reopened after it.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::ProjectBaseInput> {
    using T = qm::bankruptcy::ProjectBaseInput;
    static constexpr std::string_view name = "ProjectBaseInput";
    // With this policy {"projectId":"lp1","baseToken":"bX"} is refused rather than read with the
    // token ignored.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {json_field<&T::project_id>("projectId")};
};

namespace qm::bankruptcy {

namespace {

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// An empty table counts as readable: it was read in full and simply has no rows. Other statuses
// mean the data may be incomplete.
bool readable(ReadStatus status) { return status == ReadStatus::Ready || status == ReadStatus::Empty; }

// Returns the first table of the kind, or null. The pointer refers into the vector, so it holds
// only while that vector lives unchanged.
const SourceTableRead* table_of(const std::vector<SourceTableRead>& tables, TableKind kind) {
    for (const auto& t : tables)
        if (t.kind == kind) return &t;
    return nullptr;
}

// The items of the snapshot's projects and the submissions of its tasks,
// with who may review them.
void project_collaboration(const CollaborationRecords& records, const ManagementSnapshot& snapshot,
                           const std::optional<std::string>& open_id, CollaborationSnapshot& out) {
    // The ids come from the snapshot passed in, not from the raw tables. A caller that trims the
    // snapshot first therefore narrows the items too, which project_base_collaboration relies on.
    std::set<std::string> project_ids;
    for (const Project& p : snapshot.projects) project_ids.insert(p.id);
    for (const Json& row : records.management_items) {
        ManagementItemView item = project_management_item(row);
        if (item_projects_all_readable(item, project_ids)) out.management_items.push_back(std::move(item));
    }
    out.submissions = project_submission_views(records.submissions, snapshot.tasks, records.binding);
    const SourceTableRead* projects = table_of(records.source.tables, TableKind::Projects);
    // The right to review is judged on the raw projects table. If that table is absent, nobody is
    // shown as able to review.
    for (SubmissionView& s : out.submissions)
        s.can_review = projects != nullptr && can_review_submission(s.project_ids, *projects, open_id);
}

// Uses the tables already read, together with the address, account and digest of that same read,
// so the snapshot and the records describe one state of the Base.
ManagementSnapshot snapshot_of(const Connection& connection, const CollaborationRecords& records) {
    return project_bankruptcy_base_tables(connection, records.source.base_url, records.source.account_fingerprint,
                                          records.source.digest, records.source.tables,
                                          core::system_clock_instance().now(), std::nullopt);
}

// Decides whether a result may be cached. A partly readable result is still returned to the
// caller, but it must not replace a complete cached entry.
bool all_readable(const CollaborationRecords& records) {
    return std::all_of(records.source.tables.begin(), records.source.tables.end(),
                       [](const SourceTableRead& t) { return readable(t.status); });
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) { return elapsed_ms_since(start); }

}  // namespace

// The same JSON goes to the front end and into the read cache, so a change of shape affects both.
// snapshot and taskMirrors are always written; ownerIds and remoteProjects are left out when
// empty, so readers must accept their absence.
Json project_base_collaboration_json(const ProjectBaseCollaboration& value) {
    Json mirrors = Json::array();
    for (const TaskMirror& m : value.task_mirrors) {
        Json one = {{"localTaskId", m.local_task_id}, {"remoteTaskId", m.remote_task_id}};
        if (!m.owner_ids.empty()) one["ownerIds"] = m.owner_ids;
        mirrors.push_back(std::move(one));
    }
    Json out = {{"snapshot", core::encode_json(value.snapshot)}, {"taskMirrors", std::move(mirrors)}};
    if (!value.remote_projects.empty()) {
        Json refs = Json::array();
        for (const RemoteProjectRef& r : value.remote_projects)
            refs.push_back(Json{{"baseToken", r.base_token}, {"projectId", r.project_id}});
        out["remoteProjects"] = std::move(refs);
    }
    return out;
}

// Serves a Base that is joined and not paused. The remote read takes time, so the local state is
// checked before it, right after it and once more after projecting; a change at any point ends the
// call with an error instead of a stale answer.
std::expected<CollaborationSnapshot, std::string> get_collaboration(db::Pool& pool, const CliLocator& locate,
                                                                    const std::string& installation_id,
                                                                    const std::string& base_token) {
    const auto start = std::chrono::steady_clock::now();
    // Taken before anything is read and handed unchanged to the save, so the entry is tied to the
    // moment this read began and not to when it ended.
    const auto generation = begin_read_cache_epoch(pool, installation_id);
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    const std::string& fingerprint = account->account_fingerprint;
    auto joined = load_joined(pool, installation_id, fingerprint, base_token);
    // Two levels: an error means the lookup failed, while an empty value means the Base is not
    // joined.
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此飞书项目表尚未加入或已退出。"));
    if ((*joined)->paused) return std::unexpected(std::string("此飞书项目表已暂停读取。"));
    // Copied, together with the config below, so that later checks compare the current state with
    // what this read actually used.
    const Connection connection = (*joined)->connection;
    auto stored = require_joined_project_table(pool, installation_id, fingerprint, base_token);
    if (!stored) return std::unexpected(stored.error());
    const CollaborationConfig config = stored->value_or(default_collaboration_config());
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    // Asks again whether the project table still matches the captured connection and config.
    // Leaving the Base, or renaming its tables, during the read would otherwise go unnoticed.
    const auto unchanged = [&] {
        return require_current_project_table(pool, installation_id, fingerprint, base_token, connection, config);
    };
    if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());

    auto read = read_collaboration_source(*context, connection, config);
    if (!read) return std::unexpected(read.error());
    bind_read_cache_account(pool, installation_id, fingerprint);
    // The context was located separately from the first account check, so the CLI may have read as
    // another user by now. Without this comparison that user's data would be returned and cached
    // for the wrong account.
    if (read->user.account_fingerprint != fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请刷新后重新读取。"));
    if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());

    CollaborationSnapshot out;
    out.account_fingerprint = read->user.account_fingerprint;
    out.current_open_id = non_blank_text(read->user.open_id);
    // The Base has no collaboration tables to show. That is an answer, not an error: configured is
    // left unset and the snapshot is cached as it is, since there are no records whose tables
    // could be checked.
    if (!read->collaboration) {
        out.read_at = core::now_rfc3339();
        if (auto ok = verify_display_identity(pool, installation_id, *context, out.account_fingerprint); !ok)
            return std::unexpected(ok.error());
        save_read_cache_entry(pool, installation_id, out.account_fingerprint,
                              base_token_from_url((*joined)->base_url).value_or(""), CacheKind::Collaboration, "",
                              core::encode_json(out), generation);
        return out;
    }
    const CollaborationRecords& records = *read->collaboration;
    const ManagementSnapshot snapshot = snapshot_of(connection, records);
    project_collaboration(records, snapshot, out.current_open_id, out);
    if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());
    // These counts are taken from the raw records, so they can be higher than the number of items
    // and submissions returned after filtering.
    log("[bankruptcy] collaboration_read elapsed_ms=" + std::to_string(elapsed_ms(start)) +
        " items=" + std::to_string(records.management_items.size()) +
        " submissions=" + std::to_string(records.submissions.size()));
    out.configured = true;
    out.read_at = core::now_rfc3339();
    // The last gate before saving and returning: if the identity check fails, the result is
    // neither cached nor shown.
    if (auto ok = verify_display_identity(pool, installation_id, *context, out.account_fingerprint); !ok)
        return std::unexpected(ok.error());
    if (all_readable(records))
        save_read_cache_entry(pool, installation_id, out.account_fingerprint, base_token, CacheKind::Collaboration,
                              "", core::encode_json(out), generation);
    return out;
}

// Narrows the collaboration data to one local project and adds how its local tasks map to remote
// ones. Unlike get_collaboration, it treats missing collaboration tables as an error, because a
// project view cannot be built without them.
std::expected<ProjectBaseCollaboration, std::string> project_base_collaboration(db::Pool& pool,
                                                                                const CliLocator& locate,
                                                                                const std::string& installation_id,
                                                                                const std::string& project_id) {
    // The technical detail goes to the diagnostic log and the caller gets a fixed sentence, so
    // database text does not reach the user.
    const auto failed_check = [](const std::string& detail, const char* sentence) {
        log("[bankruptcy] project_bases_failed op=bankruptcy_project_base_collaboration detail=" + detail);
        return std::unexpected(std::string(sentence));
    };
    auto settings = load_bankruptcy_collaboration_settings(pool, installation_id);
    if (!settings) return std::unexpected(settings.error());
    // Checked before the cache epoch begins and the account is looked up, so a switched-off
    // feature causes neither.
    if (!settings->project_libraries_enabled)
        return std::unexpected(std::string("项目库协作功能未开启，请先在设置中开启。"));
    const auto generation = begin_read_cache_epoch(pool, installation_id);
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    const std::string fingerprint = account->account_fingerprint;
    bind_read_cache_account(pool, installation_id, fingerprint);
    auto target = require_ready_project_base(pool, installation_id, project_id, fingerprint);
    if (!target) return std::unexpected(target.error());
    auto connection = connection_for_target(pool, *target);
    if (!connection) return std::unexpected(connection.error());
    auto stored = load_bankruptcy_collaboration_config(pool, installation_id);
    if (!stored) return std::unexpected(stored.error());
    const CollaborationConfig config = stored->value_or(default_collaboration_config());
    auto context = locate();
    if (!context) return std::unexpected(context.error());

    auto read = read_collaboration_source(*context, *connection, config);
    if (!read) return std::unexpected(read.error());
    if (!read->collaboration) return std::unexpected(std::string("项目协作表尚未就绪，请先完成配置。"));
    bind_read_cache_account(pool, installation_id, fingerprint);
    const CollaborationRecords& records = *read->collaboration;
    // The records must come from both the account and the Base that were resolved above; the ids
    // matched below mean nothing in another Base.
    if (read->user.account_fingerprint != fingerprint || records.binding.base_token != target->base_token)
        return std::unexpected(std::string("飞书账号或项目连接已变化，请重新读取。"));
    ManagementSnapshot snapshot = snapshot_of(*connection, records);

    std::optional<std::string> remote_project;
    std::set<std::string> local_tasks;
    global_search::TeamMirrors mirrors;
    {
        // The braces end the query and the connection before the later block acquires one, so this
        // call does not hold two connections of the pool at once.
        auto conn = pool.acquire();
        if (!conn) return failed_check(conn.error().text(), "无法核对关联项目。");
        auto q = conn->get().query(
            "SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id=? AND project_id=? AND "
            "account_fingerprint=?",
            installation_id, project_id, fingerprint);
        if (!q) return failed_check(q.error().text(), "无法核对关联项目。");
        auto row = q->step();
        if (!row) return failed_check(row.error().text(), "无法核对关联项目。");
        // No row and a NULL column are treated alike: remote_project stays empty and the mirrors
        // are searched instead.
        if (*row && !q->column_is_null(0)) remote_project = q->column_text(0);
        auto loaded = global_search::load_team_mirrors_on(conn->get(), installation_id, connection->base_url, fingerprint);
        if (!loaded) return std::unexpected(loaded.error());
        mirrors = std::move(*loaded);
    }
    // The remote rows that stand for this project. A stored remote id wins outright; otherwise
    // mirror entries are matched, keyed by table id and remote row id with the local id as value.
    // Entries (T,r1) and (T,r2) that both map to this project give two rows.
    std::set<std::string> rows;
    if (remote_project) {
        rows.insert(*remote_project);
    } else {
        for (const auto& [key, local] : mirrors.projects)
            if (key.first == records.binding.project_table_id && local == project_id) rows.insert(key.second);
    }
    ProjectBaseCollaboration out;
    // With no known remote row nothing is trimmed: the snapshot keeps the whole Base and
    // remote_projects stays empty.
    if (!rows.empty()) {
        std::erase_if(snapshot.projects, [&](const Project& p) { return !rows.contains(p.id); });
        // A task stays if at least one of its projects is kept. With rows {P1}, a task of P1 and
        // P2 stays and one of P2 alone goes; a task without projects goes too, since none_of is
        // true for an empty list.
        std::erase_if(snapshot.tasks, [&](const Task& t) {
            return std::none_of(t.project_ids.begin(), t.project_ids.end(),
                                [&](const std::string& id) { return rows.contains(id); });
        });
        // Runs after the trimming, so a linked row that is missing from the snapshot is not
        // listed.
        for (const Project& p : snapshot.projects) out.remote_projects.push_back({target->base_token, p.id});
    }
    out.snapshot.current_open_id = non_blank_text(read->user.open_id);
    // Has to follow the trimming, because items and submissions are chosen by the projects and
    // tasks still in the snapshot.
    project_collaboration(records, snapshot, out.snapshot.current_open_id, out.snapshot);
    {
        auto conn = pool.acquire();
        if (!conn) return failed_check(conn.error().text(), "无法核对本机任务映射。");
        auto q = conn->get().query(
            "SELECT id FROM bankruptcy_local_tasks WHERE installation_id=? AND project_id=? AND deleted_at IS NULL",
            installation_id, project_id);
        if (!q) return failed_check(q.error().text(), "无法核对本机任务映射。");
        for (;;) {
            // A failed step and the end of the rows are kept apart: the first ends the call, so a
            // broken read cannot pass for a project with fewer tasks.
            auto row = q->step();
            if (!row) return failed_check(row.error().text(), "无法核对本机任务映射。");
            if (!*row) break;
            local_tasks.insert(q->column_text(0));
        }
    }
    // A mirror is reported only if it belongs to this Base's task table, its local task is an
    // undeleted one of this project and its remote task is still in the snapshot. Mirrors left
    // behind by deleted or moved tasks thus drop out.
    for (const auto& [key, local] : mirrors.tasks) {
        if (key.first != records.binding.task_table_id || !local_tasks.contains(local)) continue;
        const auto task = std::find_if(snapshot.tasks.begin(), snapshot.tasks.end(),
                                       [&](const Task& t) { return t.id == key.second; });
        if (task == snapshot.tasks.end()) continue;
        TaskMirror m{local, key.second, {}};
        // Owners without an id are skipped; if none has one, the JSON omits ownerIds for this
        // task.
        for (const Person& owner : task->owners)
            if (owner.id) m.owner_ids.push_back(*owner.id);
        out.task_mirrors.push_back(std::move(m));
    }
    out.snapshot.configured = true;
    out.snapshot.account_fingerprint = fingerprint;
    out.snapshot.read_at = core::now_rfc3339();
    if (auto ok = verify_display_identity(pool, installation_id, *context, fingerprint); !ok)
        return std::unexpected(ok.error());
    // Stored under the project id as well as the Base token, so two local projects linked to one
    // Base keep separate entries.
    if (all_readable(records))
        save_read_cache_entry(pool, installation_id, fingerprint, target->base_token, CacheKind::ProjectCollaboration,
                              project_id, project_base_collaboration_json(out), generation);
    return out;
}

void register_collaboration_read_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_get_collaboration", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        return run_collaboration_command(
            call, "get_collaboration",
            [&](db::Pool& pool, const std::string& installation) -> std::expected<core::Json, std::string> {
                auto got = get_collaboration(pool, default_cli_locator(), installation, token);
                if (!got) return std::unexpected(got.error());
                return core::encode_json(*got);
            });
    });
    table.add_async("bankruptcy_project_base_collaboration",
                    [](commands::CommandCall& call) -> commands::CommandAnswer {
                        auto input = QM_TRY(call.arg<ProjectBaseInput>("input"));
                        return run_collaboration_command(
                            call, "project_base_collaboration",
                            [&](db::Pool& pool,
                                const std::string& installation) -> std::expected<core::Json, std::string> {
                                auto got = project_base_collaboration(pool, default_cli_locator(), installation,
                                                                      input.project_id);
                                if (!got) return std::unexpected(got.error());
                                // Uses the function above rather than the generic encoder, so the
                                // answer has the same shape as the cached entry.
                                return project_base_collaboration_json(*got);
                            });
                    });
}

}  // namespace qm::bankruptcy
