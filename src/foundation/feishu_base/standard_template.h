// The standard layout of every Base the program generates: nine tables with
// fixed keys, names and fields, the JSON the tool takes to create them, the
// marker record of the 说明 table, and small readers of table listings.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::feishu_base {

inline constexpr std::array<std::string_view, 9> kTemplateKeys = {
    "projects", "tasks", "archives", "archiveRequests", "drafts", "dispatches", "management", "submissions",
    "instructions"};
inline constexpr std::string_view kTemplateId = "quillmark-bankruptcy";
inline constexpr std::int64_t kTemplateVersion = 1;
// The column that carries the id of the local entity a record stands for.
inline constexpr std::string_view kBoardIdField = "卷宗台 ID";
// Its name in Bases made by earlier versions; such a Base keeps its column,
// read and written under that name.
inline constexpr std::string_view kLegacyBoardIdField = "vu ID";

// The id column's name in a live table's fields (a map keyed by column
// name): the earlier name where only that one is there.
template <class FieldMap>
std::string board_id_column(const FieldMap& fields) {
    const std::string legacy(kLegacyBoardIdField), current(kBoardIdField);
    return fields.contains(legacy) && !fields.contains(current) ? legacy : current;
}

bool is_template_key(std::string_view key);
// The display name; 说明 for any key not among the first eight.
std::string_view template_table_name(std::string_view key);
// The table's fields in order, its links taken from the table map.
std::expected<std::vector<core::Json>, std::string> template_fields(
    std::string_view key, const std::map<std::string, std::string>& table_ids);
// What is sent when the table is created: the submissions table puts 办理说明
// first and adds the two review fields; every other table its fields.
std::vector<core::Json> template_creation_fields(std::string_view key, std::vector<core::Json> fields);
// The projects table's fields as compact JSON text (a Base's first table).
std::string project_fields_json();
// The marker record's fields, written at `created_ms`.
core::Json template_marker_fields(std::int64_t created_ms);

// The tables of a listing answer ("tables", else "items"), or
// "飞书返回缺少数据表清单。".
std::expected<core::Json, std::string> table_list_of(const core::Json& answer);
// "table_id", or "id" only when "table_id" is absent; a valid Feishu id.
std::optional<std::string> table_id_of(const core::Json& table);
bool is_template_table(std::string_view key, const core::Json& table);

}  // namespace qm::feishu_base
