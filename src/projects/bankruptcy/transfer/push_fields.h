// The cell rules of a push to a standard Base: the values a column of each
// type accepts, their normal form for comparing what was read back with
// what was sent, and the readers of a record write's answer.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

using PushFieldMap = std::map<std::string, FeishuWriteField>;

// The fields by name turned into the payload by field id; the first value
// that does not fit its column refuses the whole payload.
std::expected<std::map<std::string, core::Json>, std::string> build_write_fields(
    const std::map<std::string, core::Json>& fields, const PushFieldMap& field_map);
core::Json normalize_cell_value(const core::Json& value, std::string_view field_type);
bool record_matches_fields(const core::Json& record, const std::map<std::string, core::Json>& fields,
                           const PushFieldMap& field_map);
// The names of the map's fields that the answer's "ignored_fields" names, by
// name or id, sorted and each once.
std::vector<std::string> ignored_field_names(const core::Json& answer, const PushFieldMap& field_map);
// The one record id the answer names.
std::optional<std::string> created_record_id(const core::Json& answer);

}  // namespace qm::bankruptcy
