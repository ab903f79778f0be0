// Finding again the remote record that stands for a local entity in a
// standard Base: the remembered links, the table's live fields, a read-back
// by the entity's id in the 卷宗台 ID column that proves it covered the whole
// table, and the owner cell of a pushed project.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// The record linked to the local entity in the target's Base, if any.
std::expected<std::optional<std::string>, std::string> read_sync_link(db::Pool& pool,
                                                                      const std::string& installation_id,
                                                                      const BaseTarget& target,
                                                                      std::string_view entity,
                                                                      std::string_view local_id);

// The table's fields by name, read live through the tool.
std::expected<std::map<std::string, FeishuWriteField>, std::string> read_table_field_map(
    const FeishuCliContext& context, const BaseTarget& target, const std::string& table_id,
    const std::filesystem::path& read_folder);

// The one record whose 卷宗台 ID is `board_id` (or the record a create receipt
// named), nothing when a complete read-back found none, or why nothing may
// be created.
std::expected<std::optional<core::Json>, std::string> read_back_by_board_id(
    const FeishuCliContext& context, const BaseTarget& target, const std::string& table_id,
    const std::string& board_id, const std::map<std::string, FeishuWriteField>& fields,
    const std::optional<std::string>& expected_record_id);

// A string itself; the "text" members of an array's objects joined as they
// stand; nothing otherwise.
std::optional<std::string> exact_cell_text(const core::Json& cell);
bool record_id_differs(const std::optional<std::string>& expected, const core::Json& record);
// 1 to 50 objects {"id": open id}, no id twice.
bool is_valid_owner_cell(const core::Json& cell);

struct PushedEntity {
    std::string kind, local_id;
    std::int64_t revision = 0;
};
// The 项目负责人 cell of a pushed project: its owners' confirmed people, when
// every owner has one; nothing otherwise.
std::expected<std::optional<core::Json>, std::string> project_owner_binding(db::Pool& pool,
                                                                            const std::string& installation_id,
                                                                            const BaseTarget& target,
                                                                            const PushedEntity& entity);

}  // namespace qm::bankruptcy
