/*
 * Ties a local bankruptcy project to a Feishu Base and serves that tie: connecting, opening,
 * disconnecting, hiding and reading the bases back as snapshots. The shared state is the
 * bankruptcy_project_bases table, where one row is keyed by installation, project and account
 * fingerprint, alongside a read cache bound to the current account. Remote reads take time, so
 * connecting and opening check the project and the account before the slow part and again just
 * before they act. Refreshing lists the rows first, reads them in small parallel batches, and
 * stores the joined answer when no part of it failed or was incomplete.
 */
#include "projects/bankruptcy/sources/project_base_commands.h"

#include <algorithm>
#include <future>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/url.h"
#include "foundation/core/trim.h"

namespace qm::bankruptcy {

namespace {

constexpr std::string_view kSwitchedOff = "项目库协作功能未开启，请先在设置中开启。";

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// Gate for connecting, refreshing and opening a project's own connection. Disconnecting and hiding
// do not pass through it, so a user can still remove or hide a connection while the feature is
// switched off.
std::expected<void, std::string> require_project_libraries(db::Pool& pool, const std::string& installation_id) {
    auto settings = load_bankruptcy_collaboration_settings(pool, installation_id);
    if (!settings) return std::unexpected(settings.error());
    if (!settings->project_libraries_enabled) return std::unexpected(std::string(kSwitchedOff));
    return {};
}

// Returns -1 for a character that is not a hex digit, which lets the decoder test for >= 0 before
// doing arithmetic with the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one query component ("+" a space, "%XX" a byte).
std::string form_decode(std::string_view text) {
    std::string out;
    // Decoding does not fail: a percent sign without two hex digits after it is copied as it
    // stands, so "50%" stays "50%" and "%4" at the end stays "%4".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For "a%2Fb" the digits give 2 * 16 + 15 = 47, the byte for a slash. The index then
            // skips both digits and the loop resumes at "b".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits the raw query before decoding, so an encoded "&" or "=" inside a value does not break it
// apart. Order and repeated keys are kept; "a=1&&b" yields (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> query_pairs(const core::WebUrl& url) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!url.query) return pairs;
    std::string_view rest = *url.query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (part.empty()) continue;
        // Without an equals sign eq is npos, so substr takes the whole part as the key and the
        // value becomes empty.
        const auto eq = part.find('=');
        pairs.emplace_back(form_decode(part.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    }
    return pairs;
}

// Compares the decoded key exactly, including case. project_record_hint and link_has_record_query
// share this test, so both agree on what names a record.
bool is_record_key(const std::string& key) { return key == "record_id" || key == "recordId" || key == "record"; }

// The key's presence is enough, even with an empty value; whether the value is a valid id is left
// to project_record_hint.
bool link_has_record_query(const std::optional<core::WebUrl>& url) {
    if (!url) return false;
    for (const auto& [key, value] : query_pairs(*url))
        if (is_record_key(key)) return true;
    return false;
}

std::expected<FeishuCliContext, std::string> locate_tool(const CliLocator& locate) { return locate(); }

// The Base's tables as the tool lists them: name and id.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> base_tables(
    const FeishuCliContext& context, const std::string& base_token) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    q.base_token = base_token;
    auto answer = run_feishu_query_cached(q, context, folder->path());
    if (!answer) return std::unexpected(answer.error().text());
    // The tool's answer may be a bare array or an object holding the array under "tables" or
    // "items"; the first of these that is an array wins. The pointer refers into answer, so answer
    // must stay alive while the list is walked.
    const Json* list = answer->is_array() ? &*answer : nullptr;
    if (list == nullptr && answer->is_object())
        for (const char* key : {"tables", "items"})
            if (auto it = answer->find(key); it != answer->end() && it->is_array()) {
                list = &*it;
                break;
            }
    std::vector<std::pair<std::string, std::string>> tables;
    // An answer in neither shape counts as a Base with no listed tables, not as an error.
    // Connecting then goes on without the tables that are looked up by name.
    if (list == nullptr) return tables;
    for (const Json& t : *list) {
        if (!t.is_object()) continue;
        const auto name = json_text_at(t, "/name");
        auto id = json_text_at(t, "/table_id");
        if (!id) id = json_text_at(t, "/id");
        // An entry lacking a name or an id is left out, since callers match on the name and store
        // the id.
        if (name && id) tables.emplace_back(*name, *id);
    }
    return tables;
}

// Empty counts as readable: the table could be read and merely holds no rows, which differs from a
// table the account cannot read.
bool readable(ReadStatus s) { return s == ReadStatus::Ready || s == ReadStatus::Empty; }

// Where a Base link leads now: the account the tool runs under, the Base
// link on the given host and the Base's tables. A link that is not a direct
// Base link is resolved afresh, never from the answers remembered earlier.
struct BaseLinkScope {
    std::string account_fingerprint;
    // Built by resolve_base_link_scope as the link's host plus "/base/" and the token, with no
    // query or fragment, so that two scopes can be compared as plain text.
    std::string base_url;
    std::vector<std::pair<std::string, std::string>> tables;
};

std::expected<BaseLinkScope, std::string> resolve_base_link_scope(const CliLocator& locate,
                                                                  const FeishuCliContext& context,
                                                                  const std::string& link) {
    auto url = check_feishu_link(link);
    if (!url) return std::unexpected(url.error());
    auto token = base_token_from_canonical_link(link);
    // The link does not carry the Base token itself, so the tool is asked. This goes through
    // run_feishu_query instead of the cached variant, because the same link may lead to another
    // Base by now.
    if (!token) {
        auto folder = create_protected_read_dir();
        if (!folder) return std::unexpected(folder.error());
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
        q.link = link;
        auto resolved = run_feishu_query(q, context, folder->path());
        if (!resolved) return std::unexpected(resolved.error().text());
        token = json_text_at(*resolved, "/base_token");
        // The token comes from the tool's answer and is about to become part of a URL path and a
        // table query, so its form is checked first.
        if (!token || !is_valid_feishu_id(*token))
            return std::unexpected(std::string("链接没有解析为可读取的多维表格。"));
    }
    auto who = require_project_bases_account(locate);
    if (!who) return std::unexpected(who.error());
    auto tables = base_tables(context, *token);
    if (!tables) return std::unexpected(tables.error());
    // Keeps the scheme and host and replaces the rest: a link with path "/x/y" and query
    // "table=t1" that stands for token T ends as the same host with "/base/T".
    url->query.reset();
    url->fragment.reset();
    url->path = "/base/" + *token;
    return BaseLinkScope{who->account_fingerprint, url->text(), std::move(*tables)};
}

}  // namespace

// The total of 9 is a fixed number, not derived from the target, while the completed count is the
// number of table ids recorded for it. A target without a Base token is reported as needing
// creation recovery.
StandardBaseStatus status_from_target(const BaseTarget& target) {
    return {target.base_url,          target.stage, target.template_version, target.table_ids.size(), 9,
            target.base_token.empty()};
}

core::Json standard_base_status_json(const StandardBaseStatus& s) {
    return {{"baseUrl", s.base_url},
            {"stage", s.stage},
            {"templateVersion", s.template_version},
            {"completedTables", s.completed_tables},
            {"totalTables", s.total_tables},
            {"needsCreationRecovery", s.needs_creation_recovery}};
}

// Has three outcomes: a record id, an empty optional when the link points to the right Base but
// names no record, or an error. A bare id is returned without any check that it belongs to
// base_token, so the caller has to look it up among the rows it read.
std::expected<std::optional<std::string>, std::string> project_record_hint(std::string_view value,
                                                                           const std::string& base_token) {
    if (is_valid_feishu_id(value)) return std::optional<std::string>(std::string(value));
    auto link = check_feishu_link(value);
    if (!link) {
        log("[bankruptcy] project_bases_failed op=project_record_hint status=Failed diag=none");
        return std::unexpected(std::string("请粘贴有效的项目飞书原记录链接。"));
    }
    // The token is taken from a copy without query and fragment; the original link keeps its query
    // because the record id is read from it below.
    core::WebUrl bare = *link;
    bare.query.reset();
    bare.fragment.reset();
    const auto token = base_token_from_url(bare.text());
    if (!token) return std::unexpected(std::string("项目原记录链接必须指向飞书Base。"));
    if (*token != base_token) return std::unexpected(std::string("项目原记录链接属于另一个飞书库，未加入项目。"));
    // The first record key decides. With "table=t1&record=r1" the table pair is skipped and r1 is
    // returned; an invalid id there is an error, and later keys are not tried.
    for (const auto& [key, v] : query_pairs(*link)) {
        if (!is_record_key(key)) continue;
        if (!is_valid_feishu_id(v)) return std::unexpected(std::string("项目原记录链接无效。"));
        return std::optional<std::string>(v);
    }
    return std::optional<std::string>{};
}

// Registers an existing Base for a project. It reads the Base, settles which remote record the
// project stands for, confirms that link, account and project are unchanged, and inserts the row
// last, so a failure on the way leaves no connection behind.
std::expected<void, std::string> connect_project_base(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id, const ConnectInput& input) {
    if (auto ok = require_project_libraries(pool, installation_id); !ok) return ok;
    if (auto ok = require_project(pool, installation_id, input.project_id); !ok) return ok;
    // Kept as typed, because the validated connection carries its own base_url, and the record
    // named in the query of the pasted link is looked for further down.
    const std::string entered = input.connection.base_url;
    auto connection = validate_bankruptcy_source_bindings(input.connection);
    if (!connection) return std::unexpected(connection.error());
    auto context = locate_tool(locate);
    if (!context) return std::unexpected(context.error());
    // An early check that avoids a full read when the token is already visible in the link. Other
    // links skip it and are covered by the same check after the read, which has the resolved
    // token.
    if (auto token = base_token_from_url(connection->base_url)) {
        auto account = require_project_bases_account(locate);
        if (!account) return std::unexpected(account.error());
        if (auto ok = ensure_base_available(pool, installation_id, account->account_fingerprint, *token); !ok)
            return ok;
    }
    auto read = read_feishu_source_cached(*context, *connection, false);
    if (!read) return std::unexpected(read.error().text());
    bind_read_cache_account(pool, installation_id, read->account_fingerprint);
    const auto token = base_token_from_url(read->base_url);
    if (!token) return std::unexpected(std::string("请使用已解析的飞书Base链接。"));
    if (auto ok = ensure_base_available(pool, installation_id, read->account_fingerprint, *token); !ok) return ok;
    // At least one projects table has to be readable, with or without rows; otherwise the
    // connection would have nothing to show the project from.
    const auto projects = std::find_if(read->tables.begin(), read->tables.end(), [](const SourceTableRead& t) {
        return t.kind == TableKind::Projects && readable(t.status);
    });
    if (projects == read->tables.end()) return std::unexpected(std::string("当前账号无法读取项目表，未加入项目。"));

    std::optional<std::string> record_id;
    // Input made up of whitespace counts as not given, so the pasted link can still supply the
    // record. An explicit value takes precedence over the link's query.
    const std::string remote = core::trim_copy(input.remote_project_id.value_or(""), core::is_unicode_whitespace);
    if (!remote.empty()) {
        auto hint = project_record_hint(remote, *token);
        if (!hint) return std::unexpected(hint.error());
        record_id = *hint;
    } else if (auto url = core::parse_web_url(entered); link_has_record_query(url)) {
        auto hint = project_record_hint(entered, *token);
        if (!hint) return std::unexpected(hint.error());
        record_id = *hint;
    }
    // Without a record id the connection covers the whole Base, and read_one later leaves its
    // snapshot unfiltered.
    if (record_id) {
        // The id must appear as record_id in one of the projects tables just read. A row without
        // that field yields an empty optional and so cannot match. This is also what ties a bare
        // id to this Base.
        bool found = false;
        for (const SourceTableRead& t : read->tables) {
            if (t.kind != TableKind::Projects) continue;
            for (const Json& row : t.records)
                found = found || json_text_at(row, "/record_id") == record_id;
        }
        if (!is_valid_feishu_id(*record_id) || !found)
            return std::unexpected(std::string("该项目记录不可读或不属于这个飞书库，未加入项目。"));
    }

    // The source read may have come from the cache, so the link is resolved again and has to give
    // the same account and the same Base URL. Without this, a link that now leads elsewhere could
    // be stored with the old Base's tables.
    auto scope = resolve_base_link_scope(locate, *context, connection->base_url);
    if (!scope) return std::unexpected(scope.error());
    if (scope->account_fingerprint != read->account_fingerprint || scope->base_url != read->base_url)
        return std::unexpected(std::string("项目库范围已变化，未加入项目。"));

    Json map = Json::object();
    std::map<std::string, std::string> ordered;
    // emplace leaves an existing key alone, so when two tables share a kind the first one read is
    // the one recorded. Tables without an id are left out.
    for (const SourceTableRead& t : read->tables)
        if (!t.table_id.empty()) ordered.emplace(std::string(table_kind_json(t.kind)), t.table_id);
    // These three tables are found by their exact display name in the Base's table list. One that
    // is missing or renamed is simply left out of the map and does not stop the connection.
    for (const auto& [key, name] : {std::pair<const char*, const char*>{"management", "管理事项"},
                                    {"submissions", "办理提交记录"},
                                    {"instructions", "说明"}}) {
        for (const auto& [table_name, id] : scope->tables)
            if (table_name == name) {
                ordered.emplace(key, id);
                break;
            }
    }
    for (const auto& [k, v] : ordered) map[k] = v;
    // The stored configuration carries the resolved Base URL instead of the entered link, so its
    // base_url agrees with the column written beside it.
    Connection stored = *connection;
    stored.base_url = read->base_url;

    // The reads above can take a while, during which the project may be removed or the user may
    // switch accounts. Both are checked again right before writing, so the row is not filed under
    // an account that is no longer current.
    if (auto ok = require_project(pool, installation_id, input.project_id); !ok) return ok;
    auto again = check_feishu_identity_with_retry(*context);
    if (!again) return std::unexpected(again.error().text());
    if (again->account_fingerprint != read->account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，未加入项目。"));
    // Drops the cached rows for this Base before the insert, so that answers built without the new
    // connection are not shown afterwards.
    invalidate_bankruptcy_read_cache_rows(pool, installation_id, *token);

    auto conn = pool.acquire();
    auto inserted =
        conn ? conn->get().execute(
                   "INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,"
                   "base_url,template_version,stage,config_json,remote_project_id,table_ids_json,created_at,updated_at) "
                   "VALUES(?,?,?,?,?,'1','ready',?,?,?,datetime('now'),datetime('now')) ON "
                   "CONFLICT(installation_id,project_id,account_fingerprint) DO NOTHING",
                   installation_id, input.project_id, read->account_fingerprint, *token, read->base_url,
                   connection_to_json(stored), record_id, map.dump())
             : std::unexpected(conn.error());
    if (!inserted) {
        log("[bankruptcy] project_bases_failed op=bankruptcy_project_base_connect detail=" + inserted.error().text());
        return std::unexpected(std::string("无法登记项目库连接。"));
    }
    // DO NOTHING turns an existing row for the same installation, project and account into zero
    // changed rows. The old connection stays untouched and the user is asked to remove it first.
    // Another account may hold its own row for the same project.
    if (*inserted == 0) return std::unexpected(std::string("此项目已有连接，请先移除本机连接后重新加入。"));
    return {};
}

// Looks up the connection first and applies the feature switch only if there is one. A project
// without its own connection comes back empty even when the feature is off, which lets
// open_project_base fall back to the team Base.
std::expected<std::optional<BaseTarget>, std::string> load_project_base_for_navigation(
    db::Pool& pool, const std::string& installation_id, const std::string& project_id,
    const std::string& account_fingerprint) {
    auto tie = load_for_account(pool, installation_id, project_id, account_fingerprint);
    if (!tie || !*tie) return tie;
    if (auto ok = require_project_libraries(pool, installation_id); !ok) {
        log("[bankruptcy] project_base_navigation_disabled");
        return std::unexpected(ok.error());
    }
    return tie;
}

// Opens the project's own connection if it has one, otherwise the Base that synchronisation linked
// it to. The link is reduced to a direct Base link, and the checks are then repeated before the
// opener runs.
std::expected<void, std::string> open_project_base(db::Pool& pool, const CliLocator& locate, const UrlOpener& open,
                                                   const std::string& installation_id, const std::string& project_id) {
    if (auto ok = require_project(pool, installation_id, project_id); !ok) return ok;
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    const std::string a = account->account_fingerprint;
    bind_read_cache_account(pool, installation_id, a);
    auto tie = load_project_base_for_navigation(pool, installation_id, project_id, a);
    if (!tie) return std::unexpected(tie.error());
    std::string link;
    if (*tie) {
        auto connection = connection_for_target(pool, **tie);
        if (!connection) return std::unexpected(connection.error());
        link = connection->base_url;
    } else {
        // The fallback joins the project's sync link to its target and is limited to targets of
        // the current account. The first row is used.
        auto conn = pool.acquire();
        std::optional<std::string> found;
        std::optional<std::string> failure;
        if (!conn) {
            failure = conn.error().text();
        } else {
            auto q = conn->get().query(
                "SELECT s.base_url FROM bankruptcy_sync_links l JOIN bankruptcy_sync_targets s ON "
                "s.installation_id=l.installation_id AND s.base_token=l.base_token WHERE l.installation_id=? AND "
                "l.entity='project' AND l.local_id=? AND s.account_fingerprint=?",
                installation_id, project_id, a);
            if (!q) {
                failure = q.error().text();
            } else if (auto row = q->step(); !row) {
                failure = row.error().text();
            } else if (*row) {
                found = q->column_text(0);
            }
        }
        // A database failure is kept apart from an empty result; otherwise a broken query would
        // tell the user that the project has no linked Base.
        if (failure) {
            log("[bankruptcy] project_bases_failed op=bankruptcy_project_base_open detail=" + *failure);
            return std::unexpected(std::string("无法核对原团队库。"));
        }
        if (!found) return std::unexpected(std::string("此账号下项目没有已关联的飞书库。"));
        link = *found;
    }
    if (!base_token_from_canonical_link(link)) {
        // A knowledge-base link, or one with a query: the Base it stands for,
        // on the same host.
        auto context = locate_tool(locate);
        if (!context) return std::unexpected(context.error());
        auto scope = resolve_base_link_scope(locate, *context, link);
        if (!scope) return std::unexpected(scope.error());
        if (scope->account_fingerprint != a) return std::unexpected(std::string("飞书账号已变化，请重新打开项目。"));
        link = scope->base_url;
    }
    // Resolving the link may have called the tool, so project and account are checked once more;
    // otherwise a Base could be opened for an account the user has just left.
    if (auto ok = require_project(pool, installation_id, project_id); !ok) return ok;
    auto again = require_project_bases_account(locate);
    if (!again) return std::unexpected(again.error());
    if (again->account_fingerprint != a) return std::unexpected(std::string("飞书账号已变化，请重新打开项目。"));
    if (*tie) {
        // Compares the whole target, so a connection that was removed or altered in the meantime
        // stops the opening instead of leading to the earlier Base.
        auto fresh = load_for_account(pool, installation_id, project_id, a);
        if (!fresh) return std::unexpected(fresh.error());
        if (!*fresh || **fresh != **tie) return std::unexpected(std::string("项目连接已变化，请重新读取。"));
    }
    if (auto opened = open(link); !opened) {
        log("[bankruptcy] project_bases_failed op=project_base_open error_kind=opener");
        return std::unexpected(std::string("无法打开项目飞书库。"));
    }
    return {};
}

// Removes the local row of the current account and changes nothing in Feishu. Removing a
// connection that does not exist succeeds, because the delete count is not examined.
std::expected<void, std::string> disconnect_project_base(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id) {
    if (auto ok = require_project(pool, installation_id, project_id); !ok) return ok;
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    bind_read_cache_account(pool, installation_id, account->account_fingerprint);
    auto tie = load_for_account(pool, installation_id, project_id, account->account_fingerprint);
    if (!tie) return std::unexpected(tie.error());
    // While the stage is "creating" the outcome of the generation is still unsettled, and this row
    // is the local record needed to recover or complete it, so it must not be deleted.
    if (*tie && (*tie)->stage == "creating")
        return std::unexpected(std::string("生成结果仍待核对，请先恢复或完成生成后再移除连接。"));
    auto conn = pool.acquire();
    auto done = conn ? conn->get().execute(
                           "DELETE FROM bankruptcy_project_bases WHERE installation_id=? AND project_id=? AND "
                           "account_fingerprint=?",
                           installation_id, project_id, account->account_fingerprint)
                     : std::unexpected(conn.error());
    if (!done) {
        log("[bankruptcy] project_bases_failed op=bankruptcy_project_base_disconnect detail=" + done.error().text());
        return std::unexpected(std::string("无法移除本机项目连接。"));
    }
    return {};
}

// Stores the flag on the current account's row, so other accounts keep their own setting. A hidden
// project stays in the refresh list, but read_one does not read its Base.
std::expected<void, std::string> set_project_base_hidden(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id, bool hidden) {
    if (auto ok = require_project(pool, installation_id, project_id); !ok) return ok;
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto tie = load_for_account(pool, installation_id, project_id, account->account_fingerprint);
    if (!tie) return std::unexpected(tie.error());
    bind_read_cache_account(pool, installation_id, account->account_fingerprint);
    auto conn = pool.acquire();
    auto done = conn ? conn->get().execute(
                           "UPDATE bankruptcy_project_bases SET hidden=?,updated_at=datetime('now') WHERE "
                           "installation_id=? AND project_id=? AND account_fingerprint=?",
                           hidden ? 1 : 0, installation_id, project_id, account->account_fingerprint)
                     : std::unexpected(conn.error());
    if (!done) {
        log("[bankruptcy] project_bases_failed op=bankruptcy_project_base_visibility detail=" + done.error().text());
        return std::unexpected(std::string("无法更新项目显示设置。"));
    }
    return {};
}

namespace {

// One connection as listed by refresh_project_bases. The rows are copied out of the database
// before the workers start, and the workers only read them.
struct ListRow {
    std::string project_id, name;
    bool hidden = false;
};

struct Entry {
    Json json;
    // A failed entry is still returned with its error text, but it keeps the whole refresh answer
    // out of the cache.
    bool failed = false;
    bool complete = true;  // every source of its snapshot read
};

void log_entry_failure(const std::string& message) {
    log("[bankruptcy] project_base_refresh entry_failed error_class=host_error message=" +
        redact_org_message(message));
}

// Builds the answer for one listed project and runs on a worker thread. Errors become an entry
// with an error text, so one unreadable Base does not spoil the others. An empty optional means
// the connection disappeared after the list was read, and the project is then dropped.
std::optional<Entry> read_one(db::Pool& pool, const CliLocator& locate, const std::string& installation_id,
                              const std::string& account, const ListRow& row) {
    auto first = load_for_account(pool, installation_id, row.project_id, account);
    const auto entry = [&](const std::string& url, Json target, Json snapshot, std::optional<std::string> error) {
        Entry e;
        e.failed = error.has_value();
        e.json = {{"projectId", row.project_id}, {"projectName", row.name},   {"baseUrl", url},
                  {"hidden", row.hidden},        {"target", std::move(target)}, {"snapshot", std::move(snapshot)},
                  {"error", error ? Json(*error) : Json(nullptr)}};
        return e;
    };
    if (!first) {
        log_entry_failure(first.error());
        // The target could not be loaded, so a placeholder status of 0 out of 9 tables keeps the
        // entry in the same shape as the others.
        return entry("", standard_base_status_json({"", "ready", 1, 0, 9, false}), nullptr, first.error());
    }
    if (!*first) return std::nullopt;
    const BaseTarget& target = **first;
    const Json status = standard_base_status_json(status_from_target(target));
    // Returning here spares hidden projects the Feishu read. Such an entry counts as neither
    // failed nor incomplete, so it does not prevent caching.
    if (row.hidden) return entry(target.base_url, status, nullptr, std::nullopt);
    bool complete = true;
    // The lambda is called on the spot; it lets the steps below leave early with an error that the
    // single check after it turns into an entry. It reports completeness through the captured
    // variable.
    auto snapshot = [&]() -> std::expected<ManagementSnapshot, std::string> {
        if (auto ok = ensure_base_available(pool, installation_id, account, target.base_token); !ok)
            return std::unexpected(ok.error());
        auto connection = connection_for_target(pool, target);
        if (!connection) return std::unexpected(connection.error());
        auto context = locate();
        if (!context) return std::unexpected(context.error());
        auto read = read_feishu_source_cached(*context, *connection, false);
        if (!read) return std::unexpected(read.error().detail.value_or(read.error().text()));
        if (read->account_fingerprint != target.account_fingerprint)
            return std::unexpected(std::string("飞书账号已变化，请重新读取。"));
        // The connection may have been removed or replaced while the Base was being read.
        // Comparing the full target prevents a snapshot of the old Base from being shown under the
        // new connection.
        auto again = load_for_account(pool, installation_id, row.project_id, read->account_fingerprint);
        if (!again) return std::unexpected(again.error());
        if (!*again || **again != target) return std::unexpected(std::string("项目连接已变化，请重新读取。"));
        auto due_soon = load_due_soon_days(pool, installation_id);
        if (!due_soon) return std::unexpected(due_soon.error());
        ManagementSnapshot snap =
            project_bankruptcy_base_tables(*connection, read->base_url, read->account_fingerprint, read->digest,
                                           read->tables, core::system_clock_instance().now(), *due_soon);
        std::optional<std::string> remote;
        {
            auto conn = pool.acquire();
            std::optional<std::string> failure;
            if (!conn) {
                failure = conn.error().text();
            } else if (auto q = conn->get().query(
                           "SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id=? AND "
                           "project_id=? AND account_fingerprint=?",
                           installation_id, row.project_id, target.account_fingerprint);
                       !q) {
                failure = q.error().text();
            } else if (auto r = q->step(); !r) {
                failure = r.error().text();
            } else if (*r && !q->column_is_null(0)) {
                remote = q->column_text(0);
            }
            if (failure) {
                log("[bankruptcy] project_bases_failed op=read_one detail=" + *failure);
                return std::unexpected(std::string("无法核对关联项目。"));
            }
        }
        // Narrows the snapshot to the linked record. With remote "r1", project r1 stays, a task
        // listing r1 and r2 stays, and a task listing r2 alone or no project goes. When the column
        // is null the whole Base is kept.
        if (remote) {
            const auto has = [&](const std::vector<std::string>& ids) {
                return std::find(ids.begin(), ids.end(), *remote) != ids.end();
            };
            std::erase_if(snap.projects, [&](const Project& p) { return p.id != *remote; });
            std::erase_if(snap.tasks, [&](const Task& t) { return !has(t.project_ids); });
            std::erase_if(snap.materials, [&](const Material& m) { return !has(m.project_ids); });
        }
        // One source that could not be read marks the entry incomplete. The snapshot is still
        // shown, but the combined answer is not stored, so the gap does not outlive this refresh.
        for (const SourceStatus& s : snap.sources) complete = complete && readable(s.status);
        return snap;
    }();
    if (!snapshot) {
        log_entry_failure(snapshot.error());
        return entry(target.base_url, status, nullptr, snapshot.error());
    }
    Entry e = entry(target.base_url, status, core::encode_json(*snapshot), std::nullopt);
    e.complete = complete;
    return e;
}

}  // namespace

// Returns a JSON array with one entry per connection of the current account, in list order.
// Failures of single projects sit inside their entries; an error is returned when the switch, the
// account, the list query or the final identity check fails.
std::expected<core::Json, std::string> refresh_project_bases(db::Pool& pool, const CliLocator& locate,
                                                             const std::string& installation_id, bool force_refresh) {
    if (auto ok = require_project_libraries(pool, installation_id); !ok) return std::unexpected(ok.error());
    // Taken before any reading starts and passed to the save at the end, so the stored answer is
    // tied to the epoch in which its reads began.
    const auto generation = begin_read_cache_epoch(pool, installation_id);
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    const std::string a = account->account_fingerprint;
    bind_read_cache_account(pool, installation_id, a);
    std::vector<ListRow> rows;
    {
        auto conn = pool.acquire();
        if (!conn) {
            log("[bankruptcy] project_bases_failed op=bankruptcy_project_bases_refresh detail=" + conn.error().text());
            return std::unexpected(std::string("无法读取本人项目库。"));
        }
        // A forced refresh first drops the cached sources, so the reads below have to fetch them
        // again. DISTINCT matters because several projects may share one Base. The tokens are
        // collected completely before the first one is invalidated.
        if (force_refresh) {
            auto q = conn->get().query(
                "SELECT DISTINCT base_token FROM bankruptcy_project_bases WHERE installation_id=? AND "
                "account_fingerprint=?",
                installation_id, a);
            std::vector<std::string> tokens;
            std::optional<std::string> failure;
            if (!q) failure = q.error().text();
            while (!failure) {
                auto r = q->step();
                if (!r) {
                    failure = r.error().text();
                    break;
                }
                if (!*r) break;
                tokens.push_back(q->column_text(0));
            }
            if (failure) {
                log("[bankruptcy] project_bases_failed op=force_refresh error_class=database detail=" + *failure);
                return std::unexpected(std::string("无法读取本人项目库。"));
            }
            for (const std::string& t : tokens) invalidate_bankruptcy_source_cache(t);
        }
        // The join leaves out connections whose local project is marked deleted. Sorting by
        // creation time and then project id keeps the order stable when two rows share a
        // timestamp.
        auto q = conn->get().query(
            "SELECT b.project_id,p.name,b.hidden FROM bankruptcy_project_bases b JOIN bankruptcy_local_projects p ON "
            "p.installation_id=b.installation_id AND p.id=b.project_id AND p.deleted_at IS NULL WHERE "
            "b.installation_id=? AND b.account_fingerprint=? ORDER BY b.created_at,b.project_id",
            installation_id, a);
        if (!q) {
            log("[bankruptcy] project_bases_failed op=bankruptcy_project_bases_refresh detail=" + q.error().text());
            return std::unexpected(std::string("无法读取本人项目库。"));
        }
        for (;;) {
            auto r = q->step();
            if (!r) {
                log("[bankruptcy] project_bases_failed op=bankruptcy_project_bases_refresh detail=" + r.error().text());
                return std::unexpected(std::string("无法读取本人项目库。"));
            }
            if (!*r) break;
            rows.push_back({q->column_text(0), q->column_text(1), q->column_int64(2) != 0});
        }
    }
    // At most four reads at a time, answers kept in list order.
    std::vector<std::optional<Entry>> entries(rows.size());
    // With 10 rows the batches start at 0, 4 and 8 and hold 4, 4 and 2 reads. The workers capture
    // rows by reference, so that vector must not change until their futures have been collected.
    for (std::size_t start = 0; start < rows.size(); start += 4) {
        std::vector<std::future<std::optional<Entry>>> batch;
        for (std::size_t i = start; i < std::min(rows.size(), start + 4); ++i)
            batch.push_back(std::async(std::launch::async,
                                       [&, i] { return read_one(pool, locate, installation_id, a, rows[i]); }));
        // get waits for the worker, so the next batch starts after the whole current one has
        // finished. The slot start + i restores list order whichever read ends first.
        for (std::size_t i = 0; i < batch.size(); ++i) entries[start + i] = batch[i].get();
    }
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    // The reads may have run for some time, so the account is verified again before its data is
    // handed out; on a mismatch the whole answer is withheld.
    if (auto ok = verify_display_identity(pool, installation_id, *context, a); !ok) return std::unexpected(ok.error());
    Json answer = Json::array();
    // Storing needs a generation and no failed or incomplete entry. Dropped entries do not count
    // against it, and an empty list can be stored as well.
    bool storable = generation.has_value();
    for (auto& e : entries) {
        if (!e) continue;
        storable = storable && !e->failed && e->complete;
        answer.push_back(std::move(e->json));
    }
    if (storable) save_read_cache_entry(pool, installation_id, a, "", CacheKind::ProjectBases, "", answer, generation);
    return answer;
}

}  // namespace qm::bankruptcy
