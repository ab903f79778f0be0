// The built-in legal-data connector "builtin.yuandian": its sixteen tools,
// their input schemas, costs and effects, and the credential it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/connectors/manifest.h"
#include "foundation/core/json.h"

namespace qm::yuandian {

using core::Json;

inline constexpr std::string_view kYuandianConnectorId = "builtin.yuandian";
inline constexpr std::string_view kYuandianCredentialSlot = "connector.yuandian";

connectors::ConnectorManifest yuandian_connector_manifest();
connectors::ConnectorTool yuandian_priced_tool(std::string_view tool_id, std::string_view display_name,
                                               std::string_view description, Json input_schema);
std::string qichacha_only_dimensions_text();

// The connector tool of one of the twelve legal-data tools the agents call
// ("yuandian_search_cases" calls "search_cases_normal"); none for any other
// name, compared exactly.
std::optional<std::string_view> yuandian_connector_tool(std::string_view tool);
// The legal-data tool that calls a connector tool; none for any other name.
std::optional<std::string_view> yuandian_tool_of_connector(std::string_view connector_tool);

Json string_array_schema();
Json enum_array_schema(const std::vector<std::string>& values);
Json law_search_schema(bool require_keyword);
Json law_vector_schema();
Json case_search_schema(bool authority);
Json enterprise_search_schema();
Json enterprise_dataset_schema();
Json listed_announcement_schema();

}  // namespace qm::yuandian
