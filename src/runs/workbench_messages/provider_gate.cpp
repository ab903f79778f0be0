// The provider readiness gate. The checks run in a fixed order and the first
// that fails ends the gate: selection, the custom model, the credential, the
// activation. Only an incomplete selection is logged; nothing is written.
#include "runs/workbench_messages/provider_gate.h"

#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "agent/agent_store/runs.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/db/database.h"
#include "foundation/settings/box_profile.h"

namespace qm::workbench_messages {
namespace {

namespace cr = credentials;

constexpr std::string_view kCustomModelUnselected =
    "自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接";
constexpr std::string_view kSelectionIncomplete = "AI Provider 与模型配置不完整，请在“设置 → AI”重新选择并验证";
constexpr std::string_view kCustomModelChanged = "自定义 AI Provider 的已验证模型与当前模型不一致，请重新验证";
constexpr std::string_view kCredentialReadFailed = "读取 AI 凭据状态失败：";
constexpr std::string_view kCredentialMissing = "当前 AI Provider 尚未配置有效凭据";
constexpr std::string_view kCredentialUnverified = "当前 AI Provider 凭据尚未通过真实验证";
constexpr std::string_view kActivationReadFailed = "读取 AI 激活状态失败：";
constexpr std::string_view kActivationMissing = "当前 AI Provider 尚未完成真实验证，请在“设置 → AI”验证后重试";

constexpr std::size_t kErrorDetailMaxChars = 500;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<base::CodedError> refuse(std::string_view code, std::string_view text) {
    return std::unexpected(base::new_coded_error(code, text));
}
std::unexpected<base::CodedError> read_failed(std::string_view code, std::string_view prefix, std::string_view detail) {
    return std::unexpected(base::new_coded_error_owned(code, redact_error_detail(std::string(prefix) + std::string(detail))));
}

}  // namespace

std::string redact_error_detail(std::string_view text) {
    const std::string redacted = base::redact_secrets_and_personal_info(text);
    return std::string(core::prefix_scalars(redacted, kErrorDetailMaxChars));
}

std::expected<std::optional<PiSelection>, std::string> resolve_pi_selection(const settings::Settings& s) {
    const auto provider = settings::non_empty_clone(s.pi_provider_id);
    const auto model = settings::non_empty_clone(s.pi_model_id);
    if (provider && model) return PiSelection{*provider, settings::normalize_model_id(*provider, *model)};
    if (!provider && !model) return std::nullopt;
    if (agent_runtime::uses_custom_llm_profile_model(s)) {
        base::append_diagnostic_log_line("[pi-selection] failed reason_code=custom_model_unselected");
        return refuse(kCustomModelUnselected);
    }
    return refuse("Pi provider 与模型必须同时选择");
}

std::expected<VerifiedAiProvider, base::CodedError> require_verified_ai_provider_coded(
    const db::V5Database& database, const cr::CredentialBroker& broker, std::string_view data_space_id,
    const settings::Settings& settings, const llm_gateway::LlmProviderProfile& profile, const core::Clock& clock) {
    const std::string custom(settings::kCustomProviderId);
    // 1. Which provider and model: the direct route always runs the user's
    // own provider; otherwise the settings' choice, or that provider when
    // nothing is chosen.
    std::string provider = custom, model = profile.model;
    const auto route = agent_store::parse_runtime_route(
        settings.agent_runtime ? std::optional<std::string_view>(*settings.agent_runtime) : std::nullopt);
    if (route != agent_store::RuntimeRoute::fallback_direct) {
        auto selection = resolve_pi_selection(settings);
        if (!selection) {
            base::append_diagnostic_log_line("[workbench-dispatch] pi_selection_incomplete");
            if (agent_runtime::uses_custom_llm_profile_model(settings))
                return refuse(kProviderCustomModelUnselectedCode, kCustomModelUnselected);
            return refuse(kProviderSelectionIncompleteCode, kSelectionIncomplete);
        }
        if (*selection) {
            provider = (*selection)->provider_id;
            model = (*selection)->model_id;
        }
    }
    // 2. The custom provider runs only the model its profile was verified with.
    if (provider == custom && model != profile.model) return refuse(kProviderCustomModelChangedCode, kCustomModelChanged);

    // 3. A stored credential, valid, with its secret, not past its expiry.
    const std::string profile_id = settings::custom_llm_active_id_or_default(settings);
    auto found = agent_runtime::resolve_pi_provider_credential(broker, provider, profile_id);
    if (!found) return read_failed(kProviderCredentialReadFailedCode, kCredentialReadFailed, found.error());
    if (!*found) return refuse(kProviderCredentialMissingCode, kCredentialMissing);
    const cr::CredentialMetadata& credential = **found;
    if (!cr::credential_is_ready(credential, clock.now()))
        return refuse(kProviderCredentialUnverifiedCode, kCredentialUnverified);

    // 4.–5. The custom provider's activation is bound to its endpoint and
    // kept under the id of the profile the credential belongs to.
    std::optional<std::string> endpoint;
    if (provider == custom) endpoint = "openai-completions:" + profile.endpoint;
    const std::string activation_provider =
        settings::resolve_custom_provider_id(provider, credential.provider_or_connector_id);

    // 6. The activation of exactly this configuration.
    cr::CapabilityActivationRequest request;
    request.data_space_id = std::string(data_space_id);
    request.provider_id = activation_provider;
    request.model_id = model;
    request.endpoint_descriptor = endpoint;
    request.credential = cr::CredentialBinding{credential.handle, credential.revision};
    request.capability = cr::CapabilityKind::pi;
    auto activation = cr::resolve_capability_activation(database, broker, request, {}, clock);
    if (!activation)
        return read_failed(kProviderActivationReadFailedCode, kActivationReadFailed,
                           cr::capability_activation_error_text(activation.error()));
    // A run goes on only with the model that was verified.
    if (!*activation || (*activation)->model_id != model) return refuse(kProviderActivationMissingCode, kActivationMissing);
    return VerifiedAiProvider{credential, std::move(**activation), std::move(provider), std::move(model)};
}

std::expected<VerifiedAiProvider, std::string> require_verified_ai_provider(
    const db::V5Database& database, const cr::CredentialBroker& broker, std::string_view data_space_id,
    const settings::Settings& settings, const llm_gateway::LlmProviderProfile& profile, const core::Clock& clock) {
    auto verified = require_verified_ai_provider_coded(database, broker, data_space_id, settings, profile, clock);
    if (!verified) return std::unexpected(std::move(verified.error().message));
    return std::move(*verified);
}

std::expected<VerifiedAiProvider, base::CodedError> require_verified_turn_provider_coded(
    const db::V5Database& database, const cr::CredentialBroker* broker, std::string_view data_space_id,
    const settings::Settings& settings) {
    std::optional<cr::CredentialBroker> opened;
    if (!broker) {
        auto store = cr::open_credential_broker();
        if (!store) return read_failed(kProviderCredentialReadFailedCode, kCredentialReadFailed, store.error().text());
        opened.emplace(std::move(*store));
        broker = &*opened;
    }
    // The profile stands for the user's own provider: its endpoint and model
    // as a direct call sees them once that provider is the one chosen, which
    // is also the endpoint its verification signs.
    settings::Settings custom = settings;
    custom.pi_provider_id = std::string(settings::kCustomProviderId);
    custom.pi_model_id.reset();
    const auto profile = llm_gateway::resolve_llm_provider_profile(custom, llm_gateway::current_llm_service_bases());
    return require_verified_ai_provider_coded(database, *broker, data_space_id, settings, profile);
}

std::expected<VerifiedAiProvider, std::string> require_verified_turn_provider(const db::V5Database& database,
                                                                              const cr::CredentialBroker* broker,
                                                                              std::string_view data_space_id,
                                                                              const settings::Settings& settings) {
    auto verified = require_verified_turn_provider_coded(database, broker, data_space_id, settings);
    if (!verified) return std::unexpected(std::move(verified.error().message));
    return std::move(*verified);
}

}  // namespace qm::workbench_messages
