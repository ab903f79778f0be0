// The classification stage of a run: every sentence judged an event or not
// (only the candidates go to the model, in batches or in one conversation)
// and the event sentences cut into at most eight named parts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desks/master_timeline/batches.h"
#include "desks/master_timeline/run_state.h"
#include "desks/master_timeline/session.h"

namespace qm::master_timeline {

using SentenceRange = std::pair<std::int64_t, std::int64_t>;  // [start, end)

// The prompts of the one conversation that judges and cuts a whole run.
std::pair<std::string, std::string> classify_session_prompt(const RunState& run);

std::vector<SentenceRange> split_by_origin(const RunState& run, std::int64_t start, std::int64_t end);
std::vector<SentenceRange> event_blocks(const RunState& run);
std::expected<std::vector<std::vector<std::int64_t>>, std::string> plan_classify_batches(
    const std::vector<std::string>& sentences, const std::vector<SentenceRange>& blocks,
    const std::vector<bool>& candidates, std::uint64_t input_budget, std::uint64_t output_budget);

std::optional<std::string> check_batch_verdicts(const Json& verdicts, const std::vector<std::int64_t>& batch);
struct VerdictCheck {
    std::vector<std::string> messages;
    std::vector<std::int64_t> redo;  // ascending, each once
};
VerdictCheck check_all_verdicts(const std::vector<Json>& verdicts, std::size_t sentence_count);
std::set<std::int64_t> collect_event_ids(const std::vector<Json>& verdicts);

bool fits_single_session(std::string_view system_text, std::string_view user_text, std::size_t candidate_count,
                         std::size_t sentence_count, std::uint64_t input_budget, std::uint64_t output_budget);
bool every_block_has_candidate(const RunState& run, const std::vector<bool>& candidates);

struct PartitionUnits {
    std::vector<SentenceRange> units;
    bool compact = false;
};
std::expected<PartitionUnits, std::string> fit_partition_blocks(const RunState& run,
                                                                const std::vector<SentenceRange>& blocks,
                                                                std::uint64_t input_budget,
                                                                std::uint64_t output_budget);
Json block_summary(const SentenceRange& unit, std::size_t number, const std::set<std::int64_t>& events,
                   const RunState& run, bool compact);
// The sentence-level parts of an answer that names event units.
std::expected<std::vector<Json>, std::string> check_partition_answer(const RunState& run,
                                                                    const std::vector<SentenceRange>& units,
                                                                    const std::vector<std::size_t>& event_units,
                                                                    const Json& parts);

// How a submitted answer went: taken, sent back with `text`, the run failed
// with `text`, or the run had left the stage (nothing written).
struct AnswerOutcome {
    enum class Kind { accepted, rejected, failed, stopped } kind = Kind::accepted;
    std::string text;
};
// Both reload the run under its lock and apply only while it still waits
// for classification, so a cancel made during a conversation stands.
std::expected<AnswerOutcome, std::string> apply_verdicts_answer(const std::filesystem::path& base,
                                                               std::string_view run_id, const std::vector<Json>& verdicts,
                                                               std::uint32_t retry_limit);
std::expected<AnswerOutcome, std::string> apply_parts_answer(const std::filesystem::path& base,
                                                            std::string_view run_id, const Json& parts,
                                                            std::uint32_t retry_limit);

// The batched road: true when it ran (finished, or the run left the
// stage); false when the whole run fits one conversation.
std::expected<bool, std::string> run_classify_stage(const std::filesystem::path& base, std::string_view run_id,
                                                   const TimelineModelRoad& road, std::uint32_t retry_limit);
// The whole stage: gate, batched road, else one conversation at a time.
std::expected<void, std::string> run_classification(const std::filesystem::path& base, std::string_view run_id,
                                                    const TimelineModelRoad& road, std::uint32_t retry_limit);

}  // namespace qm::master_timeline
