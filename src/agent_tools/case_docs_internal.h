// What the tools that act on a case material share with the reading tools:
// a doc_id resolved exactly as the reading tools resolve it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "case_reads/material_tools.h"
#include "host_tools/host_tools.h"

namespace qm::agent_tools::detail {

struct ResolvedCaseDoc {
    std::string doc_id;  // the material's current id, which may differ from an older one given
    std::string title;   // its display name when set, else its relative path, at most 512 characters
};
// The material, or the doc_id_invalid payload a tool answers in its place.
struct CaseDocResolution {
    std::optional<ResolvedCaseDoc> doc;
    std::string invalid_payload;
};
host_tools::ToolResult<CaseDocResolution> resolve_case_doc_reference(const case_reads::ReadOnlyMaterialScope& scope,
                                                                     std::string_view id);

}  // namespace qm::agent_tools::detail
