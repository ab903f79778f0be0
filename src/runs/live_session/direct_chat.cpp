// What a turn on the direct route sends with its one chat: the output limit
// and the temperature of the model's own entry in the settings.
#include <algorithm>
#include <cmath>

#include "foundation/core/utf8.h"
#include "runs/live_session/run_request.h"

namespace qm::live_session {

std::uint16_t temperature_thousandths(float temperature) {
    if (std::isnan(temperature)) return 0;
    const float clamped = std::clamp(temperature, 0.0F, 2.0F);
    // std::lround rounds halves away from zero; 2000 fits easily.
    return static_cast<std::uint16_t>(std::lround(static_cast<double>(clamped) * 1000.0));
}

DirectChatLimits direct_chat_limits(const settings::Settings& settings, std::string_view model_id) {
    DirectChatLimits out;
    const std::string_view id = core::trim_unicode_whitespace(model_id);
    for (const auto& entry : settings.custom_llm_models) {
        if (entry.id != id) continue;
        if (entry.max_output_tokens && *entry.max_output_tokens != 0) out.max_tokens = *entry.max_output_tokens;
        if (entry.temperature) out.temperature_milli = temperature_thousandths(*entry.temperature);
        break;
    }
    return out;
}

}  // namespace qm::live_session
