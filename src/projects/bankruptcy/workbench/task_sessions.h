// The binding of an agent session to one bankruptcy task, and the name of a
// task's output folder inside its case's folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "case/case_domain/task_origin.h"

namespace qm::bankruptcy {

using case_domain::Origin;
std::string_view origin_text(Origin origin);  // "local" / "feishu"

struct TaskSessionBinding {
    std::string session_id, installation_id, account_fingerprint, base_url, projects_table_id;
    std::optional<std::int64_t> project_link_revision;
    std::string project_id, task_id, task_revision, case_id, created_at;
    Origin origin = Origin::Feishu;
};
core::Json task_session_binding_json(const TaskSessionBinding& binding);

// Nothing when the session is bound to no task; a failed or undecodable read
// is logged and answered "无法核对专项会话绑定。".
std::expected<std::optional<TaskSessionBinding>, std::string> load_bankruptcy_task_session(
    const db::V5Database& database, std::string_view session_id);

// The first 8 hex digits of the SHA-256 of the compact JSON array
// [source, project id, task id].
std::string progress_output_key(Origin source, std::string_view project_id, std::string_view task_id);
// "产出/破产-" and that key, relative to the case folder.
std::string bankruptcy_progress_output_dir(Origin source, std::string_view project_id, std::string_view task_id);

}  // namespace qm::bankruptcy
