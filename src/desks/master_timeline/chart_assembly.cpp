/*
 * Turns a run's extracted items into a chart spec in JSON, checks it against the stored sentences
 * and renders it. assemble_chart_spec only reads the run and picks period_spec or point_spec;
 * render_assembled_chart calls it, gathers findings under review, sorts the events of a point
 * chart and stores the spec in run.assembled_map. Sentence ids are indexes into both run.sentences
 * and run.origin, so the two lists must stay in step. The checks have to see the events in item
 * order, before the sort. Assembly and rendering failures return as text, while trouble in the
 * omission checks goes into the review and does not stop the drawing.
 */
#include "desks/master_timeline/chart_assembly.h"

#include <charconv>
#include <limits>
#include <unordered_set>

#include "foundation/core/json_number.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "desks/master_timeline/scope.h"
#include "documents/timeline_chart/omission.h"
#include "documents/timeline_chart/source_reading.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::master_timeline {

namespace {

// Bounds (source characters + 1) × (head characters + 1) for one item; above it the item is
// refused before any comparison starts.
constexpr std::uint64_t kOmissionPairLimit = 2'000'000;

// The replace handler writes a replacement character for invalid UTF-8, where the default handler
// would throw.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::int64_t> nonneg_id(const Json& v) {
    const auto n = core::json_int64(v);
    if (n && *n >= 0) return n;
    return std::nullopt;
}

// The non-negative integer entries of `src_sids`, in order.
std::vector<std::int64_t> src_sids(const Json& item) {
    // Entries that are not ids are dropped singly, so the result can be shorter than the array:
    // [4, -1] gives just 4.
    std::vector<std::int64_t> out;
    if (!item.is_object()) return out;
    const auto it = item.find("src_sids");
    if (it == item.end() || !it->is_array()) return out;
    for (const Json& v : *it)
        if (auto n = nonneg_id(v)) out.push_back(*n);
    return out;
}

// The first `src_sids` entry when it is a sentence id at all.
std::optional<std::int64_t> first_source(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto it = item.find("src_sids");
    if (it == item.end() || !it->is_array() || it->empty()) return std::nullopt;
    // Later entries are not tried: [-1, 3] has no first source, while src_sids still yields 3, so
    // such an item gets the locator 句[3] and an empty quote.
    return nonneg_id(it->front());
}

// Ids are written whether or not such a sentence is stored. Sources 0 and 3 give 句[0, 3], and no
// sources give 句[].
std::string locator_of(const Json& item) {
    std::string out = "句[";
    bool first = true;
    for (std::int64_t n : src_sids(item)) {
        if (!first) out += ", ";
        out += std::to_string(n);
        first = false;
    }
    return out + "]";
}

std::string first_file(const RunState& run) { return run.files.empty() ? std::string("材料") : run.files.front().path; }

// A date field as a number; anything else counts as 1.
std::uint64_t date_field(std::string_view field) {
    // from_chars accepts no leading plus, so one is removed first and "+3" reads as 3.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field has to be digits that fit 64 bits: "021" gives 21, while "x", "3a", an empty
    // field and an overflowing number give 1.
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 1;
    return value;
}

std::string two_digits(std::uint64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// With fewer than three fields the date comes back unchanged. Otherwise the first field is copied
// as it is, the next two are padded to two digits and the rest are dropped, so 2023/+3/021/9
// becomes 2023.03.21.
std::string display_date(const std::string& d) {
    if (d.empty()) return {};
    std::vector<std::string_view> fields;
    std::string_view rest(d);
    for (;;) {
        const auto at = rest.find('/');
        fields.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    if (fields.size() < 3) return d;
    return std::string(fields[0]) + "." + two_digits(date_field(fields[1])) + "." + two_digits(date_field(fields[2]));
}

// The id as the omission records and the raw-time table name it.
std::string item_id_text(const Json& item) {
    if (!item.is_object() || !item.contains("id")) return "?";
    const Json& id = item["id"];
    if (id.is_string()) return id.get<std::string>();
    if (id.is_null()) return "None";
    return compact(id);
}

std::string raw_key(const Json& item) {
    if (!item.is_object() || !item.contains("id") || item["id"].is_null()) return "None";
    const Json& id = item["id"];
    return id.is_string() ? id.get<std::string>() : compact(id);
}

std::string join_sentences_in_range(const std::vector<std::int64_t>& ids, const std::vector<std::string>& sentences) {
    std::string out;
    for (std::int64_t i : ids)
        if (i >= 0 && static_cast<std::size_t>(i) < sentences.size()) out += sentences[static_cast<std::size_t>(i)];
    return out;
}

// (a + 1) × (b + 1) > limit, without overflow.
bool pairs_exceed(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    // Adding 1 to the largest value would wrap to 0, so it counts as over the limit at once.
    if (a == std::numeric_limits<std::uint64_t>::max() || b == std::numeric_limits<std::uint64_t>::max()) return true;
    const std::uint64_t x = a + 1, y = b + 1;
    // Dividing first settles large cases without the product: for a = 700000, b = 2 and limit
    // 2000000, x is 700001 and limit / y + 1 is 666667, so the answer is true.
    if (x > limit / y + 1) return true;
    return x * y > limit;
}

Json period_spec(const RunState& run, const std::vector<Json>& items, const std::string& title) {
    Json spans = Json::array();
    std::size_t n = 0;
    for (const Json& item : items) {
        Json span = Json::object();
        // Span ids are positions (s1, s2), not item ids. render_assembled_chart rebuilds them from
        // the record index, so both places must number alike.
        span["id"] = "s" + std::to_string(++n);
        span["from"] = normalize_item_date(core::json_text_member_or(item, "from"));
        span["to"] = normalize_item_date(core::json_text_member_or(item, "to"));
        span["label_text"] = core::json_text_member_or(item, "head");
        span["unit_type"] = "fact";
        // The locator lists the item's valid source ids, while the quote is the first source's
        // sentence alone.
        span["source"] = Json{{"file", first_file(run)}, {"locator", locator_of(item)}, {"quote", item_quote(run, item)}};
        if (item_is_emphasised(run, item)) span["emphasis"] = true;
        spans.push_back(std::move(span));
    }
    Json spec = Json::object();
    spec["schema_version"] = 2;
    spec["layout"] = "period_gantt";
    spec["title_text"] = title;
    // The spans drawing needs a range to start from and widens it to every
    // span and point; the first span's own range always lies inside.
    if (!spans.empty()) spec["axis"] = Json{{"start", spans[0]["from"]}, {"end", spans[0]["to"]}};
    // Moved only after the axis has read the first span.
    spec["spans"] = std::move(spans);
    spec["points"] = Json::array();
    return spec;
}

std::expected<Json, std::string> point_spec(const RunState& run, const std::vector<Json>& items,
                                            const std::string& title) {
    Json events = Json::array();
    std::vector<std::string> lanes, image_files;
    std::size_t from_image = 0;
    for (const Json& item : items) {
        const std::string d = normalize_item_date(core::json_text_member_or(item, "date"));
        // An item without a usable first source takes the file of sentence 0, though its quote
        // stays empty. An id past run.origin takes the run's first file.
        const std::int64_t sid = first_source(item).value_or(0);
        const std::string file = static_cast<std::size_t>(sid) < run.origin.size()
                                     ? run.origin[static_cast<std::size_t>(sid)]
                                     : first_file(run);
        Json source{{"file", file}, {"locator", locator_of(item)}, {"quote", item_quote(run, item)}};
        if (core::json_text_member_or(item, "medium") == "image") {
            source["medium"] = "image";
            // Pictures are counted per event but listed once per file: two picture events from one
            // file give 2 and a single entry.
            ++from_image;
            if (std::find(image_files.begin(), image_files.end(), file) == image_files.end()) image_files.push_back(file);
        }
        const std::string kind = core::json_text_member_or(item, "kind"), raw = core::json_text_member_or(item, "raw");
        Json time = Json::object();
        // Decided by the date alone; the item's own certainty is not copied. A from/to item that
        // lands in a point chart without a date is therefore relative.
        time["certainty"] = d.empty() ? "relative" : "exact";
        time["origin"] = "extracted";
        time["kind"] = kind.empty() ? std::string("occur") : kind;
        time["raw"] = raw.empty() ? d : raw;
        time["date"] = d;
        time["date_text"] = display_date(d);
        Json event = Json::object();
        // The id keeps its JSON type, so 7 stays a number.
        event["id"] = item.is_object() && item.contains("id") ? item["id"] : Json("1");
        event["unit_type"] = "fact";
        event["head"] = core::json_text_member_or(item, "head");
        event["time"] = std::move(time);
        event["source"] = std::move(source);
        const std::string lane = core::json_text_member_or(item, "lane");
        if (!lane.empty()) {
            event["lane"] = lane;
            if (std::find(lanes.begin(), lanes.end(), lane) == lanes.end()) lanes.push_back(lane);
        }
        if (item_is_emphasised(run, item)) event["emphasis"] = true;
        events.push_back(std::move(event));
    }
    // Lanes are gathered over the whole list before this test, so the message can name each one in
    // order of first use. Items without a lane do not count.
    if (lanes.size() >= 3) {
        std::string listed;
        for (std::size_t k = 0; k < lanes.size(); ++k) listed += (k ? "、" : "") + lanes[k];
        return std::unexpected("泳道超过两条（" + listed +
                               "），轴只有上下两侧。请在勾选部分时缩小取材范围，或分多张图分别呈现各方主张。");
    }
    Json spec = Json::object();
    spec["schema_version"] = 2;
    spec["layout"] = "numbered_point_timeline";
    spec["title_text"] = title;
    spec["events"] = std::move(events);
    if (!lanes.empty()) {
        Json list = Json::array();
        for (const std::string& l : lanes) list.push_back(Json{{"id", l}, {"label_text", l}});
        spec["lanes"] = std::move(list);
    }
    if (!image_files.empty()) {
        Json unreadable = Json::array();
        for (const std::string& f : image_files)
            unreadable.push_back(Json{{"file", f}, {"reason", "图像来源，未经逐字核验"}, {"read_as_image", true}});
        spec["scope"] = Json{{"events_from_image", from_image}, {"documents_unreadable", std::move(unreadable)}};
    }
    return spec;
}

// One item that fails this test sends the whole list to point_spec.
bool is_period_item(const Json& item) {
    return !core::json_text_member_or(item, "from").empty() && !core::json_text_member_or(item, "to").empty() &&
           core::json_text_member_or(item, "certainty") != "range";
}

}  // namespace

// Parts are not padded: "2023-5-7 " becomes 2023/5/7. Padding happens in display_date, for
// date_text.
std::string normalize_item_date(std::string_view text) {
    return core::replace_every(core::trim_unicode_whitespace(text), "-", "/");
}

std::string item_quote(const RunState& run, const Json& item) {
    const auto sid = first_source(item);
    // The id is known to be non-negative here, so the cast keeps its value and one comparison
    // settles the bounds.
    if (!sid || static_cast<std::uint64_t>(*sid) >= run.sentences.size()) return {};
    return run.sentences[static_cast<std::size_t>(*sid)];
}

bool item_is_emphasised(const RunState& run, const Json& item) {
    if (!run.emphasis_source || (*run.emphasis_source != "model" && *run.emphasis_source != "user")) return false;
    if (!run.emphasis || !item.is_object() || !item.contains("id")) return false;
    const Json& id = item["id"];
    // Compared as text, so id 3 and id "3" both match "3", and a null id matches "null".
    return (id.is_string() ? id.get<std::string>() : compact(id)) == *run.emphasis;
}

// Records follow the item order, which render_assembled_chart relies on to number spans. One
// refused item fails the whole call, and no records are returned for the others.
std::expected<std::vector<charts::OmissionRecord>, std::string> build_item_omission_records(
    const std::vector<Json>& items, const std::vector<std::string>& sentences,
    const std::map<std::string, std::string>* raw_by_id) {
    std::vector<charts::OmissionRecord> out;
    for (const Json& item : items) {
        std::vector<std::int64_t> ids;
        // An array in src_sids wins even when it is empty. src_sid is read only when src_sids is
        // absent or null; another type leaves the item without sources.
        const auto list = item.is_object() ? item.find("src_sids") : item.end();
        if (item.is_object() && list != item.end() && list->is_array()) {
            ids = src_sids(item);
        } else if (item.is_object() && (list == item.end() || list->is_null())) {
            const auto one = item.find("src_sid");
            if (one != item.end())
                if (auto n = nonneg_id(*one)) ids.push_back(*n);
        }
        const std::string source = join_sentences_in_range(ids, sentences);
        const std::string id = item_id_text(item);
        const std::string head = core::json_text_member_or(item, "head");
        // An item without source text skips the limit and still gets a record.
        if (!source.empty() && pairs_exceed(core::count_scalars(source), core::count_scalars(head), kOmissionPairLimit))
            return std::unexpected("事项 " + id + " 的来源句过长，无法比对");
        std::vector<std::string> known;
        if (raw_by_id)
            if (const auto it = raw_by_id->find(id); it != raw_by_id->end()) known.push_back(it->second);
        const std::string body = core::json_text_member_or(item, "body");
        std::vector<std::string> texts;
        if (item.is_object() && item.contains("items") && item["items"].is_array())
            for (const Json& t : item["items"])
                if (t.is_string()) texts.push_back(t.get<std::string>());
        // An empty body is passed as no body, and known as null unless a raw time was found under
        // this id.
        out.push_back(timeline_chart::check_label_omissions(id, head, source,
                                                            body.empty() ? std::nullopt : std::optional<std::string>(body),
                                                            texts, known.empty() ? nullptr : &known));
    }
    return out;
}

std::vector<std::pair<Json, std::string>> find_unverified_quotes(const std::vector<std::string>& sentences,
                                                                  const Json& events) {
    std::string joined;
    for (std::size_t k = 0; k < sentences.size(); ++k) joined += (k ? "\n" : "") + sentences[k];
    // White space is removed from both sides of the search, the joining line breaks included, so a
    // quote may run from one sentence into the next.
    joined = charts::remove_unicode_whitespace(joined);
    std::vector<std::pair<Json, std::string>> out;
    if (!events.is_array()) return out;
    for (const Json& event : events) {
        const Json* source = event.is_object() && event.contains("source") ? &event["source"] : nullptr;
        const std::string quote = source ? core::json_text_member_or(*source, "quote") : std::string();
        // A missing source gives an empty quote, so the first test also guards the dereference in
        // the second.
        if (quote.empty() || core::json_text_member_or(*source, "medium") == "image") continue;
        if (joined.find(charts::remove_unicode_whitespace(quote)) != std::string::npos) continue;
        out.emplace_back(event.is_object() && event.contains("id") ? event["id"] : Json(),
                         std::string(core::prefix_scalars(quote, 28)));
    }
    return out;
}

std::expected<Json, std::string> assemble_chart_spec(const RunState& run) {
    if (!run.items) return std::unexpected(std::string("还没有事项，不能出图"));
    const std::string title = run.title.value_or("图名待定");
    const std::vector<Json>& items = *run.items;
    // all_of is true for an empty list, so the emptiness test is what sends such a run to
    // point_spec.
    const bool period = !items.empty() && std::all_of(items.begin(), items.end(), is_period_item);
    if (period) return period_spec(run, items, title);
    return point_spec(run, items, title);
}

std::expected<timeline_chart::TimelineChartRender, std::string> render_assembled_chart(RunState& run) {
    auto assembled = assemble_chart_spec(run);
    if (!assembled) return std::unexpected(assembled.error());
    Json spec = std::move(*assembled);
    const bool period = spec["layout"] == "period_gantt";
    // A separate copy in item order, which the later sort does not touch. Period charts have no
    // events, so their checks get an empty array.
    const Json events = period ? Json::array() : spec["events"];

    const auto quotes = find_unverified_quotes(run.sentences, events);
    const auto order = timeline_chart::check_material_order(events).second;

    std::vector<charts::OmissionRecord> kept;
    std::optional<std::string> omission_error;
    if (run.items) {
        const std::vector<Json>& items = *run.items;
        std::map<std::string, std::string> raw_by_id;
        if (!period)
            for (const Json& item : items) {
                const std::string raw(core::trim_unicode_whitespace(core::json_text_member_or(item, "raw")));
                if (!raw.empty()) raw_by_id[raw_key(item)] = raw;
            }
        auto records = build_item_omission_records(items, run.sentences, period ? nullptr : &raw_by_id);
        // A refusal is noted for the review, and the drawing goes on without item records.
        if (!records) omission_error = records.error();
        else {
            for (std::size_t k = 0; k < records->size(); ++k) {
                charts::OmissionRecord& r = (*records)[k];
                // Has to come before the filter, while k is still the item's position: if the
                // first record is dropped, the second remains s2.
                if (period) r.id = "s" + std::to_string(k + 1);
                if (!r.omitted.empty() || r.body_dropped || !r.aligned) kept.push_back(std::move(r));
            }
        }
        std::unordered_set<std::int64_t> covered;
        for (const Json& item : items)
            for (std::int64_t n : src_sids(item)) covered.insert(n);
        auto in_scope = in_scope_event_sentences(run, selection_object(run));
        if (!in_scope) omission_error = in_scope.error();
        else {
            for (std::int64_t n : *in_scope) {
                if (covered.contains(n)) continue;
                if (n < 0 || static_cast<std::size_t>(n) >= run.sentences.size()) {
                    omission_error = "事件句 " + std::to_string(n) + " 不在句库中，需人工核对";
                    continue;
                }
                const std::string sentence = run.sentences[static_cast<std::size_t>(n)];
                // No card shows this sentence, so the record reports it as left out whole and is
                // kept without passing the filter above.
                charts::OmissionRecord r;
                r.id = "句" + std::to_string(n);
                r.source_locator = r.id;
                r.kind = "undated";
                if (static_cast<std::size_t>(n) < run.origin.size()) r.source_file = run.origin[static_cast<std::size_t>(n)];
                r.source = sentence;
                r.omitted = {sentence};
                r.aligned = true;
                kept.push_back(std::move(r));
            }
        }
    }

    // A chart with no findings has no review key at all.
    if (!quotes.empty() || !order.empty() || !kept.empty() || omission_error) {
        Json issues = Json::array();
        for (const auto& [id, quote] : quotes) issues.push_back(Json{{"id", id}, {"quote", quote}});
        Json review = Json::object();
        review["unverified_quotes"] = quotes.size();
        review["quote_issues"] = std::move(issues);
        review["order_issues"] = order;
        review["omissions"] = charts::omission_records_json(kept);
        if (omission_error) review["omission_error"] = *omission_error;
        // Added before rendering, so the dispatcher receives the findings with the chart.
        spec["review"] = std::move(review);
    }

    // Kept in drawing order: the chart workspace takes a timeline only with
    // its dated events in date order, whatever order the items came in (the
    // order check above has reported that order already).
    if (!period) spec["events"] = timeline_chart::order_chart_events(spec["events"]);

    auto rendered = timeline_chart::render_timeline_chart(spec);
    // Returns before the run is touched, so a map stored by an earlier call stays.
    if (!rendered) return std::unexpected(rendered.error());
    run.assembled_map = std::move(spec);
    // The map is already stored here, so an answer that is not ok keeps it and still returns an
    // error.
    if (rendered->ok) return std::move(*rendered);
    return std::unexpected(rendered->error.value_or("出图被拒绝"));
}

}  // namespace qm::master_timeline
