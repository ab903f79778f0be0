// How long the model may make each card text and the chart title: measured
// on a trial chart with one card per event sentence, by the longest card
// text the drawings still lay out the same way, and the title capacity of
// that chart. Measured once per run, before the items are asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desks/master_timeline/run_state.h"

namespace qm::master_timeline {

inline constexpr std::int32_t kFallbackHeadCapacity = 40;
inline constexpr std::int32_t kFallbackTitleCapacity = 18;

// The trial card of sentence `sentence_id`: the whole sentence, no time.
std::optional<Json> skeleton_event(const RunState& run, std::int64_t sentence_id);
// (head capacity, the trial answer at one character).
std::pair<std::int32_t, std::optional<std::string>> max_head_capacity(const Json& spec);
// (head capacity, title capacity); never fails: (40, 18) when nothing can
// be measured.
std::pair<std::int32_t, std::int32_t> measure_item_capacity(const RunState& run);

// The sentences the verdicts judge events, in verdict order.
std::vector<std::int64_t> event_ids_from_verdicts(const std::vector<Json>& verdicts);

}  // namespace qm::master_timeline
