/*
 * Registers the synchronous command that returns the views of all catalog entries as a JSON array
 * in catalog order; the first use of the catalog may parse it, inside this call.
 */
#include "foundation/core/error.h"
#include "law/drafting_catalog/drafting_catalog.h"

namespace qm::drafting_catalog {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

void register_drafting_catalog_commands(CommandTable& table) {
    table.add_sync("list_drafting_catalog_v5", [](CommandCall&) -> CommandAnswer {
        Json out = Json::array();
        for (const DraftingEntry& entry : drafting_catalog().entries) out.push_back(drafting_catalog_view(entry));
        return CommandAnswer(std::move(out));
    });
}

}  // namespace qm::drafting_catalog
