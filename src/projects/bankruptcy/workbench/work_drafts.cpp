/*
 * Saves and loads the draft of a session's progress form, tied to the exact binding it was written
 * under. Both paths hold the project link lock shared, load and verify the session's binding, and
 * hash it into a scope key that is part of the draft's lookup. Both derive the key a second time
 * to catch a binding that changed meanwhile: a save inside its write transaction before writing, a
 * load after reading. A save also names the revision it builds on and is refused when that is no
 * longer the stored one.
 */
#include "projects/bankruptcy/workbench/work_drafts.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

constexpr std::string_view kScopeChanged = "办理会话范围已变化，请重新打开后保存草稿。";
constexpr std::string_view kStaleDraft = "草稿已在另一个页面更新，请重新打开办理后再编辑。";

// Logs the database failure behind an answer and gives the answer.
std::string draft_db_failure(std::string_view answer, std::string_view detail) {
    base::append_diagnostic_log_line("[bankruptcy] work_draft_db_failed message=" + std::string(answer) +
                                     " detail=" + std::string(detail));
    return std::string(answer);
}

// Strict handling throws on text that is not valid UTF-8, so the callers wrap this in a try block
// and turn the exception into an answer.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace

std::expected<void, std::string> validate_draft_session_id(std::string_view session_id) {
    // The limit counts bytes, not characters: 80 Chinese characters of three bytes each just fit.
    if (session_id.empty() || session_id.size() > 240 || session_id.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("办理会话标识无效。"));
    return {};
}

std::expected<void, std::string> validate_work_draft_payload(const WorkDraftPayload& payload) {
    // Counted in characters rather than bytes, so 30000 Chinese characters pass although they take
    // about 90000 bytes.
    if (core::count_scalars(payload.note) > 30000) return std::unexpected(std::string("草稿说明最多 30000 字。"));
    if (payload.files.size() > 50) return std::unexpected(std::string("草稿最多保存 50 个已选文件。"));
    // Only the form of a path is checked; an empty one passes, and whether the file exists is not
    // looked at.
    for (const std::string& f : payload.files)
        if (core::count_scalars(f) > 4096 || f.find('\0') != std::string::npos)
            return std::unexpected(std::string("草稿中的文件路径无效或超过 4096 字符。"));
    return {};
}

// A draft is found again only while these members stay the same. If the link revision goes from 3
// to 4, the key differs and the earlier draft no longer matches; a new task revision alone leaves
// the key as it was.
std::expected<std::string, std::string> work_draft_scope_key(const TaskSessionBinding& b) {
    // Members in byte order of their names.
    Json scope = Json::object();
    scope["account"] = b.account_fingerprint;
    scope["base"] = b.base_url;
    scope["case"] = b.case_id;
    scope["installation"] = b.installation_id;
    scope["origin"] = std::string(origin_text(b.origin));
    scope["project"] = b.project_id;
    // Null and 0 serialize differently, so a binding without a link revision never shares a key
    // with one at revision 0.
    scope["projectLinkRevision"] = b.project_link_revision ? Json(*b.project_link_revision) : Json(nullptr);
    scope["projectsTable"] = b.projects_table_id;
    scope["session"] = b.session_id;
    scope["task"] = b.task_id;
    try {
        return core::sha256_hex(compact(scope));
    } catch (const Json::exception&) {
        return std::unexpected(std::string("无法核对办理草稿范围。"));
    }
}

std::expected<TaskSessionBinding, std::string> load_draft_session(const db::V5Database& database,
                                                                  const std::string& installation_id,
                                                                  std::string_view session_id) {
    if (auto ok = validate_draft_session_id(session_id); !ok) return std::unexpected(ok.error());
    auto binding = load_bankruptcy_task_session(database, session_id);
    if (!binding) return std::unexpected(binding.error());
    if (!*binding) return std::unexpected(std::string("这个会话没有绑定专项任务。"));
    // A stored binding is not enough: its link to the case must also pass this check before a
    // draft is read or written.
    if (auto ok = verify_bankruptcy_session_case_link(database, installation_id, **binding); !ok)
        return std::unexpected(ok.error().text);
    return std::move(**binding);
}

std::expected<WorkDraftState, std::string> save_work_draft(const db::V5Database& database,
                                                           const std::string& installation_id,
                                                           const SaveWorkDraftInput& input) {
    // Held until the function returns. Being shared, it lets saves and loads run side by side but
    // keeps out an exclusive holder of the same lock.
    std::shared_lock hold(project_link_lock());
    auto binding = load_draft_session(database, installation_id, input.session_id);
    if (!binding) return std::unexpected(binding.error());
    if (auto ok = validate_work_draft_payload(input.payload); !ok) return std::unexpected(ok.error());
    // The maximum is refused because adding 1 below would overflow a signed integer.
    if (input.expected_revision < 0 || input.expected_revision == std::numeric_limits<std::int64_t>::max())
        return std::unexpected(std::string("草稿版本无效，请重新打开办理。"));
    const std::int64_t revision = input.expected_revision + 1;
    auto key = work_draft_scope_key(*binding);
    if (!key) return std::unexpected(key.error());
    std::string payload_json;
    try {
        // Encoded before the transaction opens, so a payload that cannot be serialized never takes
        // the write lock.
        payload_json = compact(core::encode_json(input.payload));
    } catch (const Json::exception&) {
        return std::unexpected(std::string("无法保存办理草稿。"));
    }

    // An immediate transaction takes the write lock at the start, so no other writer can change
    // the binding or the draft between the check below and the write.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(draft_db_failure("无法开始保存办理草稿。", txn.error().text()));
    {
        auto st = txn->conn().query(
            "SELECT session_id,installation_id,account_fingerprint,base_url,projects_table_id,project_link_revision,"
            "project_id,task_id,task_revision,case_id,created_at,origin FROM bankruptcy_task_sessions WHERE "
            "session_id=?",
            binding->session_id);
        if (!st) return std::unexpected(draft_db_failure("无法核对草稿会话绑定。", st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(draft_db_failure("无法核对草稿会话绑定。", row.error().text()));
        if (!*row) return std::unexpected(std::string(kScopeChanged));
        // Starts as a copy because the task revision and creation time, columns 8 and 10, are not
        // read again; neither enters the key.
        TaskSessionBinding now = *binding;
        auto text = [&](int i) { return st->column_text(i); };
        now.session_id = text(0);
        now.installation_id = text(1);
        now.account_fingerprint = text(2);
        now.base_url = text(3);
        now.projects_table_id = text(4);
        now.project_link_revision =
            st->column_is_null(5) ? std::nullopt : std::optional<std::int64_t>(st->column_int64(5));
        now.project_id = text(6);
        now.task_id = text(7);
        now.case_id = text(9);
        const std::string origin = text(11);
        // Tested before the mapping below, which would otherwise take an unknown origin for
        // Feishu.
        if (origin != "local" && origin != "feishu") return std::unexpected(std::string(kScopeChanged));
        now.origin = origin == "local" ? Origin::Local : Origin::Feishu;
        auto again = work_draft_scope_key(now);
        // Comparing the keys compares the hashed members in one step; a single difference refuses
        // the save before anything is written.
        if (!again || *again != *key) return std::unexpected(std::string(kScopeChanged));
    }
    const std::string updated_at = core::now_rfc3339();
    // Compare-and-set in one statement. Expected revision 0 inserts revision 1, and an existing
    // row turns that into no change. If two pages both save from revision 4, the first moves the
    // row to 5 and the second finds no row at 4.
    auto changed =
        input.expected_revision == 0
            ? txn->conn().execute("INSERT INTO bankruptcy_work_drafts(installation_id,session_id,scope_key,"
                                  "payload_json,revision,updated_at) VALUES(?,?,?,?,?,?) ON CONFLICT(installation_id,"
                                  "session_id,scope_key) DO NOTHING",
                                  binding->installation_id, binding->session_id, *key, payload_json,
                                  std::int64_t{1}, updated_at)
            : txn->conn().execute("UPDATE bankruptcy_work_drafts SET payload_json=?,revision=?,updated_at=? WHERE "
                                  "installation_id=? AND session_id=? AND scope_key=? AND revision=?",
                                  payload_json, revision, updated_at, binding->installation_id,
                                  binding->session_id, *key, input.expected_revision);
    if (!changed) return std::unexpected(draft_db_failure("无法保存办理草稿。", changed.error().text()));
    // Zero changed rows means another save came first or the expected draft is not there; the
    // stored row is left as it is.
    if (*changed != 1) return std::unexpected(std::string(kStaleDraft));
    if (auto done = txn->commit(); !done)
        return std::unexpected(draft_db_failure("无法完成保存办理草稿。", done.error().text()));
    // The caller passes this revision as the expected one in its next save.
    return WorkDraftState{revision, input.payload};
}

std::expected<WorkDraftState, std::string> load_work_draft(const db::V5Database& database,
                                                           const std::string& installation_id,
                                                           std::string_view session_id) {
    std::shared_lock hold(project_link_lock());
    auto binding = load_draft_session(database, installation_id, session_id);
    if (!binding) return std::unexpected(binding.error());
    auto key = work_draft_scope_key(*binding);
    if (!key) return std::unexpected(key.error());
    // Stays at revision 0 without a payload when no draft is stored, and 0 is what the first save
    // has to expect.
    WorkDraftState state;
    {
        constexpr std::string_view failed = "无法读取办理草稿。";
        // The enclosing block gives the connection back before load_draft_session acquires one
        // again below.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(draft_db_failure(failed, conn.error().text()));
        auto st = (*conn)->query(
            "SELECT revision,payload_json FROM bankruptcy_work_drafts WHERE installation_id=? AND session_id=? AND "
            "scope_key=?",
            installation_id, session_id, *key);
        if (!st) return std::unexpected(draft_db_failure(failed, st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(draft_db_failure(failed, row.error().text()));
        if (*row) {
            auto revision = st->get<std::int64_t>(0);
            // Saved revisions start at 1, so a lower number is refused rather than passed off as
            // "no draft".
            if (!revision || *revision < 1) return std::unexpected(std::string("办理草稿版本无效。"));
            auto payload = core::decode_json_text<WorkDraftPayload>(st->column_text(1));
            if (!payload) return std::unexpected(std::string("办理草稿格式无效。"));
            // Stored text meets the same limits as a save, so a row that breaks them gives an
            // error instead of a draft.
            if (auto ok = validate_work_draft_payload(*payload); !ok) return std::unexpected(ok.error());
            state = WorkDraftState{*revision, std::move(*payload)};
        }
    }
    // The reads above share no transaction, so the binding may have changed between them. Deriving
    // the key again keeps a draft from being returned for a scope the session has left.
    auto again = load_draft_session(database, installation_id, session_id);
    if (!again) return std::unexpected(again.error());
    auto again_key = work_draft_scope_key(*again);
    if (!again_key) return std::unexpected(again_key.error());
    if (*again_key != *key) return std::unexpected(std::string("办理会话范围已变化，请重新打开。"));
    return state;
}

}  // namespace qm::bankruptcy
