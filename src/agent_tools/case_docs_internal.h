// What the case-material tools of this module share beyond their bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "case_reads/material_tools.h"
#include "host_tools/host_tools.h"

namespace qm::agent_tools {

// The case document a tool's `doc_id` names, as list_case_docs lists it (an
// older id of a rescanned material names its successor): its doc_id and
// title; or, for an id that names none, the doc_id_invalid payload the tool
// answers with instead.
struct ResolvedCaseDoc {
    std::optional<std::string> doc_id;
    std::string title;
    std::string invalid_payload;
};
host_tools::ToolResult<ResolvedCaseDoc> resolve_case_doc_reference(const case_reads::ReadOnlyMaterialScope& scope,
                                                                   std::string_view doc_id);

}  // namespace qm::agent_tools
