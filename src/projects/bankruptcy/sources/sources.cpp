/*
 * Manages the Feishu Base sources of one installation: joining, refreshing, pausing, leaving,
 * opening an original record, moving a legacy connection over, and listing everything known.
 * Operations that reach Feishu get a CLI context from the locator, then the current user, whose
 * account fingerprint scopes the rows they touch. The shared read path is read_base_workspace,
 * which turns a Connection into a ManagementSnapshot; that fills a SourceSummary, has its mirrored
 * items set aside and may be cached. The joined row is loaded again after a refresh or a listing
 * read, and the result is dropped if the row has gone, is paused or has a changed connection.
 * Database detail goes to the diagnostic log, while callers get a short sentence to show.
 */
#include "projects/bankruptcy/sources/sources.h"

#include "projects/bankruptcy/core/local.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "projects/bankruptcy/core/base_deletion.h"
#include "foundation/feishu_base/cli_locate.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/core/team_target.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/url.h"

namespace qm::bankruptcy {

// An unset optional is written as a default Json value instead of being left out, so the object
// has the same keys for every summary.
core::Json source_summary_json(const SourceSummary& s) {
    core::Json o = core::Json::object();
    o["baseToken"] = s.base_token;
    o["baseUrl"] = s.base_url;
    o["accountFingerprint"] = s.account_fingerprint;
    o["projectNames"] = s.project_names;
    o["roles"] = s.roles;
    o["ownerName"] = s.owner_name ? core::Json(*s.owner_name) : core::Json();
    o["readAt"] = s.read_at ? core::Json(*s.read_at) : core::Json();
    o["paused"] = s.paused;
    o["sourceTypes"] = s.source_types;
    o["projectIds"] = s.project_ids;
    o["snapshot"] = s.snapshot ? core::encode_json(*s.snapshot) : core::Json();
    o["error"] = s.error ? core::Json(*s.error) : core::Json();
    return o;
}

// Starts with exactly one source type; list_sources appends others when the same Base is also
// known by another route. The token may be empty for a source that is not resolved yet.
SourceSummary new_source_summary(std::string base_token, std::string base_url, const std::string& account_fingerprint,
                                 std::string_view source_type) {
    SourceSummary s;
    s.base_token = std::move(base_token);
    s.base_url = std::move(base_url);
    s.account_fingerprint = account_fingerprint;
    s.source_types = {std::string(source_type)};
    return s;
}

// Replaces roles, project names and owner instead of adding to them, so a caller that wants to
// keep earlier names must save them first, as apply_cached_workspace does. The sets sort the names
// and remove duplicates.
void fill_summary_from_snapshot(SourceSummary& summary, const ManagementSnapshot& snapshot, const std::string& open_id) {
    summary.roles.clear();
    std::vector<const Project*> projects;
    for (const auto& p : snapshot.projects) projects.push_back(&p);
    // Mirrored projects were moved out of the main list by set_aside_mirrored but still belong to
    // this Base, so they count for names, owners and the responsible role.
    for (const auto& p : snapshot.mirrored_projects) projects.push_back(&p);
    std::set<std::string> names, owners;
    bool responsible = false, handler = false;
    for (const Project* p : projects) {
        names.insert(p->name);
        for (const Person& o : p->owners) {
            if (!o.name.empty()) owners.insert(o.name);
            // The role is matched by id alone: an owner without an id adds a name to the summary
            // but can never make the current user responsible.
            if (o.id && *o.id == open_id) responsible = true;
        }
    }
    // Tasks set aside as mirrored are erased with no copy, so they count here only if this runs
    // before attach_team_mirrors. read_entry keeps that order.
    for (const Task& t : snapshot.tasks)
        for (const Person& o : t.owners)
            if (o.id && *o.id == open_id) handler = true;
    summary.project_names.assign(names.begin(), names.end());
    summary.owner_name.reset();
    // Owners A and B give "A、B". If no owner has a name, the optional stays unset, not empty text.
    for (const std::string& n : owners) summary.owner_name = summary.owner_name ? *summary.owner_name + "、" + n : n;
    if (responsible) summary.roles.push_back("负责人");
    if (handler) summary.roles.push_back("经办人");
    summary.read_at = snapshot.refreshed_at;
}

// Splits out items that also exist in the team library, matched by table id and record id
// together. Projects move to mirrored_projects, while tasks are dropped. Calling it twice on one
// snapshot loses the first set, because the list is cleared and those projects are no longer in
// the main one.
void set_aside_mirrored(ManagementSnapshot& snapshot, const global_search::TeamMirrors& mirrors) {
    const auto mirrored_project = [&](const Project& p) {
        return mirrors.projects.contains({p.source.table_id, p.id});
    };
    snapshot.mirrored_projects.clear();
    // The copies must be made before erase_if removes the same projects from the main list.
    for (const Project& p : snapshot.projects)
        if (mirrored_project(p)) snapshot.mirrored_projects.push_back(p);
    std::erase_if(snapshot.projects, mirrored_project);
    std::erase_if(snapshot.tasks, [&](const Task& t) { return mirrors.tasks.contains({t.source.table_id, t.id}); });
}

// If the mirrors can't be loaded, the snapshot is left untouched and the error is passed on, so a
// caller never takes an unsplit snapshot for a split one.
std::expected<void, std::string> attach_team_mirrors(db::Pool& pool, const std::string& installation_id,
                                                     const std::string& base_url,
                                                     const std::string& account_fingerprint,
                                                     ManagementSnapshot& snapshot) {
    auto mirrors = global_search::load_team_mirrors(pool, installation_id, base_url, account_fingerprint);
    if (!mirrors) return std::unexpected(mirrors.error());
    set_aside_mirrored(snapshot, *mirrors);
    return {};
}

// Reads a Base live or through the source cache, projects its tables into a snapshot and returns
// both. The caller must already know the account fingerprint; the read is rejected if it ran under
// a different account. Nothing is written to the workspace cache here, which is left to the
// callers.
std::expected<BaseWorkspaceRead, std::string> read_base_workspace(db::Pool& pool, const FeishuCliContext& context,
                                                                  const std::string& installation_id,
                                                                  const std::string& account_fingerprint,
                                                                  const Connection& connection) {
    // Checks availability before a read is spent on the Base. A link from which no token can be
    // taken skips this and is caught by the second check, on the URL the read resolved to.
    if (auto token = base_token_from_url(connection.base_url))
        if (auto ok = ensure_base_available(pool, installation_id, account_fingerprint, *token); !ok)
            return std::unexpected(ok.error());
    auto read = read_feishu_source_cached(context, connection, false);
    if (!read) return std::unexpected(read.error().text());
    // The fingerprint was resolved before the read. If the user switched accounts in between, the
    // rows would otherwise be filed under the wrong account.
    if (read->account_fingerprint != account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请重新读取。"));
    // The resolved URL may name a different Base from the link that was given, so its token needs
    // its own check.
    if (auto token = base_token_from_url(read->base_url))
        if (auto ok = ensure_base_available(pool, installation_id, account_fingerprint, *token); !ok)
            return std::unexpected(ok.error());
    // A failed lookup ends the whole read; no default number of days is put in its place.
    auto due_soon = load_due_soon_days(pool, installation_id);
    if (!due_soon) return std::unexpected(due_soon.error());
    BaseWorkspaceRead out;
    out.snapshot = project_bankruptcy_base_tables(connection, read->base_url, read->account_fingerprint, read->digest,
                                                  read->tables, core::system_clock_instance().now(), *due_soon);
    // Runs after the tables have been read and projected, so a failure here throws away a finished
    // snapshot.
    if (auto ok = verify_display_identity(pool, installation_id, context, account_fingerprint); !ok)
        return std::unexpected(ok.error());
    // Moved only now, because the projection above still needed the tables.
    out.tables = std::move(read->tables);
    return out;
}

// The CLI is looked up each time the returned function is called, not when the locator is made, so
// one locator can fail now and succeed later.
CliLocator default_cli_locator() {
    return [] { return require_feishu_cli(); };
}

namespace {

// Resolves the account anew on each call, in a protected folder held for the length of that call.
// Callers compare the fingerprints of two calls to notice an account switch.
std::expected<CurrentFeishuUser, std::string> current_user(const FeishuCliContext& context, bool display) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto user = resolve_current_feishu_user(folder->path(), context, false, display);
    if (!user) return std::unexpected(user.error().text());
    return *user;
}

// Gives each table kind its default name, so a bare link is enough to begin a join. The link is
// not checked here; preview_join validates the whole connection.
Connection default_connection(std::string link) {
    Connection c;
    c.base_url = std::move(link);
    for (TableKind kind : kAllTableKinds) c.table_names[kind] = std::string(default_table_name(kind));
    return c;
}

// An empty table was read successfully, so a Base without any records can still be joined and its
// snapshot cached.
bool readable(ReadStatus s) { return s == ReadStatus::Ready || s == ReadStatus::Empty; }

// The Base link reduced to https://host/base/<token>.
std::string canonical_base_link(core::WebUrl url, const std::string& token) {
    // The URL is a copy, so the caller's parsed link is unchanged. With token tok9, a path of
    // /wiki/abc and a query of table=t1 become /base/tok9 with no query; the host is kept.
    url.query.reset();
    url.fragment.reset();
    url.path = "/base/" + token;
    return url.text();
}

}  // namespace

// Reads the Base and returns what the user is asked to confirm, without adding a joined row.
// confirm_join runs it a second time and compares the two fingerprints, so the result has to
// depend only on the account, the link and the data read.
std::expected<JoinPreview, std::string> preview_join(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id, std::string_view link) {
    auto connection = validate_bankruptcy_source_bindings(default_connection(std::string(link)));
    if (!connection) return std::unexpected(connection.error());
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto user = current_user(*context, false);
    if (!user) return std::unexpected(user.error());
    auto read = read_base_workspace(pool, *context, installation_id, user->account_fingerprint, *connection);
    if (!read) return std::unexpected(read.error());
    const ManagementSnapshot& snapshot = read->snapshot;
    // Only the project table has to be readable. Failures of the other tables don't stop the join;
    // they travel in the preview's sources with their status.
    const bool projects_readable = std::any_of(snapshot.sources.begin(), snapshot.sources.end(), [](const auto& s) {
        return s.kind == TableKind::Projects && readable(s.status);
    });
    if (!projects_readable) return std::unexpected(std::string("当前账号无法读取项目表，未加入。"));
    // The token goes into the canonical link and later into the key of the joined row, so an
    // invalid one must stop here.
    if (!is_valid_feishu_id(snapshot.base_token)) return std::unexpected(std::string("链接没有解析为飞书项目表。"));
    auto given = core::parse_web_url(link);
    if (!given) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.preview_join error_class=format detail=invalid URL");
        return std::unexpected(std::string("飞书链接无效。"));
    }
    std::optional<core::WebUrl> from_record;
    // The first project's record link is preferred for the host. The link the user typed serves
    // when there are no projects or that record link doesn't parse.
    if (!snapshot.projects.empty()) from_record = core::parse_web_url(snapshot.projects.front().source.url);
    connection->base_url = canonical_base_link(from_record ? *from_record : *given, snapshot.base_token);

    SourceSummary summary = new_source_summary(snapshot.base_token, connection->base_url, user->account_fingerprint,
                                               "joined");
    fill_summary_from_snapshot(summary, snapshot, user->open_id);
    // Computed after base_url was made canonical. The first preview starts from the typed link and
    // the repeat from the canonical one, and both must feed the same connection into the
    // fingerprint.
    auto fingerprint = join_fingerprint(user->account_fingerprint, snapshot.base_token, *connection, read->tables);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return JoinPreview{snapshot.base_token,       user->account_fingerprint, *connection, summary.project_names,
                       summary.roles,             summary.owner_name,        snapshot.sources, *fingerprint};
}

// Takes only the link from the submitted preview and reads everything again; the other submitted
// fields are used for comparison alone. What gets stored comes from the fresh read.
std::expected<SourceSummary, std::string> confirm_join(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const JoinPreview& submitted) {
    auto fresh = preview_join(pool, locate, installation_id, submitted.connection.base_url);
    if (!fresh) return std::unexpected(fresh.error());
    // Account and token are compared besides the fingerprint. One difference is enough to send the
    // user back to a new preview, and no row is written.
    if (fresh->fingerprint != submitted.fingerprint || fresh->account_fingerprint != submitted.account_fingerprint ||
        fresh->base_token != submitted.base_token)
        return std::unexpected(std::string("项目表或账号已变化，请重新读取并确认加入。"));
    const std::string now = core::now_rfc3339();
    const std::string connection_json = connection_to_json(fresh->connection);
    {
        auto conn = pool.acquire();
        // Joining a Base twice keeps the first row as it was, including its connection and pause
        // state. A failed acquire is turned into the same result type, so one branch below handles
        // both errors.
        auto done = conn ? conn->get().execute(
                               "INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,"
                               "base_url,connection_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?) ON "
                               "CONFLICT(installation_id,account_fingerprint,base_token) DO NOTHING",
                               installation_id, fresh->account_fingerprint, fresh->base_token,
                               fresh->connection.base_url, connection_json, now, now)
                         : std::unexpected(conn.error());
        if (!done) {
            base::append_diagnostic_log_line(
                "[bankruptcy] operation_failed op=repository.bankruptcy_join_source_confirm error_class=database "
                "detail=" +
                done.error().text());
            return std::unexpected(std::string("无法登记项目表。"));
        }
    }
    bind_read_cache_account(pool, installation_id, fresh->account_fingerprint);
    SourceSummary summary =
        new_source_summary(fresh->base_token, fresh->connection.base_url, fresh->account_fingerprint, "joined");
    summary.project_names = fresh->project_names;
    summary.roles = fresh->roles;
    summary.owner_name = fresh->owner_name;
    // The insert may have met an older row, so the pause state is read back: a Base that was
    // paused and is joined again is reported as paused.
    auto joined = load_joined(pool, installation_id, fresh->account_fingerprint, fresh->base_token);
    if (!joined) return std::unexpected(joined.error());
    if (*joined) summary.paused = (*joined)->paused;
    return summary;
}

// Reads one joined Base again and returns its snapshot, updating the workspace cache if every
// table was readable. The joined row is checked before the read, to refuse a source that was left
// or paused, and after it, to drop a result that was overtaken.
std::expected<ManagementSnapshot, std::string> refresh_source(db::Pool& pool, const CliLocator& locate,
                                                              const std::string& installation_id,
                                                              const std::string& base_token) {
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto account = current_user(*context, false);
    if (!account) return std::unexpected(account.error());
    const std::string& fingerprint = account->account_fingerprint;
    auto joined = load_joined(pool, installation_id, fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此账号已退出这张表。"));
    if ((*joined)->paused) return std::unexpected(std::string("这张表已暂停读取。"));
    // The account is resolved a second time once the row has been accepted, so a switch during
    // those steps is noticed before any Base data is read.
    auto again = current_user(*context, false);
    if (!again) return std::unexpected(again.error());
    if (again->account_fingerprint != fingerprint) return std::unexpected(std::string("飞书账号已变化。"));
    bind_read_cache_account(pool, installation_id, fingerprint);
    if (auto ok = ensure_base_available(pool, installation_id, fingerprint, base_token); !ok)
        return std::unexpected(ok.error());
    // Must be taken before the read begins, since it is handed back with the snapshot on saving.
    // Taken afterwards, it would tell nothing about what happened during the read.
    const auto generation = begin_read_cache_epoch(pool, installation_id);
    // Copied, so that the comparison after the read is made against the connection the read really
    // used.
    const Connection connection = (*joined)->connection;
    auto read = read_base_workspace(pool, *context, installation_id, fingerprint, connection);
    if (!read) return std::unexpected(read.error());
    ManagementSnapshot snapshot = std::move(read->snapshot);
    // The stored link can come to resolve to another Base. Without this check, that Base's data
    // would be cached and shown under the requested token.
    if (snapshot.base_token != base_token)
        return std::unexpected(std::string("项目表的规范范围已变化，请重新加入。"));
    auto parsed = core::parse_web_url(connection.base_url);
    if (!parsed) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.read_entry error_class=format detail=invalid URL");
        return std::unexpected(std::string("项目表链接无效。"));
    }
    const std::string canonical = canonical_base_link(*parsed, snapshot.base_token);
    // Reading takes time, during which the user may leave, pause or change this source. The row is
    // therefore loaded again before the result is used.
    auto after = load_joined(pool, installation_id, fingerprint, base_token);
    if (!after) return std::unexpected(after.error());
    if (!*after) return std::unexpected(joined_base_left_error());
    if ((*after)->paused || connection_value((*after)->connection) != connection_value(connection))
        return std::unexpected(std::string("该表已暂停或连接已变化，已丢弃读取结果。"));
    // Done before saving, so the cached snapshot already has its mirrored items set aside and a
    // later cache hit needn't repeat the work.
    if (auto ok = attach_team_mirrors(pool, installation_id, canonical, fingerprint, snapshot); !ok)
        return std::unexpected(ok.error());
    // A partial snapshot is still returned, with its table statuses, but doesn't overwrite the
    // last complete one in the cache. An empty source list counts as complete, because all_of is
    // true for no elements.
    const bool complete = std::all_of(snapshot.sources.begin(), snapshot.sources.end(),
                                      [](const SourceStatus& s) { return readable(s.status); });
    if (complete)
        save_read_cache_entry(pool, installation_id, fingerprint, base_token, CacheKind::Workspace, "",
                              core::encode_json(snapshot), generation);
    return snapshot;
}

// Opens a record's original page, after checking the joined row, the table kind, the live account
// and the record link in turn. account_fingerprint is the one the caller holds for the record, and
// it must still be the current account.
std::expected<void, std::string> open_source_record(db::Pool& pool, const CliLocator& locate, const UrlOpener& open,
                                                    const std::string& installation_id,
                                                    const std::string& base_token, const SourceRecord& source,
                                                    const std::string& account_fingerprint) {
    auto joined = load_joined(pool, installation_id, account_fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此账号已退出这张表。"));
    // Refers into joined, which therefore has to stay alive and unmoved until the function
    // returns.
    const JoinedBase& row = **joined;
    if (!row.connection.table_names.contains(source.table_kind))
        return std::unexpected(std::string("来源表类型无效。"));
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto user = current_user(*context, true);
    if (!user) return std::unexpected(user.error());
    if (user->account_fingerprint != account_fingerprint)
        return std::unexpected(std::string("飞书账号或项目表已变化。"));
    // A joined row's link always names its own token (the repository refuses
    // any other), so the record is checked against it without a resolution.
    if (base_token_from_url(row.base_url) != base_token)
        return std::unexpected(std::string("飞书账号或项目表已变化。"));
    // The record's link is held against the joined Base before anything is opened, because source
    // comes from the caller and not from the row.
    if (auto ok = check_source_record_link(row.base_url, source); !ok) return ok;
    // Repeats the check on the row as late as possible, right before opening. A row without its
    // own collaboration config is compared as if it held the default one.
    if (auto ok = require_joined_unchanged(pool, installation_id, account_fingerprint, base_token, row.connection,
                                           row.collaboration_config.value_or(default_collaboration_config()));
        !ok)
        return ok;
    // The opener's own error goes only to the log; the caller gets a fixed sentence.
    if (auto opened = open(source.url); !opened) {
        base::append_diagnostic_log_line("[bankruptcy] repository_failed op=open_source_record error_kind=" +
                                         opened.error());
        return std::unexpected(std::string("无法打开飞书原记录。"));
    }
    return {};
}

// Stores nothing: pausing and leaving each resolve the account through here, so they act on the
// rows of whoever is logged in at that moment.
std::expected<CurrentFeishuUser, std::string> require_project_bases_account(const CliLocator& locate) {
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    return current_user(*context, false);
}

// Pausing and resuming share this path. The account is part of the WHERE clause, so the same Base
// joined under another account keeps its own state.
std::expected<void, std::string> set_source_paused(db::Pool& pool, const CliLocator& locate,
                                                   const std::string& installation_id, const std::string& base_token,
                                                   bool paused) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    if (auto ok = ensure_base_available(pool, installation_id, account->account_fingerprint, base_token); !ok)
        return ok;
    auto conn = pool.acquire();
    // A failed acquire takes the same type as a failed statement, which lets the branch below log
    // and report both.
    auto changed = conn ? conn->get().execute(
                              "UPDATE bankruptcy_joined_bases SET paused=?,updated_at=? WHERE installation_id=? AND "
                              "account_fingerprint=? AND base_token=?",
                              paused ? 1 : 0, core::now_rfc3339(), installation_id, account->account_fingerprint,
                              base_token)
                        : std::unexpected(conn.error());
    if (!changed) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.bankruptcy_set_source_paused error_class=database detail=" +
            changed.error().text());
        return std::unexpected(std::string("无法更新项目表读取状态。"));
    }
    // No matching row means this account never joined the Base or has left it. SQLite counts
    // matched rows even when the value stays the same, so pausing twice still succeeds.
    if (*changed == 0) return std::unexpected(std::string("此账号尚未加入这张表。"));
    // Reached only after a successful update, for resuming as well as pausing, so the next read
    // doesn't start from a source cached before the change.
    invalidate_bankruptcy_source_cache(base_token);
    return {};
}

// Removes the joined row of the current account only. Deleting no row also counts as success, so
// leaving a second time does no harm.
std::expected<void, std::string> leave_source(db::Pool& pool, const CliLocator& locate,
                                              const std::string& installation_id, const std::string& base_token) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    if (!is_valid_feishu_id(base_token)) return std::unexpected(std::string("项目表范围无效。"));
    if (auto ok = ensure_base_available(pool, installation_id, account->account_fingerprint, base_token); !ok)
        return ok;
    // Logs the database detail and returns only the fixed sentence, as an unexpected value that
    // converts to the function's result.
    const auto fail = [](const std::string& detail, const char* sentence) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.bankruptcy_leave_source error_class=database detail=" + detail);
        return std::unexpected(std::string(sentence));
    };
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(txn.error().text(), "无法退出项目表。");
    if (auto done = txn->conn().execute(
            "DELETE FROM bankruptcy_joined_bases WHERE installation_id=? AND account_fingerprint=? AND base_token=?",
            installation_id, account->account_fingerprint, base_token);
        !done)
        return fail(done.error().text(), "无法退出项目表。");
    if (auto done = txn->commit(); !done) return fail(done.error().text(), "无法完成退出项目表。");
    // Follows the commit, so a leave that failed keeps its cached source.
    invalidate_bankruptcy_source_cache(base_token);
    return {};
}

// Removes the old single connection if it still has the URL the caller saw. It needs no Feishu
// account, so it also works when the CLI or the login does not.
std::expected<void, std::string> remove_legacy_source(db::Pool& pool, const std::string& installation_id,
                                                      const std::string& expected_base_url) {
    const auto fail = [](const std::string& detail, const char* sentence) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.remove_legacy_source error_class=database detail=" + detail);
        return std::unexpected(std::string(sentence));
    };
    const std::string changed = "旧连接已变化，请重新核对后移除。";
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // change the connection between the check and the delete.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(txn.error().text(), "无法移除旧连接。");
    std::optional<std::string> config;
    {
        auto q = txn->conn().query("SELECT config_json FROM bankruptcy_connections WHERE installation_id=?",
                                   installation_id);
        if (!q) return fail(q.error().text(), "无法核对旧连接。");
        auto row = q->step();
        if (!row) return fail(row.error().text(), "无法核对旧连接。");
        if (*row) config = q->column_text(0);
    }
    // No stored connection means there is nothing left to remove, which is reported as success.
    if (!config) return {};
    auto decoded = connection_from_json(*config);
    // A config that can't be decoded counts as having an empty URL. legacy_source_summary lists
    // such a config with an empty URL too, so the two still match and it can be removed.
    const std::string current = decoded ? decoded->base_url : std::string();
    if (current != expected_base_url) return std::unexpected(changed);
    // Matches the whole stored text, not just the URL, so the row deleted is the very one that was
    // compared above.
    auto deleted = txn->conn().execute("DELETE FROM bankruptcy_connections WHERE installation_id=? AND config_json=?",
                                       installation_id, *config);
    if (!deleted) return fail(deleted.error().text(), "无法移除旧连接。");
    if (*deleted != 1) return std::unexpected(changed);
    if (auto done = txn->commit(); !done) return fail(done.error().text(), "无法完成旧连接移除。");
    return {};
}

// Fills the summary from the stored workspace and returns its snapshot. A missing row, a database
// error and an unusable payload all give nullopt and leave the summary as it was, so callers can
// treat the cache as optional.
std::optional<ManagementSnapshot> apply_cached_workspace(db::Pool& pool, const std::string& installation_id,
                                                         SourceSummary& summary, const std::string& open_id) {
    // Both values are part of the cache key; a legacy source has no token until it has been read,
    // so it can't have a hit.
    if (summary.account_fingerprint.empty() || !is_valid_feishu_id(summary.base_token)) return std::nullopt;
    std::string payload, read_at;
    {
        auto conn = pool.acquire();
        if (!conn) return std::nullopt;
        auto q = conn->get().query(
            "SELECT payload_json,read_at FROM bankruptcy_read_cache WHERE installation_id=? AND account_fingerprint=? "
            "AND base_token=? AND kind='workspace' AND scope_id=''",
            installation_id, summary.account_fingerprint, summary.base_token);
        if (!q) return std::nullopt;
        auto row = q->step();
        if (!row || !*row) return std::nullopt;
        payload = q->column_text(0);
        read_at = q->column_text(1);
    }
    // An oversized payload is treated like a miss, before any time goes into decoding it.
    if (payload.size() > kReadCachePayloadLimit) return std::nullopt;
    auto snapshot = management_snapshot_from_json(payload);
    if (!snapshot) return std::nullopt;
    // The payload has to agree with the row it was found under. A payload without a token is let
    // through; list_sources then sets the token itself.
    if (snapshot->account_fingerprint != summary.account_fingerprint ||
        (!snapshot->base_token.empty() && snapshot->base_token != summary.base_token))
        return std::nullopt;
    // The fill replaces project names, so those collected earlier, such as local project names,
    // are saved and added back. With B and C before and A and B in the cache, the result is A, B,
    // C.
    const std::vector<std::string> kept = summary.project_names;
    fill_summary_from_snapshot(summary, *snapshot, open_id);
    for (const std::string& name : kept)
        if (std::find(summary.project_names.begin(), summary.project_names.end(), name) == summary.project_names.end())
            summary.project_names.push_back(name);
    // Overrides the time set by the fill with the one stored on the cache row.
    summary.read_at = read_at;
    return std::move(*snapshot);
}

// Turns the old single connection into a joined row. The insert and the delete share one
// transaction, so the connection can't end up in both tables or in neither. The snapshot supplies
// the account and the resolved token.
std::expected<void, std::string> adopt_legacy(db::Pool& pool, const std::string& installation_id,
                                              const ManagementSnapshot& snapshot, const std::string& canonical_link,
                                              const std::string& legacy_text) {
    auto connection = connection_from_json(legacy_text);
    if (!connection) return std::unexpected(connection.error());
    // Only the link is replaced; the other settings of the legacy connection, such as its table
    // names, are carried over.
    connection->base_url = canonical_link;
    const auto fail = [](const std::string& detail, const char* sentence) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.adopt_legacy error_class=database detail=" + detail);
        return std::unexpected(std::string(sentence));
    };
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(txn.error().text(), "无法迁移旧项目表连接。");
    // The old collaboration config is copied and its row left in place. Without such a row this
    // stays unset, and the new joined row gets no config of its own.
    std::optional<std::string> collaboration;
    {
        auto q = txn->conn().query("SELECT config_json FROM bankruptcy_collaboration_config WHERE installation_id=?",
                                   installation_id);
        if (!q) return fail(q.error().text(), "无法读取旧协作配置。");
        auto row = q->step();
        if (!row) return fail(row.error().text(), "无法读取旧协作配置。");
        if (*row) collaboration = q->column_text(0);
    }
    const std::string now = core::now_rfc3339();
    // An existing joined row keeps its link, connection and pause state and gains only the
    // collaboration config, if it had none. Existing null with legacy X gives X; existing Y with
    // legacy X stays Y.
    if (auto done = txn->conn().execute(
            "INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
            "connection_json,collaboration_config_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?) ON "
            "CONFLICT(installation_id,account_fingerprint,base_token) DO UPDATE SET collaboration_config_json="
            "COALESCE(bankruptcy_joined_bases.collaboration_config_json,excluded.collaboration_config_json)",
            installation_id, snapshot.account_fingerprint, snapshot.base_token, canonical_link,
            connection_to_json(*connection), collaboration, now, now);
        !done)
        return fail(done.error().text(), "无法登记旧项目表连接。");
    // legacy_text was loaded before the Feishu read. If the connection was edited since, no row
    // matches, and the return below skips the commit, so the new joined row isn't kept either.
    auto deleted = txn->conn().execute("DELETE FROM bankruptcy_connections WHERE installation_id=? AND config_json=?",
                                       installation_id, legacy_text);
    if (!deleted) return fail(deleted.error().text(), "无法迁移旧项目表连接。");
    if (*deleted != 1) return std::unexpected(std::string("旧连接已变化，请重新读取。"));
    run_local_commit_probe("adopt");
    if (auto done = txn->commit(); !done) return fail(done.error().text(), "无法完成旧项目表连接迁移。");
    return {};
}

// Reads one joined or legacy entry for list_sources and updates its summary in place. Success with
// nullopt means the source is paused. legacy_text marks an entry that has to be migrated. filled
// tells the caller that the summary already holds live data, even if an error is returned
// afterwards.
std::expected<std::optional<ManagementSnapshot>, std::string> read_entry(
    db::Pool& pool, const FeishuCliContext& context, const std::string& installation_id, SourceSummary& summary,
    const std::expected<Connection, std::string>& connection, const std::optional<std::string>& legacy_text,
    const CurrentFeishuUser& user, bool& filled) {
    using Result = std::expected<std::optional<ManagementSnapshot>, std::string>;
    // Tested before the connection, so a paused source costs no read.
    if (summary.paused) return std::optional<ManagementSnapshot>{};
    if (!connection) return std::unexpected(connection.error());
    const auto generation = begin_read_cache_epoch(pool, installation_id);
    auto read = read_base_workspace(pool, context, installation_id, user.account_fingerprint, *connection);
    if (!read) return std::unexpected(read.error());
    ManagementSnapshot snapshot = std::move(read->snapshot);
    // A legacy entry has no token before its first read, so only joined entries can fail here.
    if (!summary.base_token.empty() && summary.base_token != snapshot.base_token)
        return std::unexpected(std::string("项目表的规范范围已变化，请重新加入。"));
    auto url = core::parse_web_url(connection->base_url);
    if (!url) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.read_entry error_class=format detail=invalid URL");
        return std::unexpected(std::string("项目表链接无效。"));
    }
    const std::string canonical = canonical_base_link(*url, snapshot.base_token);
    // The iterator is kept, not just a yes or no, because the legacy branch reports this table's
    // own message.
    const auto projects_status = std::find_if(snapshot.sources.begin(), snapshot.sources.end(),
                                              [](const SourceStatus& s) { return s.kind == TableKind::Projects; });
    const bool projects_readable = projects_status != snapshot.sources.end() && readable(projects_status->status);
    // A legacy connection is migrated only once its project table could be read; until then it
    // stays where it is and the listing shows why.
    if (legacy_text) {
        if (!projects_readable)
            return std::unexpected(projects_status != snapshot.sources.end() && projects_status->message
                                       ? *projects_status->message
                                       : std::string("当前账号无法读取旧项目表，请重试。"));
        if (auto adopted = adopt_legacy(pool, installation_id, snapshot, canonical, *legacy_text); !adopted)
            return std::unexpected(adopted.error());
        // From here on the summary describes a joined Base. Its token lets the final merge fold it
        // into an entry that list_sources already made for the same Base.
        summary.source_types = {"joined"};
        summary.base_token = snapshot.base_token;
        summary.base_url = canonical;
        // The migration may have met an older joined row, whose pause state wins over the read
        // that was just made.
        auto joined = load_joined(pool, installation_id, user.account_fingerprint, snapshot.base_token);
        if (!joined) return std::unexpected(joined.error());
        if (!*joined) return std::unexpected(joined_base_left_error());
        if ((*joined)->paused) {
            summary.paused = true;
            // The source is paused, so its snapshot is withheld, but names and roles from this
            // read still go into the summary.
            fill_summary_from_snapshot(summary, snapshot, user.open_id);
            filled = true;
            return std::optional<ManagementSnapshot>{};
        }
    } else {
        // The row may have been removed or changed while Feishu was being read; the snapshot is
        // good only for the connection it was read with.
        auto joined = load_joined(pool, installation_id, user.account_fingerprint, summary.base_token);
        if (!joined) return std::unexpected(joined.error());
        if (!*joined) return std::unexpected(joined_base_left_error());
        // Set before the error return below, so the listing shows a source paused in the meantime
        // as paused.
        summary.paused = (*joined)->paused;
        if ((*joined)->paused || connection_value((*joined)->connection) != connection_value(*connection))
            return std::unexpected(std::string("该表已暂停或连接已变化，已丢弃读取结果。"));
    }
    summary.base_token = snapshot.base_token;
    summary.base_url = canonical;
    summary.account_fingerprint = user.account_fingerprint;
    // Without a readable project table, the summary keeps what list_sources took from the cache
    // before calling this.
    if (projects_readable) {
        fill_summary_from_snapshot(summary, snapshot, user.open_id);
        filled = true;
    }
    // Follows the fill above on purpose, since this erases mirrored tasks that can still give the
    // user the handler role.
    if (auto ok = attach_team_mirrors(pool, installation_id, canonical, user.account_fingerprint, snapshot); !ok)
        return std::unexpected(ok.error());
    summary.error.reset();
    // The first unreadable table supplies the error, yet the snapshot is still returned, so the
    // tables that did load can be shown.
    for (const SourceStatus& s : snapshot.sources)
        if (!readable(s.status)) {
            summary.error = s.message.value_or(s.table_name + "读取失败。");
            break;
        }
    // Partial reads and those that just migrated a legacy connection are returned without being
    // cached.
    if (legacy_text || summary.error) return Result(std::move(snapshot));
    save_read_cache_entry(pool, installation_id, user.account_fingerprint, snapshot.base_token, CacheKind::Workspace,
                          "", core::encode_json(snapshot), generation);
    return Result(std::move(snapshot));
}

namespace {

void list_failure(const std::string& detail) {
    base::append_diagnostic_log_line(
        "[bankruptcy] operation_failed op=repository.bankruptcy_list_sources error_class=database detail=" + detail);
}

// Deletions an earlier run left running are of unknown outcome now, their
// Bases are refused for this process, and finished ones are cleaned up.
struct Entry {
    // Worked on in place by the listing steps and moved out when entries are merged.
    SourceSummary summary;
    // Has three states: unset for a source known only through a project or the team, which is
    // never read here; an error when the stored connection could not be loaded; otherwise the
    // connection to read.
    std::optional<std::expected<Connection, std::string>> connection;  // joined or legacy
    // The exact stored text, set for the legacy entry alone. read_entry takes it as the sign to
    // migrate, and the delete matches on it.
    std::optional<std::string> legacy_text;
};

// Binds all arguments as text and calls f once per row. False covers a failed prepare, bind or
// step; rows before the failure have already reached f, so the caller must not use what it
// gathered.
template <class F>
bool each_row(db::Connection& c, std::string_view sql, const std::vector<std::string>& args, F&& f) {
    auto q = c.prepare(sql);
    if (!q) return false;
    // SQLite numbers parameters from 1, so args[0] fills the first question mark.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (!q->bind_text(static_cast<int>(i + 1), args[i])) return false;
    while (true) {
        auto row = q->step();
        if (!row) return false;
        if (!*row) return true;
        f(*q);
    }
}

// Keeps the order of first appearance, which a set would lose: adding A to B, A changes nothing,
// adding C gives B, A, C.
void append_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Entries with the same token are one Base. Those without a token are told apart by link, types
// and project ids: an unfinished Base of project p1 with no link gives "unresolved::project:p1",
// so it isn't merged with that of p2.
std::string merge_key(const SourceSummary& s) {
    if (!s.base_token.empty()) return s.base_token;
    std::string types, projects;
    for (const auto& t : s.source_types) types += (types.empty() ? "" : ",") + t;
    for (const auto& p : s.project_ids) projects += (projects.empty() ? "" : ",") + p;
    return "unresolved:" + s.base_url + ":" + types + ":" + projects;
}

// Stands in for the legacy source when there is no confirmed account to read it with. The account
// is left empty, and the link is shown if the config decodes.
SourceSummary legacy_source_summary(const std::string& config_json, const std::string& error) {
    auto decoded = connection_from_json(config_json);
    SourceSummary s = new_source_summary("", decoded ? decoded->base_url : std::string(), "", "legacy");
    s.error = error;
    return s;
}

}  // namespace

// Gathers registrations from the joined, project, team and legacy tables into entries, reads or
// loads each one, then merges those that turn out to be the same Base. A failure of one source
// lands in its summary, while a failure of the listing queries or of the account ends the call.
// cached_only skips reading the Bases, but the account is still resolved and verified.
std::expected<std::vector<SourceSummary>, std::string> list_sources(db::Pool& pool, const CliLocator& locate,
                                                                    const std::string& installation_id,
                                                                    bool cached_only) {
    using List = std::vector<SourceSummary>;
    // Comes before any registration is read, so the queries below see the state after the cleanup.
    // If it fails, nothing is listed.
    if (auto settled = recover_local_cleanup(pool, installation_id); !settled)
        return std::unexpected(settled.error());

    std::optional<std::string> legacy;
    bool registered = false;
    {
        auto conn = pool.acquire();
        if (!conn) {
            list_failure(conn.error().text());
            return std::unexpected(std::string("无法读取旧项目表连接。"));
        }
        if (!each_row(conn->get(), "SELECT config_json FROM bankruptcy_connections WHERE installation_id=?",
                      {installation_id}, [&](db::Statement& q) { legacy = q.column_text(0); })) {
            list_failure(conn->get().last_error().text());
            return std::unexpected(std::string("无法读取旧项目表连接。"));
        }
        // Asks whether any account has something registered, because the current account isn't
        // known yet. Bases of deleted local projects don't count.
        if (!each_row(conn->get(),
                      "SELECT EXISTS(SELECT 1 FROM bankruptcy_joined_bases WHERE installation_id=? UNION ALL SELECT 1 "
                      "FROM bankruptcy_project_bases b JOIN bankruptcy_local_projects p ON p.installation_id="
                      "b.installation_id AND p.id=b.project_id WHERE b.installation_id=? AND p.deleted_at IS NULL "
                      "UNION ALL SELECT 1 FROM bankruptcy_sync_targets WHERE installation_id=?)",
                      {installation_id, installation_id, installation_id},
                      [&](db::Statement& q) { registered = q.column_int64(0) != 0; })) {
            list_failure(conn->get().last_error().text());
            return std::unexpected(std::string("无法核对本机项目表登记。"));
        }
    }
    // With nothing registered the CLI isn't even looked up, so an installation without it gets an
    // empty list and not an error.
    if (!legacy && !registered) return List{};

    auto context = locate();
    std::expected<CurrentFeishuUser, std::string> user =
        context ? current_user(*context, false) : std::unexpected(context.error());
    // Without an account, a legacy connection is still listed along with the reason, which keeps
    // it visible for removal. Other sources belong to accounts and can't be chosen, so they give
    // an error.
    if (!user) {
        if (legacy) return List{legacy_source_summary(*legacy, user.error())};
        return std::unexpected(user.error());
    }
    const std::string& account = user->account_fingerprint;
    bind_read_cache_account(pool, installation_id, account);

    // Keyed by token, or by a placeholder such as "creating-p1" or "legacy" while there is none.
    // The map sorts by key, so the row order of the queries does not carry over.
    std::map<std::string, Entry> entries;
    {
        // Tokens are collected first and the pooled connection goes out of scope, since
        // load_joined below takes the pool itself.
        std::vector<std::string> tokens;
        {
        auto conn = pool.acquire();
        if (!conn) {
            base::append_diagnostic_log_line(
                "[bankruptcy] operation_failed op=repository.list_joined error_class=database detail=" +
                conn.error().text());
            return std::unexpected(std::string("无法读取已加入的飞书项目表列表。"));
        }
        if (!each_row(conn->get(),
                      "SELECT base_token FROM bankruptcy_joined_bases WHERE installation_id=? AND account_fingerprint=? "
                      "ORDER BY created_at,base_token",
                      {installation_id, account}, [&](db::Statement& q) { tokens.push_back(q.column_text(0)); })) {
            base::append_diagnostic_log_line(
                "[bankruptcy] operation_failed op=repository.list_joined error_class=database detail=" +
                conn->get().last_error().text());
            return std::unexpected(std::string("无法读取已加入的飞书项目表列表。"));
        }
        conn->get();
        }
        for (const std::string& token : tokens) {
            auto joined = load_joined(pool, installation_id, account, token);
            // The row was removed after the query. A row that fails to load is different: it stays
            // in the list and carries its error in the connection.
            if (joined && !*joined) continue;
            Entry e;
            if (joined) {
                e.summary = new_source_summary(token, (*joined)->base_url, account, "joined");
                e.summary.paused = (*joined)->paused;
                e.connection = (*joined)->connection;
            } else {
                e.summary = new_source_summary(token, "", account, "joined");
                e.connection = std::unexpected(joined.error());
            }
            entries.insert_or_assign(token, std::move(e));
        }
    }
    {
        auto conn = pool.acquire();
        if (!conn) {
            list_failure(conn.error().text());
            return std::unexpected(std::string("无法读取项目库列表。"));
        }
        bool ok = each_row(
            conn->get(),
            "SELECT b.base_token,b.base_url,b.project_id,p.name,b.hidden,b.stage FROM bankruptcy_project_bases b JOIN "
            "bankruptcy_local_projects p ON p.installation_id=b.installation_id AND p.id=b.project_id AND p.deleted_at "
            "IS NULL WHERE b.installation_id=? AND b.account_fingerprint=? ORDER BY b.created_at,b.project_id",
            {installation_id, account}, [&](db::Statement& q) {
                const std::string token = q.column_text(0), url = q.column_text(1), project = q.column_text(2),
                                  name = q.column_text(3), stage = q.column_text(5);
                // A project counts as paused when it is hidden or its Base is not ready; a visible
                // project in an unfinished stage gives true.
                const bool flag = q.column_int64(4) != 0 || stage != "ready";
                // Unfinished Bases all have an empty token, so the project id keeps them apart.
                const std::string key = token.empty() ? "creating-" + project : token;
                auto it = entries.find(key);
                if (it == entries.end()) {
                    Entry e;
                    e.summary = new_source_summary(token, url, account, "project");
                    e.summary.paused = flag;
                    it = entries.emplace(key, std::move(e)).first;
                }
                SourceSummary& s = it->second.summary;
                // A joined entry takes its pause state from its own row, and hidden or unfinished
                // projects must not change it.
                const bool own = std::any_of(s.source_types.begin(), s.source_types.end(),
                                             [](const std::string& t) { return t == "joined" || t == "legacy"; });
                if (!own) {
                    // Several projects can share one Base, which is paused only if all of them
                    // are: p1 hidden and p2 visible gives true, then false. One active project
                    // also clears the error left by an unfinished one.
                    s.paused = s.paused && flag;
                    if (s.paused && stage != "ready") s.error = "项目表尚在生成，请到项目页恢复生成。";
                    if (!s.paused) s.error.reset();
                }
                append_unique(s.source_types, "project");
                s.project_ids.push_back(project);
                append_unique(s.project_names, name);
            });
        if (!ok) {
            list_failure(conn->get().last_error().text());
            return std::unexpected(std::string("无法读取项目库列表。"));
        }
    }
    const auto target = load_target(pool, installation_id);
    if (!target) {
        // A team row that cannot be loaded still shows, paused, with the reason.
        auto conn = pool.acquire();
        if (!conn) {
            list_failure(conn.error().text());
            return std::unexpected(std::string("无法读取旧团队库范围。"));
        }
        std::optional<std::pair<std::string, std::string>> bare;
        const bool ok = each_row(conn->get(),
                                 "SELECT base_token,base_url FROM bankruptcy_sync_targets WHERE installation_id=? AND "
                                 "account_fingerprint=?",
                                 {installation_id, account},
                                 [&](db::Statement& q) { bare.emplace(q.column_text(0), q.column_text(1)); });
        if (!ok) {
            list_failure(conn->get().last_error().text());
            return std::unexpected(std::string("无法读取旧团队库范围。"));
        }
        if (bare) {
            Entry e;
            e.summary = new_source_summary(bare->first, bare->second, account, "team");
            e.summary.error = target.error();
            e.summary.paused = true;
            // Has its own key so it can't replace a joined or project entry of the same Base. The
            // merge at the end brings the two together by token.
            entries.insert_or_assign("invalid-team", std::move(e));
        }
    } else if (*target && (*target)->account_fingerprint == account) {
        // Only a target that belongs to the current account gets here; another account's team is
        // left out without an error.
        const BaseTarget& team = **target;
        const std::string key = team.base_token.empty() ? "creating-team" : team.base_token;
        auto it = entries.find(key);
        if (it == entries.end()) {
            Entry e;
            e.summary = new_source_summary(team.base_token, team.base_url, account, "team");
            // Pause state and error are set only when the team is the first to name this Base. An
            // entry that exists already keeps its own.
            e.summary.paused = team.stage != "ready";
            if (e.summary.paused) e.summary.error = "团队表尚在生成，请恢复生成。";
            it = entries.emplace(key, std::move(e)).first;
        }
        append_unique(it->second.summary.source_types, "team");
        auto conn = pool.acquire();
        if (!conn) {
            list_failure(conn.error().text());
            return std::unexpected(std::string("无法读取团队库的本机项目名。"));
        }
        // Finds local projects tied to the team Base in either of two ways: by its URL on the
        // project or by a sync link to its token.
        const bool ok = each_row(
            conn->get(),
            "SELECT DISTINCT p.name FROM bankruptcy_local_projects p WHERE p.installation_id=? AND "
            "p.deleted_at IS NULL AND (p.remote_base_url=? OR EXISTS(SELECT 1 FROM bankruptcy_sync_links l "
            "WHERE l.installation_id=p.installation_id AND l.base_token=? AND l.entity='project' AND "
            "l.local_id=p.id)) ORDER BY p.name",
            {installation_id, team.base_url, team.base_token},
            [&](db::Statement& q) { append_unique(it->second.summary.project_names, q.column_text(0)); });
        if (!ok) {
            list_failure(conn->get().last_error().text());
            return std::unexpected(std::string("无法读取团队库的本机项目名。"));
        }
    }
    // The token stays empty until a read resolves the link, so a joined entry for the same Base
    // can exist beside this one until the merge.
    if (legacy) {
        Entry e;
        e.connection = connection_from_json(*legacy);
        e.summary = new_source_summary("", *e.connection ? (*e.connection)->base_url : std::string(), account, "legacy");
        e.legacy_text = legacy;
        entries.insert_or_assign("legacy", std::move(e));
    }

    // Brings one entry up to date. Two of these run at the same time on different entries, so a
    // step may write only to its own entry and must treat the other captures as read-only.
    const auto step = [&](Entry& e) {
        SourceSummary& s = e.summary;
        // A Base that is unavailable stays in the list with the reason, but without a snapshot.
        if (auto ok = ensure_base_available(pool, installation_id, account, s.base_token); !ok) {
            s.error = ok.error();
            s.snapshot.reset();
            return;
        }
        if (!e.connection) return;  // project or team only
        if (cached_only) {
            if (!*e.connection) s.error = e.connection->error();
            // The summary is filled even for a paused or faulty source, so its names and roles
            // show; the snapshot is attached only when it is neither.
            auto cached = apply_cached_workspace(pool, installation_id, s, user->open_id);
            if (!s.paused && !s.error) {
                // The cached payload is allowed to lack a token, so the known one is written in.
                if (cached) cached->base_token = s.base_token;
                s.snapshot = std::move(cached);
            }
            return;
        }
        // Called for what it does to the summary: cached names and roles are in place if the
        // source is paused or the live read fails.
        apply_cached_workspace(pool, installation_id, s, user->open_id);
        bool filled = false;
        auto read = read_entry(pool, *context, installation_id, s, *e.connection, e.legacy_text, *user, filled);
        if (read) {
            s.snapshot = std::move(*read);
        } else {
            s.error = read.error();
            // Skipped when live data is already in the summary. A second try can find what the
            // first could not, because read_entry may have given a legacy entry its token by then.
            if (!filled) apply_cached_workspace(pool, installation_id, s, user->open_id);
        }
    };
    // Pointers to map values stay valid, as no entry is added or removed from here on.
    std::vector<Entry*> order;
    for (auto& [key, e] : entries) order.push_back(&e);
    // Two sources at a time: the tool's processes stay few.
    for (std::size_t i = 0; i < order.size(); i += 2) {
        // One entry runs on a new thread and its neighbour on this one; get waits before the next
        // pair starts. Five entries run as 0 and 1, 2 and 3, then 4 alone.
        auto first = std::async(std::launch::async, [&, i] { step(*order[i]); });
        if (i + 1 < order.size()) step(*order[i + 1]);
        first.get();
    }

    // Checked once all reads are over. A failure drops the whole list, because each summary was
    // built for this account.
    if (auto ok = verify_display_identity(pool, installation_id, *context, account); !ok) {
        // A migrated entry now has the type joined, so the legacy fallback applies only while some
        // entry still carries the old type.
        const bool had_legacy = std::any_of(order.begin(), order.end(), [](const Entry* e) {
            return std::find(e->summary.source_types.begin(), e->summary.source_types.end(), "legacy") !=
                   e->summary.source_types.end();
        });
        if (had_legacy && legacy) return List{legacy_source_summary(*legacy, ok.error())};
        return std::unexpected(ok.error());
    }

    // Folds together entries that share a Base under different keys, such as a migrated legacy
    // connection and its joined row. The first in key order is kept, and later ones fill its gaps.
    std::map<std::string, SourceSummary> merged;
    for (Entry* e : order) {
        SourceSummary& later = e->summary;
        const std::string key = merge_key(later);
        auto it = merged.find(key);
        if (it == merged.end()) {
            merged.emplace(key, std::move(later));
            continue;
        }
        SourceSummary& k = it->second;
        for (const auto& v : later.source_types) append_unique(k.source_types, v);
        for (const auto& v : later.project_ids) append_unique(k.project_ids, v);
        for (const auto& v : later.project_names) append_unique(k.project_names, v);
        for (const auto& v : later.roles) append_unique(k.roles, v);
        if (!k.owner_name) k.owner_name = later.owner_name;
        if (!k.read_at) k.read_at = later.read_at;
        // One active registration is enough to make the Base active: paused with not paused gives
        // not paused.
        k.paused = k.paused && later.paused;
        // A paused entry never supplies the snapshot. A later error is taken over only if there is
        // neither a snapshot nor an earlier error, so usable data isn't marked as failed by a
        // second route.
        if (!k.snapshot && !later.paused) k.snapshot = later.snapshot;
        if (!k.snapshot && !k.error) k.error = later.error;
    }
    List out;
    // The list comes out sorted by merge key, which means by token for resolved Bases, not by the
    // time they were joined.
    for (auto& [key, s] : merged) out.push_back(std::move(s));
    return out;
}

}  // namespace qm::bankruptcy
