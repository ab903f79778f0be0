// The diligence agent's session: one independent agent session per project
// and installation, bound to it in `diligence_agent_sessions`, whose working
// folder is the project's material folder. The checks here keep such a
// session inside its project; they only read.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/core/json.h"
#include "casework/independent_pi/store.h"

namespace qm::core {
class CancelToken;
}
namespace qm::db {
class V5Database;
}
namespace qm::independent_pi {
class IndependentPiRuntime;
}

namespace qm::diligence_agent {

inline constexpr std::string_view kAccessUnreadable = "暂时无法核对尽调项目的 Agent 会话，请稍后重试。";

// Denied: the scope no longer holds, asking again will not help.
// Unreadable: the scope could not be verified this time (the message is
// always kAccessUnreadable; the log names the step that failed).
enum class AccessErrorKind { Denied, Unreadable };
struct DiligenceAccessError {
    AccessErrorKind kind = AccessErrorKind::Denied;
    std::string message;
};
// Both write their log line once, when built.
DiligenceAccessError access_denied(std::string message);
DiligenceAccessError access_unreadable(std::string_view step);

struct DiligenceAgentBinding {
    std::string session_id, installation_id, data_space_id, case_id, created_at;
    bool operator==(const DiligenceAgentBinding&) const = default;
};

struct DiligenceProjectRow {
    std::string title, matter_kind;
    std::optional<std::string> archived_at, canonical_path;
};

template <class T>
using Access = std::expected<T, DiligenceAccessError>;

Access<std::optional<DiligenceAgentBinding>> load_diligence_binding(const db::V5Database& database,
                                                                    std::string_view session_id);
// The project of a case id in a data space, with its material root.
Access<std::optional<DiligenceProjectRow>> load_diligence_project_row(const db::V5Database& database,
                                                                      std::string_view case_id,
                                                                      std::string_view data_space_id);
Access<DiligenceProjectRow> check_diligence_project_row(const std::optional<DiligenceProjectRow>& row);
// The folder's canonical path (links followed; a link to a folder counts).
Access<std::string> check_diligence_material_folder(std::string_view path);
// Components compared one by one; neither side is resolved again.
bool same_path(std::string_view a, std::string_view b);

Access<independent_pi::IndependentPiSession> check_diligence_session_scope(const db::V5Database& database,
                                                                           std::string_view installation_id,
                                                                           const DiligenceAgentBinding& binding);

struct DiligenceSessionInScope {
    DiligenceAgentBinding binding;
    independent_pi::IndependentPiSession session;
};
// Nothing: not a diligence session (no binding row).
Access<std::optional<DiligenceSessionInScope>> check_diligence_session_access(const db::V5Database& database,
                                                                              std::string_view installation_id,
                                                                              std::string_view session_id);

// ---- the watch beside a run

inline constexpr std::chrono::seconds kWatchPeriod{15};

struct AccessTolerance {
    std::optional<std::chrono::steady_clock::time_point> first_unverified_at;
};
// One pass's outcome: in scope (no error) or the error. Answers the
// revocation message or nothing.
std::optional<std::string> tolerate_transient_access_failure(AccessTolerance& state,
                                                             const std::optional<DiligenceAccessError>& outcome,
                                                             std::chrono::steady_clock::time_point now);
// One pass of the watch: nothing when in scope.
std::optional<DiligenceAccessError> watch_pass(const db::V5Database& database, std::string_view installation_id,
                                               std::string_view session_id);
// Passes every `period` (the first at once) until `closed` is cancelled
// (nothing) or the scope is revoked (the message).
std::optional<std::string> watch_diligence_session_access(const db::V5Database& database,
                                                          std::string_view installation_id,
                                                          const std::string& session_id,
                                                          const core::CancelToken& closed,
                                                          std::chrono::milliseconds period = kWatchPeriod);

// ---- the start from the project page

struct DiligenceSessionStart {
    core::Json session;  // the independent session view
    std::string case_id;
};
Access<DiligenceSessionStart> start_diligence_session(const db::V5Database& database,
                                                      std::string_view installation_id,
                                                      independent_pi::IndependentPiRuntime& runtime,
                                                      std::string_view case_id);

// Runs after the session row of a first start is written and before its
// binding: a test stops the program there. Not for production code.
void set_session_created_hook_for_tests(std::function<void()> hook);

// Managed state of the commands: the installation that opens sessions.
struct DiligenceAgentSetup {
    std::string installation_id;
};

}  // namespace qm::diligence_agent

namespace qm::independent_pi {
struct DiligenceScopeHooks;
}

namespace qm::commands {
class CommandTable;
}
namespace qm::diligence_agent {
// `start_diligence_session_v5` ({caseId}; managed state: V5Database,
// DiligenceAgentSetup, IndependentPiRuntime) and
// `get_diligence_report_outline_v5` ({projectId}; V5Database).
void register_diligence_agent_commands(commands::CommandTable& table);
// The verification and the watch of diligence sessions for the independent
// agent, on this installation.
independent_pi::DiligenceScopeHooks make_diligence_scope_hooks(std::string installation_id);
}  // namespace qm::diligence_agent
