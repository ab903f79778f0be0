// The checks of a provider's answer and the capability probe of the user's
// own OpenAI-compatible endpoint, kept in the settings of its profile.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/agent_models/agent_models.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/custom_probe.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/credentials/compat_probe.h"
#include "foundation/credentials/model_catalog_refresh.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace st = settings;

// A 404 or 405 still counts as ok with the listing marked unavailable, so an endpoint that offers
// no list is not reported as failed. A status that no earlier test matches, such as 500, gives
// "HTTP 500 · " and the start of the body, cut at 200.
ProbeStatus classify_probe_status(int status, std::string_view body) {
    if (status >= 200 && status <= 299) return {true, true, {}};
    if (status == 401 || status == 403) return {false, false, "API Key 无效或已过期"};
    if (status == 404 || status == 405) return {true, false, {}};
    if (status == 429) return {false, false, "LLM Provider 拒绝 HTTP 429/rate_limit（可重试）"};
    return {false, false, fmt::format("HTTP {} · {}", status, core::prefix_scalars(body, 200))};
}

std::string describe_request_error(std::string_view endpoint, std::string_view error_text) {
    return credentials::network_error_message(endpoint, error_text);
}

// An endpoint that was not reached gives no warning, because tools not seen then say nothing about
// the model.
std::optional<std::string> tool_capability_warning(bool reached, bool tools_seen, std::string_view model_id) {
    if (!reached || tools_seen) return std::nullopt;
    return fmt::format(
        "已连通，但这次没探测到工具调用能力。案件分析依赖该能力，用模型 {} 跑可能会失败或效果不佳；仍可以直接试，失败时会给出模型的原始报错。",
        model_id);
}

CustomProbeResult probe_custom_llm_capabilities(std::string_view endpoint, std::string_view api_key,
                                                std::string_view model_id, std::string_view profile_id) {
    CustomProbeResult r;
    r.profile_id = std::string(profile_id);
    r.endpoint = std::string(core::trim_unicode_whitespace(endpoint));
    r.model_id = std::string(core::trim_unicode_whitespace(model_id));
    const credentials::CompatCapabilityReport report =
        credentials::probe_openai_compat_capabilities(api_key, endpoint, r.model_id);
    r.reached = report.reached;
    r.supports_tools = report.supports_tools;
    r.supports_strict_schema = report.supports_strict_schema;
    r.supports_stream_usage = report.supports_stream_usage;
    r.context_window = report.context_window;
    r.probed_at = report.capabilities_probed_at;
    // Kept with the endpoint and model it was read for, so that a later
    // change of either leaves the profile unused.
    if (report.box_profile) {
        // A profile text that does not parse leaves box_profile empty, and
        // persist_custom_probe_result then writes that absence over the stored profile.
        if (auto read = st::parse_custom_provider_probe(*report.box_profile))
            r.box_profile = st::box_profile_probe_to_json(read->profile, r.endpoint, r.model_id);
    }
    r.models = report.models;
    return r;
}

// The settings may have changed while the probe ran, so a result for another backend, profile,
// endpoint or model is dropped. Dropping it returns success, so success does not prove that the
// probe was stored.
std::expected<void, std::string> persist_custom_probe_result(const CustomProbeResult& probe) {
    // Taken before the read and held until the save returns, so that another writer using this
    // lock cannot change the settings between the checks and the write.
    auto guard = st::lock_settings_write();
    if (!guard) return std::unexpected(std::string(st::kSettingsLockPoisoned));
    st::Settings s = QM_TRY(st::read_settings_file());
    if (st::effective_cloud_llm_backend(s) != "custom") return {};
    if (st::custom_llm_active_id_or_default(s) != probe.profile_id) return {};
    if (!st::same_openai_compat_endpoint(st::custom_llm_endpoint_for(s, "custom"), probe.endpoint)) return {};
    if (st::custom_llm_model_for(s, "custom") != core::trim_unicode_whitespace(probe.model_id)) return {};
    s.custom_llm_supports_tools = probe.supports_tools;
    s.custom_llm_supports_strict_schema = probe.supports_strict_schema;
    s.custom_llm_supports_stream_usage = probe.supports_stream_usage;
    // The setting holds 32 bits: 4294967295 is kept, while 4294967296 would be cast to 0 and so
    // clears the field instead. An absent window clears it too.
    if (probe.context_window && *probe.context_window <= 0xFFFFFFFFULL)
        s.custom_llm_context_window = static_cast<std::uint32_t>(*probe.context_window);
    else
        s.custom_llm_context_window.reset();
    s.custom_llm_capabilities_probed_at = probe.probed_at;
    s.custom_llm_box_profile = probe.box_profile;
    // An empty list keeps the models stored earlier, unlike the fields above, which are
    // overwritten even by false or absent values.
    if (!probe.models.empty()) s.custom_llm_models = probe.models;
    // The whole save, so that the settings document a run reads learns the
    // probe too; the catalogue and the profiles are left as they are.
    return st::save_typed_v5_settings(s, /*skip_catalogue_reconcile=*/true, /*skip_profile_restore=*/true);
}

}  // namespace qm::agent_runtime
