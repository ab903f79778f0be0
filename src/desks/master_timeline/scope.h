// Which sentences of a run lie inside what the lawyer picked (materials and
// time spans), and which carry a time expression at all: only those are
// candidates for the model; every other sentence gets the host's verdict.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desks/master_timeline/run_state.h"

namespace qm::master_timeline {

using Date = std::chrono::year_month_day;

enum class SpanGrain { year, two_year, quarter };
std::string date_span_label(const Date& date, SpanGrain grain);
SpanGrain span_grain(std::string_view label);
bool date_in_span(const Date& date, std::string_view label);

// The one scope test of sentence `j` against a selection object.
std::expected<bool, std::string> sentence_in_scope(const Json& selection, std::int64_t j);
// Event sentences of the picked parts inside the selection, ascending.
std::expected<std::vector<std::int64_t>, std::string> in_scope_event_sentences(const RunState& run,
                                                                              const Json& selection);
std::vector<Json> filter_items_to_selection(const std::vector<Json>& items, const Json& selection);

bool has_time_cue(std::string_view sentence);
std::vector<bool> candidate_mask(const RunState& run);
Json host_verdict(std::int64_t i);
std::vector<Json> merge_host_verdicts(const std::vector<bool>& flags, const std::vector<Json>& model_verdicts);

// The name a material's sentences carry as their origin: the last path
// component when there is one, else the whole path.
std::string material_display_name(std::string_view path);

// A non-negative integer `id` of an offered entry.
std::optional<std::int64_t> entry_id(const Json& entry);

}  // namespace qm::master_timeline
