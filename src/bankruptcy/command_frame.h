// The frame every bankruptcy command runs its body in, and the small helpers
// the bankruptcy commands share.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qm::bankruptcy {

// Orders the commands that change Bases; guards nothing else.
std::mutex& bankruptcy_base_write_lock();

// Runs `body` (under the write lock when asked); a failure is logged once as
// "[bankruptcy] command_failed op=…", where a text that names the signed-in
// organisation is logged as "project_access_context" instead.
std::expected<core::Json, std::string> run_bankruptcy_command(
    std::string_view operation, bool take_write_lock,
    const std::function<std::expected<core::Json, std::string>()>& body);

bool is_valid_email(std::string_view text);
// The first object whose "record_id" is the string `id`.
const core::Json* find_base_record_by_id(const core::Json& records, std::string_view id);

}  // namespace qm::bankruptcy
