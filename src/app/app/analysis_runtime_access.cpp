/*
 * Answers the case import's questions about the agent runtime from three sources: the settings
 * file, the launcher's catalog and release record, and the credential broker. Settings are turned
 * into a model choice, catalog entries into frozen models, and stored credentials into records
 * holding a handle and state but no secret. Both ways of freezing a model end in the same
 * tokenizer stamp, so token counts rest on one basis. Settings and release record are read again
 * on each call; the object itself keeps only the shared broker, which may be null.
 */
#include "app/app/analysis_runtime_access.h"

#include <algorithm>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/settings/settings_store.h"

namespace qm::app {

namespace {

namespace ar = agent_runtime;
namespace aj = analysis_jobs;
namespace ci = case_import;
namespace cr = credentials;

// An exact, case-sensitive match.
bool lists(const std::vector<std::string>& values, std::string_view wanted) {
    return std::find(values.begin(), values.end(), wanted) != values.end();
}

// The custom endpoint's answer length: what the cloud route asks of it.
constexpr std::uint64_t kCustomMaxTokens = 32'768;

// The last step of both freezes; a new way to freeze a model must pass through it too, or its
// tokenizer fields stay unset.
aj::FrozenPiCatalogModel with_tokenizer(aj::FrozenPiCatalogModel m) {
    m.input_tokenizer_id = std::string(kInputTokenizerId);
    m.input_tokenizer_version = std::string(kInputTokenizerVersion);
    m.input_tokenizer_sha256 = std::string(input_tokenizer_sha256());
    m.input_token_safety_strategy = std::string(kInputTokenSafetyStrategy);
    return m;
}

// The credential authority of a stored credential: the broker, under the
// credential's owner scope, for its storage id.
aj::CredentialAuthority authority_of(const cr::CredentialMetadata& m) {
    return aj::CredentialAuthority{"credential_broker", cr::owner_scope_text(m.owner_scope)};
}

// Keeps nothing but the broker. Without one, the questions about credentials answer with an error,
// while those about model, catalog and release still work.
class LauncherAnalysisRuntime final : public ci::AnalysisRuntimeAccess {
public:
    explicit LauncherAnalysisRuntime(std::shared_ptr<cr::CredentialBroker> broker) : broker_(std::move(broker)) {}

    std::expected<ci::AgentModelChoice, std::string> read_model_choice() override {
        auto s = settings::load_settings();
        if (!s) return std::unexpected(s.error());
        // The custom model is frozen under the installed release's catalog
        // revision; without a readable record the freeze stops at that step.
        std::string revision;
        // Neither a missing executable nor an unreadable record is an error here: the revision
        // just stays empty and the choice is still returned.
        if (ar::pi_runtime_exe_available())
            if (auto p = ar::load_pi_runtime_provenance()) revision = p->model_capability_catalog_revision;
        return agent_model_choice_from_settings(*s, revision);
    }

    bool runtime_installed() override { return ar::pi_runtime_exe_available(); }

    std::expected<std::vector<aj::FrozenPiCatalogModel>, std::string> fetch_catalog() override {
        auto catalog = ar::fetch_pi_provider_catalog();
        if (!catalog) return std::unexpected(catalog.error().text());
        // A release record that cannot be read leaves the revision empty;
        // the freeze refuses it at the provenance step.
        std::string revision;
        if (auto p = ar::load_pi_runtime_provenance()) revision = p->model_capability_catalog_revision;
        std::vector<aj::FrozenPiCatalogModel> out;
        // Entries that cannot be frozen are dropped silently, so the list may be shorter than the
        // runtime's catalog, or empty, without an error.
        for (const auto& provider : *catalog)
            for (const auto& model : provider.models)
                if (auto frozen = freeze_runtime_catalog_model(provider.id, model, revision))
                    out.push_back(std::move(*frozen));
        return out;
    }

    std::expected<std::string, std::string> runtime_provenance() override {
        auto p = ar::load_pi_runtime_provenance();
        if (!p) return std::unexpected(p.error());
        return p->runtime_version;
    }

    // Finds the credential a run would use and reports its state, not its secret. An answer may
    // lack a record altogether, whether or not a key is needed.
    std::expected<ci::RunCredentialAnswer, std::string> resolve_run_credential(
        std::string_view provider_id, const std::optional<std::string>& active_custom_profile_id) override {
        if (!broker_) return std::unexpected("凭据库尚未就绪");
        // The custom endpoint decides whether a key is needed at all.
        auto s = settings::load_settings();
        if (!s) return std::unexpected(s.error());
        const std::string endpoint = s->custom_llm_endpoint.value_or("");
        // The caller's profile wins; otherwise the settings' active or default one is used.
        const std::string profile = active_custom_profile_id.value_or(settings::custom_llm_active_id_or_default(*s));
        auto resolved = ar::resolve_pi_run_credential(*broker_, provider_id, endpoint, profile);
        if (!resolved) return std::unexpected(resolved.error());
        ci::RunCredentialAnswer answer;
        answer.needs_no_key = resolved->no_key_needed;
        if (const auto& m = resolved->credential) {
            ci::RunCredentialRecord r;
            r.handle = m->handle.text();
            r.revision = m->revision;
            // Both conditions are needed: a credential marked valid whose secret is gone does not
            // count as verified.
            r.verified = m->state == cr::CredentialState::valid && m->secret_present;
            r.expires_at = m->expires_at;
            r.authority = authority_of(*m);
            // The authority names the owner scope, this reference the provider or connector the
            // credential was stored for.
            r.authority_ref = m->provider_or_connector_id;
            answer.record = std::move(r);
        }
        return answer;
    }

    aj::CredentialLookup credential_broker() override {
        // The lambda holds its own share of the broker, so the lookup stays usable after this
        // runtime object is gone.
        return [broker = broker_](std::string_view handle_text)
                   -> std::expected<std::optional<aj::CredentialStatus>, std::string> {
            if (!broker) return std::unexpected(std::string("凭据库尚未就绪"));
            const auto handle = cr::CredentialHandle::parse(handle_text);
            // Text that is no handle gets the same answer as an unknown handle: a successful
            // lookup that found nothing. Errors are kept for a missing broker or a failed read.
            if (!handle) return std::optional<aj::CredentialStatus>();
            auto m = broker->get_credential_metadata(*handle);
            if (!m) return std::unexpected(m.error().text());
            if (!*m) return std::optional<aj::CredentialStatus>();
            aj::CredentialStatus s;
            s.revision = (*m)->revision;
            // Unlike the run's answer, which joins state and secret into one flag, the lookup
            // reports the two apart.
            s.ready = (*m)->state == cr::CredentialState::valid;
            s.available = (*m)->secret_present;
            s.expires_at = (*m)->expires_at;
            s.authority = authority_of(**m);
            s.authority_ref = (*m)->provider_or_connector_id;
            return std::optional<aj::CredentialStatus>(std::move(s));
        };
    }

private:
    std::shared_ptr<cr::CredentialBroker> broker_;
};

}  // namespace

std::string_view input_tokenizer_sha256() { return analysis_jobs::input_tokenizer_sha256(); }

std::optional<aj::FrozenPiCatalogModel> freeze_runtime_catalog_model(std::string_view provider_id,
                                                                     const agent_protocol::PiModelSummary& model,
                                                                     std::string_view catalog_revision) {
    // The output limit may equal the window but not exceed it: with a window of 1000, a limit of
    // 1000 passes and 2000 is refused. Zero stands for a value not stated.
    if (!lists(model.input, "text") || model.context_window == 0 || model.max_tokens == 0 ||
        model.max_tokens > model.context_window)
        return std::nullopt;
    aj::FrozenPiCatalogModel m;
    m.provider_id = std::string(provider_id);
    m.model_id = model.id;
    m.model_name = model.name;
    m.model_api = model.api;
    m.reasoning = model.reasoning;
    m.thinking_levels = model.thinking_levels;
    m.supports_text_input = true;
    m.supports_image_input = lists(model.input, "image");
    // The runtime runs every catalog model as an agent, with the host's tools.
    m.supports_tool_calls = true;
    m.supports_strict_tool_sampling = false;
    m.context_window_tokens = model.context_window;
    m.max_tokens = model.max_tokens;
    m.catalog_revision = std::string(catalog_revision);
    return with_tokenizer(std::move(m));
}

std::optional<aj::FrozenPiCatalogModel> freeze_settings_custom_model(const settings::Settings& s,
                                                                     std::string_view catalog_revision) {
    // Trimmed before the test, so a name made of blanks counts as no name.
    const std::string model = core::trim_copy(s.custom_llm_model.value_or(""));
    if (model.empty()) return std::nullopt;
    aj::FrozenPiCatalogModel m;
    m.provider_id = std::string(ci::kCustomProviderId);
    m.model_id = model;
    // The settings hold a single name, which serves as both id and display name.
    m.model_name = model;
    m.model_api = "openai-completions";
    m.supports_text_input = true;
    // An unset list of modalities means no image input; text input is taken for granted above.
    m.supports_image_input = s.custom_llm_input_modalities && lists(*s.custom_llm_input_modalities, "image");
    // Capabilities the settings do not state are frozen as absent.
    m.supports_tool_calls = s.custom_llm_supports_tools.value_or(false);
    m.supports_strict_tool_sampling = s.custom_llm_supports_strict_schema.value_or(false);
    // No stated window stays 0: the freeze answers that no window is known.
    m.context_window_tokens = s.custom_llm_context_window.value_or(0);
    // Keeps the limit within the window: a window of 128000 gives 32768, one of 16000 gives 16000,
    // and an unknown window of 0 gives 0.
    m.max_tokens = std::min<std::uint64_t>(kCustomMaxTokens, m.context_window_tokens);
    m.catalog_revision = std::string(catalog_revision);
    return with_tokenizer(std::move(m));
}

// Makes the choice without failing: whatever the settings leave out stays empty or unset in the
// result. The custom profile's fields are filled only when the custom provider is chosen.
ci::AgentModelChoice agent_model_choice_from_settings(const settings::Settings& s, std::string_view catalog_revision) {
    ci::AgentModelChoice choice;
    choice.provider_id = core::trim_copy(s.pi_provider_id.value_or(""));
    // The model each provider last had is only remembered for the settings
    // page; a run, and so its freeze, takes the chosen model alone.
    std::string model = core::trim_copy(s.pi_model_id.value_or(""));
    if (choice.provider_id == ci::kCustomProviderId) {
        // An explicitly chosen model goes first. With x chosen and y as the custom endpoint's
        // model, model_id becomes x while the profile's own id below stays y.
        if (model.empty()) model = core::trim_copy(s.custom_llm_model.value_or(""));
        choice.custom_profile_model = freeze_settings_custom_model(s, catalog_revision);
        if (const std::string own = core::trim_copy(s.custom_llm_model.value_or("")); !own.empty())
            choice.custom_profile_model_id = own;
        choice.active_custom_profile_id = settings::custom_llm_active_id_or_default(s);
    } else if (!model.empty() && !choice.provider_id.empty()) {
        // Normalisation depends on the provider, so it is skipped without one; a custom model's id
        // is left as written apart from the trimming.
        model = ar::normalize_model_id(choice.provider_id, model);
    }
    // Left unset rather than set to an empty string, so callers can test for a model by presence.
    if (!model.empty()) choice.model_id = std::move(model);
    return choice;
}

std::shared_ptr<ci::AnalysisRuntimeAccess> make_analysis_runtime_access(std::shared_ptr<cr::CredentialBroker> broker) {
    return std::make_shared<LauncherAnalysisRuntime>(std::move(broker));
}

}  // namespace qm::app
