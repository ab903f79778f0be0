// The small, frozen subset of JSON Schema that every connector tool's input
// and output schema must keep to, so that schemas handed to a model and used
// to check a call's arguments can be read completely: every node declares
// its type, input objects are closed, and nothing else is admitted.
#pragma once

#include <expected>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/core/json.h"

namespace qm::connectors {

// Input mode demands closed objects at every level; output mode allows open ones.
enum class SchemaMode { input, output };

// The root must be an object schema of type "object" ("invalid_tool_schema"
// "schema root type must be object"); then the node check runs at "$".
std::expected<void, base::CodedError> check_tool_schema(const core::Json& schema, SchemaMode mode);
// Codes: "invalid_tool_schema", "unsupported_schema_keyword",
// "open_input_schema_forbidden"; messages name the node by its path.
std::expected<void, base::CodedError> check_schema_node(const core::Json& node, SchemaMode mode, std::string_view path);
std::expected<void, base::CodedError> check_object_schema(const core::Json& node, SchemaMode mode,
                                                          std::string_view path);

}  // namespace qm::connectors
