// What the model is told about the office writers: each tool's description
// and the JSON schema of its arguments.
#pragma once

#include <optional>
#include <string_view>

#include "models/agent_protocol/requests.h"

namespace qm::office_tools {

// docx_revise, inspect_word_template, fill_word_template, xlsx_write.
std::optional<agent_protocol::PiToolDefinition> office_tool_definition(std::string_view name);

}  // namespace qm::office_tools
