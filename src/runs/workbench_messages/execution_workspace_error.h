// The failures of the execution workspace: its view and the ledger commands
// that write into it answer with the same codes and sentences.
#pragma once

#include <string>
#include <string_view>

namespace qm::workbench_messages {

struct ExecutionWorkspaceError {
    enum class Kind { InvalidInput, ScopeNotFound, PersistenceFailed };
    Kind kind = Kind::PersistenceFailed;
    std::string_view code() const;
    std::string_view message() const;  // the Chinese sentence
    bool operator==(const ExecutionWorkspaceError&) const = default;
};
// "execution_workspace_" + code, then ": " + message except for a
// persistence failure.
std::string execution_workspace_error_text(const ExecutionWorkspaceError& error);

// A command reached without a data space.
inline constexpr std::string_view kWorkspaceHostUnavailable = "execution_workspace_host_unavailable";

}  // namespace qm::workbench_messages
