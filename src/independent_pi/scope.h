// Whether a session is free or bound to a bankruptcy task or a diligence
// project, and the check a bound session must pass before a command
// touches it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::db {
class V5Database;
}

namespace qm::independent_pi {

enum class SessionScopeKind { None, BankruptcyTask, Diligence };

inline constexpr std::string_view kBankruptcyBindingUnverifiable = "无法核对专项会话绑定。";
inline constexpr std::string_view kDiligenceBindingUnverifiable = "暂时无法核对尽调项目的 Agent 会话，请稍后重试。";

// Which binding the session has; reads only. A bankruptcy binding wins
// over a diligence one.
std::expected<SessionScopeKind, std::string> load_scoped_session(const db::V5Database& database,
                                                                 std::string_view session_id);

// A verified scope. The bound workbenches that verify their bindings are
// not part of this program yet, so a bound session is refused with the
// owner's "cannot verify" text; a free session resolves to nothing.
struct SessionScope {
    SessionScopeKind kind = SessionScopeKind::None;
};
std::expected<std::optional<SessionScope>, std::string> resolve_session_scope(const db::V5Database& database,
                                                                              std::string_view session_id);

}  // namespace qm::independent_pi
