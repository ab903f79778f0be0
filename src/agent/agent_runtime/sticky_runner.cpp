#include "agent/agent_runtime/sticky_runner.h"

#include "agent/agent_runtime/direct_chat.h"
#include "agent/agent_runtime/launch.h"

namespace qm::agent_runtime {

namespace {

sticky_notes::PiPromptFailureKind kind_of(AgentLlmError::Kind kind) {
    using F = sticky_notes::PiPromptFailureKind;
    switch (kind) {
        case AgentLlmError::Kind::RuntimeUnavailable: return F::runtime_unavailable;
        case AgentLlmError::Kind::Unreachable: return F::network_failed;
        case AgentLlmError::Kind::ProviderRejected: return F::provider_rejected;
        case AgentLlmError::Kind::StreamParse: return F::decode_failed;
        case AgentLlmError::Kind::Incomplete: return F::incomplete;
        case AgentLlmError::Kind::Cancelled: return F::cancelled;
    }
    return F::runtime_unavailable;
}

class StickyNoteRunner final : public sticky_notes::PiOneShotRunner {
public:
    std::expected<std::string, sticky_notes::PiPromptFailure> run_pi_one_shot_prompt(
        const sticky_notes::PiOneShotRequest& request) override {
        PiLaunchInput input;
        input.settings = request.settings;
        input.custom_endpoint = request.settings.custom_llm_endpoint.value_or("");
        PiDirectRequest prompt;
        prompt.system_prompt = request.system_prompt;
        prompt.user_message = request.user_text;
        prompt.temperature = request.temperature;
        prompt.max_tokens = request.max_output_tokens;
        auto outcome = run_pi_one_shot(input, std::move(prompt));
        if (!outcome) {
            const auto& e = outcome.error();
            return std::unexpected(
                sticky_notes::PiPromptFailure{kind_of(e.kind), e.launch_refused ? e.message : e.text()});
        }
        return std::move(outcome->content);
    }
};

}  // namespace

std::shared_ptr<sticky_notes::PiOneShotRunner> make_sticky_note_runner() { return std::make_shared<StickyNoteRunner>(); }

}  // namespace qm::agent_runtime
