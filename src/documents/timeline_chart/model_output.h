// The checks a language model's answer must pass before the timeline
// pipeline accepts it: the time fields of extracted items against their
// sentence, the items' source sentences and wording, and the division of
// the sentences into parts. Each returns every fault, in sentences
// addressed to the model, with what failed so that exactly that is redone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"

namespace qm::timeline_chart {

struct TimeEntryCheck {
    std::vector<std::string> errors;
    std::vector<std::int64_t> bad_sentences;  // ascending, each once
};
// Entries carry `i` (their sentence), certainty, raw, kind, date, from, to, anchor.
TimeEntryCheck check_time_entries(const std::vector<std::string>& sentences, const core::Json& entries);

struct ValueCheck {
    std::vector<std::string> errors;
    core::Json bad = core::Json::array();  // ids of what failed, each once; null for the coverage fault
};
ValueCheck check_item_sources(const core::Json& items, const std::vector<std::string>& sentences);
// Each item's head (with its speaker, "（attrib）head") within `head_capacity`
// characters and its `attrib` within 5; the title within `title_capacity`
// when both are given. `bad` holds the ids of the items at fault; a long
// title marks none.
ValueCheck check_item_capacity(const core::Json& items, std::size_t head_capacity,
                               std::optional<std::size_t> title_capacity, const std::optional<std::string>& title);
// `blocks` maps a block name to [start, end) of sentence numbers.
ValueCheck check_parts(const std::vector<std::string>& sentences, const core::Json& parts, std::size_t max_parts,
                       const core::Json* blocks, const std::vector<std::int64_t>* fact_sentences);

// The name of the block that holds sentence n, else "其他".
std::string block_of_sentence(const core::Json& blocks, std::int64_t n);

}  // namespace qm::timeline_chart
