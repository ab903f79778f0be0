// A tool's text as the model reads it, the host's preview of a call, and the
// small JSON readers the shaping uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::agent_tools {

struct ModelVisibleText {
    std::string text;
    std::optional<uint64_t> host_read_ordinal;
};
// The tool's text as the model reads it: `_host_read_ordinal` and
// `_quillmark_cite_receipt` taken out of a top-level object.
ModelVisibleText model_visible_tool_text(std::string_view raw);

// The preview of a successful call, from the tool's raw text; none when the
// tool's family makes none.
std::optional<core::Json> shape_tool_result_preview(std::string_view tool_name, std::string_view raw);

// "external", "local_file", "cache" or none.
std::optional<std::string> execution_retrieval_source(const core::Json& result);

// A snake_case code of 1 to 32 characters, taken unchanged; none otherwise.
std::optional<std::string> json_code_field(const core::Json& object, std::string_view key);
// A string trimmed of Unicode white space, not empty, cut to `max_chars`.
std::optional<std::string> json_trimmed_text(const core::Json* value, size_t max_chars);

// The value with the members of every object, at any depth, in ascending
// byte order of their keys (how every JSON value the host builds is written).
core::Json sorted_json(const core::Json& value);

}  // namespace qm::agent_tools
