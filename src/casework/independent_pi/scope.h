// Whether a session is free or bound to a bankruptcy task or a diligence
// project, and the check a bound session must pass before a command
// touches it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::db {
class V5Database;
}
namespace qm::core {
class CancelToken;
}

namespace qm::independent_pi {

enum class SessionScopeKind { None, BankruptcyTask, Diligence };

inline constexpr std::string_view kBankruptcyBindingUnverifiable = "无法核对专项会话绑定。";
inline constexpr std::string_view kDiligenceBindingUnverifiable = "暂时无法核对尽调项目的 Agent 会话，请稍后重试。";

// Which binding the session has; reads only. A bankruptcy binding wins
// over a diligence one.
std::expected<SessionScopeKind, std::string> load_scoped_session(const db::V5Database& database,
                                                                 std::string_view session_id);

// How a diligence-bound session is verified before every operation and
// watched while a run goes on; the diligence agent fills these in at start.
// Without `verify` a diligence session is refused with the "cannot verify"
// text. `watch` returns nothing once `closed` is cancelled, or the reason
// the scope no longer holds.
struct DiligenceScopeHooks {
    // The bound project's id when the session is in scope.
    std::function<std::expected<std::string, std::string>(const db::V5Database&, std::string_view session_id)> verify;
    std::function<std::optional<std::string>(const db::V5Database&, const std::string& session_id,
                                             const core::CancelToken& closed)>
        watch;
    // The project's ledger for the system prompt of a turn; a failure ends
    // the request with its text.
    std::function<std::expected<std::string, std::string>(const db::V5Database&, const std::string& case_id)> ledger;
};
void set_diligence_scope_hooks(DiligenceScopeHooks hooks);
DiligenceScopeHooks diligence_scope_hooks();

// One cycle of a check that watches a bound session while a run goes on.
struct TaskAccessOutcome {
    enum class Kind { Passed, Revoked, Unreadable };
    Kind kind = Kind::Passed;
    std::string reason;  // revoked: why access is gone; unreadable: what could not be read
    static TaskAccessOutcome passed() { return {}; }
    static TaskAccessOutcome revoked(std::string reason) { return {Kind::Revoked, std::move(reason)}; }
    static TaskAccessOutcome unreadable(std::string reason) { return {Kind::Unreadable, std::move(reason)}; }
};
// How long a check may stay unreadable in a row before the run is stopped;
// only time beyond it counts.
inline constexpr std::chrono::seconds kTaskAccessUnreadableLimit{300};
// Go on (nothing) or stop (the reason). `first_unreadable_at` is the loop's
// own instant of the first unreadable outcome in a row: a pass clears it, a
// revocation stops at once, an unreadable cycle stops only once more than
// the limit has passed since that instant (the reason then says so) and is
// logged otherwise.
std::optional<std::string> judge_task_access_outcome(
    std::optional<std::chrono::steady_clock::time_point>& first_unreadable_at, const TaskAccessOutcome& outcome,
    std::chrono::steady_clock::time_point now);

// How a bankruptcy-task session is verified before a turn and watched while
// it runs; the bankruptcy workbench fills these in at start. Without
// `verify` such a session is refused with the "cannot verify" text.
struct BankruptcyScopeCheck {
    std::string case_id;
    // The task's block for the system prompt of the turn.
    std::string context;
    // Where the task's results go, relative to the working directory.
    std::optional<std::string> output_folder;
};
struct BankruptcyScopeHooks {
    std::function<std::expected<BankruptcyScopeCheck, std::string>(const db::V5Database&, std::string_view session_id)>
        verify;
    // Returns nothing once `closed` is cancelled, or the reason access is gone.
    std::function<std::optional<std::string>(const db::V5Database&, const std::string& session_id,
                                             const core::CancelToken& closed)>
        watch;
};
void set_bankruptcy_scope_hooks(BankruptcyScopeHooks hooks);
BankruptcyScopeHooks bankruptcy_scope_hooks();

// A verified scope. Bound sessions are verified through the hooks above; a
// free session resolves to nothing.
struct SessionScope {
    SessionScopeKind kind = SessionScopeKind::None;
    std::optional<std::string> diligence_case_id;  // the verified diligence project
    // What the binding holds the session to: its data space, its case and
    // the working directory the binding was verified with.
    std::string data_space_id;
    std::optional<std::string> case_id;
    std::string working_dir;
    std::optional<std::string> task_context;  // a bankruptcy task's block for the prompt
    // A bankruptcy task's output folder, kept only in its checked form.
    std::optional<std::string> task_output_folder;
};
std::expected<std::optional<SessionScope>, std::string> resolve_session_scope(const db::V5Database& database,
                                                                              std::string_view session_id);

}  // namespace qm::independent_pi
