// The preservation review: confirm, correct, cancel or dismiss, replay-safe
// by request id, each accepted change one governed write.
#include <fmt/format.h>

#include "case/case_domain/projection.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "case/schedule_review/preservation_review.h"
#include "case/schedule_review/review_rows_internal.h"

namespace qm::schedule_review {

namespace cd = case_domain;
using core::Json;
using detail::column;
using detail::count;
using detail::execute;
using detail::query;
using detail::step;

// The names follow the order of the alternatives in PreservationReviewAction. They are stored in
// receipts and hashed into fingerprints, so reordering the variant or renaming an action would
// make a repeated request conflict with its own receipt. The index test in
// validate_preservation_review_request depends on the same order.
std::string_view review_action_name(const PreservationReviewAction& action) {
    switch (action.index()) {
        case 0: return "confirm";
        case 1: return "correct";
        case 2: return "cancel";
        default: break;
    }
    return "dismiss";
}

// Absent values are written as null, so the keys are the same for all actions. A dismiss has
// neither a measure version nor an operation id.
Json preservation_review_result_json(const PreservationReviewResult& r) {
    Json j = Json::object();
    j["requestId"] = r.request_id;
    j["caseFileId"] = r.case_file_id;
    j["measureId"] = r.measure_id;
    j["action"] = r.action;
    j["measureVersion"] = r.measure_version ? Json(*r.measure_version) : Json(nullptr);
    j["baseRevision"] = r.base_revision;
    j["resultRevision"] = r.result_revision;
    j["operationId"] = r.operation_id ? Json(*r.operation_id) : Json(nullptr);
    j["committedAt"] = r.committed_at;
    return j;
}

namespace {

CodedError err(std::string_view code, std::string_view message) { return base::new_coded_error(code, message); }
CodedError invalid_request(std::string_view message) { return err("invalid_request", message); }

// The limit counts bytes, not characters. Outer whitespace is refused rather than trimmed, so an
// id is stored exactly as it was sent; whitespace inside the text passes.
bool well_formed_identifier(std::string_view text) {
    return !text.empty() && text.size() <= 256 && core::trim_unicode_whitespace(text) == text;
}

// The limit is 4096 bytes, so a UTF-8 text of three-byte Chinese characters may hold 1365 of them
// (4095 bytes).
Reviewed<void> validate_preservation_reason(std::string_view reason) {
    if (reason.empty() || reason.size() > 4096 || core::trim_unicode_whitespace(reason) != reason)
        return std::unexpected(invalid_request("reason 必须是规范非空文本"));
    return {};
}

// Checks what the request alone can show, before the database is touched. The review later relies
// on it when it dereferences candidate_id without a test of its own.
Reviewed<void> validate_preservation_review_request(const PreservationReviewRequest& r) {
    if (!well_formed_identifier(r.request_id) || !well_formed_identifier(r.case_file_id) ||
        !well_formed_identifier(r.measure_id))
        return std::unexpected(invalid_request("保全核验标识无效"));
    if (r.expected_domain_revision < 1) return std::unexpected(invalid_request("领域 revision 无效"));
    const bool candidate = r.candidate_id.has_value();
    const bool version = r.expected_measure_version.has_value();
    const std::size_t kind = r.action.index();
    // Confirm (0) and dismiss (3) need a candidate and no version, and cancel (2) needs a version
    // and no candidate. Correct (1) takes exactly one of them, since it can amend a pending
    // candidate or an existing measure: with both given, true != true is false and the request is
    // refused.
    const bool bound = kind == 0 || kind == 3 ? candidate && !version : kind == 1 ? candidate != version
                                                                                  : version && !candidate;
    if (!bound) return std::unexpected(invalid_request("candidate/version 绑定不合法"));
    if (const auto* c = std::get_if<PreservationCancel>(&r.action)) QM_TRY(validate_preservation_reason(c->reason));
    if (const auto* d = std::get_if<PreservationDismiss>(&r.action)) QM_TRY(validate_preservation_reason(d->reason));
    if (const auto* c = std::get_if<PreservationCorrect>(&r.action)) {
        if (!cd::validate_preservation_measure(c->payload)) return std::unexpected(invalid_request("保全载荷无效"));
        QM_TRY(validate_preservation_reason(c->reason));
        if (!evidence_ids_well_formed(c->evidence_anchor_ids))
            return std::unexpected(invalid_request("evidence id 必须唯一且规范"));
    }
    return {};
}

// Both texts are stored in the receipt when the request is claimed, and replay compares both.
struct Fingerprint {
    std::string action_payload_json, request_fingerprint;
};

// Two requests with the same meaning must give the same text. The evidence ids are therefore
// sorted, so ["b", "a"] and ["a", "b"] count as one request, and the JSON is written in canonical
// form. A confirm has an empty payload. The data space is not part of the hash; replay compares it
// separately.
Fingerprint fingerprint_preservation_review(const PreservationReviewRequest& r) {
    Json payload = Json::object();
    if (const auto* c = std::get_if<PreservationCorrect>(&r.action)) {
        std::vector<std::string> ids = c->evidence_anchor_ids;
        std::sort(ids.begin(), ids.end());
        payload["payload"] = cd::preservation_payload_to_json(c->payload);
        payload["reason"] = c->reason;
        payload["evidenceAnchorIds"] = ids;
    } else if (const auto* c = std::get_if<PreservationCancel>(&r.action)) {
        payload["reason"] = c->reason;
    } else if (const auto* d = std::get_if<PreservationDismiss>(&r.action)) {
        payload["reason"] = d->reason;
    }
    // The keys, the schema number and the nulls for absent values all go into the hash. Changing
    // any of them changes the fingerprint, and a repeat of a request stored earlier would then be
    // answered with request_conflict.
    Json doc = Json::object();
    doc["schema"] = 1;
    doc["requestId"] = r.request_id;
    doc["caseFileId"] = r.case_file_id;
    doc["candidateId"] = r.candidate_id ? Json(*r.candidate_id) : Json(nullptr);
    doc["measureId"] = r.measure_id;
    doc["expectedDomainRevision"] = r.expected_domain_revision;
    doc["expectedMeasureVersion"] = r.expected_measure_version ? Json(*r.expected_measure_version) : Json(nullptr);
    doc["action"] = std::string(review_action_name(r.action));
    doc["actionPayload"] = payload;
    return {core::canonical_json_text(payload), core::sha256_hex(core::canonical_json_text(doc))};
}

// What the review acts on, in one of two shapes. For a candidate, payload_json is filled, version
// stays 0 and the text columns stay empty; for a measure, the columns of its current version are
// filled and payload_json stays empty. The source fact, source revision and domain revision are
// set for both.
struct Target {
    bool candidate = false;
    std::string payload_json;  // candidate
    int64_t version = 0;       // measure
    std::string status, asset_kind, measure_kind, asset_label, started_on, renewal_status, original_time_text;
    std::string source_fact_assertion_id;
    int64_t source_revision = 0, domain_revision = 0;
};

// Answers a request id that already has a receipt. The result is built from the stored row alone,
// so a repeat gets the first outcome even when the case has since moved on; no revision is checked
// here.
Reviewed<PreservationReviewResult> replay(db::Connection& c, const PreservationReviewRequest& r,
                                          const ReviewPrincipal& who, const Fingerprint& fp) {
    auto s = QM_TRY(query(c,
                          "SELECT request_id, data_space_id, case_file_id, request_fingerprint, state, action, "
                          "action_payload_json, candidate_id, measure_id, expected_domain_revision, "
                          "expected_measure_version, operation_id, result_revision, measure_version, committed_at "
                          "FROM case_preservation_review_requests WHERE request_id = ?",
                          r.request_id));
    if (!QM_TRY(step(s))) return std::unexpected(database_error(db::DbError::row_not_found()));
    // The whole request has to match, not just its id: reusing an id with another reason, for
    // example, is a conflict. This is settled before the state is looked at, so a different
    // request gets request_conflict whether or not the first one was committed.
    const bool same = QM_TRY(column<std::string>(s, "data_space_id")) == who.data_space_id &&
                      QM_TRY(column<std::string>(s, "case_file_id")) == r.case_file_id &&
                      QM_TRY(column<std::string>(s, "request_fingerprint")) == fp.request_fingerprint &&
                      QM_TRY(column<std::string>(s, "action")) == review_action_name(r.action) &&
                      QM_TRY(column<std::string>(s, "action_payload_json")) == fp.action_payload_json &&
                      QM_TRY(column<std::optional<std::string>>(s, "candidate_id")) == r.candidate_id &&
                      QM_TRY(column<std::string>(s, "measure_id")) == r.measure_id &&
                      QM_TRY(column<int64_t>(s, "expected_domain_revision")) == r.expected_domain_revision &&
                      QM_TRY(column<std::optional<int64_t>>(s, "expected_measure_version")) ==
                          r.expected_measure_version;
    if (!same) return std::unexpected(err("request_conflict", "request id 已绑定其他保全操作"));
    // The review inserts a receipt and marks it committed inside one transaction, so a review that
    // fails leaves no receipt, and its request id can be used again.
    if (QM_TRY(column<std::string>(s, "state")) != "committed")
        return std::unexpected(err("request_in_progress", "相同保全请求尚未提交"));
    // Both columns are filled in when the receipt is committed, so a null beside the state
    // "committed" means a damaged row. The measure version and operation id may be null, as they
    // are after a dismiss.
    const auto result_revision = QM_TRY(column<std::optional<int64_t>>(s, "result_revision"));
    if (!result_revision) return std::unexpected(err("database", "receipt 缺 revision"));
    const auto committed_at = QM_TRY(column<std::optional<std::string>>(s, "committed_at"));
    if (!committed_at) return std::unexpected(err("database", "receipt 缺时间"));
    PreservationReviewResult out;
    out.request_id = QM_TRY(column<std::string>(s, "request_id"));
    out.case_file_id = QM_TRY(column<std::string>(s, "case_file_id"));
    out.measure_id = QM_TRY(column<std::string>(s, "measure_id"));
    out.action = QM_TRY(column<std::string>(s, "action"));
    out.measure_version = QM_TRY(column<std::optional<int64_t>>(s, "measure_version"));
    // The expected revision stands for the base revision because a review goes on only when the
    // two are equal.
    out.base_revision = QM_TRY(column<int64_t>(s, "expected_domain_revision"));
    out.result_revision = *result_revision;
    out.operation_id = QM_TRY(column<std::optional<std::string>>(s, "operation_id"));
    out.committed_at = *committed_at;
    return out;
}

// Used for a cancel, which brings no payload of its own: the cancelled version repeats the fields
// of the version it replaces. The term is not copied, as validation derives it again.
Reviewed<cd::PreservationMeasurePayload> payload_from_current_version(const Target& t) {
    cd::PreservationMeasurePayload p;
    p.asset_kind = QM_TRY(parse_preservation_asset_kind(t.asset_kind));
    p.measure_kind = QM_TRY(parse_preservation_measure_kind(t.measure_kind));
    p.renewal_status = QM_TRY(parse_preservation_renewal_status(t.renewal_status));
    p.asset_label = t.asset_label;
    p.started_on = t.started_on;
    p.original_time_text = t.original_time_text;
    return p;
}

}  // namespace

// Validation, the principal and the fingerprint come first, outside the transaction. Inside it the
// request id is claimed, the target loaded and its revisions checked. A dismiss then closes the
// candidate and ends there, while the other actions record a fact, a new version with its evidence
// and a rebuilt projection. The receipt is completed last. An early return drops the transaction
// and with it the claim and all earlier writes.
Reviewed<PreservationReviewResult> review_case_preservation(db::Pool& pool, std::string_view space,
                                                            PreservationReviewRequest r, const ReviewHooks& hooks) {
    QM_TRY(validate_preservation_review_request(r));
    const ReviewPrincipal who = QM_TRY(load_review_principal(pool, space));
    const Fingerprint fp = fingerprint_preservation_review(r);
    const std::string action = std::string(review_action_name(r.action));

    // The write lock is taken at the start, so no other writer can change the candidate, the
    // version or the revision between the checks below and the commit.
    auto opened = db::begin_immediate_transaction(pool);
    if (!opened) return std::unexpected(database_error(opened.error()));
    db::WriteTxn& txn = *opened;
    db::Connection& c = txn.conn();
    // One reading of the clock serves as created_at for the receipt, the measure and the version.
    const std::string now = review_time_text(core::system_clock_instance().now());
    // The insert is the claim. A new request id changes one row; a known one hits the conflict,
    // changes none and is answered by replay.
    const int64_t claimed = QM_TRY(execute(
        c,
        "INSERT INTO case_preservation_review_requests (request_id, data_space_id, case_file_id, request_fingerprint, "
        "state, action, action_payload_json, candidate_id, measure_id, expected_domain_revision, "
        "expected_measure_version, created_at) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?) ON "
        "CONFLICT(request_id) DO NOTHING",
        r.request_id, who.data_space_id, r.case_file_id, fp.request_fingerprint, action, fp.action_payload_json,
        r.candidate_id, r.measure_id, r.expected_domain_revision, r.expected_measure_version, now));
    // A replay answers the stored outcome; dropping the transaction writes nothing.
    if (claimed != 1) return replay(c, r, who, fp);

    Target t;
    if (r.candidate_id) {
        // No row comes back when the candidate is not pending, belongs to another case or data
        // space, or its case is archived. All of these get the same answer.
        auto s = QM_TRY(query(
            c,
            "SELECT candidate.id, candidate.payload_json, candidate.source_fact_assertion_id, candidate.source_revision, "
            "revision.current_revision AS domain_revision FROM case_preservation_candidates candidate JOIN "
            "case_domain_revisions revision ON revision.case_file_id = candidate.case_file_id AND "
            "revision.data_space_id = candidate.data_space_id JOIN case_files file ON file.id = candidate.case_file_id "
            "AND file.data_space_id = candidate.data_space_id AND file.archived_at IS NULL WHERE candidate.id = ? AND "
            "candidate.data_space_id = ? AND candidate.case_file_id = ? AND candidate.review_state = 'pending'",
            *r.candidate_id, space, r.case_file_id));
        if (!QM_TRY(step(s))) return std::unexpected(err("candidate_already_reviewed", "pending 候选不存在"));
        t.candidate = true;
        t.payload_json = QM_TRY(column<std::string>(s, "payload_json"));
        t.source_fact_assertion_id = QM_TRY(column<std::string>(s, "source_fact_assertion_id"));
        t.source_revision = QM_TRY(column<int64_t>(s, "source_revision"));
        t.domain_revision = QM_TRY(column<int64_t>(s, "domain_revision"));
        // The measure row is later written under the id from the request, so it must be the one
        // derived from this candidate.
        if (prospective_measure_id(*r.candidate_id) != r.measure_id)
            return std::unexpected(err("measure_id_mismatch", "保全 measure id 必须由 Host 派生"));
    } else {
        // The row is the highest version of the measure, whatever its status. An archived case or
        // a measure outside this case and data space gives no row.
        auto s = QM_TRY(query(
            c,
            "SELECT version.version, version.status, version.asset_kind, version.measure_kind, version.asset_label, "
            "version.started_on, version.renewal_status, version.original_time_text, version.source_fact_assertion_id, "
            "version.source_revision, revision.current_revision AS domain_revision FROM case_preservation_measures "
            "measure JOIN case_preservation_measure_versions version ON version.measure_id = measure.id AND "
            "version.data_space_id = measure.data_space_id AND version.case_file_id = measure.case_file_id JOIN "
            "case_domain_revisions revision ON revision.case_file_id = measure.case_file_id AND revision.data_space_id "
            "= measure.data_space_id JOIN case_files file ON file.id = measure.case_file_id AND file.data_space_id = "
            "measure.data_space_id AND file.archived_at IS NULL WHERE measure.id = ?1 AND measure.data_space_id = ?2 "
            "AND measure.case_file_id = ?3 AND version.version = (SELECT MAX(latest.version) FROM "
            "case_preservation_measure_versions latest WHERE latest.measure_id = measure.id AND latest.data_space_id "
            "= measure.data_space_id AND latest.case_file_id = measure.case_file_id)",
            r.measure_id, space, r.case_file_id));
        if (!QM_TRY(step(s))) return std::unexpected(err("scope_not_found", "当前保全措施不存在"));
        t.version = QM_TRY(column<int64_t>(s, "version"));
        t.status = QM_TRY(column<std::string>(s, "status"));
        t.asset_kind = QM_TRY(column<std::string>(s, "asset_kind"));
        t.measure_kind = QM_TRY(column<std::string>(s, "measure_kind"));
        t.asset_label = QM_TRY(column<std::string>(s, "asset_label"));
        t.started_on = QM_TRY(column<std::string>(s, "started_on"));
        t.renewal_status = QM_TRY(column<std::string>(s, "renewal_status"));
        t.original_time_text = QM_TRY(column<std::string>(s, "original_time_text"));
        t.source_fact_assertion_id = QM_TRY(column<std::string>(s, "source_fact_assertion_id"));
        t.source_revision = QM_TRY(column<int64_t>(s, "source_revision"));
        t.domain_revision = QM_TRY(column<int64_t>(s, "domain_revision"));
    }
    const int64_t base = t.domain_revision;
    // The request must name the revision its sender saw. If the list showed 7 and another change
    // has made it 8, a review expecting 7 is refused and has to be made again from fresh data.
    if (base != r.expected_domain_revision) return std::unexpected(err("stale_revision", "领域 revision 已变化"));
    if (!t.candidate) {
        // Validation has made sure that a request without a candidate carries a version, so the
        // optional holds a value here.
        if (r.expected_measure_version != t.version)
            return std::unexpected(err("stale_revision", "保全 current version 已变化"));
        // Cancelling is final: once the current version is cancelled, neither a correct nor a
        // further cancel gets past this point.
        if (t.status != "confirmed")
            return std::unexpected(err("measure_not_confirmed", "仅 confirmed 保全措施可纠正或取消"));
    }

    // A dismiss changes no case fact. It writes no fact, version or projection, and the domain
    // revision stays where it was.
    if (std::holds_alternative<PreservationDismiss>(r.action)) {
        const int64_t changed = QM_TRY(execute(c,
                                               "UPDATE case_preservation_candidates SET review_state = 'dismissed' "
                                               "WHERE id = ? AND data_space_id = ? AND case_file_id = ? AND "
                                               "review_state = 'pending'",
                                               *r.candidate_id, space, r.case_file_id));
        // The update repeats the pending condition, and a count other than one ends the review, so
        // a candidate is disposed of once.
        if (changed != 1) return std::unexpected(err("candidate_already_reviewed", "保全候选已处置"));
        const std::string committed_at = review_time_text(core::system_clock_instance().now());
        // The result revision is the unchanged base. The measure version and operation id are left
        // null, which is what replay later reads back for a dismiss.
        const int64_t committed = QM_TRY(execute(c,
                                                 "UPDATE case_preservation_review_requests SET state = 'committed', "
                                                 "result_revision = ?, committed_at = ? WHERE request_id = ? AND "
                                                 "state = 'pending'",
                                                 base, committed_at, r.request_id));
        if (committed != 1) return std::unexpected(err("request_conflict", "保全忽略请求已消费"));
        if (auto done = txn.commit(); !done) return std::unexpected(database_error(done.error()));
        return PreservationReviewResult{r.request_id, r.case_file_id, r.measure_id, action, std::nullopt,
                                        base,         base,           std::nullopt, committed_at};
    }

    // The payload comes from the candidate on a confirm, from the request on a correct and from
    // the current version on a cancel.
    cd::PreservationMeasurePayload payload;
    if (std::holds_alternative<PreservationConfirm>(r.action)) {
        auto proposed = cd::read_preservation_payload(t.payload_json);
        // The text was stored with the candidate, so a failure to read it is a database error, not
        // a fault of the request.
        if (!proposed) return std::unexpected(err("database", "保全候选载荷损坏"));
        payload = std::move(*proposed);
    } else if (const auto* correct = std::get_if<PreservationCorrect>(&r.action)) {
        payload = correct->payload;
    } else {
        payload = QM_TRY(payload_from_current_version(t));
    }
    // A corrected payload was already checked with the request, but one read from a candidate or a
    // version was not. The result also supplies the duration, rule version and expiry date for the
    // new version row.
    const auto measure = cd::validate_preservation_measure(payload);
    if (!measure) return std::unexpected(invalid_request("保全载荷无效"));

    // A confirm takes over the candidate's evidence and a correct uses the ids from the request. A
    // cancel leaves the list empty.
    std::vector<std::string> anchor_ids;
    if (std::holds_alternative<PreservationConfirm>(r.action)) {
        auto s = QM_TRY(query(c,
                              "SELECT evidence_anchor_id FROM case_preservation_candidate_evidence WHERE "
                              "data_space_id = ? AND case_file_id = ? AND candidate_id = ? ORDER BY evidence_anchor_id",
                              space, r.case_file_id, *r.candidate_id));
        while (QM_TRY(step(s))) anchor_ids.push_back(s.column_text(0));
    } else if (const auto* correct = std::get_if<PreservationCorrect>(&r.action)) {
        anchor_ids = correct->evidence_anchor_ids;
        // A correct may come without evidence only if there is none to replace. The query looks in
        // three places: the candidate under review, the current version of the measure, and the
        // candidate that any version of the measure came from. When a measure is corrected ?3 is
        // null, which matches no row, so the first test finds nothing. Links whose anchor no
        // longer exists are not counted.
        if (anchor_ids.empty()) {
            const int64_t current_evidence = QM_TRY(count(
                c,
                "SELECT EXISTS (SELECT 1 FROM case_preservation_candidate_evidence e JOIN evidence_anchors a ON a.id = "
                "e.evidence_anchor_id AND a.data_space_id = e.data_space_id AND a.case_file_id = e.case_file_id WHERE "
                "e.data_space_id = ?1 AND e.case_file_id = ?2 AND e.candidate_id = ?3) OR EXISTS (SELECT 1 FROM "
                "case_preservation_measure_evidence e JOIN evidence_anchors a ON a.id = e.evidence_anchor_id AND "
                "a.data_space_id = e.data_space_id AND a.case_file_id = e.case_file_id JOIN "
                "case_preservation_measure_versions v ON v.id = e.version_id WHERE e.data_space_id = ?1 AND "
                "e.case_file_id = ?2 AND e.measure_id = ?4 AND v.version = (SELECT MAX(version) FROM "
                "case_preservation_measure_versions WHERE measure_id = ?4 AND data_space_id = ?1 AND case_file_id = "
                "?2)) OR EXISTS (SELECT 1 FROM case_preservation_measure_versions v JOIN "
                "case_preservation_candidate_evidence e ON e.candidate_id = v.source_candidate_id AND e.data_space_id "
                "= v.data_space_id AND e.case_file_id = v.case_file_id JOIN evidence_anchors a ON a.id = "
                "e.evidence_anchor_id AND a.data_space_id = e.data_space_id AND a.case_file_id = e.case_file_id WHERE "
                "v.data_space_id = ?1 AND v.case_file_id = ?2 AND v.measure_id = ?4)",
                space, r.case_file_id, r.candidate_id, r.measure_id));
            if (current_evidence)
                return std::unexpected(err("new_evidence_required", "纠正必须提交当前精确证据"));
        }
    }
    auto anchors = QM_TRY(load_preservation_evidence_anchors(c, space, r.case_file_id, anchor_ids));

    const bool cancel = std::holds_alternative<PreservationCancel>(r.action);
    const bool confirm = std::holds_alternative<PreservationConfirm>(r.action);
    // Settled before the anchors are moved below, because the choice of admission, the edit reason
    // and the commit all depend on it. A confirm or correct without anchors rests on the
    // reviewer's word alone.
    const bool verified = !cancel && !anchors.empty();
    cd::FactAssertion fact;
    // A measure gets a new fact with each confirm, correct or cancel, so the measure id is not
    // enough to tell them apart and a UUID is added.
    fact.id = "preservation-review:" + r.measure_id + ":" + core::new_uuid_v4();
    fact.subject = "row:case_preservation_measures:" + r.measure_id;
    fact.assertion_status = cd::AssertionStatus::confirmed;
    fact.user_locked = true;
    // A cancel states the new status under a predicate of its own. A confirm or correct states the
    // whole payload as the value.
    if (cancel) {
        fact.predicate = "preservation_measure.status";
        fact.value = "cancelled";
        fact.edit_reason = std::get<PreservationCancel>(r.action).reason;
    } else {
        fact.predicate = "preservation_measure";
        fact.value = cd::preservation_payload_to_json(payload);
        fact.confidence_basis = "保全期限核验";
        // A confirm carries no reason, so a fixed text is used that says whether material was
        // checked. The std::get in the last arm holds because a dismiss has returned by now and a
        // cancel took the branch above.
        fact.edit_reason = confirm ? std::string(verified ? "律师核对当前材料出处后确认保全措施" : "律师确认保全措施")
                                   : std::get<PreservationCorrect>(r.action).reason;
    }
    // The read set ties the fact to what it was judged against: the base revision, the revision
    // and fact the target came from, and the anchors. It must be built before the anchors are
    // moved into the admission.
    if (verified) fact.read_set = review_read_set(base, t.source_revision, t.source_fact_assertion_id, anchors);
    // One arm runs, so the fact is moved once. Cancel is tested first, and the anchors go along
    // only on the verified path.
    auto admitted =
        cancel     ? admit_preservation_cancelled_fact(who, r.case_file_id, base, r.measure_id, std::move(fact))
        : verified ? admit_preservation_verified_fact(who, r.case_file_id, base, r.measure_id, std::move(fact),
                                                      std::move(anchors))
                   : admit_preservation_user_confirmed_fact(who, r.case_file_id, base, r.measure_id, std::move(fact));
    if (!admitted) return std::unexpected(domain_rejected_error(admitted.error()));
    // This records the fact within the open transaction; nothing is final until txn.commit() at
    // the end. The receipt supplies the new revision, the operation id and the time used by the
    // rows below.
    auto receipt = commit_review_fact(txn, who, *admitted, verified);
    if (!receipt) return std::unexpected(domain_rejected_error(receipt.error()));
    // The local fact has been moved from, so its id is read back from the admitted change.
    const std::string fact_id = std::get<cd::FactAssertion>(admitted->changes.front().body).id;
    // The hook runs between the fact and the version rows, with the transaction still open.
    if (hooks.after_domain_write) hooks.after_domain_write();

    // A candidate starts its measure at version 1. Otherwise the number follows the current one: a
    // correct or cancel of version 3 writes version 4, with the id "preservation-version:", the
    // measure id and ":4".
    const int64_t version = t.candidate ? 1 : t.version + 1;
    const std::string version_id = fmt::format("preservation-version:{}:{}", r.measure_id, version);
    // The measure row is written once, together with its first version; later versions reuse it.
    if (t.candidate)
        QM_TRY(execute(c,
                       "INSERT INTO case_preservation_measures (id, data_space_id, case_file_id, created_at) VALUES "
                       "(?, ?, ?, ?)",
                       r.measure_id, space, r.case_file_id, now));
    // Versions are added and old ones are not updated, so a cancel is a new row as well. The row
    // points to the fact just recorded and to the revision that fact produced, which a later
    // review reads as its source. For version 1 supersedes_version is null; for a later version it
    // is the candidate id that is null.
    QM_TRY(execute(
        c,
        "INSERT INTO case_preservation_measure_versions (id, data_space_id, case_file_id, measure_id, version, status, "
        "asset_kind, measure_kind, asset_label, started_on, duration_years, rule_version, expires_on, renewal_status, "
        "original_time_text, source_fact_assertion_id, source_candidate_id, source_revision, operation_id, "
        "reviewed_by_principal_id, supersedes_version, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?)",
        version_id, space, r.case_file_id, r.measure_id, version, std::string_view(cancel ? "cancelled" : "confirmed"),
        cd::to_string(measure->asset_kind), cd::to_string(measure->measure_kind), measure->asset_label,
        measure->started_on, static_cast<int64_t>(measure->duration_years), measure->rule_version, measure->expires_on,
        cd::to_string(measure->renewal_status), measure->original_time_text, fact_id, r.candidate_id,
        receipt->result_revision, receipt->operation_id, who.id,
        t.candidate ? std::nullopt : std::optional<int64_t>(t.version), now));
    {
        // The evidence is copied from what the operation recorded, not from the ids gathered
        // above, so the version cites what the fact rests on. The ids are all read before the
        // first insert. An operation with no recorded evidence leaves the version without any, and
        // the list then shows it as "lawyer_direct".
        auto s = QM_TRY(query(c,
                              "SELECT evidence_anchor_id FROM domain_operation_evidence WHERE data_space_id = ? AND "
                              "case_file_id = ? AND operation_id = ? ORDER BY evidence_anchor_id",
                              space, r.case_file_id, receipt->operation_id));
        std::vector<std::string> recorded;
        while (QM_TRY(step(s))) recorded.push_back(s.column_text(0));
        for (const auto& anchor : recorded)
            QM_TRY(execute(c,
                           "INSERT INTO case_preservation_measure_evidence (data_space_id, case_file_id, measure_id, "
                           "version_id, evidence_anchor_id) VALUES (?, ?, ?, ?, ?)",
                           space, r.case_file_id, r.measure_id, version_id, anchor));
    }
    // Closing the candidate takes it off the pending list. A correct of an existing measure has no
    // candidate to close, and neither has a cancel.
    if (t.candidate) {
        const int64_t changed = QM_TRY(execute(c,
                                               "UPDATE case_preservation_candidates SET review_state = ? WHERE id = ? "
                                               "AND data_space_id = ? AND case_file_id = ? AND review_state = "
                                               "'pending'",
                                               std::string_view(confirm ? "confirmed" : "corrected"), *r.candidate_id,
                                               space, r.case_file_id));
        if (changed != 1) return std::unexpected(err("candidate_already_reviewed", "保全候选已处置"));
    }
    // The projection is rebuilt at the new revision inside the same transaction, so a failure here
    // also takes back the fact and the version.
    if (!cd::refresh_active_case_projection(c, r.case_file_id, receipt->result_revision))
        return std::unexpected(err("domain_rejected", "案件投影重建失败"));
    // The time comes from the domain receipt, not from a new clock reading, so the review and its
    // operation carry the same time.
    const std::string committed_at = review_time_text(receipt->committed_at);
    // The stored values are the ones returned below, so a later replay gives the same answer as
    // this first call.
    const int64_t committed = QM_TRY(execute(c,
                                             "UPDATE case_preservation_review_requests SET state = 'committed', "
                                             "operation_id = ?, result_revision = ?, measure_version = ?, "
                                             "committed_at = ? WHERE request_id = ? AND state = 'pending'",
                                             receipt->operation_id, receipt->result_revision, version, committed_at,
                                             r.request_id));
    if (committed != 1) return std::unexpected(err("request_conflict", "保全请求已消费"));
    // Up to this point a return undoes the whole review; the result is handed out after the commit
    // has succeeded.
    if (auto done = txn.commit(); !done) return std::unexpected(database_error(done.error()));
    return PreservationReviewResult{r.request_id,          r.case_file_id,         r.measure_id,
                                    action,                version,                receipt->base_revision,
                                    receipt->result_revision, receipt->operation_id, committed_at};
}

}  // namespace qm::schedule_review

// ---- decoding the command's input -------------------------------------------------

namespace qm::core {

namespace {

// A flat image of the request's JSON. The action stays raw, because its kind has to be known
// before its fields can be read.
struct PreservationRequestFields {
    std::string requestId, caseFileId;
    std::optional<std::string> candidateId;
    std::string measureId;
    int64_t expectedDomainRevision = 0;
    std::optional<int64_t> expectedMeasureVersion;
    Json action;
};
struct PreservationCorrectFields {
    case_domain::PreservationMeasurePayload payload;
    std::string reason;
    std::vector<std::string> evidenceAnchorIds;
};
struct PreservationReasonFields {
    std::string reason;
};

}  // namespace

template <>
struct JsonRecord<PreservationRequestFields> {
    static constexpr std::string_view name = "PreservationReviewRequest";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&PreservationRequestFields::requestId>("requestId"),
        json_field<&PreservationRequestFields::caseFileId>("caseFileId"),
        json_field<&PreservationRequestFields::candidateId>("candidateId"),
        json_field<&PreservationRequestFields::measureId>("measureId"),
        json_field<&PreservationRequestFields::expectedDomainRevision>("expectedDomainRevision"),
        json_field<&PreservationRequestFields::expectedMeasureVersion>("expectedMeasureVersion"),
        json_field<&PreservationRequestFields::action>("action"),
    };
};
// The record has no field for "kind", and unknown fields are refused. It must therefore be decoded
// with "kind" excepted, as decode does, or a valid action would fail on its own tag.
template <>
struct JsonRecord<PreservationCorrectFields> {
    static constexpr std::string_view name = "PreservationReviewAction";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&PreservationCorrectFields::payload>("payload"),
        json_field<&PreservationCorrectFields::reason>("reason"),
        json_field<&PreservationCorrectFields::evidenceAnchorIds>("evidenceAnchorIds"),
    };
};
// Cancel and dismiss have the same shape and share this record; decode picks the alternative
// afterwards.
template <>
struct JsonRecord<PreservationReasonFields> {
    static constexpr std::string_view name = "PreservationReviewAction";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&PreservationReasonFields::reason>("reason")};
};

// Reads the outer record, then the tag of the action, then the fields that the tag calls for. The
// request is assigned after the last step that can fail, so an error leaves it unchanged.
JsonDecodeResult JsonCodec<schedule_review::PreservationReviewRequest>::decode(
    const JsonDecoder& d, const Json& v, schedule_review::PreservationReviewRequest& out) {
    PreservationRequestFields f;
    if (auto r = decode_json_into(d, v, f); !r) return r;
    static constexpr std::array<std::string_view, 4> kinds = {"confirm", "correct", "cancel", "dismiss"};
    const Json& a = f.action;
    if (!a.is_object()) return std::unexpected(d.invalid_type(a, "internally tagged enum PreservationReviewAction"));
    const Json* tag = nullptr;
    // The members are walked instead of looked up, so that a second "kind" is noticed and refused.
    // The tag may stand anywhere in the object.
    for (const auto& [key, value] : json_object_members(a)) {
        if (key != "kind") continue;
        if (tag) return std::unexpected(d.duplicate_field("kind", value));
        tag = &value;
    }
    if (!tag) return std::unexpected(d.missing_field("kind", a));
    if (!tag->is_string()) return std::unexpected(d.invalid_type(*tag, "variant identifier"));
    const auto& kind = tag->get_ref<const std::string&>();
    if (kind == "confirm") {
        out.action = schedule_review::PreservationConfirm{};
    } else if (kind == "correct") {
        PreservationCorrectFields c;
        if (auto r = decode_json_record_except(d, a, c, "kind"); !r) return r;
        out.action = schedule_review::PreservationCorrect{std::move(c.payload), std::move(c.reason),
                                                          std::move(c.evidenceAnchorIds)};
    } else if (kind == "cancel" || kind == "dismiss") {
        PreservationReasonFields c;
        if (auto r = decode_json_record_except(d, a, c, "kind"); !r) return r;
        if (kind == "cancel")
            out.action = schedule_review::PreservationCancel{std::move(c.reason)};
        else
            out.action = schedule_review::PreservationDismiss{std::move(c.reason)};
    } else {
        // The list of kinds serves this error alone. A new action needs an entry there and a
        // branch above.
        return std::unexpected(d.unknown_variant(kind, kinds, *tag));
    }
    out.request_id = std::move(f.requestId);
    out.case_file_id = std::move(f.caseFileId);
    out.candidate_id = std::move(f.candidateId);
    out.measure_id = std::move(f.measureId);
    out.expected_domain_revision = f.expectedDomainRevision;
    out.expected_measure_version = f.expectedMeasureVersion;
    return {};
}

// Writes the shape that decode reads, with null for an absent candidate or version. A confirm
// consists of its kind alone.
void JsonCodec<schedule_review::PreservationReviewRequest>::encode(
    const schedule_review::PreservationReviewRequest& v, Json& out) {
    out = Json::object();
    out["requestId"] = v.request_id;
    out["caseFileId"] = v.case_file_id;
    out["candidateId"] = v.candidate_id ? Json(*v.candidate_id) : Json(nullptr);
    out["measureId"] = v.measure_id;
    out["expectedDomainRevision"] = v.expected_domain_revision;
    out["expectedMeasureVersion"] = v.expected_measure_version ? Json(*v.expected_measure_version) : Json(nullptr);
    Json a = Json::object();
    a["kind"] = std::string(schedule_review::review_action_name(v.action));
    if (const auto* c = std::get_if<schedule_review::PreservationCorrect>(&v.action)) {
        a["payload"] = case_domain::preservation_payload_to_json(c->payload);
        a["reason"] = c->reason;
        // The ids keep the order they were given in; the sorting is done for the fingerprint.
        a["evidenceAnchorIds"] = c->evidence_anchor_ids;
    } else if (const auto* c = std::get_if<schedule_review::PreservationCancel>(&v.action)) {
        a["reason"] = c->reason;
    } else if (const auto* dm = std::get_if<schedule_review::PreservationDismiss>(&v.action)) {
        a["reason"] = dm->reason;
    }
    out["action"] = std::move(a);
}

}  // namespace qm::core
