// The run loop of one agent run: it starts one agent runtime process for a
// run request, writes the start frame and the credential, reads the
// runtime's lines until the run settles, answers the runtime's host tool
// calls, delegations, compactions and credential write-backs, enforces the
// liveness windows and the guards, and ends with an outcome or an error.
//
// The loop owns nothing outside the run: the process comes from a starter,
// tools from a dispatcher, the vault, the store and the trace from small
// interfaces the caller passes in.
//
// This header holds the loop's error; the rest sits in one header per
// concern beside it:
//   failure_texts.h     failure categories and the texts of a failed run
//   tool_results.h      a finished host tool call and the final reply's checks
//   ask_user_cards.h    the questions of an ask-user call
//   tool_arguments.h    a reply's citations, tool arguments, labels and frames
//   guards.h            the guards, their fuses and the web sources' stops
//   liveness.h          the liveness windows of a run
//   steering.h          the steering of a case-overview run
//   runtime_process.h   the runtime process as the loop drives it
//   host_tool_calls.h   the host tools, their dispatcher and the chat hooks
//   trace.h             the run's trace
//   credential_vault.h  the run's credential and its vault
//   store_ports.h       committing compactions and authorizing delegations
//   events.h            the events a run sends its caller
//   controls.h          the caller's controls of a running loop
//   run_loop.h          the run request, its outcome and the loop itself
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "models/agent_protocol/agent_protocol.h"
#include "foundation/core/json.h"

namespace qm::agent_run {

using core::Json;
namespace ap = agent_protocol;

struct AgentLlmError {
    enum class Kind { RuntimeUnavailable, Unreachable, ProviderRejected, StreamParse, Incomplete, Cancelled };
    Kind kind = Kind::RuntimeUnavailable;
    std::string message;  // all but ProviderRejected's code
    std::string code;     // ProviderRejected
    std::uint16_t status = 0;
    bool retryable = false;
    bool user_pause = false;  // Incomplete: the runtime took the user's pause
    // Incomplete: the runtime process ended with an exit code before the run
    // did ("Pi Sidecar 在…意外退出（exit code N）").
    bool runtime_exited = false;

    static AgentLlmError of(Kind kind, std::string m) {
        AgentLlmError e;
        e.kind = kind;
        e.message = std::move(m);
        return e;
    }
    static AgentLlmError runtime_unavailable(std::string m) { return of(Kind::RuntimeUnavailable, std::move(m)); }
    static AgentLlmError unreachable(std::string m) { return of(Kind::Unreachable, std::move(m)); }
    static AgentLlmError stream_parse(std::string m) { return of(Kind::StreamParse, std::move(m)); }
    static AgentLlmError incomplete(std::string m) { return of(Kind::Incomplete, std::move(m)); }
    static AgentLlmError cancelled() { return of(Kind::Cancelled, {}); }
    // "回答未完成:用户暂停".
    static AgentLlmError paused() {
        AgentLlmError e = incomplete("用户暂停");
        e.user_pause = true;
        return e;
    }
    static AgentLlmError runtime_exit(std::string m) {
        AgentLlmError e = incomplete(std::move(m));
        e.runtime_exited = true;
        return e;
    }
    static AgentLlmError provider_rejected(std::string code, std::string message, std::uint16_t status,
                                           bool retryable) {
        return {Kind::ProviderRejected, std::move(message), std::move(code), status, retryable};
    }
    // "Agent Runtime 不可用:…", "LLM 不可达:…", "LLM Provider 拒绝 HTTP …",
    // "LLM 流式响应解析失败:…", "回答未完成:…", "用户取消".
    std::string text() const;
};

}  // namespace qm::agent_run
