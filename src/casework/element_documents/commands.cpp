/*
 * Registers two synchronous commands that read nothing from their call: one answers the full table
 * of document types as JSON objects, the other the ids that have an element schema, a list drawn
 * from another source.
 */
#include "foundation/commands/command_table.h"
#include "casework/element_documents/element_documents.h"

namespace qm::element_documents {

using core::Json;

void register_element_documents_commands(commands::CommandTable& table) {
    table.add_sync("list_element_document_types", [](commands::CommandCall&) -> commands::CommandAnswer {
        Json out = Json::array();
        for (const auto& t : element_document_types()) out.push_back(element_document_type_json(t));
        return commands::CommandAnswer(std::move(out));
    });
    table.add_sync("list_element_schema_ids", [](commands::CommandCall&) -> commands::CommandAnswer {
        return commands::CommandAnswer(Json(element_schema_ids()));
    });
}

}  // namespace qm::element_documents
