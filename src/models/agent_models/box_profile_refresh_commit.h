// The end of a box-profile refresh: what the custom endpoint's model list
// says (window, profile, served id) and the commit of it into the settings,
// which happens only while the custom model the refresh was started for is
// still the one configured. The refresh itself is box_profile_refresh.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_models {

struct BoxModelProfile {
    bool window_found = false;
    std::uint64_t context_window = 0;  // when found
    std::optional<std::string> profile_text;
    std::optional<std::string> served_model_id;
};

// The listing read for the configured model: a profile derived from it when
// there is one (with its window, a derived one at most 1,000,000), else the
// window of the matching entry (or of the only one); the served model id.
BoxModelProfile derive_box_model_profile(std::string_view body, std::string_view configured_model_id);

// For provider "custom" only: the window when it fits in 32 bits (a larger
// one keeps the stored window), the profile text (none removes it) and the
// probe time.
void store_box_profile_fields(settings::Settings& settings, std::string_view provider_id,
                              std::optional<std::uint64_t> context_window,
                              const std::optional<std::string>& profile_text, std::string_view probed_at);

// When the backend is still custom and the active profile id, endpoint and
// model still match `context`: the box profile record of `derived` (or
// none) and the fields above go into `settings`, and the answer is true.
bool commit_box_profile_if_current(settings::Settings& settings, const settings::BoxProfileRefreshContext& context,
                                   std::optional<std::uint64_t> context_window,
                                   const std::optional<settings::BoxProfile>& derived, std::string_view probed_at);

// The one store of a refresh. Under the settings lock: read, commit, save
// the whole record (the v5 document too); true when saved. A context that no
// longer matches logs "[box-profile] refresh_discarded reason=context_changed",
// saves nothing and answers false.
std::expected<bool, std::string> apply_box_profile_refresh(
    const settings::BoxProfileRefreshContext& context, std::optional<std::uint64_t> context_window,
    const std::optional<settings::BoxProfile>& derived,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::agent_models
