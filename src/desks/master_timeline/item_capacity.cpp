/*
 * Builds a trial chart from the run's event sentences and measures on it how long card texts and
 * the title may be. Event ids read from verdicts index the run's sentences; each valid id becomes
 * an undated card, and the resulting spec goes to the chart's capacity functions.
 */
#include "desks/master_timeline/item_capacity.h"

#include "documents/timeline_chart/capacity.h"

namespace qm::master_timeline {

namespace {

constexpr int kLongestHead = 140;

}  // namespace

std::optional<Json> skeleton_event(const RunState& run, std::int64_t sentence_id) {
    // The sign is tested before the cast, since a negative id would wrap to a huge index.
    if (sentence_id < 0 || static_cast<std::uint64_t>(sentence_id) >= run.sentences.size()) return std::nullopt;
    Json e = Json::object();
    e["id"] = std::to_string(sentence_id);
    e["head"] = run.sentences[static_cast<std::size_t>(sentence_id)];
    e["time"] = Json{{"date", ""}, {"raw", ""}};
    return e;
}

std::pair<std::int32_t, std::optional<std::string>> max_head_capacity(const Json& spec) {
    const auto base = timeline_chart::probe_head_capacity(spec, 1);
    // The bisection assumes that once a length changes the answer, longer ones do too. From 1 to
    // 140 it tries 70; a match moves on to 105, a mismatch to 35.
    int lo = 1, hi = kLongestHead, best = 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (timeline_chart::probe_head_capacity(spec, mid) == base) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return {best, base};
}

std::pair<std::int32_t, std::int32_t> measure_item_capacity(const RunState& run) {
    Json events = Json::array();
    if (run.events)
        for (std::int64_t id : *run.events)
            if (auto e = skeleton_event(run, id)) events.push_back(std::move(*e));
    // Also reached when every id lies outside the sentences.
    if (events.empty()) return {kFallbackHeadCapacity, kFallbackTitleCapacity};
    Json spec = Json::object();
    spec["schema_version"] = 2;
    spec["title_text"] = run.title.value_or("图名待定");
    spec["events"] = std::move(events);
    spec["spans"] = Json::array();
    const std::int32_t head = max_head_capacity(spec).first;
    const auto capacities = timeline_chart::plan_label_capacity(spec);
    if (!capacities) return {kFallbackHeadCapacity, kFallbackTitleCapacity};
    const auto title = capacities->find("title_cap");
    std::int32_t title_cap = 0;
    // A missing, non-integer or negative title_cap gives 0, not the fallback; larger values are
    // clamped before narrowing.
    if (title != capacities->end() && title->is_number_integer() && title->get<std::int64_t>() >= 0)
        title_cap = static_cast<std::int32_t>(std::min<std::int64_t>(title->get<std::int64_t>(), INT32_MAX));
    return {head, title_cap};
}

std::vector<std::int64_t> event_ids_from_verdicts(const std::vector<Json>& verdicts) {
    std::vector<std::int64_t> out;
    for (const Json& v : verdicts) {
        if (!v.is_object()) continue;
        const auto e = v.find("is_event");
        const auto i = v.find("i");
        if (e == v.end() || !e->is_boolean() || !e->get<bool>() || i == v.end()) continue;
        // Negative and fractional ids are dropped; repeats stay, so 0, -2, 3.5, 6, 0 gives 0, 6,
        // 0.
        if (i->is_number_unsigned()) out.push_back(static_cast<std::int64_t>(i->get<std::uint64_t>()));
        else if (i->is_number_integer() && i->get<std::int64_t>() >= 0) out.push_back(i->get<std::int64_t>());
    }
    return out;
}

}  // namespace qm::master_timeline
