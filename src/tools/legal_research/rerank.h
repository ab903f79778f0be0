// A language model reorders the law clues of a research start so that the
// ones bearing most directly on the question come first. It may only
// reorder; every failure ends in an outcome and the order as given, and
// repeated time-outs of one model pause the ordering for half an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/llm_gateway/llm_gateway.h"

namespace qm::legal_research {

enum class ResearchRerankOutcome {
    reranked,
    unchanged,
    not_needed,
    no_model,
    subscription,
    paused,
    timeout,
    invalid_output,
    truncated,
    model_error,
};
std::string_view rerank_outcome_name(ResearchRerankOutcome outcome);

using RerankClock = std::chrono::steady_clock;

// Shared by every research start of the process.
struct RerankPauseState {
    std::mutex mutex;
    std::optional<std::string> last_key;
    std::uint32_t timeouts = 0;
    std::optional<RerankClock::time_point> paused_until;
    std::optional<std::string> paused_key;
};

struct PreparedRerankModel {
    llm_gateway::LlmProviderProfile profile;
    llm_gateway::VendorRequestProfile request_profile;
};
struct RerankModelClient {
    // The prepared model, or no_model / subscription.
    std::function<std::expected<PreparedRerankModel, ResearchRerankOutcome>()> resolve;
    std::function<std::expected<llm_gateway::ChatCompletionReply, llm_gateway::LlmGatewayError>(
        const llm_gateway::ChatCompletionRequest&)>
        complete;
};
// The settings' model through the gateway.
RerankModelClient settings_rerank_model_client();

// Whether an endpoint is on this machine or the lawyer's own network: it
// names 127.0.0.1 or localhost, or its host ends in ".local" or ".ts.net",
// or is a private or loopback address.
bool rerank_endpoint_is_local(std::string_view endpoint);
// How the rerank may reach the configured model: a local endpoint or a
// credential for direct calls makes it usable (none), a sign-in alone gives
// subscription, anything else no_model.
std::optional<ResearchRerankOutcome> rerank_model_refusal(bool local_endpoint, llm_gateway::DirectCredentialKind kind);

struct RerankSettings {
    std::chrono::milliseconds call_limit{15'000};
    std::chrono::seconds pause_length{1800};
    std::uint32_t strikes = 2;
    RerankModelClient client;
    std::shared_ptr<RerankPauseState> pause;
    std::function<RerankClock::time_point()> now = [] { return RerankClock::now(); };
};

// The managed state the research start takes its ordering from.
struct ResearchRerank {
    RerankModelClient client;
    std::shared_ptr<RerankPauseState> pause = std::make_shared<RerankPauseState>();
};

struct RerankCandidate {
    std::string law_name, article_number, article_suffix, validity_code, validity_label, article_text;
    std::optional<std::string> effective_date;
};
struct RerankContext {
    std::string question;
    std::optional<std::string> stance, region, time_point;
    std::vector<std::string> search_terms;
};

// The user text for the first `count` candidates.
std::string compose_rerank_request(const RerankContext& context, const std::vector<RerankCandidate>& candidates,
                                   std::size_t count);

struct RerankParse {
    std::vector<std::size_t> order;
    std::size_t listed = 0;
    ResearchRerankOutcome outcome = ResearchRerankOutcome::invalid_output;
};
RerankParse parse_rerank_order(const llm_gateway::ChatCompletionReply& reply, std::size_t count);

std::string rerank_model_key(const llm_gateway::LlmProviderProfile& profile);
bool rerank_paused(RerankPauseState& state, const std::string& key, RerankClock::time_point now);
void record_rerank_outcome(RerankPauseState& state, ResearchRerankOutcome outcome, const std::string& key,
                           const RerankSettings& settings, RerankClock::time_point now);

struct RerankResult {
    std::vector<std::size_t> order;
    std::size_t moved = 0;
    ResearchRerankOutcome outcome = ResearchRerankOutcome::not_needed;
};
// Never fails; writes one "[research-rerank]" line.
RerankResult rerank_research_candidates(const RerankSettings& settings, const RerankContext& context,
                                        const std::vector<RerankCandidate>& clues, std::size_t pinned);

}  // namespace qm::legal_research
