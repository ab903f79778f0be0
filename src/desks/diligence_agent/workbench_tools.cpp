/*
 * Turns catalog entries into host tools that a workbench run can call, bound to one database, data
 * space and project. The factory keeps the catalog entries whose names are built and wraps them. A
 * call first checks the playbook's project, then reshapes the arguments where the workbench form
 * differs from the tool's own, and hands over to one of two runners, one answering plain text and
 * the other JSON. A failure from either runner passes through the same mapping to a host error.
 */
#include "desks/diligence_agent/workbench_tools.h"

#include <algorithm>

#include "agent/agent_tools/catalog.h"
#include "desks/diligence_agent/tools.h"

namespace qm::diligence_agent {

// Arguments and Internal return from inside the switch; Refused breaks out of it to the coded
// return at the end, which carries the tool's message.
host_tools::HostToolError diligence_host_tool_error(const ToolFailure& failure) {
    switch (failure.kind) {
        case ToolFailure::Kind::Arguments: return host_tools::HostToolError::invalid_arguments(failure.message);
        case ToolFailure::Kind::Internal: return host_tools::HostToolError::internal(failure.message);
        case ToolFailure::Kind::Refused: break;
    }
    return host_tools::HostToolError::coded("diligence_tool_refused", failure.message);
}

namespace {

using core::Json;

class DiligenceWorkbenchTool final : public host_tools::HostTool {
public:
    // Name, description and schema are copied out of the entry, so the tool does not depend on the
    // catalog's JSON afterwards. An entry without "mutates" counts as not mutating.
    DiligenceWorkbenchTool(const Json& entry, std::shared_ptr<const db::V5Database> database, std::string space,
                           std::string project)
        : name_(entry.at("name").get<std::string>()),
          description_(entry.at("description").get<std::string>()),
          schema_(entry.at("input_schema")),
          mutates_(entry.value("mutates", false)),
          database_(std::move(database)),
          space_(std::move(space)),
          project_(std::move(project)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    bool mutates() const override { return mutates_; }

    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override {
        const bool playbook = name_ == "read_diligence_playbook" || name_ == "append_diligence_playbook_rule";
        // The playbook belongs to the project of the conversation: a run of
        // another conversation never reads or writes it.
        if (playbook && !context.case_id) return std::unexpected(host_tools::HostToolError::case_scope_missing());
        // The dereference relies on the check above having returned when a playbook call has no
        // case.
        if (playbook && *context.case_id != project_)
            return std::unexpected(
                host_tools::HostToolError::internal("团队做法工具绑定的尽调项目与当前对话不一致"));
        // These three answer plain text and take the arguments as given, so they return before the
        // rewriting below.
        if (name_ == "search_case_docs" || name_ == "request_manual_lookup" || name_ == "propose_diligence_profile") {
            auto text = project_host_tool_text(*database_, space_, project_, name_, arguments);
            if (!text) return std::unexpected(diligence_host_tool_error(text.error()));
            host_tools::ToolOutput out;
            out.content = std::move(*text);
            return out;
        }
        Json args = arguments;
        // The read takes no arguments; the append reads its two and no other.
        if (name_ == "read_diligence_playbook") args = Json::object();
        // Just the two known keys are copied: {"rule": "a", "x": 1} becomes {"rule": "a"}.
        // Arguments that are no object leave an empty object, and a missing key is left for the
        // tool to judge.
        if (name_ == "append_diligence_playbook_rule") {
            args = Json::object();
            for (const char* key : {"rule", "reason"})
                if (arguments.is_object() && arguments.contains(key)) args[key] = arguments.at(key);
        }
        // The body arrives as content_md and is handed to the tool as content. A call that already
        // uses content passes as it is; both keys at once are refused, since one would overwrite
        // the other.
        if (name_ == "save_diligence_section_draft" && args.is_object() && args.contains("content_md")) {
            if (args.contains("content"))
                return std::unexpected(host_tools::HostToolError::invalid_arguments("content_md 与 content 只能给一个"));
            args["content"] = std::move(args["content_md"]);
            args.erase("content_md");
        }
        auto result = run_diligence_tool(*database_, space_, project_, name_, args);
        if (!result) return std::unexpected(diligence_host_tool_error(result.error()));
        // A workbench run is told where the draft now shows; the citation
        // findings travel beside the answer.
        if (name_ == "save_diligence_section_draft" && result->is_object() && result->contains("user_notice"))
            (*result)["user_notice"] = result->value("kind", "") == "evaluation"
                                           ? "这一节的法律评价已存进报告结构；报告页会显示「法律评价已有」。"
                                           : "这一节的事实稿已存进报告结构；报告页会显示「事实稿已有」。";
        host_tools::ToolOutput out;
        out.content = result->dump();
        return out;
    }

private:
    std::string name_, description_;
    Json schema_;
    bool mutates_ = false;
    std::shared_ptr<const db::V5Database> database_;
    std::string space_, project_;
};

}  // namespace

host_tools::ToolSet diligence_workbench_tools(std::shared_ptr<const db::V5Database> database,
                                              std::string data_space_id, std::string project_id) {
    host_tools::ToolSet tools;
    const auto& built = built_diligence_tools();
    for (const auto& entry : agent_tools::catalog_entries_json()) {
        const auto& name = entry.at("name").get_ref<const std::string&>();
        if (std::find(built.begin(), built.end(), name) == built.end()) continue;
        // The tools share ownership of the database, so it lives at least as long as the last of
        // them.
        tools.push_back(std::make_unique<DiligenceWorkbenchTool>(entry, database, data_space_id, project_id));
    }
    return tools;
}

}  // namespace qm::diligence_agent
