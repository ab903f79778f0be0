/*
 * Turns an action name and a JSON payload into one operation on the to-do connection kept in the
 * local store, and answers with JSON or an error text. dispatch_ticktick_action passes the name to
 * run_action, which picks a handler by exact comparison. The handlers here that change the store
 * take its lock, load the state, edit that copy and save it under the same guard, so an early
 * return simply drops the edits. Item edits are not sent to the service at once: they set dirty or
 * deleted flags for a later mirror round.
 */
#include <algorithm>
#include <array>

#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "desks/ticktick/case_sync.h"
#include "desks/ticktick/client.h"
#include "desks/ticktick/reminder_sync.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

namespace {

using core::Json;

// listProjects offers this id and setProject accepts it back, replacing it with the real inbox id
// found by probing, so this text is not what ends up in the saved config.
constexpr std::string_view kInboxPseudoId = "__inbox__";
constexpr std::string_view kInboxPseudoName = "📥 收件箱(Inbox)";
// Saved as the project name when the inbox is chosen or is found while connecting. The longer name
// above appears only in the list of choices.
constexpr std::string_view kInboxProjectName = "📥 收件箱";

// Strict on type: {"on": "true"} and {"on": 1} both give nullopt, as do a missing key and a
// payload that is no object. Callers can thus tell an absent flag from false.
std::optional<bool> json_bool_member(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

Json ok_json() { return Json{{"ok", true}}; }

// Adapts a step that returns nothing on success to the answer the actions give: {"ok": true}, or
// the step's error text unchanged.
ActionResult ok_result(const std::expected<void, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return ok_json();
}

// An unset text becomes JSON null, so its key stays in the answer instead of disappearing.
Json optional_text_json(const OptText& text) { return text ? Json(*text) : Json(nullptr); }

// Goes through the item's text form so that one function decides the field names. The result is
// dereferenced without a check, so mirror_item_json_text must keep producing text that parses.
Json mirror_item_json(const MirrorItem& item) { return *core::parse_json(mirror_item_json_text(item)); }

// The token is passed separately because the state may hold none; callers get it from
// require_access_token first.
TickTickEndpoint endpoint_of(const TickTickState& state, std::string token) {
    return TickTickEndpoint{state.config.api_base, std::move(token)};
}

// The log callback is optional; without one the line is dropped.
void log_line(const TickTickServices& services, std::string line) {
    if (services.log) services.log(std::move(line));
}

// Splits a database failure in two: the log gets only the tag and the label, while the returned
// text adds the kind of failure. For label "读取" and SQLite code 5 the caller receives
// "读取失败：数据库错误（代码 5）".
std::string step_error(const TickTickServices& services, std::string_view tag, std::string_view label,
                       const db::DbError& error) {
    log_line(services, std::string(tag) + " step=" + std::string(label) + " failed");
    std::string detail;
    switch (error.kind) {
        case db::DbError::Kind::Sqlite:
            // Code 0 carries no information, so the general wording is used instead of showing a
            // zero.
            detail = error.code != 0 ? "数据库错误（代码 " + std::to_string(error.code) + "）" : "数据库操作失败";
            break;
        case db::DbError::Kind::PoolTimedOut: detail = "数据库连接超时"; break;
        case db::DbError::Kind::PoolClosed: detail = "数据库连接已关闭"; break;
        default: detail = "数据库操作失败"; break;
    }
    return std::string(label) + "失败：" + detail;
}

// ---- the store actions

ActionResult status_action(const TickTickServices& services) {
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    // Entries marked deleted wait in the store for their remote deletion, but the user no longer
    // sees them, so they are not counted. This matches what list_items shows.
    const auto count = std::count_if(state->items.begin(), state->items.end(), [](const MirrorItem& i) {
        return !i.deleted;
    });
    // Both parts are required: a saved token with a cutoff of 0 does not count as connected.
    return Json{{"connected", state->tokens.access_token.has_value() && state->sync_enabled_at_ms > 0},
                {"projectId", optional_text_json(state->config.project_id)},
                {"projectName", optional_text_json(state->config.project_name)},
                {"cutoffMs", state->sync_enabled_at_ms},
                {"lastSyncMs", state->last_sync_ms},
                {"itemCount", static_cast<std::int64_t>(count)},
                {"autoSync", state->config.auto_sync},
                {"lastError", optional_text_json(state->last_error)}};
}

// Checks the token with a real request, then saves it. Connecting again replaces the token and
// service but keeps the chosen project, the mirror list and the cutoff.
ActionResult connect_token(const TickTickServices& services, const Json& payload) {
    const auto raw = core::json_text_member(payload, "token");
    const std::string token = raw ? std::string(core::trim_unicode_whitespace(*raw)) : std::string();
    if (token.empty()) return std::unexpected(std::string("请先粘贴 API 口令"));
    // Only the exact text "ticktick" picks that service. A missing, differently cased or non-text
    // value falls through to the other base.
    const std::string base = core::json_text_member(payload, "server") == std::optional<std::string>("ticktick")
                                 ? services.setup.ticktick_api_base
                                 : services.setup.dida365_api_base;
    const TickTickEndpoint at{base, token};
    // The token is checked before the store is touched.
    if (auto checked = list_projects(at); !checked) {
        return std::unexpected("API 口令无效或无权限(验证失败):" + checked.error());
    }
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    state->config.api_base = base;
    state->tokens.access_token = token;
    // A pasted token replaces whatever was saved, so a refresh token and expiry belonging to the
    // previous one must not survive beside it.
    state->tokens.refresh_token.reset();
    state->tokens.expires_at_ms = 0;
    // The cutoff is set once and kept when reconnecting, so a new token does not move the start of
    // the sync. disconnect sets it back to 0, after which the next connect takes a new time.
    if (state->sync_enabled_at_ms == 0) state->sync_enabled_at_ms = now_unix_ms();
    state->last_error.reset();
    // The inbox is probed only when no project is chosen. A failed probe does not fail the
    // connect: the token is saved and the project stays unset until setProject.
    if (!state->config.project_id) {
        if (auto inbox = probe_inbox_project(at)) {
            state->config.project_id = *inbox;
            state->config.project_name = std::string(kInboxProjectName);
        }
    }
    return ok_result(save_ticktick_state(services.store, *state));
}

// The projects the two-way syncs are bound to, which the mirror list must
// not offer.
std::vector<std::string> bound_project_ids(const TickTickServices& services) {
    // UNION drops duplicates, so a project bound by both syncs comes back once. There is no filter
    // on state, so detached bindings keep their project hidden too.
    constexpr std::string_view kSql =
        "SELECT remote_project_id FROM ticktick_case_sync_bindings\n"
        "         UNION SELECT remote_project_id FROM ticktick_reminder_sync_bindings";
    // Failing to read the bindings must not block the choice of a project, so the answer is an
    // empty list, which hides nothing, plus a log line.
    auto fallback = [&] {
        log_line(services, "[ticktick-case] 读取排除清单失败，镜像清单继续显示");
        return std::vector<std::string>{};
    };
    if (services.database == nullptr) return fallback();
    // The lambda gives the QM_TRY steps a DbResult to return into, so a failure in acquiring,
    // preparing or stepping ends up in one place below.
    auto read = [&]() -> db::DbResult<std::vector<std::string>> {
        auto conn = QM_TRY(services.database->pool().acquire());
        auto st = QM_TRY(conn->prepare(kSql));
        std::vector<std::string> ids;
        while (QM_TRY(st.step())) ids.push_back(st.column_text(0));
        return ids;
    }();
    // The step helper is called for its log line alone; its text is discarded because the caller
    // gets the fallback list, not an error.
    if (!read) {
        (void)case_sync_step_error(services, "读取已绑定清单", read.error());
        return fallback();
    }
    return std::move(*read);
}

// Needs a saved token. The inbox choice comes first, then the service's projects in their own
// order, without those bound to a two-way sync.
ActionResult list_projects_action(const TickTickServices& services) {
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    auto token = require_access_token(*state);
    if (!token) return std::unexpected(token.error());
    auto projects = list_projects(endpoint_of(*state, *token));
    if (!projects) return std::unexpected(projects.error());
    const auto bound = bound_project_ids(services);
    Json out = Json::array();
    out.push_back(Json{{"id", std::string(kInboxPseudoId)}, {"name", std::string(kInboxPseudoName)}});
    for (const auto& p : *projects) {
        if (std::find(bound.begin(), bound.end(), p.id) != bound.end()) continue;
        out.push_back(Json{{"id", p.id}, {"name", p.name}});
    }
    return out;
}

// Saves the project to mirror. The given id is not checked against the service, except that the
// inbox placeholder is resolved by a request. If that fails, the old choice stays.
ActionResult set_project(const TickTickServices& services, const Json& payload) {
    const auto project_id = core::json_text_member(payload, "projectId");
    if (!project_id) return std::unexpected(std::string("缺 projectId"));
    const auto project_name = core::json_text_member(payload, "projectName");
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    std::string new_id = *project_id;
    OptText new_name = project_name;
    if (*project_id == kInboxPseudoId) {
        auto token = require_access_token(*state);
        if (!token) return std::unexpected(token.error());
        auto inbox = probe_inbox_project(endpoint_of(*state, *token));
        if (!inbox) return std::unexpected(inbox.error());
        new_id = *inbox;
        new_name = std::string(kInboxProjectName);
    }
    // An unset project also differs from any id. Clearing the project and then choosing the same
    // one again therefore empties the mirror list as well.
    if (state->config.project_id != new_id) {
        // Another project: the mirror list starts afresh.
        state->items.clear();
        state->baseline_captured = false;
        state->baseline_ids.clear();
        state->last_sync_ms = 0;
    }
    state->config.project_id = new_id;
    // The name is overwritten even when the payload has none, so choosing the same project without
    // a name removes the saved one.
    state->config.project_name = new_name;
    return ok_result(save_ticktick_state(services.store, *state));
}

// Only the choice is removed. Entries and baseline stay in the store until another setProject
// finds a different id and clears them.
ActionResult clear_project(const TickTickServices& services) {
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    state->config.project_id.reset();
    state->config.project_name.reset();
    return ok_result(save_ticktick_state(services.store, *state));
}

// The flag has no default: a missing or non-boolean "on" is an error, so a malformed payload
// cannot silently switch syncing off.
ActionResult set_auto_sync(const TickTickServices& services, const Json& payload) {
    const auto on = json_bool_member(payload, "on");
    if (!on) return std::unexpected(std::string("缺 on"));
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    state->config.auto_sync = *on;
    return ok_result(save_ticktick_state(services.store, *state));
}

// The two-way syncs are disabled first, and a failure there returns before the token is removed,
// so the user remains connected and can try again. The service base and the auto-sync flag outlive
// a disconnect.
ActionResult disconnect(const TickTickServices& services) {
    if (auto r = disable_case_sync(services); !r) return r;
    if (auto r = disable_reminder_sync(services); !r) return r;
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    state->tokens = TickTickTokens{};
    state->sync_enabled_at_ms = 0;
    state->baseline_captured = false;
    state->baseline_ids.clear();
    state->last_sync_ms = 0;
    state->last_error.reset();
    state->items.clear();
    state->config.project_id.reset();
    state->config.project_name.reset();
    return ok_result(save_ticktick_state(services.store, *state));
}

// Works on a copy, so sorting for display leaves the stored order alone.
ActionResult list_items(const TickTickServices& services) {
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    std::vector<MirrorItem> shown;
    for (const auto& item : state->items) {
        if (!item.deleted) shown.push_back(item);
    }
    // Open entries come before done ones, and within each group the latest change comes first.
    // With a open at 100, b open at 300 and c done at 200, the order is b, a, c. Equal times keep
    // their stored order.
    std::stable_sort(shown.begin(), shown.end(), [](const MirrorItem& a, const MirrorItem& b) {
        if (a.done != b.done) return !a.done;
        return a.updated_at_ms > b.updated_at_ms;
    });
    Json out = Json::array();
    for (const auto& item : shown) out.push_back(mirror_item_json(item));
    return out;
}

// The title is trimmed and must not be empty, while a non-blank due text is kept exactly as given.
// The answer is the new entry, including its generated id, which toggleItem and deleteItem need.
ActionResult add_item(const TickTickServices& services, const Json& payload) {
    const auto raw_title = core::json_text_member(payload, "title");
    const std::string title = raw_title ? std::string(core::trim_unicode_whitespace(*raw_title)) : std::string();
    if (title.empty()) return std::unexpected(std::string("待办内容不能为空"));
    auto due = core::json_text_member(payload, "due");
    // A missing or blank due text means today in local time.
    if (!due || core::is_blank(*due)) due = core::format_local_date(core::system_clock_instance().now());
    const std::int64_t now = now_unix_ms();
    MirrorItem item;
    item.id = core::new_uuid_v4();
    item.title = title;
    item.due = due;
    item.created_at_ms = now;
    item.updated_at_ms = now;
    // Marks the entry for the next mirror round; it has no ticktick_id yet, which tells
    // delete_item that no remote task needs removing.
    item.dirty = true;
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    state->items.push_back(item);
    if (auto saved = save_ticktick_state(services.store, *state); !saved) return std::unexpected(saved.error());
    return mirror_item_json(item);
}

// Sets the state given in the payload and does not flip the current one, so repeating the same
// call is harmless.
ActionResult toggle_item(const TickTickServices& services, const Json& payload) {
    const auto id = core::json_text_member(payload, "id");
    if (!id) return std::unexpected(std::string("缺 id"));
    // A missing or non-boolean "done" reopens the entry.
    const bool done = json_bool_member(payload, "done").value_or(false);
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    auto it = std::find_if(state->items.begin(), state->items.end(), [&](const MirrorItem& i) { return i.id == *id; });
    if (it == state->items.end()) return std::unexpected(std::string("待办不存在"));
    it->done = done;
    it->updated_at_ms = now_unix_ms();
    it->dirty = true;
    return ok_result(save_ticktick_state(services.store, *state));
}

ActionResult delete_item(const TickTickServices& services, const Json& payload) {
    const auto id = core::json_text_member(payload, "id");
    if (!id) return std::unexpected(std::string("缺 id"));
    auto guard = lock_ticktick_store();
    auto state = load_ticktick_state(services.store);
    if (!state) return std::unexpected(state.error());
    auto it = std::find_if(state->items.begin(), state->items.end(), [&](const MirrorItem& i) { return i.id == *id; });
    // An unknown id counts as success, so deleting twice gives no error. toggle_item treats the
    // same case as an error.
    if (it == state->items.end()) return ok_json();
    if (!it->ticktick_id) {
        state->items.erase(it);
    } else {
        // Its task goes at the next mirror round, then the entry.
        it->deleted = true;
        it->dirty = true;
        it->updated_at_ms = now_unix_ms();
    }
    return ok_result(save_ticktick_state(services.store, *state));
}

// Names are case-sensitive. The store actions validate their own payloads, while the sync actions
// get single texts taken out here, where a missing member arrives as an unset value.
ActionResult run_action(const TickTickServices& services, std::string_view action, const Json& payload) {
    if (action == "status") return status_action(services);
    if (action == "connectToken") return connect_token(services, payload);
    if (action == "listProjects") return list_projects_action(services);
    if (action == "setProject") return set_project(services, payload);
    if (action == "clearProject") return clear_project(services);
    if (action == "setAutoSync") return set_auto_sync(services, payload);
    if (action == "syncNow") return run_mirror_sync(services);
    if (action == "listItems") return list_items(services);
    if (action == "addItem") return add_item(services, payload);
    if (action == "toggleItem") return toggle_item(services, payload);
    if (action == "deleteItem") return delete_item(services, payload);
    if (action == "disconnect") return disconnect(services);
    if (action == "caseSyncStatus") return case_sync_status(services);
    if (action == "caseSyncPreview") return case_sync_preview(services);
    if (action == "caseSyncListReviews")
        return list_case_sync_reviews(services, core::json_text_member(payload, "caseFileId"));
    if (action == "caseSyncResolve") {
        return resolve_case_sync_review(services, core::json_text_member(payload, "workItemId"),
                                        core::json_text_member(payload, "resolution"));
    }
    // Enabling and taking over share one function and differ only in this flag.
    if (action == "caseSyncEnable") return enable_case_sync(services, false);
    if (action == "caseSyncTakeOver") return enable_case_sync(services, true);
    if (action == "caseSyncDisable") return disable_case_sync(services);
    // The round itself yields no data, so ok_result supplies the plain success answer. syncNow
    // differs: it returns its own result with counts.
    if (action == "caseSyncNow") return ok_result(run_case_sync(services));
    if (action == "reminderSyncStatus") return reminder_sync_status(services);
    if (action == "reminderSyncPreview") return reminder_sync_preview(services);
    if (action == "reminderSyncEnable") return enable_reminder_sync(services);
    if (action == "reminderSyncDisable") return disable_reminder_sync(services);
    if (action == "reminderSyncNow") return ok_result(run_reminder_sync(services));
    return std::unexpected("未知 action:" + std::string(action));
}

}  // namespace

// Looks at the token alone and not at the cutoff, so it is a weaker test than the "connected"
// value in the status.
std::expected<std::string, std::string> require_access_token(const TickTickState& state) {
    if (!state.tokens.access_token) return std::unexpected(std::string("未连接滴答清单"));
    return *state.tokens.access_token;
}

// The id comes from the setup and may not be there yet; callers must handle the error instead of
// assuming an id.
std::expected<std::string, std::string> current_installation_id(const TickTickServices& services) {
    if (!services.setup.installation_id) return std::unexpected(std::string("设备身份尚未就绪"));
    return *services.setup.installation_id;
}

std::string case_sync_step_error(const TickTickServices& services, std::string_view label, const db::DbError& error) {
    return step_error(services, "[ticktick-case]", label, error);
}

std::string reminder_sync_step_error(const TickTickServices& services, std::string_view label,
                                     const db::DbError& error) {
    return step_error(services, "[ticktick-reminder]", label, error);
}

// The entry point for callers. It adds logging for failures of the two-way syncs and otherwise
// passes the result through unchanged.
ActionResult dispatch_ticktick_action(const TickTickServices& services, std::string_view action,
                                      const core::Json& payload) {
    ActionResult result = run_action(services, action, payload);
    if (!result) {
        // The prefix decides, not whether the action exists, so an unknown name such as
        // caseSyncFoo is logged too. The line holds the action name without the error text; other
        // failures are only returned.
        if (action.starts_with("caseSync")) {
            log_line(services, "[ticktick-case] action=" + std::string(action) + " failed");
        } else if (action.starts_with("reminderSync")) {
            log_line(services, "[ticktick-reminder] action=" + std::string(action) + " failed");
        }
    }
    return result;
}

}  // namespace qm::ticktick
