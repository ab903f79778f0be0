// `read_legal_skill`: the full instructions of one skill of the run's frozen
// skill set, by exact name. It looks nowhere else, so a name outside the set
// is answered with what the set holds instead of a near match.
#include "agent/agent_tools/catalog.h"
#include "tools/kb_tools/legal_skill_reader.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

namespace qm::kb_tools {

using core::Json;

namespace {

// Serves skill texts from a list that is fixed when the tool is built. A call compares the
// requested name with the entries in order and returns the first exact match, wrapped in a skill
// tag with its version and digest. When nothing matches, it logs the miss and answers with JSON
// that lists the available names, so the model can choose again. Nothing is read from disk here
// and the list is not changed after construction.
class ReadLegalSkillTool final : public host_tools::HostTool {
public:
    // Copies the description out of the catalog once; without a catalog entry of this name it
    // stays empty.
    explicit ReadLegalSkillTool(std::vector<FrozenSkillEntry> entries) : entries_(std::move(entries)) {
        for (const auto& e : agent_tools::catalog_entries_json()) {
            if (e.at("name") == "read_legal_skill") description_ = e.at("description").get<std::string>();
        }
    }
    std::string name() const override { return "read_legal_skill"; }
    std::string description() const override { return description_; }
    Json input_schema() const override {
        Json schema = Json::object();
        schema["additionalProperties"] = false;
        schema["properties"] = Json{{"name", Json{{"description", "系统提示中列出的 Skill name"}, {"type", "string"}}}};
        schema["required"] = Json::array({"name"});
        schema["type"] = "object";
        return schema;
    }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        const std::string requested = QM_TRY(host_tools::require_text_arg(arguments, "name"));
        for (const auto& entry : entries_) {
            // The comparison is exact, so a different case or an extra space counts as another
            // name.
            if (entry.name != requested) continue;
            return host_tools::ToolOutput{"<skill name=\"" + entry.name + "\" version=\"" + entry.version +
                                              "\" sha256=\"" + entry.content_sha256 + "\">\n" + entry.instructions +
                                              "\n</skill>",
                                          {}, 0, false};
        }
        // Logs the length of the requested name and not the name itself, since that text comes
        // from the model.
        base::append_diagnostic_log_line("[skills] read_legal_skill unknown_name len=" +
                                         std::to_string(core::count_scalars(requested)) +
                                         " available=" + std::to_string(entries_.size()));
        // Keeps the order of the set; an empty set gives an empty array.
        Json names = Json::array();
        for (const auto& entry : entries_) names.push_back(entry.name);
        Json answer = Json::object();
        answer["available_skills"] = std::move(names);
        answer["message"] =
            "本轮没有这个技能名，本次没有读取任何技能正文。请从 available_skills 里选与任务相符的名字重试；本轮已展开正文的技能不必再读。";
        answer["name"] = requested;
        answer["skill_found"] = false;
        // An unknown name is a normal output and not an error, so skill_found is what tells this
        // answer from a skill's text.
        return host_tools::ToolOutput{core::to_json_text(answer), {}, 0, false};
    }

private:
    std::vector<FrozenSkillEntry> entries_;
    std::string description_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> read_legal_skill_tool(std::vector<FrozenSkillEntry> frozen_set) {
    return std::make_unique<ReadLegalSkillTool>(std::move(frozen_set));
}

}  // namespace qm::kb_tools
