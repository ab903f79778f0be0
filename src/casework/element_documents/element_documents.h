// The element-style document catalogue as the front end and the agents see
// it: the document types in their fixed order, the ids of the embedded
// element schemas, the two listing commands and the tools
// `list_element_templates` / `generate_element_document`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::element_documents {

struct ElementDocumentField {
    std::string key, label;
    bool required = false;
};
struct ElementDocumentType {
    std::string id, name, category;
    bool featured = false;
    // "refined" for the worked-out forms, else "review_required".
    std::string quality_level, template_version;
    std::vector<ElementDocumentField> fields;
};
// {"id","name","category","quality_level","template_version","fields"}.
core::Json element_document_type_json(const ElementDocumentType& type);

// One catalogue row's entry: its outline by name and category, with the
// refined field set of the form when the row is refined.
ElementDocumentType element_document_type_entry(std::string_view id, std::string_view name, std::string_view category,
                                                bool refined);
const std::vector<ElementDocumentType>& element_document_types();
const std::vector<std::string>& element_schema_ids();
std::optional<ElementDocumentType> find_element_document_type(std::string_view id);

// The run a tool was built for: its case, data space, workspace, run,
// session and execution principal.
struct ElementDocumentBinding {
    std::string case_id;
    std::string data_space_id, workspace_id, run_id, session_id, principal_id;
};
// `generate_element_document` when `generate`, else `list_element_templates`.
std::unique_ptr<host_tools::HostTool> element_document_tool(std::optional<ElementDocumentBinding> binding,
                                                            bool generate);

void register_element_documents_commands(commands::CommandTable& table);

}  // namespace qm::element_documents
