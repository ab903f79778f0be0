// The direct route of a workbench turn: one direct chat with the agent
// runtime, its model, credential and runtime build resolved here, its
// streamed events handed on in order by a forwarder of their own.
#include <fmt/format.h>

#include <thread>

#include "models/agent_models/agent_models.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/direct_chat.h"
#include "agent/agent_runtime/direct_turn.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "foundation/core/channel.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
namespace cr = credentials;

namespace {

using K = AgentLlmError::Kind;

std::unexpected<AgentLlmError> unavailable(std::string text) {
    return std::unexpected(AgentLlmError{K::RuntimeUnavailable, std::move(text), std::nullopt});
}

// An endpoint on this machine or the local network, over http or https.
bool is_local_endpoint(std::string_view endpoint) {
    // An address that does not parse, or one with a scheme other than http or https, counts as not
    // local, and so a key is required for it.
    const auto trimmed = core::trim_unicode_whitespace(endpoint);
    const auto shape = core::parse_url_shape(trimmed);
    return shape && (shape->scheme == "http" || shape->scheme == "https") && core::url_host_is_local_network(trimmed);
}

// The level stored for exactly this provider and model.
std::optional<std::string> stored_level(const settings::Settings& settings, const std::string& provider,
                                        const std::string& model) {
    auto p = settings.pi_model_thinking_levels.find(provider);
    if (p == settings.pi_model_thinking_levels.end()) return std::nullopt;
    auto m = p->second.find(model);
    if (m == p->second.end()) return std::nullopt;
    return m->second;
}

// The frozen credential, still current, or why not.
std::expected<cr::CredentialMetadata, std::string> frozen_credential(const cr::CredentialBroker& broker,
                                                                     const cr::FrozenRunCredential& frozen,
                                                                     const DirectTurnRequest& request) {
    return cr::recheck_frozen_run_credential(broker, frozen, request.provider_id, request.model_id);
}

// The model is set only on the custom route, where the reasoning options are already written into
// it. On the catalogue route it stays empty, the chat uses the launch's model, and the level
// travels in launch.thinking_level.
struct Resolved {
    PiRunLaunch launch;
    std::optional<ap::PiModelRef> model;
};

// Gathers what the chat needs before anything is sent: the runtime executable and its provenance,
// the broker, the credential and the model. The first step that fails ends the turn as
// RuntimeUnavailable with its own text.
std::expected<Resolved, AgentLlmError> resolve_direct_turn(const DirectTurnContext& context,
                                                           const DirectTurnRequest& request) {
    const bool custom = request.provider_id == kCustomProviderId;
    const auto level = stored_level(context.settings, request.provider_id, request.model_id);
    // The profile refresh runs beside the turn; nothing waits for it.
    if (custom) (void)agent_models::spawn_box_profile_refresh();

    auto exe = locate_pi_runtime_exe();
    if (!exe) return unavailable(std::string(missing_runtime_text()));
    auto provenance = read_pi_runtime_provenance(*exe);
    if (!provenance) return unavailable(provenance.error());

    std::shared_ptr<cr::CredentialBroker> broker = context.broker;
    // A broker given by the context is shared; one is opened here only when the context has none.
    if (!broker) {
        auto opened = cr::open_credential_broker();
        if (!opened) return unavailable(opened.error().text());
        broker = std::make_shared<cr::CredentialBroker>(std::move(*opened));
    }

    Resolved out;
    PiRunLaunch& launch = out.launch;
    launch.spec.program = *exe;
    launch.runtime_provenance = std::move(*provenance);
    launch.provider_id = request.provider_id;
    launch.model_id = request.model_id;
    launch.owned_broker = broker;
    // This plain pointer stays valid because owned_broker in the same launch keeps the broker
    // alive, also after the launch is moved out of this function.
    launch.broker = broker.get();
    launch.settings = context.settings;
    launch.custom_endpoint = context.custom_endpoint;

    // Dereferences the frozen credential, so callers must first test that the context has one. A
    // failed recheck ends the turn; it does not fall back to a fresh lookup, which could pick a
    // different key from the one the run was frozen with.
    auto take_frozen = [&]() -> std::expected<void, AgentLlmError> {
        auto current = frozen_credential(*broker, *context.frozen_credential, request);
        if (!current) return unavailable(current.error());
        launch.credential.stored = std::move(*current);
        launch.credential_type = "api_key";
        return {};
    };

    if (custom) {
        // The model object is built from the context's id, while the stored level and the
        // credential recheck use the request's id. Without this test a mismatch would mix two
        // models in one turn.
        if (request.model_id != context.custom_model_id)
            return unavailable("Pi direct 自定义模型与冻结 model_id 不匹配");
        const bool local = is_local_endpoint(context.custom_endpoint);
        // The order is the frozen credential, then the key saved for the active profile, then no
        // key for a local endpoint. A lookup that fails is an error even for a local endpoint;
        // only a lookup that finds nothing reaches the keyless case.
        if (context.frozen_credential) {
            if (auto t = take_frozen(); !t) return std::unexpected(t.error());
        } else {
            const std::string profile = settings::custom_llm_active_id_or_default(context.settings);
            auto found = cr::resolve_custom_model_credential(*broker, profile);
            if (!found) return unavailable(found.error());
            if (*found) {
                launch.credential.stored = std::move(**found);
                launch.credential_type = "api_key";
            } else if (local) {
                // The stored credential stays empty here, which is what turns auth_header off
                // further down.
                launch.credential.inline_payload = std::string(kLocalRuntimePlaceholderCredential);
                launch.credential_type = "local_runtime";
                launch.credential_required = false;
            } else {
                return unavailable(fmt::format("Pi direct 凭据尚未进入 CredentialBroker（槽位 pi.{}）",
                                               cr::custom_profile_provider_id(profile)));
            }
        }
        CustomModelRequest model_request;
        model_request.max_tokens = request.max_tokens;
        // The request carries the temperature in thousandths, so 300 becomes 0.3.
        model_request.temperature = static_cast<float>(request.temperature_milli) / 1000.0F;
        // A key saved for a local endpoint is sent too; only a local
        // endpoint without one is asked without it.
        model_request.auth_header = launch.credential.stored.has_value();
        model_request.context_window = context_window_limit(context.settings, 160'000);
        auto model = build_custom_model_object({context.custom_endpoint, context.custom_model_id}, model_request,
                                               context.settings);
        if (!model) return unavailable(model.error());
        const auto profile =
            resolve_custom_llm_profile(context.settings, kCustomProviderId, context.custom_endpoint);
        const auto thinking = profile ? std::optional(thinking_profile_of(*profile)) : std::nullopt;
        ap::apply_model_reasoning_options(*model, level, thinking ? &*thinking : nullptr);
        out.model = std::move(*model);
        return out;
    }

    // The model must be in the catalogue before a credential is looked up, so an unknown model
    // fails with the catalogue's error even when a key is missing too.
    auto catalog = fetch_pi_provider_catalog();
    if (!catalog) return unavailable(catalog.error().text());
    auto entry = find_pi_catalog_model(*catalog, request.provider_id, request.model_id);
    if (!entry) return unavailable(entry.error());
    if (context.frozen_credential) {
        if (auto t = take_frozen(); !t) return std::unexpected(t.error());
    } else {
        auto found = qm::agent_runtime::resolve_pi_provider_credential(*broker, request.provider_id, "");
        if (!found) return unavailable(found.error());
        if (!*found) return unavailable(fmt::format("Pi Provider「{}」尚未导入 CredentialBroker", request.provider_id));
        launch.credential.stored = std::move(**found);
        launch.credential_type = "api_key";
    }
    launch.thinking_level = direct_route_thinking_level(**entry, level);
    return out;
}

}  // namespace

// Uses the same locality test as resolve_direct_turn, so a check made beforehand and the turn
// itself agree on which endpoints may go without a key.
bool custom_provider_allows_keyless(std::string_view provider_id, std::string_view endpoint) {
    return core::trim_unicode_whitespace(provider_id) == kCustomProviderId && is_local_endpoint(endpoint);
}

std::optional<std::string> direct_route_thinking_level(const ap::PiModelSummary& model,
                                                       const std::optional<std::string>& stored) {
    // A model that does not reason gets no level, even if one is stored for it.
    if (!model.reasoning) return std::nullopt;
    // A stored level is clamped against the model's full list, so "off" is still open to it,
    // unlike the default below.
    if (stored) return clamp_thinking_level(model, *stored);
    // Nothing stored: a reasoning model thinks; "medium" is brought onto
    // its levels other than "off" (walking down alone would reach "off"
    // on a model that lists "off" and "high").
    auto thinking = model;
    thinking.thinking_levels = supported_thinking_levels(model);
    // For a model listing "off" and "high", only "high" is left to clamp "medium" against. If
    // "off" was the sole level, the list becomes empty and the unchanged model is used instead.
    std::erase(thinking.thinking_levels, "off");
    if (thinking.thinking_levels.empty()) return clamp_thinking_level(model, "medium");
    return clamp_thinking_level(thinking, "medium");
}

// Blocks until the chat has ended and the forwarder has finished. The forward callback runs on the
// forwarder's thread, not the caller's, and is not called again once this function has returned.
DirectTurnResult run_fallback_direct_turn(const DirectTurnContext& context, const DirectTurnRequest& request,
                                          std::function<void(DirectChatEvent)> forward,
                                          const core::CancelToken& cancel) {
    // Every event reaches the live session in order, and the turn never
    // waits on the session's consumer.
    core::Channel<DirectChatEvent> channel;
    std::thread forwarder([&channel, forward = std::move(forward)] {
        // Waits with a token that never cancels, so cancelling the turn does not cut off events
        // already queued; closing the channel is what ends the loop.
        while (auto e = channel.recv(core::CancelToken::never())) {
            if (forward) forward(std::move(*e));
        }
    });

    // Wrapped in a lambda so that an early return on failure still passes through the close and
    // join below. Leaving the function with the thread unjoined would terminate the process.
    auto outcome = [&]() -> std::expected<PiDirectOutcome, AgentLlmError> {
        auto resolved = resolve_direct_turn(context, request);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        // keep_unfinished stays false, so an answer cut at the output limit comes back as an
        // error, not as a completed turn.
        PiDirectRequest chat;
        chat.run_id = request.run_id;
        chat.run_epoch = request.run_epoch;
        chat.session_id = request.session_id;
        chat.session_revision = request.session_revision;
        chat.capability_snapshot_id = request.capability_snapshot_id;
        // Run "r7" in epoch 2 gives "r7:2", so the same run in a later epoch has a different
        // request id.
        chat.request_id = fmt::format("{}:{}", request.run_id, request.run_epoch);
        chat.system_prompt = request.system_prompt;
        chat.user_message = request.user_message;
        chat.history = request.history;
        chat.max_tokens = request.max_tokens;
        chat.temperature = static_cast<double>(request.temperature_milli) / 1000.0;
        chat.model = std::move(resolved->model);
        chat.cancel = cancel;
        chat.on_event = [&channel](const DirectChatEvent& e) { (void)channel.try_send(e); };
        return drive_pi_direct_chat(resolved->launch, chat);
    }();
    // The close must come before the join, since the forwarder would otherwise wait for another
    // event and the join would never return.
    channel.close();
    forwarder.join();

    DirectTurnResult result;
    if (outcome) {
        result.kind = DirectTurnResult::Kind::Completed;
        result.text = std::move(outcome->content);
        result.input_tokens = outcome->input_tokens;
        result.output_tokens = outcome->output_tokens;
        result.reasoning_tokens = outcome->reasoning_tokens;
        return result;
    }
    auto& e = outcome.error();
    // The text is taken before the error is moved into the rejection below.
    result.text = e.text();
    if (e.kind == K::ProviderRejected) {
        result.kind = DirectTurnResult::Kind::ProviderRejected;
        result.rejection = std::move(e);
    } else if (e.kind == K::Cancelled) {
        // Other kinds, such as an unavailable runtime or an incomplete answer, leave the result's
        // kind at its default and are told apart only by the text.
        result.kind = DirectTurnResult::Kind::Cancelled;
    }
    return result;
}

}  // namespace qm::agent_runtime
