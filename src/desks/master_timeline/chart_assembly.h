// The drawing step of a run: its extracted items, title and emphasis turned
// into one timeline chart map (spans when every item is a plain
// period, numbered points otherwise), checked against the run's sentences
// (quotes, order, what the cards leave out and event sentences no card
// cites) with the findings under `review`, and handed to the chart
// dispatcher. Only `assembledMap` of the run is ever changed here.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/charts/charts.h"
#include "desks/master_timeline/run_state.h"
#include "documents/timeline_chart/dispatch.h"

namespace qm::master_timeline {

// Trimmed, every "-" made "/".
std::string normalize_item_date(std::string_view text);
// The sentence of the item's first source id, or empty.
std::string item_quote(const RunState& run, const Json& item);
// Only with a model's or the lawyer's choice, on the items of that id.
bool item_is_emphasised(const RunState& run, const Json& item);

// One record per item (what its head leaves out of its sources), or the
// refusal of an item whose comparison would be too costly. `raw_by_id`,
// when given, holds the items' raw time expressions by id text.
std::expected<std::vector<charts::OmissionRecord>, std::string> build_item_omission_records(
    const std::vector<Json>& items, const std::vector<std::string>& sentences,
    const std::map<std::string, std::string>* raw_by_id);

// (event id, first 28 characters of the quote) of every event whose quote
// the sentences do not hold, white space not counted.
std::vector<std::pair<Json, std::string>> find_unverified_quotes(const std::vector<std::string>& sentences,
                                                                  const Json& events);

std::expected<Json, std::string> assemble_chart_spec(const RunState& run);
// Assembles, checks and renders; stores the map as the run's
// `assembledMap` whenever the dispatcher answered.
std::expected<timeline_chart::TimelineChartRender, std::string> render_assembled_chart(RunState& run);

}  // namespace qm::master_timeline
