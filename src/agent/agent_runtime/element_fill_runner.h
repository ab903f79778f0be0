#pragma once

#include <memory>
#include <optional>

#include "foundation/credentials/credential_broker.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::agent_runtime {

// The element-style pleading fill's one short run, through the launcher and
// a direct chat; `broker` is the program's (none: the launch opens one).
std::shared_ptr<llm_gateway::ElementFillRuntime> make_element_fill_runtime(
    std::optional<credentials::CredentialBroker> broker = std::nullopt);

}  // namespace qm::agent_runtime
