/*
 * Walks the events of a timeline document and builds one record for each, using the check passed
 * in by the caller. For each event it gathers the quote, body, item texts and id, then offers the
 * candidate texts to the check until one aligns. When none does, it builds a fallback record from
 * the first candidate and the bare quote. The JSON writers at the end turn finished records into
 * objects. Nothing is kept between calls.
 */
#include "documents/charts/timeline_omission.h"

#include <limits>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::charts {

namespace {

constexpr const char* kCandidateKeys[] = {"head_short", "head", "text"};

// Counts decoded characters rather than bytes, so a three-byte Chinese character adds one.
std::uint64_t non_whitespace_chars(std::string_view text) {
    std::uint64_t n = 0;
    for (core::Utf8Step s : core::Utf8Scalars(text)) {
        if (!core::is_unicode_whitespace(s.scalar)) ++n;
    }
    return n;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing the maximum by a tests for overflow without causing it; the a != 0 test guards that
    // division.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::string event_id_text(const core::Json& event) {
    if (!event.is_object()) return "?";
    const auto it = event.find("id");
    if (it == event.end()) return "?";
    if (it->is_string()) return it->get<std::string>();
    // A null id and an absent id stay distinguishable: "None" for the first, "?" for the second.
    if (it->is_null()) return "None";
    return core::to_json_text(*it);
}

// The candidate's text when it takes part: a non-empty string.
std::optional<std::string> candidate_text(const core::Json& event, const char* key) {
    const std::string* text = core::json_text_member_ptr(event, key);
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

}  // namespace

std::uint64_t omission_table_cells(std::string_view shown, std::string_view quote) {
    const std::uint64_t a = non_whitespace_chars(shown), b = non_whitespace_chars(quote);
    // The added ones keep the product at 1 or more. With 999 and 1999 counted characters it is
    // 1000 × 2000 = 2,000,000, exactly the limit, and such a pair is still checked.
    return saturating_mul(a + 1, b + 1);
}

std::vector<std::string> event_item_texts(const core::Json* items) {
    std::vector<std::string> texts;
    if (items == nullptr || !items->is_array()) return texts;
    for (const core::Json& item : *items) {
        texts.push_back(item.is_string() ? item.get<std::string>() : core::to_json_text(item));
    }
    return texts;
}

std::string remove_unicode_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const core::Utf8Step s = core::decode_utf8_at(text, pos);
        // The original bytes are copied whole, character by character, so a multi-byte character
        // is not split or encoded anew.
        if (!core::is_unicode_whitespace(s.scalar)) out.append(text.substr(pos, s.length));
        pos += s.length;
    }
    return out;
}

std::vector<OmissionRecord> build_omission_records(const core::Json& timeline, const EventOmissionCheck& check) {
    std::vector<OmissionRecord> records;
    if (!timeline.is_object()) return records;
    const auto events = timeline.find("events");
    if (events == timeline.end() || !events->is_array()) return records;

    for (const core::Json& event : *events) {
        // An element that is not an object, such as 7, keeps an empty quote, no body and no items,
        // and still gets a record under the id "?".
        const bool is_object = event.is_object();
        std::string quote;
        std::optional<std::string> body;
        std::vector<std::string> items;
        if (is_object) {
            const auto source = event.find("source");
            if (source != event.end() && source->is_object()) {
                const auto q = source->find("quote");
                if (q != source->end() && q->is_string()) quote = q->get<std::string>();
            }
            const auto b = event.find("body");
            if (b != event.end() && b->is_string()) body = b->get<std::string>();
            const auto it = event.find("items");
            items = event_item_texts(it == event.end() ? nullptr : &*it);
        }
        const std::string id = event_id_text(event);

        std::optional<OmissionRecord> chosen;
        std::optional<std::string> first_candidate;
        for (const char* key : kCandidateKeys) {
            const std::optional<std::string> text = candidate_text(event, key);
            if (!text) continue;
            // Remembered before the size test, so the fallback can show a candidate that was too
            // long to be checked.
            if (!first_candidate) first_candidate = text;
            // An over-long pair is never aligned at all.
            if (!quote.empty() && omission_table_cells(*text, quote) > kOmissionTableCellLimit) continue;
            OmissionRecord record = check(id, *text, quote, body, items, nullptr);
            if (record.aligned) {
                chosen = std::move(record);
                break;
            }
        }
        if (!chosen) {
            // The check runs on empty texts so that what it derives from the body and items still
            // reaches the record. Shown and source are filled in afterwards, because no alignment
            // was found for them.
            OmissionRecord fallback = check(id, "", "", body, items, nullptr);
            fallback.shown = first_candidate.value_or("");
            fallback.source = remove_unicode_whitespace(quote);
            chosen = std::move(fallback);
        }
        // Exactly one push per element keeps records[i] matched to events[i].
        records.push_back(std::move(*chosen));
    }
    return records;
}

core::Json omission_record_json(const OmissionRecord& r) {
    core::Json out = core::Json::object();
    // The tests compare the dumped text, in which the keys stand in the order they are assigned
    // here; moving an assignment changes that output.
    out["id"] = r.id;
    if (r.kind) out["kind"] = *r.kind;
    if (r.source_file) out["sourceFile"] = *r.source_file;
    if (r.source_locator) out["sourceLocator"] = *r.source_locator;
    out["shown"] = r.shown;
    out["source"] = r.source;
    out["omitted"] = core::Json(r.omitted);
    if (r.body_dropped) out["bodyDropped"] = *r.body_dropped;
    core::Json hits = core::Json::array();
    for (const OmissionHit& h : r.hits) hits.push_back(core::Json{{"category", h.category}, {"word", h.word}});
    out["hits"] = std::move(hits);
    out["aligned"] = r.aligned;
    return out;
}

core::Json omission_records_json(const std::vector<OmissionRecord>& records) {
    core::Json out = core::Json::array();
    for (const OmissionRecord& r : records) out.push_back(omission_record_json(r));
    return out;
}

}  // namespace qm::charts
