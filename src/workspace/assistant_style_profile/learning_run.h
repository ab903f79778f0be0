// One learning run: the claimed job's evidence re-read and checked against
// its recorded hashes, one request to the fixed learning model, a strict
// reading of its answer, statements that name a party or a case dropped,
// and a merge that never touches a dimension the lawyer wrote.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/assistant_style_profile/learning_trigger.h"
#include "foundation/base/paths.h"
#include "foundation/db/pool.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::assistant_style_profile {

struct ClaimedStyleProfileJob {
    std::string id, data_space_id, input_signature;
    std::vector<StyleEvidenceRef> evidence;
    int64_t document_count = 0, adoption_count = 0;
    uint32_t attempt = 1;
    StyleLearningTrigger trigger = StyleLearningTrigger::saved_documents;
};

enum class StyleLearningOutcome { Learned, CredentialUnavailable };
struct StyleLearningFailure {
    std::string code, message;
};
using StyleLearningResult = std::expected<StyleLearningOutcome, StyleLearningFailure>;

// The fixed learning model: whether its credential is ready, and one
// completion. The program's is DeepSeek through the gateway.
struct StyleLearningModel {
    std::function<bool(const llm_gateway::LlmProviderProfile&)> ready;
    std::function<std::expected<llm_gateway::ChatCompletionReply, llm_gateway::LlmGatewayError>(
        const llm_gateway::ChatCompletionRequest&)>
        complete;
};
StyleLearningModel gateway_style_learning_model();

struct LearnedStyleDimension {
    std::string dimension;
    std::optional<std::string> value, statement;
};

std::expected<std::vector<LearnedStyleDimension>, std::string> parse_learned_style_response(std::string_view answer);
bool statement_mentions_case_fact(std::string_view statement, const std::set<std::string>& terms);
// Removes the statements that mention a case fact; the keys concerned, in order.
std::vector<std::string> drop_fact_statements(std::vector<LearnedStyleDimension>& dimensions,
                                              const std::set<std::string>& terms);
// The body as sent: whole up to 6,000 characters, else its first 4,000 and
// last 2,000 around a marker.
std::string style_evidence_body(std::string_view body);

StyleLearningResult run_style_learning(db::Pool& pool, const base::V5Paths& paths, const ClaimedStyleProfileJob& job,
                                       const StyleLearningModel& model);

}  // namespace qm::assistant_style_profile
