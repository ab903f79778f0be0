/*
 * Maps each failure kind to a code, a Chinese sentence and the combined text.
 */
#include "runs/workbench_messages/execution_workspace_error.h"

namespace qm::workbench_messages {

using Kind = ExecutionWorkspaceError::Kind;

std::string_view ExecutionWorkspaceError::code() const {
    switch (kind) {
        case Kind::InvalidInput: return "invalid_input";
        case Kind::ScopeNotFound: return "scope_not_found";
        case Kind::PersistenceFailed: return "persistence_failed";
    }
    // Reached only if kind holds a value outside the enumerators; it then reads as a persistence
    // failure.
    return "persistence_failed";
}

std::string_view ExecutionWorkspaceError::message() const {
    switch (kind) {
        case Kind::InvalidInput: return "执行进展输入无效";
        case Kind::ScopeNotFound: return "执行案件、程序或进展记录不存在";
        case Kind::PersistenceFailed: return "执行工作区持久化失败";
    }
    return "执行工作区持久化失败";
}

std::string execution_workspace_error_text(const ExecutionWorkspaceError& error) {
    std::string text = "execution_workspace_" + std::string(error.code());
    // Invalid input gives "execution_workspace_invalid_input: 执行进展输入无效", while a persistence
    // failure stops at "execution_workspace_persistence_failed".
    if (error.kind != Kind::PersistenceFailed) text += ": " + std::string(error.message());
    return text;
}

}  // namespace qm::workbench_messages
