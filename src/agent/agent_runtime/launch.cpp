// The launch of one run (every check before the runtime is started), direct
// chat over a launched runtime, and the one-shot prompt.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "models/agent_protocol/thinking_levels.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/direct_chat.h"
#include "agent/agent_runtime/failure_texts.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/encoding.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
namespace cr = credentials;

// ---------------------------------------------------------------- preparing a launch

namespace {

// The outcome of choosing a model. An empty thinking_level means that no level is sent for the
// run.
struct Selection {
    std::string provider_id, model_id;
    std::optional<std::string> thinking_level;
};

// The user's choice in settings: both provider and model, neither (none),
// or the error text when only one of the two is set.
std::expected<std::optional<Selection>, std::string> read_agent_model_selection_setting(const settings::Settings& s) {
    // Trimmed first, so a setting of nothing but spaces counts as not set in the tests below.
    std::string provider = core::trim_copy(s.pi_provider_id.value_or("")),
                model = core::trim_copy(s.pi_model_id.value_or(""));
    // Comes before the profile's model is filled in: with neither field set, the result is "no
    // choice" and the caller falls back, rather than an error about half a selection.
    if (provider.empty() && model.empty()) return std::nullopt;
    // The user's own provider without a model of its own runs the profile's model.
    if (uses_custom_llm_profile_model(s)) model = core::trim_copy(s.custom_llm_model.value_or(""));
    // Reached with at least one field set. A provider without a model or a model without a
    // provider is refused, and the custom profile gets a text that points to its own missing
    // model.
    if (provider.empty() || model.empty()) {
        if (uses_custom_llm_profile_model(s)) {
            base::append_diagnostic_log_line("[pi-selection] failed reason_code=custom_model_unselected");
            return std::unexpected("自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接");
        }
        return std::unexpected("Pi provider 与模型必须同时选择");
    }
    // Done after the emptiness test and before the provider is moved away, since the normalization
    // needs both values.
    model = settings::normalize_model_id(provider, model);
    return Selection{std::move(provider), std::move(model), std::nullopt};
}

// `requested` is "provider/model" of the caller, or empty for the settings'
// choice; with neither chosen the run goes to the user's own provider with
// `fallback_model_id` and no thinking level.
std::expected<Selection, std::string> resolve_agent_model_selection(const settings::Settings& s,
                                                                    const Catalog& catalog,
                                                                    std::string_view requested,
                                                                    std::string_view fallback_model_id) {
    // A requested text counts only if it is not blank and holds a slash; a bare "m" is ignored and
    // the settings decide. The split is at the first slash, so "p/a/b" gives provider "p" and
    // model "a/b", and " p / m " gives "p" and "m" after trimming. "/m" and "p/" are errors and do
    // not fall back to the settings.
    Selection out;
    const auto slash = requested.find('/');
    if (!core::trim_unicode_whitespace(requested).empty() && slash != std::string_view::npos) {
        out.provider_id = std::string(core::trim_unicode_whitespace(requested.substr(0, slash)));
        out.model_id = std::string(core::trim_unicode_whitespace(requested.substr(slash + 1)));
        if (out.provider_id.empty()) return std::unexpected("请先选择 Pi Provider");
        if (out.model_id.empty()) return std::unexpected("请先选择 Pi 模型");
    } else {
        auto chosen = QM_TRY(read_agent_model_selection_setting(s));
        // Returned at once, so this fallback gets no thinking level even when the settings hold
        // one for the custom provider.
        if (!chosen) return Selection{std::string(kCustomProviderId), std::string(fallback_model_id), std::nullopt};
        out = std::move(*chosen);
    }
    if (out.provider_id == kCustomProviderId) {
        // The runtime's catalog does not know this model: it is described
        // from the settings.
        out.thinking_level = custom_model_thinking_level(s, build_runtime_model_descriptor(out.model_id, s),
                                                         ThinkingLevelRequest{});
        return out;
    }
    // The result points into the catalog, which must stay alive while it is used. An unknown
    // provider or model ends the function here with the lookup's error.
    const ap::PiModelSummary* model = QM_TRY(find_pi_catalog_model(catalog, out.provider_id, out.model_id));
    // A model that does not reason keeps an empty level, so a level stored for another model is
    // not carried over to it.
    if (model->reasoning) out.thinking_level = effective_thinking_level({}, s, out.provider_id, *model);
    return out;
}

}  // namespace

// Gathers everything a run needs and refuses early, before a process exists. The order is
// executable, catalog, provenance, model, limits, then credential, so the first missing piece
// decides the error text. Errors from choosing the model or its limits also get the settings hint.
// The result holds its own copy of the settings and its own broker and can outlive the input.
std::expected<PiRunLaunch, std::string> prepare_pi_run_launch(const PiLaunchInput& input) {
    auto exe = locate_pi_runtime_exe();
    if (!exe) return std::unexpected(std::string(missing_runtime_text()));
    auto catalog = fetch_pi_provider_catalog();
    if (!catalog) return std::unexpected(catalog.error().text());
    auto provenance = QM_TRY(read_pi_runtime_provenance(*exe));
    PiRunLaunch launch;
    launch.spec = PiLaunchSpec{*exe, {}, {}, false};
    launch.runtime_provenance = std::move(provenance);
    // The custom profile's model is the fallback for a user who has chosen neither provider nor
    // model.
    auto selection = resolve_agent_model_selection(input.settings, *catalog, input.requested_selection,
                                                   core::trim_copy(input.settings.custom_llm_model.value_or("")));
    if (!selection) return std::unexpected(append_settings_hint(input.settings, std::move(selection.error())));
    launch.provider_id = selection->provider_id;
    launch.model_id = selection->model_id;
    launch.thinking_level = selection->thinking_level;
    launch.custom_model = launch.provider_id == kCustomProviderId;
    // The run's window and image input are fixed here, from the catalog or
    // the custom model's settings, and travel with the run.
    auto limits = resolve_run_model_limits(input.settings, *catalog, input.requested_selection);
    if (!limits) return std::unexpected(append_settings_hint(input.settings, std::move(limits.error())));
    launch.model_limits = *limits;
    // A caller that names no endpoint runs on the one the settings hold.
    const std::string custom_endpoint = core::trim_unicode_whitespace(input.custom_endpoint).empty()
                                            ? input.settings.custom_llm_endpoint.value_or("")
                                            : input.custom_endpoint;

    // Works on a copy, so moving it into the launch further down leaves the caller's broker in
    // place. The credential store is opened only when the caller brought none.
    std::optional<cr::CredentialBroker> broker = input.broker;
    if (!broker) {
        auto opened = cr::open_credential_broker();
        if (!opened) return std::unexpected(opened.error().text());
        broker.emplace(std::move(*opened));
    }
    // Three cases for the user's own provider. A stored key is used as "api_key" and is required
    // unless the endpoint is on the local network. Without a key, a local endpoint runs on a
    // placeholder as "local_runtime". Without a key and with a remote endpoint, the launch is
    // refused and the text names the slot that is empty.
    if (launch.custom_model) {
        const std::string profile = settings::custom_llm_active_id_or_default(input.settings);
        auto candidate = QM_TRY(cr::resolve_custom_model_credential(*broker, profile));
        // Judged on the endpoint settled above, so one taken over from the settings is treated
        // like one the caller passed.
        const bool local = core::url_host_is_local_network(custom_endpoint);
        if (candidate) {
            launch.credential.stored = std::move(candidate);
            launch.credential_type = "api_key";
            launch.credential_required = !local;
        } else if (local) {
            // Sent inline and not looked up in the broker. With `stored` left empty, the later
            // steps also skip the vault and the authorization header.
            launch.credential.inline_payload = std::string(kLocalRuntimePlaceholderCredential);
            launch.credential_type = "local_runtime";
            launch.credential_required = false;
        } else {
            const std::string slot = cr::custom_profile_provider_id(profile);
            if (input.vault_wording)
                return std::unexpected(fmt::format("自定义模型凭据尚未进入本机凭据库（槽位 pi.{}）", slot));
            return std::unexpected(fmt::format(
                "当前材料模型凭据尚未进入 0.5 CredentialBroker（槽位 pi.{}）；请先完成凭据迁移后重试。", slot));
        }
    } else {
        // Called for its error alone: a provider without a runtime key stops here, before the
        // credential store is asked. The key itself is not needed.
        auto key = QM_TRY(cr::runtime_provider_key(launch.provider_id));
        (void)key;
        auto candidate = QM_TRY(cr::resolve_provider_credential(*broker, launch.provider_id, ""));
        if (!candidate) {
            if (input.vault_wording)
                return std::unexpected(fmt::format("Pi Provider「{}」尚未导入本机凭据库", launch.provider_id));
            return std::unexpected(fmt::format(
                "Pi Provider「{}」尚未导入 0.5 CredentialBroker。请前往设置完成显式凭据导入后重试。", launch.provider_id));
        }
        launch.credential.stored = std::move(candidate);
        launch.credential_type = "pi_credential_bundle";
        launch.credential_required = true;
        // The caller's level replaces the one from the settings, but only for a catalog model that
        // reasons; otherwise the request is dropped without an error. The custom provider's branch
        // does not look at it.
        if (input.requested_thinking_level) {
            if (auto model = find_pi_catalog_model(*catalog, launch.provider_id, launch.model_id);
                model && (*model)->reasoning)
                launch.thinking_level = *input.requested_thinking_level;
        }
    }
    // The raw pointer refers to the object that owned_broker keeps alive, so it is valid as long
    // as the launch or a copy of it exists. The local broker is empty of use after this move.
    launch.owned_broker = std::make_shared<cr::CredentialBroker>(std::move(*broker));
    launch.broker = launch.owned_broker.get();
    launch.custom_endpoint = custom_endpoint;
    launch.settings = input.settings;
    return launch;
}

// Builds the frame that hands the credential to the runtime. An inline payload is wrapped
// directly; a stored one is identified by its scope, handle, revision and kind together with the
// run's binding, and the broker is asked for the finished bytes. The result contains the secret,
// so the caller has to wipe it after sending.
std::expected<std::string, std::string> PiRunLaunch::credential_deliver_line(
    const ProviderCredentialBinding& binding) const {
    if (!credential.stored) return ap::build_sidecar_credential_message(binding.wire(), credential.inline_payload);
    if (!broker) return std::unexpected("凭据库尚未就绪");
    // The request joins two sources: what is stored comes from the launch's credential, what it is
    // used for comes from the binding. Mixing in values from another run would break the match
    // between the two.
    cr::ProviderCredentialDelivery delivery;
    const auto& m = *credential.stored;
    delivery.request.owner_scope = m.owner_scope;
    delivery.request.storage_provider_or_connector_id = m.provider_or_connector_id;
    delivery.request.credential_handle = m.handle;
    delivery.request.revision = m.revision;
    delivery.request.kind = m.kind;
    delivery.request.run_id = binding.run_id;
    delivery.request.session_id = binding.session_id;
    delivery.request.provider_id = binding.provider_id;
    delivery.request.invocation_id = binding.invocation_id;
    delivery.request.run_epoch = binding.run_epoch;
    delivery.request.expires_at_unix_ms = binding.expires_at_unix_ms;
    // The lease lasts 30 seconds on the steady clock, so changes to the system time do not affect
    // it. It is separate from the binding's own expiry, which is a wall-clock time and covers the
    // whole chat.
    delivery.lease_expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto bytes = cr::check_provider_credential_binding(*broker, delivery);
    if (!bytes) return std::unexpected(bytes.error().text());
    // Copied by length, so the frame does not have to end in a zero byte.
    return std::string(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->size());
}

// The outside form of the selection rules used by prepare_pi_run_launch, with the same fallback
// model, so a caller can show the model a launch would choose without preparing one.
std::expected<PiModelSelection, std::string> resolve_pi_model_selection(const settings::Settings& settings,
                                                                        const Catalog& catalog,
                                                                        std::string_view requested) {
    auto selection = QM_TRY(resolve_agent_model_selection(settings, catalog, requested,
                                                          core::trim_copy(settings.custom_llm_model.value_or(""))));
    return PiModelSelection{std::move(selection.provider_id), std::move(selection.model_id),
                            std::move(selection.thinking_level)};
}

// Limits for a model that is already chosen. For a catalog model they come from its entry, and an
// unknown one is an error. The custom provider's are put together from the settings, and this
// branch does not fail. An empty max_output_tokens means that no output allowance is known.
std::expected<SelectedModelLimits, std::string> selected_model_limits(const settings::Settings& s,
                                                                      const Catalog& catalog,
                                                                      std::string_view provider_id,
                                                                      std::string_view model_id) {
    SelectedModelLimits out;
    if (provider_id == kCustomProviderId) {
        // The window is always the settings' own; a DeepSeek model of the
        // catalog tells only whether images go in, and its output allowance.
        out.limits.context_window = context_window_limit(s, 160'000);
        // The starting value from the settings; it stands when the backend is not "deepseek" or
        // the catalog does not list the model.
        out.images = custom_llm_image_support(s);
        if (settings::effective_cloud_llm_backend(s) == "deepseek") {
            if (auto found = find_pi_catalog_model(catalog, "deepseek", model_id); found) {
                const auto& input = (*found)->input;
                // The catalog gives a definite answer, so the settings' value is replaced in both
                // directions: an input list of "text" alone gives No, and one that includes
                // "image" gives Yes.
                out.images = std::find(input.begin(), input.end(), "image") != input.end() ? ImageSupport::Yes
                                                                                             : ImageSupport::No;
                // Zero in the catalog is treated as "not stated" and leaves the allowance empty,
                // so it is not mistaken for a limit of no tokens.
                if ((*found)->max_tokens != 0) out.max_output_tokens = (*found)->max_tokens;
            }
        }
        // Derived last, after the catalog had its say. The three-way answer becomes a plain yes or
        // no here, and anything other than Yes counts as no image input.
        out.limits.supports_images = out.images == ImageSupport::Yes;
        return out;
    }
    auto resolved = QM_TRY(resolve_pi_catalog_model(catalog, provider_id, model_id));
    // The cost is carried over for catalog models only; the custom branch leaves it at its
    // default.
    out.limits = PiRunModelLimits{resolved.context_window, resolved.supports_images, resolved.model->cost};
    if (resolved.max_tokens != 0) out.max_output_tokens = resolved.max_tokens;
    out.images = resolved.supports_images ? ImageSupport::Yes : ImageSupport::No;
    return out;
}

// Chooses and measures in one call for a caller that has only the request text. Just the run
// limits are passed on; the output allowance and the three-way image answer stay behind.
std::expected<PiRunModelLimits, std::string> resolve_run_model_limits(const settings::Settings& s,
                                                                      const Catalog& catalog,
                                                                      std::string_view requested) {
    auto selection =
        QM_TRY(resolve_agent_model_selection(s, catalog, requested, core::trim_copy(s.custom_llm_model.value_or(""))));
    auto limits = QM_TRY(selected_model_limits(s, catalog, selection.provider_id, selection.model_id));
    return limits.limits;
}

// Unlike the direct chat, which discards it, this start pipes the runtime's stderr. The launch is
// not changed by it, and the caller owns the returned process.
std::expected<RuntimeProcess, std::string> PiRunLaunch::start(std::vector<std::string> secrets) const {
    auto process = spawn_pi_runtime(spec, StderrMode::Pipe, true, std::move(secrets));
    if (!process) return std::unexpected(describe_pi_runtime_start_failure("session", spec.program, process.error()));
    return std::move(*process);
}

// ---------------------------------------------------------------- direct chat

std::string AgentLlmError::text() const {
    // The displayed form, with a prefix for each kind. A cancellation drops its message. A
    // provider refusal with structured data shows status, code and whether a retry makes sense,
    // for example "HTTP 429/rate_limit", and without that data it shows the message.
    switch (kind) {
        case Kind::RuntimeUnavailable: return "Agent Runtime 不可用:" + message;
        case Kind::Unreachable: return "LLM 不可达:" + message;
        case Kind::StreamParse: return "LLM 流式响应解析失败:" + message;
        case Kind::Incomplete: return "回答未完成:" + message;
        case Kind::Cancelled: return "用户取消";
        case Kind::ProviderRejected:
            if (rejection)
                return fmt::format("LLM Provider 拒绝 HTTP {}/{}（{}）", rejection->status, rejection->code,
                                   rejection->retryable ? "可重试" : "不可重试");
            return "LLM Provider 拒绝:" + message;
    }
    return message;
}

namespace {

using K = AgentLlmError::Kind;
// For failures found by the host itself, which carry no provider rejection; a structured one is
// built where the runtime's error message is handled.
std::unexpected<AgentLlmError> llm_fail(K kind, std::string message) {
    return std::unexpected(AgentLlmError{kind, std::move(message), std::nullopt});
}

// The custom provider's model object for one request, with the run's
// thinking level applied over the active profile's reasoning options.
std::expected<ap::PiModelRef, std::string> custom_model_ref(const PiRunLaunch& launch, std::uint32_t max_tokens,
                                                            float temperature) {
    CustomModelRequest request;
    request.max_tokens = max_tokens;
    request.temperature = temperature;
    // Only a stored key asks for the authorization header, so the local placeholder does not
    // request one.
    request.auth_header = launch.credential.stored.has_value();
    // The window fixed at launch is preferred, so the model object agrees with the limits the run
    // was given; the settings are read only if the launch holds none.
    request.context_window =
        launch.model_limits ? launch.model_limits->context_window : context_window_limit(launch.settings, 131072);
    auto model = QM_TRY(build_custom_model_object({launch.custom_endpoint, launch.model_id}, request, launch.settings));
    const auto profile = resolve_custom_llm_profile(launch.settings, kCustomProviderId, launch.custom_endpoint);
    // Without a matching profile the pointer passed on is null, and the reasoning options are
    // applied from the launch's level alone.
    const auto thinking = profile ? std::optional(thinking_profile_of(*profile)) : std::nullopt;
    ap::apply_model_reasoning_options(model, launch.thinking_level, thinking ? &*thinking : nullptr);
    // Has to follow the call above, which may set a level: a custom model described as not
    // reasoning must not be sent with one.
    if (!model.quillmark_custom->reasoning) model.thinking_level.reset();
    return model;
}

// The stages of a chat, which move forward only. Handshake lasts until the ready message,
// AwaitingFirstEvent until the first message that counts as activity, and Active until the end.
// Each stage has its own time limit in verdict_at.
enum class Phase { Handshake, AwaitingFirstEvent, Active };

}  // namespace

// What is needed to save a refreshed credential. Empty for an inline payload or a launch without a
// broker, which the caller takes as "nothing can be written back".
std::optional<PiRunCredentialSource> run_credential_source(const PiRunLaunch& launch,
                                                           const ProviderCredentialBinding& binding) {
    if (!launch.credential.stored || !launch.broker) return std::nullopt;
    // The vault receives a shared pointer with an empty deleter, so it does not own the broker. It
    // must not be used after the launch is gone.
    PiRunCredentialSource source;
    // The broker outlives the run: the launch holds it.
    source.vault = agent_run::broker_run_credential_vault(
        std::shared_ptr<const cr::CredentialBroker>(launch.broker, [](const cr::CredentialBroker*) {}));
    source.binding.wire = binding.wire();
    source.binding.storage_provider_or_connector_id = launch.credential.stored->provider_or_connector_id;
    source.binding.owner_scope = cr::owner_scope_text(launch.credential.stored->owner_scope);
    source.binding.kind = std::string(cr::credential_kind_text(launch.credential.stored->kind));
    return source;
}

// Runs one chat from start to finish on the calling thread: check and bind, start the runtime,
// send the request and then the credential, and read messages until done, an error, a time limit
// or a cancellation. Streamed pieces go to request.on_event from inside the read loop, so a slow
// callback delays the reading and the time checks. Every early return drops the process object.
std::expected<PiDirectOutcome, AgentLlmError> drive_pi_direct_chat(const PiRunLaunch& launch,
                                                                   const PiDirectRequest& request) {
    const auto options = launcher_options();
    const auto started = std::chrono::steady_clock::now();
    // These values are repeated by the runtime in its ready message and compared there, so a blank
    // one would make that comparison worthless. An epoch of 0 counts as not set.
    if (core::trim_unicode_whitespace(request.run_id).empty() ||
        core::trim_unicode_whitespace(request.session_id).empty() ||
        core::trim_unicode_whitespace(request.capability_snapshot_id).empty() || request.run_epoch == 0)
        return llm_fail(K::RuntimeUnavailable, "Pi direct 冻结 Runtime binding 与所选模型不匹配");

    // The credential binding of this chat.
    std::string handle = "00000000-0000-4000-8000-000000000000";
    std::int64_t revision = 0;
    std::string storage = "pi." + launch.provider_id;
    if (launch.credential.stored) {
        handle = launch.credential.stored->handle.text();
        revision = launch.credential.stored->revision;
        storage = launch.credential.stored->provider_or_connector_id;
    }
    // A new invocation id for each chat keeps two chats of the same run apart. The binding is good
    // for 1800 seconds, that is 30 minutes.
    auto binding = new_provider_credential_binding(request.run_id, request.session_id, core::new_uuid_v4(),
                                                   request.run_epoch, launch.provider_id, storage, handle, revision,
                                                   std::chrono::seconds(1800));
    if (!binding) return llm_fail(K::RuntimeUnavailable, binding.error());

    // A stored credential may come back refreshed: it is saved and marked
    // valid through the same vault a full run uses.
    std::shared_ptr<agent_run::RunCredentialVault> vault;
    agent_run::CredentialBinding vault_binding;
    // Skipped for an inline credential; vault then stays null and a writeback is refused in the
    // loop below.
    if (auto source = run_credential_source(launch, *binding)) {
        vault = std::move(source->vault);
        vault_binding = std::move(source->binding);
    }
    // Holds a saved refresh between the runtime's writeback and its confirmation. While it is set,
    // a second writeback and the final done message are both refused.
    std::optional<agent_run::CommittedCredential> pending_writeback;

    ap::PiDirectStartRequest start;
    start.request_id = request.request_id.empty() ? core::new_uuid_v4() : request.request_id;
    start.run_id = request.run_id;
    start.run_epoch = request.run_epoch;
    start.session_id = request.session_id;
    start.session_revision = request.session_revision;
    start.capability_snapshot_id = request.capability_snapshot_id;
    // The runtime must report this same provenance in its ready message, which ties the answer to
    // the executable that was examined at launch.
    start.runtime_provenance = ap::SortedJson{ap::exact_runtime_provenance_to_json(launch.runtime_provenance)};
    start.credential_binding = binding->wire();
    start.system_prompt = request.system_prompt;
    start.history = request.history;
    start.user_message = request.user_message;
    start.model.provider_id = launch.provider_id;
    start.model.model_id = launch.model_id;
    start.model.thinking_level = launch.thinking_level;
    // A model object from the caller wins over everything. Next comes the description built for
    // the custom provider, and a catalog model is sent as the plain reference filled in above.
    if (request.model) {
        start.model = *request.model;
    } else if (launch.custom_model) {
        // The model object needs a definite output limit, so 0 becomes 8192 here; a request for
        // 1000 stays 1000.
        auto custom = custom_model_ref(launch, request.max_tokens != 0 ? request.max_tokens : 8192, static_cast<float>(request.temperature));
        if (!custom) return llm_fail(K::RuntimeUnavailable, custom.error());
        start.model = std::move(*custom);
    }
    start.temperature = ap::WireFloat{static_cast<float>(request.temperature)};
    start.max_tokens = request.max_tokens;
    // Done before the start, so a request that breaks the protocol's rules costs no process and no
    // credential leaves the broker.
    if (auto checked = ap::check_direct_start_request(start); !checked)
        return llm_fail(K::RuntimeUnavailable, checked.error());

    auto process = spawn_pi_runtime(launch.spec, StderrMode::Discard, true);
    if (!process)
        return llm_fail(K::RuntimeUnavailable,
                        describe_pi_runtime_start_failure("direct", launch.spec.program, process.error()));
    std::string line;
    ap::write_pi_direct_start_request(start, line);
    if (auto w = process->write_line(line); !w)
        return llm_fail(K::Unreachable, fmt::format("Pi Sidecar stdin 写入失败:{}", w.error().text()));

    // The credential, in a frame of its own.
    {
        // Fetched only once the runtime is running and has been sent the start request, which
        // keeps the time the secret spends in memory short. The wiped holder clears it at the end
        // of this block, also when the write fails.
        auto frame = launch.credential_deliver_line(*binding);
        if (!frame) return llm_fail(K::RuntimeUnavailable, frame.error());
        detail::WipedString line{std::move(*frame)};
        if (!process->write_line(line.value)) return llm_fail(K::StreamParse, "发送 Pi direct credential_deliver 失败");
    }
    // Recorded only after the frame was written, so a failed delivery does not appear as "leased".
    // The entry names the handle and revision, not the secret.
    record_pi_credential_audit({PiCredentialAuditAction::deliver, launch.provider_id, binding->credential_handle,
                                std::nullopt, binding->revision, "leased", request.run_id});

    // Supervised intake.
    Phase phase = Phase::Handshake;
    // Counted from the entry into this function, so checking, starting the process and sending the
    // credential all use up part of the handshake limit.
    auto phase_start = started;
    auto last_activity = started;
    bool ready = false, turn_started = false, turn_ended = false, reasoning_seen = false;
    // The custom provider has its own limit for the first event.
    const Millis first_event =
        launch.provider_id == kCustomProviderId ? options.direct_first_event_custom : options.direct_first_event;
    // Finds the limit that ends first and tells whether it has passed: a name if so, otherwise
    // null with the time to wait until. Say the total ends at second 600, the inactivity limit is
    // 60 and the last activity was at 580: the window would end at 640, so the total decides. At
    // 590 the result is null with 600, and at 600 it is ExtremeDurationExceeded. Equal ends also
    // go to the total.
    auto verdict_at = [&](std::chrono::steady_clock::time_point now) -> std::pair<const char*, std::chrono::steady_clock::time_point> {
        const auto total_end = started + options.direct_total;
        std::chrono::steady_clock::time_point window_end;
        const char* name = "StartupTimedOut";
        if (phase == Phase::Handshake) window_end = phase_start + options.direct_handshake;
        else if (phase == Phase::AwaitingFirstEvent) window_end = phase_start + first_event;
        else {
            window_end = last_activity + options.direct_inactivity;
            name = "Stalled";
        }
        if (total_end <= window_end) {
            if (now >= total_end) return {"ExtremeDurationExceeded", total_end};
            return {nullptr, total_end};
        }
        if (now >= window_end) return {name, window_end};
        return {nullptr, window_end};
    };
    const std::string& request_id = start.request_id;
    // Restarts the inactivity limit and leaves AwaitingFirstEvent. During the handshake the phase
    // stays as it is, so a message before ready does not extend that limit.
    auto note_activity = [&] {
        last_activity = std::chrono::steady_clock::now();
        if (phase == Phase::AwaitingFirstEvent) phase = Phase::Active;
    };
    for (;;) {
        // Recomputed on each pass, because the message just handled may have changed the phase or
        // the time of the last activity.
        auto [verdict, next_limit] = verdict_at(std::chrono::steady_clock::now());
        if (verdict) return llm_fail(K::Incomplete, fmt::format("Pi direct supervisor:{}", verdict));
        // Catches a cancellation that came while a message was being handled; one that comes
        // during the read ends it as Interrupted, and both give the same result.
        if (request.cancel.is_cancelled()) {
            process->kill();
            return llm_fail(K::Cancelled, "");
        }
        auto got = process->read_line_until(next_limit, request.cancel);
        if (!got) {
            if (got.error().kind == core::IoErrorKind::Interrupted) {
                process->kill();
                return llm_fail(K::Cancelled, "");
            }
            if (got.error().kind == core::IoErrorKind::TimedOut) {
                // Asked again to name the limit that ran out. A read that wakes slightly early
                // finds none passed yet, and "Stalled" is used then.
                auto [late, _] = verdict_at(std::chrono::steady_clock::now());
                return llm_fail(K::Incomplete, fmt::format("Pi direct supervisor:{}", late ? late : "Stalled"));
            }
            return llm_fail(K::StreamParse, fmt::format("Pi direct 输出读取失败:{}", got.error().message));
        }
        // The output ended without a done message. The runtime gets a short time to exit so its
        // exit code can go into the error; if it does not, it is killed and the text is made
        // without a code.
        if (!*got) {
            auto code = process->wait(options.direct_exit_wait);
            if (!code) process->kill();
            return llm_fail(K::Incomplete, describe_pi_process_exit("Pi direct 在完成前意外退出",
                                                                    code ? *code : std::optional<int>()));
        }
        // Every line is held this way, because it is not yet known whether it carries a refreshed
        // secret.
        detail::WipedString text{std::move(**got)};
        // A cheap search that spares the other lines a second parse. The type field decides: an
        // answer that merely quotes this word passes the search, fails the test below and goes on
        // to the normal decoder.
        if (text.value.find("\"credential_writeback\"") != std::string::npos) {
            auto parsed = core::parse_json(text.value);
            if (parsed && parsed->is_object() && parsed->value("type", "") == "credential_writeback") {
                if (!launch.credential.stored) return llm_fail(K::StreamParse, "inline credential 不允许 writeback");
                if (pending_writeback) return llm_fail(K::StreamParse, "Pi direct 重复 credential_writeback");
                if (!vault) return llm_fail(K::RuntimeUnavailable, "凭据库尚未就绪");
                // The frame is checked against this chat's binding before its secret is taken, so
                // one meant for another run or credential is not saved.
                auto secret = ap::parse_credential_writeback_frame(text.value, vault_binding.wire);
                if (!secret) return llm_fail(K::RuntimeUnavailable, secret.error());
                detail::WipedString refreshed{std::move(*secret)};
                // Saved at once, while the chat is still going, so the refreshed credential is
                // kept even if the answer fails later. It counts as unverified until the runtime
                // confirms it.
                auto committed = vault->save_writeback(vault_binding, refreshed.value);
                if (!committed) return llm_fail(K::RuntimeUnavailable, committed.error());
                record_pi_credential_audit({PiCredentialAuditAction::writeback, launch.provider_id,
                                            committed->credential_handle, binding->revision, committed->revision,
                                            "unverified", request.run_id});
                pending_writeback = *committed;
                // Writing back counts as a sign of life. The loop then continues directly, since
                // the normal decoder is not meant to see this frame.
                note_activity();
                continue;
            }
        }
        auto message = ap::decode_direct_sidecar_message(text.value);
        if (!message) return llm_fail(K::StreamParse, "Pi direct 收到能力越界或无效协议事件");
        // Replies must belong to this request; the id is the one sent in the start request,
        // generated above if the caller gave none.
        if (auto checked = ap::check_direct_sidecar_reply(*message, request_id); !checked)
            return llm_fail(K::StreamParse, checked.error());
        const bool is_ready = std::holds_alternative<ap::msg::DirectReady>(*message);
        const bool is_error = std::holds_alternative<ap::msg::Error>(*message);
        // Before ready only an error may come, so a runtime that cannot start the chat can still
        // say why. Anything else would be content from a runtime whose identity has not been
        // compared.
        if (!ready && !is_ready && !is_error) return llm_fail(K::StreamParse, "Pi direct 在 ready 前发送了业务事件");
        bool activity = true;
        if (const auto* r = std::get_if<ap::msg::DirectReady>(&*message)) {
            // Everything the start request fixed must come back unchanged, and the reported
            // versions must agree with the provenance read at launch. A second ready is refused by
            // the same test.
            if (ready || r->run_id != request.run_id || r->run_epoch != request.run_epoch ||
                r->session_id != request.session_id || r->session_revision != request.session_revision ||
                r->capability_snapshot_id != request.capability_snapshot_id ||
                !(r->runtime_provenance == launch.runtime_provenance) ||
                r->sidecar_version != launch.runtime_provenance.runtime_version ||
                r->pi_sdk_version != launch.runtime_provenance.pi_sdk_version)
                return llm_fail(K::StreamParse, "Pi direct ready binding/provenance 不匹配");
            ready = true;
            // The first-event limit starts now, so time spent on the handshake is not taken from
            // it.
            phase = Phase::AwaitingFirstEvent;
            phase_start = last_activity = std::chrono::steady_clock::now();
            continue;
        }
        if (std::holds_alternative<ap::msg::TurnStart>(*message)) {
            // A direct chat is a single model turn. The two flags allow one start and one end, in
            // that order.
            if (turn_started) return llm_fail(K::StreamParse, "Pi direct 不允许第二个模型 turn");
            turn_started = true;
        } else if (std::holds_alternative<ap::msg::TurnEnd>(*message)) {
            if (!turn_started || turn_ended) return llm_fail(K::StreamParse, "Pi direct turn_end 顺序无效");
            turn_ended = true;
        } else if (const auto* d = std::get_if<ap::msg::Delta>(&*message)) {
            // An empty piece is neither passed on nor counted as activity, so a stream of nothing
            // but empty pieces still runs into the time limit.
            if (d->content.empty()) activity = false;
            else if (request.on_event) request.on_event({DirectChatEvent::Kind::AnswerDelta, d->content, 0, 0});
        } else if (const auto* r = std::get_if<ap::msg::Reasoning>(&*message)) {
            // Only remembers that visible reasoning came, for the outcome's reasoning_only. The
            // text itself is passed on even when blank, and it counts as activity.
            if (!core::trim_unicode_whitespace(r->content).empty()) reasoning_seen = true;
            if (request.on_event) request.on_event({DirectChatEvent::Kind::ReasoningText, r->content, 0, 0});
        } else if (const auto* r = std::get_if<ap::msg::RetryStarted>(&*message)) {
            if (request.on_event)
                request.on_event({DirectChatEvent::Kind::RetryNotice, {}, r->attempt, r->max_attempts});
        } else if (const auto* done = std::get_if<ap::msg::DirectDone>(&*message)) {
            const bool blank = core::trim_unicode_whitespace(done->content).empty();
            // An answer that is blank or was cut at the length limit is a failure, unless the
            // caller asked to keep it; then it is returned with its stop reason for the caller to
            // judge.
            if ((done->stop_reason == "length" || blank) && !request.keep_unfinished)
                return llm_fail(K::Incomplete, "Pi direct 没有返回完整可用正文");
            // A saved refresh still lacks its confirmation at this point, so the message order is
            // broken and the answer is not accepted.
            if (pending_writeback) return llm_fail(K::StreamParse, "Pi direct done 早于 credential_writeback_sent");
            // The runtime ends at the end of its input.
            process->close_stdin();
            // Bounded, so a runtime that stays on after its answer does not hold up the caller.
            // The result is returned in either case.
            if (!process->wait(options.direct_exit_wait)) process->kill();
            const auto& u = done->usage;
            // Cached tokens count as input: 100 new, 900 read from the cache and 50 written to it
            // give 1050.
            PiDirectOutcome out{done->content, launch.model_id, u.input + u.cache_read + u.cache_write, u.output,
                                u.reasoning};
            out.stop_reason = done->stop_reason;
            // True when the model only reasoned and gave no answer text. Only a caller with
            // keep_unfinished gets to see it, since a blank answer fails above otherwise.
            out.reasoning_only = blank && reasoning_seen;
            return out;
        } else if (const auto* e = std::get_if<ap::msg::Error>(&*message)) {
            // Tested first, so the provider's status and code survive in structured form instead
            // of being flattened into a text by the cases below.
            if (e->provider_rejection)
                return std::unexpected(AgentLlmError{K::ProviderRejected, e->message, e->provider_rejection});
            // Host and runtime disagree about the protocol, which a retry does not change; the
            // runtime's own message is sanitized before it is added.
            if (e->code == "protocol_error")
                return llm_fail(K::StreamParse,
                                "Pi Host↔Sidecar 协议校验失败：这是程序缺陷，重试无效，请通过反馈入口提交诊断。" +
                                    base::sanitize_log_message(e->message));
            return llm_fail(K::RuntimeUnavailable, describe_pi_provider_failure(e->code, e->message));
        } else if (const auto* sent = std::get_if<ap::msg::CredentialWritebackSent>(&*message)) {
            auto pending = std::move(pending_writeback);
            // Moving from an optional leaves it set, so it is cleared explicitly. Otherwise the
            // done message would still find a pending writeback.
            pending_writeback.reset();
            if (!pending) return llm_fail(K::StreamParse, "Pi direct credential_writeback_sent 缺少先行 writeback");
            // The handle is brought into canonical form before it is compared, so a different
            // spelling of the same UUID is no mismatch. One that is not a UUID is compared as it
            // stands.
            const auto handle =
                core::parse_uuid_canonical(pending->credential_handle).value_or(pending->credential_handle);
            if (sent->provider_id != launch.provider_id || sent->credential_handle != handle ||
                sent->revision != pending->revision || sent->state != "unverified")
                return llm_fail(K::StreamParse, "Pi direct credential_writeback_sent binding 不匹配");
            if (!launch.credential.stored) return llm_fail(K::StreamParse, "inline credential 不允许 commit");
            // The second half of the writeback: the saved revision becomes valid only now that the
            // runtime has confirmed exactly this handle and revision. The vault may return a new
            // revision, and the audit entry records both.
            auto valid = vault->mark_valid(*pending);
            if (!valid) return llm_fail(K::RuntimeUnavailable, valid.error());
            record_pi_credential_audit({PiCredentialAuditAction::mark_valid, launch.provider_id,
                                        valid->credential_handle, pending->revision, valid->revision, "valid",
                                        request.run_id});
        }
        // Reached by the messages that did not continue or return above.
        if (activity) note_activity();
    }
}

// ---------------------------------------------------------------- one-shot

std::expected<PiDirectOutcome, AgentLlmError> run_pi_one_shot(const PiLaunchInput& input, PiDirectRequest request) {
    // Prepares and runs a chat in one call, for callers that have no run of their own. The launch
    // lives in this frame until the chat is over, which keeps the broker behind the vault alive.
    auto launch = prepare_pi_run_launch(input);
    // The last field marks a refused launch. Its message is already a full sentence for the user,
    // and run_pi_one_shot_prompt relies on the mark to show it without a prefix.
    if (!launch) return std::unexpected(AgentLlmError{K::RuntimeUnavailable, std::move(launch.error()), std::nullopt, true});
    // Blank ids would be refused by drive_pi_direct_chat, so new ones are made up; values given by
    // the caller are kept.
    if (request.run_id.empty()) request.run_id = core::new_uuid_v4();
    if (request.session_id.empty()) request.session_id = core::new_uuid_v4();
    if (request.capability_snapshot_id.empty()) request.capability_snapshot_id = "one-shot";
    // Zero means that the caller set no limit. It is replaced here, so the 8192 used for custom
    // models further up does not apply to a one-shot.
    if (request.max_tokens == 0) request.max_tokens = 2048;
    return drive_pi_direct_chat(*launch, request);
}

// The same run for callers that only show a text: the structured error is reduced to one string,
// and its kind and the provider's status are no longer available separately.
std::expected<PiDirectOutcome, std::string> run_pi_one_shot_prompt(const PiLaunchInput& input,
                                                                  PiDirectRequest request) {
    auto outcome = run_pi_one_shot(input, std::move(request));
    if (!outcome) {
        // A refused launch is told in its own words.
        if (outcome.error().launch_refused) return std::unexpected(outcome.error().message);
        return std::unexpected(outcome.error().text());
    }
    return std::move(*outcome);
}

}  // namespace qm::agent_runtime
