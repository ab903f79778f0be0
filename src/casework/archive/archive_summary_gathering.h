// What the closing summary is drafted from: the case's archive context, the
// recognised texts of its accessible materials by relative path (with a note
// for each material that has none usable), and the local draft built from
// them with the lawyer's sorting.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"

namespace qm::material_access {

struct LocalArchiveSummary {
    core::Json draft;  // the written summary draft
    std::string excerpt_text;
};
// Reads `caseId`, `retention`, `assignments` and `units` of the call; the
// draft, or the gathering's failure text.
std::expected<LocalArchiveSummary, std::string> draft_local_archive_summary(commands::CommandCall& call);

}  // namespace qm::material_access
