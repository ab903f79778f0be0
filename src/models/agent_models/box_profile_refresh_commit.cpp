/*
 * Turns the body of a model listing into a window, a profile text and a served id, and carries a
 * finished refresh into the settings. apply_box_profile_refresh takes the write lock, reads the
 * file afresh and lets commit_box_profile_if_current compare the stored selection with the
 * captured context. Only a true answer leads to the save; until then the changes exist in the
 * local record alone.
 */
#include "models/agent_models/box_profile_refresh_commit.h"

#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"
#include "models/agent_models/custom_model_selection.h"

namespace qm::agent_models {

namespace st = qm::settings;

BoxModelProfile derive_box_model_profile(std::string_view body, std::string_view configured_model_id) {
    // The listing rules (entry windows, served ids, derived profiles and the
    // mismatch line) are the box profile's own.
    const st::BoxProfileResult result = st::derive_box_profile_result(body, configured_model_id);
    BoxModelProfile out;
    // Without a window the flag stays false and the number stays 0, so readers have to test
    // window_found, not the number.
    if (result.context_window) {
        out.window_found = true;
        out.context_window = *result.context_window;
    }
    out.profile_text = result.profile_json;
    out.served_model_id = result.served_model_id;
    return out;
}

void store_box_profile_fields(st::Settings& settings, std::string_view provider_id,
                              std::optional<std::uint64_t> context_window,
                              const std::optional<std::string>& profile_text, std::string_view probed_at) {
    if (provider_id != "custom") return;
    // The bound is inclusive: 4294967295 is stored, while 5000000000 would lose its high bits in
    // the cast and is passed over.
    if (context_window && *context_window <= std::numeric_limits<std::uint32_t>::max()) {
        settings.custom_llm_context_window = static_cast<std::uint32_t>(*context_window);
    }
    // Profile and probe time are written even when the window was absent or too large, so an older
    // window can stand beside a newer probe time.
    settings.custom_llm_box_profile = profile_text;
    settings.custom_llm_capabilities_probed_at = std::string(probed_at);
}

bool commit_box_profile_if_current(st::Settings& settings, const st::BoxProfileRefreshContext& context,
                                   std::optional<std::uint64_t> context_window,
                                   const std::optional<st::BoxProfile>& derived, std::string_view probed_at) {
    // Both comparisons come before the first write, so a false answer leaves the record exactly as
    // it was passed in.
    if (st::effective_cloud_llm_backend(settings) != "custom") return false;
    const std::string active = st::custom_llm_active_id_or_default(settings);
    const std::string endpoint = st::custom_llm_endpoint_for(settings, "custom");
    const std::string model = effective_custom_model_id(settings, "custom");
    if (!st::box_profile_probe_matches(active, endpoint, model, context)) return false;
    std::optional<std::string> text;
    // The record names the endpoint and model that were probed; resolve_custom_llm_profile later
    // checks them against the current selection.
    if (derived) text = st::box_profile_probe_to_json(*derived, context.endpoint, context.model_id);
    store_box_profile_fields(settings, "custom", context_window, text, probed_at);
    return true;
}

std::expected<bool, std::string> apply_box_profile_refresh(const st::BoxProfileRefreshContext& context,
                                                           std::optional<std::uint64_t> context_window,
                                                           const std::optional<st::BoxProfile>& derived,
                                                           const core::Clock& clock) {
    // Held from the read to the save: the comparison and the write are one
    // step against every other settings writer.
    auto lock = st::lock_settings_write();
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Read again under the lock, because the settings may have changed since the context was
    // captured.
    st::Settings settings = QM_TRY(st::read_settings_file());
    const std::string now = core::format_rfc3339(clock.now());
    if (!commit_box_profile_if_current(settings, context, context_window, derived, now)) {
        base::append_diagnostic_log_line("[box-profile] refresh_discarded reason=context_changed");
        // A stale context is an ordinary answer, not an error; the error side is kept for a failed
        // lock, read or save.
        return false;
    }
    QM_TRY(st::save_typed_v5_settings(settings, /*skip_catalogue_reconcile=*/true, /*skip_profile_restore=*/false));
    return true;
}

}  // namespace qm::agent_models
