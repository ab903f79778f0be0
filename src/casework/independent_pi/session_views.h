// Managing sessions from the side bar: the access check of bound sessions,
// rename, pin, archive, delete, a new folder for the folder picker, and what
// the page learns at start.
// - `independent_pi_rename_session` ({sessionId, title}),
//   `independent_pi_set_pinned` ({sessionId, pinned}) and
//   `independent_pi_set_archived` ({sessionId, archived}) answer the view;
// - `independent_pi_delete_session` ({sessionId}) answers null;
// - `independent_pi_create_dir` ({parentPath, name}) answers the folder;
// - `independent_pi_bootstrap` (no input) answers the start facts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::commands {
class CommandTable;
}
namespace qm::db {
class V5Database;
}

namespace qm::independent_pi {

inline constexpr std::string_view kSessionNotFound = "找不到这个独立 Pi 会话";

// A bound session must pass its binding's check before any command touches
// it; a refusal is logged and answered as it is.
std::expected<void, std::string> check_session_task_access(const db::V5Database& database,
                                                           std::string_view session_id);

// A folder name for the picker: trimmed, not "." or "..", no separators.
std::expected<std::string, std::string> validate_new_folder_name(std::string_view name);

std::expected<core::Json, std::string> build_independent_pi_bootstrap();

void register_session_view_commands(commands::CommandTable& table);

}  // namespace qm::independent_pi
