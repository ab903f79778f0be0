// The catalog entries, and the form of those whose owning feature is not part
// of this build: they keep their definitions, so that the model and the tool
// lists see the whole catalog, and refuse every call plainly.
#include "agent/agent_tools/catalog.h"

#include "models/agent_protocol/native_host_tools.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// The include supplies the initializer itself, so the included file must expand to an expression
// that converts to a string_view. Its JSON is not checked at compile time: it is first parsed when
// catalog_entries_json runs.
constexpr std::string_view kCatalogEntries =
#include "agent/agent_tools/catalog_entries.inc"
    ;

// Holds its whole definition by value, so it depends on neither the descriptor nor the catalog
// entry it was made from. A call looks at neither its arguments nor its context.
class UnavailableTool final : public host_tools::HostTool {
public:
    // An empty code or message selects the default. The default message is built from the member
    // name_, because the parameter name has already been moved from by then.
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
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        return std::unexpected(host_tools::HostToolError::coded(code_, message_));
    }

private:
    // name_ must stay declared before message_: members are initialised in declaration order, and
    // the default message reads name_.
    std::string name_, description_;
    Json schema_;
    bool mutates_;
    std::string code_, message_;
};

// Entries of the catalog whose tools this build carries.
bool is_built(std::string_view name) {
    // The match is exact and case-sensitive. A name listed here is skipped by
    // unavailable_entry_tools, so a tool of that name reaches a set only if other code adds it.
    return name == "request_case_doc_reocr" || name == "annotate_case_doc_visually" ||
           name == "list_workspace_attachments" || name == "read_workspace_attachment" || name == "exa_search" ||
           name == "exa_contents" || name == "firecrawl_search" || name == "firecrawl_scrape" ||
           name == "list_artifacts" || name == "read_artifact" || name == "save_artifact" || name == "edit_artifact" ||
           name == "record_appeal_deadline" || name == "search_local_kb" || name == "list_installed_skills" ||
           name == "read_installed_skill" || name == "list_skill_candidates" || name == "propose_skill_candidate" ||
           name == "list_element_templates" || name == "drafting_export_word";
}

}  // namespace

const Json& catalog_entries_json() {
    // Built once, on the first call, and shared by reference for the rest of the program. The
    // language makes this initialisation safe against concurrent first calls.
    static const Json entries = [] {
        auto parsed = core::parse_json(kCatalogEntries);
        // Text that does not parse gives an empty catalog, so unavailable_entry_tools then returns
        // an empty set instead of failing.
        if (!parsed) return Json::array();
        // Tools the independent runtime also offers take their text from its
        // table, so that both describe them in the same words.
        for (auto& e : *parsed) {
            const auto& name = e.at("name").get_ref<const std::string&>();
            // An entry's own description wins over the shared one. Each entry that is_built does
            // not name needs a description from one of the two sources, because
            // unavailable_entry_tools reads it with at(), which throws when it is missing.
            if (!e.contains("description"))
                if (const auto* shared = agent_protocol::find_native_host_tool(name)) e["description"] = shared->description;
        }
        // *parsed is not a plain local name, so without the move the array would be copied.
        return std::move(*parsed);
    }();
    return entries;
}

std::unique_ptr<host_tools::HostTool> unavailable_tool(const host_tools::HostToolDescriptor& d) {
    // No code or message is passed, so the tool answers with the defaults of UnavailableTool.
    return std::make_unique<UnavailableTool>(std::string(d.name), std::string(d.description), d.input_schema,
                                             d.mutates);
}

host_tools::ToolSet unavailable_entry_tools() {
    host_tools::ToolSet tools;
    for (const auto& e : catalog_entries_json()) {
        if (is_built(e.at("name").get_ref<const std::string&>())) continue;
        tools.push_back(std::make_unique<UnavailableTool>(e.at("name").get<std::string>(),
                                                          e.at("description").get<std::string>(),
                                                          e.at("input_schema"), e.at("mutates").get<bool>()));
    }
    return tools;
}

std::unique_ptr<host_tools::HostTool> unavailable_visual_material_tool(std::string reason_code, std::string message) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = Json{{"page_ref", Json{{"type", "string"}}},
                                {"question", Json{{"maxLength", 1200}, {"minLength", 1}, {"type", "string"}}},
                                {"source_ref", Json{{"type", "string"}}}};
    // All three members are required and additionalProperties is false, so an object with a
    // missing or an extra member does not match the schema.
    schema["required"] = Json::array({"source_ref", "page_ref", "question"});
    schema["type"] = "object";
    return std::make_unique<UnavailableTool>("inspect_visual_material", "按需读取当前工作台的材料图像；不可用时返回原因。",
                                             std::move(schema), false, std::move(reason_code), std::move(message));
}

void install_replacing(host_tools::ToolSet& tools, std::unique_ptr<host_tools::HostTool> tool) {
    // The name is copied first because the tool is moved away below. Erasing must come before
    // appending, or the new tool would remove itself. The replacement goes to the end of the set,
    // not to the old tool's position.
    const std::string name = tool->name();
    std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) { return t->name() == name; });
    tools.push_back(std::move(tool));
}

}  // namespace qm::agent_tools
