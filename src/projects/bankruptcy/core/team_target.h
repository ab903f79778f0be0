// The team Base's local record (one per installation) and the journal of
// remote creations whose outcome is not yet confirmed. An intent that is
// still reserved blocks a second send for 5 minutes, and even then only a
// full read-back that found nothing lets the caller send again. The write
// operations also serve the Bases of single projects, whose rows have the
// same columns in the project Base table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

inline constexpr std::string_view kCreatePendingText =
    "此前创建结果仍待核对。距上次发送满 5 分钟后，可再次点击；卷宗台仅在完整回查确认没有记录时再创建一次。";

std::expected<std::optional<BaseTarget>, std::string> load_target(db::Pool& pool, const std::string& installation_id);
std::expected<void, std::string> save_target(db::Pool& pool, const BaseTarget& target);
// Reserves the creation of `name` of `kind` before it is sent; a refusal
// means nothing may be sent.
std::expected<void, std::string> reserve_create(db::Pool& pool, const std::string& installation_id,
                                                const BaseTarget& target, std::string_view kind, std::string_view name,
                                                std::string_view hash, bool resend_allowed,
                                                const core::Clock& clock = core::system_clock_instance());
std::expected<void, std::string> clear_create(db::Pool& pool, const std::string& installation_id,
                                              const BaseTarget& target, std::string_view kind, std::string_view name);
std::expected<void, std::string> mark_marker_intent(db::Pool& pool, const BaseTarget& target, bool reserve,
                                                    const core::Clock& clock = core::system_clock_instance());

// The statement for the target's own table: a project's row when it names a
// project (the id embedded as hexadecimal, never as text).
std::string scope_statement(const BaseTarget& target, std::string_view statement);
// "$._template_marker" for `_template`; else "$." and the SHA-256 of kind,
// NUL, name.
std::string create_intent_path(std::string_view kind, std::string_view name);

}  // namespace qm::bankruptcy
