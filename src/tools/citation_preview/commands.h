// The commands of citation previews and the cited-law fetch.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::citation_preview {

// preview_workbench_citation_v5, preview_cited_law_article_v5,
// quote_cited_law_fetch_v5, fetch_cited_law_article_v5.
void register_citation_preview_commands(commands::CommandTable& table);

}  // namespace qm::citation_preview
