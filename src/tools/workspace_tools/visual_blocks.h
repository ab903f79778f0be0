// The check the artifact write tools run on the diagrams a document embeds:
// every new or changed legal-relation block (a "quillmark-visual" fence
// whose JSON has layout "legal_relation") must be drawable, or the write is
// refused with one reason per diagram. Other blocks, and blocks whose JSON
// does not parse, pass unchecked; the body itself is never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::workspace_tools {

// Ok, or the refusal (an argument error whose detail names each diagram).
// A block whose content stands verbatim in `old_body` is not checked again.
host_tools::ToolResult<void> check_visual_blocks(std::string_view new_body, std::optional<std::string_view> old_body);
// None when the diagram can be drawn (the map's own parse and its limits of
// 2 to 9 modules and at most 12 relations); otherwise the map's refusal.
std::optional<std::string> validate_relation_diagram(const core::Json& chart);

}  // namespace qm::workspace_tools
