/*
 * Turns home cards and elements JSON into the case list, and holds the pure text steps of the case
 * brief: cutting the overview body and choosing case numbers. For each card that passes the
 * filters, build_case_list calls the loader, parses the payload and lets list_item merge the two,
 * with element values taking precedence over the card's. Text that does not parse becomes a
 * discarded JSON value instead of an exception, and callers turn it into a fallback. Nothing here
 * keeps state between calls.
 */
#include "case/case_reads/case_list.h"

#include <nlohmann/json.hpp>

#include "case/case_reads/read_scope.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"

namespace qm::case_reads {

using nlohmann::json;

// The header declares this extern, which gives the constant external linkage; a namespace-scope
// const would otherwise be private to this source file. build_case_list sends the text to the
// reader as it stands, so it has to match the filters there.
const std::string_view kCaseListNote =
    "与首页相同：只列未归档的诉讼 / 执行案件；尽调项目、接谈与破产工作台里的案件不在此列。已结案件默认隐藏，可用 "
    "include_ended=true 一并列出。case_status 是案件状态（如待开庭、执行中，未填为 null）；analysis_status "
    "是材料分析进度，不是案件状态。单个案件的详情（案由、原件文件夹、总览正文等）用 get_case_brief 获取。";

const std::string_view kCaseBriefNote =
    "material_root_path 是本案原件文件夹的绝对路径，用你自己的读写工具直接操作（读、新增、修改都可以，软件不代写，原件"
    "文件夹不拦截）。动过之后一定提醒用户到案件页点「重新扫描」或「重新分析」，否则软件登记的材料和磁盘对不上；没必要就"
    "别改名、移动或删除。识别稿和工作区文稿存在软件数据库中，只能用 list_case_docs / read_case_doc / "
    "list_case_workspace_docs / read_case_workspace_doc "
    "读取；卷宗台自己的数据目录（案件数据库、识别稿、成果、凭据所在目录）只许读不许写，写、改、删会被拦下，绝不要去磁盘上找镜"
    "像、缓存或数据库文件改。";

namespace {

// The false argument turns off parse exceptions; bad or empty text yields a value for which
// is_discarded() is true.
json parse_or_discard(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// An absent value becomes JSON null, so the key stays in the output and readers can rely on it
// being there.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Eligibility values outside these three, "unknown" among them, count as not ended, so such cases
// stay in the default list.
bool is_ended(std::string_view eligibility) {
    return eligibility == "ended_closed" || eligibility == "ended_mediated" || eligibility == "ended_other";
}

json next_hearing_value(const std::string& text) {
    json v = parse_or_discard(text);
    return v.is_discarded() ? json{{"state", "unavailable"}} : v;
}

// Merges one card with its elements. Null elements make every lookup come back empty, so each
// field falls back to the card, or to null where the card has no counterpart, as with case_status.
json list_item(const HomeCaseCard& card, const json& elements, bool elements_unavailable) {
    auto el = [&](std::string_view m) {
        return core::json_trimmed_text_member(elements, m, core::is_ascii_whitespace_or_ideographic_space);
    };
    json item;
    item["case_id"] = card.case_id;
    item["title"] = card.title;
    item["classification"] = card.classification;
    // The trial number wins over the enforcement number, and the card's own number comes last. A
    // blank trial number counts as missing: with " " and "执2号" the result is "执2号".
    std::optional<std::string> number = el("trial_case_number");
    if (!number) number = el("enforcement_case_number");
    if (!number) number = card.case_number;
    item["case_number"] = opt(number);
    item["case_status"] = opt(el("case_status"));
    item["analysis_status"] = card.analysis_status_label;
    item["eligibility"] = card.eligibility;
    item["next_hearing"] = next_hearing_value(card.next_hearing_json);
    item["next_hearing_date"] = opt(card.confirmed_hearing_date);
    item["next_ai_hearing_date"] = opt(card.ai_hearing_date);
    std::optional<std::string> court = el("authority");
    if (!court) court = card.court_label;
    item["court"] = opt(court);
    auto client = el("client");
    auto opponent = el("opponent");
    // The card's summary is used only when both sides are missing. One known side stands alone, so
    // client "甲" with a blank opponent gives "甲", not "甲 vs ".
    std::optional<std::string> parties;
    if (client && opponent) parties = *client + " vs " + *opponent;
    else if (client) parties = client;
    else if (opponent) parties = opponent;
    else parties = card.party_summary;
    item["party_summary"] = opt(parties);
    // Written only on failure, so readers must test for the key's presence rather than expect
    // false.
    if (elements_unavailable) item["elements_unavailable"] = true;
    return item;
}

}  // namespace

std::optional<std::string> element_text(std::string_view elements_json, std::string_view member) {
    return core::json_trimmed_text_member(parse_or_discard(elements_json), member,
                                          core::is_ascii_whitespace_or_ideographic_space);
}

std::string build_case_list(const std::vector<HomeCaseCard>& cards, bool include_ended, const ElementsLoader& load) {
    json cases = json::array();
    for (const HomeCaseCard& card : cards) {
        // Tested apart from include_ended, so asking for ended cases does not bring these back.
        // Both filters run before the loader, which spares hidden cases an element read.
        if (card.procedure_stage_label && *card.procedure_stage_label == "破产") continue;
        if (!include_ended && is_ended(card.eligibility)) continue;
        json elements;  // null: no elements
        bool unavailable = false;
        if (load) {
            ElementsLoad got = load(card.case_id);
            if (!got) unavailable = true;
            else if (*got) {
                elements = parse_or_discard(**got);
                // A payload that does not parse is treated like having no elements; only a failed
                // load sets the unavailable mark.
                if (elements.is_discarded()) elements = nullptr;
            }
        }
        cases.push_back(list_item(card, elements, unavailable));
    }
    json out;
    // The size has to be taken before cases is moved from two lines below.
    out["total"] = cases.size();
    out["includes_ended"] = include_ended;
    out["cases"] = std::move(cases);
    out["note"] = std::string(kCaseListNote);
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw, and one bad stored string would lose the whole list.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts code points by skipping UTF-8 continuation bytes, so a cut never splits a character. For
// "a字b" with limit 2, the third character starts at byte 4, so the body is the first 4 bytes,
// "a字", and total_chars is 3. The scan goes on past the cut because total_chars covers the full
// body.
OverviewCut cut_overview_body(std::string_view body, std::size_t limit) {
    OverviewCut cut;
    std::size_t cut_at = body.size();
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // Checked before the increment, so it hits once, at the lead byte of the first character
        // over the limit. A body of exactly limit characters never gets here and stays whole.
        if (cut.total_chars == limit) cut_at = i;
        ++cut.total_chars;
    }
    cut.truncated = cut.total_chars > limit;
    cut.body = std::string(body.substr(0, cut.truncated ? cut_at : body.size()));
    return cut;
}

std::string brief_case_numbers(const std::vector<BriefProcedure>& procedures,
                               const std::optional<std::string>& elements_json) {
    const json elements = elements_json ? parse_or_discard(*elements_json) : json(nullptr);
    // Counted up front because the fallback below depends on the totals. Procedures that have
    // their own number count too: of two enforcement procedures, one numbered, the other still
    // gets null. Every domain except "enforcement" falls into the other group, so a trial plus an
    // appeal makes two.
    std::size_t enforcement = 0, other = 0;
    for (const auto& p : procedures) (p.domain == "enforcement" ? enforcement : other) += 1;
    json out = json::array();
    for (const auto& p : procedures) {
        std::optional<std::string> number, source;
        if (p.case_no && !core::trim_copy(*p.case_no, core::is_ascii_whitespace_or_ideographic_space).empty()) {
            number = core::trim_copy(*p.case_no, core::is_ascii_whitespace_or_ideographic_space);
            source = "procedure";
        } else if (p.domain == "enforcement") {
            if (enforcement == 1)
                number = core::json_trimmed_text_member(elements, "enforcement_case_number",
                                                        core::is_ascii_whitespace_or_ideographic_space);
        } else if (other == 1) {
            number = core::json_trimmed_text_member(elements, "trial_case_number",
                                                    core::is_ascii_whitespace_or_ideographic_space);
        }
        // With a number but no source yet, the number can only have come from the elements;
        // without a number both fields stay null.
        if (number && !source) source = "case_elements";
        out.push_back(json{{"procedure_id", p.procedure_id},
                           {"label", p.label},
                           {"case_no", opt(number)},
                           {"case_no_source", opt(source)},
                           {"domain", p.domain},
                           {"status", p.status},
                           {"current", p.current}});
    }
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qm::case_reads
