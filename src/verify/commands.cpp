/*
 * Registers the async commands that check provider keys, list the models of an OpenAI-compatible
 * endpoint and report the DeepSeek web credential status. Each handler takes what it needs from
 * the call, passes it to a function that does the work and wraps the outcome as a JSON answer.
 */
#include "verify/commands.h"

#include <nlohmann/json.hpp>

#include "agent_tools/web_service.h"
#include "credentials/credential_broker.h"
#include "verify/provider_keys.h"

namespace qm::verify {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The result points into `text`, so the optional must outlive it; the handlers keep theirs in a
// local until the call is done. A present but empty string stays present.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

void register_verify_commands(commands::CommandTable& table) {
    table.add_async("verify_deepseek_key", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("apiKey"));
        const auto endpoint = QM_TRY(call.opt_arg<std::string>("endpoint"));
        return CommandAnswer(key_verify_result_json(verify_deepseek_key(key, view(endpoint))));
    });
    table.add_async("verify_minimax_key", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("apiKey"));
        const auto endpoint = QM_TRY(call.opt_arg<std::string>("endpoint"));
        return CommandAnswer(key_verify_result_json(verify_minimax_key(key, view(endpoint))));
    });
    table.add_async("verify_openai_compat_key", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("apiKey"));
        const auto endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        const auto model = QM_TRY(call.arg<std::string>("model"));
        return CommandAnswer(key_verify_result_json(verify_openai_compat_key(key, endpoint, model)));
    });
    table.add_async("list_openai_compat_models", [](CommandCall& call) -> CommandAnswer {
        const auto endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        const auto key = QM_TRY(call.opt_arg<std::string>("apiKey"));
        // Here the endpoint is required and the key optional, the reverse of the DeepSeek and
        // MiniMax checks.
        auto ids = list_openai_compat_models(endpoint, view(key));
        // A failed listing fails the command with its error text, whereas the key checks put their
        // result into the JSON answer.
        if (!ids) return CommandAnswer::failure(std::move(ids.error()));
        return CommandAnswer(nlohmann::ordered_json(*ids));
    });
    table.add_async("load_v5_deepseek_web_credential_status", [](CommandCall& call) -> CommandAnswer {
        // Without a registered broker, the status function is given a null pointer and still
        // produces the answer.
        auto broker = call.state<credentials::CredentialBroker>("broker");
        return CommandAnswer(
            nlohmann::ordered_json(agent_tools::deepseek_web_credential_status(broker ? *broker : nullptr)));
    });
}

}  // namespace qm::verify
