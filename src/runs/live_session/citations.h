// The turn record: the citations a turn keeps with its answer, read from
// the citation block that ends the answer and checked against what the
// run's reads returned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/citation_quotes.h"
#include "foundation/db/database.h"
#include "agent/run_control/run_control.h"

namespace qm::live_session {

struct AssistantTurnCitation {
    std::string source_title, quote;
    std::optional<std::string> source_item_id;
    std::string citation_kind;  // "law" or "document"
};
struct AssistantTurnRecord {
    std::optional<std::uint64_t> input_tokens, output_tokens, elapsed_ms;
    std::vector<AssistantTurnCitation> citations;
    std::optional<std::string> model_id;
};
// One entry of the citation block that ends an answer.
struct AnswerCitation {
    std::string kind, title;  // kind "law" or "doc"
    std::optional<std::string> quote;
    bool verified = false;
    std::optional<std::string> match_mode;
};
// The names a workspace attachment or (with a case) a material of the case
// is known under: trimmed, at most 500 characters each, duplicates kept.
std::expected<std::vector<std::string>, std::string> load_reference_display_names(
    const db::V5Database& database, std::string_view reference_id, std::string_view data_space_id,
    const std::optional<std::string>& case_id);
// The entries of the citation block that ends an answer, in block order;
// the quote of a cited document is checked against what the run's reads
// returned of it and, for a read document in the run's citation scope (the
// texts its checks may read, by document id), against that document's whole
// text.
std::vector<AnswerCitation> answer_citations_of(std::string_view answer,
                                               const std::vector<run_control::ToolExecutionRecord>& executions,
                                               const std::vector<agent_protocol::SourceDocument>& scope = {});
// A law entry's citation: the article text a law tool of the run returned
// when exactly one law read in the run matches the title and the returned
// texts agree; else the answer's quote, else a fixed sentence.
AssistantTurnCitation resolve_law_citation(std::string_view title, const AnswerCitation& entry,
                                           const std::vector<run_control::ToolExecutionRecord>& executions);
// The article texts of the successful law results that carry a citation
// receipt, for the law items that match the title; none when the gate is
// closed.
std::vector<std::string> collect_law_evidence_excerpts(std::string_view title,
                                                       const std::vector<run_control::ToolExecutionRecord>& executions,
                                                       bool gate_open);
// The turn's citations: the answer's entries checked against the reads of
// the run, then every document the run read.
std::expected<std::vector<AssistantTurnCitation>, std::string> assemble_turn_citations(
    const db::V5Database& database, const std::vector<AnswerCitation>& answer,
    const std::vector<run_control::ToolExecutionRecord>& executions, std::string_view answer_text,
    std::string_view data_space_id, std::string_view session_id);

}  // namespace qm::live_session
