// The schedule-event review: confirm, correct, cancel or dismiss, replay-safe
// by request id, each accepted change one governed write.
#include <fmt/format.h>

#include "case/case_domain/projection.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "case/schedule_review/review_rows_internal.h"
#include "case/schedule_review/schedule_event_review.h"

namespace qm::schedule_review {

namespace cd = case_domain;
using core::Json;
using detail::column;
using detail::count;
using detail::execute;
using detail::query;
using detail::step;

// The case numbers are positions in the ScheduleEventReviewAction variant, and
// validate_schedule_review_request switches on the same numbers, so reordering the alternatives
// means changing both. These names are also stored in the request row, hashed into the fingerprint
// and written as the JSON "kind", so renaming one makes an old request fail its replay comparison.
std::string_view review_action_name(const ScheduleEventReviewAction& action) {
    switch (action.index()) {
        case 0: return "confirm";
        case 1: return "correct";
        case 2: return "cancel";
        default: break;
    }
    return "dismiss";
}

// eventVersion and operationId become an explicit null when absent, which is the case after a
// dismiss, so the keys are present in either case. The replayed flag is left out, so a repeated
// request serializes to the same JSON as the first answer.
Json schedule_review_result_json(const ScheduleEventReviewResult& r) {
    Json j = Json::object();
    j["requestId"] = r.request_id;
    j["caseFileId"] = r.case_file_id;
    j["eventId"] = r.event_id;
    j["action"] = r.action;
    j["eventVersion"] = r.event_version ? Json(*r.event_version) : Json(nullptr);
    j["baseRevision"] = r.base_revision;
    j["resultRevision"] = r.result_revision;
    j["operationId"] = r.operation_id ? Json(*r.operation_id) : Json(nullptr);
    j["committedAt"] = r.committed_at;
    return j;
}

namespace {

CodedError err(std::string_view code, std::string_view message) { return base::new_coded_error(code, message); }
CodedError invalid_request(std::string_view message) { return err("invalid_request", message); }

// The 256 limit counts bytes, so a Chinese character, three bytes in UTF-8, uses up three of them.
// Slashes, backslashes and two dots in a row are refused anywhere in the text: "a.b" passes,
// "a..b" does not. Outer whitespace is refused rather than trimmed, so two spellings can't name
// one id.
bool is_review_identifier(std::string_view text) {
    return !text.empty() && text.size() <= 256 && core::is_valid_utf8(text) &&
           core::trim_unicode_whitespace(text) == text && text.find('/') == std::string_view::npos &&
           text.find('\\') == std::string_view::npos && text.find("..") == std::string_view::npos;
}

bool has_visible(std::string_view text) { return !core::is_blank(text); }

// The text is checked but not repaired: "moved" passes, while " moved" and a string of spaces are
// both refused.
Reviewed<void> validate_schedule_review_reason(std::string_view reason) {
    if (!has_visible(reason) || core::trim_unicode_whitespace(reason) != reason)
        return std::unexpected(invalid_request("reason 必须为无首尾空白的非空文本"));
    return {};
}

Reviewed<void> validate_schedule_evidence_ids(const std::vector<std::string>& ids) {
    if (!evidence_ids_well_formed(ids)) return std::unexpected(invalid_request("evidence id 必须唯一且规范"));
    return {};
}

std::string non_blank_or(const std::string& text, std::string_view fallback) {
    return has_visible(text) ? text : std::string(fallback);
}

// Runs before validation and fingerprinting, so leaving the reason out and spelling out the
// default text count as the same request. Correct and cancel replace any blank reason, including
// one made of spaces. Dismiss replaces just the empty string, so a reason of spaces goes on to
// validation and is refused there.
void apply_default_review_reason(ScheduleEventReviewRequest& r) {
    if (auto* c = std::get_if<ScheduleCorrect>(&r.action); c && !has_visible(c->reason)) c->reason = "律师直接记录改期";
    if (auto* c = std::get_if<ScheduleCancel>(&r.action); c && !has_visible(c->reason)) c->reason = "律师直接记录取消";
    if (auto* d = std::get_if<ScheduleDismiss>(&r.action); d && d->reason.empty()) d->reason = "不是开庭";
}

// Checks the shape of the request without touching the database. The pairing of candidate id and
// event version says which row is the target: confirm and dismiss take a candidate, cancel takes
// an existing event's version, and correct takes either. Later code dereferences candidate and
// current on the strength of these rules, so loosening one here needs a matching change in
// review_case_schedule_event.
Reviewed<void> validate_schedule_review_request(const ScheduleEventReviewRequest& r) {
    if (!is_review_identifier(r.request_id) || !is_review_identifier(r.case_file_id) ||
        !is_review_identifier(r.event_id) || r.expected_domain_revision <= 0)
        return std::unexpected(invalid_request("request id、case、event 或 revision 无效"));
    const bool candidate = r.candidate_id.has_value();
    const bool version = r.expected_event_version.has_value();
    switch (r.action.index()) {
        case 0:
            if (!candidate || !is_review_identifier(*r.candidate_id) || version)
                return std::unexpected(invalid_request("Confirm 必须指定 candidate 且不得指定 event version"));
            break;
        case 1: {
            const auto& c = std::get<ScheduleCorrect>(r.action);
            if (!c.reason.empty()) QM_TRY(validate_schedule_review_reason(c.reason));
            QM_TRY(validate_schedule_evidence_ids(c.evidence_anchor_ids));
            // Equal flags mean both were given or neither was, and both cases are refused. What
            // remains is a candidate being corrected before it becomes an event, or an existing
            // event at a known version.
            if (candidate == version)
                return std::unexpected(invalid_request("Correct 必须恰好指定 candidate 或 current event version"));
            break;
        }
        case 2: {
            const auto& c = std::get<ScheduleCancel>(r.action);
            if (!c.reason.empty()) QM_TRY(validate_schedule_review_reason(c.reason));
            QM_TRY(validate_schedule_evidence_ids(c.evidence_anchor_ids));
            // A cancel needs an event that already exists, so a candidate id is refused here; an
            // unwanted candidate is dismissed instead. The version must be 1 or more, since the
            // first version written for an event is 1.
            if (candidate || !version || *r.expected_event_version <= 0)
                return std::unexpected(invalid_request("Cancel 只能指定 current event version"));
            break;
        }
        default:
            QM_TRY(validate_schedule_review_reason(std::get<ScheduleDismiss>(r.action).reason));
            if (!candidate || !is_review_identifier(*r.candidate_id) || version)
                return std::unexpected(invalid_request("Dismiss 必须指定 candidate"));
            break;
    }
    return {};
}

// Sorting makes the fingerprint independent of the order the client sent: ["b","a"] and ["a","b"]
// hash alike. The list is taken by value, so the request keeps its own order.
Json sorted_ids(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    Json out = Json::array();
    for (auto& id : ids) out.push_back(std::move(id));
    return out;
}

// Both texts are stored when a request id is claimed and compared again on replay: the canonical
// JSON of the action's own content, and the SHA-256 hex of the whole request.
struct Fingerprint {
    std::string action_payload_json, request_fingerprint;
};

// Hashes canonical JSON, so equal requests give equal text. A confirm has no content of its own
// and contributes an empty object. The data space is not part of the hash, so replay compares it
// separately. Any change to the keys or to the schema number changes the hash, and a retry of a
// request stored earlier would then be reported as a conflict.
Fingerprint fingerprint_schedule_review(const ScheduleEventReviewRequest& r) {
    Json payload = Json::object();
    if (const auto* c = std::get_if<ScheduleCorrect>(&r.action)) {
        payload["payload"] = cd::schedule_event_payload_to_json(c->payload);
        payload["reason"] = c->reason;
        payload["evidenceAnchorIds"] = sorted_ids(c->evidence_anchor_ids);
    } else if (const auto* c = std::get_if<ScheduleCancel>(&r.action)) {
        payload["reason"] = c->reason;
        payload["evidenceAnchorIds"] = sorted_ids(c->evidence_anchor_ids);
    } else if (const auto* d = std::get_if<ScheduleDismiss>(&r.action)) {
        payload["reason"] = d->reason;
    }
    Json doc = Json::object();
    doc["schema"] = 1;
    doc["requestId"] = r.request_id;
    doc["caseFileId"] = r.case_file_id;
    doc["candidateId"] = r.candidate_id ? Json(*r.candidate_id) : Json(nullptr);
    doc["eventId"] = r.event_id;
    doc["expectedDomainRevision"] = r.expected_domain_revision;
    doc["expectedEventVersion"] = r.expected_event_version ? Json(*r.expected_event_version) : Json(nullptr);
    doc["action"] = std::string(review_action_name(r.action));
    doc["actionPayload"] = payload;
    return {core::canonical_json_text(payload), core::sha256_hex(core::canonical_json_text(doc))};
}

// A pending candidate as read inside the transaction. source_revision belongs to the candidate
// row, while domain_revision is the case's current revision taken from the joined revision table;
// the two are not interchangeable.
struct CandidateTarget {
    std::string id, procedure_id, payload_json, source_fact_assertion_id;
    int64_t source_revision = 0, domain_revision = 0;
};
// The latest version of an existing event, joined with the case's current revision. Which of
// starts_at_utc and local_date is needed depends on temporal_precision, and
// payload_from_current_version enforces it.
struct VersionTarget {
    std::string procedure_id;
    int64_t version = 0;
    std::string status, temporal_precision;
    std::optional<std::string> starts_at_utc, local_date;
    std::string timezone, title;
    std::optional<std::string> venue, courtroom;
    std::string original_time_text;
    int64_t source_revision = 0, domain_revision = 0;
};

// Answers a request id that is already taken. The stored row must match this request in data
// space, case, fingerprint and each separately stored field; then the stored outcome is returned
// and the review is not run again. A mismatch is reported before the state is looked at, so
// reusing an id for something else is a conflict even if the first request never finished.
Reviewed<ScheduleEventReviewResult> replay(db::WriteTxn& txn, const ScheduleEventReviewRequest& r,
                                           const ReviewPrincipal& who, const Fingerprint& fp) {
    db::Connection& c = txn.conn();
    auto s = QM_TRY(query(c,
                          "SELECT request_id, data_space_id, case_file_id, request_fingerprint, state, action, "
                          "action_payload_json, candidate_id, event_id, expected_domain_revision, "
                          "expected_event_version, operation_id, result_revision, event_version, committed_at FROM "
                          "case_schedule_review_requests WHERE request_id = ?",
                          r.request_id));
    if (!QM_TRY(step(s))) return std::unexpected(database_error(db::DbError::row_not_found()));
    const bool same = QM_TRY(column<std::string>(s, "data_space_id")) == who.data_space_id &&
                      QM_TRY(column<std::string>(s, "case_file_id")) == r.case_file_id &&
                      QM_TRY(column<std::string>(s, "request_fingerprint")) == fp.request_fingerprint &&
                      QM_TRY(column<std::string>(s, "action")) == review_action_name(r.action) &&
                      QM_TRY(column<std::string>(s, "action_payload_json")) == fp.action_payload_json &&
                      QM_TRY(column<std::optional<std::string>>(s, "candidate_id")) == r.candidate_id &&
                      QM_TRY(column<std::string>(s, "event_id")) == r.event_id &&
                      QM_TRY(column<int64_t>(s, "expected_domain_revision")) == r.expected_domain_revision &&
                      QM_TRY(column<std::optional<int64_t>>(s, "expected_event_version")) == r.expected_event_version;
    if (!same) return std::unexpected(err("request_conflict", "request id 已绑定到不同庭期处置"));
    // A pending row has no outcome to hand back yet. The claim and the switch to 'committed'
    // happen within one transaction of review_case_schedule_event, so a completed review leaves
    // its row in the committed state.
    if (QM_TRY(column<std::string>(s, "state")) != "committed")
        return std::unexpected(err("request_in_progress", "相同庭期处置尚未提交"));
    ScheduleEventReviewResult out;
    // The claiming insert leaves result_revision and committed_at null, and both committing
    // updates fill them, so a null in a committed row is reported as a database error.
    // event_version and operation_id may stay null, because a dismiss does not set them.
    const auto result_revision = QM_TRY(column<std::optional<int64_t>>(s, "result_revision"));
    if (!result_revision) return std::unexpected(err("database", "committed receipt 缺 result revision"));
    const auto committed_at = QM_TRY(column<std::optional<std::string>>(s, "committed_at"));
    if (!committed_at) return std::unexpected(err("database", "committed receipt 缺时间"));
    out.request_id = QM_TRY(column<std::string>(s, "request_id"));
    out.case_file_id = QM_TRY(column<std::string>(s, "case_file_id"));
    out.event_id = QM_TRY(column<std::string>(s, "event_id"));
    out.action = QM_TRY(column<std::string>(s, "action"));
    out.event_version = QM_TRY(column<std::optional<int64_t>>(s, "event_version"));
    // The expected revision can stand in for the base revision, because a review gets past the
    // stale check just when the two are equal.
    out.base_revision = QM_TRY(column<int64_t>(s, "expected_domain_revision"));
    out.result_revision = *result_revision;
    out.operation_id = QM_TRY(column<std::optional<std::string>>(s, "operation_id"));
    out.committed_at = *committed_at;
    out.replayed = true;
    // The caller drops the transaction: a replay writes nothing.
    return out;
}

// Rebuilds a payload from the stored columns so that a cancelled version repeats the title, place
// and time of the version it replaces. A precision other than date_time or date_only, or a missing
// value for the stated one, is reported as a database error rather than filled in.
Reviewed<cd::ScheduleEventPayload> payload_from_current_version(const VersionTarget& v) {
    cd::ScheduleEventPayload p;
    p.title = v.title;
    p.procedure_id = v.procedure_id;
    p.venue = v.venue;
    p.courtroom = v.courtroom;
    p.original_time_text = v.original_time_text;
    if (v.temporal_precision == "date_time") {
        if (!v.starts_at_utc) return std::unexpected(err("database", "date_time 缺 startsAt"));
        p.temporal = cd::ScheduleDateTime{*v.starts_at_utc, v.timezone};
    } else if (v.temporal_precision == "date_only") {
        if (!v.local_date) return std::unexpected(err("database", "date_only 缺 date"));
        p.temporal = cd::ScheduleDateOnly{*v.local_date, v.timezone};
    } else {
        return std::unexpected(err("database", "历史庭期 temporal 损坏"));
    }
    return p;
}

// Lists the evidence anchors recorded for a candidate, in id order. A candidate without any yields
// an empty list, which is not an error: the confirmation is then recorded without verification.
Reviewed<std::vector<std::string>> candidate_anchor_ids(db::Connection& c, std::string_view space,
                                                        std::string_view case_id, std::string_view candidate_id) {
    auto s = QM_TRY(query(c,
                          "SELECT evidence_anchor_id FROM case_schedule_event_candidate_evidence WHERE data_space_id = "
                          "? AND case_file_id = ? AND candidate_id = ? ORDER BY evidence_anchor_id",
                          space, case_id, candidate_id));
    std::vector<std::string> ids;
    while (QM_TRY(step(s))) ids.push_back(s.column_text(0));
    return ids;
}

}  // namespace

// Performs one review from request to commit. The preparation runs before the transaction opens;
// then come the claim on the request id, the target and revision checks, the writes, a re-read of
// what was written, and the commit. The success paths end in txn.commit(), and an early error
// return skips it, so neither the claim nor a half-written event is kept. A new step that writes
// must use this same transaction.
Reviewed<ScheduleEventReviewResult> review_case_schedule_event(db::Pool& pool, std::string_view space,
                                                              ScheduleEventReviewRequest r, const ReviewHooks& hooks) {
    // Taking the request by value lets the defaults be written into it. They have to be in place
    // before validation, which refuses an empty dismiss reason, and before the fingerprint, which
    // covers the reason.
    apply_default_review_reason(r);
    QM_TRY(validate_schedule_review_request(r));
    const ReviewPrincipal who = QM_TRY(load_review_principal(pool, space));
    const Fingerprint fp = fingerprint_schedule_review(r);
    const std::string action = std::string(review_action_name(r.action));

    // An immediate transaction takes SQLite's write lock at the start. The revision and target
    // read below therefore can't be changed by another writer before this review commits.
    auto opened = db::begin_immediate_transaction(pool);
    if (!opened) return std::unexpected(database_error(opened.error()));
    db::WriteTxn& txn = *opened;
    db::Connection& c = txn.conn();
    const std::string now = review_time_text(core::system_clock_instance().now());
    // Claims the request id. One inserted row means the request is new and this call carries it
    // out; zero means the id already exists, and replay decides between returning the earlier
    // outcome and reporting a conflict. Claiming before the target checks matters: after a
    // successful confirm the candidate is no longer pending, so a retry would otherwise fail
    // instead of getting its answer.
    const int64_t claimed = QM_TRY(execute(
        c,
        "INSERT INTO case_schedule_review_requests (request_id, data_space_id, case_file_id, request_fingerprint, "
        "state, action, action_payload_json, candidate_id, event_id, expected_domain_revision, expected_event_version, "
        "created_at) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(request_id) DO NOTHING",
        r.request_id, who.data_space_id, r.case_file_id, fp.request_fingerprint, action, fp.action_payload_json,
        r.candidate_id, r.event_id, r.expected_domain_revision, r.expected_event_version, now));
    if (claimed != 1) return replay(txn, r, who, fp);

    // The target and its revision.
    std::optional<CandidateTarget> candidate;
    // Exactly one of candidate and current is filled below, or the function returns. Later code
    // uses that to tell a new event from a further version of an existing one.
    std::optional<VersionTarget> current;
    if (r.candidate_id) {
        // The joins also require the case to be unarchived, in the same data space, and to have a
        // revision row. An archived case, a foreign case and a candidate already reviewed
        // therefore all end in the same error.
        auto s = QM_TRY(query(
            c,
            "SELECT candidate.id, candidate.procedure_id, candidate.payload_json, candidate.source_fact_assertion_id, "
            "candidate.source_revision, revision.current_revision AS domain_revision FROM "
            "case_schedule_event_candidates candidate JOIN case_domain_revisions revision ON revision.case_file_id = "
            "candidate.case_file_id AND revision.data_space_id = candidate.data_space_id JOIN case_files file ON "
            "file.id = candidate.case_file_id AND file.data_space_id = candidate.data_space_id AND file.archived_at IS "
            "NULL WHERE candidate.id = ? AND candidate.data_space_id = ? AND candidate.case_file_id = ? AND "
            "candidate.review_state = 'pending'",
            *r.candidate_id, space, r.case_file_id));
        if (!QM_TRY(step(s)))
            return std::unexpected(err("schedule_candidate_already_reviewed", "pending 庭期候选不存在"));
        CandidateTarget t;
        t.id = QM_TRY(column<std::string>(s, "id"));
        t.procedure_id = QM_TRY(column<std::string>(s, "procedure_id"));
        t.payload_json = QM_TRY(column<std::string>(s, "payload_json"));
        t.source_fact_assertion_id = QM_TRY(column<std::string>(s, "source_fact_assertion_id"));
        t.source_revision = QM_TRY(column<int64_t>(s, "source_revision"));
        t.domain_revision = QM_TRY(column<int64_t>(s, "domain_revision"));
        // The event id is derived from the candidate id, and the client has to send that same
        // value. Accepting another id would let a candidate create its event under an identity
        // unrelated to it.
        if (prospective_event_id(t.id) != r.event_id)
            return std::unexpected(err("event_id_mismatch", "candidate 的 event id 必须由 Host 稳定派生"));
        candidate = std::move(t);
    } else {
        // The subquery picks the highest version number, so the row read is the event's present
        // state. As with candidates, an archived case or another data space gives no row.
        auto s = QM_TRY(query(
            c,
            "SELECT event.procedure_id, version.version, version.status, version.temporal_precision, "
            "version.starts_at_utc, version.local_date, version.timezone, version.title, version.venue, "
            "version.courtroom, version.original_time_text, version.source_revision, revision.current_revision AS "
            "domain_revision FROM case_schedule_events event JOIN case_schedule_event_versions version ON "
            "version.event_id = event.id AND version.data_space_id = event.data_space_id AND version.case_file_id = "
            "event.case_file_id JOIN case_domain_revisions revision ON revision.case_file_id = event.case_file_id AND "
            "revision.data_space_id = event.data_space_id JOIN case_files file ON file.id = event.case_file_id AND "
            "file.data_space_id = event.data_space_id AND file.archived_at IS NULL WHERE event.id = ?1 AND "
            "event.data_space_id = ?2 AND event.case_file_id = ?3 AND version.version = (SELECT MAX(latest.version) "
            "FROM case_schedule_event_versions latest WHERE latest.event_id = event.id AND latest.data_space_id = "
            "event.data_space_id AND latest.case_file_id = event.case_file_id)",
            r.event_id, space, r.case_file_id));
        if (!QM_TRY(step(s))) return std::unexpected(err("scope_not_found", "当前庭期不存在"));
        VersionTarget t;
        t.procedure_id = QM_TRY(column<std::string>(s, "procedure_id"));
        t.version = QM_TRY(column<int64_t>(s, "version"));
        t.status = QM_TRY(column<std::string>(s, "status"));
        t.temporal_precision = QM_TRY(column<std::string>(s, "temporal_precision"));
        t.starts_at_utc = QM_TRY(column<std::optional<std::string>>(s, "starts_at_utc"));
        t.local_date = QM_TRY(column<std::optional<std::string>>(s, "local_date"));
        t.timezone = QM_TRY(column<std::string>(s, "timezone"));
        t.title = QM_TRY(column<std::string>(s, "title"));
        t.venue = QM_TRY(column<std::optional<std::string>>(s, "venue"));
        t.courtroom = QM_TRY(column<std::optional<std::string>>(s, "courtroom"));
        t.original_time_text = QM_TRY(column<std::string>(s, "original_time_text"));
        t.source_revision = QM_TRY(column<int64_t>(s, "source_revision"));
        t.domain_revision = QM_TRY(column<int64_t>(s, "domain_revision"));
        current = std::move(t);
    }
    const int64_t base = candidate ? candidate->domain_revision : current->domain_revision;
    // This is the optimistic concurrency check. If the client reviewed the case at revision 7 and
    // another change has moved it to 8, the request is refused, and the client must reload before
    // deciding.
    if (base != r.expected_domain_revision) return std::unexpected(err("stale_domain_revision", "领域 revision 已变化"));
    if (current) {
        // Compares an optional with a number, where an empty optional would count as different.
        // Validation has already ensured that a version is present whenever there is no candidate.
        if (r.expected_event_version != current->version)
            return std::unexpected(err("stale_event_version", "庭期 current version 已变化"));
        // A cancelled event may be corrected, and since a correction writes status 'confirmed',
        // this is how it is reinstated. A cancel below is stricter and needs a confirmed event, so
        // cancelling twice under different request ids is refused.
        if (std::holds_alternative<ScheduleCorrect>(r.action) && current->status != "confirmed" &&
            current->status != "cancelled")
            return std::unexpected(err("schedule_event_not_confirmed", "仅 confirmed 或 cancelled 庭期可纠正"));
        if (std::holds_alternative<ScheduleCancel>(r.action) && current->status != "confirmed")
            return std::unexpected(err("schedule_event_not_confirmed", "仅 confirmed 庭期可取消"));
    }

    // Dismissing writes no fact and creates no event. It changes the candidate and the request
    // row, and leaves the case's revision where it was, so base and result revision are equal.
    if (std::holds_alternative<ScheduleDismiss>(r.action)) {
        const int64_t changed = QM_TRY(execute(c,
                                               "UPDATE case_schedule_event_candidates SET review_state = 'dismissed' "
                                               "WHERE id = ? AND data_space_id = ? AND case_file_id = ? AND "
                                               "review_state = 'pending'",
                                               candidate->id, space, r.case_file_id));
        if (changed != 1) return std::unexpected(err("schedule_candidate_already_reviewed", "庭期候选已被处置"));
        const std::string committed_at = review_time_text(core::system_clock_instance().now());
        // Reads back what the dismissal left behind: the candidate must now be dismissed, and the
        // case must still be at the base revision.
        const int64_t dismissed = QM_TRY(count(
            c,
            "SELECT COUNT(*) FROM case_schedule_event_candidates candidate JOIN case_domain_revisions revision ON "
            "revision.case_file_id = candidate.case_file_id AND revision.data_space_id = candidate.data_space_id WHERE "
            "candidate.id = ? AND candidate.data_space_id = ? AND candidate.case_file_id = ? AND candidate.review_state "
            "= 'dismissed' AND revision.current_revision = ?",
            candidate->id, space, r.case_file_id, base));
        // Adds the number of event rows and version rows under the derived event id. The sum must
        // be zero, since a dismissed candidate must not have an event.
        const int64_t written = QM_TRY(count(
            c,
            "SELECT (SELECT COUNT(*) FROM case_schedule_events WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = "
            "?3) + (SELECT COUNT(*) FROM case_schedule_event_versions WHERE event_id = ?1 AND data_space_id = ?2 AND "
            "case_file_id = ?3)",
            r.event_id, space, r.case_file_id));
        if (dismissed != 1 || written != 0 || r.expected_domain_revision != base)
            return std::unexpected(err("receipt_guard_failed", "Dismiss candidate/event/version/domain revision 不匹配"));
        // operation_id and event_version are left null on purpose, as no governed write took
        // place; replay returns them as absent. The condition on 'pending' keeps a request from
        // being completed twice.
        const int64_t committed = QM_TRY(execute(c,
                                                 "UPDATE case_schedule_review_requests SET state = 'committed', "
                                                 "result_revision = ?, committed_at = ? WHERE request_id = ? AND "
                                                 "state = 'pending'",
                                                 base, committed_at, r.request_id));
        if (committed != 1) return std::unexpected(err("request_conflict", "dismiss request 已被消费"));
        if (auto done = txn.commit(); !done) return std::unexpected(database_error(done.error()));
        ScheduleEventReviewResult out{r.request_id, r.case_file_id, r.event_id, action, std::nullopt, base, base,
                                      std::nullopt, committed_at, false};
        return out;
    }

    // The content of the new version.
    cd::ScheduleEventPayload payload;
    // A confirm takes the candidate's proposal as it is, a correction supplies its own full
    // payload, and a cancel copies the current version. The stored proposal is parsed for a
    // correction too, so an unreadable candidate stops both.
    if (candidate) {
        auto proposed = cd::read_schedule_event_payload(candidate->payload_json);
        if (!proposed) return std::unexpected(err("database", "候选庭期载荷损坏"));
        if (const auto* correct = std::get_if<ScheduleCorrect>(&r.action)) {
            // A correction may change the time, place and title but not the procedure the event
            // belongs to. The same rule holds for existing events below, where the procedure is
            // stored on the event row and not on its versions.
            if (correct->payload.procedure_id != candidate->procedure_id)
                return std::unexpected(err("schedule_event_procedure_immutable", "候选纠正不得改变程序"));
            payload = correct->payload;
        } else {
            payload = std::move(*proposed);
        }
    } else if (const auto* correct = std::get_if<ScheduleCorrect>(&r.action)) {
        if (correct->payload.procedure_id != current->procedure_id)
            return std::unexpected(err("schedule_event_procedure_immutable", "庭期纠正不得改变程序"));
        payload = correct->payload;
    } else {
        payload = QM_TRY(payload_from_current_version(*current));
    }
    const auto resolved = cd::resolve_schedule_event_time(payload);
    if (!resolved) return std::unexpected(invalid_request("庭期载荷无效"));
    // A payload can be well formed and still have no known time. The version table is written with
    // either date_time or date_only, so such a candidate can't be confirmed as it stands; it has
    // to be corrected with a date, or dismissed.
    if (!resolved->resolved)
        return std::unexpected(err("schedule_time_incomplete", "unknown 时间候选必须先纠正为日期或日期时间"));

    // The evidence the decision rests on.
    std::vector<std::string> anchor_ids;
    // A confirm rests on the evidence stored with the candidate. A correction uses the ids named
    // in the request and does not inherit the candidate's, so a client that wants to keep those
    // must list them again.
    if (std::holds_alternative<ScheduleConfirm>(r.action))
        anchor_ids = QM_TRY(candidate_anchor_ids(c, space, r.case_file_id, candidate->id));
    else if (const auto* correct = std::get_if<ScheduleCorrect>(&r.action))
        anchor_ids = correct->evidence_anchor_ids;
    else
        anchor_ids = std::get<ScheduleCancel>(r.action).evidence_anchor_ids;
    auto anchors = QM_TRY(load_schedule_evidence_anchors(c, space, r.case_file_id, anchor_ids));

    // The fact and its governed write.
    const bool cancel = std::holds_alternative<ScheduleCancel>(r.action);
    const bool confirm = std::holds_alternative<ScheduleConfirm>(r.action);
    // Decides which admission the fact goes through. A confirm with two anchors is verified; the
    // same confirm with none is recorded as the user's own statement, with a different reason
    // text. A cancel is never verified, even when it names evidence.
    const bool verified = !cancel && !anchors.empty();
    cd::FactAssertion fact;
    // The random part keeps fact ids distinct when one event is reviewed several times. The
    // subject carries just the event id, so those facts all refer to the same row.
    fact.id = "schedule-event-review:" + r.event_id + ":" + core::new_uuid_v4();
    fact.subject = "row:case_schedule_events:" + r.event_id;
    fact.assertion_status = cd::AssertionStatus::confirmed;
    fact.user_locked = true;
    std::string reason;
    if (cancel) {
        reason = non_blank_or(std::get<ScheduleCancel>(r.action).reason, "律师直接记录取消");
        // A cancel asserts just the status, whereas a confirm or correction asserts the whole
        // payload under the predicate "event".
        fact.predicate = "event.status";
        fact.value = "cancelled";
    } else {
        fact.predicate = "event";
        fact.value = cd::schedule_event_payload_to_json(payload);
        fact.confidence_basis = "庭期核验";
        reason = confirm ? std::string(verified ? "律师核对当前材料出处后确认庭期" : "律师确认庭期")
                         : non_blank_or(std::get<ScheduleCorrect>(r.action).reason, "律师直接记录改期");
    }
    fact.edit_reason = reason;
    // The read set records which revision and evidence a verified decision was based on. For a
    // candidate it also names the fact the candidate came from; for an existing event that id is
    // left empty.
    if (verified)
        fact.read_set = review_read_set(base, candidate ? candidate->source_revision : current->source_revision,
                                        candidate ? candidate->source_fact_assertion_id : std::string(), anchors);
    // Exactly one branch is evaluated, so fact is moved once. After this statement neither fact
    // nor anchors may be read; what is still needed comes from admitted.
    auto admitted = cancel     ? admit_schedule_cancelled_fact(who, r.case_file_id, base, r.event_id, std::move(fact))
                    : verified ? admit_schedule_verified_fact(who, r.case_file_id, base, r.event_id, std::move(fact),
                                                              std::move(anchors))
                               : admit_schedule_user_confirmed_fact(who, r.case_file_id, base, r.event_id,
                                                                    std::move(fact));
    if (!admitted) return std::unexpected(domain_rejected_error(admitted.error()));
    // Writes the fact through the open transaction and returns the operation id and the revisions
    // that the schedule rows below refer to. It does not end the transaction: that takes the
    // txn.commit() at the end, so a later failure leaves the fact uncommitted too.
    auto receipt = commit_review_fact(txn, who, *admitted, verified);
    if (!receipt) return std::unexpected(domain_rejected_error(receipt.error()));
    // Reads the id back from the admitted change, because the local fact has been moved from.
    const std::string fact_id = std::get<cd::FactAssertion>(admitted->changes.front().body).id;
    // Called between the governed write and the schedule rows, while the transaction is still open
    // and nothing has been committed.
    if (hooks.after_domain_write) hooks.after_domain_write();

    // The schedule rows.
    const int64_t version = candidate ? 1 : current->version + 1;
    const std::string version_id = fmt::format("schedule-event-version:{}:{}", r.event_id, version);
    // The event row is created once, when a candidate is accepted. Later corrections and cancels
    // add versions and leave this row as it is.
    if (candidate)
        QM_TRY(execute(c,
                       "INSERT INTO case_schedule_events(id, data_space_id, case_file_id, procedure_id, event_kind, "
                       "created_at) VALUES(?, ?, ?, ?, 'hearing', ?)",
                       r.event_id, space, r.case_file_id, payload.procedure_id, now));
    // The precision follows from the resolved time: with an instant the row is date_time and
    // starts_at_utc is set, otherwise it is date_only and starts_at_utc is null.
    const bool date_time = resolved->instant.has_value();
    // source_revision here is the revision this review has just produced, not the one the
    // candidate came from, and the guard below checks for exactly that. supersedes_version names
    // the version being replaced and is null for the first one; source_candidate_id is set just
    // when a candidate is accepted.
    QM_TRY(execute(
        c,
        "INSERT INTO case_schedule_event_versions (id, data_space_id, case_file_id, event_id, version, status, "
        "temporal_precision, starts_at_utc, local_date, timezone, title, venue, courtroom, original_time_text, "
        "source_fact_assertion_id, source_candidate_id, source_revision, operation_id, reviewed_by_principal_id, "
        "supersedes_version, business_sort_millis, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?)",
        version_id, space, r.case_file_id, r.event_id, version, std::string_view(cancel ? "cancelled" : "confirmed"),
        std::string_view(date_time ? "date_time" : "date_only"),
        date_time ? std::optional<std::string>(core::format_rfc3339(*resolved->instant)) : std::nullopt,
        resolved->local_date, resolved->timezone, payload.title, payload.venue, payload.courtroom,
        payload.original_time_text, fact_id,
        candidate ? std::optional<std::string>(candidate->id) : std::nullopt, receipt->result_revision,
        receipt->operation_id, who.id, current ? std::optional<int64_t>(current->version) : std::nullopt,
        resolved->business_sort_millis, now));
    {
        // Copies the evidence from what the operation recorded rather than from anchor_ids, so the
        // schedule tables and the governed write can't disagree. The ids are read out in full
        // before the inserts begin.
        auto s = QM_TRY(query(c,
                              "SELECT evidence_anchor_id FROM domain_operation_evidence WHERE data_space_id = ? AND "
                              "case_file_id = ? AND operation_id = ? ORDER BY evidence_anchor_id",
                              space, r.case_file_id, receipt->operation_id));
        std::vector<std::string> recorded;
        while (QM_TRY(step(s))) recorded.push_back(s.column_text(0));
        for (const auto& anchor : recorded)
            QM_TRY(execute(c,
                           "INSERT INTO case_schedule_event_evidence (data_space_id, case_file_id, event_id, "
                           "version_id, evidence_anchor_id) VALUES (?, ?, ?, ?, ?)",
                           space, r.case_file_id, r.event_id, version_id, anchor));
    }
    if (candidate) {
        // The candidate leaves the pending state in the same transaction that creates its event.
        // The condition on 'pending' and the row count ensure that one candidate is accepted no
        // more than once.
        const int64_t changed = QM_TRY(execute(
            c,
            "UPDATE case_schedule_event_candidates SET review_state = ? WHERE id = ? AND data_space_id = ? AND "
            "case_file_id = ? AND review_state = 'pending'",
            std::string_view(confirm ? "confirmed" : "corrected"), candidate->id, space, r.case_file_id));
        if (changed != 1) return std::unexpected(err("schedule_candidate_already_reviewed", "庭期候选已被处置"));
    }
    // Rebuilt after the schedule rows are written and on the same connection, so it can see them,
    // and it is committed or dropped together with them.
    if (!cd::refresh_active_case_projection(c, r.case_file_id, receipt->result_revision))
        return std::unexpected(err("domain_rejected", "案件投影重建失败"));

    // The receipt guard: what was written is what this review meant.
    {
        // The operation must exist once with the revisions from the receipt, and it must have
        // moved the case by exactly one step from what the client expected: expected 7 means base
        // 7 and result 8. Anything else would mean that another change was mixed into this review.
        const int64_t operations = QM_TRY(count(c,
                                                "SELECT COUNT(*) FROM domain_operations WHERE id = ? AND "
                                                "case_file_id = ? AND base_revision = ? AND result_revision = ?",
                                                receipt->operation_id, r.case_file_id, receipt->base_revision,
                                                receipt->result_revision));
        if (operations != 1 || receipt->base_revision != r.expected_domain_revision ||
            receipt->result_revision != receipt->base_revision + 1)
            return std::unexpected(err("receipt_guard_failed", "DomainOperation revision/identity 不匹配"));
        // The version just written must be the highest for this event, because the next review
        // finds the current state by MAX(version).
        const int64_t highest = QM_TRY(count(c,
                                             "SELECT MAX(version) FROM case_schedule_event_versions WHERE "
                                             "case_file_id = ? AND event_id = ?",
                                             r.case_file_id, r.event_id));
        if (highest != version)
            return std::unexpected(err("receipt_guard_failed", "event_version 不是 logical event 当前最大版本"));
        auto s = QM_TRY(query(c,
                              "SELECT status, source_candidate_id, supersedes_version, operation_id, source_revision "
                              "FROM case_schedule_event_versions WHERE case_file_id = ? AND event_id = ? AND version = ?",
                              r.case_file_id, r.event_id, version));
        if (!QM_TRY(step(s))) return std::unexpected(err("receipt_guard_failed", "目标 schedule version 不存在"));
        const auto status = QM_TRY(column<std::string>(s, "status"));
        const auto source_candidate = QM_TRY(column<std::optional<std::string>>(s, "source_candidate_id"));
        const auto supersedes = QM_TRY(column<std::optional<int64_t>>(s, "supersedes_version"));
        if (status != (cancel ? "cancelled" : "confirmed") ||
            QM_TRY(column<std::string>(s, "operation_id")) != receipt->operation_id ||
            QM_TRY(column<int64_t>(s, "source_revision")) != receipt->result_revision)
            return std::unexpected(err("receipt_guard_failed", "schedule version 与本次 operation/action 不匹配"));
        // An event born from a candidate must be at version 1, point to that candidate and
        // supersede nothing, and the candidate must have reached its final state.
        if (candidate) {
            const int64_t reviewed = QM_TRY(count(c,
                                                  "SELECT COUNT(*) FROM case_schedule_event_candidates WHERE id = ? "
                                                  "AND data_space_id = ? AND case_file_id = ? AND review_state = ?",
                                                  candidate->id, space, r.case_file_id,
                                                  std::string_view(confirm ? "confirmed" : "corrected")));
            if (reviewed != 1 || version != 1 || source_candidate != candidate->id || supersedes)
                return std::unexpected(err("receipt_guard_failed", "candidate 终态/source_candidate/初始版本不匹配"));
        } else {
            // Re-reads the replaced version, which must still hold the status that allowed this
            // action. With expected version 3, the new row must be 4, supersede 3 and name no
            // candidate. If the old row is missing, the status stays empty and fails both tests.
            auto prior = QM_TRY(query(c,
                                      "SELECT status FROM case_schedule_event_versions WHERE case_file_id = ? AND "
                                      "event_id = ? AND version = ?",
                                      r.case_file_id, r.event_id, *r.expected_event_version));
            const bool found = QM_TRY(step(prior));
            const std::string prior_status = found ? prior.column_text(0) : std::string();
            const bool prior_ok = cancel ? prior_status == "confirmed"
                                         : (prior_status == "confirmed" || prior_status == "cancelled");
            if (!prior_ok || version != *r.expected_event_version + 1 || supersedes != r.expected_event_version ||
                source_candidate)
                return std::unexpected(err("receipt_guard_failed", "existing event prior/current/supersedes 不匹配"));
        }
    }
    // Uses the time from the receipt rather than a new clock reading, so the request row and the
    // returned result agree with the governed write.
    const std::string committed_at = review_time_text(receipt->committed_at);
    // Stores the outcome that replay will hand back, so a result field added later must be saved
    // here as well. This is the last write before the commit.
    const int64_t committed = QM_TRY(execute(c,
                                             "UPDATE case_schedule_review_requests SET state = 'committed', "
                                             "operation_id = ?, result_revision = ?, event_version = ?, committed_at "
                                             "= ? WHERE request_id = ? AND state = 'pending'",
                                             receipt->operation_id, receipt->result_revision, version, committed_at,
                                             r.request_id));
    if (committed != 1) return std::unexpected(err("request_conflict", "review request 已被消费"));
    // The result is built after the commit has succeeded. If the commit fails, the caller gets a
    // database error and must not take the review as done.
    if (auto done = txn.commit(); !done) return std::unexpected(database_error(done.error()));
    return ScheduleEventReviewResult{r.request_id,          r.case_file_id,          r.event_id, action,
                                     version,               receipt->base_revision,  receipt->result_revision,
                                     receipt->operation_id, committed_at,            false};
}

}  // namespace qm::schedule_review

// ---- decoding the command's input -------------------------------------------------

namespace qm::core {

namespace {

// Holds the decoded request under its JSON names. action stays raw JSON, because its fields depend
// on "kind", which is looked at in a second pass.
struct RequestFields {
    std::string requestId, caseFileId;
    std::optional<std::string> candidateId;
    std::string eventId;
    int64_t expectedDomainRevision = 0;
    std::optional<int64_t> expectedEventVersion;
    Json action;
};
struct CorrectFields {
    case_domain::ScheduleEventPayload payload;
    std::string reason;
    std::vector<std::string> evidenceAnchorIds;
};
struct CancelFields {
    std::string reason;
    std::vector<std::string> evidenceAnchorIds;
};
struct DismissFields {
    std::string reason;
};

}  // namespace

template <>
struct JsonRecord<RequestFields> {
    static constexpr std::string_view name = "ScheduleEventReviewRequest";
    // The request refuses unknown fields and may come as an array, in which case the order of the
    // list below matters. The action records further down accept objects alone.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&RequestFields::requestId>("requestId"),
        json_field<&RequestFields::caseFileId>("caseFileId"),
        json_field<&RequestFields::candidateId>("candidateId"),
        json_field<&RequestFields::eventId>("eventId"),
        json_field<&RequestFields::expectedDomainRevision>("expectedDomainRevision"),
        json_field<&RequestFields::expectedEventVersion>("expectedEventVersion"),
        json_field<&RequestFields::action>("action"),
    };
};
template <>
struct JsonRecord<CorrectFields> {
    static constexpr std::string_view name = "ScheduleEventReviewAction";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    // No field has a default here, unlike in the two records below, so a correction must send a
    // reason and an evidence list. Both may be empty: apply_default_review_reason fills in a blank
    // reason.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CorrectFields::payload>("payload"),
        json_field<&CorrectFields::reason>("reason"),
        json_field<&CorrectFields::evidenceAnchorIds>("evidenceAnchorIds"),
    };
};
template <>
struct JsonRecord<CancelFields> {
    static constexpr std::string_view name = "ScheduleEventReviewAction";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    // The evidence list may be left out of a cancel and then decodes as empty. The reason has no
    // such default, though a blank one is replaced later.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CancelFields::reason>("reason"),
        json_field<&CancelFields::evidenceAnchorIds>("evidenceAnchorIds", {.use_default = true}),
    };
};
template <>
struct JsonRecord<DismissFields> {
    static constexpr std::string_view name = "ScheduleEventReviewAction";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    // A dismiss without a reason decodes to an empty string, which apply_default_review_reason
    // turns into the standard text before validation.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&DismissFields::reason>("reason", {.use_default = true}),
    };
};

// Decodes in two passes: first the outer fields, then the action according to its "kind". out is
// first written once the action has decoded, and nothing after that can fail, so on an error it
// keeps its earlier content. Rules about which ids go together are left to
// validate_schedule_review_request.
JsonDecodeResult JsonCodec<schedule_review::ScheduleEventReviewRequest>::decode(
    const JsonDecoder& d, const Json& v, schedule_review::ScheduleEventReviewRequest& out) {
    RequestFields f;
    if (auto r = decode_json_into(d, v, f); !r) return r;
    // Passed to the unknown-kind error as the accepted values. Keep it in step with the branches
    // below and with review_action_name, which produces the same words when encoding.
    static constexpr std::array<std::string_view, 4> kinds = {"confirm", "correct", "cancel", "dismiss"};
    const Json& a = f.action;
    if (!a.is_object()) return std::unexpected(d.invalid_type(a, "internally tagged enum ScheduleEventReviewAction"));
    const Json* tag = nullptr;
    // Goes through all members instead of looking the key up, so that a second "kind" is noticed
    // and refused rather than one of the two being picked silently.
    for (const auto& [key, value] : json_object_members(a)) {
        if (key != "kind") continue;
        if (tag) return std::unexpected(d.duplicate_field("kind", value));
        tag = &value;
    }
    if (!tag) return std::unexpected(d.missing_field("kind", a));
    if (!tag->is_string()) return std::unexpected(d.invalid_type(*tag, "variant identifier"));
    const auto& kind = tag->get_ref<const std::string&>();
    if (kind == "confirm") {
        out.action = schedule_review::ScheduleConfirm{};
    } else if (kind == "correct") {
        CorrectFields c;
        // The tag sits in the same object as the action's own fields. It has to be left out here,
        // because the record refuses unknown fields and "kind" is not one of them.
        if (auto r = decode_json_record_except(d, a, c, "kind"); !r) return r;
        out.action = schedule_review::ScheduleCorrect{std::move(c.payload), std::move(c.reason),
                                                      std::move(c.evidenceAnchorIds)};
    } else if (kind == "cancel") {
        CancelFields c;
        if (auto r = decode_json_record_except(d, a, c, "kind"); !r) return r;
        out.action = schedule_review::ScheduleCancel{std::move(c.reason), std::move(c.evidenceAnchorIds)};
    } else if (kind == "dismiss") {
        DismissFields c;
        if (auto r = decode_json_record_except(d, a, c, "kind"); !r) return r;
        out.action = schedule_review::ScheduleDismiss{std::move(c.reason)};
    } else {
        return std::unexpected(d.unknown_variant(kind, kinds, *tag));
    }
    out.request_id = std::move(f.requestId);
    out.case_file_id = std::move(f.caseFileId);
    out.candidate_id = std::move(f.candidateId);
    out.event_id = std::move(f.eventId);
    out.expected_domain_revision = f.expectedDomainRevision;
    out.expected_event_version = f.expectedEventVersion;
    return {};
}

// Writes the form that decode reads, with absent optional ids as null. A confirm's action holds
// nothing but "kind". Evidence ids keep the order they have in the request; the sorting belongs to
// the fingerprint alone.
void JsonCodec<schedule_review::ScheduleEventReviewRequest>::encode(
    const schedule_review::ScheduleEventReviewRequest& v, Json& out) {
    out = Json::object();
    out["requestId"] = v.request_id;
    out["caseFileId"] = v.case_file_id;
    out["candidateId"] = v.candidate_id ? Json(*v.candidate_id) : Json(nullptr);
    out["eventId"] = v.event_id;
    out["expectedDomainRevision"] = v.expected_domain_revision;
    out["expectedEventVersion"] = v.expected_event_version ? Json(*v.expected_event_version) : Json(nullptr);
    Json a = Json::object();
    a["kind"] = std::string(schedule_review::review_action_name(v.action));
    if (const auto* c = std::get_if<schedule_review::ScheduleCorrect>(&v.action)) {
        a["payload"] = case_domain::schedule_event_payload_to_json(c->payload);
        a["reason"] = c->reason;
        a["evidenceAnchorIds"] = c->evidence_anchor_ids;
    } else if (const auto* c = std::get_if<schedule_review::ScheduleCancel>(&v.action)) {
        a["reason"] = c->reason;
        a["evidenceAnchorIds"] = c->evidence_anchor_ids;
    } else if (const auto* dm = std::get_if<schedule_review::ScheduleDismiss>(&v.action)) {
        a["reason"] = dm->reason;
    }
    out["action"] = std::move(a);
}

}  // namespace qm::core
