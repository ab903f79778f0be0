// The credit estimate before a paid run: a few counting searches under the
// 60-credit fuse, the appellate court inferred when it was not given, and
// the counts turned into a low, typical and high figure. Never case content.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "enforcement/judge_appeals/judge_appeals.h"
#include "enforcement/judge_appeals/rows_internal.h"
#include "law/judge_reference/judge_reference.h"

namespace qm::judge_appeals {
namespace {

namespace jr = judge_reference;
using namespace detail;

// These helpers clamp at the 32-bit maximum instead of wrapping, so an enormous count gives an
// enormous estimate and never a deceptively cheap one.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t(a) + b;
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t(a) * b;
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}
// The 64-bit sum keeps a + b - 1 from overflowing. The divisor must not be 0; a zero dividend
// gives 0.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>((std::uint64_t(a) + b - 1) / b); }

Json low_typical_high(std::uint32_t l, std::uint32_t t, std::uint32_t h) {
    return Json{{"low", l}, {"typical", t}, {"high", h}};
}

}  // namespace

// Estimates how many searches it takes to list count cases, with 50 as the most one search is
// taken to cover. Over 5 years, 120 cases are 24 a year and give 6 to 10 calls, about one per
// year; 400 cases are 80 a year, too many for yearly slices, and give 20 to 30, about one per
// quarter.
CallRange list_search_call_range(std::uint32_t count, std::uint32_t years) {
    if (count == 0) return {0, 0};
    if (count <= 50) return {1, 1};
    // Keeps the division below valid if years is 0.
    const std::uint32_t y = std::max<std::uint32_t>(years, 1);
    const std::uint32_t p = ceil_div(count, y);
    if (p <= 50) return {sat_add(y, 1), sat_add(y, 5)};
    return {sat_mul(4, y), sat_add(sat_mul(5, y), 5)};
}

// Turns the listed counts into calls and credits. With first 40, remand 10, reversal 20, one code,
// focus on reversals, no peers and prices 5 and 10, each list takes one search, so there are 3
// searches. The 30 candidates give 10, 12 and 12 details, hence 115, 135 and 135 credits.
EstimateNumbers trial_judge_call_estimate(const JudgeTraceJob& job, const EstimateFigures& f) {
    EstimateNumbers n;
    const std::uint32_t years = job.args.years;
    const CallRange first = list_search_call_range(f.first, years);
    const CallRange remand = list_search_call_range(f.remand, years);
    CallRange x;
    std::uint32_t g = 0;
    if (job.args.focus_full) {
        x = list_search_call_range(f.second, years);
        // Full focus takes the larger count, so cases found by both searches are not added twice;
        // the other focus sums its two searches. The result g is the pool of second-instance
        // candidates.
        g = std::max(f.second, f.remand);
    } else {
        x = list_search_call_range(f.reversal, years);
        g = sat_add(f.remand, f.reversal);
    }
    // The second-instance searches are repeated for each court code while the first-instance list
    // is fetched once. With the counts above, two codes make 1 + 2 × 2 = 5 searches. The floor of
    // 1 keeps those searches in the figure when codes is 0.
    const std::uint32_t k = std::max<std::uint32_t>(f.codes, 1);
    n.search_low = sat_add(first.low, sat_mul(sat_add(x.low, remand.low), k));
    n.search_high = sat_add(first.high, sat_mul(sat_add(x.high, remand.high), k));
    // p is the percentage of candidates expected to match a first-instance case, capped by the
    // number of such cases. Each match costs one detail, and up to f.remand of them a second one:
    // 30 candidates at 15% round up to 5 matches, and with 10 remands that makes 10 details.
    auto details = [&](std::uint32_t p) {
        const std::uint32_t m = std::min(f.first, ceil_div(sat_mul(g, p), 100));
        return sat_add(m, std::min(f.remand, m));
    };
    n.detail_low = details(15);
    n.detail_typical = details(18);
    n.detail_high = details(20);
    const std::uint32_t S = job.search_price, D = job.detail_price;
    n.credits_low = sat_add(sat_mul(n.search_low, S), sat_mul(n.detail_low, D));
    // The typical figure assumes the low number of searches, so it differs from the low one only
    // through the details.
    n.credits_typical = sat_add(sat_mul(n.search_low, S), sat_mul(n.detail_typical, D));
    n.credits_high = sat_add(sat_mul(n.search_high, S), sat_mul(n.detail_high, D));
    if (job.args.same_court_peers) {
        // a and b are the upper and lower size of the reverse-check pool: the sum counts a case
        // found by both searches twice, the maximum assumes full overlap. Under full focus they
        // are equal and only the share varies.
        std::uint32_t a = 0, b = 0;
        if (job.args.focus_full) a = b = std::max(f.second, f.remand);
        else {
            a = sat_add(f.remand, f.reversal);
            b = std::max(f.remand, f.reversal);
        }
        // calls = n + ⌈share × n⌉ for the share in tenths
        auto calls = [](std::uint32_t count, std::uint32_t tenths) {
            // The cap of 60 bounds the reverse check at 60 + 30 = 90 calls and keeps c * tenths
            // from overflowing.
            const std::uint32_t c = std::min<std::uint32_t>(count, 60);
            return c + ceil_div(c * tenths, 10);
        };
        const std::uint32_t lo = calls(b, 3);
        // With remand 10 and reversal 20 the pools are 20, 25 and 30, giving 26, 35 and 45 calls.
        // The midpoint is taken in 64 bits because a + b may exceed 32.
        const std::uint32_t ty = calls(static_cast<std::uint32_t>((std::uint64_t(a) + b) / 2), 4);
        const std::uint32_t hi = calls(a, 5);
        n.reverse_low = sat_mul(lo, D);
        n.reverse_typical = sat_mul(ty, D);
        n.reverse_high = sat_mul(hi, D);
        // The reverse check is added into the detail and credit totals as well as being kept in
        // reverse_*. Those fields are a breakdown, and adding them to the totals again would count
        // them twice.
        n.detail_low = sat_add(n.detail_low, lo);
        n.detail_typical = sat_add(n.detail_typical, ty);
        n.detail_high = sat_add(n.detail_high, hi);
        n.credits_low = sat_add(n.credits_low, n.reverse_low);
        n.credits_typical = sat_add(n.credits_typical, n.reverse_typical);
        n.credits_high = sat_add(n.credits_high, n.reverse_high);
    }
    // 51 is the first count that list_search_call_range no longer covers with one search; the two
    // thresholds must change together.
    n.needs_slicing = f.first >= 51 || f.second >= 51 || f.remand >= 51 || f.reversal >= 51;
    return n;
}

// Reads at most 40 candidates in detail. With 40 candidates and prices 5 and 10 there are 2 to 6
// searches and 14, 20 or 40 details, giving 150, 290 and 430 credits. The reverse_* fields stay 0
// because this role has no reverse check here.
EstimateNumbers appellate_judge_call_estimate(const JudgeTraceJob& job, const EstimateFigures& f) {
    EstimateNumbers n;
    const std::uint32_t S = job.search_price, D = job.detail_price;
    const std::uint32_t v = std::min<std::uint32_t>(f.candidates, 40);
    // Up to 50 candidates, two searches suffice, matching the two the estimate itself makes.
    // Beyond that each is sliced by year with two extra: 5 years give 12.
    const std::uint32_t L = f.candidates <= 50 ? 2 : sat_add(sat_mul(2, job.args.years), 2);
    n.search_low = L;
    n.search_high = sat_add(L, 4);
    n.detail_low = ceil_div(v, 3);
    // Halving rounds down, so a single candidate would give a typical 0 below the low figure of 1;
    // the maximum prevents that.
    n.detail_typical = std::max(v / 2, n.detail_low);
    n.detail_high = v;
    n.credits_low = sat_add(sat_mul(L, S), sat_mul(n.detail_low, D));
    n.credits_high = sat_add(sat_mul(n.search_high, S), sat_mul(v, D));
    // This is the midpoint of the low and high credits and is not derived from detail_typical.
    n.credits_typical = static_cast<std::uint32_t>((std::uint64_t(n.credits_low) + n.credits_high) / 2);
    n.needs_slicing = f.candidates > 50;
    return n;
}

// Every call goes through the job's ledger, so a stop can come at any step and is handed straight
// to the caller, with earlier charges left in job.spent. It also changes job.args: an inferred
// appellate court is stored there.
std::expected<Json, CallStop> estimate_judge_appeal_credits(JudgeTraceJob& job,
                                                            const host_tools::ToolCallContext& context) {
    const std::uint32_t spent_before = job.spent;
    EstimateFigures f;
    EstimateNumbers numbers;
    Json counts = Json::object();
    std::vector<std::string> notes;
    std::optional<std::string> blocking;
    bool misses = false;

    if (!job.args.role_appellate) {
        auto first = budgeted_list_search(job, first_instance_search(job, job.start, job.today), context);
        if (!first) return std::unexpected(std::move(first.error()));
        f.first = judgment_list_total(*first);
        const std::vector<Row> rows = parse_rows(*first);
        std::uint32_t usable = 0, judgments = 0;
        bool kind_present = false;
        for (const auto& r : rows) {
            // The sample is limited to first-instance case numbers (初) that are not mediations;
            // other rows would distort the share of judgments.
            if (r.case_no.find("初") == std::string::npos || r.mediation) continue;
            ++usable;
            // Rows without any kind say nothing about missing judgments, so at least one must
            // carry a kind before misses can be set.
            if (!r.kind.empty()) kind_present = true;
            if (r.kind.find("判决") != std::string::npos) ++judgments;
        }
        counts["first_instance_listed"] = f.first;
        counts["first_instance_judgments_in_sample"] = judgments;
        counts["first_instance_usable_in_sample"] = usable;
        // Below 10 usable rows only a complete absence of judgments counts. From 10 on the share
        // must be under a fifth: 1 of 10 is a miss, 2 of 10 is not.
        misses = kind_present && ((usable > 0 && judgments == 0) || (usable >= 10 && judgments * 5 < usable));
        if (misses)
            notes.push_back(fmt::format(
                "按法官姓名在元典检索，取样的 {} 件一审里判决书只有 {} 件，其余多为保全 / 撤诉裁定——这类法院的判决书名字只在落款、"
                "检索命不中。run 时本人案件要靠「反查」（从同院二审撤销案件倒查一审署名）认定，反查费用已计入 estimated_credits 和 "
                "reverse_check_credits；关掉反查（same_court_peers=false）将得不到结论。",
                usable, judgments));
        // With no first-instance cases nothing more is searched or inferred; every count stays 0
        // and so does the whole estimate.
        if (f.first > 0) {
            if (!job.args.appellate_court) {
                // The summaries are already paid for, so they are tried first; a detail call is
                // spent only when none of them names the court, and then only on the first row.
                for (const auto& r : rows)
                    if (auto court = jr::extract_appellate_court(r.summary)) {
                        job.args.appellate_court = *court;
                        break;
                    }
                const auto request = rows.empty() ? std::nullopt : detail_request(rows.front());
                if (!job.args.appellate_court && request) {
                    auto detail = budgeted_case_detail(job, *request, context);
                    if (!detail) return std::unexpected(std::move(detail.error()));
                    if (*detail) {
                        std::string all;
                        collect_strings(**detail, all);
                        if (auto court = jr::extract_appellate_court(all)) job.args.appellate_court = *court;
                    }
                }
                // The stop has budget set to false because it carries a message for the user, not
                // a sign that the credits ran out.
                if (!job.args.appellate_court)
                    return std::unexpected(CallStop{
                        false,
                        "推断不出二审法院：元典里这位法官名下取到的文书没有「上诉于……人民法院」（多为保全 / 撤诉裁定）。请从本案一审判决书"
                        "落款前的「上诉于……」读出二审法院全称，填 appellate_court 后重试"});
            }
            // The set removes duplicates and orders the codes, so the choice of *codes.begin()
            // below does not depend on the order of the rows.
            std::set<std::string> codes;
            for (const auto& r : rows)
                if (auto code = jr::modern_court_code(r.case_no)) codes.insert(*code);
            f.codes = codes.size() >= 2 ? static_cast<std::uint32_t>(codes.size()) : 1;
            if (codes.size() >= 2)
                notes.push_back(fmt::format(
                    "一审案号出现 {} 个法院代字（可能撤县设区改过代字），run 会对每个代字各跑一路二审检索，检索次数相应增加。",
                    codes.size()));
            if (codes.empty()) {
                // No second-instance search is made on this path, so the zero-result check below,
                // which sets the blocking hint, is not reached.
                f.second = f.first;
                notes.push_back("取样的一审案号读不出法院代字，二审件数先按一审件数估；run 时会从完整一审清单取代字。");
            } else {
                // Only one code is searched to keep the estimate cheap; the others enter through
                // f.codes, which multiplies the search calls but not the counted cases.
                const std::string& code = *codes.begin();
                auto run_route = [&](Route route) -> std::expected<std::uint32_t, CallStop> {
                    auto r = budgeted_list_search(job, second_instance_search(job, route, code, job.start, job.today), context);
                    if (!r) return std::unexpected(std::move(r.error()));
                    return judgment_list_total(*r);
                };
                if (job.args.focus_full) {
                    auto second = run_route(Route::full);
                    if (!second) return std::unexpected(std::move(second.error()));
                    f.second = *second;
                    counts["second_instance_listed"] = f.second;
                    auto remand = run_route(Route::remand);
                    if (!remand) return std::unexpected(std::move(remand.error()));
                    f.remand = *remand;
                    counts["second_instance_remand_search_listed"] = f.remand;
                } else {
                    auto remand = run_route(Route::remand);
                    if (!remand) return std::unexpected(std::move(remand.error()));
                    f.remand = *remand;
                    auto reversal = run_route(Route::reversal);
                    if (!reversal) return std::unexpected(std::move(reversal.error()));
                    f.reversal = *reversal;
                    counts["second_instance_remand_search_listed"] = f.remand;
                    counts["second_instance_reversal_search_listed"] = f.reversal;
                }
                // Each focus tests only the searches it relies on: full needs an empty
                // second-instance list, the other needs both its searches empty. The estimate is
                // still returned, with the hint attached.
                if ((job.args.focus_full && f.second == 0) || (!job.args.focus_full && f.remand == 0 && f.reversal == 0))
                    blocking = "二审检索为 0 件：先向律师核对二审法院全称和案由是否写对，不要直接 run（run 也只会得到空结果并白花一审清单的积分）。";
            }
            if (f.first > 50) notes.push_back("一审超过 50 件，run 会按年（必要时按季度）切片取全。");
        }
        numbers = trial_judge_call_estimate(job, f);
    } else {
        auto listed = budgeted_list_search(job, appellate_judge_search(job, false, job.start, job.today), context);
        if (!listed) return std::unexpected(std::move(listed.error()));
        const std::uint32_t all = judgment_list_total(*listed);
        counts["appellate_candidates_listed"] = all;
        auto remand = budgeted_list_search(job, appellate_judge_search(job, true, job.start, job.today), context);
        if (!remand) return std::unexpected(std::move(remand.error()));
        const std::uint32_t remanded = judgment_list_total(*remand);
        counts["appellate_remand_search_listed"] = remanded;
        // Taking the larger count avoids adding a case twice when both searches list it.
        f.candidates = std::max(all, remanded);
        if (all == 0 && remanded == 0)
            blocking = "按这个二审法院、法官姓名和案由没有检索到文书：先向律师核对二审法院全称和姓名，不要直接 run。";
        numbers = appellate_judge_call_estimate(job, f);
    }

    notes.push_back(
        "积分是经验估算：对号率按二审候选的 15%～20% 估，撤销数用「发回重审」检索的件数当代理；实际花费以 run 返回的 credits.spent "
        "为准，run 会在你确认的上限处硬停。估算时取过的同一批检索在 run 时命中缓存记 0 积分。");
    notes.push_back(
        "`second_instance_*_search_listed` 是关键词候选件数（摘要里出现撤销 / 发回字样，多数是上诉人的请求），不是实际被撤销件数；"
        "向律师报告时称「候选」，不要说成「命中 N 件撤销」。");
    // Left out when misses is set, because the note added then already warns about turning the
    // reverse check off.
    if (!job.args.role_appellate && !job.args.same_court_peers && !misses)
        notes.push_back(
            "已关闭反查（same_court_peers=false）：run 不会从同院二审撤销案件倒查一审署名；一审清单里判决书较少的法院会因此查不出结论。");

    Json scope = Json::object();
    scope["judge_name"] = job.args.judge_name;
    scope["trial_court"] = job.args.trial_court;
    // The court is null when it was neither given nor inferred, as can happen when no
    // first-instance case was listed.
    scope["appellate_court"] = job.args.appellate_court ? Json(*job.args.appellate_court) : Json();
    scope["cause"] = job.args.cause;
    scope["years"] = job.args.years;
    scope["date_range"] = Json::array({date_text(job.start), date_text(job.today)});

    Json out = Json::object();
    out["status"] = "estimate";
    out["role"] = job.args.role_appellate ? "appellate_judge" : "trial_judge";
    out["focus"] = job.args.focus_full ? "full" : "reversals_only";
    out["scope"] = std::move(scope);
    out["counts"] = std::move(counts);
    out["estimated_credits"] = low_typical_high(numbers.credits_low, numbers.credits_typical, numbers.credits_high);
    out["estimated_search_calls"] = Json{{"low", numbers.search_low}, {"high", numbers.search_high}};
    out["estimated_detail_calls"] = low_typical_high(numbers.detail_low, numbers.detail_typical, numbers.detail_high);
    out["reverse_check_credits"] = low_typical_high(numbers.reverse_low, numbers.reverse_typical, numbers.reverse_high);
    out["name_search_misses_judgments"] = misses;
    out["same_court_peers"] = job.args.same_court_peers;
    out["needs_slicing"] = numbers.needs_slicing;
    // spent only grows during the calls above, so the unsigned difference cannot wrap; it covers
    // this estimate alone.
    out["credits_spent_on_estimate"] = job.spent - spent_before;
    out["unit_prices"] = Json{{"search", job.search_price}, {"detail", job.detail_price}};
    out["next_step"] =
        "用 ask_user 把预计积分（典型值和区间，已含反查费用 reverse_check_credits）和查询范围告诉律师；律师确认后再 mode=run 并带 "
        "budget_credits。";
    out["notes"] = notes;
    // The key exists only when there is a reason not to run, so a reader should test for its
    // presence.
    if (blocking) out["blocking_hint"] = *blocking;
    return out;
}

}  // namespace qm::judge_appeals
