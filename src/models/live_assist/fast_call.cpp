/*
 * Runs model calls with thinking switched off, streamed or in one piece, and reduces every failure
 * to two errors: Unavailable when the profile is not ready, Protocol for what goes wrong
 * afterwards. bind_live_profile can first tie a profile's credential to a given broker and
 * database. The two streaming overloads differ only in the form of the messages and meet in
 * stream_live_call. On both routes a reply must pass thinking_held before its content is returned.
 */
#include "models/live_assist/fast_call.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

namespace qm::live_assist {

namespace gw = llm_gateway;

std::string_view live_call_error_name(LiveCallError e) {
    return e == LiveCallError::Unavailable ? "Unavailable" : "Protocol";
}

// An error during preparation counts as not ready, and its details are dropped.
bool live_model_ready(const gw::LlmProviderProfile& profile) {
    auto ready = gw::prepare_direct_llm_client(profile);
    return ready && *ready == gw::DirectClientReadiness::Ready;
}

// Changes the caller's profile in place, and does nothing when it has no credential. A null broker
// or database leaves that part of the binding as it was.
void bind_live_profile(gw::LlmProviderProfile& profile, const credentials::CredentialBroker* broker,
                       const db::V5Database* database, std::string_view data_space_id) {
    if (!profile.credential) return;
    gw::ProviderCredentialBinding& binding = *profile.credential;
    // The closure holds its own copy of the broker, so it does not depend on the pointer after
    // this function returns.
    if (broker)
        binding.source.broker_cell = std::make_shared<credentials::CredentialBrokerCell>(
            [held = *broker]() -> credentials::CredentialResult<credentials::CredentialBroker> { return held; });
    // The database is copied as well, and the data space id becomes a string of its own, because
    // the view may not outlive the call.
    if (database)
        binding.context = std::make_shared<gw::GatewayAccessCell>(
            [held = *database, space = std::string(data_space_id)]() -> std::expected<gw::GatewayAccessContext, std::string> {
                return gw::GatewayAccessContext{
                    held, space, [held]() -> std::expected<db::V5Database, std::string> { return held; }};
            });
}

namespace {

// Only a provider that has the switch and a reply without reasoning pass.
bool thinking_held(const gw::VendorRequestProfile& shape, const gw::ChatCompletionReply& reply) {
    return gw::classify_completion_content(static_cast<int>(gw::ThinkingIntent::Off),
                                           shape.supports_thinking_control != 0, reply)
               .outcome == 1;
}

// `request.messages` or `request.messages_text` is filled by the caller.
std::expected<std::string, LiveCallError> stream_live_call(const gw::LlmProviderProfile& profile,
                                                           gw::StreamCompletionRequest request,
                                                           const LiveStreamOptions& options,
                                                           const core::CancelToken& cancel) {
    // Resolved once: the send leases this credential instead of resolving it again.
    if (!profile.credential) return std::unexpected(LiveCallError::Unavailable);
    auto ready = gw::resolve_ready_llm_credential(profile);
    if (!ready) return std::unexpected(LiveCallError::Unavailable);
    request.ready_credential = std::move(*ready);
    request.profile = profile;
    // Set after the profile was copied, as the copy would overwrite it; the caller's profile keeps
    // its own timeout.
    request.profile.timeout_secs = options.request_timeout_secs;
    // The vendor name is fixed, while endpoint and model come from the profile. The same shape is
    // used again below to judge the reply.
    request.request_profile = gw::vendor_request_profile("deepseek", profile.endpoint, profile.model);
    request.first_content_deadline = options.first_content_deadline;
    request.max_tokens = options.max_tokens;
    request.json_mode = options.json_mode;
    request.thinking = gw::ThinkingIntent::Off;
    // Without a value the default of the request stays in force.
    if (options.next_chunk_deadline) request.next_chunk_deadline = *options.next_chunk_deadline;
    request.clock = options.clock;
    auto reply = gw::stream_fast_line_completion(request, cancel);
    if (!reply) {
        // The caller learns only Protocol, so this line is where kind, status and message are
        // kept. An empty tag turns it off.
        if (!options.log_tag.empty()) {
            const auto& e = reply.error();
            base::append_diagnostic_log_line(fmt::format(
                "{} fast line gateway error kind={} status={} message={}", options.log_tag,
                gw::llm_error_kind_name(e.kind),
                e.http_status ? fmt::format("Some({})", *e.http_status) : std::string("None"), e.message));
        }
        return std::unexpected(LiveCallError::Protocol);
    }
    // A reply that fails this check is thrown away even if it holds a usable text.
    if (!thinking_held(request.request_profile, *reply)) {
        if (!options.log_tag.empty())
            base::append_diagnostic_log_line(options.log_tag + " fast line thinking mode not disabled as requested");
        return std::unexpected(LiveCallError::Protocol);
    }
    // The copy is needed because the reply ends with this function.
    return std::string(core::trim_unicode_whitespace(reply->content));
}

}  // namespace

// Takes the messages as a list and fills only that field of the request; the overload below fills
// only the text form.
std::expected<std::string, LiveCallError> call_live_stream_model(const gw::LlmProviderProfile& profile,
                                                                 std::vector<gw::ChatMessage> messages,
                                                                 const LiveStreamOptions& options,
                                                                 const core::CancelToken& cancel) {
    gw::StreamCompletionRequest request;
    request.messages = std::move(messages);
    return stream_live_call(profile, std::move(request), options, cancel);
}

std::expected<std::string, LiveCallError> call_live_stream_model(const gw::LlmProviderProfile& profile,
                                                                 gw::ChatMessagesText messages,
                                                                 const LiveStreamOptions& options,
                                                                 const core::CancelToken& cancel) {
    gw::StreamCompletionRequest request;
    request.messages_text = std::move(messages);
    return stream_live_call(profile, std::move(request), options, cancel);
}

std::expected<std::string, LiveCallError> call_live_completion_model(const gw::LlmProviderProfile& profile,
                                                                     std::vector<gw::ChatMessage> messages,
                                                                     const LiveCompletionOptions& options) {
    // Asked before the request is built, so a profile that is not ready never reaches the gateway.
    if (!live_model_ready(profile)) return std::unexpected(LiveCallError::Unavailable);
    gw::ChatCompletionRequest request;
    request.profile = profile;
    // The timeout goes in as an override here, and the copied profile keeps its own value, unlike
    // in the streaming route.
    request.timeout_override = options.request_timeout_secs;
    request.request_profile = gw::vendor_request_profile("deepseek", profile.endpoint, profile.model);
    request.messages = std::move(messages);
    request.max_tokens = options.max_tokens;
    request.temperature = 0;
    request.json_mode = options.json_mode;
    request.thinking = gw::ThinkingIntent::Off;
    auto reply = gw::complete_chat_via_gateway(request, options.call);
    // The gateway's error is dropped without a log line on this route.
    if (!reply) return std::unexpected(LiveCallError::Protocol);
    if (!thinking_held(request.request_profile, *reply)) return std::unexpected(LiveCallError::Protocol);
    // Returned as received; the streaming route trims white space from both ends, so a caller that
    // changes routes has to allow for it.
    return std::move(reply->content);
}

}  // namespace qm::live_assist
