// The frame every bankruptcy command runs its body in, and the small helpers
// the bankruptcy commands share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/feishu_base/feishu_errors.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

// Orders the commands that change Bases; guards nothing else.
std::mutex& bankruptcy_base_write_lock();

// "project_access_context" for a text that names the signed-in organisation
// (feishu_base::kSignedInOrganisationLead anywhere in it), the text itself
// otherwise.
std::string redact_org_message(const std::string& message);

// "[bankruptcy] command_failed op=… elapsed_ms=… error_class=host_error
// message=…", the message after redact_org_message.
void log_bankruptcy_command_failure(std::string_view operation, std::int64_t elapsed_ms, const std::string& message);

// Runs `body` (under the write lock when asked); a failure is logged once as
// "[bankruptcy] command_failed op=…", where a text that names the signed-in
// organisation is logged as "project_access_context" instead.
std::expected<core::Json, std::string> run_bankruptcy_command(
    std::string_view operation, bool take_write_lock,
    const std::function<std::expected<core::Json, std::string>()>& body);

// A gateway failure as the plain failure text of a command: the composed
// text when there is one, else the fixed sentence; a success passes.
template <class T>
std::expected<T, std::string> bankruptcy_error_into_message(std::expected<T, FeishuCliError> result) {
    if (result) return std::move(*result);
    return std::unexpected(result.error().text());
}

// The first object whose "record_id" is the string `id`.
const core::Json* find_base_record_by_id(const core::Json& records, std::string_view id);

}  // namespace qm::bankruptcy
