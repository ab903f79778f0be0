/*
 * Reads pending hearing candidates from the database and turns their JSON payloads into rows for
 * display, dropping those whose slot is already taken. The query and the projection are separate
 * steps: the caller passes the rows on together with the schedule keys of known hearings and the
 * current time. Slots are compared through the timeline promotion's own rule, so both sides agree
 * on what counts as the same hearing. A row that cannot be shown yields a logged reason code and
 * does not stop the others.
 */
#include "case/home_board/hearing_projection.h"

#include <variant>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/records.h"
#include "foundation/core/json.h"
#include "case/home_board/home_dates.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

namespace {

bool keys_match(const ScheduleKey& a, const ScheduleKey& b) {
    return timeline_promotion::same_hearing_slot(timeline_promotion::HearingSlot{a.local_date, a.local_time},
                                                 timeline_promotion::HearingSlot{b.local_date, b.local_time});
}

std::optional<ScheduleKey> key_of_slot(const std::optional<timeline_promotion::HearingSlot>& slot) {
    if (!slot) return std::nullopt;
    return ScheduleKey{slot->local_date, slot->local_time};
}

void log_reason(std::string_view candidate_id, std::string_view code) {
    base::append_diagnostic_log_line("[hearing-projection] 开庭候选未显示: candidate_id=" + std::string(candidate_id) +
                                     " reason=" + std::string(code));
}

}  // namespace

db::DbResult<std::vector<PendingHearingCandidateRow>> list_pending_hearing_candidates(
    db::Connection& conn, std::string_view data_space_id, const std::optional<std::string>& case_id) {
    // The joins tie case and procedure to the candidate's own data space, and the procedure to its
    // case. They are inner joins, so a candidate whose case, procedure or procedure type has no
    // matching row is left out.
    std::string sql =
        "SELECT c.id AS candidate_id, c.case_file_id AS case_id, f.title AS case_title, c.procedure_id, "
        "r.display_name AS procedure_label, c.payload_json "
        "FROM case_schedule_event_candidates c "
        "JOIN case_files f ON f.id = c.case_file_id AND f.data_space_id = c.data_space_id "
        "JOIN procedures p ON p.id = c.procedure_id AND p.case_file_id = c.case_file_id "
        "AND p.data_space_id = c.data_space_id "
        "JOIN procedure_type_registry r ON r.id = p.procedure_type_id "
        "WHERE c.event_kind = 'hearing' AND c.review_state = 'pending' AND c.data_space_id = ?1";
    // ?2 exists in the text only in this branch, so it is bound under the same condition further
    // down.
    if (case_id) sql += " AND c.case_file_id = ?2";
    else sql += " AND f.matter_kind = 'litigation' AND f.archived_at IS NULL";
    // The id breaks ties between equal creation times and keeps the order stable.
    sql += " ORDER BY c.created_at, c.id";
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_text(1, data_space_id); !b) return std::unexpected(b.error());
    if (case_id)
        if (auto b = st->bind_text(2, *case_id); !b) return std::unexpected(b.error());
    std::vector<PendingHearingCandidateRow> out;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        PendingHearingCandidateRow r;
        // The pointers follow the SELECT list column by column; a new column has to be added in
        // both places and in the loop bound.
        std::string* fields[] = {&r.candidate_id, &r.case_id, &r.case_title, &r.procedure_id, &r.procedure_label,
                                 &r.payload_json};
        for (int i = 0; i < 6; ++i) {
            auto v = st->get<std::string>(i);
            if (!v) return std::unexpected(v.error());
            *fields[i] = std::move(*v);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<ScheduleKey> hearing_version_schedule_key(std::string_view precision,
                                                        const std::optional<std::string>& starts_at_utc,
                                                        const std::optional<std::string>& local_date,
                                                        std::string_view timezone) {
    // A date-only version gets a key without a time. One that lacks its local date does not stop
    // here but falls through to the general conversion below.
    if (precision == "date_only" && local_date) {
        auto d = parse_local_datetime_text(*local_date, timezone);
        if (!d) return std::nullopt;
        return ScheduleKey{*d, std::nullopt};
    }
    auto opt_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    return key_of_slot(timeline_promotion::temporal_local_date_time(precision, opt_view(starts_at_utc),
                                                                    opt_view(local_date), timezone));
}

bool candidate_not_already_scheduled(const std::optional<ScheduleKey>& candidate, const std::vector<ScheduleKey>& keys) {
    // A candidate without a key cannot be compared, so it is not hidden here; the projection goes
    // on to check whether its time resolves.
    if (!candidate) return true;
    for (const auto& k : keys)
        if (keys_match(*candidate, k)) return false;
    return true;
}

// The rows are taken by value because their strings are moved into the result.
ProjectedCandidates project_pending_hearing_candidates(std::vector<PendingHearingCandidateRow> rows,
                                                       const std::vector<ScheduleKey>& keys, core::SystemTime now) {
    ProjectedCandidates out;
    auto reject = [&](const PendingHearingCandidateRow& row, std::string code) {
        log_reason(row.candidate_id, code);
        // The set keeps one entry per code, however many rows share it, while the log names each
        // rejected candidate.
        out.reason_codes.insert(std::move(code));
    };
    for (auto& row : rows) {
        auto parsed = core::parse_json(row.payload_json);
        if (!parsed) {
            reject(row, "invalid_candidate_payload");
            continue;
        }
        auto payload = case_domain::schedule_event_payload_from_json(*parsed);
        // The procedure inside the payload must be the one of the row, since the row's id is what
        // the result carries.
        if (!payload || payload->procedure_id != row.procedure_id) {
            reject(row, "invalid_candidate_payload");
            continue;
        }
        PendingHearingCandidate c;
        std::optional<ScheduleKey> key;
        // Set along with the temporal form, so that the later failures of resolving and day
        // counting report the code that fits it.
        std::string bad_code;
        if (const auto* dt = std::get_if<case_domain::ScheduleDateTime>(&payload->temporal)) {
            c.temporal_precision = "date_time";
            c.temporal_value = dt->starts_at_utc;
            c.timezone = dt->timezone;
            bad_code = "invalid_candidate_datetime";
            key = key_of_slot(timeline_promotion::temporal_local_date_time("date_time", dt->starts_at_utc,
                                                                           std::nullopt, dt->timezone));
        } else if (const auto* d = std::get_if<case_domain::ScheduleDateOnly>(&payload->temporal)) {
            c.temporal_precision = "date_only";
            c.temporal_value = d->local_date;
            c.timezone = d->timezone;
            bad_code = "invalid_candidate_date";
            key = ScheduleKey{d->local_date, std::nullopt};
        } else {
            reject(row, "candidate_temporal_unknown");
            continue;
        }
        // A hidden duplicate leaves neither a log line nor a reason code. The test comes before
        // the time is resolved, so a duplicate is not reported as invalid either.
        if (!candidate_not_already_scheduled(key, keys)) continue;
        auto resolved = case_domain::resolve_schedule_event_time(*payload);
        if (!resolved || !resolved->resolved) {
            reject(row, bad_code);
            continue;
        }
        // Both dates are taken in the candidate's own zone, because the UTC date can differ:
        // 2026-03-10T17:00Z is already 2026-03-11 in Asia/Shanghai. No sign check follows, so a
        // hearing in the past is kept.
        const auto today = today_in_zone(now, c.timezone);
        const std::optional<std::string> local = c.temporal_precision == "date_only"
                                                     ? std::optional<std::string>(c.temporal_value)
                                                     : instant_local_date(c.temporal_value, c.timezone);
        const auto days = (today && local) ? days_between(*local, *today) : std::nullopt;
        if (!days) {
            reject(row, bad_code);
            continue;
        }
        c.days_until = *days;
        c.starts_at = resolved->business_sort_millis;
        // The moves come after the last possible rejection, which still needs the row's candidate
        // id for the log.
        c.case_id = std::move(row.case_id);
        c.case_title = std::move(row.case_title);
        c.candidate_id = std::move(row.candidate_id);
        c.procedure_id = std::move(row.procedure_id);
        c.title = payload->title;
        c.venue = payload->venue;
        c.courtroom = payload->courtroom;
        out.candidates.push_back(std::move(c));
    }
    return out;
}

}  // namespace qm::home_board
