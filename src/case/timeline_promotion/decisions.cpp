// Whether a promoted row is new, repeats what the case already holds, was
// dismissed by the lawyer before, or refines a pending hearing candidate
// that should give way.
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

namespace {

using Reason = TimelinePromotionSkipReason;

PromotionDecision skip(Reason reason) { return PromotionDecision{PromotionDecision::Kind::skip, {}, std::move(reason)}; }
PromotionDecision insert() { return PromotionDecision{PromotionDecision::Kind::insert, {}, {}}; }

// True when the case has a fact with this key as subject, this predicate and one of the three live
// statuses; a fact in another status does not block. Promotion stores its facts as 'observed'
// under the same key, so a row promoted earlier is found here.
db::DbResult<bool> live_fact_exists(db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
                                    std::string_view key, std::string_view predicate) {
    auto stmt = QM_TRY(conn.query("SELECT 1 FROM fact_assertions WHERE data_space_id = ? AND case_file_id = ? AND "
                                  "subject = ? AND predicate = ? AND assertion_status IN ('observed', 'candidate', "
                                  "'confirmed') LIMIT 1",
                                  data_space_id, case_file_id, key, predicate));
    return stmt.step();
}

// Asks three sources in turn: review candidates, the latest confirmed measure versions, then live
// facts. The first hit decides, and insert is left when none of them matches. Unlike the hearing
// decision it has no supersede outcome.
db::DbResult<PromotionDecision> decide_preservation(db::Connection& conn, std::string_view data_space_id,
                                                    std::string_view case_file_id, const PreservationCandidate& c) {
    const std::string key = timeline_candidate_key(TimelineCandidate(c));
    bool held = false, dismissed = false;
    {
        // The candidate is identified through its source fact: the key is compared with that
        // fact's subject, so the join is what ties a candidate to the row being judged.
        auto stmt = QM_TRY(conn.query(
            "SELECT candidate.review_state FROM case_preservation_candidates candidate JOIN fact_assertions fact ON "
            "fact.id = candidate.source_fact_assertion_id AND fact.data_space_id = candidate.data_space_id AND "
            "fact.case_file_id = candidate.case_file_id WHERE candidate.data_space_id = ? AND "
            "candidate.case_file_id = ? AND fact.subject = ?",
            data_space_id, case_file_id, key));
        // Reads every match instead of stopping at the first, because a held candidate outranks a
        // dismissed one whatever the row order: one dismissed and one pending give duplicate, not
        // previously_dismissed.
        while (QM_TRY(stmt.step())) {
            const std::string state = stmt.column_text(0);
            if (state == "pending" || state == "confirmed" || state == "corrected") held = true;
            if (state == "dismissed") dismissed = true;
        }
    }
    if (held) return skip(Reason::duplicate());
    if (dismissed) return skip(Reason::previously_dismissed());
    {
        // Versions are matched by start date, measure kind and asset kind instead of the key. Only
        // a measure's highest version counts: if version 1 is confirmed and version 2 has another
        // status, the measure does not block.
        auto stmt = QM_TRY(conn.query(
            "SELECT 1 FROM case_preservation_measure_versions version WHERE version.data_space_id = ? AND "
            "version.case_file_id = ? AND version.status = 'confirmed' AND version.version = ( SELECT "
            "MAX(current.version) FROM case_preservation_measure_versions current WHERE current.data_space_id = "
            "version.data_space_id AND current.case_file_id = version.case_file_id AND current.measure_id = "
            "version.measure_id ) AND version.started_on = ? AND version.measure_kind = ? AND version.asset_kind = ? "
            "LIMIT 1",
            data_space_id, case_file_id, c.started_on, to_string(c.measure_kind), to_string(c.asset_kind)));
        if (QM_TRY(stmt.step())) return skip(Reason::duplicate());
    }
    if (QM_TRY(live_fact_exists(conn, data_space_id, case_file_id, key, "preservation_measure")))
        return skip(Reason::duplicate());
    return insert();
}

}  // namespace

// Judges one hearing against the case's candidates, then its confirmed event versions, then its
// live facts. It can write: when a better match already exists, it dismisses the pending time-less
// candidate itself, so callers must commit even if they insert nothing. On supersede it only names
// the candidate, and the caller does the dismissal.
db::DbResult<PromotionDecision> decide_hearing_promotion(db::Connection& conn, std::string_view data_space_id,
                                                         std::string_view case_file_id,
                                                         const HearingCandidate& candidate) {
    bool blocked = false, dismissed_match = false;
    std::optional<std::string> target;
    {
        auto stmt = QM_TRY(conn.query("SELECT candidate.id, candidate.review_state, candidate.payload_json FROM "
                                      "case_schedule_event_candidates candidate WHERE candidate.data_space_id = ? AND "
                                      "candidate.case_file_id = ?",
                                      data_space_id, case_file_id));
        while (QM_TRY(stmt.step())) {
            // A payload that yields no slot is passed over, so it neither blocks the new row nor
            // gets superseded.
            const auto slot = hearing_slot_from_payload(stmt.column_text(2));
            if (!slot || !same_hearing_slot(*slot, candidate)) continue;
            const std::string state = stmt.column_text(1);
            if (state == "dismissed") {
                dismissed_match = true;
            } else if (state == "confirmed" || state == "corrected") {
                blocked = true;
            } else if (state == "pending") {
                // A pending candidate gives way only to a row that adds a time. With a time-less
                // one pending, a new row at 09:30 makes it the target; a new row without a time is
                // a duplicate.
                if (candidate.local_time && !slot->local_time)
                    target = stmt.column_text(0);
                else
                    blocked = true;
            }
        }
    }
    // Both kinds of match exist, say a confirmed 09:30 hearing and a pending one without a time.
    // The pending one is redundant, so it is dismissed, and the new row is still refused.
    if (blocked && target) {
        QM_TRY(conn.execute("UPDATE case_schedule_event_candidates SET review_state = 'dismissed' WHERE id = ? AND "
                            "data_space_id = ? AND case_file_id = ? AND review_state = 'pending'",
                            *target, data_space_id, case_file_id));
        return skip(Reason::duplicate());
    }
    if (blocked) return skip(Reason::duplicate());
    // Comes before the dismissed check, so a row that refines a pending candidate goes on even if
    // the lawyer dismissed another match.
    if (target) return PromotionDecision{PromotionDecision::Kind::supersede, std::move(*target), {}};
    if (dismissed_match) return skip(Reason::previously_dismissed());
    {
        // As with preservation measures, only an event's highest version is considered, and only
        // while that version is confirmed.
        auto stmt = QM_TRY(conn.query(
            "SELECT version.temporal_precision, version.starts_at_utc, version.local_date, version.timezone FROM "
            "case_schedule_event_versions version WHERE version.data_space_id = ? AND version.case_file_id = ? AND "
            "version.status = 'confirmed' AND version.version = ( SELECT MAX(current.version) FROM "
            "case_schedule_event_versions current WHERE current.data_space_id = version.data_space_id AND "
            "current.case_file_id = version.case_file_id AND current.event_id = version.event_id )",
            data_space_id, case_file_id));
        while (QM_TRY(stmt.step())) {
            const auto precision = stmt.column_optional_text(0), starts = stmt.column_optional_text(1),
                       date = stmt.column_optional_text(2), zone = stmt.column_optional_text(3);
            // The views borrow from the four strings read above, which live until the end of this
            // loop step.
            auto view = [](const std::optional<std::string>& s) {
                return s ? std::optional<std::string_view>(*s) : std::nullopt;
            };
            const auto slot = hearing_slot_from_version(view(precision), view(starts), view(date), view(zone));
            if (slot && same_hearing_slot(*slot, candidate)) return skip(Reason::duplicate());
        }
    }
    if (QM_TRY(live_fact_exists(conn, data_space_id, case_file_id, timeline_candidate_key(TimelineCandidate(candidate)),
                                "event")))
        return skip(Reason::duplicate());
    return insert();
}

db::DbResult<PromotionDecision> decide_timeline_promotion(db::Connection& conn, std::string_view data_space_id,
                                                          std::string_view case_file_id,
                                                          const TimelineCandidate& candidate) {
    if (const auto* p = std::get_if<PreservationCandidate>(&candidate))
        return decide_preservation(conn, data_space_id, case_file_id, *p);
    auto decision = QM_TRY(decide_hearing_promotion(conn, data_space_id, case_file_id, std::get<HearingCandidate>(candidate)));
    // The target's id is dropped here, so callers of this function see a superseding hearing as a
    // plain insert. Code that has to dismiss the old candidate must call decide_hearing_promotion
    // directly.
    if (decision.kind == PromotionDecision::Kind::supersede) return insert();
    return decision;
}

}  // namespace qm::timeline_promotion
