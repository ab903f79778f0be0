// The hearing slow line's agent runs: the four kinds' prompts and inputs,
// the material-read gate, the answer formats of the three live kinds and
// their limits, the prep pack's one compaction run, and the runner the
// worker hands each claimed job to.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/tool_results.h"
#include "foundation/core/json.h"
#include "desks/hearing/records.h"
#include "desks/hearing/slow_line_worker.h"
#include "assembly/run_contract/assembly.h"

namespace qm::hearing {

inline constexpr std::string_view kSlowLineTools[] = {"list_case_docs", "read_case_doc", "find_in_document",
                                                      "read_case_material_catalog"};

std::string evidence_qa_system_prompt();
std::string rebuttal_system_prompt();
std::string debate_card_system_prompt();
std::string prep_pack_system_prompt(bool has_review, bool has_edits);
std::string prep_pack_compaction_prompt(bool has_review, bool has_edits);

// "第{seq}条 【{label}】{text}\n" for the last `count` turns, each text
// trimmed and cut to `max_chars`; "（本场还没有发言）\n" when none.
std::string render_recent_turns(const std::vector<HearingTurnView>& turns, std::size_t count, std::size_t max_chars);

// Verified material reads: successful `read_case_doc` / `find_in_document`
// calls whose result is not a refused document id and carries a citation
// with a document link and a positive host read ordinal.
std::size_t count_material_reads(const std::vector<agent_run::RunToolResult>& calls);

// The content of the first fenced block, or the whole text, trimmed.
std::string fenced_block_text(std::string_view text);
// The first "{" with everything up to its matching "}".
std::optional<std::string> first_balanced_json_object(std::string_view text);

struct EvidenceQaModelOutput {
    std::string answer;
    std::vector<std::string> sources;
    std::string confidence;  // "high", "medium" or "low"
};
struct RebuttalItem {
    std::string point_id, rebuttal;
    std::vector<std::string> sources;
};
struct DebateIssue {
    std::string issue;
    std::vector<std::string> points;
};
struct DebateCardModelOutput {
    std::vector<DebateIssue> issues;
    std::string closing;
};

// None unless the text holds exactly the kind's object (whole, in the first
// fence, or as the first balanced object of that).
std::optional<EvidenceQaModelOutput> parse_evidence_qa_answer(std::string_view text);
std::optional<std::vector<RebuttalItem>> parse_rebuttal_answer(std::string_view text);
std::optional<DebateCardModelOutput> parse_debate_card_answer(std::string_view text);

// The first failing limit's code, or none.
std::optional<std::string> check_evidence_qa_answer(const EvidenceQaModelOutput& a);
std::optional<std::string> check_rebuttal_answer(const std::vector<RebuttalItem>& items);
std::optional<std::string> check_debate_card_answer(const DebateCardModelOutput& a);

// The runner over the program's run context.
HearingSlowJobRunner runtime_hearing_slow_job_runner(std::shared_ptr<const db::V5Database> database,
                                                     std::shared_ptr<const run_contract::AssemblyContext> context);

}  // namespace qm::hearing
