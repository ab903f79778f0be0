/*
 * Answers the desk's settings calls for the case sync: switching it on or taking it over, and the
 * status, preview, review list and review resolutions. Each operation resolves the data space
 * before it touches a table, then works on the binding rows and the link rows that point at them.
 * Enabling and resolving change rows under the case lock and release it before they start a round
 * through run_case_sync. Status, preview and the review list only read and do not take that lock.
 * Database failures become text through case_sync_step_error, and other errors travel up as
 * messages of their own.
 */
#include <set>

#include "case/case_records/case_todos.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "desks/ticktick/case_sync.h"
#include "desks/ticktick/case_sync_internal.h"
#include "desks/ticktick/client.h"

namespace qm::ticktick {

namespace {

using core::Json;

struct CaseScope {
    // Borrowed from the services, not owned. It is non-null in a scope that
    // resolve_case_sync_scope returned, so the helpers below use it without a check.
    db::V5Database* database;
    std::string data_space_id;
};

// Turns the services into a database and data space pair. The null check has to come first because
// the next step already goes through the pool.
std::expected<CaseScope, std::string> resolve_case_sync_scope(const TickTickServices& s) {
    if (s.database == nullptr) return std::unexpected(std::string("案件数据库尚未就绪"));
    auto space = db::resolve_host_data_space(s.database->pool());
    if (!space) return std::unexpected(space.error());
    return CaseScope{s.database, std::move(*space)};
}

// The owner is kept here so that the status can compare it with the installation id of this
// computer.
struct ActiveBinding {
    std::string id, remote_project_id, owner_installation_id;
};
// Has no owner or state because it serves only to find the old project and to carry the links of
// the old binding over.
struct LatestBinding {
    std::string id, remote_project_id;
};

// The result has two layers: an error means the read failed, an empty optional means the data
// space has no active binding. If several rows were active, the newest by created_at would be
// taken.
std::expected<std::optional<ActiveBinding>, std::string> read_active_case_binding(const TickTickServices& s,
                                                                                  const CaseScope& scope) {
    auto fail = [&](const db::DbError& e) { return std::unexpected(case_sync_step_error(s, "读取同步设置", e)); };
    auto conn = scope.database->pool().acquire();
    if (!conn) return fail(conn.error());
    // The statement is declared after its connection, so on every return it is destroyed before
    // the connection is released.
    auto st = conn->get().prepare(
        "SELECT id, remote_project_id, owner_installation_id FROM ticktick_case_sync_bindings WHERE data_space_id = ? "
        "AND state = 'active' ORDER BY created_at DESC LIMIT 1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, scope.data_space_id); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // A step that works but yields no row is the normal "sync is off" answer, not a failure.
    if (!*row) return std::optional<ActiveBinding>{};
    return std::optional<ActiveBinding>(ActiveBinding{st->column_text(0), st->column_text(1), st->column_text(2)});
}

// Unlike the active read, this ignores the state, so a binding detached by switching the sync off
// is still found and its project and links can be picked up again. It does filter by api_base, so
// a project id recorded for one service address is not used against another.
std::expected<std::optional<LatestBinding>, std::string> read_latest_case_binding(const TickTickServices& s,
                                                                                  const CaseScope& scope,
                                                                                  const std::string& api_base) {
    auto fail = [&](const db::DbError& e) { return std::unexpected(case_sync_step_error(s, "读取同步设置", e)); };
    auto conn = scope.database->pool().acquire();
    if (!conn) return fail(conn.error());
    auto st = conn->get().prepare(
        "SELECT id, remote_project_id FROM ticktick_case_sync_bindings WHERE data_space_id = ? AND api_base = ? "
        "ORDER BY created_at DESC LIMIT 1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, scope.data_space_id); !b) return fail(b.error());
    if (auto b = st->bind(2, api_base); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<LatestBinding>{};
    return std::optional<LatestBinding>(LatestBinding{st->column_text(0), st->column_text(1)});
}

// Answers true only when the listing succeeded and the id is not in it. A failed listing comes
// back as an error instead, because a false "missing" would make enable_case_sync create another
// project and wipe the task ids of the links. Without an id it answers false and sends no request.
std::expected<bool, std::string> case_project_missing(const TickTickEndpoint& at, const OptText& project_id) {
    if (!project_id) return false;
    auto projects = list_projects_for_binding(at);
    if (!projects) return std::unexpected(projects.error());
    for (const auto& p : *projects) {
        if (p.id == *project_id) return false;
    }
    return true;
}

// Holds the store lock just while the address and token are read. The guard ends with this
// function, so the callers' requests to the service run without it.
std::expected<TickTickEndpoint, std::string> connection_of_store(const TickTickServices& s) {
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(s.store);
    if (!state) return std::unexpected(state.error());
    auto token = require_access_token(*state);
    if (!token) return std::unexpected(token.error());
    return TickTickEndpoint{state->config.api_base, *token};
}

// Waits for the case lock with a token that never cancels, which is why the result is dereferenced
// without a check. The caller must keep the returned guard alive for as long as it needs the lock.
core::FifoMutex::Guard hold_case_lock() { return std::move(*case_sync_lock().lock(core::CancelToken::never())); }

std::string todo_error_text(case_records::CaseTodoError::Kind kind) {
    return std::string(case_records::CaseTodoError{kind}.message());
}

}  // namespace

// Works in three stages: read and ask the service, rewrite bindings and links in one transaction,
// then run a round. The first two happen under the case lock; the inner block ends it before the
// round, which does its own waiting.
ActionResult enable_case_sync(const TickTickServices& s, bool take_over) {
    auto scope = resolve_case_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    {
        auto guard = hold_case_lock();
        // Read under the lock, so of two enable calls queued on it the second sees the binding the
        // first one committed and is refused.
        auto active = read_active_case_binding(s, *scope);
        if (!active) return std::unexpected(active.error());
        if (!take_over && *active) return std::unexpected(std::string("案件待办同步已开启"));
        if (take_over && !*active) return std::unexpected(std::string("案件待办同步尚未开启"));
        // The token is needed from here on. Without a connection the call stops before any row has
        // changed.
        auto at = connection_of_store(s);
        if (!at) return std::unexpected(at.error());

        // The binding whose links are carried over. A takeover uses the active one, whatever its
        // api_base; a plain enable uses the newest one for the current address, and there may be
        // none.
        std::optional<LatestBinding> earlier;
        if (take_over) {
            earlier = LatestBinding{(*active)->id, (*active)->remote_project_id};
        } else {
            auto latest = read_latest_case_binding(s, *scope, at->api_base);
            if (!latest) return std::unexpected(latest.error());
            earlier = *latest;
        }
        std::string project_id;
        bool recreated = false;
        if (earlier) {
            // Asked before the transaction opens, so the write lock on the database is not held
            // while waiting for the network.
            auto missing = case_project_missing(*at, earlier->remote_project_id);
            if (!missing) return std::unexpected(missing.error());
            if (!*missing) {
                project_id = earlier->remote_project_id;
            } else {
                recreated = true;
            }
        }
        // Empty in two cases: there was no earlier binding, or its project is gone. A refused
        // create leaves the database as it was, since nothing has been written yet.
        if (project_id.empty()) {
            auto made = create_project(*at, std::string(kCaseProjectName));
            if (!made) return std::unexpected(made.error());
            project_id = made->id;
        }

        const std::string binding_id = core::new_uuid_v4();
        // One time for the whole operation, so the detached binding, the new one and the links
        // changed here carry the same stamp.
        const std::string now = core::now_rfc3339(*s.clock);
        auto step = [&](std::string_view label, const db::DbError& e) -> ActionResult {
            return std::unexpected(case_sync_step_error(s, label, e));
        };
        // An immediate transaction takes SQLite's write lock at the start rather than at the first
        // write. None of the steps below takes effect before the commit at the end of the block.
        auto txn = db::begin_immediate_transaction(scope->database->pool());
        if (!txn) return step("开启同步", txn.error());
        auto& conn = txn->conn();
        // Comes before the insert so that the new row is the only active one of the data space. In
        // a plain enable it normally matches nothing; in a takeover it retires the previous owner.
        // Links still point at the old binding id until they are moved below.
        if (auto r = conn.execute("UPDATE ticktick_case_sync_bindings SET state = 'detached', updated_at = ? WHERE "
                                  "data_space_id = ? AND state = 'active'",
                                  now, scope->data_space_id);
            !r) {
            return step("开启同步", r.error());
        }
        auto installation = current_installation_id(s);
        if (!installation) return std::unexpected(installation.error());
        if (auto r = conn.execute("INSERT INTO ticktick_case_sync_bindings(id, data_space_id, api_base, "
                                  "remote_project_id, owner_installation_id, state, created_at, updated_at) "
                                  "VALUES(?, ?, ?, ?, ?, 'active', ?, ?)",
                                  binding_id, scope->data_space_id, at->api_base, project_id, *installation, now, now);
            !r) {
            return step("开启同步", r.error());
        }
        if (earlier) {
            // Has to run before the links are moved, because it selects them by the earlier
            // binding's id. COALESCE matters in both updates: a NULL reason compared with != gives
            // NULL, so links without a reason would otherwise be skipped.
            if (recreated) {
                // The old project is gone: its tasks cannot be found again, so
                // every carried link starts over with a fresh marker.
                if (auto r = conn.execute(
                        "UPDATE ticktick_case_todo_links SET remote_task_id = NULL, create_marker = "
                        "lower(hex(randomblob(16))), create_attempted_at = NULL, base_remote_title = NULL, "
                        "base_case_short = NULL, base_due_date = NULL, base_status = NULL, base_etag = NULL, "
                        "missing_rounds = 0, last_synced_at = NULL WHERE data_space_id = ? AND binding_id = ? AND "
                        "COALESCE(review_reason, '') != 'user_detached'",
                        scope->data_space_id, earlier->id);
                    !r) {
                    return step("重置同步链接", r.error());
                }
            }
            // Moves the links to the new binding. SQLite evaluates every right-hand side against
            // the old row, so both CASE expressions see the old state. A detached link with reason
            // 'resume_review:remote_moved' has the 14-character prefix cut off and becomes
            // needs_review with 'remote_moved'; a bare prefix becomes NULL. Links already in
            // review stay there, and the others go to pending_create, keeping their task id unless
            // the project was recreated. Links with 'user_detached' stay on the old binding.
            if (auto r = conn.execute(
                    "UPDATE ticktick_case_todo_links SET binding_id = ?, state = CASE WHEN state = 'needs_review' OR "
                    "(state = 'detached' AND substr(review_reason, 1, 14) = 'resume_review:') THEN 'needs_review' "
                    "ELSE 'pending_create' END, review_reason = CASE WHEN state = 'detached' AND "
                    "substr(review_reason, 1, 14) = 'resume_review:' THEN NULLIF(substr(review_reason, 15), '') ELSE "
                    "review_reason END, updated_at = ? WHERE data_space_id = ? AND binding_id = ? AND "
                    "COALESCE(review_reason, '') != 'user_detached'",
                    binding_id, now, scope->data_space_id, earlier->id);
                !r) {
                return step("恢复同步链接", r.error());
            }
        }
        // Registers open native to-dos of unarchived cases that have no link row at all. NOT
        // EXISTS looks at links of any binding and state, so a to-do the user detached is not
        // registered again by switching the sync on. randomblob is evaluated per row, which gives
        // each link its own marker of 32 hex digits.
        if (auto r = conn.execute(
                "INSERT INTO ticktick_case_todo_links(work_item_id, data_space_id, case_file_id, binding_id, "
                "create_marker, state, created_at, updated_at) SELECT w.id, w.data_space_id, w.case_file_id, ?, "
                "lower(hex(randomblob(16))), 'pending_create', ?, ? FROM work_items w JOIN case_files c ON c.id = "
                "w.case_file_id AND c.data_space_id = w.data_space_id WHERE w.data_space_id = ? AND c.archived_at IS "
                "NULL AND w.deadline_id IS NULL AND w.legacy_occurred_at IS NULL AND w.origin = 'native' AND "
                "w.status IN ('open', 'in_progress') AND NOT EXISTS (SELECT 1 FROM ticktick_case_todo_links l WHERE "
                "l.work_item_id = w.id)",
                binding_id, now, now, scope->data_space_id);
            !r) {
            return step("登记案件待办", r.error());
        }
        if (auto r = txn->commit(); !r) return step("开启同步", r.error());
    }
    // The binding is committed by now. If this first round fails, the caller gets its error, but
    // the sync stays on.
    auto round = run_case_sync(s);
    if (!round) return std::unexpected(round.error());
    return Json{{"ok", true}};
}

// Without an active binding the defaults below are the answer: no reviews, no last sync and
// isOwnerDevice true.
ActionResult case_sync_status(const TickTickServices& s) {
    auto scope = resolve_case_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    auto active = read_active_case_binding(s, *scope);
    if (!active) return std::unexpected(active.error());
    std::int64_t reviews = 0;
    Json last_sync = nullptr;
    bool owner = true;
    if (*active) {
        auto fail = [&](const db::DbError& e) -> ActionResult {
            return std::unexpected(case_sync_step_error(s, "读取同步状态", e));
        };
        auto conn = scope->database->pool().acquire();
        if (!conn) return fail(conn.error());
        // CASE without ELSE yields NULL, which COUNT ignores, so only needs_review links are
        // counted. Conflict notes on synced links appear in the review list but not in this
        // number. MAX is NULL while no link has been synced, and lastSyncAt then stays null.
        auto st = conn->get().prepare(
            "SELECT COUNT(CASE WHEN state = 'needs_review' THEN 1 END), MAX(last_synced_at) FROM "
            "ticktick_case_todo_links WHERE data_space_id = ? AND binding_id = ?");
        if (!st) return fail(st.error());
        if (auto b = st->bind(1, scope->data_space_id); !b) return fail(b.error());
        if (auto b = st->bind(2, (*active)->id); !b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) {
            reviews = st->column_int64(0);
            if (auto t = st->column_optional_text(1)) last_sync = *t;
        }
        auto installation = current_installation_id(s);
        if (!installation) return std::unexpected(installation.error());
        owner = *installation == (*active)->owner_installation_id;
    }
    const auto error = last_case_sync_error();
    return Json{{"enabled", active->has_value()},
                {"projectName", *active ? Json(std::string(kCaseProjectName)) : Json(nullptr)},
                {"isOwnerDevice", owner},
                {"lastSyncAt", last_sync},
                {"reviewCount", reviews},
                {"lastError", error ? Json(*error) : Json(nullptr)}};
}

// Shows what enabling would push, without writing anything. It does ask the service for its
// projects when an earlier binding exists, so it needs a connected account.
ActionResult case_sync_preview(const TickTickServices& s) {
    auto scope = resolve_case_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    auto at = connection_of_store(s);
    if (!at) return std::unexpected(at.error());
    auto latest = read_latest_case_binding(s, *scope, at->api_base);
    if (!latest) return std::unexpected(latest.error());
    // With no earlier binding the id is empty and the answer is false: a first project will be
    // created, but none is being recreated.
    auto missing = case_project_missing(*at, *latest ? OptText((*latest)->remote_project_id) : std::nullopt);
    if (!missing) return std::unexpected(missing.error());

    // To-dos the user has detached, under whichever binding. Enabling leaves them out, so the
    // preview must too. The block below ends before list_open_case_todos is given the pool, so
    // this connection is not held during that call.
    std::set<std::string> excluded;
    {
        auto fail = [&](const db::DbError& e) -> ActionResult {
            return std::unexpected(case_sync_step_error(s, "读取案件待办", e));
        };
        auto conn = scope->database->pool().acquire();
        if (!conn) return fail(conn.error());
        auto st = conn->get().prepare(
            "SELECT work_item_id FROM ticktick_case_todo_links WHERE data_space_id = ? AND state = 'detached' AND "
            "review_reason = 'user_detached'");
        if (!st) return fail(st.error());
        if (auto b = st->bind(1, scope->data_space_id); !b) return fail(b.error());
        while (true) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            excluded.insert(st->column_text(0));
        }
    }
    auto groups = case_records::list_open_case_todos(scope->database->pool(), scope->data_space_id);
    if (!groups) {
        if (s.log) s.log("[ticktick-case] step=读取案件待办 failed");
        return std::unexpected(todo_error_text(groups.error().kind));
    }
    std::int64_t count = 0;
    Json items = Json::array();
    for (const auto& group : *groups) {
        const std::string short_name = case_short_name(group.case_title);
        for (const auto& todo : group.todos) {
            if (excluded.contains(todo.id)) continue;
            // The count goes on past the limit while the list stops at 20: with 25 to-dos the
            // answer has count 25 and 20 items.
            if (++count <= 20) {
                items.push_back(Json{{"title", case_task_title(short_name, todo.title)},
                                     {"dueDate", todo.due_date ? Json(*todo.due_date) : Json(nullptr)}});
            }
        }
    }
    return Json{{"count", count}, {"items", items}, {"recreateMissingProject", *missing}};
}

// Lists links that need a decision together with synced links that carry a conflict note. Only
// links of an active binding qualify, so the list is empty while the sync is off.
ActionResult list_case_sync_reviews(const TickTickServices& s, const OptText& case_file_id) {
    if (!case_file_id || case_file_id->empty()) return std::unexpected(std::string("缺案件编号"));
    auto scope = resolve_case_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    auto fail = [&](const db::DbError& e) -> ActionResult {
        return std::unexpected(case_sync_step_error(s, "读取待核对项", e));
    };
    auto conn = scope->database->pool().acquire();
    if (!conn) return fail(conn.error());
    auto st = conn->get().prepare(
        "SELECT l.work_item_id, l.review_reason, w.title, l.state FROM ticktick_case_todo_links l JOIN "
        "ticktick_case_sync_bindings b ON b.id = l.binding_id AND b.data_space_id = l.data_space_id JOIN work_items w "
        "ON w.id = l.work_item_id AND w.data_space_id = l.data_space_id AND w.case_file_id = l.case_file_id WHERE "
        "l.data_space_id = ? AND l.case_file_id = ? AND (l.state = 'needs_review' OR (l.state = 'synced' AND "
        "l.review_reason = 'conflict_local_wins')) AND b.state = 'active' ORDER BY l.created_at");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, scope->data_space_id); !b) return fail(b.error());
    if (auto b = st->bind(2, *case_file_id); !b) return fail(b.error());
    Json out = Json::array();
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const auto reason = st->column_optional_text(1);
        // A synced row can only have come through the conflict half of the WHERE clause, so the
        // state alone tells the two kinds apart.
        out.push_back(Json{{"workItemId", st->column_text(0)},
                           {"reason", reason ? Json(*reason) : Json(nullptr)},
                           {"title", st->column_text(2)},
                           {"kind", st->column_text(3) == "synced" ? "conflict" : "review"}});
    }
    return out;
}

// Acknowledge clears a conflict note, repush has a new task created, and detach takes the to-do
// out of the sync. The words are matched exactly, so "Repush" is refused. Only repush goes on to
// run a round.
ActionResult resolve_case_sync_review(const TickTickServices& s, const OptText& work_item_id,
                                      const OptText& resolution) {
    if (!work_item_id || work_item_id->empty()) return std::unexpected(std::string("缺待办编号"));
    if (!resolution) return std::unexpected(std::string("缺处理方式"));
    const std::string kind = *resolution;
    if (kind != "acknowledge" && kind != "repush" && kind != "detach") {
        return std::unexpected(std::string("处理方式无效"));
    }
    auto scope = resolve_case_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    {
        // Keeps other holders of the lock from changing the link between the status check and the
        // update that relies on it.
        auto guard = hold_case_lock();
        auto step = [&](std::string_view label, const db::DbError& e) -> ActionResult {
            return std::unexpected(case_sync_step_error(s, label, e));
        };
        auto conn = scope->database->pool().acquire();
        if (!conn) return step(kind == "acknowledge" ? "确认同步提示" : "处理待核对项", conn.error());
        auto& c = conn->get();
        if (kind == "acknowledge") {
            // Ownership is not required here, because clearing a note sends nothing to the
            // service. The WHERE clause repeats the expected state, so a link that has changed
            // since the list was read is left alone.
            auto changed = c.execute(
                "UPDATE ticktick_case_todo_links SET review_reason = NULL, updated_at = ? WHERE work_item_id = ? AND "
                "data_space_id = ? AND state = 'synced' AND review_reason = 'conflict_local_wins' AND binding_id IN "
                "(SELECT id FROM ticktick_case_sync_bindings WHERE data_space_id = ? AND state = 'active')",
                core::now_rfc3339(*s.clock), *work_item_id, scope->data_space_id, scope->data_space_id);
            if (!changed) return step("确认同步提示", changed.error());
            // Zero rows means the note is already gone, the link is no longer synced, or its
            // binding is no longer active.
            if (*changed != 1) return std::unexpected(std::string("同步提示已变化，请刷新后重试"));
            return Json{{"ok", true}};
        }
        // A repush creates a task again, so only an open to-do qualifies. If no row matches, the
        // status is the empty string and the same refusal applies.
        if (kind == "repush") {
            auto st = c.prepare(
                "SELECT w.status FROM work_items w JOIN ticktick_case_todo_links l ON l.work_item_id = w.id AND "
                "l.data_space_id = w.data_space_id AND l.case_file_id = w.case_file_id WHERE l.work_item_id = ? AND "
                "l.data_space_id = ? AND l.state = 'needs_review'");
            if (!st) return step("读取待办状态", st.error());
            if (auto b = st->bind(1, *work_item_id); !b) return step("读取待办状态", b.error());
            if (auto b = st->bind(2, scope->data_space_id); !b) return step("读取待办状态", b.error());
            auto row = st->step();
            if (!row) return step("读取待办状态", row.error());
            const std::string status = *row ? st->column_text(0) : std::string();
            if (status != "open" && status != "in_progress") {
                return std::unexpected(std::string("该待办当前状态暂不支持重新推送，请先解除同步"));
            }
        }
        auto installation = current_installation_id(s);
        if (!installation) return std::unexpected(installation.error());
        const bool repush = kind == "repush";
        // One statement serves both resolutions; the CASE expressions make the task fields change
        // only for repush. Repush drops the task id and the attempt time and sets a fresh marker,
        // so the next round creates a task instead of finding the old one by its marker. Detach
        // keeps those fields and sets the reason 'user_detached', which enabling and the preview
        // look for. The subquery lets only the computer that owns the active binding do either.
        auto changed = c.execute(
            "UPDATE ticktick_case_todo_links SET state = ?, review_reason = ?, remote_task_id = CASE WHEN ? = 'repush' "
            "THEN NULL ELSE remote_task_id END, create_marker = CASE WHEN ? = 'repush' THEN ? ELSE create_marker END, "
            "create_attempted_at = CASE WHEN ? = 'repush' THEN NULL ELSE create_attempted_at END, missing_rounds = 0, "
            "updated_at = ? WHERE work_item_id = ? AND data_space_id = ? AND state = 'needs_review' AND binding_id IN "
            "(SELECT id FROM ticktick_case_sync_bindings WHERE data_space_id = ? AND state = 'active' AND "
            "owner_installation_id = ?)",
            std::string(repush ? "pending_create" : "detached"),
            repush ? OptText{} : OptText("user_detached"), kind, kind, core::new_uuid_v4(), kind,
            core::now_rfc3339(*s.clock), *work_item_id, scope->data_space_id, scope->data_space_id, *installation);
        if (!changed) return step("处理待核对项", changed.error());
        if (*changed != 1) return std::unexpected(std::string("待办已变化或当前电脑不能同步，请刷新后重试"));
        // Detaching is finished here. Repush falls out of the block, which releases the connection
        // and the lock before the round starts.
        if (!repush) return Json{{"ok", true}};
    }
    // The link is already pending_create, so if this round fails its error is returned and the
    // link keeps that state.
    auto round = run_case_sync(s);
    if (!round) return std::unexpected(round.error());
    return Json{{"ok", true}};
}

}  // namespace qm::ticktick
