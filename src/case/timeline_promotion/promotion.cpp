// One case's promotion: the rows are judged in a first pass that writes
// nothing but a superseded candidate's dismissal; only when something is to
// be inserted are the job, the domain operation and the revision written,
// and then each accepted row gets its staging record, fact and candidate.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/projection.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

// Fixed kinds give a constant word, while a free-text reason is returned as it was built, such as
// "event_missing".
std::string TimelinePromotionSkipReason::text() const {
    switch (kind) {
        case Kind::duplicate: return "duplicate";
        case Kind::previously_dismissed: return "previously_dismissed";
        case Kind::procedure_unavailable: return "procedure_unavailable";
        case Kind::invalid_date: return "invalid_date";
        case Kind::text: return detail;
    }
    return detail;
}

// Adds the prefix for the kind, so detail must be stored without it. A projection failure is
// passed on unprefixed, since its detail is the refresh error's own text.
std::string TimelinePromotionError::text() const {
    switch (kind) {
        case Kind::database: return "database error: " + detail;
        case Kind::invalid_principal_id: return "invalid principal id: " + detail;
        case Kind::invalid_time_text: return "invalid time text: " + detail;
        case Kind::invalid_timezone: return "invalid timezone: " + detail;
        case Kind::invalid_utf8: return "invalid utf8 in payload: " + detail;
        case Kind::projection: return detail;
    }
    return detail;
}

namespace {

using Reason = TimelinePromotionSkipReason;
using Error = TimelinePromotionError;
using Fail = std::unexpected<Error>;

Fail db_fail(const db::DbError& e) { return Fail(Error{Error::Kind::database, e.text()}); }

// Unwraps a database result or makes the enclosing function return, turning the DbError into this
// module's error type on the way. It is a statement expression, so it can stand on the right of an
// assignment.
#define PROMOTE_TRY(expr)                                  \
    ({                                                     \
        auto _r = (expr);                                  \
        if (!_r) return db_fail(_r.error());               \
        std::move(_r).value();                             \
    })
#define PROMOTE_TRY_VOID(expr)                 \
    do {                                       \
        auto _r = (expr);                      \
        if (!_r) return db_fail(_r.error());   \
    } while (0)

// The result borrows from the given string, so that string must outlive its use.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::string trimmed_event(const TimelinePromotionRow& row) {
    return row.event ? std::string(core::trim_unicode_whitespace(*row.event)) : std::string();
}

// The schedule time's refusal carries its own kind in front of the detail.
Error temporal_error(std::string_view text) {
    constexpr std::string_view zone = "invalid timezone: ", time = "invalid time text: ";
    // "invalid timezone: X" becomes the timezone kind with detail "X"; text() later puts the
    // prefix back, which would be doubled if it stayed in the detail.
    if (text.starts_with(zone)) return Error{Error::Kind::invalid_timezone, std::string(text.substr(zone.size()))};
    // A text with neither prefix is kept whole and counts as an invalid time text.
    if (text.starts_with(time)) text.remove_prefix(time.size());
    return Error{Error::Kind::invalid_time_text, std::string(text)};
}

// A row that passed the first pass, with its trimmed event. The pointer refers into the caller's
// rows, which stay unchanged during the call.
struct Accepted {
    const TimelinePromotionRow* row;
    std::string event;
};

// The rows of one promoted candidate, all bound to the call's job, operation
// and revisions.
struct CallScope {
    // These views borrow from the promoting call's arguments and locals, so a scope must not be
    // kept beyond that call.
    std::string_view space, case_id, now, job_id, operation_id;
    int64_t base_revision = 0, result_revision = 0;
};

// Writes the two records that a candidate row refers to and returns their ids, staging first, then
// fact. It must run before the candidate's own insert, which needs both. The payload becomes the
// fact's value and the key its subject, which is what later duplicate checks look up.
db::DbResult<std::pair<std::string, std::string>> insert_staging_and_fact(db::Connection& c, const CallScope& s,
                                                                          std::string_view kind,
                                                                          std::string_view ref_prefix,
                                                                          std::string_view row_id, std::string_view key,
                                                                          std::string_view predicate,
                                                                          std::string_view payload) {
    const std::string staging_id = core::new_uuid_v4(), fact_id = core::new_uuid_v4();
    // Row "r7" with the hearing prefix gives "staging:timeline-hearing:r7".
    const std::string ref = fmt::format("{}{}", ref_prefix, row_id);
    QM_TRY(c.execute("INSERT INTO case_projection_staging (id, data_space_id, analysis_job_id, base_domain_revision, "
                     "projection_kind, projection_ref, projection_sha256, validation_state, validated_at, published_at, "
                     "revision, created_at, updated_at, publication_fence_revision, publication_operation_id, "
                     "published_domain_revision) VALUES (?, ?, ?, ?, ?, ?, ?, 'validated', ?, NULL, 0, ?, ?, 0, NULL, "
                     "NULL)",
                     staging_id, s.space, s.job_id, s.base_revision, kind, ref, core::sha256_hex(ref), s.now, s.now,
                     s.now));
    QM_TRY(c.execute("INSERT INTO fact_assertions (id, data_space_id, case_file_id, subject, predicate, value_json, "
                     "assertion_status, origin, confidence_basis, edit_reason, read_set_json, user_locked, "
                     "confirmed_by_principal_id, created_operation_id, created_at) VALUES (?, ?, ?, ?, ?, ?, 'observed', "
                     "'ai', 'case_overview_host_projection', NULL, NULL, 0, NULL, ?, ?)",
                     fact_id, s.space, s.case_id, key, predicate, payload, s.operation_id, s.now));
    return std::pair{staging_id, fact_id};
}

}  // namespace

// Promotes the rows in one transaction. On success each row ends in exactly one of the two outcome
// lists, promoted or skipped, though not in input order: promoted hearings come before
// preservations. A row that cannot be used is skipped with a reason and the rest go on, whereas a
// database, time text or projection error ends the call before the commit.
std::expected<TimelinePromotionOutcome, TimelinePromotionError> promote_timeline_candidates(
    db::V5Database& database, const ExecutionPrincipal& principal, std::string_view space, std::string_view case_id,
    const std::vector<TimelinePromotionRow>& rows, const core::Clock& clock) {
    TimelinePromotionOutcome outcome;
    if (rows.empty()) return outcome;
    // Checked before the transaction opens, so a bad id costs no database work. The parsed form is
    // what the domain operation stores.
    auto principal_id = core::parse_uuid_detailed(principal.id);
    if (!principal_id) return Fail(Error{Error::Kind::invalid_principal_id, principal_id.error().text()});

    // Taken once, so all records of this call share the same timestamp.
    const std::string now = core::now_rfc3339(clock);
    // Opened before the revision is read, so reading, judging and writing all belong to the same
    // transaction.
    auto txn = PROMOTE_TRY(db::begin_immediate_transaction(database));
    db::Connection& c = txn.conn();

    // Used when the case has no revision row yet. A stored revision of 7 gives base 7 and result
    // 8.
    int64_t base = 1;
    {
        auto stmt = PROMOTE_TRY(c.query(
            "SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ? AND case_file_id = ?", space,
            case_id));
        if (PROMOTE_TRY(stmt.step())) base = stmt.column_int64(0);
    }
    const int64_t result = base + 1;

    auto skip = [&](const TimelinePromotionRow& row, Reason reason) {
        outcome.skipped.push_back({row.row_id, std::move(reason)});
    };

    // First pass: which rows go on.
    std::vector<Accepted> hearings, preservations;
    // Keys of the preservation rows met so far in this batch, whether or not the database check
    // let them through.
    std::vector<std::string> preservation_keys;
    for (const auto& row : rows) {
        const std::string event = trimmed_event(row);
        if (event.empty()) {
            skip(row, Reason::of_text("event_missing"));
            log_unpromoted_hearing_row(case_id, row.row_id, row, "event_missing");
            continue;
        }
        const TimelineRowKind kind = classify_timeline_row(event, row);
        if (kind == TimelineRowKind::other) {
            // The outcome's reason carries the event text, while the log line gets the bare word
            // and the row itself.
            skip(row, Reason::of_text("event_not_hearing:" + event));
            log_unpromoted_hearing_row(case_id, row.row_id, row, "event_not_hearing");
            continue;
        }
        TimelineCandidate candidate;
        if (kind == TimelineRowKind::hearing) {
            const auto time = parse_hearing_time(event, row);
            if (!time) {
                skip(row, Reason::invalid_date());
                log_unpromoted_hearing_row(case_id, row.row_id, row, "invalid_date");
                continue;
            }
            const HearingCandidate hearing = build_timeline_candidate(*time, row);
            candidate = hearing;
            bool settled = false;
            // Compares the row with the hearings accepted so far in this batch. The database
            // cannot show these repeats yet, because nothing is inserted until the second pass.
            for (auto it = hearings.begin(); it != hearings.end(); ++it) {
                const auto earlier = hearing_candidate_from_row(*it->row);
                if (!earlier || !same_hearing_slot(*earlier, hearing)) continue;
                if (hearing.local_time && !earlier->local_time) {
                    // The timed row refines the time-less one accepted before it.
                    skip(*it->row, Reason::duplicate());
                    // Erasing invalidates the iterator, so the loop must not go on after this; the
                    // break below ends it. With a time-less row accepted first and a 09:30 row for
                    // the same slot second, the first is reported as duplicate and the second
                    // takes its place at the end.
                    hearings.erase(it);
                    hearings.push_back({&row, event});
                } else {
                    skip(row, Reason::duplicate());
                }
                settled = true;
                break;
            }
            // A row that replaced an earlier one also leaves here, without a database check; the
            // second pass judges it before anything is inserted.
            if (settled) continue;
        } else {
            const auto started = preservation_start_date(event, row);
            if (!started) {
                skip(row, Reason::invalid_date());
                log_unpromoted_hearing_row(case_id, row.row_id, row, "invalid_date");
                continue;
            }
            candidate = build_timeline_candidate(event, *started, row);
            std::string key = timeline_candidate_key(candidate);
            const bool seen = std::find(preservation_keys.begin(), preservation_keys.end(), key) != preservation_keys.end();
            // Recorded before the database is asked, so if the first of two equal rows turns out
            // previously dismissed, the second is still reported as a duplicate.
            preservation_keys.push_back(std::move(key));
            if (seen) {
                skip(row, Reason::duplicate());
                continue;
            }
        }
        // A hearing that would supersede a pending candidate comes back as insert, so it is
        // accepted here and the old candidate is left for the second pass to dismiss.
        const auto decision = PROMOTE_TRY(decide_timeline_promotion(c, space, case_id, candidate));
        if (decision.kind == PromotionDecision::Kind::skip) {
            // Dismissed rows are logged as well as skipped; plain duplicates are only skipped.
            if (decision.reason.kind == Reason::Kind::previously_dismissed)
                log_unpromoted_hearing_row(case_id, row.row_id, row, "previously_dismissed");
            skip(row, decision.reason);
            continue;
        }
        (kind == TimelineRowKind::hearing ? hearings : preservations).push_back({&row, event});
    }

    if (hearings.empty() && preservations.empty()) {
        // Commits although no row goes on, because judging a hearing may have dismissed a
        // redundant pending candidate, and that change has to last.
        PROMOTE_TRY_VOID(txn.commit());
        base::append_diagnostic_log_line(
            fmt::format("[timeline_promote] case {} 无可 promote 行: skipped={}", case_id, outcome.skipped.size()));
        return outcome;
    }

    const std::string job_id = PROMOTE_TRY(create_promotion_job(c, space, case_id, now));
    const std::string operation_id = core::new_uuid_v4();
    // One operation covers the whole batch, and each fact written below points to it.
    PROMOTE_TRY(c.execute("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, result_revision, "
                          "operation_kind, payload_json, principal_id, created_at) VALUES (?, ?, ?, ?, ?, "
                          "'ai_timeline_hearing_promote', '{}', ?, ?)",
                          operation_id, space, case_id, base, result, *principal_id, now));
    // The revision moves once per call, not once per row, and stays moved even if the second pass
    // then skips the remaining rows.
    PROMOTE_TRY(c.execute("UPDATE case_domain_revisions SET current_revision = ?, updated_at = ? WHERE case_file_id = ? "
                          "AND data_space_id = ?",
                          result, now, case_id, space));
    const CallScope scope{space, case_id, now, job_id, operation_id, base, result};

    if (!hearings.empty()) {
        // Hearing candidates need a procedure to belong to, so it is looked up or created once for
        // the batch and only when there are hearings.
        const auto procedure = PROMOTE_TRY(ensure_hearing_procedure(c, space, case_id, operation_id, result, now));
        if (!procedure.procedure_id) {
            base::append_diagnostic_log_line(
                fmt::format("[timeline_promote] case {} 自动创建 procedure 失败，本批 {} 条庭期 row skip: {}", case_id,
                            hearings.size(), procedure.unavailable_reason));
            // Without a procedure only the hearings are given up; the preservation rows below
            // still go on.
            for (const auto& h : hearings) skip(*h.row, Reason::procedure_unavailable());
        } else {
            for (const auto& h : hearings) {
                const TimelinePromotionRow& row = *h.row;
                const auto time = parse_hearing_time(h.event, row);
                if (!time) {
                    skip(row, Reason::invalid_date());
                    continue;
                }
                // The time text is completed from the note before the candidate is rebuilt, so its
                // slot and key follow the completed text, which may say more than the first pass
                // saw.
                const std::string original = complete_original_time_text(time->original_time_text, view(row.note));
                const HearingCandidate candidate = build_timeline_candidate(HearingTime{time->local_date, original}, row);
                const std::string key = timeline_candidate_key(TimelineCandidate(candidate));
                auto temporal = build_schedule_temporal(original);
                // Unlike an unusable date, this ends the whole call and leaves the transaction
                // uncommitted, so rows written earlier in the batch are not kept either.
                if (!temporal) return Fail(temporal_error(temporal.error()));
                ScheduleEventPayload payload;
                payload.title = hearing_title(h.event, view(row.note));
                payload.procedure_id = *procedure.procedure_id;
                payload.temporal = std::move(*temporal);
                payload.venue = hearing_venue(view(row.note));
                payload.courtroom = hearing_courtroom(view(row.note));
                payload.original_time_text = original;
                const std::string payload_json = schedule_event_payload_json(payload);

                // Judged again because the candidate was rebuilt and because earlier rows of this
                // batch have since been inserted in the same transaction. The hearing form is
                // called directly, since the id of a superseded candidate is needed here.
                const auto decision = PROMOTE_TRY(decide_hearing_promotion(c, space, case_id, candidate));
                if (decision.kind == PromotionDecision::Kind::skip) {
                    skip(row, decision.reason);
                    continue;
                }
                if (decision.kind == PromotionDecision::Kind::supersede) {
                    // The old candidate is dismissed before the new one is inserted, so the two
                    // are not pending side by side.
                    const int64_t changed = PROMOTE_TRY(
                        c.execute("UPDATE case_schedule_event_candidates SET review_state = 'dismissed' WHERE id = ? "
                                  "AND data_space_id = ? AND case_file_id = ? AND review_state = 'pending'",
                                  decision.superseded_candidate_id, space, case_id));
                    // The update matches only a candidate that is still pending. If it changed no
                    // row, there is nothing to replace, and the new row is skipped without being
                    // inserted.
                    if (changed != 1) {
                        skip(row, Reason::duplicate());
                        continue;
                    }
                }
                const auto [staging_id, fact_id] =
                    PROMOTE_TRY(insert_staging_and_fact(c, scope, "timeline_hearing_promote", "staging:timeline-hearing:",
                                                        row.row_id, key, "event", payload_json));
                // The candidate starts as pending for the lawyer to review. It carries the result
                // revision while its staging record carries the base: with base 7, staging says 7
                // and the candidate says 8.
                PROMOTE_TRY(c.execute("INSERT INTO case_schedule_event_candidates (id, data_space_id, case_file_id, "
                                      "procedure_id, event_kind, payload_json, source_fact_assertion_id, source_revision, "
                                      "staging_id, review_state, created_at) VALUES (?, ?, ?, ?, 'hearing', ?, ?, ?, ?, "
                                      "'pending', ?)",
                                      core::new_uuid_v4(), space, case_id, *procedure.procedure_id, payload_json, fact_id,
                                      result, staging_id, now));
                outcome.promoted_row_ids.push_back(row.row_id);
            }
        }
    }

    // Runs after the hearings and follows the same steps, but needs no procedure and has no
    // candidate to supersede.
    for (const auto& p : preservations) {
        const TimelinePromotionRow& row = *p.row;
        const auto started = preservation_start_date(p.event, row);
        if (!started) {
            skip(row, Reason::invalid_date());
            continue;
        }
        // A missing end date does not stop the row; it is passed on as absent.
        const auto ended = preservation_end_date(row);
        const PreservationCandidate candidate = build_timeline_candidate(p.event, *started, row);
        const std::string key = timeline_candidate_key(TimelineCandidate(candidate));
        // This second check sees what the batch has written so far. Skip is the only outcome to
        // handle, since a preservation decision is either skip or insert.
        const auto decision = PROMOTE_TRY(decide_timeline_promotion(c, space, case_id, TimelineCandidate(candidate)));
        if (decision.kind == PromotionDecision::Kind::skip) {
            skip(row, decision.reason);
            continue;
        }
        const auto payload = build_preservation_payload(p.event, *started, view(row.note), view(ended));
        // Checked before any insert for this row, so a refused payload leaves no staging record or
        // fact behind.
        if (!payload) {
            skip(row, Reason::of_text("preservation_payload_invalid"));
            continue;
        }
        const std::string payload_json = preservation_payload_json(*payload);
        const auto [staging_id, fact_id] =
            PROMOTE_TRY(insert_staging_and_fact(c, scope, "timeline_preservation_promote",
                                                "staging:timeline-preservation:", row.row_id, key,
                                                "preservation_measure", payload_json));
        PROMOTE_TRY(c.execute("INSERT INTO case_preservation_candidates (id, data_space_id, case_file_id, payload_json, "
                              "source_fact_assertion_id, source_revision, staging_id, review_state, created_at) VALUES "
                              "(?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
                              core::new_uuid_v4(), space, case_id, payload_json, fact_id, result, staging_id, now));
        outcome.promoted_row_ids.push_back(row.row_id);
    }

    PROMOTE_TRY_VOID(close_promotion_job(c, job_id, now));
    // Refreshed inside the transaction, so a failure here leaves the new candidates and the raised
    // revision uncommitted, and the projection cannot lag behind them.
    if (auto refreshed = case_domain::refresh_active_case_projection_if_present(c, case_id, result); !refreshed)
        return Fail(Error{Error::Kind::projection, refreshed.error().text()});
    PROMOTE_TRY_VOID(txn.commit());
    // Logged after the commit, so the line appears only for a promotion that was stored.
    base::append_diagnostic_log_line(fmt::format("[timeline_promote] case {} promote 完成: promoted={} skipped={}",
                                                 case_id, outcome.promoted_row_ids.size(), outcome.skipped.size()));
    return outcome;
}

}  // namespace qm::timeline_promotion
