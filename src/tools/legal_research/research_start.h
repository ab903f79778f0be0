// The research start: the lawyer's question, framing and chosen articles
// and knowledge-base entries become the first message of a research
// conversation. Each article is confirmed against the law source, the
// entries are read, a model orders the articles the lawyer did not take
// down, and the message is composed. Nothing is stored, no run started.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/reader.h"
#include "law/law_source/source.h"
#include "tools/legal_research/rerank.h"
#include "tools/legal_research/start_message.h"

namespace qm::legal_research {

struct ResearchStartInput {
    std::string question;
    std::optional<std::string> stance, region, time_point;
    std::vector<law_db::LawArticleIdentityInput> law_candidates, law_excerpted;
    std::vector<std::string> kb_candidates, search_terms, kb_excerpted;
    ResearchFlow flow = ResearchFlow::quick;
};
// The `input` argument; a failure is the reason to quote.
std::expected<ResearchStartInput, std::string> decode_research_start_input(const core::Json& input);

struct ResearchStartInputs {
    // The chosen law source, opened only when articles were chosen.
    std::function<law_source::LawSourceOpen()> open;
    bool has_law_library = false;
    std::optional<std::filesystem::path> kb_root;
    RerankSettings rerank;
};

inline constexpr std::size_t kLawCluesKept = 30;
inline constexpr std::size_t kKbItemsKept = 8;

// {message, dropped, rerank}, or "code: 中文" of a refused input.
std::expected<core::Json, std::string> compose_research_start(const ResearchStartInputs& inputs,
                                                              const ResearchStartInput& input);

}  // namespace qm::legal_research
