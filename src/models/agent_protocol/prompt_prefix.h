// The fingerprint of a run's prompt prefix (system prompt and tools).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/agent_protocol.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

struct PromptPrefixFingerprint {
    std::string system_prompt_digest, tools_digest, prefix_digest;
};
PromptPrefixFingerprint prompt_prefix_fingerprint(std::string_view system_prompt, const std::vector<Json>& tools);
std::string md5_hex(std::string_view bytes);

}  // namespace qm::agent_protocol
