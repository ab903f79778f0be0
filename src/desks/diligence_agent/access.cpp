/*
 * Decides whether an agent session still belongs to its diligence project, and creates or reopens
 * that session. The single-row reads have three results: an error, no row, or the row. A broken
 * rule becomes Denied and a failed read becomes Unreadable, which the watch may sit out.
 * check_diligence_session_scope joins the separate checks, and the access check, the watch and the
 * end of a start all go through it. start_diligence_session checks the project first, then
 * write_session repeats those checks inside a write transaction before it changes a row.
 */
#include "desks/diligence_agent/access.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/cancel.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "foundation/db/connection.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/session_files.h"

namespace qm::diligence_agent {

namespace fs = std::filesystem;

namespace {

std::mutex created_hook_mu;
// Built on first use, so it does not depend on the order in which other globals are set up. The
// reference is only for callers that hold created_hook_mu.
std::function<void()>& created_hook() {
    static std::function<void()> hook;
    return hook;
}
// Hands back a copy made under the lock; the caller runs it with the lock released, so a hook may
// itself set or clear the hook without blocking.
std::function<void()> session_created_hook_for_tests() {
    std::lock_guard lock(created_hook_mu);
    return created_hook();
}

// Unicode white space, so that an id pasted with a full-width space still
// names its project.

template <class T>
std::unexpected<DiligenceAccessError> deny(std::string message) {
    // Building the error writes the log line, so code that passes an error on wraps the existing
    // one in std::unexpected; coming through here again would log it twice.
    return std::unexpected(access_denied(std::move(message)));
}
std::unexpected<DiligenceAccessError> unreadable(std::string_view step) {
    return std::unexpected(access_unreadable(step));
}

// The columns stand in the order of DiligenceAgentBinding's fields, because the row is turned into
// the struct by position.
constexpr std::string_view kBindingQuery =
    "SELECT session_id,installation_id,data_space_id,case_id,created_at FROM diligence_agent_sessions "
    "WHERE session_id=?";
// The LEFT JOIN keeps a project that has no material root: its path comes back null and it is
// refused for the missing folder, not reported as a project that does not exist.
constexpr std::string_view kProjectQuery =
    "SELECT c.title,c.matter_kind,c.archived_at,r.canonical_path FROM case_files c LEFT JOIN material_roots r "
    "ON r.owner_kind='case' AND r.owner_id=c.id AND r.data_space_id=c.data_space_id "
    "WHERE c.id=? AND c.data_space_id=?";
constexpr std::string_view kSessionQuery =
    "SELECT id,data_space_id,title,cwd_path,session_file,pinned,archived,case_id,created_at,updated_at "
    "FROM independent_pi_sessions WHERE id=?";

// Works on the caller's connection, so write_session can read the session inside its own
// transaction. A missing row is an empty optional, and what that means is left to the caller.
Access<std::optional<independent_pi::IndependentPiSession>> session_on(db::Connection& conn,
                                                                       std::string_view session_id) {
    auto st = conn.query(kSessionQuery, session_id);
    if (!st) return unreadable("session_read");
    auto row = st->step();
    if (!row) return unreadable("session_read");
    if (!*row) return std::optional<independent_pi::IndependentPiSession>();
    auto session = independent_pi::decode_independent_pi_session_row(*st);
    if (!session) return unreadable("session_read");
    return std::optional(std::move(*session));
}

Access<std::optional<independent_pi::IndependentPiSession>> read_session(const db::V5Database& database,
                                                                         std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return unreadable("session_read");
    return session_on(**conn, session_id);
}

// Collects every personal space instead of the first one, because the scope check has to tell
// exactly one from several.
Access<std::vector<std::string>> personal_data_spaces(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return unreadable("data_space_read");
    auto st = (*conn)->query("SELECT id FROM data_spaces WHERE kind='personal'");
    if (!st) return unreadable("data_space_read");
    std::vector<std::string> ids;
    while (true) {
        auto row = st->step();
        if (!row) return unreadable("data_space_read");
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    return ids;
}

}  // namespace

void set_session_created_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(created_hook_mu);
    created_hook() = std::move(hook);
}

DiligenceAccessError access_denied(std::string message) {
    base::append_diagnostic_log_line("[diligence-agent] session access denied: " + message);
    return DiligenceAccessError{AccessErrorKind::Denied, std::move(message)};
}

DiligenceAccessError access_unreadable(std::string_view step) {
    base::append_diagnostic_log_line("[diligence-agent] session access unreadable: " + std::string(step));
    return DiligenceAccessError{AccessErrorKind::Unreadable, std::string(kAccessUnreadable)};
}

Access<std::optional<DiligenceAgentBinding>> load_diligence_binding(const db::V5Database& database,
                                                                    std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return unreadable("binding_read");
    auto st = (*conn)->query(kBindingQuery, session_id);
    if (!st) return unreadable("binding_read");
    auto row = st->step();
    if (!row) return unreadable("binding_read");
    if (!*row) return std::optional<DiligenceAgentBinding>();
    // SQLite converts other column types to text on request, so a null or a number would pass for
    // a string. Such a row counts as unreadable and never reaches the comparisons.
    for (int i = 0; i < 5; ++i)
        if (st->column_type(i) != SQLITE_TEXT) return unreadable("binding_read");
    return std::optional(DiligenceAgentBinding{st->column_text(0), st->column_text(1), st->column_text(2),
                                               st->column_text(3), st->column_text(4)});
}

namespace {

// `step` tells the two uses apart in the log: project_read before a transaction, project_recheck
// inside one.
Access<std::optional<DiligenceProjectRow>> project_row_on(db::Connection& conn, std::string_view case_id,
                                                          std::string_view data_space_id, std::string_view step) {
    auto st = conn.query(kProjectQuery, case_id, data_space_id);
    if (!st) return unreadable(step);
    auto row = st->step();
    if (!row) return unreadable(step);
    if (!*row) return std::optional<DiligenceProjectRow>();
    return std::optional(DiligenceProjectRow{st->column_text(0), st->column_text(1), st->column_optional_text(2),
                                             st->column_optional_text(3)});
}

}  // namespace

Access<std::optional<DiligenceProjectRow>> load_diligence_project_row(const db::V5Database& database,
                                                                      std::string_view case_id,
                                                                      std::string_view data_space_id) {
    auto conn = database.acquire();
    if (!conn) return unreadable("project_read");
    return project_row_on(**conn, case_id, data_space_id, "project_read");
}

// The order decides which reason the user sees: an archived litigation project is refused for its
// kind, not for being archived. After success canonical_path holds a value, and callers
// dereference it without asking again.
Access<DiligenceProjectRow> check_diligence_project_row(const std::optional<DiligenceProjectRow>& row) {
    if (!row) return deny<DiligenceProjectRow>("这个尽调项目不存在或不属于当前数据空间。");
    if (row->matter_kind != "diligence") return deny<DiligenceProjectRow>("这个项目不是尽调项目，不能打开尽调 Agent。");
    if (row->archived_at) return deny<DiligenceProjectRow>("这个尽调项目已归档，不能继续使用 Agent。");
    if (!row->canonical_path) return deny<DiligenceProjectRow>("这个尽调项目还没有登记材料文件夹。");
    return *row;
}

Access<std::string> check_diligence_material_folder(std::string_view path) {
    const fs::path p{std::string(path)};
    // A relative path would be resolved against the working directory of the process, so it is
    // refused before realpath sees it.
    if (path.empty() || !p.is_absolute()) return deny<std::string>("尽调项目的材料文件夹不可用，请重新指定。");
    char resolved[PATH_MAX];
    // Only a missing path is a denial. Other failures, such as a directory that may not be
    // searched, say nothing certain about the folder and are unreadable, so a running watch does
    // not stop at once.
    if (!::realpath(p.c_str(), resolved)) {
        if (errno == ENOENT) return deny<std::string>("尽调项目的材料文件夹找不到了，请重新指定。");
        return unreadable("directory_read");
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0) return unreadable("directory_metadata");
    if (!S_ISDIR(st.st_mode)) return deny<std::string>("尽调项目的材料位置不是文件夹，请重新指定。");
    return std::string(resolved);
}

// Purely textual: "/a/b" equals "/a/b/" but not "/a/bc", and a link differs from its target.
// Callers that want links followed pass both sides through check_diligence_material_folder first.
bool same_path(std::string_view a, std::string_view b) {
    const fs::path pa{std::string(a)}, pb{std::string(b)};
    auto ia = pa.begin(), ib = pb.begin();
    const auto skip_empty = [](fs::path::iterator& it, const fs::path& whole) {
        while (it != whole.end() && it->empty()) ++it;  // a trailing "/" adds an empty component
    };
    while (true) {
        skip_empty(ia, pa);
        skip_empty(ib, pb);
        // When either side is used up, the paths are equal only if the other is used up too;
        // otherwise "/a" would match "/a/b".
        if (ia == pa.end() || ib == pb.end()) return ia == pa.end() && ib == pb.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

// The reads take separate connections and are not one snapshot. The checks run from device to data
// space, project, session and folders, and the first that fails gives the message.
Access<independent_pi::IndependentPiSession> check_diligence_session_scope(const db::V5Database& database,
                                                                           std::string_view installation_id,
                                                                           const DiligenceAgentBinding& binding) {
    using Session = independent_pi::IndependentPiSession;
    // Trimming serves only the blank test; the comparison with the binding is exact, so an id with
    // added spaces does not match.
    if (core::trim_copy(installation_id).empty() || installation_id != binding.installation_id)
        return deny<Session>("尽调 Agent 会话不属于当前设备。");
    auto spaces = personal_data_spaces(database);
    if (!spaces) return std::unexpected(spaces.error());
    // With two personal spaces the session is refused even if one of them is the bound space.
    if (spaces->size() != 1 || spaces->front() != binding.data_space_id)
        return deny<Session>("尽调 Agent 会话不属于当前数据空间。");
    auto project_row = load_diligence_project_row(database, binding.case_id, binding.data_space_id);
    if (!project_row) return std::unexpected(project_row.error());
    auto project = check_diligence_project_row(*project_row);
    if (!project) return std::unexpected(project.error());
    auto session = read_session(database, binding.session_id);
    if (!session) return std::unexpected(session.error());
    if (!*session) return deny<Session>("尽调 Agent 会话不存在，请从项目页重新打开。");
    const Session& s = **session;
    // An archived session is out of scope as well, although a start from the project page can
    // reopen it.
    if (s.data_space_id != binding.data_space_id || !s.case_id || *s.case_id != binding.case_id || s.archived)
        return deny<Session>("尽调 Agent 会话与项目绑定不一致，请从项目页重新打开。");
    auto cwd = check_diligence_material_folder(s.cwd_path);
    if (!cwd) return std::unexpected(cwd.error());
    // The session's folder and the project's are both resolved now, so a link retargeted since the
    // start shows up as a mismatch.
    auto folder = check_diligence_material_folder(*project->canonical_path);
    if (!folder) return std::unexpected(folder.error());
    if (!same_path(*cwd, *folder))
        return deny<Session>("尽调 Agent 的工作目录与项目材料文件夹不一致，请从项目页重新打开。");
    // The binding was read by the caller before all these steps. Reading it again, and comparing
    // all fields, catches one deleted or replaced in the meantime.
    auto again = load_diligence_binding(database, binding.session_id);
    if (!again) return std::unexpected(again.error());
    if (!*again || **again != binding) return deny<Session>("尽调 Agent 会话绑定已变化，请从项目页重新打开。");
    return s;
}

Access<std::optional<DiligenceSessionInScope>> check_diligence_session_access(const db::V5Database& database,
                                                                              std::string_view installation_id,
                                                                              std::string_view session_id) {
    auto binding = load_diligence_binding(database, session_id);
    if (!binding) return std::unexpected(binding.error());
    // Comes before the device check, so a session without a binding gets its empty answer even
    // when the installation id is blank.
    if (!*binding) return std::optional<DiligenceSessionInScope>();
    if (core::trim_copy(installation_id).empty())
        return deny<std::optional<DiligenceSessionInScope>>("无法核对当前设备身份，请重新打开软件。");
    auto session = check_diligence_session_scope(database, installation_id, **binding);
    if (!session) return std::unexpected(session.error());
    return std::optional(DiligenceSessionInScope{std::move(**binding), std::move(*session)});
}

// ---------------------------------------------------------------- the watch

std::optional<std::string> tolerate_transient_access_failure(AccessTolerance& state,
                                                             const std::optional<DiligenceAccessError>& outcome,
                                                             std::chrono::steady_clock::time_point now) {
    using independent_pi::TaskAccessOutcome;
    // A missing error is a pass, a denial revokes at once, and an unreadable pass is weighed
    // against the time of the first one in the series, which `state` carries from call to call.
    const TaskAccessOutcome judged = !outcome ? TaskAccessOutcome::passed()
                                     : outcome->kind == AccessErrorKind::Denied
                                         ? TaskAccessOutcome::revoked(outcome->message)
                                         : TaskAccessOutcome::unreadable(outcome->message);
    return independent_pi::judge_task_access_outcome(state.first_unverified_at, judged, now);
}

std::optional<DiligenceAccessError> watch_pass(const db::V5Database& database, std::string_view installation_id,
                                               std::string_view session_id) {
    auto binding = load_diligence_binding(database, session_id);
    if (!binding) return binding.error();
    // Unlike in check_diligence_session_access, a missing binding is a denial: the watched session
    // is taken to be a diligence session, so the row must have been lost.
    if (!*binding) return access_denied("尽调 Agent 会话绑定已丢失，请从项目页重新打开。");
    if (core::trim_copy(installation_id).empty()) return access_denied("无法核对当前设备身份，请重新打开软件。");
    auto session = check_diligence_session_scope(database, installation_id, **binding);
    if (!session) return session.error();
    return std::nullopt;
}

std::optional<std::string> watch_diligence_session_access(const db::V5Database& database,
                                                          std::string_view installation_id,
                                                          const std::string& session_id,
                                                          const core::CancelToken& closed,
                                                          std::chrono::milliseconds period) {
    // Lives as long as this one watch, so a new run starts with no failures counted.
    AccessTolerance tolerance;
    std::mutex mu;
    std::condition_variable cv;
    while (!closed.is_cancelled()) {
        auto outcome = watch_pass(database, installation_id, session_id);
        // The run may have ended while the pass was reading. Its outcome no longer matters then,
        // and a late denial must not be reported as a revocation.
        if (closed.is_cancelled()) return std::nullopt;
        if (auto revoked = tolerate_transient_access_failure(tolerance, outcome, std::chrono::steady_clock::now()))
            return revoked;
        std::unique_lock lock(mu);
        // The predicate is always false, so the wait ends through the period or through the
        // cancel, and the loop condition tells which.
        closed.wait_for(lock, cv, period, [] { return false; });
    }
    return std::nullopt;
}

}  // namespace qm::diligence_agent

// ---------------------------------------------------------------- the start

namespace qm::diligence_agent {

namespace {

// Counts UTF-8 characters by their first bytes and cuts before the first one too many. With count
// 2, "a尽b" gives 4 bytes: one for "a", three for "尽", and the stop falls on "b". Shorter text
// comes back whole.
std::string first_chars(std::string_view text, size_t count) {
    size_t seen = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (seen == count) break;
        ++seen;
    }
    return std::string(text.substr(0, i));
}

struct Written {
    std::string session_id;
};

// Steps 6 to 10: everything this start writes, in one write transaction.
Access<Written> write_session(const db::V5Database& database, const std::string& installation_id,
                              const std::string& space, const std::string& case_id, const std::string& folder,
                              independent_pi::IndependentPiRuntime& runtime) {
    // The write lock is taken at the beginning, so two starts of one project run one after the
    // other, and the second finds the row of the first. A return before commit leaves nothing
    // written.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return unreadable("session_begin");
    db::Connection& conn = txn->conn();
    // start_diligence_session looked at the project before the lock was held; it may have been
    // archived or given another folder since.
    auto row = project_row_on(conn, case_id, space, "project_recheck");
    if (!row) return std::unexpected(row.error());
    auto project = check_diligence_project_row(*row);
    if (!project) return std::unexpected(project.error());
    auto registered = check_diligence_material_folder(*project->canonical_path);
    if (!registered) return std::unexpected(registered.error());
    auto resolved = check_diligence_material_folder(folder);
    if (!resolved) return std::unexpected(resolved.error());
    // `folder` was chosen before the transaction. If the registered root now leads elsewhere, the
    // start is refused, so the session is not tied to the old folder.
    if (!same_path(*registered, *resolved)) return deny<Written>("尽调项目的材料文件夹已变化，请重新打开。");

    auto find = conn.query("SELECT session_id FROM diligence_agent_sessions WHERE installation_id=? AND case_id=?",
                           installation_id, case_id);
    if (!find) return unreadable("session_find");
    auto found = find->step();
    if (!found) return unreadable("session_find");
    Written out;
    if (*found) {
        out.session_id = find->column_text(0);
        auto session = session_on(conn, out.session_id);
        if (!session) return std::unexpected(session.error());
        if (!*session) return deny<Written>("尽调 Agent 会话不存在，请从项目页重新打开。");
        const auto& s = **session;
        // s.archived is not tested here as it is in the scope check, because the update below
        // clears it.
        if (s.data_space_id != space || !s.case_id || *s.case_id != case_id)
            return deny<Written>("尽调 Agent 会话与项目绑定不一致，请从项目页重新打开。");
        const bool moved = !same_path(s.cwd_path, folder);
        if (moved) {
            // A run in progress relies on the folder it was started in, so the folder is not
            // changed under it. runtime.mu guards active_runs and is held for the lookup only.
            std::lock_guard lock(runtime.mu);
            if (runtime.active_runs.contains(out.session_id)) return deny<Written>("Agent 正在运行，请先停止再重新打开");
        }
        // An unchanged, open session gets no update, so merely opening it from the project page
        // leaves updated_at alone.
        if (moved || s.archived) {
            auto reopened = conn.execute("UPDATE independent_pi_sessions SET cwd_path=?,archived=0,updated_at=? WHERE id=?",
                                         folder, core::now_rfc3339(), out.session_id);
            if (!reopened) return unreadable("session_reopen");
        }
    } else {
        out.session_id = core::new_uuid_v4();
        // One timestamp serves both rows, so the session and its binding carry the same
        // created_at.
        const std::string now = core::now_rfc3339();
        auto created = conn.execute(
            "INSERT INTO independent_pi_sessions(id,data_space_id,title,cwd_path,session_file,case_id,created_at,"
            "updated_at) VALUES(?,?,?,?,'',?,?,?)",
            out.session_id, space, "尽调 · " + first_chars(project->title, 40), folder, case_id, now, now);
        if (!created) return unreadable("session_create");
        // Both inserts share the transaction, so a program stopped here leaves no session without
        // a binding.
        if (auto hook = session_created_hook_for_tests()) hook();
        auto bound = conn.execute(
            "INSERT INTO diligence_agent_sessions(session_id,installation_id,data_space_id,case_id,created_at) "
            "VALUES(?,?,?,?,?)",
            out.session_id, installation_id, space, case_id, now);
        if (!bound) return unreadable("binding_create");
    }
    if (!txn->commit()) return unreadable("session_commit");
    return out;
}

}  // namespace

Access<DiligenceSessionStart> start_diligence_session(const db::V5Database& database,
                                                      std::string_view installation_id,
                                                      independent_pi::IndependentPiRuntime& runtime,
                                                      std::string_view case_id_text) {
    // The trimmed id is used from here on, so a pasted id with spaces around it finds the project
    // and is stored in its plain form.
    const std::string case_id = core::trim_copy(case_id_text);
    if (core::trim_copy(installation_id).empty())
        return deny<DiligenceSessionStart>("无法核对当前设备身份，请重新打开软件。");
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return unreadable("data_space_read");
    // Refuses unsuitable projects with their own message before the write lock is taken.
    auto row = load_diligence_project_row(database, case_id, *space);
    if (!row) return std::unexpected(row.error());
    if (auto project = check_diligence_project_row(*row); !project) return std::unexpected(project.error());
    auto folder = independent_pi::resolve_case_originals_folder(database, *space, case_id);
    // Whatever the resolver's reason, the user gets this one message, which points to the project
    // page.
    if (!folder) return deny<DiligenceSessionStart>("尽调项目的材料文件夹不可用，请在项目页重新指定。");

    auto written = write_session(database, std::string(installation_id), *space, case_id, folder->string(), runtime);
    if (!written) return std::unexpected(written.error());

    // Reads back what was committed and puts it through the full scope check, so a start does not
    // answer with a session that the next operation would refuse.
    auto binding = load_diligence_binding(database, written->session_id);
    if (!binding) return std::unexpected(binding.error());
    if (!*binding) return deny<DiligenceSessionStart>("尽调 Agent 会话绑定已丢失。");
    auto session = check_diligence_session_scope(database, installation_id, **binding);
    if (!session) return std::unexpected(session.error());
    // A start may reuse a session whose run is still active, as long as its folder has not moved,
    // so the view has to say whether it is running.
    const bool running = runtime.is_running(session->id);
    return DiligenceSessionStart{
        independent_pi::session_view_json(independent_pi::attach_linked_case_summary(database, *session, running)),
        (*binding)->case_id};
}

}  // namespace qm::diligence_agent
