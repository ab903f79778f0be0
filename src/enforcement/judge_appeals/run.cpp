// The tracing runs: the trial judge's first-instance list, the appellate
// court, the second-instance routes, matching, the details of the matched
// appeals with the first-instance signature, the reverse lookup over the
// same court's reversals; the appellate judge's own second-instance list;
// and the report of whatever the job holds when the run ends.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "enforcement/judge_appeals/rows_internal.h"

namespace qm::judge_appeals {
namespace {

namespace jr = judge_reference;
using namespace detail;

// The sum is formed in 64 bits and capped instead of wrapping. The budget check relies on this,
// because a wrapped sum would look small and let another paid call through.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t(a) + b;
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

struct FirstCase {
    Row row;
    jr::CaseNo number;
};
// The original case numbers come from the list summary. The masked flag is worked out only when
// none were found, to tell a hidden number from a missing one.
struct Candidate {
    Row row;
    std::vector<jr::CaseNo> originals;
    bool masked = false;
};
// A hit handed over to the other judges stays in the vector with this flag set, and the report
// skips it.
struct Reversed {
    jr::ReversalHit hit;
    bool moved = false;
};

// Running out of budget is an ordinary end that still yields a report; the error text of the
// outcome is kept for real failures.
enum class End { success, budget };
using Outcome = std::expected<End, std::string>;

Outcome stop_of(const CallStop& s) {
    if (s.budget) return End::budget;
    return std::unexpected(s.message);
}

// Codes 1 to 5 lie between 0 for a withdrawn appeal and 6 for an upheld judgment. The -1 of an
// unknown list entry is also false here.
bool is_reversal(int c) { return c >= 1 && c <= 5; }

// Holds the state of one run. Either trial() or appellate() is called once and report() after it,
// even when the run stopped early, since the raw rows and hits gathered so far remain here. The
// job, context and report state are held by reference and must outlive this object.
struct Trace {
    JudgeTraceJob& job;
    const host_tools::ToolCallContext& ctx;
    jr::JudgeReportState& r;
    std::vector<Row> first_rows, second_rows;
    std::vector<FirstCase> first;
    std::vector<Candidate> candidates;
    // These let the report finish lists that a stop left unprocessed without processing a finished
    // list again, which would count its gaps twice.
    bool first_finished = false, second_finished = false;
    std::set<std::string> codes;
    std::vector<Reversed> reversed;
    std::uint32_t reverse_found = 0;
    bool kinds_present = false, legacy_seen = false;

    void count(jr::AppealOutcome o) { r.result_counts[o] = sat_add(r.result_counts[o], 1); }

    // One list search over a date range, slices split as the totals ask.
    enum class Stats { first, second, route };
    std::expected<void, CallStop> list(const std::function<Json(CivilDate, CivilDate)>& request, bool remand,
                                       std::vector<Row>& into, Stats stats) {
        std::deque<std::pair<CivilDate, CivilDate>> queue{{job.start, job.today}};
        while (!queue.empty()) {
            // The slice is copied because popping the queue would leave a reference dangling.
            const auto slice = queue.front();
            queue.pop_front();
            auto response = budgeted_list_search(job, request(slice.first, slice.second), ctx);
            if (!response) return std::unexpected(std::move(response.error()));
            const std::uint32_t total = judgment_list_total(*response);
            // Rows are kept even if the range is about to be split. The narrower searches may
            // return them again, and the later merge removes such duplicates.
            for (auto& row : parse_rows(*response, remand)) into.push_back(std::move(row));
            const auto plan = jr::plan_date_slices(slice.first, slice.second, total);
            if (plan.kind == jr::DateSlicePlan::Kind::slices) {
                // Pushing to the front in reverse order keeps the slices in sequence: for A and B,
                // B goes in first and A is searched next.
                for (auto it = plan.slices.rbegin(); it != plan.slices.rend(); ++it) queue.push_front(*it);
                continue;
            }
            // A range too short to split is counted as truncated and then treated as a final
            // slice.
            if (plan.kind == jr::DateSlicePlan::Kind::too_short) r.gaps.truncated_time_slices = sat_add(r.gaps.truncated_time_slices, 1);
            // Totals are added for unsplit ranges only. If a range of 120 splits into 70 and 50,
            // the listed total is 120 over two slices, not 240 over three. Route searches add
            // nothing, as their hits are a narrowed selection.
            if (stats == Stats::first) {
                r.first_instance.listed_total = sat_add(r.first_instance.listed_total, total);
                r.first_instance.slices = sat_add(r.first_instance.slices, 1);
            } else if (stats == Stats::second) {
                r.second_instance.listed_total = sat_add(r.second_instance.listed_total, total);
                r.second_instance.slices = sat_add(r.second_instance.slices, 1);
            }
        }
        return {};
    }

    // Turns the raw rows into the list of usable first-instance cases and collects the court codes
    // the second-instance searches are built from. Rows without 初 in their number are dropped
    // silently; mediation rows and unreadable numbers are counted.
    void finish_first() {
        first_finished = true;
        std::uint32_t unparsed = 0;
        for (auto& row : merge_rows(first_rows)) {
            if (row.case_no.find("初") == std::string::npos) continue;
            if (row.mediation) {
                r.gaps.mediation_shell = sat_add(r.gaps.mediation_shell, 1);
                continue;
            }
            auto number = jr::parse_case_no(row.case_no);
            if (!number) {
                ++unparsed;
                continue;
            }
            // Old-style numbers have no court code, so they can be matched but cannot start a
            // search. The flag later selects the right explanation when no code is found.
            if (const auto* m = std::get_if<jr::ModernCaseNo>(&*number)) codes.insert(m->court_code);
            else legacy_seen = true;
            first.push_back({std::move(row), std::move(*number)});
        }
        if (unparsed > 0) job.notes.push_back(fmt::format("一审清单有 {} 件案号无法解析，未参与对号", unparsed));
        r.first_instance.collected = static_cast<std::uint32_t>(first.size());
        std::uint32_t judgments = 0;
        for (const auto& f : first) {
            // One row with a document kind is enough. Without it, a judgment count of zero would
            // mean missing data, and the report gives no warning about the list.
            if (!f.row.kind.empty()) kinds_present = true;
            if (f.row.kind.find("判决") != std::string::npos) ++judgments;
        }
        r.first_instance.judgments = judgments;
        r.first_instance.rulings_and_others = r.first_instance.collected - judgments;
    }

    // Rebuilds the candidates from the merged rows. Matching keeps pointers into this vector, so
    // it must not run again while they are in use.
    void finish_second() {
        second_finished = true;
        candidates.clear();
        for (auto& row : merge_rows(second_rows)) {
            Candidate c;
            // The summary has to be read before the row is moved into the candidate below.
            c.originals = jr::find_original_case_nos(row.summary);
            if (c.originals.empty()) c.masked = jr::has_masked_original_case_no(row.summary);
            c.row = std::move(row);
            candidates.push_back(std::move(c));
        }
        r.second_instance.collected = static_cast<std::uint32_t>(candidates.size());
    }

    bool from_court(const jr::CaseNo& n) const {
        if (const auto* m = std::get_if<jr::ModernCaseNo>(&n)) return codes.contains(m->court_code);
        const auto& l = std::get<jr::LegacyCaseNo>(n);
        // An old-style abbreviation belongs to the trial court if it occurs in the court's name: 海
        // is found in 北京市海淀区人民法院. The empty check is needed because empty text is found in any
        // name.
        return !l.court_abbr.empty() && job.args.trial_court.find(l.court_abbr) != std::string::npos;
    }

    // Puts likely reversals first, then rows from the remand search, then newer dates if asked.
    // Callers cut off the tail by count or budget, so this order decides what gets checked. Dates
    // are compared as text, which works for the form 2024-03-05, and the stable sort keeps ties in
    // list order.
    static void order(std::vector<const Candidate*>& list, bool by_date) {
        std::stable_sort(list.begin(), list.end(), [by_date](const Candidate* a, const Candidate* b) {
            const bool ra = is_reversal(list_outcome_class(a->row.closure)), rb = is_reversal(list_outcome_class(b->row.closure));
            if (ra != rb) return ra;
            if (a->row.remand != b->row.remand) return a->row.remand;
            return by_date && a->row.date > b->row.date;
        });
    }

    // Values from the detail win, and the list row fills in where the detail is blank. The
    // signature starts as unchecked, and callers must replace that state once they have looked at
    // the signers.
    jr::ReversalHit hit_of(const Row& row, const Json& d, std::string first_no, jr::AppealOutcome cls,
                           std::string_view level) {
        jr::ReversalHit h;
        h.second_case_no = row.case_no;
        h.original_case_no = std::move(first_no);
        auto or_row = [](std::string detail_text, const std::string& fallback) {
            return core::is_blank(detail_text) ? fallback : detail_text;
        };
        h.second_court = or_row(member_text(d, "jbdw"), row.court);
        h.second_date = or_row(member_text(d, "cprq"), row.date);
        h.second_panel = panel(d);
        // The limit counts Unicode characters, not bytes, so a Chinese character is not cut in
        // half.
        h.disputed_issues = std::string(core::prefix_scalars(member_text(d, "zyjd"), 400));
        const auto excerpt = jr::extract_reasoning_excerpt(member_text(d, "fxgc"), 800);
        h.reasoning_excerpt = excerpt.text;
        h.excerpt_keyword_hit = excerpt.keyword_hit;
        h.reason_hint = jr::article177_reason_hint(member_text(d, "yyft"));
        h.url = or_row(member_text(d, "url"), row.url);
        h.signature_instance = std::string(level);
        h.result = cls;
        h.signature_check = jr::SignatureCheckState::unchecked;
        return h;
    }

    static std::vector<std::string> panel(const Json& d) {
        std::vector<std::string> out;
        if (!d.is_object() || !d.contains("judge") || !d["judge"].is_array()) return out;
        for (const auto& m : d["judge"]) {
            const std::string name = member_text(m, "name");
            if (name.empty()) continue;
            const std::string role = member_text(m, "role");
            // A member with a role reads as role, space, name; entries without a name are skipped.
            out.push_back(role.empty() ? name : role + " " + name);
        }
        return out;
    }

    // Accepts one string or an array of strings. Numbers that read the same in canonical form are
    // kept once, in their original order, because callers may take the first.
    std::vector<jr::CaseNo> detail_originals(const Json& d) const {
        std::vector<jr::CaseNo> out;
        std::set<std::string> seen;
        if (!d.is_object() || !d.contains("ahs")) return out;
        std::vector<std::string> texts;
        if (d["ahs"].is_string()) texts.push_back(d["ahs"].get<std::string>());
        else if (d["ahs"].is_array())
            for (const auto& e : d["ahs"])
                if (e.is_string()) texts.push_back(e.get<std::string>());
        for (const auto& t : texts)
            if (auto n = jr::parse_case_no(t); n && seen.insert(canonical_case_number(*n)).second) out.push_back(*n);
        return out;
    }

    // 0 roster, 1 signature text, 2 others, 3 cannot tell.
    static std::pair<int, std::optional<std::string>> signature(const Json& d, std::string_view name) {
        // A role is passed on only when the judge was found. Missing data gets its own status, so
        // it is not mistaken for proof that someone else signed.
        const auto m = jr::match_judge_signature(d, name);
        switch (m.kind) {
            case jr::JudgeSignatureMatch::Kind::roster: return {0, m.role};
            case jr::JudgeSignatureMatch::Kind::tail_text: return {1, m.role};
            case jr::JudgeSignatureMatch::Kind::not_found: return {2, std::nullopt};
            case jr::JudgeSignatureMatch::Kind::no_data: break;
        }
        return {3, std::nullopt};
    }

    // Takes back the outcome counted for this hit and copies it to the peers' list. The signature
    // state and panel must be set before the call, as later changes would not reach the copy.
    void move_to_other_judges(std::size_t i) {
        auto& c = r.result_counts[reversed[i].hit.result];
        if (c > 0) --c;
        r.same_court_peer_hits.push_back(reversed[i].hit);
        reversed[i].moved = true;
    }

    // Runs the trial judge's path: first-instance list, appellate court, second-instance searches,
    // matching, details of matched appeals, then the reverse lookup. A stop returns at once, and
    // what was gathered stays in the members for the report.
    Outcome trial() {
        if (auto l = list([&](CivilDate a, CivilDate b) { return first_instance_search(job, a, b); }, false, first_rows,
                          Stats::first);
            !l)
            return stop_of(l.error());
        finish_first();
        if (first.empty()) {
            job.notes.push_back("一审清单为空（该法官在此法院、此案由、此时间段没有检索到可用的一审裁判文书），未查二审。");
            return End::success;
        }
        // The summaries are searched first because they are already here. Only if none names the
        // appellate court are details fetched, which costs credits.
        if (!job.args.appellate_court) {
            for (const auto& f : first)
                if (auto court = jr::extract_appellate_court(f.row.summary)) {
                    job.args.appellate_court = *court;
                    break;
                }
            int tried = 0;
            for (const auto& f : first) {
                // At most two details are tried. Rows that cannot be requested do not use up a
                // try, but an empty answer does.
                if (job.args.appellate_court || tried == 2) break;
                auto request = detail_request(f.row);
                if (!request) continue;
                ++tried;
                auto d = budgeted_case_detail(job, *request, ctx);
                if (!d) return stop_of(d.error());
                if (!*d) continue;
                std::string all;
                collect_strings(**d, all);
                if (auto court = jr::extract_appellate_court(all)) job.args.appellate_court = *court;
            }
            if (!job.args.appellate_court)
                return std::unexpected(std::string(
                    "推断不出二审法院：元典里这位法官名下取到的文书没有「上诉于……人民法院」（多为保全 / 撤诉裁定）。请从本案一审判决书"
                    "落款前的「上诉于……」读出二审法院全称，填 appellate_court 后重试"));
        }
        r.appellate_court = *job.args.appellate_court;
        // The second-instance queries start with a court code, so without one there is nothing to
        // search for. The run ends normally with a note.
        if (codes.empty()) {
            job.notes.push_back(legacy_seen ? "一审案号均为 2016 年前老编号（没有法院代字），未做二审检索。"
                                            : "一审案号读不出法院代字，未做二审检索。");
            return End::success;
        }
        // Two searches run per code, so two codes mean four before any splitting. The remand
        // search is part of both focus settings, because its flag raises the priority of the rows
        // it finds.
        for (const auto& code : codes) {
            const Route routes[2] = {job.args.focus_full ? Route::full : Route::remand,
                                     job.args.focus_full ? Route::remand : Route::reversal};
            for (Route route : routes) {
                auto l = list([&](CivilDate a, CivilDate b) { return second_instance_search(job, route, code, a, b); },
                              route == Route::remand, second_rows, route == Route::full ? Stats::second : Stats::route);
                if (!l) return stop_of(l.error());
            }
        }
        finish_second();

        // Matching.
        std::map<std::string, const FirstCase*> index;
        // If two cases share a canonical number, emplace keeps the first. The index points into
        // the first-instance vector, which must not change from here on.
        for (const auto& f : first) index.emplace(canonical_case_number(f.number), &f);
        std::vector<std::pair<const Candidate*, const FirstCase*>> pairs;
        std::vector<const Candidate*> same_court;
        for (const auto& c : candidates) {
            // Without an original number there is nothing to match. The two counters separate
            // numbers hidden in the text from numbers not present.
            if (c.originals.empty()) {
                if (c.masked) r.gaps.masked_original_case_no = sat_add(r.gaps.masked_original_case_no, 1);
                else r.gaps.original_case_no_not_found = sat_add(r.gaps.original_case_no_not_found, 1);
                continue;
            }
            const FirstCase* hit = nullptr;
            // The first original number that is in the judge's list decides, so a candidate forms
            // at most one pair.
            for (const auto& n : c.originals)
                if (auto it = index.find(canonical_case_number(n)); it != index.end()) {
                    hit = it->second;
                    break;
                }
            // Unmatched candidates from the same trial court are kept for the reverse lookup,
            // since the name search may have missed the judge's own cases. Candidates from other
            // courts are left out.
            if (hit) pairs.emplace_back(&c, hit);
            else if (std::any_of(c.originals.begin(), c.originals.end(), [&](const auto& n) { return from_court(n); }))
                same_court.push_back(&c);
        }
        {
            // The shared sort works on candidates, so the pairs are rebuilt in its order. As a
            // candidate occurs in one pair at most, the inner loop adds exactly one entry for it.
            std::vector<const Candidate*> order_of;
            for (auto& p : pairs) order_of.push_back(p.first);
            order(order_of, true);
            std::vector<std::pair<const Candidate*, const FirstCase*>> sorted;
            for (auto* c : order_of)
                for (auto& p : pairs)
                    if (p.first == c) sorted.push_back(p);
            pairs = std::move(sorted);
        }

        // The matched appeals.
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const Candidate& c = *pairs[i].first;
            const FirstCase& f = *pairs[i].second;
            const int listed = list_outcome_class(c.row.closure);
            // Withdrawn and upheld appeals are counted from the list alone, which saves a paid
            // detail call. Unknown and reversal classes go on to the full decision.
            if (listed == 0 || listed == 6) {
                count(static_cast<jr::AppealOutcome>(listed));
                continue;
            }
            auto request = detail_request(c.row);
            if (!request) {
                r.gaps.second_instance_detail_unavailable = sat_add(r.gaps.second_instance_detail_unavailable, 1);
                continue;
            }
            auto d = budgeted_case_detail(job, *request, ctx);
            if (!d) {
                // The current appeal is among the unknown ones: a stop at index 3 of 10 pairs
                // leaves 7.
                job.notes.push_back(fmt::format("有 {} 件对上号的二审还没取到详情（查询中途停止），它们的结果类型未知。",
                                                pairs.size() - i));
                return stop_of(d.error());
            }
            if (!*d) {
                r.gaps.second_instance_detail_unavailable = sat_add(r.gaps.second_instance_detail_unavailable, 1);
                continue;
            }
            const auto ahs = detail_originals(**d);
            const std::string first_no = canonical_case_number(f.number);
            // The detail's own list of related numbers overrules the match made from the summary.
            // If that list is empty, the match stands.
            if (!ahs.empty() && std::none_of(ahs.begin(), ahs.end(),
                                             [&](const auto& n) { return canonical_case_number(n) == first_no; })) {
                r.gaps.ahs_mismatch_removed = sat_add(r.gaps.ahs_mismatch_removed, 1);
                continue;
            }
            const auto cls = jr::classify_appeal_outcome(member_text(**d, "pjjg"));
            // The outcome is counted before the signature is checked. If someone else turns out to
            // have signed, the move to the peers takes the count back.
            count(cls);
            if (!is_reversal(static_cast<int>(cls))) continue;
            // The hit is stored before the first-instance detail is fetched, so a stop in that
            // call still leaves it in the report as unchecked.
            reversed.push_back({hit_of(c.row, **d, f.row.case_no, cls, "一审"), false});
            const std::size_t at = reversed.size() - 1;
            auto first_request = detail_request(f.row);
            if (!first_request) {
                reversed[at].hit.signature_check = jr::SignatureCheckState::unverifiable;
                r.gaps.first_instance_not_collected = sat_add(r.gaps.first_instance_not_collected, 1);
                continue;
            }
            auto fd = budgeted_case_detail(job, *first_request, ctx);
            if (!fd) {
                // This appeal's outcome is already known, so it is not counted: a stop at index 3
                // of 10 leaves 6, and a stop at the last one needs no note.
                if (i + 1 < pairs.size())
                    job.notes.push_back(fmt::format("还有 {} 件对上号的二审没来得及取详情（查询中途停止），它们的结果类型未知。",
                                                    pairs.size() - i - 1));
                return stop_of(fd.error());
            }
            if (!*fd) {
                reversed[at].hit.signature_check = jr::SignatureCheckState::unverifiable;
                r.gaps.first_instance_not_collected = sat_add(r.gaps.first_instance_not_collected, 1);
                continue;
            }
            const auto [status, role] = signature(**fd, job.args.judge_name);
            reversed[at].hit.signed_panel = panel(**fd);
            if (status == 2) {
                r.gaps.signature_not_this_judge = sat_add(r.gaps.signature_not_this_judge, 1);
                reversed[at].hit.signature_check = jr::SignatureCheckState::other_signer;
                move_to_other_judges(at);
            } else if (status == 3) {
                reversed[at].hit.signature_check = jr::SignatureCheckState::unverifiable;
            } else {
                reversed[at].hit.signature_check =
                    status == 0 ? jr::SignatureCheckState::verified_roster : jr::SignatureCheckState::verified_tail;
                reversed[at].hit.signature_role = role;
            }
        }
        return reverse_lookup(same_court);
    }

    // Works backwards from reversals of the same court to find cases this judge signed that the
    // name search did not list. The number of candidates is recorded even when the lookup is
    // switched off.
    Outcome reverse_lookup(const std::vector<const Candidate*>& same_court) {
        r.reverse_check.candidates = static_cast<std::uint32_t>(same_court.size());
        if (!job.args.same_court_peers) return End::success;
        std::vector<const Candidate*> kept;
        for (const Candidate* c : same_court) {
            const int listed = list_outcome_class(c->row.closure);
            if (listed == 0 || listed == 6) {
                // These go to the lookup's own counts, not to the judge's results, because nobody
                // has checked who signed the first-instance judgment.
                auto& n = r.reverse_check.outcome_counts[static_cast<jr::AppealOutcome>(listed)];
                n = sat_add(n, 1);
                r.reverse_check.checked = sat_add(r.reverse_check.checked, 1);
                continue;
            }
            kept.push_back(c);
        }
        order(kept, true);
        // Starts as complete, and the cut below and each early end clear it. The report's wording
        // on what was found depends on this flag.
        r.reverse_check.complete = true;
        const std::size_t before_cut = kept.size();
        // With 75 candidates the first 60 of the sorted list are checked. The size before the cut
        // is kept because the notes speak of the full number.
        if (kept.size() > 60) {
            kept.resize(60);
            r.reverse_check.complete = false;
            job.notes.push_back(fmt::format(
                "反查候选共 {} 件，只核了前 {} 件（优先「发回重审」检索捞到的，其次二审日期较新的）。", before_cut, 60));
        }
        // Spending exactly the budget is allowed: 190 spent plus a price of 10 passes a budget of
        // 200, a price of 15 does not.
        auto short_of_budget = [&] { return sat_add(job.spent, job.detail_price) > job.budget; };
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const Candidate& c = *kept[i];
            if (short_of_budget()) {
                job.notes.push_back(fmt::format("积分用到上限，反查核了 {} / 共 {} 件（已取得的部分保留）。",
                                                r.reverse_check.checked, before_cut));
                r.reverse_check.complete = false;
                // Stopping ahead of a call counts as a normal end. The note and the cleared flag
                // tell the reader that the lookup was cut short.
                return End::success;
            }
            auto request = detail_request(c.row);
            if (!request) {
                r.gaps.second_instance_detail_unavailable = sat_add(r.gaps.second_instance_detail_unavailable, 1);
                continue;
            }
            auto d = budgeted_case_detail(job, *request, ctx);
            if (!d) {
                r.reverse_check.complete = false;
                job.notes.push_back(
                    fmt::format("反查在第 {} 件候选处中途停止（共 {} 件），后面的没有核。", i + 1, before_cut));
                return stop_of(d.error());
            }
            r.reverse_check.checked = sat_add(r.reverse_check.checked, 1);
            if (!*d) {
                r.gaps.second_instance_detail_unavailable = sat_add(r.gaps.second_instance_detail_unavailable, 1);
                continue;
            }
            const auto cls = jr::classify_appeal_outcome(member_text(**d, "pjjg"));
            auto& oc = r.reverse_check.outcome_counts[cls];
            oc = sat_add(oc, 1);
            if (!is_reversal(static_cast<int>(cls))) continue;
            // Prefers a number from the trial court, otherwise the first one listed. Candidates in
            // this lookup have at least one original number, so the fallback to the summary's
            // numbers finds something.
            auto pick = [&](const std::vector<jr::CaseNo>& list) -> std::optional<jr::CaseNo> {
                for (const auto& n : list)
                    if (from_court(n)) return n;
                if (!list.empty()) return list.front();
                return std::nullopt;
            };
            const auto ahs = detail_originals(**d);
            const auto original = ahs.empty() ? pick(c.originals) : pick(ahs);
            const std::string text = original ? canonical_case_number(*original) : std::string();
            jr::ReversalHit h = hit_of(c.row, **d, text, cls, "一审");
            // Set before anything else can end the loop, so a hit stored without a signature check
            // is not left as unchecked.
            h.signature_check = jr::SignatureCheckState::unverifiable;
            // A candidate may need two paid calls, so the budget is tested again before the
            // second. The reversal already found is kept among the peers' hits.
            if (short_of_budget()) {
                r.same_court_peer_hits.push_back(std::move(h));
                r.reverse_check.complete = false;
                job.notes.push_back(fmt::format(
                    "积分用到上限，反查核了 {} / 共 {} 件；最后一件撤销类案件没来得及核一审署名（标「疑似」，不进结论）。",
                    r.reverse_check.checked, before_cut));
                return End::success;
            }
            // The case was not in the judge's list, so there is no row or id for it and the number
            // is the key.
            auto fd = budgeted_case_detail(job, Json{{"type", "ptal"}, {"ah", text}}, ctx);
            if (!fd) {
                r.reverse_check.complete = false;
                r.same_court_peer_hits.push_back(std::move(h));
                return stop_of(fd.error());
            }
            if (!*fd) {
                r.gaps.first_instance_not_collected = sat_add(r.gaps.first_instance_not_collected, 1);
                r.same_court_peer_hits.push_back(std::move(h));
                continue;
            }
            const auto [status, role] = signature(**fd, job.args.judge_name);
            // A hit joins the judge's own results only when the signature is confirmed. With
            // another signer, or none that can be read, it goes to the peers' list and the judge's
            // counts stay as they were.
            if (status == 2) {
                h.signature_check = jr::SignatureCheckState::other_signer;
                h.signed_panel = panel(**fd);
                r.same_court_peer_hits.push_back(std::move(h));
            } else if (status == 3) {
                r.gaps.first_instance_not_collected = sat_add(r.gaps.first_instance_not_collected, 1);
                r.same_court_peer_hits.push_back(std::move(h));
            } else {
                h.signature_check =
                    status == 0 ? jr::SignatureCheckState::verified_roster : jr::SignatureCheckState::verified_tail;
                h.signature_role = role;
                h.signed_panel = panel(**fd);
                count(cls);
                reverse_found = sat_add(reverse_found, 1);
                reversed.push_back({std::move(h), false});
            }
        }
        return End::success;
    }

    // Runs the appellate judge's path, where the second-instance decision itself shows who signed.
    // The first pass searches by name alone, the second adds the remand words to mark rows for
    // priority. Only the first feeds the listed totals.
    Outcome appellate() {
        for (int pass = 1; pass <= 2; ++pass) {
            auto l = list([&](CivilDate a, CivilDate b) { return appellate_judge_search(job, pass == 2, a, b); }, pass == 2,
                          second_rows, pass == 1 ? Stats::second : Stats::route);
            if (!l) return stop_of(l.error());
        }
        finish_second();
        std::vector<const Candidate*> ordered;
        for (const auto& c : candidates) ordered.push_back(&c);
        order(ordered, false);
        std::uint32_t requests = 0;
        for (const Candidate* c : ordered) {
            // The limit is on requests sent, so rows that cannot be requested do not use it up.
            if (requests == 40) {
                job.notes.push_back(fmt::format("候选二审共 {} 件，只核了前 40 件（优先「发回重审」检索捞到的）。",
                                                candidates.size()));
                break;
            }
            auto request = detail_request(c->row);
            if (!request) continue;
            ++requests;
            auto d = budgeted_case_detail(job, *request, ctx);
            if (!d) return stop_of(d.error());
            if (!*d) {
                r.gaps.second_instance_detail_unavailable = sat_add(r.gaps.second_instance_detail_unavailable, 1);
                continue;
            }
            const auto [status, role] = signature(**d, job.args.judge_name);
            if (status == 2) {
                r.gaps.signature_not_this_judge = sat_add(r.gaps.signature_not_this_judge, 1);
                continue;
            }
            // Unlike in the trial path, the outcome is counted only after the signature is
            // confirmed, so nothing has to be taken back here.
            if (status == 3) continue;
            const auto cls = jr::classify_appeal_outcome(member_text(**d, "pjjg"));
            count(cls);
            if (!is_reversal(static_cast<int>(cls))) continue;
            std::string cited;
            // The original number comes from the detail's related numbers, then from all its text,
            // and last from a fixed phrase saying that none was recognised.
            if (const auto ahs = detail_originals(**d); !ahs.empty()) cited = canonical_case_number(ahs.front());
            else {
                std::string all;
                collect_strings(**d, all);
                const auto found = jr::find_original_case_nos(all);
                cited = found.empty() ? "（详情中未认出原审案号）" : canonical_case_number(found.front());
            }
            jr::ReversalHit h = hit_of(c->row, **d, cited, cls, "二审");
            h.signature_check =
                status == 0 ? jr::SignatureCheckState::verified_roster : jr::SignatureCheckState::verified_tail;
            h.signature_role = role;
            // The decision being checked is the appeal itself, so its panel is also the panel that
            // signed.
            h.signed_panel = h.second_panel;
            reversed.push_back({std::move(h), false});
        }
        return End::success;
    }

    // Builds the report from whatever the run left behind. After an early stop the raw lists are
    // finished first, so that rows already paid for still appear in the counts.
    Json report(const Outcome& outcome) {
        if (!first_rows.empty() && !first_finished) finish_first();
        if (!second_rows.empty() && !second_finished) finish_second();
        r.judge_name = job.args.judge_name;
        r.trial_court = job.args.trial_court;
        r.appellate_court = job.args.appellate_court.value_or("");
        r.cause = job.args.cause;
        r.years = job.args.years;
        r.date_range = {date_text(job.start), date_text(job.today)};
        r.role = job.args.role_appellate ? "appellate_judge" : "trial_judge";
        r.focus = job.args.focus_full ? "full" : "reversals_only";
        r.budget = job.budget;
        r.spent = job.spent;
        r.search_calls = job.list_searches;
        r.detail_calls = job.detail_calls;
        r.reverse_check.enabled = job.args.same_court_peers && !job.args.role_appellate;
        if (!outcome) r.stop = {jr::StopReason::Kind::error, outcome.error()};
        else if (*outcome == End::budget) r.stop = {jr::StopReason::Kind::budget_exhausted, {}};
        else r.stop = {jr::StopReason::Kind::completed, {}};
        std::uint32_t unverified = 0;
        r.reversed_hits.clear();
        for (const auto& c : reversed) {
            if (c.moved) continue;
            // Counts the hits that stay in the list without a confirmed signature. Those moved to
            // other judges were skipped above.
            if (c.hit.signature_check != jr::SignatureCheckState::verified_roster &&
                c.hit.signature_check != jr::SignatureCheckState::verified_tail)
                ++unverified;
            r.reversed_hits.push_back(c.hit);
        }
        // Works on a copy, so the job's own notes stay unchanged.
        std::vector<std::string> notes = job.notes;
        notes.push_back("结果类型只认二审详情的裁判结果（pjjg）；摘要里的「撤销」多数是上诉请求。样本只覆盖已上诉且已公开的案件，检索不到不等于不存在。");
        if (!job.args.role_appellate) {
            notes.push_back("维持 / 撤回上诉等计数按一审清单对号得出，未逐件核署名（清单里可能混入署名不是该法官、只是正文提到其名字的文书）；只对撤销类逐件核了一审署名。");
            if (!job.args.focus_full)
                notes.push_back("本次 focus=reversals_only：只取「发回重审」和「撤销 改判」两路二审，维持 / 撤回上诉等件数不全，不能当作该法官的全部二审结果；被上诉人要用维持案件的说理时请改用 focus=full。");
        }
        if (unverified > 0) notes.push_back(fmt::format("撤销类里有 {} 件署名未核验成功，标「疑似」，不进结论。", unverified));
        if (reverse_found > 0)
            notes.push_back(fmt::format("其中 {} 件是反查发现的（一审清单里没有，按原审详情署名确认）。", reverse_found));
        const std::uint32_t collected = r.first_instance.collected, judgments = r.first_instance.judgments;
        r.inconclusive = false;
        r.first_list_warning.reset();
        // Warns when the name search found hardly any judgments: none at all, or less than a fifth
        // of ten or more documents. With 10 documents, 1 judgment gives 5 < 10 and warns, while 2
        // give 10 and do not. The 64-bit product cannot overflow.
        if (!job.args.role_appellate && kinds_present &&
            ((collected > 0 && judgments == 0) || (collected > 9 && std::uint64_t(judgments) * 5 < collected))) {
            r.first_list_warning = fmt::format(
                "按法官姓名在元典检索，取到的 {} 件里判决书只有 {} 件，其余多为保全 / 撤诉裁定——这类法院的判决书名字只在落款、检索命不中。"
                "对号结果不能当结论，本人案件以「反查」为准",
                collected, judgments);
            std::string front;
            // The opening note depends on the reverse lookup. A complete lookup can carry the
            // result even with no hits, and an incomplete one can if it found some. Otherwise the
            // report is marked inconclusive, so that zero reversals is not read as a finding.
            if (r.reverse_check.enabled && r.reverse_check.complete)
                front = "名字检索取不到该法官的判决书，本人案件是靠反查认定的（从同院二审撤销案件倒查一审署名）；反查只覆盖已上诉、已公开且被撤销 / 发回的案件。";
            else if (reverse_found > 0)
                front = "名字检索取不到该法官的判决书，下面的本人案件是靠反查认定的；反查没核完（候选超上限或积分用到上限），本人被撤销 / 发回的案件可能不止这些。";
            else {
                front = "本次查不出结论：名字检索取不到该法官的判决书，反查又没做完（关闭 / 积分用到上限），不能说成「0 件撤销」，也不能据此评价该法官。";
                r.inconclusive = true;
            }
            // Goes to the front because it limits how all the other notes and counts may be read.
            notes.insert(notes.begin(), front);
        }
        r.notes = std::move(notes);
        return jr::fit_judge_report(r, 20000);
    }
};

}  // namespace

std::expected<Json, std::string> run_judge_trace_report(JudgeTraceJob& job, const host_tools::ToolCallContext& context) {
    jr::JudgeReportState state;
    Trace t{job, context, state};
    const Outcome outcome = job.args.role_appellate ? t.appellate() : t.trial();
    // A failure before any search or detail call is returned as a plain error. Once a call has
    // been made the report is returned instead, with the failure as its stop reason, so that
    // results already obtained are not lost.
    if (!outcome && job.list_searches == 0 && job.detail_calls == 0) return std::unexpected(outcome.error());
    return t.report(outcome);
}

}  // namespace qm::judge_appeals
