/*
 * Stores case workflow events in the case_workflow_outbox table and moves them through a cycle of
 * leases. An event is enqueued as pending, claimed by one worker for a limited time, and then
 * marked dispatched, or failed with a retry time after which it can be claimed again. Every write
 * after the enqueue raises the row's revision. Renewing, completing and scheduling a retry work
 * only for the worker that holds a live lease at the revision it passes, so a caller must carry
 * forward the revision of the last event it got back.
 */
#include "case/analysis_jobs/workflow_outbox.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/base/redaction.h"
#include "foundation/core/ids.h"

namespace qm::analysis_jobs {

namespace {

// In this array and the two below, a name's position is the number of its enum value: to_text
// indexes by it and parse_in casts it back. A new name must go in at the same place as its
// enumerator, and the texts must stay as they are because rows store them.
constexpr std::array<std::string_view, 3> kKinds = {"material_inventory_scan_requested", "material_inventory_updated",
                                                    "initial_analysis_requested"};
constexpr std::array<std::string_view, 4> kStates = {"pending", "claimed", "dispatched", "failed"};
constexpr std::array<std::string_view, 3> kCodes = {"scan_root_unavailable", "inventory_seal_failed",
                                                    "analysis_handoff_failed"};

// Exact, case-sensitive match; a text that is not in the list gives nullopt, which the decoder
// reports as corrupt data.
template <typename E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Used in the SELECT and in each RETURNING list. The decoder looks columns up by name, so their
// order is free, but dropping one makes every decode fail.
constexpr std::string_view kColumns =
    "id, data_space_id, case_file_id, event_kind, subject_ref, input_revision, input_sha256, idempotency_key, "
    "correlation_id, causation_id, state, claimed_by, lease_expires_at, attempt_count, next_attempt_at, "
    "last_error_code, revision, created_at, updated_at";

// Due: waiting and its retry time reached, or claimed under a lease that ran out.
constexpr std::string_view kDue =
    "((state IN ('pending', 'failed') AND (next_attempt_at IS NULL OR julianday(next_attempt_at) <= julianday(?1)))"
    " OR (state = 'claimed' AND lease_expires_at IS NOT NULL AND julianday(lease_expires_at) <= julianday(?1)))";

// The lease guard: the caller still holds a live lease on the row it read.
constexpr std::string_view kLeaseGuard =
    "id = ?2 AND data_space_id = ?3 AND state = 'claimed' AND claimed_by = ?4 AND revision = ?5"
    " AND lease_expires_at IS NOT NULL AND julianday(lease_expires_at) > julianday(?1)";

// At most 512 bytes, not blank, no control character. The token alphabet
// checked afterwards is ASCII, so only the prefix can carry other UTF-8;
// the prefixes are ASCII, which leaves control characters in ASCII and the
// C1 range (U+0080..U+009F, bytes C2 80..C2 9F) to refuse here.
bool is_durable_text(std::string_view v) {
    // Counts bytes, not characters.
    if (v.size() > 512) return false;
    bool blank = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto b = static_cast<unsigned char>(v[i]);
        // Refuses tab and line breaks as well, so a value that passes stays on one line when it is
        // logged.
        if (b <= 0x1f || b == 0x7f) return false;
        // C2 followed by 80 to 9F is a C1 control character, whereas C2 A0 passes this test. A C2
        // as the last byte has no partner to look at and is left to the token alphabet.
        if (b == 0xc2 && i + 1 < v.size()) {
            const auto n = static_cast<unsigned char>(v[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
        if (!(b == ' ' || (b >= 0x09 && b <= 0x0d))) blank = false;
    }
    // Empty input never enters the loop, so it counts as blank and is refused.
    return !blank;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A token that the redaction would alter is refused altogether rather than stored in altered form,
// since a changed id would no longer match its row.
bool unchanged_by_redaction(std::string_view v) { return base::redact_secret_tokens(v) == v; }

// Lowercase only: the same digest in uppercase is refused, so equal digests are also equal as text
// when an enqueue is compared with its stored row.
bool is_sha256_hex(std::string_view v) {
    if (v.size() != 64) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_prefixed_any(std::string_view v, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (is_prefixed_durable_token(v, p)) return true;
    return false;
}

// A scan request refers to a scan; the other two kinds refer to an inventory revision. Enqueue and
// decode both use this, so a row whose kind and subject do not fit together is rejected on either
// side.
std::string_view subject_prefix(CaseWorkflowEventKind kind) {
    return kind == CaseWorkflowEventKind::material_inventory_scan_requested ? "inventory-scan:" : "inventory-revision:";
}

// All three prefixes are accepted for every event kind; unlike the subject, the input revision is
// not tied to the kind.
bool valid_input_revision(std::string_view v) {
    return is_prefixed_any(v, {"case-registration:", "inventory-scan:", "inventory-revision:"});
}

// Parsing alone is not enough: formatting the parsed time must give back the same text. A valid
// time written without its milliseconds is therefore refused.
bool valid_timestamp(std::string_view v) {
    const auto t = core::parse_rfc3339(v);
    return t && outbox_timestamp(*t) == v;
}

// Whole seconds of the lease between 1 and 3600.
std::optional<std::chrono::seconds> lease_seconds(std::chrono::milliseconds ttl) {
    // The cast cuts off fractions: 1500 ms becomes 1 s, 999 ms becomes 0 and is refused, and
    // 3600999 ms still passes as 3600 s.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(ttl);
    if (s.count() < 1 || s.count() > 3600) return std::nullopt;
    return s;
}

// The error carries the name of the field and not its value. The event id is optional because
// claiming the next due event starts without one.
OutboxResult<void> check_common(std::string_view data_space_id, std::optional<std::string_view> event_id,
                                std::string_view worker_id) {
    if (!is_durable_token(data_space_id)) return std::unexpected(CaseWorkflowOutboxError::invalid("data_space_id"));
    if (event_id && !is_durable_token(*event_id)) return std::unexpected(CaseWorkflowOutboxError::invalid("event_id"));
    if (!is_outbox_worker_id(worker_id)) return std::unexpected(CaseWorkflowOutboxError::invalid("worker_id"));
    return {};
}

CaseWorkflowOutboxError db_error(db::DbError e) { return CaseWorkflowOutboxError::database(std::move(e)); }

// Runs one statement that returns at most one outbox row.
template <typename Bind>
OutboxResult<std::optional<CaseWorkflowEvent>> run_returning(db::Connection& conn, const std::string& sql, Bind bind) {
    auto stmt = QM_TRY_MAP(conn.prepare(sql), db_error);
    QM_TRY_MAP(bind(stmt), db_error);
    const bool has_row = QM_TRY_MAP(stmt.step(), db_error);
    if (!has_row) return std::optional<CaseWorkflowEvent>{};
    // Decode before the next step, which moves the statement off this row. A decode error is kept
    // until the statement has finished.
    auto event = decode_case_workflow_event(stmt);
    // Finish the statement so the change is applied even when the row is bad.
    while (true) {
        auto more = stmt.step();
        // A failure while finishing outweighs the decode result, because the change may then not
        // have been applied.
        if (!more) return std::unexpected(db_error(std::move(more).error()));
        if (!*more) break;
    }
    if (!event) return std::unexpected(std::move(event).error());
    return std::optional<CaseWorkflowEvent>{std::move(*event)};
}

// Picks and claims in one UPDATE, so two workers cannot both get the row: after the first claim it
// is claimed with a lease in the future and no longer counts as due. The due test stands outside
// the pick as well, because the pick of claim_outbox_event is a bare id without any condition.
OutboxResult<std::optional<CaseWorkflowEvent>> claim_where(db::Pool& pool, const std::string& pick,
                                                           std::string_view data_space_id,
                                                           std::optional<std::string_view> event_id,
                                                           std::string_view worker_id, std::chrono::seconds ttl,
                                                           const core::Clock& clock) {
    const auto now_t = clock.now();
    const std::string now = outbox_timestamp(now_t);
    // Both times come from one reading of the clock, so the lease lasts exactly ttl from the
    // stored updated_at.
    const std::string lease = outbox_timestamp(now_t + ttl);
    // The attempt is counted at the claim and not at the failure, so a worker that dies in
    // mid-dispatch has still used one up. Clearing next_attempt_at and last_error_code gives the
    // combination the decoder demands of a claimed row.
    const std::string sql =
        "UPDATE case_workflow_outbox SET state = 'claimed', claimed_by = ?4, lease_expires_at = ?5, "
        "next_attempt_at = NULL, last_error_code = NULL, attempt_count = attempt_count + 1, revision = revision + 1, "
        "updated_at = ?1 WHERE id = (" + pick + ") AND data_space_id = ?3 AND " + std::string(kDue) +
        " RETURNING " + std::string(kColumns);
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    return run_returning(conn.get(), sql, [&](db::Statement& s) -> db::DbResult<void> {
        QM_TRY(s.bind(1, now));
        // Parameter 2 occurs only in the pick for a specific event; without an event id the SQL
        // does not mention it and it stays unbound.
        if (event_id) QM_TRY(s.bind(2, *event_id));
        QM_TRY(s.bind(3, data_space_id));
        QM_TRY(s.bind(4, worker_id));
        QM_TRY(s.bind(5, lease));
        return {};
    });
}

// Parameters 1 to 5 belong to the guard and the timestamp, so a set clause numbers its own from ?6
// and binds them in extra. The revision check and its increase happen in one statement, so of two
// calls with the same revision at most one succeeds.
template <typename Bind>
OutboxResult<CaseWorkflowEvent> guarded_update(db::Pool& pool, std::string_view set_clause,
                                               std::string_view data_space_id, std::string_view event_id,
                                               std::string_view worker_id, int64_t expected_revision,
                                               const std::string& now, Bind extra) {
    const std::string sql = "UPDATE case_workflow_outbox SET " + std::string(set_clause) +
                            ", revision = revision + 1, updated_at = ?1 WHERE " + std::string(kLeaseGuard) +
                            " RETURNING " + std::string(kColumns);
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    auto row = QM_TRY(run_returning(conn.get(), sql, [&](db::Statement& s) -> db::DbResult<void> {
        QM_TRY(s.bind(1, now));
        QM_TRY(s.bind(2, event_id));
        QM_TRY(s.bind(3, data_space_id));
        QM_TRY(s.bind(4, worker_id));
        QM_TRY(s.bind(5, expected_revision));
        return extra(s);
    }));
    // No row means that some part of the guard failed: unknown id, another state, another worker,
    // another revision or a lease that has run out. The caller cannot tell these apart, and in
    // each case it no longer owns the event at that revision.
    if (!row) return std::unexpected(CaseWorkflowOutboxError{CaseWorkflowOutboxError::Kind::claim_lost, {}, {}});
    return std::move(*row);
}

OutboxResult<void> check_guarded(std::string_view data_space_id, std::string_view event_id, std::string_view worker_id,
                                 int64_t expected_revision) {
    QM_TRY(check_common(data_space_id, event_id, worker_id));
    // Revisions start at 0 on enqueue and only go up, so a negative one cannot match any row and
    // is reported as bad input instead of a lost claim.
    if (expected_revision < 0) return std::unexpected(CaseWorkflowOutboxError::invalid("expected_revision"));
    return {};
}

}  // namespace

// Indexes without a range check, so the value must be one of the named enumerators.
std::string_view to_text(CaseWorkflowEventKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view to_text(CaseWorkflowEventState state) { return kStates[static_cast<std::size_t>(state)]; }
std::string_view to_text(CaseWorkflowErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }
std::optional<CaseWorkflowEventKind> parse_case_workflow_event_kind(std::string_view text) {
    return parse_in<CaseWorkflowEventKind>(kKinds, text);
}
std::optional<CaseWorkflowEventState> parse_case_workflow_event_state(std::string_view text) {
    return parse_in<CaseWorkflowEventState>(kStates, text);
}
std::optional<CaseWorkflowErrorCode> parse_case_workflow_error_code(std::string_view text) {
    return parse_in<CaseWorkflowErrorCode>(kCodes, text);
}

std::string CaseWorkflowOutboxError::text() const {
    switch (kind) {
        case Kind::invalid_input: return "案件工作流事件输入无效: " + detail;
        // The conflicting values are left out of the text; only the kind of failure is told.
        case Kind::idempotency_conflict: return "案件工作流幂等键对应的事实不一致";
        case Kind::claim_lost: return "案件工作流事件 claim 已失效";
        case Kind::corrupt: return "案件工作流持久数据损坏: " + detail;
        case Kind::database: return db.text();
    }
    return {};
}

// Unlike the prefixed form, this asks for no letter or digit: a text of dashes alone fits the
// alphabet.
bool is_durable_token(std::string_view v) {
    if (!is_durable_text(v)) return false;
    for (char c : v)
        if (!token_char(c)) return false;
    return unchanged_by_redaction(v);
}

// The part after the prefix must be non-empty and hold a letter or digit: "workflow-event:a-1"
// fits, while "workflow-event:" and "workflow-event:--" do not. The redaction check covers the
// whole value, prefix included.
bool is_prefixed_durable_token(std::string_view v, std::string_view prefix) {
    if (!is_durable_text(v) || !v.starts_with(prefix)) return false;
    const auto rest = v.substr(prefix.size());
    if (rest.empty()) return false;
    bool any_alnum = false;
    for (char c : rest) {
        if (!token_char(c)) return false;
        any_alnum = any_alnum || alnum(c);
    }
    return any_alnum && unchanged_by_redaction(v);
}

bool is_outbox_worker_id(std::string_view v) {
    // The limit of 128 bytes includes the prefix and is tighter than the 512 that hold for other
    // tokens.
    return v.size() <= 128 && is_prefixed_durable_token(v, kOutboxWorkerIdPrefix);
}

// The one format for all times written here. valid_timestamp compares against it and
// schedule_outbox_retry orders times by their text, so changing it would make rows already stored
// decode as corrupt.
std::string outbox_timestamp(core::SystemTime t) { return core::format_rfc3339(t, core::Rfc3339Digits::Millis, true); }

// Doubles from 15 seconds: attempts 1, 2 and 3 wait 15, 30 and 60, attempt 7 waits 960, and
// attempt 8 would give 1920 but is cut to 1800. Limiting the exponent keeps the shift in range for
// very large counts, and counts below 1 are treated as 1.
std::chrono::seconds outbox_retry_delay(int64_t attempt_count) {
    const int64_t k = std::min<int64_t>(std::max<int64_t>(attempt_count, 1), 8);
    return std::chrono::seconds(std::min<int64_t>(15LL << (k - 1), 1800));
}

// Checks the row as strictly as the enqueue checks its input, and beyond that the timestamps and
// how the state fits the claim and retry columns. A missing or unreadable column is a database
// error; a readable value that breaks a rule is corrupt.
OutboxResult<CaseWorkflowEvent> decode_case_workflow_event(const db::Statement& row) {
    auto col = [&](std::string_view name) -> OutboxResult<int> {
        auto i = row.column_index(name);
        if (!i) return std::unexpected(db_error(db::DbError::other("missing column " + std::string(name))));
        return *i;
    };
    auto text = [&](std::string_view name) -> OutboxResult<std::string> {
        const int i = QM_TRY(col(name));
        return QM_TRY_MAP(row.get<std::string>(i), db_error);
    };
    auto opt = [&](std::string_view name) -> OutboxResult<std::optional<std::string>> {
        const int i = QM_TRY(col(name));
        return QM_TRY_MAP(row.get<std::optional<std::string>>(i), db_error);
    };
    auto integer = [&](std::string_view name) -> OutboxResult<int64_t> {
        const int i = QM_TRY(col(name));
        return QM_TRY_MAP(row.get<int64_t>(i), db_error);
    };

    CaseWorkflowEvent e;
    // The kind is parsed first because the check of subject_ref below depends on it.
    const std::string kind = QM_TRY(text("event_kind"));
    const auto parsed_kind = parse_case_workflow_event_kind(kind);
    if (!parsed_kind) return std::unexpected(CaseWorkflowOutboxError::corrupt("unknown event kind"));
    e.event_kind = *parsed_kind;
    e.id = QM_TRY(text("id"));
    e.data_space_id = QM_TRY(text("data_space_id"));
    e.case_file_id = QM_TRY(text("case_file_id"));
    e.subject_ref = QM_TRY(text("subject_ref"));
    e.input_revision = QM_TRY(text("input_revision"));
    e.input_sha256 = QM_TRY(opt("input_sha256"));
    e.idempotency_key = QM_TRY(text("idempotency_key"));
    e.correlation_id = QM_TRY(text("correlation_id"));
    e.causation_id = QM_TRY(opt("causation_id"));
    const std::string state = QM_TRY(text("state"));
    e.claimed_by = QM_TRY(opt("claimed_by"));
    e.lease_expires_at = QM_TRY(opt("lease_expires_at"));
    e.attempt_count = QM_TRY(integer("attempt_count"));
    e.next_attempt_at = QM_TRY(opt("next_attempt_at"));
    const auto error_code = QM_TRY(opt("last_error_code"));
    e.revision = QM_TRY(integer("revision"));
    e.created_at = QM_TRY(text("created_at"));
    e.updated_at = QM_TRY(text("updated_at"));

    const bool opaque_ok =
        is_durable_token(e.id) && is_durable_token(e.data_space_id) && is_durable_token(e.case_file_id) &&
        is_prefixed_durable_token(e.subject_ref, subject_prefix(e.event_kind)) && valid_input_revision(e.input_revision) &&
        is_prefixed_durable_token(e.idempotency_key, "workflow-event:") &&
        is_prefixed_durable_token(e.correlation_id, "workflow-correlation:") &&
        (!e.causation_id || is_prefixed_durable_token(*e.causation_id, "workflow-causation:")) &&
        (!e.claimed_by || is_outbox_worker_id(*e.claimed_by)) && (!e.input_sha256 || is_sha256_hex(*e.input_sha256));
    if (!opaque_ok) return std::unexpected(CaseWorkflowOutboxError::corrupt("invalid durable opaque field"));

    const bool times_ok = valid_timestamp(e.created_at) && valid_timestamp(e.updated_at) &&
                          (!e.lease_expires_at || valid_timestamp(*e.lease_expires_at)) &&
                          (!e.next_attempt_at || valid_timestamp(*e.next_attempt_at));
    if (!times_ok) return std::unexpected(CaseWorkflowOutboxError::corrupt("invalid durable timestamp"));

    const auto parsed_state = parse_case_workflow_event_state(state);
    // An unknown state text takes the same error as a known state with the wrong columns.
    bool tuple_ok = parsed_state.has_value();
    if (tuple_ok) {
        e.state = *parsed_state;
        const bool c = e.claimed_by.has_value(), l = e.lease_expires_at.has_value(),
                   n = e.next_attempt_at.has_value(), x = error_code.has_value();
        // A claimed row needs worker and lease, a failed row needs retry time and error code, and
        // the other two states have none of the four. The set clauses of claim, complete and retry
        // write exactly these combinations, so a new state or column has to be changed in both
        // places.
        switch (e.state) {
            case CaseWorkflowEventState::pending:
            case CaseWorkflowEventState::dispatched: tuple_ok = !c && !l && !n && !x; break;
            case CaseWorkflowEventState::claimed: tuple_ok = c && l && !n && !x; break;
            case CaseWorkflowEventState::failed: tuple_ok = !c && !l && n && x; break;
        }
    }
    if (!tuple_ok) return std::unexpected(CaseWorkflowOutboxError::corrupt("invalid durable state tuple"));

    if (error_code) {
        e.last_error_code = parse_case_workflow_error_code(*error_code);
        if (!e.last_error_code) return std::unexpected(CaseWorkflowOutboxError::corrupt("unknown workflow error code"));
    }
    return e;
}

// Runs on the caller's connection and neither begins nor commits, so inside a transaction the
// event stands or falls with the caller's other writes. Repeating a call with the same facts
// returns the row already stored, whatever state it has reached by then.
OutboxResult<CaseWorkflowEvent> enqueue_case_workflow_event(db::Connection& txn, const NewCaseWorkflowEvent& in,
                                                            const core::Clock& clock) {
    using E = CaseWorkflowOutboxError;
    if (!is_durable_token(in.data_space_id)) return std::unexpected(E::invalid("data_space_id"));
    if (!is_durable_token(in.case_file_id)) return std::unexpected(E::invalid("case_file_id"));
    if (!is_prefixed_durable_token(in.subject_ref, subject_prefix(in.event_kind)))
        return std::unexpected(E::invalid("subject_ref"));
    if (!valid_input_revision(in.input_revision)) return std::unexpected(E::invalid("input_revision"));
    if (!is_prefixed_durable_token(in.idempotency_key, "workflow-event:"))
        return std::unexpected(E::invalid("idempotency_key"));
    if (!is_prefixed_durable_token(in.correlation_id, "workflow-correlation:"))
        return std::unexpected(E::invalid("correlation_id"));
    if (in.causation_id && !is_prefixed_durable_token(*in.causation_id, "workflow-causation:"))
        return std::unexpected(E::invalid("causation_id"));
    if (in.input_sha256 && !is_sha256_hex(*in.input_sha256)) return std::unexpected(E::invalid("input_sha256"));

    // Used only if the row is new. When the idempotency key already exists in the data space, this
    // id is dropped and the caller gets the stored one.
    const std::string id = core::new_uuid_v4();
    const std::string now = outbox_timestamp(clock.now());
    // The conflict clause covers just the pair of data space and key; a breach of another
    // constraint still comes back as a database error.
    QM_TRY_MAP(txn.execute("INSERT INTO case_workflow_outbox (id, data_space_id, case_file_id, event_kind, subject_ref, "
                           "input_revision, input_sha256, idempotency_key, correlation_id, causation_id, state, "
                           "attempt_count, revision, created_at, updated_at) VALUES "
                           "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, 0, ?, ?) "
                           "ON CONFLICT (data_space_id, idempotency_key) DO NOTHING",
                           id, in.data_space_id, in.case_file_id, to_text(in.event_kind), in.subject_ref,
                           in.input_revision, in.input_sha256, in.idempotency_key, in.correlation_id,
                           in.causation_id, now, now),
               db_error);

    // Reads back by key and not by the new id, because that finds the row whether this call or an
    // earlier one inserted it.
    auto stored = QM_TRY(run_returning(
        txn, "SELECT " + std::string(kColumns) + " FROM case_workflow_outbox WHERE data_space_id = ? AND idempotency_key = ?",
        [&](db::Statement& s) -> db::DbResult<void> {
            QM_TRY(s.bind(1, in.data_space_id));
            return s.bind(2, in.idempotency_key);
        }));
    if (!stored) return std::unexpected(db_error(db::DbError::row_not_found()));
    const CaseWorkflowEvent& e = *stored;
    // Compares what the caller supplies and leaves out id, state and times, which may rightly
    // differ. Correlation and causation ids count as well, so a repeated call must reuse them: the
    // same key with a fresh correlation id is a conflict.
    const bool same = e.data_space_id == in.data_space_id && e.case_file_id == in.case_file_id &&
                      e.event_kind == in.event_kind && e.subject_ref == in.subject_ref &&
                      e.input_revision == in.input_revision && e.input_sha256 == in.input_sha256 &&
                      e.idempotency_key == in.idempotency_key && e.correlation_id == in.correlation_id &&
                      e.causation_id == in.causation_id;
    if (!same) return std::unexpected(E{E::Kind::idempotency_conflict, {}, {}});
    return std::move(*stored);
}

// Returns an empty optional when nothing is due. A pending row has no retry time and is ranked by
// its creation: one created at 10:00 goes before a failed one whose retry fell due at 10:05. A
// claimed row whose lease has run out goes before both.
OutboxResult<std::optional<CaseWorkflowEvent>> claim_next_due_outbox_event(db::Pool& pool,
                                                                           std::string_view data_space_id,
                                                                           std::string_view worker_id,
                                                                           std::chrono::milliseconds lease_ttl,
                                                                           const core::Clock& clock) {
    QM_TRY(check_common(data_space_id, std::nullopt, worker_id));
    const auto ttl = lease_seconds(lease_ttl);
    if (!ttl) return std::unexpected(CaseWorkflowOutboxError::invalid("lease_ttl"));
    // Run-out leases first, then the oldest due time, then age and id.
    const std::string pick = "SELECT id FROM case_workflow_outbox WHERE data_space_id = ?3 AND " + std::string(kDue) +
                             " ORDER BY CASE state WHEN 'claimed' THEN 0 ELSE 1 END, "
                             "julianday(COALESCE(next_attempt_at, created_at)), julianday(created_at), id LIMIT 1";
    return claim_where(pool, pick, data_space_id, std::nullopt, worker_id, *ttl, clock);
}

OutboxResult<std::optional<CaseWorkflowEvent>> claim_outbox_event(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view event_id,
                                                                  std::string_view worker_id,
                                                                  std::chrono::milliseconds lease_ttl,
                                                                  const core::Clock& clock) {
    QM_TRY(check_common(data_space_id, event_id, worker_id));
    const auto ttl = lease_seconds(lease_ttl);
    if (!ttl) return std::unexpected(CaseWorkflowOutboxError::invalid("lease_ttl"));
    // The pick just hands back the given id, and the conditions around it decide. An event that is
    // unknown, in another data space, not yet due or already dispatched gives an empty optional
    // and not an error.
    return claim_where(pool, "SELECT ?2", data_space_id, event_id, worker_id, *ttl, clock);
}

// The new lease counts from now and not from the old expiry. A lease that has already run out
// cannot be renewed, even if no other worker has taken the event. The returned revision replaces
// the one passed in; using the old one again gives claim_lost.
OutboxResult<CaseWorkflowEvent> renew_outbox_lease(db::Pool& pool, std::string_view data_space_id,
                                                   std::string_view event_id, std::string_view worker_id,
                                                   int64_t expected_revision, std::chrono::milliseconds lease_ttl,
                                                   const core::Clock& clock) {
    QM_TRY(check_guarded(data_space_id, event_id, worker_id, expected_revision));
    const auto ttl = lease_seconds(lease_ttl);
    if (!ttl) return std::unexpected(CaseWorkflowOutboxError::invalid("lease_ttl"));
    const auto now_t = clock.now();
    const std::string lease = outbox_timestamp(now_t + *ttl);
    return guarded_update(pool, "lease_expires_at = ?6", data_space_id, event_id, worker_id, expected_revision,
                          outbox_timestamp(now_t), [&](db::Statement& s) { return s.bind(6, lease); });
}

// Dispatched is final for the claims here, since the due condition does not include that state.
OutboxResult<CaseWorkflowEvent> complete_outbox_event(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view event_id, std::string_view worker_id,
                                                      int64_t expected_revision, const core::Clock& clock) {
    QM_TRY(check_guarded(data_space_id, event_id, worker_id, expected_revision));
    return guarded_update(pool,
                          "state = 'dispatched', claimed_by = NULL, lease_expires_at = NULL, next_attempt_at = NULL, "
                          "last_error_code = NULL",
                          data_space_id, event_id, worker_id, expected_revision, outbox_timestamp(clock.now()),
                          [](db::Statement&) -> db::DbResult<void> { return {}; });
}

OutboxResult<CaseWorkflowEvent> schedule_outbox_retry(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view event_id, std::string_view worker_id,
                                                      int64_t expected_revision, core::SystemTime next_attempt_at,
                                                      CaseWorkflowErrorCode error_code, const core::Clock& clock) {
    QM_TRY(check_guarded(data_space_id, event_id, worker_id, expected_revision));
    const std::string now = outbox_timestamp(clock.now());
    const std::string next = outbox_timestamp(next_attempt_at);
    // Comparing text orders the times correctly because both have the same format. The comparison
    // comes after formatting, so a retry less than a millisecond ahead can come out equal to now
    // and is refused.
    if (next <= now) return std::unexpected(CaseWorkflowOutboxError::invalid("next_attempt_at"));
    return guarded_update(pool,
                          "state = 'failed', claimed_by = NULL, lease_expires_at = NULL, next_attempt_at = ?6, "
                          "last_error_code = ?7",
                          data_space_id, event_id, worker_id, expected_revision, now,
                          [&](db::Statement& s) -> db::DbResult<void> {
                              QM_TRY(s.bind(6, next));
                              return s.bind(7, to_text(error_code));
                          });
}

// Works across all data spaces. The retry time becomes now, which the due condition already
// accepts, and rows already due keep their place in the queue. The attempt count stays, so another
// failure goes on with the longer delays.
OutboxResult<int64_t> bring_forward_failed_analysis_handoffs(db::Pool& pool, const core::Clock& clock) {
    const std::string now = outbox_timestamp(clock.now());
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    // A failed row carries no claim, so no worker's guard is bypassed; the
    // revision still moves, as with every write after the enqueue.
    auto changed = QM_TRY_MAP(conn.get().execute("UPDATE case_workflow_outbox SET next_attempt_at = ?1, revision = "
                                                 "revision + 1, updated_at = ?1 WHERE state = 'failed' AND event_kind = "
                                                 "'initial_analysis_requested' AND next_attempt_at IS NOT NULL AND "
                                                 "julianday(next_attempt_at) > julianday(?1)",
                                                 now),
                              db_error);
    return static_cast<int64_t>(changed);
}

// The fresh uuid makes each worker a different owner: one made after a restart cannot continue its
// predecessor's claims and has to wait until their leases run out. The worker keeps a pointer to
// the pool, so the pool must outlive it. The dispatch callback is not set here.
CaseWorkflowOutboxWorker make_case_import_outbox_worker(db::Pool& pool) {
    CaseWorkflowOutboxWorker w;
    w.pool = &pool;
    w.worker_id.assign(kOutboxWorkerIdPrefix);
    w.worker_id.append("case-import:");
    w.worker_id.append(core::new_uuid_v4());
    return w;
}

// The error comes last because its text may contain spaces and would otherwise run into the fields
// after it.
std::string OutboxRunFailure::diagnostic_line() const {
    return "[case-import] operation=" + operation + " status=failed reason_code=persistence_failed error=" + error;
}

// Takes an event as returned by a claim made under this worker's id. With one heartbeat the
// revisions run like this: enqueued 0, claimed 1, renewed here 2, heartbeat 3, completed 4.
std::expected<void, OutboxRunFailure> run_claimed_outbox_event(const CaseWorkflowOutboxWorker& worker,
                                                               const CaseWorkflowEvent& event) {
    auto failure = [](std::string op, const CaseWorkflowOutboxError& e) {
        return std::unexpected(OutboxRunFailure{std::move(op), e.text()});
    };
    const core::Clock& clock = *worker.clock;
    // Confirms that the claim still holds before any work starts and gives the dispatch a full
    // lease. If it fails, the dispatch does not run.
    auto renewed = renew_outbox_lease(*worker.pool, event.data_space_id, event.id, worker.worker_id, event.revision,
                                      worker.lease_ttl, clock);
    if (!renewed) return failure("outbox_renew_before_dispatch", renewed.error());

    // The heartbeat raises this with each renewal; the final complete or retry has to use the
    // latest value or the guard rejects it.
    std::atomic<int64_t> current_revision{renewed->revision};
    std::atomic<bool> lease_lost{false};
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // The lease was just renewed: the first beat falls one period after the
    // dispatch began.
    std::thread heartbeat([&] {
        std::unique_lock lock(mu);
        // wait_for returns false when the period passes without a stop, which means a renewal is
        // due, and true once stop is set. The period must be shorter than the lease, or the lease
        // runs out between two beats.
        while (!cv.wait_for(lock, worker.heartbeat_period, [&] { return stop; })) {
            // The lock is released during the database call so that the dispatching thread can set
            // stop without waiting for it.
            lock.unlock();
            auto beat = renew_outbox_lease(*worker.pool, event.data_space_id, event.id, worker.worker_id,
                                           current_revision.load(), worker.lease_ttl, clock);
            lock.lock();
            // Any failed renewal counts as a lost lease, a database error included. The heartbeat
            // ends here, but the running dispatch is not interrupted; the loss is acted on once it
            // returns.
            if (!beat) {
                lease_lost = true;
                return;
            }
            current_revision = beat->revision;
        }
    });

    // Starts out as an error, so a worker without a dispatch callback goes the same way as a
    // failed dispatch and the event is scheduled for a retry.
    std::expected<void, std::string> dispatched = std::unexpected(std::string("no dispatch configured"));
    // An exception must not leave the function here: destroying the heartbeat thread while it is
    // still joinable would end the process.
    try {
        if (worker.dispatch) dispatched = worker.dispatch(event);
    } catch (const std::exception& e) {
        dispatched = std::unexpected(std::string(e.what()));
    }
    {
        // Set under the mutex, so the heartbeat cannot check the flag, miss the change and then
        // sleep through the notification for a whole period.
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
    // Must come before the revision is read. A renewal still under way may raise it from 2 to 3,
    // and completing with 2 would then fail as claim_lost.
    heartbeat.join();

    // The result is dropped even if the dispatch succeeded, because the row may belong to another
    // worker by now. The event stays claimed until its lease runs out and is then dispatched
    // again, so the dispatch has to cope with a repeat.
    if (lease_lost) return std::unexpected(OutboxRunFailure{"outbox_dispatch_lease_lost", "lease heartbeat lost ownership"});
    if (dispatched) {
        auto done = complete_outbox_event(*worker.pool, event.data_space_id, event.id, worker.worker_id,
                                          current_revision.load(), clock);
        if (!done) return failure("outbox_complete", done.error());
        return {};
    }
    // The code follows from the event kind alone. The dispatch's own error text is not stored with
    // the row.
    const auto code = event.event_kind == CaseWorkflowEventKind::material_inventory_scan_requested
                          ? CaseWorkflowErrorCode::inventory_seal_failed
                          : CaseWorkflowErrorCode::analysis_handoff_failed;
    // The claim has already raised attempt_count, so a first failure arrives with 1 and waits 15
    // seconds. Renewals do not change the count.
    auto retry = schedule_outbox_retry(*worker.pool, event.data_space_id, event.id, worker.worker_id,
                                       current_revision.load(), clock.now() + outbox_retry_delay(event.attempt_count),
                                       code, clock);
    if (!retry) return failure("outbox_retry", retry.error());
    // A failed dispatch whose retry was recorded counts as success here; the error result is kept
    // for failures to keep the outbox row itself up to date.
    return {};
}

std::expected<void, OutboxRunFailure> claim_and_dispatch_outbox_event(const CaseWorkflowOutboxWorker& worker,
                                                                      std::string_view data_space_id,
                                                                      std::string_view event_id) {
    auto claimed = claim_outbox_event(*worker.pool, data_space_id, event_id, worker.worker_id, worker.lease_ttl,
                                      *worker.clock);
    if (!claimed) return std::unexpected(OutboxRunFailure{"outbox_claim_specific", claimed.error().text()});
    // Nothing to claim is no error: the event may be held by another worker, not yet due or
    // already dispatched.
    if (!*claimed) return {};
    return run_claimed_outbox_event(worker, **claimed);
}

}  // namespace qm::analysis_jobs
