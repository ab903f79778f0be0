/*
 * Decides what a session is bound to and turns that binding into a verified scope. The binding
 * tables are read first, then the hook registered for that kind of binding verifies the session,
 * and only then is the session's own row read for its data space and folder. Database failures end
 * as a refusal, so an unreadable binding does not pass for a free session. The hooks sit in two
 * process-wide slots behind one mutex and must be set before a bound session can resolve. A
 * separate judgement, with its state held by the caller, turns each cycle of a running watch into
 * go on or stop.
 */
#include "casework/independent_pi/scope.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/task_paths.h"

#include <mutex>

namespace qm::independent_pi {

namespace {

// Guards both hook slots. Setters and getters hold it only while they move or copy the functions,
// so a hook runs without it and may call the getters itself.
std::mutex hooks_mu;
// A local static is built on first use, so a setter called during the static initialisation of
// another file still finds a constructed slot.
DiligenceScopeHooks& hooks_slot() {
    static DiligenceScopeHooks hooks;
    return hooks;
}
BankruptcyScopeHooks& bankruptcy_hooks_slot() {
    static BankruptcyScopeHooks hooks;
    return hooks;
}

// Whether the binding table holds a row for the session.
std::expected<bool, std::string> has_binding(const db::V5Database& database, std::string_view sql,
                                             std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = (*conn)->query(sql, session_id);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // False means the query ran and found no row. Callers must keep that apart from the error,
    // which means the binding is unknown.
    return *row;
}

// The database's own text goes to the log only; the caller gets the fixed text that is fit to
// show.
std::expected<bool, std::string> bankruptcy_binding(const db::V5Database& database, std::string_view session_id) {
    auto found = has_binding(database,
                             "SELECT session_id, installation_id, account_fingerprint, base_url, project_id, task_id, "
                             "task_revision, case_id, created_at, origin, projects_table_id, project_link_revision "
                             "FROM bankruptcy_task_sessions WHERE session_id = ?1",
                             session_id);
    if (!found) {
        base::append_diagnostic_log_line("[bankruptcy] task_session_binding_read error_class=database detail=" +
                                         found.error());
        return std::unexpected(std::string(kBankruptcyBindingUnverifiable));
    }
    return *found;
}

std::expected<bool, std::string> diligence_binding(const db::V5Database& database, std::string_view session_id) {
    auto found = has_binding(
        database,
        "SELECT session_id, installation_id, data_space_id, case_id, created_at FROM diligence_agent_sessions "
        "WHERE session_id = ?1",
        session_id);
    if (!found) {
        base::append_diagnostic_log_line("[diligence-agent] session access unreadable: binding_read");
        return std::unexpected(std::string(kDiligenceBindingUnverifiable));
    }
    return *found;
}

// The data space and working directory of a session; none when it is gone
// or cannot be read.
std::optional<std::pair<std::string, std::string>> session_row(const db::V5Database& database,
                                                              std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    auto st = (*conn)->query("SELECT data_space_id, cwd_path FROM independent_pi_sessions WHERE id = ?1", session_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    // A failed step and a missing row are merged here, since both callers refuse the session
    // either way.
    if (!row || !*row) return std::nullopt;
    return std::pair<std::string, std::string>(st->column_text(0), st->column_text(1));
}

}  // namespace

void set_diligence_scope_hooks(DiligenceScopeHooks hooks) {
    std::lock_guard lock(hooks_mu);
    hooks_slot() = std::move(hooks);
}

DiligenceScopeHooks diligence_scope_hooks() {
    std::lock_guard lock(hooks_mu);
    return hooks_slot();
}

void set_bankruptcy_scope_hooks(BankruptcyScopeHooks hooks) {
    std::lock_guard lock(hooks_mu);
    bankruptcy_hooks_slot() = std::move(hooks);
}

BankruptcyScopeHooks bankruptcy_scope_hooks() {
    std::lock_guard lock(hooks_mu);
    return bankruptcy_hooks_slot();
}

// The caller keeps `first_unreadable_at` between cycles and passes the same variable each time.
// With unreadable cycles at 10 s and 310 s the elapsed time is exactly 300 s and the run goes on;
// one more at 310.001 s stops it.
std::optional<std::string> judge_task_access_outcome(
    std::optional<std::chrono::steady_clock::time_point>& first_unreadable_at, const TaskAccessOutcome& outcome,
    std::chrono::steady_clock::time_point now) {
    switch (outcome.kind) {
        case TaskAccessOutcome::Kind::Passed: first_unreadable_at.reset(); return std::nullopt;
        case TaskAccessOutcome::Kind::Revoked: return outcome.reason;
        case TaskAccessOutcome::Kind::Unreadable: break;
    }
    // Only the first unreadable cycle of a series sets the instant. Setting it each time would
    // keep the elapsed time at zero and the limit would not be reached.
    if (!first_unreadable_at) first_unreadable_at = now;
    auto elapsed = now - *first_unreadable_at;
    // A `now` earlier than the stored instant counts as no time passed, which also keeps a
    // negative number out of the log line.
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    // Compared at the clock's own resolution, not in whole seconds, so a fraction beyond the limit
    // is enough to stop.
    if (elapsed > kTaskAccessUnreadableLimit) return outcome.reason + "（已连续超过 5 分钟无法核对，已停止运行）";
    base::append_diagnostic_log_line(
        "[bankruptcy] task_runtime_access_unreadable error_class=transient elapsed_secs=" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
        " message=" + outcome.reason);
    return std::nullopt;
}

std::expected<SessionScopeKind, std::string> load_scoped_session(const db::V5Database& database,
                                                                 std::string_view session_id) {
    auto bankruptcy = bankruptcy_binding(database, session_id);
    // An unreadable bankruptcy binding ends the lookup. Going on to the diligence table could
    // report a bound session as diligence or free.
    if (!bankruptcy) return std::unexpected(bankruptcy.error());
    if (*bankruptcy) return SessionScopeKind::BankruptcyTask;
    auto diligence = diligence_binding(database, session_id);
    if (!diligence) return std::unexpected(diligence.error());
    return *diligence ? SessionScopeKind::Diligence : SessionScopeKind::None;
}

std::expected<std::optional<SessionScope>, std::string> resolve_session_scope(const db::V5Database& database,
                                                                              std::string_view session_id) {
    auto kind = load_scoped_session(database, session_id);
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        // A free session is a success holding an empty optional, so callers have to test the error
        // and the optional separately.
        case SessionScopeKind::None: return std::optional<SessionScope>();
        case SessionScopeKind::BankruptcyTask: {
            const auto hooks = bankruptcy_scope_hooks();
            // Calling an empty std::function throws, so a missing hook is turned into a refusal
            // first.
            if (!hooks.verify) return std::unexpected(std::string(kBankruptcyBindingUnverifiable));
            auto verified = hooks.verify(database, session_id);
            if (!verified) return std::unexpected(verified.error());
            // Read after the check, on a connection acquired anew: a session deleted in between
            // yields no row and is refused.
            auto row = session_row(database, session_id);
            if (!row) return std::unexpected(std::string(kBankruptcyBindingUnverifiable));
            SessionScope scope;
            scope.kind = SessionScopeKind::BankruptcyTask;
            // Only `context` is moved out; the case id and output folder of `verified` are still
            // read below.
            scope.task_context = std::move(verified->context);
            scope.data_space_id = row->first;
            scope.case_id = verified->case_id;
            scope.working_dir = row->second;
            scope.task_output_folder = filter_task_output_folder(verified->output_folder);
            return std::optional<SessionScope>(std::move(scope));
        }
        case SessionScopeKind::Diligence: {
            const auto hooks = diligence_scope_hooks();
            if (!hooks.verify) return std::unexpected(std::string(kDiligenceBindingUnverifiable));
            auto verified = hooks.verify(database, session_id);
            if (!verified) return std::unexpected(verified.error());
            // The verified session's own row: the check held it to the
            // project's data space and material folder a moment ago.
            auto row = session_row(database, session_id);
            if (!row) {
                base::append_diagnostic_log_line("[diligence-agent] session access unreadable: session_read");
                return std::unexpected(std::string(kDiligenceBindingUnverifiable));
            }
            // The initialisers follow the field order of SessionScope. The verified project id
            // fills both `diligence_case_id` and `case_id`, and the two task fields stay empty.
            SessionScope scope{SessionScopeKind::Diligence, *verified, row->first, *verified, row->second};
            return std::optional<SessionScope>(std::move(scope));
        }
    }
    return std::optional<SessionScope>();
}

}  // namespace qm::independent_pi
