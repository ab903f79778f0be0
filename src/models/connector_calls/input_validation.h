// The check of a connector tool's arguments against the input schema the
// tool declares, before the tool runs. A small, closed interpreter of a JSON
// Schema subset: it executes fifteen keywords and refuses any other instead
// of ignoring it, bounds the size and shape of the input before the schema is
// consulted, and holds fields named as identifiers (`id`, `*_id`, `*_ids`) to
// opaque identifiers a listing tool returned, not text the model composed.
// Pure: any thread, nothing written.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/core/json.h"

namespace qm::connector_calls {

// A failed check: a fixed snake_case code and a message the agent can act on.
struct ToolInputViolation {
    std::string code;
    std::string message;
    bool operator==(const ToolInputViolation&) const = default;
};

// The tool schema check the declared schema must pass first (the connector
// manifests' subset check, in input mode). Its failure keeps its code, and
// the message becomes "{code}: {message}". Callers pass the manifests' check;
// an empty one leaves the schema to the walk alone.
using ToolSchemaCheck = std::function<std::expected<void, base::CodedError>(const core::Json& schema)>;

// The size limits checked before the schema. A connector whose tools carry
// whole documents (the knowledge base's writes) sets its own; its tools
// check the content's size themselves.
struct InputLimits {
    std::size_t max_input_bytes = 65'536;
    std::size_t max_string_bytes = 16'384;
};

// The only entry. In this order, stopping at the first failure: the compact
// text of the input at most 65,536 bytes (`input_too_large`); the limits
// below; the schema check; the schema walk from "$". Nothing when it passes.
std::optional<ToolInputViolation> validate_connector_tool_input(const core::Json& input_schema,
                                                                const core::Json& arguments,
                                                                const ToolSchemaCheck& check_schema,
                                                                const InputLimits& limits = {});

// Depth at most 16 for a value of any kind (`input_too_deep`), a string at
// most 16,384 bytes (`input_string_too_large`), an array at most 256 items
// (`input_array_too_large`); object members in key order.
std::optional<ToolInputViolation> check_input_limits(const core::Json& value, std::size_t depth,
                                                     std::size_t max_string_bytes = 16'384);

// The recursive walk, at `path` ("$", "$/parties/0"), with the name of the
// nearest enclosing member (absent for the whole input).
std::optional<ToolInputViolation> check_value_against_schema(const core::Json& schema, const core::Json& value,
                                                             const std::string& path,
                                                             const std::optional<std::string>& field_name);

// `id`, or ending in `_id` or `_ids`, ASCII case-insensitive.
bool is_identifier_field_name(std::string_view field_name);

}  // namespace qm::connector_calls
