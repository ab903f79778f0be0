#include "bankruptcy/sources.h"

#include <algorithm>
#include <set>

#include "bankruptcy/base_deletion.h"
#include "bankruptcy/cli_locate.h"
#include "bankruptcy/feishu_identity.h"
#include "bankruptcy/feishu_links.h"
#include "bankruptcy/project_bases.h"
#include "bankruptcy/read_cache.h"
#include "bankruptcy/read_folder.h"
#include "bankruptcy/source_read.h"
#include "base/diagnostic_log.h"
#include "core/time.h"
#include "core/url.h"

namespace qm::bankruptcy {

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

SourceSummary new_source_summary(std::string base_token, std::string base_url, const std::string& account_fingerprint,
                                 std::string_view source_type) {
    SourceSummary s;
    s.base_token = std::move(base_token);
    s.base_url = std::move(base_url);
    s.account_fingerprint = account_fingerprint;
    s.source_types = {std::string(source_type)};
    return s;
}

void fill_summary_from_snapshot(SourceSummary& summary, const ManagementSnapshot& snapshot, const std::string& open_id) {
    summary.roles.clear();
    std::vector<const Project*> projects;
    for (const auto& p : snapshot.projects) projects.push_back(&p);
    for (const auto& p : snapshot.mirrored_projects) projects.push_back(&p);
    std::set<std::string> names, owners;
    bool responsible = false, handler = false;
    for (const Project* p : projects) {
        names.insert(p->name);
        for (const Person& o : p->owners) {
            if (!o.name.empty()) owners.insert(o.name);
            if (o.id && *o.id == open_id) responsible = true;
        }
    }
    for (const Task& t : snapshot.tasks)
        for (const Person& o : t.owners)
            if (o.id && *o.id == open_id) handler = true;
    summary.project_names.assign(names.begin(), names.end());
    summary.owner_name.reset();
    for (const std::string& n : owners) summary.owner_name = summary.owner_name ? *summary.owner_name + "、" + n : n;
    if (responsible) summary.roles.push_back("负责人");
    if (handler) summary.roles.push_back("经办人");
    summary.read_at = snapshot.refreshed_at;
}

std::expected<BaseWorkspaceRead, std::string> read_base_workspace(db::Pool& pool, const FeishuCliContext& context,
                                                                  const std::string& installation_id,
                                                                  const std::string& account_fingerprint,
                                                                  const Connection& connection) {
    if (auto token = base_token_from_url(connection.base_url))
        if (auto ok = ensure_base_available(pool, installation_id, account_fingerprint, *token); !ok)
            return std::unexpected(ok.error());
    auto read = read_feishu_source_cached(context, connection, false);
    if (!read) return std::unexpected(read.error().text());
    if (read->account_fingerprint != account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请重新读取。"));
    if (auto token = base_token_from_url(read->base_url))
        if (auto ok = ensure_base_available(pool, installation_id, account_fingerprint, *token); !ok)
            return std::unexpected(ok.error());
    auto due_soon = load_due_soon_days(pool, installation_id);
    if (!due_soon) return std::unexpected(due_soon.error());
    BaseWorkspaceRead out;
    out.snapshot = project_bankruptcy_base_tables(connection, read->base_url, read->account_fingerprint, read->digest,
                                                  read->tables, core::system_clock_instance().now(), *due_soon);
    if (auto ok = verify_display_identity(pool, installation_id, context, account_fingerprint); !ok)
        return std::unexpected(ok.error());
    out.tables = std::move(read->tables);
    return out;
}

CliLocator default_cli_locator() {
    return [] { return require_feishu_cli(); };
}

namespace {

std::expected<CurrentFeishuUser, std::string> current_user(const FeishuCliContext& context, bool display) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto user = resolve_current_feishu_user(folder->path(), context, false, display);
    if (!user) return std::unexpected(user.error().text());
    return *user;
}

Connection default_connection(std::string link) {
    Connection c;
    c.base_url = std::move(link);
    for (TableKind kind : kAllTableKinds) c.table_names[kind] = std::string(default_table_name(kind));
    return c;
}

bool readable(ReadStatus s) { return s == ReadStatus::Ready || s == ReadStatus::Empty; }

// The Base link reduced to https://host/base/<token>.
std::string canonical_base_link(core::WebUrl url, const std::string& token) {
    url.query.reset();
    url.fragment.reset();
    url.path = "/base/" + token;
    return url.text();
}

}  // namespace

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
    const bool projects_readable = std::any_of(snapshot.sources.begin(), snapshot.sources.end(), [](const auto& s) {
        return s.kind == TableKind::Projects && readable(s.status);
    });
    if (!projects_readable) return std::unexpected(std::string("当前账号无法读取项目表，未加入。"));
    if (!is_valid_feishu_id(snapshot.base_token)) return std::unexpected(std::string("链接没有解析为飞书项目表。"));
    auto given = core::parse_web_url(link);
    if (!given) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.preview_join error_class=format detail=invalid URL");
        return std::unexpected(std::string("飞书链接无效。"));
    }
    std::optional<core::WebUrl> from_record;
    if (!snapshot.projects.empty()) from_record = core::parse_web_url(snapshot.projects.front().source.url);
    connection->base_url = canonical_base_link(from_record ? *from_record : *given, snapshot.base_token);

    SourceSummary summary = new_source_summary(snapshot.base_token, connection->base_url, user->account_fingerprint,
                                               "joined");
    fill_summary_from_snapshot(summary, snapshot, user->open_id);
    auto fingerprint = join_fingerprint(user->account_fingerprint, snapshot.base_token, *connection, read->tables);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return JoinPreview{snapshot.base_token,       user->account_fingerprint, *connection, summary.project_names,
                       summary.roles,             summary.owner_name,        snapshot.sources, *fingerprint};
}

std::expected<SourceSummary, std::string> confirm_join(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const JoinPreview& submitted) {
    auto fresh = preview_join(pool, locate, installation_id, submitted.connection.base_url);
    if (!fresh) return std::unexpected(fresh.error());
    if (fresh->fingerprint != submitted.fingerprint || fresh->account_fingerprint != submitted.account_fingerprint ||
        fresh->base_token != submitted.base_token)
        return std::unexpected(std::string("项目表或账号已变化，请重新读取并确认加入。"));
    const std::string now = core::now_rfc3339();
    const std::string connection_json = connection_to_json(fresh->connection);
    {
        auto conn = pool.acquire();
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
    auto joined = load_joined(pool, installation_id, fresh->account_fingerprint, fresh->base_token);
    if (!joined) return std::unexpected(joined.error());
    if (*joined) summary.paused = (*joined)->paused;
    return summary;
}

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
    auto again = current_user(*context, false);
    if (!again) return std::unexpected(again.error());
    if (again->account_fingerprint != fingerprint) return std::unexpected(std::string("飞书账号已变化。"));
    bind_read_cache_account(pool, installation_id, fingerprint);
    if (auto ok = ensure_base_available(pool, installation_id, fingerprint, base_token); !ok)
        return std::unexpected(ok.error());
    const auto generation = begin_read_cache_epoch(pool, installation_id);
    const Connection connection = (*joined)->connection;
    auto read = read_base_workspace(pool, *context, installation_id, fingerprint, connection);
    if (!read) return std::unexpected(read.error());
    ManagementSnapshot snapshot = std::move(read->snapshot);
    if (snapshot.base_token != base_token)
        return std::unexpected(std::string("项目表的规范范围已变化，请重新加入。"));
    if (!core::parse_web_url(connection.base_url)) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.read_entry error_class=format detail=invalid URL");
        return std::unexpected(std::string("项目表链接无效。"));
    }
    auto after = load_joined(pool, installation_id, fingerprint, base_token);
    if (!after) return std::unexpected(after.error());
    if (!*after) return std::unexpected(joined_base_left_error());
    if ((*after)->paused || connection_value((*after)->connection) != connection_value(connection))
        return std::unexpected(std::string("该表已暂停或连接已变化，已丢弃读取结果。"));
    const bool complete = std::all_of(snapshot.sources.begin(), snapshot.sources.end(),
                                      [](const SourceStatus& s) { return readable(s.status); });
    if (complete)
        save_read_cache_entry(pool, installation_id, fingerprint, base_token, CacheKind::Workspace, "",
                              core::encode_json(snapshot), generation);
    return snapshot;
}

std::expected<void, std::string> open_source_record(db::Pool& pool, const CliLocator& locate, const UrlOpener& open,
                                                    const std::string& installation_id,
                                                    const std::string& base_token, const SourceRecord& source,
                                                    const std::string& account_fingerprint) {
    auto joined = load_joined(pool, installation_id, account_fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此账号已退出这张表。"));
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
    if (auto ok = check_source_record_link(row.base_url, source); !ok) return ok;
    if (auto ok = require_joined_unchanged(pool, installation_id, account_fingerprint, base_token, row.connection,
                                           row.collaboration_config.value_or(default_collaboration_config()));
        !ok)
        return ok;
    if (auto opened = open(source.url); !opened) {
        base::append_diagnostic_log_line("[bankruptcy] repository_failed op=open_source_record error_kind=" +
                                         opened.error());
        return std::unexpected(std::string("无法打开飞书原记录。"));
    }
    return {};
}

std::expected<CurrentFeishuUser, std::string> require_project_bases_account(const CliLocator& locate) {
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    return current_user(*context, false);
}

std::expected<void, std::string> set_source_paused(db::Pool& pool, const CliLocator& locate,
                                                   const std::string& installation_id, const std::string& base_token,
                                                   bool paused) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    if (auto ok = ensure_base_available(pool, installation_id, account->account_fingerprint, base_token); !ok)
        return ok;
    auto conn = pool.acquire();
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
    if (*changed == 0) return std::unexpected(std::string("此账号尚未加入这张表。"));
    invalidate_bankruptcy_source_cache(base_token);
    return {};
}

std::expected<void, std::string> leave_source(db::Pool& pool, const CliLocator& locate,
                                              const std::string& installation_id, const std::string& base_token) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    if (!is_valid_feishu_id(base_token)) return std::unexpected(std::string("项目表范围无效。"));
    if (auto ok = ensure_base_available(pool, installation_id, account->account_fingerprint, base_token); !ok)
        return ok;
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
    invalidate_bankruptcy_source_cache(base_token);
    return {};
}

std::expected<void, std::string> remove_legacy_source(db::Pool& pool, const std::string& installation_id,
                                                      const std::string& expected_base_url) {
    const auto fail = [](const std::string& detail, const char* sentence) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=repository.remove_legacy_source error_class=database detail=" + detail);
        return std::unexpected(std::string(sentence));
    };
    const std::string changed = "旧连接已变化，请重新核对后移除。";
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
    if (!config) return {};
    auto decoded = connection_from_json(*config);
    const std::string current = decoded ? decoded->base_url : std::string();
    if (current != expected_base_url) return std::unexpected(changed);
    auto deleted = txn->conn().execute("DELETE FROM bankruptcy_connections WHERE installation_id=? AND config_json=?",
                                       installation_id, *config);
    if (!deleted) return fail(deleted.error().text(), "无法移除旧连接。");
    if (*deleted != 1) return std::unexpected(changed);
    if (auto done = txn->commit(); !done) return fail(done.error().text(), "无法完成旧连接移除。");
    return {};
}

}  // namespace qm::bankruptcy
