// The built-in agents: each one's tools, output and system prompt, and the
// fenced prompt blocks they are assembled from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::agent_store {

struct BuiltinAgentDefinition {
    std::string id;
    std::vector<std::string> tools;
    std::string output_kind, final_tool, system_prompt;
};
std::vector<BuiltinAgentDefinition> builtin_agent_catalog();
std::optional<BuiltinAgentDefinition> find_builtin_agent(std::string_view id);
std::optional<std::string> fenced_prompt_block(std::string_view text);
std::string execution_report_methodology_prompt();

}  // namespace qm::agent_store
