// The reporter's model: the frozen record with its exact hash, the live
// check of the current catalog (or the user-defined endpoint's route)
// against the job's grant, the cloud model route, and the choice of the
// reporter's thinking level.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/sessions.h"
#include "foundation/settings/settings_record.h"

namespace qm::overview_reporter {

namespace aj = analysis_jobs;

namespace {

// Provider id that marks the user-defined endpoint. The frozen rules and the live check both
// branch on it, so a record carrying any other id is treated as an ordinary catalog model and
// skips the endpoint's extra conditions.
constexpr std::string_view kCustomProvider = "quillmark-custom";

}  // namespace

// The hash depends on the serialized text itself, so a change to the JSON form, even in field
// order, makes frozen_model_matches refuse a job whose recorded hash was taken over the earlier
// form.
std::string frozen_model_exact_hash(const aj::FrozenPiCatalogModel& model) {
    return core::sha256_hex(aj::frozen_catalog_model_json(model));
}

// Checks run from top to bottom and stop at the first broken rule. check_live_catalog applies them
// again to the record it rebuilds, but looks only at pass or fail there and reports its own
// capability mismatch instead of this text.
std::expected<void, std::string> check_frozen_model_rules(const aj::FrozenPiCatalogModel& m) {
    auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
    if (core::is_blank(m.provider_id)) return fail("provider_id 为空");
    if (core::is_blank(m.model_id)) return fail("model_id 为空");
    if (core::is_blank(m.model_name)) return fail("model_name 为空");
    if (core::is_blank(m.model_api)) return fail("model_api 为空");
    // The user-defined endpoint is accepted with one API form only; other providers may name any
    // API that is not blank.
    if (m.provider_id == kCustomProvider && m.model_api != "openai-completions")
        return fail("自建通道的 model_api 必须是 openai-completions");
    // Levels are compared as exact strings: "low" twice fails at the second insert, while "low"
    // and "Low" count as two different levels. An empty list passes.
    std::set<std::string> seen;
    for (const auto& level : m.thinking_levels) {
        if (core::is_blank(level)) return fail("thinking_levels 含空值");
        if (!seen.insert(level).second) return fail("thinking_levels 含重复值");
    }
    // A user-defined model carries no level list at all, so even a single well-formed level breaks
    // the rule.
    if (m.provider_id == kCustomProvider && !m.thinking_levels.empty())
        return fail("自建通道的 thinking_levels 必须为空");
    if (!m.supports_text_input) return fail("模型不支持文本输入");
    // The output budget must lie between 1 and the context window, both ends included. This also
    // rejects a context window of 0, since no budget of at least 1 fits in it.
    if (m.max_tokens < 1 || m.max_tokens > m.context_window_tokens) return fail("max_tokens 超出范围");
    if (core::is_blank(m.catalog_revision)) return fail("catalog_revision 为空");
    return {};
}

// `live` must come from check_live_catalog, which has already written the catalog revision and the
// grant's tool flags into it; a raw catalog record could differ in those fields alone. The closing
// hash comparison extends the match to whatever else the record's JSON form holds.
bool frozen_model_matches(const aj::FrozenPiCatalogModel& live, const JobSourceSetAuthorization& a) {
    return live.provider_id == a.provider_id && live.model_id == a.model_id &&
           live.supports_text_input == a.supports_text_input && live.supports_image_input == a.supports_image_input &&
           live.supports_tool_calls == a.supports_tool_calls &&
           live.supports_strict_tool_sampling == a.supports_strict_tool_sampling &&
           live.context_window_tokens == a.context_window_tokens && live.max_tokens == a.max_output_tokens &&
           live.catalog_revision == a.catalog_revision && live.input_tokenizer_id == a.input_tokenizer_id &&
           live.input_tokenizer_version == a.input_tokenizer_version &&
           live.input_tokenizer_sha256 == a.input_tokenizer_sha256 &&
           live.input_token_safety_strategy == a.input_token_safety_strategy &&
           frozen_model_exact_hash(live) == a.catalog_entry_sha256;
}

// Only the backend setting and, for a custom backend, the configured model name influence the
// route. check_live_catalog uses just the model name, to see whether the settings still point at
// the frozen model.
CloudModelRoute resolve_cloud_model_route(const settings::Settings& s) {
    CloudModelRoute route;
    route.temperature = 0.3;
    if (settings::effective_cloud_llm_backend(s) == "custom") {
        // The built-in box profiles name no model of their own, so a custom
        // backend without a configured model takes the generic default.
        const std::string configured = core::trim_copy(s.custom_llm_model.value_or(""));
        // A name made only of spaces trims to an empty string and so counts as unset: "  " gives
        // "gpt-3.5-turbo", while " my-model " gives "my-model".
        route.model = configured.empty() ? "gpt-3.5-turbo" : configured;
        route.max_tokens = 32768;
    } else {
        route.model = "deepseek-flash";
        route.max_tokens = 384000;
    }
    return route;
}

// Works in three steps: the endpoint's route when the provider is the user-defined one, then the
// lookup in the catalog, then agreement with the grant. The returned record is a copy with three
// fields overwritten, so it can differ from the catalog's own entry.
std::expected<aj::FrozenPiCatalogModel, ReporterRunError> check_live_catalog(
    std::string_view provider_id, std::string_view model_id, const std::vector<aj::FrozenPiCatalogModel>& catalog,
    std::string_view catalog_revision, const analysis_worker::JobCapabilityBinding& grant,
    const settings::Settings& settings, const std::optional<CustomEndpointRecord>& custom_endpoint) {
    auto fail = [](std::string code, std::string message) {
        return std::unexpected(ReporterRunError{409, std::move(code), std::move(message)});
    };
    // For the user-defined endpoint, the settings' route, the host's endpoint record and the grant
    // must all name the requested model. A missing endpoint record is refused like a differing
    // one, and this happens before the catalog is searched.
    if (provider_id == kCustomProvider) {
        const CloudModelRoute route = resolve_cloud_model_route(settings);
        if (!custom_endpoint || route.model != model_id || custom_endpoint->model_id != model_id ||
            grant.model_id != model_id || grant.provider_id != kCustomProvider)
            return fail("live_custom_model_route_mismatch", "当前 cloud model route 与冻结 Reporter 模型不一致");
    }
    // Points into the caller's vector until the copy below. The loop does not stop at a match, so
    // if two records share provider and model ids, the later one is used.
    const aj::FrozenPiCatalogModel* found = nullptr;
    for (const auto& m : catalog)
        if (m.provider_id == provider_id && m.model_id == model_id) found = &m;
    if (!found) {
        // The same absence gets a different code by provider: for the user-defined endpoint it is
        // reported as a capability mismatch, for others as a missing model.
        if (provider_id == kCustomProvider)
            return fail("live_catalog_capability_mismatch", "当前 Pi catalog capability 与 Reporter grant 不一致");
        return fail("live_catalog_model_missing", "冻结 Reporter 模型不在当前 Pi catalog");
    }
    // Frozen at the provenance's catalog revision, with the grant's tool
    // capability; it must agree with the grant in everything else.
    aj::FrozenPiCatalogModel live = *found;
    // The entry's own revision is replaced before the comparison, so the last condition below
    // really tests the caller's `catalog_revision` against the grant's.
    live.catalog_revision = std::string(catalog_revision);
    // A grant that does not state a tool capability freezes it as false. These two flags therefore
    // cannot disagree with the grant here; their comparison with the authorization follows in
    // frozen_model_matches.
    live.supports_tool_calls = grant.supports_tool_calls.value_or(false);
    live.supports_strict_tool_sampling = grant.supports_strict_tool_sampling.value_or(false);
    // An input capability the grant leaves unset is not compared. Text input is still required in
    // that case, because the frozen rules reject a record without it; image input may then be
    // either value.
    const bool agrees = check_frozen_model_rules(live).has_value() && live.provider_id == grant.provider_id &&
                        live.model_id == grant.model_id &&
                        (!grant.supports_text_input || live.supports_text_input == *grant.supports_text_input) &&
                        (!grant.supports_image_input || live.supports_image_input == *grant.supports_image_input) &&
                        live.context_window_tokens == grant.context_window_tokens &&
                        live.catalog_revision == grant.capability_catalog_revision;
    if (!agrees) return fail("live_catalog_capability_mismatch", "当前 Pi catalog capability 与 Reporter grant 不一致");
    return live;
}

namespace {

// The runtime's catalog as the model selection reads it, from the records
// the catalog was frozen into.
agent_runtime::Catalog runtime_catalog_of(const std::vector<aj::FrozenPiCatalogModel>& models) {
    // Groups the flat records by provider, keeping providers in the order they first appear and
    // models in record order. The result serves only the selection check; the later exact
    // comparison goes back to the original records.
    agent_runtime::Catalog catalog;
    for (const auto& m : models) {
        auto provider = std::find_if(catalog.begin(), catalog.end(), [&](const auto& p) { return p.id == m.provider_id; });
        if (provider == catalog.end()) {
            catalog.push_back({m.provider_id, m.provider_id, {}, {}});
            // Appending can invalidate iterators into the catalog, so `provider` is set again to
            // the new last element before a model is added to it.
            provider = std::prev(catalog.end());
        }
        agent_protocol::PiModelSummary summary;
        summary.id = m.model_id;
        summary.name = m.model_name;
        summary.api = m.model_api;
        summary.reasoning = m.reasoning;
        summary.thinking_levels = m.thinking_levels;
        constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
        // The summary holds 32-bit counts, so larger values are capped instead of wrapping:
        // 4294967296 becomes 4294967295, where a plain cast would give 0. Neither cap affects the
        // frozen comparison, which reads the 64-bit fields.
        summary.context_window = static_cast<uint32_t>(std::min(m.context_window_tokens, kMax32));
        summary.max_tokens = static_cast<uint32_t>(std::min(m.max_tokens, kMax32));
        if (m.supports_text_input) summary.input.push_back("text");
        if (m.supports_image_input) summary.input.push_back("image");
        provider->models.push_back(std::move(summary));
    }
    return catalog;
}

}  // namespace

std::expected<void, ReporterRunError> check_run_model_selection(const LiveModelCatalog& live,
                                                                const JobSourceSetAuthorization& authorized) {
    // What the settings choose now, resolved as a new run would resolve it.
    auto selection = agent_runtime::resolve_pi_model_selection(live.settings, runtime_catalog_of(live.models), "");
    if (!selection) {
        // The code depends on whether the settings use the custom profile's model, not on the
        // resolver's text; that text is passed on as the error's message.
        const std::string code = agent_runtime::uses_custom_llm_profile_model(live.settings) ? "custom_model_unselected"
                                                                                              : "pi_selection_invalid";
        // Only the reason code goes to the diagnostic log; the resolver's message travels in the
        // returned error.
        base::append_diagnostic_log_line(fmt::format("[case-overview] pi_selection_failed reason_code={}", code));
        return std::unexpected(ReporterRunError{400, code, selection.error()});
    }
    // Compares ids only. A model whose limits or capabilities changed under the same id passes
    // here and is caught later in check_run_model.
    if (selection->provider_id != authorized.provider_id || selection->model_id != authorized.model_id)
        return std::unexpected(ReporterRunError{409, "frozen_model_selection_mismatch",
                                                "当前 Pi provider/model 与 Reporter 冻结选择不一致"});
    return {};
}

std::expected<aj::FrozenPiCatalogModel, ReporterRunError> check_run_model(
    const LiveModelCatalog& live, const JobSourceSetAuthorization& authorized,
    const analysis_worker::JobCapabilityBinding& grant) {
    // The selection comes first, so a user who has switched models gets the selection mismatch and
    // not a catalog error about a model no longer chosen.
    if (auto selected = check_run_model_selection(live, authorized); !selected) return std::unexpected(selected.error());
    // Tested before the live record is built, so that a changed catalog is reported by its own
    // code. Otherwise it would surface as a general mismatch from one of the later checks.
    if (live.catalog_revision != authorized.catalog_revision)
        return std::unexpected(ReporterRunError{409, "frozen_catalog_revision_mismatch",
                                                "当前 Pi catalog revision 与 Reporter 冻结 revision 不一致"});
    auto model = check_live_catalog(authorized.provider_id, authorized.model_id, live.models, live.catalog_revision,
                                    grant, live.settings, live.custom_endpoint);
    if (!model) return model;
    // The grant and the authorization are separate records. check_live_catalog has matched the
    // model to the grant, and this step ties the same record to the authorization.
    if (!frozen_model_matches(*model, authorized))
        return std::unexpected(ReporterRunError{409, "frozen_catalog_entry_mismatch",
                                                "当前 Pi catalog entry 与 Reporter 冻结 exact hash 不一致"});
    // The runtime's protocol carries the output budget in 32 bits.
    if (authorized.max_output_tokens > std::numeric_limits<uint32_t>::max())
        return std::unexpected(
            ReporterRunError{400, "frozen_output_budget_overflow", "Reporter 冻结输出预算超出 Pi 协议"});
    return model;
}

// A revision mismatch, for example, ends in "code=frozen_catalog_revision_mismatch status=409".
// Changing the "code=" part would break the failure recording that searches for it.
std::string reporter_run_error_text(const ReporterRunError& e) {
    return fmt::format("{}（code={} status={}）", e.message, e.code, e.status);
}

std::string_view to_text(ThinkingLevelSource s) {
    switch (s) {
        case ThinkingLevelSource::override_file: return "override";
        case ThinkingLevelSource::box_profile_default: return "box_profile_default";
        case ThinkingLevelSource::policy_lowest: return "policy_lowest";
    }
    return "policy_lowest";
}

std::optional<std::string> read_thinking_level_override(const std::filesystem::path& runtime_dir) {
    std::ifstream in(runtime_dir / "overview-thinking-level", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // A read that breaks off midway is treated as no override, so a partial text is never taken
    // for a level.
    if (in.bad()) return std::nullopt;
    const std::string level = core::trim_copy(ss.str());
    // The comparison is case-sensitive after trimming: "high" followed by a newline is accepted,
    // "High" is not. An empty file gives no override either.
    if (level == "off" || level == "low" || level == "medium" || level == "high") return level;
    return std::nullopt;
}

ThinkingLevelChoice choose_thinking_level(const settings::Settings& settings, std::string_view provider_id,
                                          std::string_view model_id, const std::optional<std::string>& override_level,
                                          bool refill) {
    (void)model_id;  // the profile is the endpoint's, whichever of its models runs
    std::optional<std::string> profile_default;
    // A refill ignores the profile's default but not the override file, so without an override it
    // ends at the model's lowest level.
    if (!refill)
        if (auto profile = agent_runtime::resolve_custom_llm_profile(settings, provider_id,
                                                                     settings.custom_llm_endpoint.value_or("")))
            if (profile->thinking.default_level && !core::is_blank(*profile->thinking.default_level))
                profile_default = core::trim_copy(*profile->thinking.default_level);
    // The order of these returns is the precedence: override, then profile default, then lowest.
    // `level` is empty only in the last case, which is what apply_thinking_level tests.
    if (override_level) return {override_level, ThinkingLevelSource::override_file};
    if (profile_default) return {profile_default, ThinkingLevelSource::box_profile_default};
    return {std::nullopt, ThinkingLevelSource::policy_lowest};
}

std::string apply_thinking_level(const ThinkingLevelChoice& choice, const agent_protocol::PiModelSummary& model) {
    // The chosen level may come from a file or profile that knows nothing of this model's
    // supported levels, hence the clamp against the model's summary.
    if (choice.level) return agent_runtime::clamp_thinking_level(model, *choice.level);
    return agent_runtime::lowest_thinking_level(model);
}

}  // namespace qm::overview_reporter
