// The live-assist model calls shared by hearing assistance and client
// consultation: one streamed chat completion on the fixed DeepSeek profile
// with a first-content deadline, and one plain completion, both with the
// model's thinking switched off and refused when the reply reasons anyway.
// Every call blocks: run it on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::live_assist {

// Why a live call gave no answer. `Unavailable`: no client could be prepared
// (DeepSeek not configured, its credential missing or not ready).
// `Protocol`: the call failed, or the reply carried reasoning although
// thinking was switched off.
enum class LiveCallError { Unavailable, Protocol };
std::string_view live_call_error_name(LiveCallError e);  // "Unavailable", "Protocol"

// True when the profile's credential is ready for a direct call.
bool live_model_ready(const llm_gateway::LlmProviderProfile& profile);

// Points the profile's credential at what the program already holds open:
// its credential broker, and the business database with the data space for
// the activation check. Otherwise a fresh profile opens its own store and a
// read-only database at its first call. Null leaves that part as it was.
void bind_live_profile(llm_gateway::LlmProviderProfile& profile, const credentials::CredentialBroker* broker,
                       const db::V5Database* database, std::string_view data_space_id);

struct LiveStreamOptions {
    // From sending the request: the response head and the first content must
    // both arrive within it.
    std::chrono::nanoseconds first_content_deadline{std::chrono::seconds(8)};
    std::uint32_t max_tokens = 1200;
    std::uint64_t request_timeout_secs = 20;
    bool json_mode = true;
    // A tag such as "[hearing]": failures are logged under it as
    // "<tag> fast line gateway error kind=…" and "<tag> fast line thinking
    // mode not disabled as requested". Empty: nothing is logged here.
    std::string log_tag;
    // Tests shorten the gateway's wait for later chunks and set the clock.
    std::optional<std::chrono::nanoseconds> next_chunk_deadline;
    const llm_gateway::StreamDeadlineClock* clock = nullptr;
};

// One streamed completion on `profile` with the DeepSeek request shape; the
// answer content trimmed of white space at both ends. No retry.
std::expected<std::string, LiveCallError> call_live_stream_model(const llm_gateway::LlmProviderProfile& profile,
                                                                 std::vector<llm_gateway::ChatMessage> messages,
                                                                 const LiveStreamOptions& options = {},
                                                                 const core::CancelToken& cancel = core::CancelToken::never());
// The same with the messages already written as text.
std::expected<std::string, LiveCallError> call_live_stream_model(const llm_gateway::LlmProviderProfile& profile,
                                                                 llm_gateway::ChatMessagesText messages,
                                                                 const LiveStreamOptions& options = {},
                                                                 const core::CancelToken& cancel = core::CancelToken::never());

struct LiveCompletionOptions {
    std::uint32_t max_tokens = 4000;
    std::uint64_t request_timeout_secs = 60;
    bool json_mode = false;
    llm_gateway::GatewayCallOptions call;
};

// One (retried) plain completion with thinking off; the reply content as
// the model wrote it. A reply that reasons is `Protocol`.
std::expected<std::string, LiveCallError> call_live_completion_model(
    const llm_gateway::LlmProviderProfile& profile, std::vector<llm_gateway::ChatMessage> messages,
    const LiveCompletionOptions& options = {});

}  // namespace qm::live_assist
