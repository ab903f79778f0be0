// The custom provider's model of an agent run, described from the settings
// the run starts with: its box profile refreshed in the background, the
// thinking level the settings give, the model object with its compat flags.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/agent_run/run_loop.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

struct CustomRunModelOptions {
    std::uint32_t max_tokens = 16384;
    float temperature = 0.3F;
    bool auth_header = true;
    bool refresh_box_profile = true;
    // The endpoint the run resolved; without one, the settings' own.
    std::optional<std::string> endpoint;
    // The window the run was prepared with; without one, the settings'.
    std::optional<std::uint64_t> context_window;
};

std::shared_ptr<agent_run::CustomModelDescriber> make_custom_model_describer(settings::Settings settings,
                                                                             CustomRunModelOptions options = {});

}  // namespace qm::agent_runtime
