/*
 * Works out which Feishu Base and tables a creditors request may use for one project, and guards
 * later writes with the same rules. Opening a context confirms the current account, resolves a
 * scope from the local database, then inspects the Base itself unless a cached discovery will do.
 * A project that cannot be served comes back as a successful result with supported=false, while
 * failures travel as error strings. Writes do not rely on the opened context: the bound write
 * scope resolves the registration again when it is asked to admit an operation. The discovery
 * cache and its clock are shared by the whole process.
 */
#include "projects/bankruptcy/creditors/context.h"

#include <atomic>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/creditors/backend_read.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/write_pipeline.h"

namespace qm::bankruptcy::creditors {

namespace {

// Returns std::unexpected<std::string> rather than a full expected, so the same helper can be
// returned from functions with different value types.
std::unexpected<std::string> boundary(std::string_view reason, std::string message) {
    return std::unexpected(creditors_boundary_error(reason, std::move(message)));
}
std::unexpected<std::string> registration_failure(std::string message) {
    return boundary("local_registration", std::move(message));
}
// For conditions the user can act on, such as a paused or unfinished Base; boundary() is for steps
// that could not be carried out.
std::unexpected<std::string> refuse(std::string message) {
    return std::unexpected(creditors_validation_error(std::move(message)));
}

// Collects the names already taken by business tables, which confirm_creditors_write_scope later
// compares with the creditors table name. A kind without a name in the connection is skipped, so
// projects_table_name keeps its earlier value when Projects is missing.
void add_table_names(CreditorsScope& scope, const Connection& connection, const CollaborationConfig& collab) {
    for (TableKind kind : kAllTableKinds) {
        const auto it = connection.table_names.find(kind);
        if (it == connection.table_names.end()) continue;
        scope.business_table_names.insert(it->second);
        if (kind == TableKind::Projects) scope.projects_table_name = it->second;
    }
    scope.business_table_names.insert(collab.management_table_name);
    scope.business_table_names.insert(collab.submissions_table_name);
}

// Every table id registered for a project Base or the team Base of the
// installation.
std::expected<std::set<std::string>, std::string> existing_table_ids(db::Pool& pool, const std::string& installation) {
    auto conn = pool.acquire();
    if (!conn) return registration_failure("无法核对既有业务表范围。");
    // UNION ALL may return the same id from both tables; the set below removes duplicates. The
    // installation is bound twice, once for each half.
    auto q = conn->get().query(
        "SELECT table_ids_json FROM bankruptcy_project_bases WHERE installation_id=? UNION ALL SELECT table_ids_json "
        "FROM bankruptcy_sync_targets WHERE installation_id=?",
        installation, installation);
    if (!q) return registration_failure("无法核对既有业务表范围。");
    std::set<std::string> out;
    for (;;) {
        // A missing row object is a database error, while an empty one marks the end of the
        // results. Treating the error as the end would return a shortened set.
        auto row = q->step();
        if (!row) return registration_failure("无法核对既有业务表范围。");
        if (!*row) break;
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object and so fails the next check.
        const Json map = Json::parse(q->column_text(0), nullptr, false);
        if (!map.is_object()) return registration_failure("既有业务表登记无效。");
        for (const auto& [key, id] : map.items()) {
            // One bad entry fails the whole lookup. Skipping it would leave a registered table id
            // out of the set, and the write check would then take that table for an unregistered
            // one.
            if (!id.is_string()) return registration_failure("既有业务表登记无效。");
            out.insert(id.get<std::string>());
        }
    }
    return out;
}

// Builds the scope for a Base that this account has joined, named by target.base_token. Here
// base_url is written only on success and may be null.
std::expected<CreditorsScope, std::string> joined_scope(db::Pool& pool, const std::string& installation,
                                                        const std::string& account, const CreditorsTarget& target,
                                                        std::string* base_url) {
    auto joined = load_joined(pool, installation, account, target.base_token);
    if (!joined) return registration_failure("无法核对加入的项目库。");
    if (!*joined) return refuse("此账号尚未加入这个项目库。");
    if ((*joined)->paused) return refuse("这张飞书项目表已暂停读取，请先恢复。");
    CreditorsScope scope;
    scope.base_token = target.base_token;
    scope.own_base = false;
    add_table_names(scope, (*joined)->connection,
                    (*joined)->collaboration_config.value_or(default_collaboration_config()));
    // For a joined Base the target's project id serves directly as the expected record id;
    // own_scope takes that id from the registration's remote_project_id instead.
    scope.expected_project_record_id = target.project_id;
    // With this false, discover() reports the Base as unsupported when its projects table cannot
    // be found.
    scope.configuration_empty = false;
    if (base_url != nullptr) *base_url = (*joined)->base_url;
    return scope;
}

// One row of bankruptcy_project_bases. config_json is empty exactly when configuration_empty is
// true, and remote_project_id is empty when the column is null.
struct Registration {
    std::string base_token, base_url, stage;
    bool configuration_empty = false;
    std::optional<std::string> config_json, remote_project_id;
};

// Has three outcomes: an error when the database fails, an empty optional when no row matches, or
// the row itself. The account is part of the match, so a project registered under another account
// looks unregistered here.
std::expected<std::optional<Registration>, std::string> load_registration(db::Pool& pool,
                                                                          const std::string& installation,
                                                                          const std::string& account,
                                                                          const std::string& project_id) {
    auto conn = pool.acquire();
    if (!conn) return registration_failure("无法核对本机项目库。");
    auto q = conn->get().query(
        "SELECT base_token,base_url,stage,config_json,remote_project_id FROM bankruptcy_project_bases WHERE "
        "installation_id=? AND project_id=? AND account_fingerprint=?",
        installation, project_id, account);
    if (!q) return registration_failure("无法核对本机项目库。");
    auto row = q->step();
    if (!row) return registration_failure("无法核对本机项目库。");
    if (!*row) return std::optional<Registration>();
    Registration r;
    r.base_token = q->column_text(0);
    r.base_url = q->column_text(1);
    r.stage = q->column_text(2);
    // Only a null column counts as an empty configuration. Empty text is kept as config_json and
    // goes through the parser like any other stored value.
    r.configuration_empty = q->column_is_null(3);
    if (!r.configuration_empty) r.config_json = q->column_text(3);
    if (!q->column_is_null(4)) r.remote_project_id = q->column_text(4);
    return std::optional<Registration>(std::move(r));
}

// Tells own_scope why a project has no registration of its own: it is linked to a sync target held
// by the same account, or it is not linked at all.
std::expected<bool, std::string> linked_to_team_base(db::Pool& pool, const std::string& installation,
                                                     const std::string& account, const std::string& project_id) {
    auto conn = pool.acquire();
    if (!conn) return registration_failure("无法核对项目库来源。");
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM bankruptcy_sync_links l JOIN bankruptcy_sync_targets s ON "
        "s.installation_id=l.installation_id AND s.base_token=l.base_token WHERE l.installation_id=? AND "
        "l.entity='project' AND l.local_id=? AND s.account_fingerprint=?)",
        installation, project_id, account);
    if (!q) return registration_failure("无法核对项目库来源。");
    auto row = q->step();
    // SELECT EXISTS yields one row whether or not a link is found, so a missing row is a failure
    // too, not a "no".
    if (!row || !*row) return registration_failure("无法核对项目库来源。");
    return q->column_int64(0) != 0;
}

std::expected<CollaborationConfig, std::string> collaboration_names(db::Pool& pool, const std::string& installation) {
    auto conn = pool.acquire();
    if (!conn) return registration_failure("无法核对协作表配置。");
    auto q = conn->get().query("SELECT config_json FROM bankruptcy_collaboration_config WHERE installation_id=?",
                               installation);
    if (!q) return registration_failure("无法核对协作表配置。");
    auto row = q->step();
    if (!row) return registration_failure("无法核对协作表配置。");
    // No stored row means the defaults apply. A stored row that cannot be parsed is an error
    // instead, because falling back would check against names other than the configured ones.
    if (!*row) return default_collaboration_config();
    auto config = collaboration_config_from_json(q->column_text(0));
    if (!config) return registration_failure("无法核对协作表配置。");
    return *config;
}

// Builds the scope for the project's own Base, used when the target carries no base token. Local
// registration alone decides the result here; the tables in the Base are examined later by
// discover().
std::expected<CreditorsScope, std::string> own_scope(db::Pool& pool, const std::string& installation,
                                                     const std::string& account, const CreditorsTarget& target,
                                                     std::string* base_url) {
    auto registration = load_registration(pool, installation, account, target.project_id);
    if (!registration) return std::unexpected(registration.error());
    CreditorsScope scope;
    scope.own_base = true;
    // A missing registration is an answer, not an error. The scope returns early with a reason and
    // without table names, and base_url is left untouched.
    if (!*registration) {
        auto team = linked_to_team_base(pool, installation, account, target.project_id);
        if (!team) return std::unexpected(team.error());
        scope.supported = false;
        scope.reason = *team ? "team" : "unconnected";
        return scope;
    }
    Registration& r = **registration;
    if (r.stage != "ready" || !is_valid_feishu_id(r.base_token)) return refuse("请先完成项目飞书库的创建。");
    // Checked before the configuration is read, so an unavailable Base yields no scope and
    // therefore no discovery.
    if (!ensure_base_available(pool, installation, account, r.base_token))
        return registration_failure("无法核对项目库配置。");
    Connection connection;
    if (r.config_json) {
        auto stored = connection_from_json(*r.config_json);
        if (!stored) return registration_failure("无法核对项目库配置。");
        connection = std::move(*stored);
    } else {
        connection.base_url = r.base_url;
        // Without a stored configuration, each table kind gets its default name, and the result
        // must pass the same kind of validity gate before its names enter the scope.
        for (TableKind kind : kAllTableKinds) connection.table_names[kind] = std::string(default_table_name(kind));
        auto checked = validate_bankruptcy_source_bindings(std::move(connection));
        if (!checked) return registration_failure("无法核对项目库配置。");
        connection = std::move(*checked);
    }
    auto collab = collaboration_names(pool, installation);
    if (!collab) return std::unexpected(collab.error());
    scope.base_token = r.base_token;
    add_table_names(scope, connection, *collab);
    // May be empty when the registration holds no remote record id; project_table_matches receives
    // it as part of the scope.
    scope.expected_project_record_id = r.remote_project_id;
    scope.configuration_empty = r.configuration_empty;
    if (base_url != nullptr) *base_url = r.base_url;
    return scope;
}

// The listing, the projects table and the creditors table of one Base.
std::expected<CreditorsDiscoveryCache::Found, std::string> discover(const FeishuCliContext& cli,
                                                                    const CreditorsScope& scope,
                                                                    const std::string& user_id) {
    // One folder serves both the table listing and the field listing, so it is kept in a local
    // until the function returns.
    auto folder = create_protected_read_dir();
    if (!folder) return boundary("temp_io", "无法准备债权表读取。");
    FeishuQuery list = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    list.base_token = scope.base_token;
    auto listed = run_feishu_query_cached(list, cli, folder->path());
    if (!listed) return boundary("schema", "无法读取项目数据表清单。");
    auto tables = parse_table_list(*listed);
    if (!tables) return std::unexpected(tables.error());
    CreditorsDiscoveryCache::Found found;
    auto projects = find_project_table(*tables, scope);
    if (!projects) return std::unexpected(projects.error());
    // A missing projects table is tolerated only while the configuration is empty. With
    // configuration_empty=true the search goes on to the creditors table; with false it ends as
    // unsupported.
    if (!*projects && !scope.configuration_empty) {
        found.supported = false;
        return found;
    }
    if (*projects) {
        // Only the record ids count: one project's Base holds one project.
        const CreditorsTableContext projects_table{scope.base_token, **projects, {}};
        auto rows = read_creditor_rows(cli, projects_table, user_id);
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::string> ids;
        for (const CreditorRow& row : rows->rows) ids.push_back(row.id);
        // A mismatch is returned as a finding rather than an error, so open_creditors_context
        // stores it in the cache; errors are not stored.
        if (!project_table_matches(ids, scope)) {
            found.supported = false;
            return found;
        }
    }
    // Runs before the creditors table is looked up, so a listing that fails this name check never
    // yields a table.
    if (auto unique = check_business_table_names(*tables, scope); !unique) return std::unexpected(unique.error());
    auto table = find_creditors_table(*tables, scope);
    if (!table) return std::unexpected(table.error());
    // A Base with no creditors table is a normal result: table stays empty and no fields are
    // requested.
    if (!*table) return found;
    FeishuQuery fields = FeishuQuery::of(FeishuQuery::Kind::ListFields);
    fields.base_token = scope.base_token;
    fields.table_id = (*table)->table_id;
    auto field_list = run_feishu_query(fields, cli, folder->path());
    if (!field_list) return boundary("schema", "无法读取债权表字段。");
    auto context = build_creditors_table_context(scope.base_token, (*table)->table_id, *field_list);
    if (!context) return std::unexpected(context.error());
    found.table = std::move(*context);
    return found;
}

// Reads whichever clock is set at the moment it is asked.
class DiscoveryClock final : public core::Clock {
public:
    core::SystemTime now() const override { return current().now(); }
    core::SteadyTime steady_now() const override { return current().steady_now(); }
    // The pointer is not owned. A clock set here must stay alive until another one, or null,
    // replaces it.
    void set(const core::Clock* clock) { clock_.store(clock); }

private:
    const core::Clock& current() const {
        // Loaded once into a local, so the null test and the dereference see the same pointer even
        // if set() runs in between.
        const core::Clock* c = clock_.load();
        return c != nullptr ? *c : core::system_clock_instance();
    }
    // Null selects the system clock. It is atomic because one thread may replace the clock while
    // another asks for the time.
    std::atomic<const core::Clock*> clock_{nullptr};
};

DiscoveryClock& discovery_clock() {
    static DiscoveryClock clock;
    return clock;
}

}  // namespace

CreditorsDiscoveryCache& creditors_discovery_cache() {
    // The argument is evaluated first, so the clock is constructed before the cache and, as
    // function-local statics are destroyed in reverse order, outlives it.
    static CreditorsDiscoveryCache cache(discovery_clock());
    return cache;
}

// Affects the one cache shared by the process; passing null restores the system clock.
void set_creditors_discovery_clock(const core::Clock* clock) { discovery_clock().set(clock); }

// Resolves the target again and compares it with the Base and table the caller is about to write.
// Any failure to resolve counts as a refusal.
bool confirm_creditors_write_scope(db::Pool& pool, const std::string& installation_id, const CreditorsTarget& target,
                                   const std::string& base_token, const std::string& table_id) {
    // The resolution logs its own failures.
    auto fresh = resolve_creditors_project_scope(pool, installation_id, target.expected_account_fingerprint, target);
    if (!fresh) return false;
    // An empty table_id means the table is still to be created, so only then is the id check
    // skipped. For example, a write to table "t1" is refused once "t1" appears among the
    // registered business table ids, even if the Base is unchanged.
    if (!fresh->supported || fresh->base_token != base_token ||
        (!table_id.empty() && fresh->existing_table_ids.contains(table_id)) ||
        fresh->business_table_names.contains(std::string(kCreditorsTableName))) {
        (void)creditors_validation_error("项目库或业务表范围已变化。");
        return false;
    }
    return true;
}

namespace {

using K = FeishuOperation::Kind;

// Record writes on the scope's own table; while the table is to be made,
// only its creation in the scope's Base.
bool creditors_admits(const CreditorsWriteScope& s, const FeishuOperation& o) {
    if (s.table_id.empty())
        return o.kind == K::CreateTable && o.base_token == s.base_token && o.name == kCreditorsTableName;
    return is_creditor_write_to(o, s.base_token, s.table_id);
}

// Reports the refusal as a request that was not launched, which fits because these checks answer
// before the write is run.
std::unexpected<FeishuCliError> refuse_write(std::string_view message) {
    return std::unexpected(request_not_launched(std::string(message)));
}

// The creditors table's writes run only as the user who confirmed them.
struct CreditorsTableScope final : feishu_base::FeishuWriteScope {
    // Not owned: the pool must outlive every context that carries this scope. Null means unbound,
    // and admit() then refuses everything.
    db::Pool* pool = nullptr;
    std::string installation_id;
    CreditorsWriteScope form;

    // Passes an empty account, as only the Base is known here; own_scope makes the same call with
    // the account. An unbound scope passes this check and is stopped in admit().
    feishu_base::WriteCheck check_base(const std::string& base_token) const override {
        if (pool != nullptr && !ensure_base_available(*pool, installation_id, "", base_token))
            return refuse_write("这张飞书表的删除结果仍待核对，已停止操作。");
        return {};
    }
    feishu_base::WriteCheck admit(const FeishuOperation& o, const FeishuCliContext&,
                                  const std::filesystem::path&) const override {
        if (pool == nullptr) return refuse_write("此调用没有绑定经授权的写入范围，未执行写入。");
        // The comparison with the form needs no database, so an operation of the wrong kind or for
        // the wrong table is turned away before the scope is resolved again.
        if (!creditors_admits(form, o)) return refuse_write(kWriteNotAdmittedText);
        // target_base_token is what the request named, base_token what it resolved to. An empty
        // target_base_token sends the check through own_scope and a filled one through
        // joined_scope; either way the result must still equal form.base_token.
        const CreditorsTarget target{form.target_base_token, form.project_id, form.account_fingerprint};
        if (!confirm_creditors_write_scope(*pool, installation_id, target, form.base_token, form.table_id))
            return refuse_write("写入前授权或项目登记已变化，债权操作已停止。");
        return {};
    }
    bool needs_bound_principal() const override { return true; }
    // Names no account here; the expected fingerprint sits in the form and is used in admit() when
    // the target is rebuilt.
    std::optional<std::string> account() const override { return std::nullopt; }
};

}  // namespace

// Returns a context carrying both the write scope and the principal, which needs_bound_principal()
// asks for. The scope is held by shared_ptr, but the pool is kept only as a pointer.
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  CreditorsWriteScope scope, const FeishuPrincipal& principal) {
    auto bound = std::make_shared<CreditorsTableScope>();
    bound->pool = &pool;
    bound->installation_id = installation_id;
    bound->form = std::move(scope);
    return with_feishu_scope(feishu_base::with_write_scope(context, std::move(bound)), principal);
}

// Needed after the Base's tables change: a cached result saying there is no creditors table could
// otherwise still be returned by a later open.
void forget_creditors_discovery(const std::string& base_token) { creditors_discovery_cache().forget(base_token); }

std::expected<CreditorsScope, std::string> resolve_creditors_project_scope(db::Pool& pool,
                                                                           const std::string& installation_id,
                                                                           const std::string& account_fingerprint,
                                                                           const CreditorsTarget& target,
                                                                           std::string* base_url) {
    // An empty base token selects the project's own Base, a filled one a joined Base.
    auto scope = target.base_token.empty() ? own_scope(pool, installation_id, account_fingerprint, target, base_url)
                                           : joined_scope(pool, installation_id, account_fingerprint, target, base_url);
    // Errors and unsupported scopes leave before the id lookup, so existing_table_ids is filled
    // only for supported scopes.
    if (!scope || !scope->supported) return scope;
    auto ids = existing_table_ids(pool, installation_id);
    if (!ids) return std::unexpected(ids.error());
    scope->existing_table_ids = std::move(*ids);
    return scope;
}

// The order matters: target, CLI, account, local scope, and only then the Base, so nothing is read
// from it for an account that does not match. Callers must test scope.supported even on success,
// and an empty table there means none was found.
std::expected<OpenedCreditors, std::string> open_creditors_context(const CreditorsTarget& target,
                                                                   const std::string& installation_id, db::Pool& pool,
                                                                   const CliLocator& locate, IdentityLookup lookup,
                                                                   bool refresh) {
    if (auto valid = validate_creditors_target(target); !valid) return std::unexpected(valid.error());
    auto located = locate();
    if (!located) return boundary("cli_unavailable", "飞书 CLI 不可用，请检查设置。");
    OpenedCreditors out;
    out.cli = paced_cli_context(*located);
    out.target = target;
    out.pool = &pool;
    out.installation_id = installation_id;
    {
        auto folder = create_protected_read_dir();
        if (!folder) return boundary("identity", "无法准备账号核对。");
        auto user = resolve_current_feishu_user(folder->path(), out.cli, lookup == IdentityLookup::Fresh, false);
        if (!user) return boundary("identity", "无法核对当前飞书账号。");
        // The fingerprint must equal the one the request was made for, which stops a request from
        // continuing after the user switches accounts. An empty open_id is refused as well, since
        // discover() reads the project rows with it.
        if (user->account_fingerprint != target.expected_account_fingerprint || user->open_id.empty())
            return refuse("飞书账号已变化，请刷新后重试。");
        out.context.account_fingerprint = user->account_fingerprint;
        out.context.user_id = user->open_id;
        out.context.user_name = user->user_name;
    }
    auto scope =
        resolve_creditors_project_scope(pool, installation_id, out.context.account_fingerprint, target, &out.base_url);
    if (!scope) return std::unexpected(scope.error());
    out.context.scope = std::move(*scope);
    CreditorsScope& s = out.context.scope;
    // Dropped before the lookup, so if discovery then fails, the old entry is not left behind for
    // the next open.
    if (refresh) forget_creditors_discovery(s.base_token);
    CreditorsDiscoveryCache& cache = creditors_discovery_cache();
    // The lookup hands the cache to this account when another one had it.
    auto cached = cache.lookup(out.context.account_fingerprint, s);
    // Tested after the lookup on purpose, so the cache changes hands even for an unsupported
    // project. The reason set by own_scope is returned as it is.
    if (!s.supported) return out;
    if (cached && !refresh) {
        s.supported = cached->supported;
        // Discovery records no reason of its own, so an unsupported finding is reported as "team"
        // here and in the uncached path below.
        s.reason = cached->supported ? std::nullopt : std::optional<std::string>("team");
        out.context.table = std::move(cached->table);
        return out;
    }
    auto found = discover(out.cli, s, out.context.user_id);
    // A failed discovery is not stored, so the next open tries again.
    if (!found) return std::unexpected(found.error());
    // Must come before the table is moved into the context below; the other order would cache a
    // moved-from table.
    cache.store(out.context.account_fingerprint, s, *found);
    s.supported = found->supported;
    s.reason = found->supported ? std::nullopt : std::optional<std::string>("team");
    out.context.table = std::move(found->table);
    return out;
}

}  // namespace qm::bankruptcy::creditors
