// The tools of a case run, and the catalog entries whose owning feature is
// not part of this build: those keep their definitions, so that the model and
// the tool lists see the whole catalog, and refuse every call plainly.
#include "agent_tools/case_run_tools.h"
#include "agent_tools/element_documents.h"
#include "agent_tools/execution_tools.h"
#include "agent_tools/law_tools.h"
#include "case_domain/feature_records.h"
#include "case_reads/material_tools.h"
#include "sticky_notes/sticky_note_host_tools.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// The included file supplies the initialiser itself, so it must hold an expression that converts
// to a string_view, and the semicolon stays out here. The compiler does not check the JSON inside;
// catalog_entries_json parses it on first use.
constexpr std::string_view kCatalogEntries =
#include "agent_tools/catalog_entries.inc"
    ;

// Keeps its own copies of the texts and the schema, so it does not depend on the lifetime of what
// it was built from. Nothing changes after construction.
class UnavailableTool final : public host_tools::HostTool {
public:
    // An empty code and an empty message fall back separately, so a caller may set just one. The
    // default message reads name_, because the parameter name has already been moved from; this
    // relies on name_ being declared before message_, since members initialise in declaration
    // order. A tool named "x" without a message answers "本工具所属的功能尚未接入（x）".
    UnavailableTool(std::string name, std::string description, Json schema, bool mutates, std::string code = {},
                    std::string message = {})
        : name_(std::move(name)),
          description_(std::move(description)),
          schema_(std::move(schema)),
          mutates_(mutates),
          code_(code.empty() ? "tool_unavailable" : std::move(code)),
          message_(message.empty() ? "本工具所属的功能尚未接入（" + name_ + "）" : std::move(message)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    bool mutates() const override { return mutates_; }
    // Arguments are ignored and not checked against the schema, so malformed input gets the same
    // refusal as valid input.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        return std::unexpected(host_tools::HostToolError::coded(code_, message_));
    }

private:
    std::string name_, description_;
    Json schema_;
    bool mutates_;
    std::string code_, message_;
};

// Takes over the definition alone; calls to the result end in the default refusal.
std::unique_ptr<host_tools::HostTool> from_descriptor(const host_tools::HostToolDescriptor& d) {
    return std::make_unique<UnavailableTool>(std::string(d.name), std::string(d.description), d.input_schema,
                                             d.mutates);
}

// Entries of the catalog whose tools this build carries.
bool is_built(std::string_view name) {
    return name == "request_case_doc_reocr" || name == "annotate_case_doc_visually" ||
           name == "list_workspace_attachments" || name == "read_workspace_attachment" || name == "exa_search" ||
           name == "exa_contents" || name == "firecrawl_search" || name == "firecrawl_scrape" ||
           name == "list_artifacts" || name == "read_artifact" || name == "save_artifact" || name == "edit_artifact" ||
           name == "record_appeal_deadline" || name == "search_local_kb" || name == "list_installed_skills" ||
           name == "read_installed_skill" || name == "list_skill_candidates" || name == "propose_skill_candidate" ||
           name == "list_element_templates";
}

}  // namespace

const Json& catalog_entries_json() {
    // Parsed once, on the first call, with thread-safe initialisation; the returned reference
    // stays valid until program exit.
    static const Json entries = [] {
        auto parsed = core::parse_json(kCatalogEntries);
        // Text that fails to parse gives an empty array, so callers loop over nothing instead of
        // handling an error.
        return parsed ? std::move(*parsed) : Json::array();
    }();
    return entries;
}

host_tools::ToolSet unavailable_catalog_tools() {
    host_tools::ToolSet tools;
    for (const auto& e : catalog_entries_json()) {
        // The skip comes before the other keys are read. An entry that passes needs all four keys
        // with the expected types, since at and get throw otherwise.
        if (is_built(e.at("name").get_ref<const std::string&>())) continue;
        tools.push_back(std::make_unique<UnavailableTool>(e.at("name").get<std::string>(),
                                                          e.at("description").get<std::string>(),
                                                          e.at("input_schema"), e.at("mutates").get<bool>()));
    }
    // From here on the tools come from their own builders, without consulting is_built, so a
    // stored entry of the same name would appear twice. The elements are owning pointers and have
    // to be moved.
    for (auto& tool : build_law_db_tools(LawSourceKind::local_file, std::nullopt)) tools.push_back(std::move(tool));
    tools.push_back(law_semantic_search_tool(LawSourceKind::local_file));
    tools.push_back(trace_judge_appeals_tool());
    tools.push_back(element_document_tool(std::nullopt, false));
    tools.push_back(from_descriptor(case_domain::read_case_overview_change_set_tool()));
    tools.push_back(from_descriptor(case_domain::write_case_overview_report_tool()));
    tools.push_back(from_descriptor(case_domain::query_and_track_courier_tool()));
    return tools;
}

std::vector<std::string> unavailable_catalog_tool_names() {
    std::vector<std::string> names;
    // Names are read from a freshly built set, which keeps this list in step with the tools at the
    // cost of constructing them on each call.
    for (const auto& tool : unavailable_catalog_tools()) names.push_back(tool->name());
    return names;
}

std::unique_ptr<host_tools::HostTool> unavailable_visual_material_tool(std::string reason_code, std::string message) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    // The double braces matter: a list of key and value pairs becomes an object, while
    // Json{"type", "string"} would be an array of two strings.
    schema["properties"] = Json{{"page_ref", Json{{"type", "string"}}},
                                {"question", Json{{"maxLength", 1200}, {"minLength", 1}, {"type", "string"}}},
                                {"source_ref", Json{{"type", "string"}}}};
    schema["required"] = Json::array({"source_ref", "page_ref", "question"});
    schema["type"] = "object";
    return std::make_unique<UnavailableTool>("inspect_visual_material", "按需读取当前工作台的材料图像；不可用时返回原因。",
                                             std::move(schema), false, std::move(reason_code), std::move(message));
}

host_tools::ToolSet case_run_tool_set(const CaseRunToolScope& scope) {
    host_tools::ToolSet tools =
        case_reads::read_only_material_tool_for_case(scope.database, scope.paths, scope.data_space_id, scope.case_id);
    tools.push_back(std::make_unique<sticky_notes::ReadCaseStickyNoteHostTool>(scope.paths.notes_dir));
    tools.push_back(std::make_unique<sticky_notes::WriteCaseStickyNoteHostTool>(scope.paths.notes_dir));
    // With no second argument the action tools get no frozen catalog binding.
    for (auto& tool : case_material_action_tools(scope)) tools.push_back(std::move(tool));
    tools.push_back(ask_user_tool());
    tools.push_back(update_task_plan_tool());
    return tools;
}

}  // namespace qm::agent_tools
