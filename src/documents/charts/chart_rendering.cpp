/*
 * Turns a chart map into the JSON answer for a master timeline or a trial confrontation; parsing,
 * drawing and checking are done by step functions the caller passes in. The timeline path checks
 * the mode, parses, restyles the drawing and then adds the issues and omissions found in the map's
 * review. timeline_omission_review chooses between stored omissions and a fresh check, and the
 * export notes go through it too, so both follow the same rule. A map that is refused comes back
 * as an answer with "ok" false, whereas an unusable mode or renderer, or a step's own error, is
 * returned as an unexpected string.
 */
#include "documents/charts/chart_rendering.h"

#include <algorithm>
#include <tuple>
#include <utility>


namespace qm::charts {

using core::Json;

namespace {

// The result points into the map and lives no longer than it does. Null stands for a missing
// review as well as for one that is not an object.
const Json* review_of(const Json& map) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find("review");
    return it != map.end() && it->is_object() ? &*it : nullptr;
}

// Takes a null review, so the result of review_of can be passed on unchecked.
const Json* array_in(const Json* review, const char* key) {
    if (!review) return nullptr;
    const auto it = review->find(key);
    return it != review->end() && it->is_array() ? &*it : nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

namespace {

// Each reader fails (false) on a value of the wrong type; a missing or null
// optional stays none.
bool text_at(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool opt_text_at(const Json* v, std::optional<std::string>& out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// A missing list is fine but a null one fails, unlike in opt_text_at. On failure `out` may already
// hold the entries before the bad one, so the caller has to discard it.
bool texts_at(const Json* v, std::vector<std::string>& out) {
    if (v == nullptr) return true;
    if (!v->is_array()) return false;
    for (const Json& e : *v) {
        std::string t;
        if (!text_at(e, t)) return false;
        out.push_back(std::move(t));
    }
    return true;
}

// The value of field `index` named `key`: by key in an object, by position in the array form.
const Json* field(const Json& v, std::size_t index, const char* key) {
    // An array shorter than the index counts as a missing field: a record of seven entries ends at
    // "omitted" and leaves bodyDropped, hits and aligned at their defaults. Callers make sure
    // first that the value is an object or an array.
    if (v.is_object()) {
        const auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    }
    return index < v.size() ? &v[index] : nullptr;
}

bool hit_at(const Json& v, OmissionHit& out) {
    if (!v.is_object() && !v.is_array()) return false;
    const Json* category = field(v, 0, "category");
    const Json* word = field(v, 1, "word");
    return category && word && text_at(*category, out.category) && text_at(*word, out.word);
}

// Only the id is required. The numbers 0 to 9 are the fields' places in the array form, so they
// must stay as they are for stored arrays to be read correctly; the order of the reads does not
// matter.
bool record_at(const Json& v, OmissionRecord& r) {
    if (!v.is_object() && !v.is_array()) return false;
    const Json* id = field(v, 0, "id");
    if (!id || !text_at(*id, r.id)) return false;
    if (!opt_text_at(field(v, 1, "kind"), r.kind) || !opt_text_at(field(v, 2, "sourceFile"), r.source_file) ||
        !opt_text_at(field(v, 3, "sourceLocator"), r.source_locator) ||
        !opt_text_at(field(v, 7, "bodyDropped"), r.body_dropped)) {
        return false;
    }
    // Missing texts keep their defaults, but a null here fails the record, since text_at accepts
    // strings only.
    for (auto [index, key, out] : {std::tuple{4u, "shown", &r.shown}, std::tuple{5u, "source", &r.source}}) {
        if (const Json* t = field(v, index, key); t && !text_at(*t, *out)) return false;
    }
    if (!texts_at(field(v, 6, "omitted"), r.omitted)) return false;
    if (const Json* hits = field(v, 8, "hits")) {
        if (!hits->is_array()) return false;
        for (const Json& h : *hits) {
            OmissionHit hit;
            if (!hit_at(h, hit)) return false;
            r.hits.push_back(std::move(hit));
        }
    }
    if (const Json* aligned = field(v, 9, "aligned")) {
        if (!aligned->is_boolean()) return false;
        r.aligned = aligned->get<bool>();
    }
    return true;
}

}  // namespace

std::expected<std::vector<OmissionRecord>, std::string> omission_records_from_json(const Json& value) {
    if (!value.is_array()) return std::unexpected(std::string("omissions is not a list"));
    std::vector<OmissionRecord> out;
    // All or nothing: one bad record rejects the list, and the message gives its place counted
    // from zero.
    for (std::size_t i = 0; i < value.size(); ++i) {
        OmissionRecord r;
        if (!record_at(value[i], r)) return std::unexpected("omission record " + std::to_string(i) + " is invalid");
        out.push_back(std::move(r));
    }
    return out;
}

bool is_timeline_visual_mode(std::string_view mode) { return mode == "松烟风" || mode == "白描" || mode == "点阵风"; }

// Prefers what the review has stored: first the omissions, then a stored error, and only when it
// has neither does it run the check on the map.
OmissionReview timeline_omission_review(const Json& map, const OmissionCheck& check) {
    if (const Json* review = review_of(map)) {
        std::optional<std::string> stored_error;
        if (const auto e = review->find("omission_error"); e != review->end() && e->is_string()) {
            stored_error = e->get<std::string>();
        }
        const auto omissions = review->find("omissions");
        // A stored empty list counts as a result, so no new check is run; null is treated as
        // absent.
        if (omissions != review->end() && !omissions->is_null()) {
            auto records = omission_records_from_json(*omissions);
            if (records) return OmissionReview{std::move(*records), stored_error};
            // Unreadable records are not replaced by a fresh check. The answer has no records but
            // does have an error, and a stored error takes the place of the general text.
            return OmissionReview{{}, stored_error ? stored_error : std::string(kStoredOmissionsUnreadable)};
        }
        if (stored_error) return OmissionReview{{}, stored_error};
    }
    // An empty check function gives no records and no error, which looks the same as a check that
    // found nothing.
    return OmissionReview{check ? check(map) : std::vector<OmissionRecord>{}, std::nullopt};
}

std::vector<TimelineExportNote> timeline_export_omission_notes(const Json& map, const OmissionCheck& check) {
    std::vector<TimelineExportNote> notes;
    // The loop binds to a member of the returned review, which keeps that temporary alive until
    // the loop ends.
    for (const OmissionRecord& r : timeline_omission_review(map, check).records) {
        // Category hits alone do not make a note; something must have been left out of the entry
        // or its body.
        if (r.omitted.empty() && !r.body_dropped) continue;
        const bool undated = r.kind == "undated";
        std::vector<std::string> details = r.omitted;
        if (r.body_dropped) details.push_back("【正文】" + *r.body_dropped);
        if (undated) {
            std::vector<std::string> source;
            if (r.source_file) source.push_back(*r.source_file);
            if (r.source_locator) source.push_back(*r.source_locator);
            // For an undated record with file "a.pdf" and locator "第3页" this adds "【来源】a.pdf ·
            // 第3页"; with only one of the two, the dot is left out.
            if (!source.empty()) details.push_back("【来源】" + join(source, " · "));
        }
        std::string place;
        if (undated) {
            place = "未能确定时间的事项";
        } else {
            // Each category is named once, in the order of its first hit: hits in 甲, 乙, 甲 give
            // "甲、乙", and no hits give "—".
            std::vector<std::string> categories;
            for (const OmissionHit& h : r.hits) {
                if (std::find(categories.begin(), categories.end(), h.category) == categories.end()) {
                    categories.push_back(h.category);
                }
            }
            place = categories.empty() ? "—" : join(categories, "、");
        }
        notes.push_back(TimelineExportNote{r.id, std::move(place), join(details, "／")});
    }
    return notes;
}

std::expected<Json, std::string> render_master_timeline(const Json& map, std::string_view visual_mode,
                                                        const TimelineRenderSteps& steps) {
    // The mode is checked before the map is looked at.
    if (!is_timeline_visual_mode(visual_mode)) return std::unexpected(std::string(kInvalidVisualMode));
    // parse is the one step that must be present; without the restylers or the omission check, the
    // drawing stays as it is or the omissions come from the review alone.
    if (!steps.parse) return std::unexpected(std::string("时间轴渲染器不可用"));
    auto verdict = steps.parse(map);
    if (!verdict) return std::unexpected(std::move(verdict.error()));

    Json out = Json::object();
    out["ok"] = verdict->ok;
    out["kind"] = verdict->kind;
    out["form"] = verdict->form;
    out["why"] = verdict->why;
    // A refused map ends here: it gets an empty drawing and the parser's error, but no pages,
    // issues or omissions.
    if (!verdict->ok) {
        out["svg"] = "";
        if (verdict->error) out["error"] = *verdict->error;
        return out;
    }

    // A view into the map's own string, taken by reference so that nothing is copied; it holds
    // because the map outlives this call.
    std::optional<std::string_view> layout;
    if (map.is_object()) {
        if (const auto it = map.find("layout"); it != map.end() && it->is_string()) {
            layout = it->get_ref<const std::string&>();
        }
    }
    // Used for the main drawing and for every page, so they share one style. "松烟风", or a style
    // whose restyler is not set, returns the drawing unchanged.
    auto restyle = [&](const std::string& svg) {
        if (visual_mode == "白描" && steps.restyle_plain) return steps.restyle_plain(svg);
        if (visual_mode == "点阵风" && steps.restyle_collection) return steps.restyle_collection(svg, layout);
        return svg;
    };
    out["svg"] = restyle(verdict->svg);
    if (!verdict->pages.empty()) {
        Json pages = Json::array();
        for (const std::string& page : verdict->pages) pages.push_back(restyle(page));
        out["pages"] = std::move(pages);
    }
    // An error can accompany a drawing that succeeded, so it is passed on here as well.
    if (verdict->error) out["error"] = *verdict->error;

    const Json* review = review_of(map);
    if (const Json* issues = array_in(review, "quote_issues"); issues && !issues->empty()) {
        Json list = Json::array();
        // Each stored issue yields an entry, even a malformed one: the id is copied whatever its
        // type, or is null when absent, and a quote that is not a string becomes "". {"id": 7,
        // "quote": 3} gives id 7 and an empty quote.
        for (const Json& issue : *issues) {
            Json id = nullptr;
            std::string quote;
            if (issue.is_object()) {
                if (const auto it = issue.find("id"); it != issue.end()) id = *it;
                if (const auto it = issue.find("quote"); it != issue.end() && it->is_string()) quote = it->get<std::string>();
            }
            list.push_back(Json{{"id", std::move(id)}, {"quote", std::move(quote)}});
        }
        out["quoteIssues"] = std::move(list);
    }
    // Unlike the quote issues, entries of the wrong type are dropped here, and the member is left
    // out when none remain.
    if (const Json* issues = array_in(review, "order_issues")) {
        Json list = Json::array();
        for (const Json& issue : *issues) {
            if (issue.is_string()) list.push_back(issue);
        }
        if (!list.empty()) out["orderIssues"] = std::move(list);
    }
    // Runs only for a map that was drawn, so a refused one does not cost a check. Records and
    // error are independent and may both appear in the answer.
    OmissionReview omissions = timeline_omission_review(map, steps.omission_check);
    if (!omissions.records.empty()) {
        Json list = Json::array();
        for (const OmissionRecord& r : omissions.records) list.push_back(omission_record_json(r));
        out["omissions"] = std::move(list);
    }
    if (omissions.error) out["omissionError"] = *omissions.error;
    return out;
}

std::expected<Json, std::string> render_trial_confrontation(const Json& map, const ConfrontationSteps& steps) {
    // All four steps are needed, so they are tested together before any of them runs.
    if (!steps.normalize || !steps.validate || !steps.draw || !steps.check) {
        return std::unexpected(std::string("庭审对抗图渲染器不可用"));
    }
    auto refused = [](const std::string& reason, const std::vector<std::string>& problems) {
        return Json{{"ok", false}, {"svg", ""}, {"reason", reason}, {"problems", problems}};
    };
    // Validation and drawing both work on this normalized copy, so what was validated is what gets
    // drawn.
    const Json normalized = steps.normalize(map);
    if (const auto problems = steps.validate(normalized); !problems.empty()) {
        // Validation failures are told in "reason" only and leave "problems" empty; the two
        // refusals below fill both.
        return refused(join(problems, "；"), {});
    }
    auto drawn = steps.draw(normalized);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    // The draw step can succeed as a call and still hand back a list of problems instead of a
    // drawing; only the other alternative holds the SVG read below.
    if (const auto* problems = std::get_if<std::vector<std::string>>(&*drawn)) {
        return refused(join(*problems, "；"), *problems);
    }
    const std::string& svg = std::get<std::string>(*drawn);
    // A drawing that fails its own geometry check is not shown.
    if (const auto problems = steps.check(svg); !problems.empty()) {
        return refused("图几何自检未通过：" + join(problems, "；"), problems);
    }
    return Json{{"ok", true}, {"svg", svg}, {"problems", Json::array()}};
}

}  // namespace qm::charts
