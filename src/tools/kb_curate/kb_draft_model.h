// The one model call of the knowledge base's AI drafts: the lawyer's
// material-processing model, a system prompt from the prompt store and one
// user message, a JSON object asked for, thinking turned down. Also the
// model's display label (the card prefill shows it too), the JSON object of
// an answer, and how a draft failure becomes a command's error text.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/v5_settings.h"

namespace qm::kb_curate {

// The drafts send the model at most this many characters of a body.
inline constexpr std::size_t kDraftBodyChars = 12'000;

struct DraftModelAnswer {
    std::string text, label;
};
// `code` is model_not_ready or model_error for the call; the drafts add
// their own codes without a message.
struct DraftFailure {
    std::string code;
    std::optional<std::string> message;
};

// How the program reaches the model; composed at start-up. The run
// settings come from the settings document by the program's own rule.
struct KbDraftModelSetup {
    std::function<settings::Settings(const settings::V5Settings&)> run_settings;
    // Null: the lawyer's credential must be ready and the gateway is called.
    std::function<std::expected<void, std::string>(const llm_gateway::LlmProviderProfile&)> credential;
    std::function<std::expected<llm_gateway::ChatCompletionReply, llm_gateway::LlmGatewayError>(
        const llm_gateway::ChatCompletionRequest&)>
        complete;
};

std::string draft_model_label(const settings::Settings& run_settings);
// The label for the settings on disk; none when they cannot be read.
std::optional<std::string> configured_draft_model_label(const KbDraftModelSetup* setup);

std::expected<DraftModelAnswer, DraftFailure> draft_model_call(const KbDraftModelSetup* setup,
                                                               std::string_view system_prompt,
                                                               std::string_view user_message);

// From the first "{" to the last "}", or none.
std::optional<std::string_view> extract_json_object_span(std::string_view answer);
// The code, or the code, U+001F and the message.
std::string draft_failure_text(const DraftFailure& failure);

}  // namespace qm::kb_curate
