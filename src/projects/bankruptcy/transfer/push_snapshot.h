// The local workbench read for a push to a standard Base: every project,
// task, locally recorded progress entry and management item, each already
// turned into the field values of its template table, read in one
// transaction so that the four reads see one state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct PushItem {
    std::string local_id;
    std::optional<std::string> project_id, task_id;
    std::string_view entity;            // "project", "task", "progress" or "item"
    std::string_view table_key;         // "projects", "tasks", "submissions" or "management"
    std::string_view attachment_state;  // "pending" for progress with result files, else "none"
    std::int64_t revision = 1;
    std::map<std::string, core::Json> fields;  // by template field name
};

// "task:…" and the like: how progress and retries name an item.
std::string push_item_key(const PushItem& item);

// All projects (no project id, owners folded into the notes) or one
// project's rows (owners left to the caller).
std::expected<std::vector<PushItem>, std::string> load_push_snapshot(db::Pool& pool,
                                                                     const std::string& installation_id,
                                                                     const std::optional<std::string>& project_id);
std::expected<std::vector<PushItem>, std::string> read_push_items(db::Connection& conn,
                                                                  const std::string& installation_id,
                                                                  const std::optional<std::string>& project_id);
// The local row still exists at the revision that was read.
std::expected<void, std::string> ensure_local_revision(db::Pool& pool, const std::string& installation_id,
                                                       const PushItem& item);

// A local date as the Base stores it: milliseconds since the epoch of an
// RFC 3339 instant, or of midnight at +08:00 of a "YYYY-MM-DD" day.
std::optional<std::int64_t> push_date_millis(std::string_view text);

}  // namespace qm::bankruptcy
