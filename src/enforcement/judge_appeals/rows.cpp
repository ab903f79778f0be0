/*
 * Turns list answers of the legal-data service into rows, folds duplicate rows together, and
 * builds the search and detail requests the tracing sends. Members are read through one tolerant
 * text reader, so a missing or oddly typed member becomes empty text instead of an error. Parsed
 * rows carry the joined text in which later steps look for case numbers and courts. Case numbers
 * are rewritten to one fixed form so that they can serve as comparison keys.
 */
#include <fmt/format.h>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "enforcement/judge_appeals/rows_internal.h"

namespace qm::judge_appeals::detail {

namespace jr = judge_reference;

std::string date_text(CivilDate d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

namespace {
// Arrays are read recursively and joined by line breaks, so ["甲", 3] becomes 甲 and 3 on two lines.
// Booleans, nulls and objects give empty text, which callers treat like an absent member.
std::string value_text(const Json& v) {
    if (v.is_string()) return std::string(core::trim_unicode_whitespace(v.get_ref<const std::string&>()));
    if (v.is_number()) return v.dump();
    if (v.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += '\n';
            first = false;
            out += value_text(e);
        }
        return std::string(core::trim_unicode_whitespace(out));
    }
    return {};
}
}  // namespace

std::string member_text(const Json& object, std::string_view key) {
    const Json* member = core::json_member(object, key);
    return member == nullptr ? std::string() : value_text(*member);
}

std::vector<Row> parse_rows(const Json& response, bool remand) {
    std::vector<Row> out;
    const Json* rows = judgment_list_rows(response);
    if (!rows) return out;
    for (const auto& r : *rows) {
        Row row;
        row.id = member_text(r, "id");
        row.case_no = jr::compact_text(member_text(r, "ah"));
        // A row with neither number nor id could be neither matched nor fetched later, so it is
        // dropped here.
        if (row.case_no.empty() && row.id.empty()) continue;
        for (auto key : {"content", "highlight", "ajjbqk_content", "fxgc_content", "summary_content", "llm_content", "title"}) {
            std::string t = member_text(r, key);
            if (t.empty()) continue;
            if (!row.summary.empty()) row.summary += '\n';
            row.summary += t;
        }
        // The phrase is looked for in the joined text, so it counts whichever of the fields above
        // carried it.
        row.mediation = row.summary.find("以调解方式结案") != std::string::npos;
        row.court = member_text(r, "jbdw");
        row.date = member_text(r, "cprq");
        row.url = member_text(r, "url");
        row.kind = member_text(r, "wszl");
        row.closure = member_text(r, "jafs");
        // The flag records which search found the row, not how the appeal ended.
        row.remand = remand;
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<Row> merge_rows(const std::vector<Row>& rows) {
    std::vector<Row> kept;
    for (const auto& r : rows) {
        Row* same = nullptr;
        for (auto& k : kept) {
            const bool by_no = !r.case_no.empty() && !k.case_no.empty();
            // Case numbers decide when both rows have one; the id is used only when at least one
            // lacks a number. Two rows with the same id but different numbers therefore stay
            // separate.
            if (by_no ? r.case_no == k.case_no : (!r.id.empty() && r.id == k.id)) {
                same = &k;
                break;
            }
        }
        if (!same) {
            kept.push_back(r);
            continue;
        }
        same->remand = same->remand || r.remand;
        for (auto [to, from] : {std::pair{&same->id, &r.id}, {&same->url, &r.url}, {&same->kind, &r.kind},
                                {&same->closure, &r.closure}})
            if (to->empty()) *to = *from;
        // Text already contained in the kept summary is not added again. An empty summary is found
        // in any text, so it adds nothing.
        if (same->summary.find(r.summary) == std::string::npos) {
            if (!same->summary.empty()) same->summary += '\n';
            same->summary += r.summary;
        }
        // The mark survives only if all merged copies carry it; one copy with other text clears
        // it. The remand flag works the other way round and sticks once set.
        same->mediation = same->mediation && r.mediation;
    }
    return kept;
}

void collect_strings(const Json& v, std::string& out) {
    if (v.is_string()) {
        out += v.get_ref<const std::string&>();
        out += '\n';
    } else if (v.is_array() || v.is_object()) {
        // Iterating an object visits its values, so member names are not collected. The line break
        // after each string keeps neighbouring texts from running together into a false match.
        for (const auto& e : v) collect_strings(e, out);
    }
}

// Year 2023, court code 京0108, number 123 and an empty suffix give （2023）京0108民初123号. The fixed
// brackets and order let two spellings of one number compare equal once parsed.
std::string canonical_case_number(const jr::CaseNo& number) {
    if (const auto* m = std::get_if<jr::ModernCaseNo>(&number))
        return fmt::format("（{}）{}民初{}号{}", m->year, m->court_code, m->seq, m->suffix);
    const auto& l = std::get<jr::LegacyCaseNo>(number);
    return fmt::format("（{}）{}{}初字第{}号", l.year, l.court_abbr, l.kind, l.seq);
}

int list_outcome_class(std::string_view closure) {
    std::string t;
    // Whitespace inside the text is removed too, so 发 回 重审 still matches 发回.
    for (auto s : core::Utf8Scalars(closure))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(t, s.scalar);
    auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
    if (t.empty()) return -1;
    // The order of the tests decides when several words occur: text with both 指令 and 发回 gives 2,
    // not 1. Results are cast to the appeal outcome type by the runs, so the numbers must stay in
    // step with it.
    if (has("撤回上诉")) return 0;
    if (has("指令")) return 2;
    if (has("发回")) return 1;
    if (has("驳回起诉")) return 3;
    if (has("改判")) return 4;
    // This needs the whole text to be 维持. Anything longer gives -1, and the runs then read the
    // full decision instead of trusting the list.
    if (t == "维持") return 6;
    return -1;
}

namespace {
Json search(const JudgeTraceJob& job, std::string qw, bool and_mode, const std::string& court, CivilDate from,
            CivilDate to, bool second) {
    Json a = Json::object();
    a["qw"] = std::move(qw);
    if (and_mode) a["search_mode"] = "and";
    a["jbdw"] = Json::array({court});
    a["ay"] = Json::array({job.args.cause});
    if (second) a["ah"] = "民终";
    a["ja_start"] = date_text(from);
    a["ja_end"] = date_text(to);
    a["top_k"] = 50;
    return a;
}
}  // namespace

Json first_instance_search(const JudgeTraceJob& job, CivilDate from, CivilDate to) {
    return search(job, job.args.judge_name, true, job.args.trial_court, from, to, false);
}
Json appellate_judge_search(const JudgeTraceJob& job, bool remand, CivilDate from, CivilDate to) {
    return search(job, remand ? fmt::format("{} 发回重审", job.args.judge_name) : job.args.judge_name, true,
                  job.args.appellate_court.value_or(""), from, to, true);
}
Json second_instance_search(const JudgeTraceJob& job, Route route, const std::string& code, CivilDate from, CivilDate to) {
    // Code 京0108 on the remand route gives the query 京0108民初 发回重审. The full route sends the first
    // term alone and without the "and" mode.
    std::string qw = code + "民初";
    if (route == Route::remand) qw += " 发回重审";
    if (route == Route::reversal) qw += " 撤销 改判";
    return search(job, std::move(qw), route != Route::full, job.args.appellate_court.value_or(""), from, to, true);
}
std::optional<Json> detail_request(const Row& row) {
    if (row.id.empty() && row.case_no.empty()) return std::nullopt;
    Json a = Json::object();
    a["type"] = "ptal";
    // The id wins when both are present; the case number is the fallback.
    if (!row.id.empty()) a["id"] = row.id;
    else a["ah"] = row.case_no;
    return a;
}

}  // namespace qm::judge_appeals::detail
