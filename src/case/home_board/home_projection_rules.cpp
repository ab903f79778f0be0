// The card rules of the home case board: pure functions of what the board
// query read and of the evaluation instant.
#include <algorithm>
#include <array>
#include <limits>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "case/home_board/home_dates.h"
#include "case/home_board/home_projection.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

using core::Json;

// Turns the values read for one case into a finished card, without any input or output of its own.
// build_home_case_projection_item drives the rest: it settles the classification first, since that
// alone can reject the row, then fills the text and amount fields, the hearings and the renewals.
// The stage comes after the hearings because a confirmed upcoming hearing can move it. Bad hearing
// or preservation data does not fail the card; it is gathered as reason codes and shown as a
// partial state. The only things shared between calls are constant tables and the caller's skipped
// counter.
std::string HomeCaseProjectionError::text() const {
    if (kind == Kind::UnsupportedClassification) return "首页案件分类不在冻结合同内：" + detail;
    return "首页案件投影数据库失败：" + detail;
}

namespace {
// The stored classification and the board's name for it.
constexpr std::pair<std::string_view, std::string_view> kClassificationNames[] = {
    {"civil_commercial", "civil-arbitration"},
    {"criminal", "criminal"},
    {"administrative", "administrative"},
    {"enforcement", "execution"},
};
}  // namespace

// Matches the stored text exactly, so "enforcement" gives "execution" while any other spelling
// gives none. The caller decides whether none means a skipped row or an error.
std::optional<std::string> parse_home_case_classification(std::string_view stored) {
    for (const auto& [s, board] : kClassificationNames)
        if (stored == s) return std::string(board);
    return std::nullopt;
}

// Reverses the lookup above through the same table. A name the table lacks comes back unchanged,
// so text already in the stored vocabulary, such as "civil_commercial", passes through and no
// failure is signalled.
std::string stored_case_classification(std::string_view board) {
    for (const auto& [s, name] : kClassificationNames)
        if (board == name) return std::string(s);
    return std::string(board);
}

// A missing value and an unrecognised one both end as "unknown", so stored text outside the four
// names never reaches the card.
std::string parse_home_case_eligibility(const std::optional<std::string>& e) {
    static constexpr std::array<std::string_view, 4> kKnown{"active", "ended_closed", "ended_mediated", "ended_other"};
    if (e)
        for (auto k : kKnown)
            if (*e == k) return std::string(k);
    return "unknown";
}

namespace {

// Serves two purposes: it gives each stage its rank, and it is the list of stage names that
// derive_home_stage accepts from a user's own setting.
constexpr std::array<std::pair<std::string_view, uint16_t>, 7> kStages{{{"intake_filing", 10},
                                                                        {"hearing_trial", 20},
                                                                        {"appeal_window", 30},
                                                                        {"second_instance", 40},
                                                                        {"retrial", 50},
                                                                        {"enforcement", 60},
                                                                        {"unknown", 90}}};

// An empty with_hearing means that a confirmed hearing leaves the stage at base.
struct ProcedureStage {
    std::string_view type, base, with_hearing;
};
// Each base and with_hearing must also be a name in kStages, otherwise the card falls to rank 90.
// The array size is written out, so it has to grow with every added row.
constexpr std::array<ProcedureStage, 16> kProcedureStages{{
    {"arbitration", "unknown", ""},
    {"trial_first", "intake_filing", "hearing_trial"},
    {"trial_second", "second_instance", ""},
    {"retrial", "retrial", ""},
    {"retrial_review", "retrial", ""},
    {"administrative_trial_first", "intake_filing", "hearing_trial"},
    {"administrative_trial_second", "second_instance", ""},
    {"administrative_retrial", "retrial", ""},
    {"administrative_retrial_review", "retrial", ""},
    {"enforcement", "enforcement", ""},
    {"criminal_investigation", "unknown", ""},
    {"criminal_review_prosecution", "unknown", ""},
    {"criminal_first_instance", "intake_filing", "hearing_trial"},
    {"criminal_second_instance", "second_instance", ""},
    {"criminal_supervision_review", "retrial", ""},
    {"criminal_retrial", "retrial", ""},
}};

// Finds scalarFields[key] and yields its value only when its state is "confirmed". The pointer
// leads into the projection, so it must not outlive it. The value may be of any JSON type, null
// included, so callers test the type themselves.
const Json* confirmed_scalar(const Json& projection, std::string_view key) {
    if (!projection.is_object()) return nullptr;
    const auto scalars = projection.find("scalarFields");
    if (scalars == projection.end() || !scalars->is_object()) return nullptr;
    const auto field = scalars->find(std::string(key));
    if (field == scalars->end() || !field->is_object()) return nullptr;
    const auto state = field->find("state");
    if (state == field->end() || !state->is_string() || state->get_ref<const std::string&>() != "confirmed")
        return nullptr;
    const auto value = field->find("value");
    if (value == field->end()) return nullptr;
    return &*value;
}

// True for empty text as well, so a caller that needs at least one digit must check for that
// separately.
bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Converts a plain decimal amount to hundredths without floating point. "¥1234.5" loses its sign,
// splits into 1234 and "5", and gives 1234 * 100 + 50 = 123450. Grouping commas, signs, inner
// spaces and more than two decimals give none rather than a guess.
std::optional<int64_t> yuan_text_to_fen(std::string_view text) {
    // The lengths are UTF-8 bytes: U+00A5 takes two and U+FFE5 takes three. Only one leading sign
    // is removed; a second one fails the digit test.
    if (text.starts_with("\u00A5")) text.remove_prefix(2);
    else if (text.starts_with("\uFFE5")) text.remove_prefix(3);
    // Runs after the sign is removed, so "¥ 100" is refused for its inner space just as " 100" is.
    if (text.empty() || core::trim_unicode_whitespace(text).size() != text.size()) return std::nullopt;
    if (text.find(',') != std::string_view::npos) return std::nullopt;
    // Without a dot, substr(0, npos) takes the whole text and the fraction stays empty. A second
    // dot lands in the fraction and fails the digit test, while "12." is accepted as 12.
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (whole.empty() || !all_ascii_digits(whole) || frac.size() > 2 || !all_ascii_digits(frac)) return std::nullopt;
    int64_t yuan = 0;
    for (char c : whole) {
        // Both steps are checked because the number of digits is not limited and signed overflow
        // would be undefined behaviour.
        if (__builtin_mul_overflow(yuan, 10, &yuan) || __builtin_add_overflow(yuan, c - '0', &yuan))
            return std::nullopt;
    }
    int64_t fen = 0;
    // A single decimal digit counts tenths, so "5" is 50 fen, while "05" is 5.
    if (frac.size() == 1) fen = (frac[0] - '0') * 10;
    else if (frac.size() == 2) fen = (frac[0] - '0') * 10 + (frac[1] - '0');
    int64_t total = 0;
    if (__builtin_mul_overflow(yuan, 100, &total) || __builtin_add_overflow(total, fen, &total)) return std::nullopt;
    // An amount of zero, such as "0.00", is reported as no amount.
    if (total <= 0) return std::nullopt;
    return total;
}

}  // namespace

uint16_t home_stage_rank(std::string_view stage) {
    for (const auto& [name, rank] : kStages)
        if (name == stage) return rank;
    return 90;
}

// Returns the stage and where it came from. A recognised stage set by the user wins, then the
// current procedure's type decides. A user stage missing from kStages is ignored and the procedure
// rules apply.
std::pair<std::string, std::string> derive_home_stage(const HomeCaseProjectionRow& row,
                                                      const HomeNextHearing& confirmed_next_hearing) {
    if (row.management_source_kind && *row.management_source_kind == "user" && row.management_stage)
        for (const auto& [name, rank] : kStages)
            if (name == *row.management_stage) return {std::string(name), "management_status"};
    // Without a procedure, a creation seed is enough to show "intake_filing", but the source stays
    // "unknown" because nothing confirmed backs it.
    if (!row.procedure_type_id) return {row.has_creation_seed ? "intake_filing" : "unknown", "unknown"};
    for (const auto& p : kProcedureStages) {
        if (p.type != *row.procedure_type_id) continue;
        // Type "trial_first" gives "hearing_trial" when a confirmed hearing lies ahead and
        // "intake_filing" otherwise. The card builder passes the confirmed hearing, not the
        // displayed one, so an AI-found date cannot advance the stage.
        if (confirmed_next_hearing.state == "confirmed_upcoming" && !p.with_hearing.empty())
            return {std::string(p.with_hearing), "confirmed_schedule"};
        return {std::string(p.base), "confirmed_procedure"};
    }
    // A procedure type missing from the table still counts as a confirmed source; only the stage
    // is unknown.
    return {"unknown", "confirmed_procedure"};
}

// Prefers the integer amount in minor units. If that is absent, not an integer, not positive or
// too large for int64_t, the yuan text is tried instead.
std::optional<int64_t> derive_claim_amount_minor(const Json& projection) {
    if (const Json* minor = confirmed_scalar(projection, "case.claim_amount_minor")) {
        if (minor->is_number_integer()) {
            // An unsigned value may exceed the int64_t range, so it is compared with the maximum
            // before the cast; reading it as signed straight away could turn it negative.
            if (minor->is_number_unsigned()) {
                const auto u = minor->get<uint64_t>();
                if (u > 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    return static_cast<int64_t>(u);
            } else if (const auto v = minor->get<int64_t>(); v > 0) {
                return v;
            }
        }
    }
    if (const Json* amount = confirmed_scalar(projection, "case.claim_amount"); amount && amount->is_string())
        return yuan_text_to_fen(amount->get_ref<const std::string&>());
    return std::nullopt;
}

// Each table row holds the stored state, the state shown and its label. The two states differ only
// for "succeeded", which is shown as "ready".
HomeBackgroundState derive_background_state(const HomeCaseProjectionRow& row) {
    static constexpr std::array<std::array<std::string_view, 3>, 8> kStates{{
        {"queued", "queued", "等待材料分析"},
        {"running", "running", "材料分析中"},
        {"awaiting_provider", "awaiting_provider", "等待服务响应"},
        {"paused", "paused", "分析已暂停"},
        {"partial", "partial", "部分材料待复核"},
        {"succeeded", "ready", "材料分析完成"},
        {"failed", "failed", "材料分析失败"},
        {"cancelled", "cancelled", "材料分析已取消"},
    }};
    // This default also stands when the stored state matches no row, so an unrecognised state
    // looks the same as an analysis that never started.
    HomeBackgroundState out{"not_started", "尚未开始材料分析", std::nullopt};
    if (row.analysis_state)
        for (const auto& k : kStates)
            if (*row.analysis_state == k[0]) out = {std::string(k[1]), std::string(k[2]), std::nullopt};
    // Progress needs both counts and does not depend on the state. It is set after the table loop
    // because a match there replaces the whole result.
    if (row.analysis_completed && row.analysis_total)
        out.progress = HomeAnalysisProgress{*row.analysis_completed, *row.analysis_total};
    return out;
}

// Joins the trimmed names with "、", clients before opponents, each side in its stored order.
// Malformed entries and blank names are passed over, repeated names are kept, and no usable name
// at all gives none.
std::optional<std::string> summarize_represented_parties(const Json& projection) {
    if (!projection.is_object()) return std::nullopt;
    const auto parties = projection.find("representedParties");
    if (parties == projection.end() || !parties->is_object()) return std::nullopt;
    std::string out;
    for (const char* side : {"clients", "opponents"}) {
        const auto list = parties->find(side);
        if (list == parties->end() || !list->is_array()) continue;
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            const auto name = item.find("name");
            if (name == item.end() || !name->is_string()) continue;
            const std::string n = core::trim_copy(name->get_ref<const std::string&>());
            if (n.empty()) continue;
            if (!out.empty()) out += "、";
            out += n;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Blank text counts as missing, so a returned value always has visible content.
std::optional<std::string> confirmed_projection_text(const Json& projection, std::string_view key) {
    const Json* v = confirmed_scalar(projection, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = core::trim_copy(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

// ---- next hearing ------------------------------------------------------------

namespace {

// The identifier breaks ties, so candidates with equal start times are chosen the same way
// whatever order they were read in.
bool compare_pending_candidates(const PendingHearingCandidate& a, const PendingHearingCandidate& b) {
    if (a.starts_at != b.starts_at) return a.starts_at < b.starts_at;
    return a.candidate_id < b.candidate_id;
}

// The pointer refers to an element of the caller's versions vector, so these entries are for use
// only within one evaluation.
struct Upcoming {
    const HearingScheduleVersion* version;
    HomeScheduleTemporal schedule;
    int64_t days_until;
};

}  // namespace

// Works in three steps: project the AI candidates against the schedule keys, reduce the versions
// to one confirmed result, then choose which of the two to display. The confirmed result is
// returned separately even when a candidate is displayed.
EvaluatedNextHearing evaluate_home_next_hearing(const std::vector<HearingScheduleVersion>& versions,
                                                std::vector<PendingHearingCandidateRow> candidates,
                                                core::SystemTime now) {
    EvaluatedNextHearing out;
    // Keys come from cancelled versions as well as confirmed ones, and are taken before the checks
    // below, so a version rejected there can still supply a key to the candidate projection.
    std::vector<ScheduleKey> keys;
    for (const auto& v : versions) {
        if (v.status != "confirmed" && v.status != "cancelled") continue;
        if (auto k = hearing_version_schedule_key(v.temporal_precision, v.starts_at_utc, v.local_date, v.timezone))
            keys.push_back(std::move(*k));
    }
    ProjectedCandidates projected = project_pending_hearing_candidates(std::move(candidates), keys, now);
    out.hearing_candidate_reason_codes = std::move(projected.reason_codes);

    bool past_seen = false, cancelled_seen = false;
    std::set<std::string> codes;
    std::vector<Upcoming> upcoming;
    for (const auto& v : versions) {
        // Tested before the other fields, so a malformed date or zone on a cancelled version adds
        // no reason code.
        if (v.status == "cancelled") {
            cancelled_seen = true;
            continue;
        }
        if (v.status != "confirmed") {
            codes.insert("invalid_schedule_status");
            continue;
        }
        // Rejects a version only when evidence exists but none can be traced: 0 of 3 is refused,
        // while 0 of 0 is accepted.
        if (v.trace_evidence_count <= 0 && v.total_evidence_count > 0) {
            codes.insert("untraceable_evidence");
            continue;
        }
        if (!core::is_known_time_zone(v.timezone)) {
            codes.insert("invalid_timezone");
            continue;
        }
        HomeScheduleTemporal schedule;
        std::optional<std::string> event_date;
        // Holds the code to report if the day count fails further down, so that the reason matches
        // the precision being read.
        std::string bad;
        if (v.temporal_precision == "date_only") {
            if (!v.local_date) {
                codes.insert("missing_local_date");
                continue;
            }
            event_date = parse_local_datetime_text(*v.local_date, v.timezone);
            if (!event_date) {
                codes.insert("invalid_local_date");
                continue;
            }
            schedule = {"date_only", *event_date, v.timezone};
            bad = "invalid_local_date";
        } else if (v.temporal_precision == "date_time") {
            if (!v.starts_at_utc) {
                codes.insert("missing_datetime");
                continue;
            }
            const std::string& s = *v.starts_at_utc;
            // The length test keeps s[10] in bounds. Requiring T at that position turns away text
            // with a space between date and time before it reaches the parser.
            const auto instant = (s.size() >= 11 && (s[10] == 'T' || s[10] == 't')) ? core::parse_rfc3339(s)
                                                                                     : std::nullopt;
            if (!instant) {
                codes.insert("invalid_datetime");
                continue;
            }
            schedule = {"date_time", core::format_rfc3339(*instant), v.timezone};
            // The hearing's date is taken in its own zone, not in UTC: 17:00Z on 1 March is
            // already 2 March in Asia/Shanghai.
            event_date = today_in_zone(*instant, v.timezone);
            bad = "invalid_datetime";
        } else {
            codes.insert("invalid_temporal_precision");
            continue;
        }
        // Today is worked out in the same zone as the hearing, so the difference counts whole
        // calendar days there. With today 3 March and a hearing on 10 March, days is 7.
        const auto today = today_in_zone(now, v.timezone);
        const auto days = (today && event_date) ? days_between(*event_date, *today) : std::nullopt;
        if (!days) {
            codes.insert(bad);
            continue;
        }
        // Only earlier dates count as past. A hearing from earlier today has 0 days and stays
        // upcoming until the date changes in its zone.
        if (*days < 0) {
            past_seen = true;
            continue;
        }
        // A hearing more than 365 days ahead leaves neither a code nor a flag, so if it is the
        // only version the result reads "never_confirmed".
        if (*days > 365) continue;
        upcoming.push_back({&v, std::move(schedule), *days});
    }

    HomeNextHearing& confirmed = out.confirmed_next_hearing;
    if (!upcoming.empty()) {
        // The nearest hearing is chosen by the sort instant rather than by days_until, which
        // cannot separate two hearings on one day. The event identifier settles equal instants.
        const auto first = std::min_element(upcoming.begin(), upcoming.end(), [](const Upcoming& a, const Upcoming& b) {
            if (a.version->business_sort_millis != b.version->business_sort_millis)
                return a.version->business_sort_millis < b.version->business_sort_millis;
            return a.version->event_id < b.version->event_id;
        });
        confirmed.state = "confirmed_upcoming";
        confirmed.schedule = first->schedule;
        confirmed.event_id = first->version->event_id;
        confirmed.procedure_id = first->version->procedure_id;
        confirmed.business_sort_millis = first->version->business_sort_millis;
        confirmed.source_revision = first->version->source_revision;
        confirmed.trace_evidence_count = first->version->trace_evidence_count;
        confirmed.days_until = first->days_until;
    } else if (!codes.empty()) {
        // Reached only when no usable hearing lies ahead; one good upcoming version hides the
        // codes collected from bad ones.
        confirmed.state = "partial";
        confirmed.reason_codes = std::move(codes);
    } else {
        confirmed.state = "none";
        // A past hearing outweighs a cancelled one when both were seen.
        confirmed.reason = past_seen ? "past_only" : cancelled_seen ? "cancelled_or_superseded" : "never_confirmed";
    }

    // Points into projected.candidates, which must stay unchanged until the choice has been copied
    // out.
    const PendingHearingCandidate* chosen = nullptr;
    for (const auto& c : projected.candidates) {
        if (c.days_until < 0 || c.days_until > 365) continue;
        if (!chosen || compare_pending_candidates(c, *chosen)) chosen = &c;
    }
    if (chosen) out.pending_hearing_candidate = *chosen;

    auto ai = [&](const PendingHearingCandidate& c) {
        HomeNextHearing h;
        h.state = "ai_upcoming";
        h.schedule = {c.temporal_precision, c.temporal_value, c.timezone};
        h.candidate_id = c.candidate_id;
        h.procedure_id = c.procedure_id;
        h.business_sort_millis = c.starts_at;
        h.days_until = c.days_until;
        return h;
    };
    if (confirmed.state == "confirmed_upcoming") {
        // The candidate must be strictly earlier to displace the confirmed hearing, so at equal
        // instants the confirmed one is shown. Both values must therefore use the same time scale.
        out.next_hearing = (chosen && chosen->starts_at < confirmed.business_sort_millis) ? ai(*chosen) : confirmed;
    } else if (chosen) {
        // With no confirmed hearing ahead, a candidate replaces even a partial or past-only result
        // on display.
        out.next_hearing = ai(*chosen);
    } else if (confirmed.state == "none" && confirmed.reason == "never_confirmed" &&
               !out.hearing_candidate_reason_codes.empty()) {
        // Candidate problems are shown only when there is no confirmed history at all. A past,
        // cancelled or partial confirmed result keeps its own explanation.
        out.next_hearing.state = "partial";
        out.next_hearing.reason_codes = out.hearing_candidate_reason_codes;
    } else {
        out.next_hearing = confirmed;
    }
    return out;
}

// ---- preservation renewals ---------------------------------------------------

HomePreservationRenewals evaluate_preservation_renewals(const std::vector<PreservationMeasureVersion>& versions,
                                                        core::SystemTime now) {
    namespace tp = timeline_promotion;
    HomePreservationRenewals out;
    // Preservation versions carry no zone of their own, so one application-wide date serves all of
    // them.
    const std::string today = today_in_application_zone(now);
    for (const auto& v : versions) {
        if (v.status == "cancelled") continue;
        if (v.status != "confirmed") {
            out.reason_codes.insert("invalid_preservation_status");
            continue;
        }
        const auto asset = tp::parse_asset_kind(v.asset_kind);
        if (!asset) {
            out.reason_codes.insert("invalid_preservation_asset_kind");
            continue;
        }
        const auto measure = tp::parse_measure_kind(v.measure_kind);
        if (!measure) {
            out.reason_codes.insert("invalid_preservation_measure_kind");
            continue;
        }
        // These measures need no reminder, so they leave before the payload checks and cannot make
        // the result partial.
        if (v.renewal_status == "renewed" || v.renewal_status == "released") continue;
        if (v.renewal_status != "not_renewed") {
            out.reason_codes.insert("invalid_preservation_renewal_status");
            continue;
        }
        tp::PreservationMeasurePayload payload;
        payload.asset_kind = *asset;
        payload.measure_kind = *measure;
        payload.asset_label = v.asset_label;
        payload.started_on = v.started_on;
        payload.renewal_status = tp::PreservationRenewalStatus::not_renewed;
        payload.original_time_text = v.original_time_text;
        // The expiry date is not among the values read; validation derives it, along with the
        // duration and rule version, from the rebuilt payload.
        const auto valid = case_domain::validate_preservation_measure(payload);
        if (!valid) {
            out.reason_codes.insert("invalid_preservation_payload");
            continue;
        }
        // The stored duration and rule version must agree with the derived ones; otherwise the
        // stored row and the expiry about to be shown would rest on different terms.
        if (v.duration_years != static_cast<int64_t>(valid->duration_years) || v.rule_version != valid->rule_version ||
            v.source_revision < 1) {
            out.reason_codes.insert("inconsistent_preservation_expiry");
            continue;
        }
        const auto days = days_between(valid->expires_on, today);
        // Both ends are included: expiring today gives 0 and is kept, 60 is kept, 61 is not. The
        // evidence check comes after this, so an untraceable measure outside the window adds no
        // code.
        if (!days || *days < 0 || *days > 60) continue;
        if (v.trace_evidence_count <= 0 && v.total_evidence_count > 0) {
            out.reason_codes.insert("untraceable_evidence");
            continue;
        }
        out.items.push_back({v.measure_id, v.asset_kind, v.measure_kind, v.asset_label, v.started_on,
                             valid->expires_on, v.duration_years, v.rule_version, v.renewal_status, *days,
                             v.source_revision, v.trace_evidence_count});
    }
    // Expiry dates are compared as text, which gives date order only while they are fixed-width
    // and start with the year.
    std::stable_sort(out.items.begin(), out.items.end(),
                     [](const HomePreservationRenewalItem& a, const HomePreservationRenewalItem& b) {
                         if (a.expires_on != b.expires_on) return a.expires_on < b.expires_on;
                         return a.measure_id < b.measure_id;
                     });
    // Partial does not mean empty: valid items remain listed beside the codes of the rejected
    // ones.
    out.state = out.reason_codes.empty() ? "ready" : "partial";
    return out;
}

// ---- the card ----------------------------------------------------------------

std::expected<std::optional<HomeCaseProjectionItem>, HomeCaseProjectionError> build_home_case_projection_item(
    const HomeCaseProjectionRow& row, const std::optional<Json>& projection,
    const std::vector<HearingScheduleVersion>& hearing_versions, std::vector<PendingHearingCandidateRow> candidates,
    core::SystemTime now, const std::vector<PreservationMeasureVersion>& preservation_versions,
    const std::set<std::string>& bankruptcy_case_ids, bool skip_unsupported_classifications, size_t& skipped) {
    // An unsupported classification ends in one of two ways: a successful empty result with the
    // caller's counter raised, or an error carrying the stored text. Callers must test the inner
    // optional as well as the expected.
    auto classification = parse_home_case_classification(row.classification);
    if (!classification) {
        if (skip_unsupported_classifications) {
            ++skipped;
            return std::optional<HomeCaseProjectionItem>{};
        }
        return std::unexpected(
            HomeCaseProjectionError{HomeCaseProjectionError::Kind::UnsupportedClassification, row.classification});
    }
    HomeCaseProjectionItem item;
    item.case_id = row.case_id;
    item.title = row.title;
    item.classification = std::move(*classification);
    item.projection_state = projection ? "ready" : "partial";
    if (projection) {
        item.party_summary = summarize_represented_parties(*projection);
        item.claim_amount_minor = derive_claim_amount_minor(*projection);
        if (item.claim_amount_minor) item.claim_currency = "CNY";
        item.court_label = confirmed_projection_text(*projection, "case.authority");
        item.case_number = confirmed_projection_text(*projection, "case.case_number");
    }
    // The candidates are moved away here and must not be read afterwards.
    EvaluatedNextHearing hearing = evaluate_home_next_hearing(hearing_versions, std::move(candidates), now);
    item.next_hearing = std::move(hearing.next_hearing);
    item.confirmed_next_hearing = std::move(hearing.confirmed_next_hearing);
    item.pending_hearing_candidate = std::move(hearing.pending_hearing_candidate);
    item.hearing_candidate_reason_codes = std::move(hearing.hearing_candidate_reason_codes);
    item.preservation_renewals = evaluate_preservation_renewals(preservation_versions, now);
    // Reads the confirmed hearing from item, because the evaluated copy has already been moved
    // from.
    auto [stage, source] = derive_home_stage(row, item.confirmed_next_hearing);
    item.stage = std::move(stage);
    item.stage_rank = home_stage_rank(item.stage);
    item.stage_source = std::move(source);
    item.current_procedure_id = row.procedure_id;
    item.current_procedure_type_id = row.procedure_type_id;
    item.procedure_sequence = row.procedure_sequence;
    item.procedure_filed_at = row.procedure_filed_at;
    // Membership changes only the two labels. Stage, rank and procedure identifiers still follow
    // the ordinary rules.
    if (bankruptcy_case_ids.contains(row.case_id)) {
        item.project_procedure_stage = "破产";
        item.current_procedure_label = "破产";
    } else {
        item.current_procedure_label = row.procedure_label.value_or("待核对");
    }
    item.eligibility = parse_home_case_eligibility(row.management_eligibility);
    item.created_at = row.created_at;
    item.updated_at = row.updated_at;
    HomeBackgroundState background = derive_background_state(row);
    item.background_state = std::move(background.state);
    item.background_status_label = std::move(background.label);
    item.progress = background.progress;
    return std::optional<HomeCaseProjectionItem>(std::move(item));
}

}  // namespace qm::home_board
