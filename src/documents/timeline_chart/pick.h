// What the timeline pipeline shows the lawyer to choose from: the dates
// written in a sentence, a summary of each material (its sentences and date
// range), the description of the parts of a timeline, and the chart styles.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/core/json.h"

namespace qm::timeline_chart {

using Date = std::chrono::year_month_day;

// The dates in a text, ascending; with `with_months` also the first day of
// every month named by year and month alone.
std::vector<Date> extract_dates(std::string_view text, bool with_months);
std::vector<Date> month_dates(std::string_view text);
// (year, month, day) of every "2023年5月6日" in the text, in order.
std::vector<std::tuple<int, int, int>> date_triples(std::string_view text);

struct SourceDocument {
    std::string path;
    std::string text;
};
// One {id, path, name, n_sent, n_dated, span, first, sentences} per document.
core::Json summarize_sources(const std::vector<SourceDocument>& documents);
std::string source_display_name(std::string_view path, const std::vector<std::string>& sentences,
                                std::map<std::string, int>& seen);

// The listing of the parts for the lawyer; `guess_kind` names the chart
// kind of a set of sentences.
using ChartKindGuess = std::function<std::string(const std::vector<std::int64_t>& sids)>;
std::string describe_parts(const core::Json& parts, const std::vector<std::int64_t>& fact_sids,
                           const ChartKindGuess& guess_kind);

// The three chart styles, 松烟风 recommended.
core::Json chart_style_choices();

}  // namespace qm::timeline_chart
