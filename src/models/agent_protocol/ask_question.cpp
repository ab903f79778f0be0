/*
 * Decodes stored question lists and encodes single questions, both driven by the JsonRecord field
 * tables declared in the header.
 */
#include "models/agent_protocol/ask_question.h"

namespace qm::agent_protocol {

std::expected<std::vector<AskQuestion>, core::JsonError> decode_ask_questions(std::string_view text) {
    return core::decode_json_text<std::vector<AskQuestion>>(text);
}

core::Json ask_question_to_json(const AskQuestion& question) { return core::encode_json(question); }

}  // namespace qm::agent_protocol
