// One call of the material-processing model: the settings as they are now,
// the direct profile of the run settings and the material model's
// credential, a system prompt from the prompt store and one user message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qm::diligence_agent {
class SectionExtractModel;
}

namespace qm::run_contract {

// The reply text, or the failure's text.
std::expected<std::string, std::string> complete_material_model_chat(std::string_view system_prompt_id,
                                                                      std::string_view user_message);

// The section table extraction's model in the program: the call above with
// the extraction's system prompt.
std::shared_ptr<const diligence_agent::SectionExtractModel> gateway_section_extract_model();

}  // namespace qm::run_contract
