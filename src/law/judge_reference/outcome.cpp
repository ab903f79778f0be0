// The outcome class of an appeal judgment, and the calendar slices that keep
// a long listing under the service's result cap.
#include <array>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "law/judge_reference/judge_reference.h"

namespace qm::judge_reference {

std::string_view appeal_outcome_text(AppealOutcome outcome) {
    // Indexed by the enum value, so the order here must follow AppealOutcome.
    static constexpr std::array<std::string_view, kAppealOutcomes> texts{
        "撤回上诉", "撤销发回", "撤销指令审理", "撤销并驳回起诉", "撤销改判", "部分改判", "维持", "其他"};
    return texts[static_cast<std::size_t>(outcome)];
}

// The first rule that matches wins, so the specific outcomes must be asked before the general
// ones.
AppealOutcome classify_appeal_outcome(std::string_view result_text) {
    std::string t;
    for (auto s : core::Utf8Scalars(result_text))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(t, s.scalar);
    auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
    if (has("撤回上诉")) return AppealOutcome::withdrawn;
    if (has("发回")) return AppealOutcome::remanded;
    if ((has("指令") && has("审理")) || has("继续审理")) return AppealOutcome::ordered_retrial;
    // This has to precede the next rule, which would take the same 撤销 for a plain reversal. The
    // gap stops at punctuation, so 驳回 and 起诉 must share a clause.
    if (has("撤销") && QM_REGEX("驳回[^，。；,;]{0,12}起诉", "dismiss suit regex").is_match(t))
        return AppealOutcome::dismissed_suit;
    // 维持第一项，撤销第二项 keeps one part and is partly reversed; without 维持 it would be reversed.
    if (has("撤销") || has("变更") || has("改判")) return has("维持") ? AppealOutcome::partly_reversed : AppealOutcome::reversed;
    if (has("驳回上诉") || has("维持")) return AppealOutcome::upheld;
    return AppealOutcome::other;
}

DateSlicePlan plan_date_slices(CivilDate start, CivilDate end, std::uint64_t listed_total) {
    using namespace std::chrono;
    DateSlicePlan plan;
    if (listed_total <= 50) return plan;
    const auto span = (sys_days(end) - sys_days(start)).count();
    // The span is the difference of the dates, so an end before the start is negative and also too
    // short.
    if (span < 92) {
        plan.kind = DateSlicePlan::Kind::too_short;
        return plan;
    }
    plan.kind = DateSlicePlan::Kind::slices;
    const bool quarters = span < 366;
    // Each slice starts the day after the previous one ends, so the slices cover both end dates
    // without gap or overlap.
    for (sys_days from = sys_days(start); from <= sys_days(end);) {
        const year_month_day d(from);
        year_month_day next_first;
        if (quarters) {
            const unsigned m = static_cast<unsigned>(d.month());
            // May gives (4 / 3 + 1) * 3 + 1 = 7, so its quarter ends before 1 July; November gives
            // 13, which means January of the next year.
            const unsigned q_next = ((m - 1) / 3 + 1) * 3 + 1;  // 4, 7, 10 or 13
            next_first = q_next > 12 ? year_month_day(d.year() + years(1), January, day(1))
                                     : year_month_day(d.year(), month(q_next), day(1));
        } else {
            next_first = year_month_day(d.year() + years(1), January, day(1));
        }
        sys_days last = sys_days(next_first) - days(1);
        // The last slice stops at the requested end, not at the end of its quarter or year.
        if (last > sys_days(end)) last = sys_days(end);
        plan.slices.emplace_back(year_month_day(from), year_month_day(last));
        from = last + days(1);
    }
    return plan;
}

}  // namespace qm::judge_reference
