/*
 * Records each connector call in the database as a chain of states: a row starts as authorized,
 * moves to running, and ends as succeeded, failed or unknown. Every step that writes opens its own
 * transaction, checks what earlier steps stored, writes its rows and commits last, so an early
 * return leaves before the commit. The steps share no memory of a call; they meet only through the
 * invocation id, the run and turn ids, and the reservation key. Credits are held by a reservation
 * row that counts against later reservations for as long as its invocation is open or unknown.
 */
#include "models/connector_calls/ledger.h"

#include <limits>
#include <utility>

#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/db/credits_ledger.h"

namespace qm::connector_calls {

namespace {

// Units are unsigned in memory but are bound as signed 64-bit integers. A larger value would turn
// negative in the cast, so callers compare with this limit before they convert.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The JSON value of an event and the members the ledger needs from it.
struct EventText {
    std::string json;
    std::string event_type;
    std::string occurred_at;
};

// The catch covers the JSON text and the string copies alike, so an exception from any of them
// leaves as one host code instead of passing through an open transaction.
std::expected<EventText, HostCode> serialize_event(const ConnectorAuditEvent& event) {
    try {
        return EventText{audit_detail_text(event), std::string(audit_event_type_text(event.event_type)),
                         event.occurred_at};
    } catch (...) {
        return std::unexpected(HostCode("connector_audit_serialization_failed"));
    }
}

// The invocation id the event's JSON carries at /projection/invocation_id,
// read from the projection itself rather than from a JSON built only for it.
std::expected<std::string, HostCode> event_invocation_id(const ConnectorAuditEvent& event) {
    // The id is handed on unparsed. One that matches no stored row is not refused here but shows
    // up later, when the state update changes no row.
    return event.projection.invocation_id;
}

// Shared by the three writing operations, inside their transaction.
std::expected<void, HostCode> append_audit_event(db::Connection& conn, std::string_view invocation_id,
                                                 const ConnectorAuditEvent& event) {
    // The text is built before the insert, so an event that cannot be serialized returns early and
    // the caller leaves without committing its own state change.
    const EventText text = QM_TRY(serialize_event(event));
    auto done = conn.execute(
        "INSERT INTO connector_audit_events(connector_invocation_id, event_type, schema_version, detail_json, "
        "occurred_at) VALUES(?, ?, 1, ?, ?)",
        invocation_id, text.event_type, text.json, text.occurred_at);
    if (!done) return std::unexpected(HostCode("connector_audit_storage_failed"));
    return {};
}

// Reservation rows share a table with the settlement rows, whose ids end in ":terminal". A key
// "k1" gives "k1:reservation", and persist_terminal must build the same text to find the row
// again.
std::string reservation_record_id(std::string_view key) { return std::string(key) + ":reservation"; }

}  // namespace

// The clock is kept by reference, so it must outlive the host.
ProductionConnectorHost::ProductionConnectorHost(db::V5Database database, const core::Clock& clock,
                                                 ConnectorHostHooks hooks)
    : database_(std::move(database)), clock_(clock), hooks_(std::move(hooks)) {}

std::expected<AuthorizeDecision, HostCode> ProductionConnectorHost::authorize_invocation(
    const ConnectorAuditEvent& event) {
    const ConnectorInvocationProjection& p = event.projection;
    // Not flushed on its own: nothing goes out before the started step, whose
    // flushed commit carries this one to the disk with it.
    auto txn = db::begin_unsynced_transaction(database_);
    if (!txn) return std::unexpected(HostCode("connector_audit_storage_failed"));
    db::Connection& c = txn->conn();

    {
        auto run = c.prepare("SELECT data_space_id, principal_id, session_id, state FROM agent_runs WHERE id = ?");
        if (!run || !run->bind(1, p.run_id)) return std::unexpected(HostCode("connector_run_validation_failed"));
        auto row = run->step();
        if (!row) return std::unexpected(HostCode("connector_run_validation_failed"));
        // A run that does not exist is a refusal, not a failure; only a query that cannot be read
        // gives an error code.
        if (!*row) return AuthorizeDecision::denied;
        auto space = run->get<std::string>(0);
        auto principal = run->get<std::string>(1);
        auto session = run->get<std::string>(2);
        auto state = run->get<std::string>(3);
        if (!space || !principal || !session || !state)
            return std::unexpected(HostCode("connector_run_validation_failed"));
        // The ids in the event are claims, checked here against the stored run: principal, session
        // and data space must all match, and the run must still be running or accepted.
        if (*principal != p.principal_id || *session != p.session_id || *space != scope_data_space_id(p.scope) ||
            (*state != "running" && *state != "accepted"))
            return AuthorizeDecision::denied;
    }

    // The id is parsed only after the run check, so a malformed id on a run that does not admit
    // the call gives denied, not the id error.
    const auto id = core::parse_uuid_canonical(p.invocation_id);
    if (!id) return std::unexpected(HostCode("connector_invocation_id_invalid"));

    {
        auto exists = c.prepare("SELECT EXISTS(SELECT 1 FROM connector_invocations WHERE id = ?)");
        if (!exists || !exists->bind(1, *id) || !exists->step_row())
            return std::unexpected(HostCode("connector_audit_storage_failed"));
        // Looking first lets a repeated id be answered as duplicate rather than surface as a
        // failed insert. The check and the insert share one transaction.
        if (exists->column_int64(0) != 0) return AuthorizeDecision::duplicate;
    }

    const std::string now = core::now_rfc3339(clock_);
    // The projection's task_id is stored as turn_id, and reserve_credit later searches by that
    // column, so its request must carry the same value as turn_id. The invocation id also fills
    // tool_call_id.
    auto inserted = c.execute(
        "INSERT INTO connector_invocations(id, run_id, session_id, turn_id, tool_call_id, connector_id, state, "
        "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 'authorized', ?, ?)",
        *id, p.run_id, p.session_id, p.task_id, *id, p.connector_id, now, now);
    if (!inserted) return std::unexpected(HostCode("connector_audit_storage_failed"));
    QM_TRY(append_audit_event(c, *id, event));
    if (!txn->commit()) return std::unexpected(HostCode("connector_audit_storage_failed"));
    return AuthorizeDecision::authorized;
}

std::expected<CreditReservation, HostCode> ProductionConnectorHost::reserve_credit(
    const CreditReservationRequest& r) {
    // Zero units are refused, so every reservation row holds a positive amount. The month is
    // checked for its length only.
    if (r.metering_kind != static_cast<std::uint8_t>(MeteringKind::discrete_credit) || core::is_blank(r.reservation_key) ||
        core::is_blank(r.run_id) || core::is_blank(r.owner_ref) || core::is_blank(r.credential_key) || core::is_blank(r.turn_id) || r.month.size() != 7 ||
        r.requested_units == 0)
        return std::unexpected(HostCode("invalid_credit_reservation"));
    const std::string record_id = reservation_record_id(r.reservation_key);
    if (r.requested_units > kMaxSigned) return std::unexpected(HostCode("credit_value_out_of_range"));

    constexpr HostCode storage = "credit_reservation_storage_failed";
    // Flushed with the started step, before anything is sent (see authorize).
    auto txn = db::begin_unsynced_transaction(database_);
    if (!txn) return std::unexpected(storage);
    db::Connection& c = txn->conn();

    std::string invocation_id;
    {
        // The request carries no invocation id, so the call is found by run, turn, connector and
        // tool. The tool is not a column of the invocation row, hence the join to the authorized
        // event and the look into its JSON.
        auto find = c.prepare(
            "SELECT invocation.id FROM connector_invocations invocation JOIN connector_audit_events audit "
            "ON audit.connector_invocation_id = invocation.id AND audit.event_type = 'authorized' "
            "WHERE invocation.run_id = ? AND invocation.turn_id = ? AND invocation.connector_id = ? "
            "AND invocation.state = 'authorized' AND json_extract(audit.detail_json, '$.projection.tool_id') = ?");
        if (!find || !find->bind_all(r.run_id, r.turn_id, r.connector_id, r.tool_id)) return std::unexpected(storage);
        int rows = 0;
        // All rows are stepped through because the count matters: only a single match may be
        // charged. With two matches, such as two open calls of one tool in the same turn, the
        // reservation could be tied to the wrong one.
        for (;;) {
            auto more = find->step();
            if (!more) return std::unexpected(storage);
            if (!*more) break;
            if (++rows == 1) invocation_id = find->column_text(0);
        }
        if (rows == 0) return std::unexpected(HostCode("credit_invocation_not_found"));
        if (rows > 1) return std::unexpected(HostCode("credit_invocation_ambiguous"));
    }
    {
        auto exists = c.prepare("SELECT EXISTS(SELECT 1 FROM connector_cost_records WHERE id = ?)");
        if (!exists || !exists->bind(1, record_id) || !exists->step_row()) return std::unexpected(storage);
        if (exists->column_int64(0) != 0) return std::unexpected(HostCode("credit_reservation_duplicate"));
    }
    std::uint64_t pending = 0;
    {
        // Reservations of calls still open, or whose outcome is unknown,
        // keep their credits blocked for their month.
        auto sum = c.prepare(
            "SELECT COALESCE(SUM(cost.reserved_units), 0) FROM connector_cost_records cost "
            "JOIN connector_invocations invocation ON invocation.id = cost.connector_invocation_id "
            "WHERE invocation.connector_id = ? AND invocation.state IN ('authorized', 'running', 'unknown') "
            "AND cost.metering_kind = 'discrete_credit' AND cost.actual_units IS NULL "
            "AND substr(cost.recorded_at, 1, 7) = ?");
        if (!sum || !sum->bind_all(r.connector_id, r.month) || !sum->step_row()) return std::unexpected(storage);
        // Stored units are never negative when written here, so a negative sum means damaged data
        // and must not be cast to unsigned, where it would become a huge number.
        const std::int64_t s = sum->column_int64(0);
        if (s < 0) return std::unexpected(HostCode("credit_reservation_corrupt"));
        pending = static_cast<std::uint64_t>(s);
    }
    std::uint64_t month_charged = r.month_charged_units;
    if (r.connector_id == kLegalDataConnectorId) {
        // The one monthly legal-data counter, read under this transaction's
        // lock so a settlement cannot slip in between.
        auto month = db::read_credits_month(c, r.month);
        if (!month) return std::unexpected(storage);
        // A month without a counter row counts as zero, and so does a negative counter.
        month_charged = *month ? static_cast<std::uint64_t>(std::max<std::int64_t>((*month)->credits_used, 0)) : 0;
    }

    const std::uint64_t total = pending + r.requested_units;
    if (total < pending) return std::unexpected(HostCode("credit_value_out_of_range"));
    // The balance must cover the pending units as well as this request: with 100 available and 80
    // pending, a request for 30 needs 110 and is refused. An unknown balance skips the check.
    if (r.available_balance && *r.available_balance < total)
        return std::unexpected(HostCode("insufficient_credit_balance"));
    const std::uint64_t month_total = total + month_charged;
    // Unsigned addition wraps instead of failing, so a sum smaller than one of its parts reveals
    // the overflow.
    if (month_total < total) return std::unexpected(HostCode("credit_value_out_of_range"));
    if (!r.approval) {
        // Reaching the limit exactly is allowed. With a limit of 500, 400 charged and 60 pending,
        // a request for 40 passes and one for 41 is refused.
        if (month_total > r.monthly_limit) return std::unexpected(HostCode("credit_limit_reached"));
    } else if (r.requested_units > r.approval->approved_units) {
        // An approval replaces the monthly limit check: this call's units alone are compared with
        // the approved amount, without pending or charged credits. The balance check above still
        // applies.
        return std::unexpected(HostCode("credit_approval_limit_exceeded"));
    }

    // The NULL in actual_units marks the row as a reservation; persist_terminal looks for exactly
    // that before it settles.
    auto inserted = c.execute(
        "INSERT INTO connector_cost_records(id, connector_invocation_id, metering_kind, reserved_units, actual_units, "
        "recorded_at) VALUES(?, ?, 'discrete_credit', ?, NULL, ?)",
        record_id, invocation_id, static_cast<std::int64_t>(r.requested_units), core::now_rfc3339(clock_));
    if (!inserted || !txn->commit()) return std::unexpected(storage);

    // The caller hands this back in the terminal record, where the key finds the row and the
    // connector and month decide which counter is charged.
    return CreditReservation{r.reservation_key,
                             r.owner_ref,
                             r.credential_key,
                             r.run_id,
                             r.turn_id,
                             r.connector_id,
                             r.tool_id,
                             r.month,
                             r.approval,
                             r.credit_budget_revision,
                             r.requested_units,
                             MeteringKind::discrete_credit};
}

std::expected<void, HostCode> ProductionConnectorHost::mark_invocation_started(const ConnectorAuditEvent& event) {
    const std::string id = QM_TRY(event_invocation_id(event));
    if (event.event_type != AuditEventType::started) return std::unexpected(HostCode("connector_audit_event_mismatch"));

    // Unlike the two steps before it, this one must be on the disk when it returns, since the call
    // goes out next.
    auto txn = db::begin_immediate_transaction(database_);
    if (!txn) return std::unexpected(HostCode("connector_audit_storage_failed"));
    auto changed = txn->conn().execute(
        "UPDATE connector_invocations SET state = 'running', updated_at = ? WHERE id = ? AND state = 'authorized'",
        core::now_rfc3339(clock_), id);
    if (!changed) return std::unexpected(HostCode("connector_audit_storage_failed"));
    // No changed row means the invocation is missing, already started or already ended. The caller
    // must not send the call then.
    if (*changed != 1) return std::unexpected(HostCode("connector_started_state_conflict"));
    QM_TRY(append_audit_event(txn->conn(), id, event));
    if (!txn->commit()) return std::unexpected(HostCode("connector_audit_storage_failed"));
    return {};
}

std::expected<void, HostCode> ProductionConnectorHost::write_derived_output(const DerivedOutputWrite&) {
    return std::unexpected(HostCode("derived_write_not_supported"));
}

// Settles which combinations are coherent: no reservation goes with no outcome, a reservation
// without a result goes only with outcome 3, and a reservation with a result needs an outcome from
// 0 to 2 that fits its status.
std::expected<void, HostCode> check_credit_outcome(const TerminalRecord& t) {
    if (!t.reservation) {
        if (t.credit_outcome) return std::unexpected(HostCode("connector_terminal_binding_mismatch"));
        return {};
    }
    if (!t.result) {
        if (t.credit_outcome != std::optional<std::uint8_t>(3))
            return std::unexpected(HostCode("connector_terminal_binding_mismatch"));
        return {};
    }
    if (!t.credit_outcome) return std::unexpected(HostCode("connector_terminal_binding_mismatch"));
    const ExecutionStatus status = t.result->status;
    bool paired = false;
    switch (*t.credit_outcome) {
        // Outcome 0 is the charged case, so the result must state its actual units and they must
        // equal the charge: 12 actual with 12 charged passes, while 12 with 10, or no actual
        // units, is a mismatch.
        case 0:
            paired = status == ExecutionStatus::succeeded && t.result->actual_units &&
                     *t.result->actual_units == t.charged_units;
            break;
        case 1: paired = status == ExecutionStatus::partial || status == ExecutionStatus::failed; break;
        case 2: paired = status == ExecutionStatus::cancelled; break;
        // Outcome 3 lands here too, because it is reserved for calls without a result.
        default: paired = false; break;
    }
    if (!paired) return std::unexpected(HostCode("connector_credit_outcome_mismatch"));
    return {};
}

std::expected<void, HostCode> ProductionConnectorHost::persist_terminal(const TerminalRecord& t) {
    const std::string id = QM_TRY(event_invocation_id(t.event));
    const AuditEventType expected = t.result ? AuditEventType::terminal_persisted : AuditEventType::unknown_persisted;
    // The row knows fewer endings than the result does: partial and cancelled are both stored as
    // failed. The exact status is not written to the state column.
    const std::string_view target =
        !t.result ? "unknown" : (t.result->status == ExecutionStatus::succeeded ? "succeeded" : "failed");
    if (t.event.event_type != expected) return std::unexpected(HostCode("connector_audit_event_mismatch"));
    if (t.result) {
        const auto result_id = core::parse_uuid_canonical(t.result->invocation_id);
        // Keeps a result of one call from being settled under the event of another.
        if (!result_id || *result_id != id) return std::unexpected(HostCode("connector_terminal_binding_mismatch"));
    }
    QM_TRY(check_credit_outcome(t));
    // Checked before the transaction opens, so the casts to signed further down cannot change a
    // value.
    if (t.result && ((t.result->reserved_units && *t.result->reserved_units > kMaxSigned) ||
                     (t.result->actual_units && *t.result->actual_units > kMaxSigned)))
        return std::unexpected(HostCode("credit_value_out_of_range"));
    if (t.reservation && t.credit_outcome == std::optional<std::uint8_t>(0) && t.charged_units > kMaxSigned)
        return std::unexpected(HostCode("credit_value_out_of_range"));

    constexpr HostCode storage = "connector_terminal_storage_failed";
    auto txn = db::begin_immediate_transaction(database_);
    if (!txn) return std::unexpected(storage);
    db::Connection& c = txn->conn();

    if (t.reservation) {
        // The reservation must belong to this same invocation. This does not detect a second
        // settlement, as the row stays NULL for good; the state update below does.
        auto open = c.prepare(
            "SELECT EXISTS(SELECT 1 FROM connector_cost_records WHERE id = ? AND connector_invocation_id = ? "
            "AND metering_kind = 'discrete_credit' AND actual_units IS NULL)");
        if (!open || !open->bind_all(reservation_record_id(t.reservation->reservation_key), id) || !open->step_row())
            return std::unexpected(storage);
        if (open->column_int64(0) == 0) return std::unexpected(HostCode("connector_terminal_binding_mismatch"));
    }

    const std::string now = core::now_rfc3339(clock_);
    // Authorized is accepted besides running, so a call that ended before its started step can
    // still be closed. Unknown is not accepted, so that ending is final here and its reservation
    // keeps blocking credits.
    auto changed = c.execute(
        "UPDATE connector_invocations SET state = ?, updated_at = ? WHERE id = ? AND state IN ('authorized', 'running')",
        target, now, id);
    if (!changed) return std::unexpected(storage);
    if (*changed != 1) return std::unexpected(HostCode("connector_terminal_state_conflict"));

    if (t.result) {
        // Absent units stay NULL in the row rather than becoming 0, which would read as a known
        // amount.
        auto units = [](const std::optional<std::uint64_t>& v) {
            return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
        };
        // Written for every call with a result, metered by reservation or not. The reservation row
        // is left as it was, and the settlement stands beside it.
        auto inserted = c.execute(
            "INSERT INTO connector_cost_records(id, connector_invocation_id, metering_kind, reserved_units, "
            "actual_units, recorded_at) VALUES(?, ?, ?, ?, ?, ?)",
            id + ":terminal", id, metering_kind_text(t.result->metering_kind), units(t.result->reserved_units),
            units(t.result->actual_units), now);
        if (!inserted) return std::unexpected(storage);
    }
    // A charged legal-data call counts once, in the one monthly counter the
    // credits guard and the settings read, under the month it reserved in.
    if (t.reservation && t.credit_outcome == std::optional<std::uint8_t>(0) && t.charged_units > 0 &&
        t.reservation->connector_id == kLegalDataConnectorId) {
        // The counter rises in the same transaction that moves the state to succeeded and so
        // releases the reservation. A later reservation therefore sees these credits once, either
        // as pending or as charged.
        if (!db::record_paid_call(c, t.reservation->month, static_cast<std::int64_t>(t.charged_units), now))
            return std::unexpected(storage);
    }
    // The audit helper's storage code is translated to this operation's own; a serialization
    // failure passes through unchanged.
    if (auto appended = append_audit_event(c, id, t.event); !appended) {
        return std::unexpected(appended.error() == "connector_audit_storage_failed" ? storage : appended.error());
    }
    if (hooks_.before_terminal_commit) hooks_.before_terminal_commit();
    if (!txn->commit()) return std::unexpected(storage);
    return {};
}

}  // namespace qm::connector_calls
