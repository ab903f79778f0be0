// The field layout of a Base table that is about to be written: the fields
// as the tool lists them, and the check of a table against the fields a
// feature needs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"

namespace qm::feishu_base {

struct FeishuWriteField {
    std::string id, name, field_type;
    std::optional<std::string> link_table;
    std::optional<bool> multiple;  // absent counts as false
    std::vector<std::string> options;
    bool operator==(const FeishuWriteField&) const = default;
};

struct FeishuWriteTable {
    std::string table_id, table_name;
    std::map<std::string, FeishuWriteField> fields;  // by name
    bool operator==(const FeishuWriteTable&) const = default;
};

// One field a feature needs in a table.
struct FeishuFieldSpec {
    std::string name, field_type;
    std::optional<std::string> link_table;
    std::optional<bool> multiple;
    std::vector<std::string> options;
};

// The tool's field-list answer (an array, or an object whose "fields" or
// "items" is one) as the table's write layout; a repeated id or name is
// refused, since a write could then land in the wrong column.
std::expected<FeishuWriteTable, std::string> parse_feishu_write_fields(const std::string& table_id,
                                                                       const std::string& table_name,
                                                                       const core::Json& answer);

// The same reading with what was wrong, for a caller that words the refusal
// itself; `message` is the text parse_feishu_write_fields gives.
enum class FeishuFieldsFault : std::uint8_t { ListUnrecognised, NameMissing, IdInvalid, TypeUnrecognised, Repeated };
struct FeishuFieldsError {
    FeishuFieldsFault fault;
    std::string message;
};
std::expected<FeishuWriteTable, FeishuFieldsError> read_feishu_write_fields(const std::string& table_id,
                                                                           const std::string& table_name,
                                                                           const core::Json& answer);

// What the table lacks of the specifications, in their order, as the texts
// the setup preview shows; empty when the table fits. Extra fields and
// extra options are allowed.
std::vector<std::string> check_table_compatibility(const FeishuWriteTable& table,
                                                   const std::vector<FeishuFieldSpec>& specs);

// {"tableId","tableName","fields":{name:{"id","name","fieldType","linkTable","multiple","options"}}}
core::Json feishu_write_table_json(const FeishuWriteTable& table);

}  // namespace qm::feishu_base
