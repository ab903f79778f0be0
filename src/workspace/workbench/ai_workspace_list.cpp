/*
 * Lists the standalone user workspaces of the host's data space by latest activity, and archives
 * one of them. For the list, one query reads the workspaces and two more gather document and
 * message times by workspace id; the newest time that can be parsed becomes lastModifiedAt and the
 * sort key. Archiving checks its input first, then reads and changes the row in one transaction,
 * and touches the live projection only after the commit.
 */
#include "workspace/workbench/ai_workspace_list.h"

#include <algorithm>
#include <map>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;
Fail fail(std::string_view prefix, const db::DbError& e) { return Fail(std::string(prefix) + e.text()); }

// Holds the instant for comparing next to the text to hand back, since times with different zones
// cannot be ordered by their text.
struct Best {
    core::SystemTime at;
    std::string text;
};

// A time already in RFC 3339 keeps its own spelling apart from outer whitespace, while one stored
// without a zone is rewritten in that form. Empty optional means neither reading worked.
std::optional<Best> parsed(std::string_view raw) {
    const std::string_view t = core::trim_unicode_whitespace(raw);
    if (auto at = core::parse_rfc3339(t)) return Best{*at, std::string(t)};
    if (auto at = parse_activity_timestamp(t)) return Best{*at, core::format_rfc3339(*at)};
    return std::nullopt;
}

}  // namespace

std::optional<core::SystemTime> parse_activity_timestamp(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (auto at = core::parse_rfc3339(t)) return at;
    // A time stored without a zone: "YYYY-MM-DD HH:MM:SS" and an optional
    // fraction, taken as UTC.
    if (t.size() < 19 || t[10] != ' ') return std::nullopt;
    // The first 19 characters are date, space and time; what follows must be empty or a dot with
    // at least one digit. For "2026-01-02 08:00:00.25" the rest is ".25" and passes, while a lone
    // "." or "+08:00" is refused.
    const std::string_view rest = t.substr(19);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
    }
    // Only the space and the fraction were checked above; the digits and their ranges are left to
    // this parse. The space stays where a T could stand, so the parser has to accept it.
    return core::parse_rfc3339(std::string(t) + "Z");
}

// Times that cannot be parsed are passed over. With created_at "2026-01-01T00:00:00Z" and the
// times "bad" and "2026-01-03 09:00:00", the third of January wins. If nothing parses, created_at
// is returned unchanged.
std::string latest_activity_timestamp(std::string_view created_at, const std::vector<std::string>& times) {
    std::optional<Best> best = parsed(created_at);
    for (const auto& t : times) {
        auto p = parsed(t);
        // The strict comparison keeps the earlier candidate on a tie, beginning with created_at.
        if (p && (!best || p->at > best->at)) best = std::move(p);
    }
    return best ? best->text : std::string(created_at);
}

std::expected<std::vector<AiWorkspaceListItem>, std::string> list_ai_workspaces(db::Pool& pool,
                                                                                std::optional<std::string_view> kind) {
    const auto parsed_kind = QM_TRY(ai_workspace::parse_ai_workspace_kind(kind));
    const std::string space = QM_TRY(db::resolve_host_data_space(pool));
    auto conn = pool.acquire();
    if (!conn) return fail("读取 AI 工作区失败:", conn.error());
    db::Connection& c = conn->get();

    std::vector<AiWorkspaceListItem> items;
    {
        // A writing workspace is one without a row in the kinds table; otherwise a row saying
        // 'research' is required. A workspace with a row of some other kind appears in neither
        // list.
        const std::string kind_rule =
            parsed_kind == ai_workspace::AiWorkspaceKind::writing
                ? "NOT EXISTS (SELECT 1 FROM workbench_workspace_kinds k WHERE k.data_space_id = w.data_space_id AND "
                  "k.workspace_id = w.id)"
                : "EXISTS (SELECT 1 FROM workbench_workspace_kinds k WHERE k.data_space_id = w.data_space_id AND "
                  "k.workspace_id = w.id AND k.kind = 'research')";
        // Selecting NULL keeps the column count the same for both kinds, so the reading loop can
        // take column 4 either way.
        const std::string doc_type = parsed_kind == ai_workspace::AiWorkspaceKind::writing ? "t.doc_type" : "NULL";
        // Inside the lambda QM_TRY returns the database error, which is then given its message in
        // one place.
        auto read = [&]() -> db::DbResult<void> {
            auto stmt = QM_TRY(c.query(
                "SELECT w.id, w.title, w.revision, w.created_at, " + doc_type +
                    " FROM workbench_workspaces w LEFT JOIN workbench_workspace_doc_types t ON t.workspace_id = w.id "
                    "AND t.data_space_id = w.data_space_id WHERE w.data_space_id = ?1 AND w.scope_kind = 'standalone' "
                    "AND w.workspace_purpose = 'user' AND w.case_id IS NULL AND w.case_series_id IS NULL AND "
                    "w.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM contract_task_workspaces x WHERE "
                    "x.workspace_id = w.id AND x.data_space_id = w.data_space_id) AND " +
                    kind_rule,
                space));
            while (QM_TRY(stmt.step())) {
                AiWorkspaceListItem item;
                item.workspaceId = QM_TRY(stmt.get<std::string>(0));
                item.title = QM_TRY(stmt.get<std::string>(1));
                item.revision = QM_TRY(stmt.get<int64_t>(2));
                item.scopeKind = "standalone";
                item.createdAt = QM_TRY(stmt.get<std::string>(3));
                item.docType = QM_TRY(stmt.get<std::optional<std::string>>(4));
                items.push_back(std::move(item));
            }
            return {};
        };
        if (auto r = read(); !r) return fail("读取 AI 工作区失败:", r.error());
    }

    // The queries that fill this do not repeat all the filters of the list, so it may hold
    // archived or other workspaces; those entries are simply not looked up.
    std::map<std::string, std::vector<std::string>> times;
    auto collect = [&](std::string_view sql) -> db::DbResult<void> {
        auto stmt = QM_TRY(c.query(sql, space));
        while (QM_TRY(stmt.step())) {
            auto id = QM_TRY(stmt.get<std::string>(0));
            auto at = QM_TRY(stmt.get<std::optional<std::string>>(1));
            // The message query gives NULL for a session without messages, and such a session adds
            // no time.
            if (at) times[id].push_back(std::move(*at));
        }
        return {};
    };
    if (auto r = collect("SELECT d.workspace_id, d.updated_at FROM workbench_documents d JOIN workbench_workspaces w ON "
                         "w.id = d.workspace_id AND w.data_space_id = d.data_space_id WHERE d.data_space_id = ?1 AND "
                         "w.scope_kind = 'standalone'");
        !r)
        return fail("读取 AI 工作区文稿时间失败:", r.error());
    // Takes one message per session, the last by run_epoch and revision and not by clock time. A
    // workspace with several sessions gets several times, from which the latest is chosen below.
    if (auto r = collect(
            "SELECT c.workspace_id, (SELECT m.created_at FROM agent_session_messages m WHERE m.session_id = "
            "s.session_id ORDER BY m.run_epoch DESC, m.revision DESC LIMIT 1) FROM workbench_conversation_sessions s "
            "JOIN workbench_conversations c ON c.id = s.conversation_id JOIN workbench_workspaces w ON w.id = "
            "c.workspace_id WHERE w.data_space_id = ?1 AND w.scope_kind = 'standalone'");
        !r)
        return fail("读取 AI 工作区消息时间失败:", r.error());

    // Keeps the parsed time beside the item, so the sort does not parse texts at each comparison.
    struct Keyed {
        std::optional<core::SystemTime> at;
        AiWorkspaceListItem item;
    };
    std::vector<Keyed> keyed;
    for (auto& item : items) {
        // A shared empty vector lets the conditional below yield a reference in both cases,
        // without copying the times.
        static const std::vector<std::string> none;
        const auto it = times.find(item.workspaceId);
        item.lastModifiedAt = latest_activity_timestamp(item.createdAt, it == times.end() ? none : it->second);
        // Braced initialisers are evaluated from left to right, so lastModifiedAt is read before
        // the item is moved away.
        keyed.push_back({parse_activity_timestamp(item.lastModifiedAt), std::move(item)});
    }
    // Newest first, items without a readable time last, and equal or missing times ordered by
    // workspace id, which keeps the order the same from call to call.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.at && b.at && *a.at != *b.at) return *a.at > *b.at;
        if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
        return a.item.workspaceId < b.item.workspaceId;
    });
    std::vector<AiWorkspaceListItem> out;
    for (auto& k : keyed) out.push_back(std::move(k.item));
    return out;
}

std::expected<void, std::string> archive_ai_workspace(db::Pool& pool, workbench_events::WorkbenchLiveProjection* live,
                                                      std::string_view workspace_id, int64_t expected_revision) {
    // The value is dropped: this call makes an unresolvable data space the first error reported,
    // ahead of those about the arguments.
    QM_TRY(db::resolve_host_data_space(pool));
    const std::string_view invalid_id = "ai_workspace_id_invalid: 工作区标识无效";
    // An id with whitespace around it is refused, not trimmed. The UUID check comes after the
    // revision check, so a malformed id with revision 0 reports the revision.
    if (workspace_id.empty() || core::trim_unicode_whitespace(workspace_id).size() != workspace_id.size())
        return Fail(std::string(invalid_id));
    if (expected_revision < 1) return Fail("ai_workspace_revision_invalid: 工作区版本无效");
    if (!core::is_uuid(workspace_id)) return Fail(std::string(invalid_id));
    const std::string space = QM_TRY(db::resolve_host_data_space(pool));
    {
        // The status read and the archiving share one immediate transaction, so no other writer
        // can change the row between the checks and the update.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("开始 AI 工作区归档事务失败:", txn.error());
        struct Row {
            std::string scope, purpose;
            std::optional<std::string> archived_at;
        };
        // An empty optional means no such row in this data space, which is kept apart from a
        // failed read. A workspace of another data space therefore looks the same as one that does
        // not exist.
        auto read = [&]() -> db::DbResult<std::optional<Row>> {
            auto stmt = QM_TRY(txn->conn().query("SELECT scope_kind, workspace_purpose, archived_at FROM "
                                                 "workbench_workspaces WHERE id = ?1 AND data_space_id = ?2",
                                                 workspace_id, space));
            if (!QM_TRY(stmt.step())) return std::optional<Row>();
            Row r;
            r.scope = QM_TRY(stmt.get<std::string>(0));
            r.purpose = QM_TRY(stmt.get<std::string>(1));
            r.archived_at = QM_TRY(stmt.get<std::optional<std::string>>(2));
            return std::optional<Row>(std::move(r));
        };
        auto row = read();
        if (!row) return fail("读取 AI 工作区归档状态失败:", row.error());
        if (!*row) return Fail("ai_workspace_not_found: 工作区不存在或不属于当前数据空间");
        if ((*row)->scope != "standalone" || (*row)->purpose != "user")
            return Fail("ai_workspace_scope_invalid: 仅允许删除独立材料起草工作区");
        if ((*row)->archived_at) return Fail("ai_workspace_archived: 工作区已经在回收站");
        // The expected revision is not compared here, only passed on together with the open
        // transaction. An error returns before the commit.
        if (auto archived = archive_workbench_workspace(txn->conn(), workspace_id, expected_revision); !archived)
            return Fail(archived.error().text());
        if (auto done = txn->commit(); !done) return fail("提交 AI 工作区归档事务失败:", done.error());
    }
    // Comes after the commit, so a refused or failed archive leaves the projection as it was. The
    // result is ignored because the archive already stands, and live may be null.
    if (live) (void)workbench_events::evict_live_projection_entries(*live, space, workspace_id);
    return {};
}

}  // namespace qm::workbench
