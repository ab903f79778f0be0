/*
 * This code turns a timeline map into the plain rows that the PDF and Word exports print. One path
 * walks events, spans and points and describes where each element comes from; the other collects
 * the omission notes and can be split into undated and unplotted rows. Both paths squeeze blanks
 * out of mixed Chinese and ASCII text and number events by the number drawn on the card, so a
 * reader can match a row in either list to the picture. Values of an unexpected JSON type mostly
 * lead to an empty field, a default or a missing row.
 */
#include <algorithm>

#include "documents/charts/charts.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "casework/master_timeline_export/master_timeline_export.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/timeline_chart.h"

namespace qm::master_timeline_export {

using core::Json;

std::optional<std::string> trimmed_text_field(const Json& value, std::string_view key) {
    return core::json_trimmed_text_member(value, key);
}

std::string cjk_space_squeeze(std::string_view text) {
    // The first pattern takes CJK followed by ASCII and the second the reverse. The ranges also
    // cover CJK punctuation and full-width forms. Only blanks and tabs match, so line breaks
    // survive.
    const core::Regex& left = QM_REGEX("([\\x{4e00}-\\x{9fff}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}])[ \\t]+([0-9A-Za-z])",
                                       "cjk left blank");
    const core::Regex& right = QM_REGEX("([0-9A-Za-z])[ \\t]+([\\x{4e00}-\\x{9fff}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}])",
                                        "cjk right blank");
    std::string out(text);
    // A replacement can bring a new pair together ("甲 1 乙"); a few passes
    // settle every text a card holds.
    for (int pass = 0; pass < 4; ++pass) {
        // Both neighbours are captured and written back, so just the blank is lost. "第 3 条"
        // becomes "第3 条" by the left rule and "第3条" by the right one; the next pass changes
        // nothing and ends the loop.
        std::string next = right.replace_all(left.replace_all(out, "$1$2"), "$1$2");
        if (next == out) break;
        out = std::move(next);
    }
    return out;
}

namespace {

// The first source that applies wins: an image medium, the source's "at", the "src_sids" array,
// then the single "src_sid". With none of them the locator is empty.
std::string locator_text(const Json& element) {
    const Json* source = nullptr;
    if (const auto it = element.find("source"); it != element.end()) source = &*it;
    const Json none;
    // The medium given in the source overrides the element's own, so a text source inside an image
    // element still shows its place.
    std::optional<std::string> medium = trimmed_text_field(source ? *source : none, "medium");
    if (!medium) medium = trimmed_text_field(element, "medium");
    if (medium == "image") return "读图";
    if (source) {
        if (auto at = trimmed_text_field(*source, "at")) return *at;
    }
    if (const auto sids = element.find("src_sids"); sids != element.end() && sids->is_array()) {
        std::string joined;
        for (const Json& sid : *sids) {
            if (!sid.is_number_integer()) continue;
            if (!joined.empty()) joined += "、";
            joined += sid.dump();
        }
        // An array ends the search even when it holds no integer: {"src_sids": ["3"], "src_sid":
        // 4} gives an empty locator, not 句4. For [3, "x", 5] the result is 句3、5.
        return joined.empty() ? "" : "句" + joined;
    }
    if (const auto sid = element.find("src_sid"); sid != element.end() && sid->is_number_integer()) {
        return "句" + sid->dump();
    }
    return "";
}

SourceIndexRow element_row(const Json& element, std::string number) {
    SourceIndexRow row;
    row.material = "材料";
    // The number is set after this check, so an element that is no object yields a row with just
    // the default material.
    if (!element.is_object()) return row;
    row.number = std::move(number);
    // The order is a preference: a blank "head" counts as absent and lets "label_text" take its
    // place.
    for (const char* key : {"head", "label_text", "title_text"}) {
        if (auto card = trimmed_text_field(element, key)) {
            row.card = std::move(*card);
            break;
        }
    }
    const auto source = element.find("source");
    const bool has_source = source != element.end();
    // has_source guards the dereference, since the iterator is the end one when the element has no
    // "source". A source without a file name falls back to "src_file", then to the default set
    // above.
    if (auto file = has_source ? trimmed_text_field(*source, "file") : std::nullopt) row.material = std::move(*file);
    else if (auto src_file = trimmed_text_field(element, "src_file")) row.material = std::move(*src_file);
    row.locator = locator_text(element);
    if (has_source) row.quote = trimmed_text_field(*source, "quote").value_or("");
    for (std::string* text : {&row.number, &row.card, &row.material, &row.locator, &row.quote}) {
        *text = cjk_space_squeeze(*text);
    }
    return row;
}

}  // namespace

std::vector<SourceIndexRow> master_timeline_source_rows(const Json& map) {
    std::vector<SourceIndexRow> rows;
    if (!map.is_object()) return rows;
    // An event is numbered by the number drawn on its card, and its row
    // stands where its card does; spans and points carry no drawn number.
    if (const auto events = map.find("events"); events != map.end() && events->is_array()) {
        // The count follows the order returned by order_chart_events, not the order in the map,
        // and rises for each returned element, whether or not it is an object.
        std::size_t drawn = 0;
        for (const Json& element : timeline_chart::order_chart_events(*events)) {
            rows.push_back(element_row(element, std::to_string(++drawn)));
        }
    }
    for (const char* key : {"spans", "points"}) {
        const auto list = map.find(key);
        if (list == map.end() || !list->is_array()) continue;
        for (const Json& element : *list) rows.push_back(element_row(element, timeline_chart::event_id_text(element)));
    }
    return rows;
}

std::vector<OmissionRow> master_timeline_omission_rows(const Json& map) {
    // The same check the chart command runs, so the file lists what the page showed.
    static const charts::OmissionCheck check = timeline_chart::timeline_render_steps().omission_check;
    std::vector<OmissionRow> rows;
    // Notes carry event ids, so this lookup is needed to print them under the same numbers as the
    // index rows.
    const auto drawn = timeline_chart::drawn_event_numbers(timeline_chart::array_field(map, "events"));
    for (const charts::TimelineExportNote& note : charts::timeline_export_omission_notes(map, check)) {
        rows.push_back(OmissionRow{cjk_space_squeeze(timeline_chart::drawn_number_text(drawn, note.id)),
                                   cjk_space_squeeze(note.place), cjk_space_squeeze(note.details)});
    }
    return rows;
}

// Rows are told apart by the exact text of their "involved" field, so whatever fills that field
// must keep matching kUndatedInvolved. Order within each half follows the input.
std::pair<std::vector<OmissionRow>, std::vector<OmissionRow>> partition_undated_rows(
    const std::vector<OmissionRow>& rows) {
    std::pair<std::vector<OmissionRow>, std::vector<OmissionRow>> split;
    for (const OmissionRow& row : rows) (row.involved == kUndatedInvolved ? split.first : split.second).push_back(row);
    return split;
}

}  // namespace qm::master_timeline_export
