/*
 * Runs one element fill as a one-shot direct chat and turns its outcome into the gateway's answer
 * or error. The factory hands out a runner that keeps the optional credential broker for all its
 * fills. Each fill builds a launch input from the request's settings, sends the two prompts
 * through run_pi_one_shot, and returns the answer text. A failure passes through fill_error, which
 * sorts it into the kinds the gateway knows.
 */
#include "agent/agent_runtime/element_fill_runner.h"

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/failure_texts.h"
#include "agent/agent_runtime/direct_chat.h"
#include "agent/agent_runtime/failure_texts.h"
#include "agent/agent_runtime/launch.h"
#include "foundation/base/redaction.h"

namespace qm::agent_runtime {

namespace {

using Fill = llm_gateway::ElementLlmError;

// A failed run in the fill's kinds: an incomplete answer keeps its text, a
// provider's refusal its status, everything else is an unreachable model.
Fill fill_error(const AgentLlmError& e) {
    // Tested before the kind: a refused launch arrives as RuntimeUnavailable, and text() would put
    // that kind's prefix before a message that is already complete.
    if (e.launch_refused) return Fill{Fill::Kind::Unreachable, e.message};
    switch (e.kind) {
        case AgentLlmError::Kind::Incomplete: return Fill{Fill::Kind::Incomplete, base::sanitize_log_message(e.message)};
        case AgentLlmError::Kind::ProviderRejected: {
            // The structured status wins; without one the message is searched for an HTTP status,
            // and 0 stands for none found.
            const std::uint16_t status =
                e.rejection ? e.rejection->status : find_http_error_status(e.message).value_or(0);
            const std::string code = e.rejection ? e.rejection->code : std::string();
            const bool retryable = e.rejection && e.rejection->retryable;
            return Fill{Fill::Kind::ErrorStatus,
                        agent_run::agent_llm_error_user_message(
                            agent_run::AgentLlmError::provider_rejected(code, e.message, status, retryable)),
                        status};
        }
        default: return Fill{Fill::Kind::Unreachable, e.text()};
    }
}

class ElementFillRunner final : public llm_gateway::ElementFillRuntime {
public:
    explicit ElementFillRunner(std::optional<credentials::CredentialBroker> broker) : broker_(std::move(broker)) {}

    std::expected<std::string, Fill> run_element_fill(const llm_gateway::ElementFillRunRequest& request) override {
        PiLaunchInput input;
        input.settings = request.settings;
        input.custom_endpoint = request.settings.custom_llm_endpoint.value_or("");
        // Copied, not moved, so the runner can serve further fills.
        input.broker = broker_;
        PiDirectRequest prompt;
        prompt.system_prompt = request.system_prompt;
        prompt.user_message = request.user_prompt;
        prompt.max_tokens = request.max_tokens;
        prompt.cancel = request.cancel;
        auto outcome = run_pi_one_shot(input, std::move(prompt));
        if (!outcome) return std::unexpected(fill_error(outcome.error()));
        return std::move(outcome->content);
    }

private:
    std::optional<credentials::CredentialBroker> broker_;
};

}  // namespace

std::shared_ptr<llm_gateway::ElementFillRuntime> make_element_fill_runtime(
    std::optional<credentials::CredentialBroker> broker) {
    return std::make_shared<ElementFillRunner>(std::move(broker));
}

}  // namespace qm::agent_runtime
