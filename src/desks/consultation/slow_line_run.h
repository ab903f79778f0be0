// The pieces of the slow line's agent run that do not need the runtime:
// the tools it may use and those whose results count as evidence, its
// constitution, the input block it sends, the output budget, and the
// reading of the agent's final answer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desks/consultation/slow_line.h"

namespace qm::consultation {

inline constexpr std::array<std::string_view, 8> kSlowLineToolAllowlist = {
    "search_local_kb", "read_kb_file",       "get_local_kb_guide",    "search_laws",
    "get_law_article", "search_regulations", "get_regulation_detail", "verify_legal_citations"};
inline constexpr std::array<std::string_view, 7> kSlowLineEvidenceTools = {
    "search_local_kb",    "read_kb_file",          "search_laws",           "get_law_article",
    "search_regulations", "get_regulation_detail", "verify_legal_citations"};

inline constexpr std::string_view kSlowLineConversationTitle = "接谈慢线检索";
inline constexpr std::string_view kSlowLineRunTitle = "接谈慢线：核定案由并检索法条";
inline constexpr std::string_view kSlowLineCompletionNote = "接谈慢线已返回结构化补丁";
std::string_view slow_line_constitution();

// The agent's message: the profile's background and seven state fields with
// the trigger, compact with sorted keys.
std::string slow_line_input_block(const ConsultationDetail& detail, ConsultationSlowLineTrigger trigger);

// Half the context window, bounded by the model's own limit when known.
std::uint32_t slow_line_max_output_tokens(std::uint64_t context_window, std::optional<std::uint64_t> output_limit);

struct SlowLineModelPatch {
    std::string verified_cause_of_action;
    Json statutes;
    std::optional<std::string> claim_amount, opposing_party;
};
// The final answer (think section and code fence dropped) as exactly the
// four-key object; none otherwise.
std::optional<SlowLineModelPatch> parse_slow_line_patch(std::string_view answer);

struct SlowLineToolCall {
    std::string tool;
    bool verified = false;  // completed, and not flagged unavailable, unresolved or awaiting credits
};
std::uint32_t count_governed_evidence(const std::vector<SlowLineToolCall>& calls);

}  // namespace qm::consultation
