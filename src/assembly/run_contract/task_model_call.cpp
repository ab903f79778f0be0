// The one-shot model call: the settings read afresh, the road decided, one
// exchange on it.
#include "assembly/run_contract/task_model_call.h"

#include <fmt/format.h>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/launch.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "assembly/run_contract/run_settings.h"
#include "foundation/settings/agent_model_options.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract {

namespace gw = llm_gateway;

namespace {

// A host of this computer or the local network, or one of the names such
// hosts go by (mDNS, a tailnet).
bool host_is_local(std::string_view url) {
    // A URL that does not parse, or has no host, counts as not local, so it falls through to the
    // credential tests instead of failing the call.
    const auto shape = core::parse_url_shape(url);
    if (!shape || shape->host.empty()) return false;
    // Lower case first, so that "NAS.LOCAL" meets the ".local" suffix. The leading dot matters:
    // "local.example.com" ends in ".example.com" and is not taken for a local name.
    const std::string host = core::ascii_lower(shape->host);
    return host.ends_with(".local") || host.ends_with(".ts.net") || core::is_local_network_host(host);
}

// An error while preparing the client and any state other than Ready both give false. A broken
// direct credential therefore closes that reason for the direct road but does not end the call.
bool direct_credential_ready(const gw::LlmProviderProfile& profile) {
    auto readiness = gw::prepare_direct_llm_client(profile);
    return readiness && *readiness == gw::DirectClientReadiness::Ready;
}

using Reply = std::expected<TaskModelReply, TaskModelFailure>;

// Leaves `unreachable` and `no_road` false, so it suits failures that are neither a lost
// connection nor a closed road.
std::unexpected<TaskModelFailure> failed(std::string message) {
    return std::unexpected(TaskModelFailure{std::move(message)});
}

// Builds one chat request from the provider profile and the caller's fixed choices, sends it
// through the gateway and maps the answer or the error to this module's types. The matching custom
// profile, if any, goes along in `box`.
Reply run_direct(const TaskModelCaller& caller, const TaskModelContext& context, const settings::Settings& s,
                 const gw::LlmProviderProfile& profile, const std::optional<settings::BoxProfile>& box,
                 std::string_view user_message) {
    gw::ChatCompletionRequest request;
    request.profile = profile;
    request.request_profile = gw::build_chat_request_options(s, profile);
    request.box_profile = box;
    request.messages = {gw::chat_system_message(caller.system_prompt),
                        gw::chat_user_message(std::string(user_message))};
    // The same cap is handed back as `output_budget`, so the caller can set the answer against the
    // limit that was really sent.
    request.max_tokens = gw::max_completion_tokens(profile);
    request.temperature = profile.default_temperature;
    request.json_mode = caller.direct_json_object;
    request.thinking = caller.direct_thinking;
    // The function receives the profile's seconds and its result replaces them: with a profile of
    // 60 and a function that doubles, 120 is sent. An empty function tests false and the 60 stays.
    request.timeout_override =
        caller.direct_timeout ? caller.direct_timeout(profile.timeout_secs) : profile.timeout_secs;
    gw::GatewayCallOptions options;
    options.sleep = context.retry_sleep;
    options.cancel = context.cancel;
    auto reply = gw::complete_chat_via_gateway(request, options);
    if (!reply) {
        // Only a time-out or a network error marks the service as unreachable; a refusal by the
        // provider keeps the flag false and is told by its text alone.
        const gw::LlmErrorKind kind = reply.error().kind;
        return std::unexpected(TaskModelFailure{reply.error().text(),
                                                kind == gw::LlmErrorKind::Timeout || kind == gw::LlmErrorKind::Network});
    }
    TaskModelReply out;
    out.reasoning_tokens = reply->usage.reasoning_tokens;
    out.content = std::move(reply->content);
    out.finish_reason = std::move(reply->finish_reason);
    out.output_budget = request.max_tokens;
    // The gateway answers with the reasoning when there is no answer text.
    out.reasoning_only = reply->content_from_reasoning;
    out.capability = request.request_profile.family;
    return out;
}

// Runs one turn of the agent runtime on a private copy of the settings. The reply has the same
// shape as that of run_direct, with `via_runtime` set so that callers can tell the roads apart.
Reply run_runtime(const TaskModelCaller& caller, const TaskModelContext& context, const settings::Settings& s,
                  const gw::LlmProviderProfile& profile, std::shared_ptr<credentials::CredentialBroker> broker,
                  std::string_view user_message) {
    // Tested before anything is built, so a call without a database ends here and no runtime is
    // started.
    if (!context.database) return failed(std::string(caller.no_database_message));
    // A one-shot answer does not think; the user's own setting stays as it is.
    settings::Settings copy = s;
    // Has to come before the request options and the launch input are made, because both are taken
    // from `copy` and must see the level "off".
    disable_thinking_for_selected_model(copy);
    // Only the family is used below, for the reply's `capability`; the launch itself works from
    // `input` and `chat`.
    const gw::VendorRequestProfile options = gw::build_chat_request_options(copy, profile);

    agent_runtime::PiLaunchInput input;
    input.settings = copy;
    input.custom_endpoint = copy.custom_llm_endpoint.value_or("");
    // decide_road picks the runtime road only after a broker has shown a verified credential, so a
    // call that came that way has one. The test keeps the dereference valid for a null pointer.
    if (broker) input.broker = *broker;
    agent_runtime::PiDirectRequest chat;
    chat.system_prompt = std::string(caller.system_prompt);
    chat.user_message = std::string(user_message);
    chat.max_tokens = gw::max_completion_tokens(profile);
    // The caller's own temperature wins over the profile's default, and the chosen number is then
    // adjusted with the active custom profile in view.
    chat.temperature = gw::effective_temperature(caller.runtime_temperature.value_or(profile.default_temperature),
                                                 agent_runtime::active_custom_llm_profile(copy));
    chat.cancel = context.cancel;
    // A cut or empty answer is judged by the caller, with its own words.
    chat.keep_unfinished = true;

    auto outcome = agent_runtime::run_pi_one_shot(input, std::move(chat));
    if (!outcome) {
        // The log gets the caller's tag and the name of the kind, not the error's text. The
        // sentence for the user comes from the caller, which must have set
        // `runtime_failure_message`: calling an empty std::function throws.
        const RuntimeChatFailure failure = classify_runtime_chat_failure(outcome.error());
        base::append_diagnostic_log_line(
            fmt::format("{} outcome=pi_error type={}", caller.log_tag, runtime_chat_failure_name(failure.kind)));
        return failed(caller.runtime_failure_message(failure));
    }
    TaskModelReply out;
    out.reasoning_tokens = outcome->reasoning_tokens;
    out.content = std::move(outcome->content);
    // An empty stop reason stays an unset optional, so callers need to test for one form of "none"
    // only.
    if (!outcome->stop_reason.empty()) out.finish_reason = std::move(outcome->stop_reason);
    // `chat` has been moved into the run, so the cap is worked out again from the unchanged
    // profile rather than read from the moved object.
    out.output_budget = gw::max_completion_tokens(profile);
    out.reasoning_only = outcome->reasoning_only;
    out.via_runtime = true;
    out.capability = options.family;
    return out;
}

}  // namespace

std::string_view runtime_chat_failure_name(RuntimeChatFailure::Kind kind) {
    using K = RuntimeChatFailure::Kind;
    // There is no default case, so a compiler can warn when a new kind lacks a name. The return
    // below the switch serves values outside the enumerators.
    switch (kind) {
        case K::runtime_unavailable: return "runtime_unavailable";
        case K::network_failed: return "network_failed";
        case K::provider_rejected: return "provider_rejected";
        case K::decode_failed: return "decode_failed";
        case K::incomplete: return "incomplete";
        case K::cancelled: return "cancelled";
    }
    return "runtime_unavailable";
}

// Maps the runtime's error kinds one to one to this module's. Only a provider's refusal can carry
// an HTTP status, and it has none when the error came without rejection details.
RuntimeChatFailure classify_runtime_chat_failure(const agent_runtime::AgentLlmError& error) {
    using A = agent_runtime::AgentLlmError::Kind;
    using K = RuntimeChatFailure::Kind;
    switch (error.kind) {
        case A::RuntimeUnavailable: return {K::runtime_unavailable, std::nullopt};
        case A::Unreachable: return {K::network_failed, std::nullopt};
        case A::ProviderRejected:
            return {K::provider_rejected,
                    error.rejection ? std::optional<std::uint16_t>(error.rejection->status) : std::nullopt};
        case A::StreamParse: return {K::decode_failed, std::nullopt};
        case A::Incomplete: return {K::incomplete, std::nullopt};
        case A::Cancelled: return {K::cancelled, std::nullopt};
    }
    return {K::runtime_unavailable, std::nullopt};
}

bool has_agent_provider_and_model(const settings::Settings& s) {
    // An unset id, an empty one and one of blanks are all treated alike.
    return !core::trim_copy(s.pi_provider_id.value_or("")).empty() &&
           !core::trim_copy(s.pi_model_id.value_or("")).empty();
}

bool endpoint_mentions_loopback(std::string_view endpoint) {
    return endpoint.find("127.0.0.1") != std::string_view::npos || endpoint.find("localhost") != std::string_view::npos;
}

void disable_thinking_for_selected_model(settings::Settings& s) {
    if (!has_agent_provider_and_model(s)) return;
    // The keys are trimmed, so " deepseek " writes under "deepseek". The subscripts create missing
    // entries, and levels of other models stay untouched.
    s.pi_model_thinking_levels[core::trim_copy(s.pi_provider_id.value_or(""))]
                              [core::trim_copy(s.pi_model_id.value_or(""))] = "off";
}

// Tests in order for loopback text, a local host and a custom profile, each of which means direct
// whatever the credentials say. What is left goes to the short rule.
TaskModelRoute decide_task_model_route(std::string_view endpoint, bool direct_ready, bool verified,
                                       bool custom_profile_present) {
    const std::string_view trimmed_endpoint = core::trim_unicode_whitespace(endpoint);
    if (endpoint_mentions_loopback(trimmed_endpoint)) return TaskModelRoute::Direct;
    bool local = false;
    if (trimmed_endpoint.find("://") != std::string_view::npos) {
        local = host_is_local(trimmed_endpoint);
    } else if (!trimmed_endpoint.empty()) {
        local = host_is_local("http://" + std::string(trimmed_endpoint));
    }
    if (custom_profile_present || local) return TaskModelRoute::Direct;
    // Passing the untrimmed text is harmless, since loopback was ruled out above; the result now
    // rests on the two credential flags.
    return decide_short_task_model_route(endpoint, direct_ready, verified);
}

TaskModelRoute decide_short_task_model_route(std::string_view endpoint, bool direct_ready, bool verified) {
    // A ready direct credential outranks a verified agent credential when both are there.
    if (endpoint_mentions_loopback(endpoint) || direct_ready) return TaskModelRoute::Direct;
    return verified ? TaskModelRoute::Runtime : TaskModelRoute::Unavailable;
}

// Looks up the record of the chosen provider, or of the active custom profile, and tests its state
// against the system clock.
bool provider_credential_verified(const settings::Settings& s, const credentials::CredentialBroker& broker) {
    if (!has_agent_provider_and_model(s)) return false;
    const std::string provider = core::trim_copy(s.pi_provider_id.value_or(""));
    agent_runtime::BrokerProviderCredentialLookup lookup(broker);
    std::expected<std::optional<settings::ProviderCredentialState>, std::string> found;
    // A custom provider's credential belongs to a profile, not to the provider id, so the lookup
    // goes by the active profile's id.
    if (provider == settings::kCustomProviderId) {
        settings::CustomLlmProfile active;
        active.id = settings::custom_llm_active_id_or_default(s);
        found = lookup.custom_profile_credential(active);
    } else {
        found = lookup.provider_credential(provider);
    }
    // The order guards the double dereference: the read succeeded, a record exists, and only then
    // is its state examined.
    return found && *found && settings::is_profile_verified_and_unexpired(**found, core::system_clock_instance().now());
}

namespace {

// Keeps the settings the decision was based on together with the decision, so the exchange does
// not run on a later reading of them.
struct Road {
    settings::Settings settings;
    gw::LlmProviderProfile profile;
    std::optional<settings::BoxProfile> box;
    std::shared_ptr<credentials::CredentialBroker> broker;
    TaskModelRoute route = TaskModelRoute::Unavailable;
};

// Loads the settings, resolves the direct profile and decides in up to two steps. Unreadable
// settings are the one error; a closed road is a normal result with the route Unavailable.
std::expected<Road, std::string> decide_road(TaskModelRouteRule rule, const TaskModelContext& context,
                                             const base::V5Paths& paths, base::AppVariant variant) {
    auto v5 = settings::load_v5_settings(paths, variant);
    if (!v5) return std::unexpected(v5.error().text());
    Road road;
    road.settings = build_ai_run_settings(*v5);
    const settings::Settings& s = road.settings;
    road.profile = gw::resolve_llm_provider_profile(s, gw::llm_service_bases(&*v5));
    // Under the full rule a match here opens the direct road. Under the short rule it has no say
    // in the route but still goes with a direct request.
    road.box = agent_runtime::resolve_custom_llm_profile(s, gw::effective_pi_provider_id(s), road.profile.endpoint);
    const bool direct_ready = direct_credential_ready(road.profile);

    road.broker = context.broker;
    auto decide = [&](bool verified) {
        return rule == TaskModelRouteRule::Full
                   ? decide_task_model_route(road.profile.endpoint, direct_ready, verified, road.box.has_value())
                   : decide_short_task_model_route(road.profile.endpoint, direct_ready, verified);
    };
    // The credential store is read only when the direct road is closed.
    road.route = decide(false);
    // With `verified` false the first decision is Direct or Unavailable, so the second can change
    // only Unavailable to Runtime.
    if (road.route != TaskModelRoute::Direct) {
        // If the store cannot be opened the broker stays null, the credential counts as unverified
        // and the road stays closed.
        if (!road.broker) {
            if (auto opened = credentials::open_credential_broker())
                road.broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));
        }
        road.route = decide(road.broker && provider_credential_verified(s, *road.broker));
    }
    return road;
}

}  // namespace

std::expected<TaskModelProbe, std::string> probe_task_model_route(TaskModelRouteRule rule,
                                                                  const TaskModelContext& context,
                                                                  const base::V5Paths& paths,
                                                                  base::AppVariant variant) {
    // Uses the same decision as a real call, so probing may also open the credential store.
    auto road = decide_road(rule, context, paths, variant);
    if (!road) return std::unexpected(std::move(road.error()));
    return TaskModelProbe{road->route, road->profile};
}

std::expected<TaskModelReply, TaskModelFailure> run_task_model_call_coded(const TaskModelCaller& caller,
                                                                          const TaskModelContext& context,
                                                                          const base::V5Paths& paths,
                                                                          base::AppVariant variant,
                                                                          std::string_view user_message) {
    auto road = decide_road(caller.route_rule, context, paths, variant);
    // Unreadable settings leave `no_road` false, which sets them apart from a call that found both
    // roads closed.
    if (!road) return failed(std::move(road.error()));
    switch (road->route) {
        case TaskModelRoute::Direct:
            return run_direct(caller, context, road->settings, road->profile, road->box, user_message);
        case TaskModelRoute::Runtime:
            return run_runtime(caller, context, road->settings, road->profile, std::move(road->broker), user_message);
        case TaskModelRoute::Unavailable: break;
    }
    // The flags read: not unreachable, no road. The caller must have set `unavailable_message`.
    return std::unexpected(TaskModelFailure{caller.unavailable_message(road->settings), false, true});
}

std::expected<TaskModelReply, std::string> run_task_model_call(const TaskModelCaller& caller,
                                                               const TaskModelContext& context,
                                                               const base::V5Paths& paths, base::AppVariant variant,
                                                               std::string_view user_message) {
    auto reply = run_task_model_call_coded(caller, context, paths, variant, user_message);
    // Drops the two flags; callers that need them use the coded form.
    if (!reply) return std::unexpected(std::move(reply.error().message));
    return std::move(*reply);
}

}  // namespace qm::run_contract
