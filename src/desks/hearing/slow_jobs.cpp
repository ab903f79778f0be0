/*
 * Keeps one stored background job per data space, case, slot and kind, and decides what a new
 * request does to it. With no row a job is queued; a waiting job is kept, merged or replaced; a
 * running job gets the new input parked behind it; a finished job is queued again unless the same
 * input already succeeded. Inputs count as the same when their signatures, hashes over kind and
 * payload, are equal. The point id helpers do the merging for rebuttals, and the whole decision
 * runs in one write transaction. Debate cards enter through a function that builds payload and
 * signature from the session's latest turn.
 */
#include "desks/hearing/slow_jobs.h"

#include <chrono>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "desks/hearing/values.h"

namespace qm::hearing {

namespace {

using Err = HearingSlowJobError;
template <class T>
using JobResult = std::expected<T, HearingSlowJobError>;

Err job_error(Err::Kind kind) { return Err{kind}; }

// The queued_ fields hold the input parked behind a running job; both are empty when nothing is
// parked.
struct JobRow {
    std::string id, case_id, slot_key, kind, state, payload_json, input_signature, created_at, updated_at;
    std::optional<std::string> queued_payload_json, queued_input_signature, error_code;
};

db::DbResult<std::optional<JobRow>> load_row_in(db::Connection& txn, std::string_view space, std::string_view case_id,
                                                std::string_view slot_key, std::string_view kind) {
    auto stmt = QM_TRY(txn.query(
        "SELECT id, case_id, slot_key, kind, state, payload_json, input_signature, created_at, updated_at, "
        "queued_payload_json, queued_input_signature, error_code FROM hearing_slow_jobs WHERE data_space_id = ?1 AND "
        "case_id = ?2 AND slot_key = ?3 AND kind = ?4",
        space, case_id, slot_key, kind));
    if (!QM_TRY(stmt.step())) return std::optional<JobRow>();
    JobRow r;
    r.id = QM_TRY(stmt.get<std::string>(0));
    r.case_id = QM_TRY(stmt.get<std::string>(1));
    r.slot_key = QM_TRY(stmt.get<std::string>(2));
    r.kind = QM_TRY(stmt.get<std::string>(3));
    r.state = QM_TRY(stmt.get<std::string>(4));
    r.payload_json = QM_TRY(stmt.get<std::string>(5));
    r.input_signature = QM_TRY(stmt.get<std::string>(6));
    r.created_at = QM_TRY(stmt.get<std::string>(7));
    r.updated_at = QM_TRY(stmt.get<std::string>(8));
    r.queued_payload_json = QM_TRY(stmt.get<std::optional<std::string>>(9));
    r.queued_input_signature = QM_TRY(stmt.get<std::optional<std::string>>(10));
    r.error_code = QM_TRY(stmt.get<std::optional<std::string>>(11));
    return std::optional<JobRow>(std::move(r));
}

// An unknown kind is a corrupt row, but the state text is copied unchecked. The turn number is
// read for evidence_qa alone, and a payload without a whole number in turnSeq leaves it unset in
// the record without failing the read.
JobResult<HearingSlowJobRecord> record_from_row(const JobRow& row) {
    const auto kind = parse_slow_job_kind(row.kind);
    if (!kind) return std::unexpected(job_error(Err::Kind::CorruptState));
    HearingSlowJobRecord r;
    r.id = row.id;
    r.case_id = row.case_id;
    r.slot_key = row.slot_key;
    r.kind = *kind;
    r.state = row.state;
    r.input_signature = row.input_signature;
    r.error_code = row.error_code;
    r.created_at = row.created_at;
    r.updated_at = row.updated_at;
    if (*kind == HearingSlowJobKind::evidence_qa) {
        auto payload = core::parse_json(row.payload_json);
        if (payload && payload->is_object()) {
            const auto it = payload->find("turnSeq");
            if (it != payload->end() && it->is_number_integer()) r.turn_seq = it->get<std::int64_t>();
        }
    }
    return r;
}

core::Json object_copy(const core::Json& v) { return v.is_object() ? v : core::Json::object(); }

}  // namespace

std::string HearingSlowJobError::text() const {
    switch (kind) {
        case Kind::InvalidInput: return "庭审慢线任务输入无效";
        case Kind::NotFound: return "开庭卡片或案件不存在";
        case Kind::StateChanged: return "庭审慢线任务状态已变化";
        case Kind::CorruptState: return "庭审慢线任务持久化状态损坏";
        case Kind::Persistence: return "庭审慢线任务持久化失败";
    }
    return "庭审慢线任务持久化失败";
}

// Callers can tell only two kinds apart. The rest become persistence_failed, so the log line is
// the one place that keeps the real cause.
HearingError hearing_error_from_slow_job(const HearingSlowJobError& error) {
    switch (error.kind) {
        case Err::Kind::NotFound: return hearing_error(HearingErrorKind::not_found);
        case Err::Kind::StateChanged: return hearing_error(HearingErrorKind::stale_state);
        default:
            log_hearing_operation_failure("hearing_slow_job", error.text());
            return hearing_error(HearingErrorKind::persistence_failed);
    }
}

// The kind is hashed with the payload, so equal payloads of two kinds get different signatures.
// Any change to the prefix or the document layout makes stored signatures stop matching, and a job
// that already succeeded would then run again for the same input.
std::string hearing_slow_job_input_signature(HearingSlowJobKind kind, const core::Json& payload) {
    core::Json doc = core::Json::object();
    doc["kind"] = std::string(slow_job_kind_code(kind));
    doc["payload"] = canonical_json_value(payload);
    core::Sha256Hasher h;
    h.update("hearing-slow-line-input:v1");
    // The explicit length 1 is needed: a view made from the literal alone would be empty, and no
    // zero byte would separate prefix and document.
    h.update(std::string_view("\0", 1));
    h.update(core::to_json_text(doc));
    return h.finish_hex();
}

// Gives the ids in order of first appearance and skips what is not a non-empty string: ["a", "",
// 3, "b", "a"] gives a, b. A missing or malformed list counts as empty, not as an error.
std::vector<std::string> payload_point_ids(const core::Json& payload) {
    std::vector<std::string> out;
    if (!payload.is_object()) return out;
    const auto it = payload.find("pointIds");
    if (it == payload.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
        const auto& s = v.get_ref<const std::string&>();
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

// Base ids come first, then the new ones: a, b merged with b, c gives a, b, c. Other fields are
// taken from base, and those of addition are dropped.
core::Json merge_point_ids(const core::Json& base, const core::Json& addition) {
    core::Json out = object_copy(base);
    auto ids = payload_point_ids(base);
    for (auto& id : payload_point_ids(addition))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    out["pointIds"] = ids;
    return out;
}

// Taking a, b from a, b, c leaves c. The pointIds field is written even when nothing is left, so
// callers must test the list and not the field.
core::Json subtract_point_ids(const core::Json& payload, const core::Json& taken) {
    core::Json out = object_copy(payload);
    const auto gone = payload_point_ids(taken);
    std::vector<std::string> left;
    for (auto& id : payload_point_ids(payload))
        if (std::find(gone.begin(), gone.end(), id) == gone.end()) left.push_back(std::move(id));
    out["pointIds"] = left;
    return out;
}

// The time is counted from the call, so each changed input for a waiting debate card moves its
// not_before to 45 seconds after the newest request.
std::string debate_card_not_before() {
    return core::format_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(45));
}

// The caller must pass the signature of exactly this kind and payload, since only its length is
// checked here, 64 being the hex length of SHA-256. The returned record shows the row after the
// decision, which may still hold an earlier input if the request changed nothing.
std::expected<HearingSlowJobRecord, HearingSlowJobError> schedule_hearing_slow_job_core(
    db::Pool& pool, std::string_view space, std::string_view case_id, std::string_view slot_key,
    HearingSlowJobKind kind, const core::Json& payload, std::string_view signature) {
    if (!payload.is_object() || signature.size() != 64) return std::unexpected(job_error(Err::Kind::InvalidInput));
    constexpr std::string_view op = "schedule_hearing_slow_job_core";
    const std::string payload_text = core::to_json_text(payload);
    const std::string now = core::now_rfc3339();
    const std::string_view code = slow_job_kind_code(kind);
    const bool debate = kind == HearingSlowJobKind::debate_card;
    const auto persist = [](const db::DbError&) { return std::unexpected(job_error(Err::Kind::Persistence)); };
    // The write lock is taken before the row is read. With a plain read first, two callers could
    // both find no row and both insert, or decide on a state that has changed by the time they
    // write.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) {
        log_hearing_operation_failure(op, txn.error());
        return std::unexpected(job_error(Err::Kind::Persistence));
    }
    auto& conn = txn->conn();
    auto loaded = load_row_in(conn, space, case_id, slot_key, code);
    if (!loaded) return persist(loaded.error());
    const std::optional<std::string> hold = debate ? std::optional<std::string>(debate_card_not_before()) : std::nullopt;
    // Starts as a success with 0 rows, so the branches that leave the row alone pass the error
    // check below.
    db::DbResult<int64_t> wrote = 0;
    if (!*loaded) {
        wrote = conn.execute(
            "INSERT INTO hearing_slow_jobs (id, data_space_id, case_id, slot_key, kind, state, payload_json, "
            "input_signature, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7, ?8, ?8)",
            core::new_uuid_v4(), space, case_id, slot_key, code, payload_text, signature, now);
    } else {
        const JobRow& row = **loaded;
        const bool same_current = row.input_signature == signature;
        const bool same_parked = row.queued_input_signature && *row.queued_input_signature == signature;
        if (row.state == "queued") {
            // A waiting prep_pack keeps its first payload even when the new one differs. A
            // rebuttal gathers points, and the other kinds take the newest input in place of the
            // old.
            if (same_current || kind == HearingSlowJobKind::prep_pack) {
                // unchanged
            } else if (kind == HearingSlowJobKind::rebuttal) {
                // Stored a and requested b become a, b. The signature is computed anew because the
                // caller's covers b alone; asking for b again therefore does not match, but merges
                // to the same list. An unreadable stored payload stops here, as overwriting it
                // would lose its points.
                auto stored = core::parse_json(row.payload_json);
                if (!stored) return std::unexpected(job_error(Err::Kind::CorruptState));
                const core::Json merged = merge_point_ids(*stored, payload);
                wrote = conn.execute(
                    "UPDATE hearing_slow_jobs SET payload_json = ?1, input_signature = ?2, not_before = NULL, "
                    "updated_at = ?3 WHERE id = ?4 AND state = 'queued'",
                    core::to_json_text(merged), hearing_slow_job_input_signature(kind, merged), now, row.id);
            } else {
                wrote = conn.execute(
                    "UPDATE hearing_slow_jobs SET payload_json = ?1, input_signature = ?2, not_before = ?3, "
                    "updated_at = ?4 WHERE id = ?5 AND state = 'queued'",
                    payload_text, signature, hold, now, row.id);
            }
        } else if (row.state == "running") {
            // The payload of a running job is never touched, because work on it has begun; new
            // input goes to the queued columns. There is one such place, so for kinds other than
            // rebuttal a newer input replaces the parked one.
            if (same_current || same_parked || kind == HearingSlowJobKind::prep_pack) {
                // unchanged
            } else if (kind == HearingSlowJobKind::rebuttal) {
                auto running = core::parse_json(row.payload_json);
                if (!running) return std::unexpected(job_error(Err::Kind::CorruptState));
                const core::Json parked = optional_json_value(row.queued_payload_json).value_or(core::Json::object());
                // With a running, b parked and a, c requested, combined is a, b, c and waiting is
                // b, c. Points already being worked on are not queued a second time.
                const core::Json combined = merge_point_ids(merge_point_ids(*running, parked), payload);
                const core::Json waiting = subtract_point_ids(combined, *running);
                // An empty rest means that the running job covers every point. Parked points
                // outside it are part of waiting, so skipping the write cannot lose one.
                if (!payload_point_ids(waiting).empty())
                    wrote = conn.execute(
                        "UPDATE hearing_slow_jobs SET queued_payload_json = ?1, queued_input_signature = ?2, "
                        "updated_at = ?3 WHERE id = ?4 AND state = 'running'",
                        core::to_json_text(waiting), hearing_slow_job_input_signature(kind, waiting), now, row.id);
            } else {
                wrote = conn.execute(
                    "UPDATE hearing_slow_jobs SET queued_payload_json = ?1, queued_input_signature = ?2, "
                    "not_before = ?3, updated_at = ?4 WHERE id = ?5 AND state = 'running'",
                    payload_text, signature, hold, now, row.id);
            }
        } else if (row.state == "succeeded" && same_current) {
            // the same input is not answered twice
        } else {
            // A failed job is queued again even for the same input, which makes a repeated request
            // a retry. The row keeps its id and created_at, while the traces of the last run and
            // both counters are reset. The state condition means that a row in an unknown state
            // matches nothing and stays unchanged.
            wrote = conn.execute(
                "UPDATE hearing_slow_jobs SET state = 'queued', payload_json = ?1, input_signature = ?2, "
                "queued_payload_json = NULL, queued_input_signature = NULL, not_before = ?3, run_id = NULL, "
                "runtime_session_id = NULL, conversation_id = NULL, active_worker_id = NULL, error_code = NULL, "
                "started_at = NULL, finished_at = NULL, recovery_count = 0, tool_call_count = 0, updated_at = ?4 "
                "WHERE id = ?5 AND state IN ('succeeded', 'failed')",
                payload_text, signature, hold, now, row.id);
        }
    }
    if (!wrote) return persist(wrote.error());
    // The row is read again before the commit, so a missing row or an unknown kind returns an
    // error without committing the change.
    auto after = load_row_in(conn, space, case_id, slot_key, code);
    if (!after) return persist(after.error());
    if (!*after) return std::unexpected(job_error(Err::Kind::CorruptState));
    auto record = record_from_row(**after);
    if (!record) return std::unexpected(record.error());
    if (auto c = txn->commit(); !c) {
        log_hearing_operation_failure(op, c.error());
        return std::unexpected(job_error(Err::Kind::Persistence));
    }
    return record;
}

HearingResult<void> enqueue_hearing_debate_card(const HearingContext& ctx, std::string_view session_id) {
    const HearingSessionRow row = QM_TRY(load_live_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    if (row.ended_at) return std::unexpected(hearing_error(HearingErrorKind::session_ended));
    std::int64_t latest = 0;
    {
        // The block releases this connection before scheduling starts its own transaction on the
        // same pool. A session without turns gives 0, since MAX over no rows is NULL.
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("enqueue_hearing_debate_card", conn.error()));
        auto stmt = conn->get().query(
            "SELECT COALESCE(MAX(seq), 0) FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2", ctx.space,
            row.id);
        if (!stmt) return std::unexpected(hearing_persistence_failure("enqueue_hearing_debate_card", stmt.error()));
        if (auto r = stmt->step_row(); !r)
            return std::unexpected(hearing_persistence_failure("enqueue_hearing_debate_card", r.error()));
        latest = stmt->column_int64(0);
    }
    core::Json payload = core::Json::object();
    // The turn number makes the signature follow the hearing. Asked twice at turn 5, a card that
    // succeeded is left alone; once turn 6 exists the signature differs and the card is queued
    // again.
    payload["basedOnTurnSeq"] = latest;
    payload["sessionId"] = row.id;
    const auto kind = HearingSlowJobKind::debate_card;
    auto scheduled = schedule_hearing_slow_job_core(*ctx.pool, ctx.space, row.case_id, row.id, kind, payload,
                                                    hearing_slow_job_input_signature(kind, payload));
    if (!scheduled) return std::unexpected(hearing_error_from_slow_job(scheduled.error()));
    return {};
}

}  // namespace qm::hearing
