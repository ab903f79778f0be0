// The extraction stage of a run: the event sentences of the picked parts
// turned into chart items (a head copied out of its sources, its time,
// kind and certainty) and the chart title, in one conversation or in
// batches whose items are merged into one chart of at most 64 items.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desks/master_timeline/classify.h"

namespace qm::master_timeline {

inline constexpr std::size_t kMaxChartItems = 64;

std::pair<std::string, std::string> extract_session_prompt(const RunState& run);
// Per sentence: itself and the neighbours of the same block, source and
// picked part.
std::vector<std::vector<std::int64_t>> sentence_contexts(const RunState& run);
// 0: one conversation; 1: batches; 2: too many events for batches.
int extract_fit(std::uint64_t needed_input, std::size_t event_count, std::uint64_t context_window,
                std::uint64_t max_output);
std::expected<std::vector<std::vector<std::int64_t>>, std::string> plan_extract_batches(
    const std::vector<std::int64_t>& events, const std::vector<std::vector<std::int64_t>>& contexts,
    const RunState& run, std::uint64_t context_window, std::uint64_t max_output);

std::vector<std::string> check_item_dates(const Json& items);
std::vector<std::string> check_batch_items(const RunState& run, const Json& items,
                                           const std::optional<std::string>& title,
                                           const std::vector<std::int64_t>& batch_events);
// The items of every batch in batch order, numbered "1", "2", …; refused
// when there is none or more than a chart holds.
std::expected<std::vector<Json>, std::string> merge_batch_items(const std::vector<std::optional<Json>>& slots);

std::expected<AnswerOutcome, std::string> apply_items_answer(const std::filesystem::path& base,
                                                            std::string_view run_id, const std::vector<Json>& items,
                                                            const std::optional<std::string>& title,
                                                            std::uint32_t retry_limit);
std::expected<void, std::string> back_to_part_selection(const std::filesystem::path& base, std::string_view run_id);

std::expected<void, std::string> run_extraction(const std::filesystem::path& base, std::string_view run_id,
                                                const TimelineModelRoad& road, std::uint32_t retry_limit);

}  // namespace qm::master_timeline
