// The judge reference: the text analysis behind the judge-appeal tracing
// (whether a named judge signed a judgment, the reasons of a reversal, case
// numbers of both forms, the first-instance numbers an appeal names, the
// outcome of an appeal, calendar slices of a long listing) and the report
// the tracing hands back to the agent, fitted into a character budget.
// Pure functions: no state, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/core/json.h"

namespace qm::judge_reference {

using core::Json;

// ---------------------------------------------------------------- matching

// No white space; ASCII "(" and ")" as full-width brackets.
std::string compact_text(std::string_view text);

struct PanelMember {
    std::string role;  // trimmed; may be empty
    std::string name;  // compacted; never empty
};
std::optional<PanelMember> parse_panel_member(const Json& value);

struct JudgeSignatureMatch {
    enum class Kind { roster, tail_text, not_found, no_data };
    std::optional<std::string> role;
    std::size_t roster_size = 0;
    Kind kind = Kind::no_data;
};
// Against the signer list "judge", else the document tail "ww".
JudgeSignatureMatch match_judge_signature(const Json& detail, std::string_view judge_name);

// The grounds of a reversal named with article 177 of the civil procedure law.
std::string article177_reason_hint(std::string_view cited_articles);

struct ReasoningExcerpt {
    std::string text;
    bool keyword_hit = false;
};
ReasoningExcerpt extract_reasoning_excerpt(std::string_view reasoning, std::size_t limit);

// Compacted, HTML tags removed.
std::string clean_judgment_text(std::string_view text);

// ---------------------------------------------------------------- case numbers

struct ModernCaseNo {
    std::uint16_t year = 0;
    std::string court_code;  // 京0105
    std::uint32_t seq = 0;
    std::string suffix;  // 之一 … 之十, or empty
    bool operator==(const ModernCaseNo&) const = default;
};
struct LegacyCaseNo {
    std::uint16_t year = 0;
    std::string court_abbr;  // 海
    std::string kind;        // 民, 民二
    std::uint32_t seq = 0;
    bool operator==(const LegacyCaseNo&) const = default;
};
using CaseNo = std::variant<ModernCaseNo, LegacyCaseNo>;

std::optional<CaseNo> parse_case_no(std::string_view text);
std::optional<std::string> modern_court_code(std::string_view text);
std::vector<CaseNo> find_original_case_nos(std::string_view appeal_text);
std::optional<std::string> extract_appellate_court(std::string_view first_instance_text);
bool has_masked_original_case_no(std::string_view text);

// ---------------------------------------------------------------- outcomes and slices

enum class AppealOutcome : std::uint8_t {
    withdrawn,          // 撤回上诉
    remanded,           // 撤销发回
    ordered_retrial,    // 撤销指令审理
    dismissed_suit,     // 撤销并驳回起诉
    reversed,           // 撤销改判
    partly_reversed,    // 部分改判
    upheld,             // 维持
    other,              // 其他
};
inline constexpr std::size_t kAppealOutcomes = 8;
std::string_view appeal_outcome_text(AppealOutcome outcome);
AppealOutcome classify_appeal_outcome(std::string_view result_text);

using CivilDate = std::chrono::year_month_day;
struct DateSlicePlan {
    enum class Kind { not_needed, too_short, slices };
    Kind kind = Kind::not_needed;
    std::vector<std::pair<CivilDate, CivilDate>> slices;
};
DateSlicePlan plan_date_slices(CivilDate start, CivilDate end, std::uint64_t listed_total);

// ---------------------------------------------------------------- the report

enum class SignatureCheckState : std::uint8_t { verified_roster, verified_tail, unverifiable, unchecked, other_signer };
std::string signature_check_text(SignatureCheckState state, std::string_view instance);

struct ReversalHit {
    std::string second_case_no, original_case_no, second_court, second_date;
    std::vector<std::string> second_panel;
    std::string disputed_issues, reasoning_excerpt;
    std::vector<std::string> signed_panel;
    std::string reason_hint, url;
    std::optional<std::string> signature_role;
    std::string signature_instance = "一审";
    bool excerpt_keyword_hit = false;
    SignatureCheckState signature_check = SignatureCheckState::unchecked;
    AppealOutcome result = AppealOutcome::other;
};

struct StopReason {
    enum class Kind { completed, budget_exhausted, error };
    Kind kind = Kind::completed;
    std::string message;  // error
};

struct JudgeReportState {
    std::string judge_name, trial_court, appellate_court, cause;
    std::pair<std::string, std::string> date_range;
    std::uint32_t years = 0;
    std::string role = "trial_judge", focus = "full";
    std::uint32_t budget = 0, spent = 0, search_calls = 0, detail_calls = 0;
    struct {
        std::uint32_t listed_total = 0, collected = 0, slices = 0, judgments = 0, rulings_and_others = 0;
    } first_instance;
    struct {
        std::uint32_t listed_total = 0, collected = 0, slices = 0;
    } second_instance;
    std::map<AppealOutcome, std::uint32_t> result_counts;
    struct {
        bool enabled = false, complete = false;
        std::uint32_t candidates = 0, checked = 0;
        std::map<AppealOutcome, std::uint32_t> outcome_counts;
    } reverse_check;
    struct {
        std::uint32_t masked_original_case_no = 0, original_case_no_not_found = 0, first_instance_not_collected = 0,
                      mediation_shell = 0, second_instance_detail_unavailable = 0, truncated_time_slices = 0,
                      signature_not_this_judge = 0, ahs_mismatch_removed = 0;
    } gaps;
    bool inconclusive = false;
    std::vector<std::string> notes;
    std::optional<std::string> first_list_warning;
    StopReason stop;
    std::vector<ReversalHit> reversed_hits, same_court_peer_hits;
};

Json render_reversal_hit(const ReversalHit& hit, std::size_t excerpt_limit, std::size_t issues_limit);
Json build_judge_report(const JudgeReportState& state, Json reversed, std::size_t omitted_reversed, Json peers,
                        std::size_t omitted_peers);
// The most detailed report whose compact JSON holds at most `max_chars` characters.
Json fit_judge_report(const JudgeReportState& state, std::size_t max_chars);

}  // namespace qm::judge_reference
