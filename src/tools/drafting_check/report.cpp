// The check as a whole: the law citations looked up, then the structural,
// purity and case checks over the text, the law results and the summary.
#include <date/tz.h>

#include "foundation/base/diagnostic_log.h"
#include "tools/drafting_check/drafting_check_internal.h"

namespace qm::drafting_check {

using core::Json;

// Gives the calendar date in China whatever the machine's own time zone: at 17:30 UTC it is
// already the next day there. The zone lookup throws when the time zone data cannot be used, and
// the fallback then adds the offset by hand.
std::string china_today() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    try {
        const date::zoned_seconds local{date::locate_zone("Asia/Shanghai"), now};
        return date::format("%Y-%m-%d", date::floor<date::days>(local.get_local_time()));
    } catch (const std::exception&) {
        // China has kept UTC+8 without daylight saving since 1991.
        return date::format("%Y-%m-%d", date::floor<date::days>(now + std::chrono::hours(8)));
    }
}

// Most fields are written even when empty or false. A law citation's note, a case's missing list,
// lawSourceNote and lawSourceIncomplete appear only when there is something to say, so a reader
// must take their absence as none or false.
Json drafting_report_json(const DraftingCheckReport& r) {
    Json j = Json::object();
    Json placeholders = Json::array();
    for (const auto& p : r.placeholders) placeholders.push_back(Json{{"line", p.line}, {"excerpt", p.excerpt}, {"count", p.count}});
    j["placeholders"] = std::move(placeholders);
    j["missingSections"] = r.missingSections;
    j["evidenceTableMissing"] = r.evidenceTableMissing;
    Json laws = Json::array();
    for (const auto& l : r.lawCitations) {
        Json e{{"text", l.text}, {"status", citation_status_name(l.status)}};
        if (l.note) e["note"] = *l.note;
        laws.push_back(std::move(e));
    }
    j["lawCitations"] = std::move(laws);
    Json cases = Json::array();
    for (const auto& c : r.caseCitations) {
        Json e{{"line", c.line}, {"caseNumber", c.caseNumber}};
        if (!c.missing.empty()) {
            Json m = Json::array();
            // Enum values go out as names, as do the citation status and the purity kind, so the
            // JSON does not depend on their numeric values.
            for (auto k : c.missing) m.push_back(case_element_name(k));
            e["missing"] = std::move(m);
        }
        e["retrieved"] = c.retrieved;
        cases.push_back(std::move(e));
    }
    j["caseCitations"] = std::move(cases);
    j["caseTruncated"] = r.caseTruncated;
    j["caseTotal"] = r.caseTotal;
    j["caseIncomplete"] = r.caseIncomplete;
    j["caseRetrieved"] = r.caseRetrieved;
    j["lawSource"] = r.lawSource;
    if (r.lawSourceNote) j["lawSourceNote"] = *r.lawSourceNote;
    if (r.lawSourceIncomplete) j["lawSourceIncomplete"] = true;
    j["lawTruncated"] = r.lawTruncated;
    Json purity = Json::array();
    for (const auto& p : r.purity)
        purity.push_back(Json{{"kind", purity_kind_name(p.kind)}, {"line", p.line}, {"excerpt", p.excerpt}});
    j["purity"] = std::move(purity);
    j["summary"] = r.summary;
    return j;
}

// Builds one line from the findings in a fixed order, joined by a middle dot, and leaves out
// whatever has a count of zero. It reads only the report and the lookup state, so the report must
// be filled before the call.
std::string drafting_summary(const DraftingCheckReport& r, SourceState state) {
    std::vector<std::string> parts;
    std::size_t spans = 0;
    // Placeholders are summed by count, not by entry, because one entry covers a whole line: a
    // line with three blanks adds 3.
    for (const auto& p : r.placeholders) spans += p.count;
    if (spans > 0) parts.push_back(std::to_string(spans) + " 处占位");
    if (!r.missingSections.empty()) {
        std::string s = "缺";
        for (const auto& m : r.missingSections) s += "「" + m + "」";
        parts.push_back(std::move(s));
    }
    if (r.evidenceTableMissing) parts.push_back("证据未成表");
    if (!r.purity.empty()) parts.push_back(std::to_string(r.purity.size()) + " 处不宜放进递交稿");
    // Only these three statuses are counted. Citations with another status add nothing to the
    // summary.
    std::size_t u = 0, f = 0, c = 0;
    for (const auto& l : r.lawCitations) {
        if (l.status == CitationStatus::unverified) ++u;
        if (l.status == CitationStatus::not_found) ++f;
        if (l.status == CitationStatus::non_current) ++c;
    }
    if (u) parts.push_back(std::to_string(u) + " 条法条未核验");
    if (f) parts.push_back(std::to_string(f) + " 条法条库里没有");
    if (c) parts.push_back(std::to_string(c) + " 条已失效或非现行");
    if (const std::size_t t = r.caseTotal; t > 0) {
        // With 5 cases, 3 retrieved and 1 incomplete, the text reads 5 个案号（3 个已取回原文，2 个未核对，1
        // 个缺要素）. The test got < t also keeps the unsigned subtraction from wrapping.
        const std::size_t got = r.caseRetrieved, m = r.caseIncomplete;
        if (got > 0) {
            std::string inner = std::to_string(got) + " 个已取回原文";
            if (got < t) inner += "，" + std::to_string(t - got) + " 个未核对";
            if (m > 0) inner += "，" + std::to_string(m) + " 个缺要素";
            parts.push_back(std::to_string(t) + " 个案号（" + inner + "）");
        } else if (m > 0) {
            parts.push_back(std::to_string(t) + " 个案号未核对（其中 " + std::to_string(m) + " 个缺要素）");
        } else {
            parts.push_back(std::to_string(t) + " 个案号未核对");
        }
    }
    // This return comes before the source note is added, so a text without findings gets the plain
    // sentence alone.
    if (parts.empty()) return "没有发现占位、必备段或法条问题";
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
    // The note on the law source is added only when the lookup was not off and the text cites some
    // law; otherwise it would explain results that are not there.
    if (state != SourceState::off && r.lawSourceNote && !r.lawCitations.empty())
        joined += "（" + *r.lawSourceNote + "）";
    return joined;
}

// Citations are collected and looked up first, because both the status of each law and the source
// note depend on the outcome. The checks on the text itself then fill the report, each governed by
// the switches for this kind of document.
std::expected<DraftingCheckReport, std::string> check_drafting_document(std::string_view markdown,
                                                                        const std::optional<DraftingDocumentChoice>& choice,
                                                                        const std::optional<std::string>& doc_type,
                                                                        const DraftingCheckInputs& inputs) {
    const LawCitations citations = collect_law_citations(markdown);
    const LawLookupResult lookup = look_up_law_citations(citations.entries, inputs);
    const auto knowledge = check_citations_in_knowledge_base(citations.entries, lookup, inputs);

    DraftingCheckReport r;
    const DocumentSwitches sw = document_switches(choice, doc_type);
    const auto lines = document_lines(markdown);
    // The same marker list serves the placeholder search and the case check below, so both agree
    // on what counts as unfilled.
    const auto markers = placeholder_markers(sw.purity);
    r.placeholders = find_placeholders(lines, markers);
    // document_switches sets structure only when there is an entry with checks, so neither is
    // tested again here. Loosening that rule would make these lines dereference nothing.
    if (sw.structure) {
        r.missingSections = missing_required_sections(lines, sw.entry->checks->requiredSections);
        r.evidenceTableMissing = sw.entry->checks->evidenceTable && !evidence_table_present(lines);
    }
    if (sw.purity) r.purity = collect_purity_issues(markdown);
    // lookup.outcomes and knowledge run parallel to citations.entries: index i must mean the same
    // citation in all three. Reordering or filtering one of them alone would attach results to the
    // wrong law.
    for (std::size_t i = 0; i < citations.entries.size(); ++i) {
        auto [status, note] = decide_law_citation_status(citations.entries[i], lookup.state, lookup.note,
                                                         lookup.outcomes[i], knowledge[i], inputs.today);
        r.lawCitations.push_back({citations.entries[i].text, status, std::move(note)});
    }
    std::tie(r.lawSourceNote, r.lawSourceIncomplete) = finish_law_source_note(citations.entries, lookup);
    r.lawSource = lookup.law_source;
    r.lawTruncated = citations.truncated;
    auto cases = check_case_citations(lines, sw.case_elements, markers, inputs.retrieved_cases);
    // The totals come from the check's own counters and not from the size of this list, which is
    // why they are copied one by one.
    r.caseCitations = std::move(cases.listed);
    r.caseTruncated = cases.truncated;
    r.caseTotal = cases.total;
    r.caseIncomplete = cases.incomplete;
    r.caseRetrieved = cases.retrieved;
    // This must stay last, since the summary reads the fields set above.
    r.summary = drafting_summary(r, lookup.state);
    return r;
}

}  // namespace qm::drafting_check
