// Management items ("管理事项") of a joined project Base: the create
// command's input and its checks, the cell readers of an item row, and the
// creation itself, journaled by content digest before anything is sent and
// settled by reading the table back for the item's "操作标识".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/projections.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::bankruptcy {

struct CreateManagementItemInput {
    std::string base_token;
    std::string project_id;
    std::optional<std::string> task_id;
    std::string title;
    std::string item_type;
    std::vector<std::string> owner_ids;
    std::string note;
    std::string next_step;
    std::optional<std::string> followup_at;
    bool blocked = false;
    std::string blocked_reason;
};

std::expected<void, std::string> validate_management_item_input(const CreateManagementItemInput& input);

// One row of the management table as read; the read side shows it as it is.
struct ManagementItem {
    std::string id;
    std::vector<std::string> project_ids, task_ids;
    std::string title;
    std::optional<std::string> item_type, status;
    std::vector<Person> owners;
    std::optional<std::string> note, next_step, followup_at;
    bool blocked = false;
    std::optional<std::string> blocked_reason, updated_at;
    bool operator==(const ManagementItem&) const = default;
};
using ManagementItemView = ManagementItem;

// Never fails: a record that is no object reads as an untitled, empty item.
ManagementItem read_management_item(const core::Json& record);
// The read side's view of an item row.
inline ManagementItemView project_management_item(const core::Json& record) { return read_management_item(record); }
// The record's "操作标识" is exactly `operation_id`.
bool record_has_operation_marker(const core::Json& record, const std::string& operation_id);
// The item names at least one project and only readable ones.
bool item_projects_all_readable(const ManagementItem& item, const std::set<std::string>& readable_project_ids);
// The write value of a link or user cell: [{"id": …}, …].
core::Json id_objects(const std::vector<std::string>& ids);
// The "name" of a field object when it is a text.
std::optional<std::string> field_name_of(const core::Json& field);

// The valid ids of a link or user cell, sorted, each once.
std::vector<std::string> cell_link_ids(const core::Json* cell);
// A datetime cell as UTC RFC 3339 text ("+00:00"), or nothing.
std::optional<std::string> cell_timestamp(const core::Json* cell);
// Whether a record read back holds the written cells (by each field's kind).
bool management_item_matches(const core::Json& read, const core::Json& written);

// The item's cells keyed by field name, without "操作标识".
core::Json management_item_payload(const CreateManagementItemInput& input, std::int64_t now_ms);
// SHA-256 over the payload without "业务更新时间" (and before "操作标识").
std::expected<std::string, std::string> management_payload_digest(const core::Json& payload);

// Tests stop the process at a stage of the creation ("journaled" once the
// intent is stored, "created" once Feishu answered with the record); null
// removes the probe.
void set_management_create_probe(std::function<void(std::string_view stage)> probe);

// The record id of the created (or found) item, or one sentence.
std::expected<std::string, std::string> create_management_item(db::Pool& pool, const CliLocator& locate,
                                                               const std::string& installation_id,
                                                               const CreateManagementItemInput& input);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ManagementItem> {
    using T = qm::bankruptcy::ManagementItem;
    static constexpr std::string_view name = "ManagementItemView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::project_ids>("projectIds"),
        json_field<&T::task_ids>("taskIds"),
        json_field<&T::title>("title"),
        json_field<&T::item_type>("itemType"),
        json_field<&T::status>("status"),
        json_field<&T::owners>("owners"),
        json_field<&T::note>("note"),
        json_field<&T::next_step>("nextStep"),
        json_field<&T::followup_at>("followupAt"),
        json_field<&T::blocked>("blocked"),
        json_field<&T::blocked_reason>("blockedReason"),
        json_field<&T::updated_at>("updatedAt"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::CreateManagementItemInput> {
    using T = qm::bankruptcy::CreateManagementItemInput;
    static constexpr std::string_view name = "CreateManagementItemInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::base_token>("baseToken", {.use_default = true}),
        json_field<&T::project_id>("projectId"),
        json_field<&T::task_id>("taskId", {.use_default = true}),
        json_field<&T::title>("title"),
        json_field<&T::item_type>("itemType"),
        json_field<&T::owner_ids>("ownerIds"),
        json_field<&T::note>("note"),
        json_field<&T::next_step>("nextStep"),
        json_field<&T::followup_at>("followupAt", {.use_default = true}),
        json_field<&T::blocked>("blocked"),
        json_field<&T::blocked_reason>("blockedReason"),
    };
};
