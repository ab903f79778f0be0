// The judge reference report the tracing hands back to the agent, and its
// fitting into a character budget: less detail first, then fewer peers,
// then fewer reversals.
#include <algorithm>
#include <array>

#include "foundation/core/utf8.h"
#include "law/judge_reference/judge_reference.h"

namespace qm::judge_reference {

namespace {

// Keys of every object in ascending byte order: nlohmann's sorted map.
using SortedJson = nlohmann::json;

// Both roster and tail matches count as confirmed. The sort in fit_judge_report and the suffix in
// render_reversal_hit share this test, so a new confirmed state has to be added here to affect
// both.
bool verified(const ReversalHit& h) {
    return h.signature_check == SignatureCheckState::verified_roster ||
           h.signature_check == SignatureCheckState::verified_tail;
}

// Walks the enum values rather than the map, so an outcome with no hits still appears with 0 and
// the report keeps the same keys whatever was found. It relies on AppealOutcome values running
// from 0 to kAppealOutcomes - 1 without gaps.
SortedJson outcome_counts(const std::map<AppealOutcome, std::uint32_t>& counts) {
    SortedJson j = SortedJson::object();
    for (std::size_t i = 0; i < kAppealOutcomes; ++i) {
        const auto o = static_cast<AppealOutcome>(i);
        auto it = counts.find(o);
        j[std::string(appeal_outcome_text(o))] = it == counts.end() ? 0u : it->second;
    }
    return j;
}

// The round trip through text rebuilds nested objects in the sorted map too, not just the
// outermost one.
SortedJson sorted(const Json& j) { return SortedJson::parse(j.dump()); }

// Measures the compact serialized text in Unicode scalars, not bytes: a Chinese character costs
// one although it takes three bytes in UTF-8. Keys, quotes and escapes count as well.
std::size_t length_of(const Json& report) { return core::count_scalars(report.dump()); }

}  // namespace

// The state's numeric value picks the template, so the array must stay in the enum's order. Each
// template holds one "{}", which is cut out and replaced by the instance: "二审" with the first
// template gives "已核验：二审署名含本人". In the last template the marker stands at position 0, so the part
// before it is empty.
std::string signature_check_text(SignatureCheckState state, std::string_view instance) {
    static constexpr std::array<std::string_view, 5> templates{
        "已核验：{}署名含本人", "已核验：{}署名栏为空，文尾原文含本人", "疑似，未能核验{}署名（不进结论）",
        "疑似，未核验{}署名（预算用尽前未查，不进结论）", "{}署名为他人，不算本人"};
    const std::string_view t = templates[static_cast<std::size_t>(state)];
    const std::size_t at = t.find("{}");
    return std::string(t.substr(0, at)) + std::string(instance) + std::string(t.substr(at + 2));
}

// Builds the object in sorted key order and converts it to Json through text at the end. Optional
// fields are left out when they have no value, so a reader must test for the key rather than
// expect an empty string.
Json render_reversal_hit(const ReversalHit& hit, std::size_t excerpt_limit, std::size_t issues_limit) {
    SortedJson j = SortedJson::object();
    j["second_case_no"] = hit.second_case_no;
    j["original_case_no"] = hit.original_case_no;
    j["second_court"] = hit.second_court;
    j["second_date"] = hit.second_date;
    j["url"] = hit.url;
    j["result"] = std::string(appeal_outcome_text(hit.result));
    j["second_panel"] = hit.second_panel;
    std::string check = signature_check_text(hit.signature_check, hit.signature_instance);
    // Only a confirmed signature gets a suffix about the bench. One signer gives "（独任）", whatever
    // the role; three signers with a role give "（role，合议庭 3 人）"; with no panel recorded the role
    // stands alone, if there is one.
    if (verified(hit)) {
        const std::size_t n = hit.signed_panel.size();
        if (n == 1) check += "（独任）";
        else if (n > 1)
            check += hit.signature_role ? "（" + *hit.signature_role + "，合议庭 " + std::to_string(n) + " 人）"
                                        : "（合议庭 " + std::to_string(n) + " 人）";
        else if (hit.signature_role)
            check += "（" + *hit.signature_role + "）";
    }
    j["signature_check"] = check;
    if (!hit.signed_panel.empty()) j["signed_panel"] = hit.signed_panel;
    if (hit.signature_role) j["signature_role"] = *hit.signature_role;
    if (!hit.reason_hint.empty()) j["reason_hint"] = hit.reason_hint;
    // A limit of 0 drops the field altogether, which is how the last detail level in
    // fit_judge_report sheds the long texts.
    if (issues_limit > 0 && !hit.disputed_issues.empty())
        j["disputed_issues"] = std::string(core::prefix_scalars(hit.disputed_issues, issues_limit));
    // The note is written only together with the excerpt, because it tells the reader how that
    // excerpt was chosen.
    if (excerpt_limit > 0 && !hit.reasoning_excerpt.empty()) {
        j["reasoning_excerpt"] = std::string(core::prefix_scalars(hit.reasoning_excerpt, excerpt_limit));
        j["excerpt_note"] = hit.excerpt_keyword_hit ? "本院认为中含撤销理由关键词的句子，逐字摘录"
                                                    : "未命中理由关键词，退回含撤销 / 发回字样的句子或开头一段，逐字摘录";
    }
    return Json::parse(j.dump());
}

// Assembles one complete report from the state and the already rendered case lists. It measures
// and trims nothing itself: the caller passes the lists at the detail it wants, along with how
// many entries it left out of each.
Json build_judge_report(const JudgeReportState& s, Json reversed, std::size_t omitted_reversed, Json peers,
                        std::size_t omitted_peers) {
    SortedJson j = SortedJson::object();
    j["title"] = "承办法官裁判参考（取数结果）";
    // Anything that is neither completed nor out of budget is reported as an error stop.
    j["status"] = s.stop.kind == StopReason::Kind::completed          ? "completed"
                  : s.stop.kind == StopReason::Kind::budget_exhausted ? "budget_exhausted"
                                                                      : "stopped_by_error";
    j["role"] = s.role;
    // nlohmann turns a braced list whose items are all pairs starting with a string into an
    // object. The inner date_range pair therefore becomes a two-item array of start and end.
    j["scope"] = {{"judge_name", s.judge_name}, {"trial_court", s.trial_court}, {"appellate_court", s.appellate_court},
                  {"cause", s.cause},           {"years", s.years},             {"focus", s.focus},
                  {"date_range", {s.date_range.first, s.date_range.second}}};
    j["credits"] = {{"spent", s.spent}, {"budget", s.budget}, {"search_calls", s.search_calls}, {"detail_calls", s.detail_calls}};
    j["first_instance"] = {{"listed_total", s.first_instance.listed_total}, {"collected", s.first_instance.collected},
                           {"slices", s.first_instance.slices},             {"judgments", s.first_instance.judgments},
                           {"rulings_and_others", s.first_instance.rulings_and_others}};
    j["second_instance"] = {{"listed_total", s.second_instance.listed_total},
                            {"collected", s.second_instance.collected},
                            {"slices", s.second_instance.slices}};
    j["result_counts"] = outcome_counts(s.result_counts);
    j["reversed_cases"] = sorted(reversed);
    j["same_court_other_judges_reversed"] = sorted(peers);
    j["reverse_check"] = {{"enabled", s.reverse_check.enabled},
                          {"complete", s.reverse_check.complete},
                          {"candidates", s.reverse_check.candidates},
                          {"checked", s.reverse_check.checked},
                          {"outcome_counts", outcome_counts(s.reverse_check.outcome_counts)}};
    j["inconclusive"] = s.inconclusive;
    j["data_gaps"] = {{"masked_original_case_no", s.gaps.masked_original_case_no},
                      {"original_case_no_not_found", s.gaps.original_case_no_not_found},
                      {"first_instance_not_collected", s.gaps.first_instance_not_collected},
                      {"mediation_shell", s.gaps.mediation_shell},
                      {"second_instance_detail_unavailable", s.gaps.second_instance_detail_unavailable},
                      {"truncated_time_slices", s.gaps.truncated_time_slices},
                      {"signature_not_this_judge", s.gaps.signature_not_this_judge},
                      {"ahs_mismatch_removed", s.gaps.ahs_mismatch_removed}};
    j["notes"] = s.notes;
    // The omission counts appear only when something was left out, so their presence tells the
    // agent that the lists are partial.
    if (omitted_reversed > 0) j["omitted_reversed_cases"] = omitted_reversed;
    if (omitted_peers > 0) j["omitted_same_court_peers"] = omitted_peers;
    if (s.first_list_warning) j["first_list_warning"] = *s.first_list_warning;
    // A completed run gets no "stop" key. The budget text is fixed and warns that unchecked does
    // not mean absent, while an error passes on its own message.
    if (s.stop.kind == StopReason::Kind::budget_exhausted)
        j["stop"] = {{"reason", "budget_exhausted"}, {"message", "已达律师确认的积分上限，返回已取得部分；未查部分不等于不存在。"}};
    else if (s.stop.kind == StopReason::Kind::error)
        j["stop"] = {{"reason", "error"}, {"message", s.stop.message}};
    return Json::parse(j.dump());
}

// Rebuilds and measures the whole report after each reduction and returns the first that fits. If
// none fits, the report without any cases is returned whatever its length, so max_chars is a
// target and not a guarantee.
Json fit_judge_report(const JudgeReportState& state, std::size_t max_chars) {
    std::vector<const ReversalHit*> reversed;
    for (const auto& h : state.reversed_hits) reversed.push_back(&h);
    // Entries are later dropped from the back, so this order decides what survives: confirmed
    // signatures first, then the latest second-instance date, then the lower case number. An
    // unconfirmed hit is thus given up before any confirmed one, however recent it is.
    std::ranges::stable_sort(reversed, [](const ReversalHit* a, const ReversalHit* b) {
        if (verified(*a) != verified(*b)) return verified(*a);
        if (a->second_date != b->second_date) return a->second_date > b->second_date;
        return a->second_case_no < b->second_case_no;
    });
    std::vector<const ReversalHit*> peers;
    // At most 15 peers are ever rendered, and the rest count as omitted from the start: 18 hits
    // give 15 shown and 3 omitted, even with ample room.
    for (std::size_t i = 0; i < state.same_court_peer_hits.size() && i < 15; ++i) peers.push_back(&state.same_court_peer_hits[i]);
    std::size_t omitted_peers = state.same_court_peer_hits.size() - peers.size();
    auto render = [](const std::vector<const ReversalHit*>& hits, std::size_t e, std::size_t i) {
        Json a = Json::array();
        for (const auto* h : hits) a.push_back(render_reversal_hit(*h, e, i));
        return a;
    };
    // Each pair is the excerpt limit and then the disputed-issues limit, in scalars, matching the
    // argument order of render_reversal_hit. The pairs must run from most to least detail because
    // the first fitting level wins.
    static constexpr std::array<std::pair<std::size_t, std::size_t>, 5> kLevels{
        {{800, 400}, {500, 250}, {300, 150}, {150, 80}, {0, 0}}};
    for (auto [e, i] : kLevels) {
        Json report = build_judge_report(state, render(reversed, e, i), 0, render(peers, e, i), omitted_peers);
        if (length_of(report) <= max_chars) return report;
    }
    // The reversed cases stay unchanged while peers are removed, so they are rendered once and
    // copied into each attempt.
    const Json bare_reversed = render(reversed, 0, 0);
    // The full peer list without long texts was already tried at the last level, so each pass
    // removes a peer before measuring again. Peers go in input order from the end, as they are not
    // sorted.
    while (!peers.empty()) {
        peers.pop_back();
        ++omitted_peers;
        Json report = build_judge_report(state, bare_reversed, 0, render(peers, 0, 0), omitted_peers);
        if (length_of(report) <= max_chars) return report;
    }
    std::size_t omitted_reversed = 0;
    for (;;) {
        // Reached with an empty list only on the first pass, when there were no reversed cases to
        // begin with; otherwise the return below ends the loop as soon as the last one is removed.
        if (reversed.empty()) return build_judge_report(state, Json::array(), omitted_reversed, Json::array(), omitted_peers);
        reversed.pop_back();
        ++omitted_reversed;
        Json report = build_judge_report(state, render(reversed, 0, 0), omitted_reversed, Json::array(), omitted_peers);
        if (length_of(report) <= max_chars || reversed.empty()) return report;
    }
}

}  // namespace qm::judge_reference
