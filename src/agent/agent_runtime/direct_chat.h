// A direct chat through the runtime (no tools), its error, and one-shot
// prompts over it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/launch.h"
#include "foundation/core/cancel.h"

namespace qm::agent_runtime {

struct DirectChatEvent {
    enum class Kind { ReasoningText, AnswerDelta, RetryNotice };
    Kind kind = Kind::AnswerDelta;
    std::string text;
    std::uint32_t attempt = 0, max_attempts = 0;
};

struct PiDirectRequest {
    std::string run_id, session_id, capability_snapshot_id;
    std::uint64_t run_epoch = 1, session_revision = 0;
    std::string system_prompt, user_message;
    std::vector<agent_protocol::PiDirectHistoryMessage> history;
    double temperature = 0.0;
    std::uint32_t max_tokens = 0;
    std::function<void(const DirectChatEvent&)> on_event;
    core::CancelToken cancel = core::CancelToken::never();
    // The chat's request id; empty: a fresh one.
    std::string request_id;
    // The model object to send as it stands; none: the launch's.
    std::optional<agent_protocol::PiModelRef> model;
    // Hand back an answer cut at the output limit, or an empty one, as the
    // outcome (with its stop reason) instead of failing: for callers that
    // judge such an answer themselves.
    bool keep_unfinished = false;
};

struct PiDirectOutcome {
    std::string content, model_id;
    std::uint64_t input_tokens = 0, output_tokens = 0, reasoning_tokens = 0;
    std::string stop_reason;      // "stop" or "length", as the runtime ended the turn
    bool reasoning_only = false;  // the model thought aloud but gave no answer
};

// "Agent Runtime 不可用:…", "LLM 不可达:…", "LLM 流式响应解析失败:…",
// "回答未完成:…", "用户取消", or a provider's rejection.
struct AgentLlmError {
    enum class Kind { RuntimeUnavailable, Unreachable, StreamParse, Incomplete, Cancelled, ProviderRejected };
    Kind kind = Kind::RuntimeUnavailable;
    std::string message;
    std::optional<agent_protocol::PiProviderRejectionV1> rejection;
    bool launch_refused = false;  // the run never started; `message` is the refusal
    std::string text() const;
};

std::expected<PiDirectOutcome, AgentLlmError> drive_pi_direct_chat(const PiRunLaunch& launch,
                                                                   const PiDirectRequest& request);

// One prompt through the launcher and a direct chat (no tools); a refused
// launch is a RuntimeUnavailable failure carrying the refusal.
std::expected<PiDirectOutcome, AgentLlmError> run_pi_one_shot(const PiLaunchInput& input, PiDirectRequest request);
std::expected<PiDirectOutcome, std::string> run_pi_one_shot_prompt(const PiLaunchInput& input,
                                                                  PiDirectRequest request);

}  // namespace qm::agent_runtime
