// The connector invocation ledger: every connector call an agent run makes
// is recorded before it leaves the machine and after it ends, in
// `connector_invocations` (one row per call and its state), the append-only
// trail `connector_audit_events`, and the credit rows of
// `connector_cost_records` (reservations and settlements, never updated).
//
// The pipeline calls the host in a fixed order: authorize_invocation, then
// reserve_credit for a metered call, then mark_invocation_started, then
// persist_terminal. Each writing operation is one BEGIN IMMEDIATE
// transaction with a compare-and-set on the previous state, so a repeated
// or racing call is refused and leaves nothing behind. The operations block;
// call them from the worker pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/connector_calls/projection.h"
#include "models/connector_calls/terminal_record.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::connector_calls {

// Host failures are plain snake_case codes (static texts).
using HostCode = std::string_view;

// The answer of authorize_invocation when no error occurred.
enum class AuthorizeDecision : std::uint8_t {
    authorized = 0,  // the row and its authorized event were written
    denied = 2,      // the run does not admit the call
    duplicate = 3,   // an invocation with this id exists; do not call again
};

// The legal-data connector, whose settled credits count in the one monthly
// legal-data counter (`yuandian_credits_monthly`).
inline constexpr std::string_view kLegalDataConnectorId = "builtin.yuandian";

struct CreditReservationRequest {
    std::optional<std::uint64_t> available_balance;  // absent when unknown
    std::string reservation_key;  // unique per call; the record id is key + ":reservation"
    std::string run_id;
    std::string owner_ref;
    std::string credential_key;  // "connector.yuandian" for the legal-data connector
    std::string turn_id;
    std::string connector_id;
    std::string tool_id;
    std::string month;  // "YYYY-MM", matched against the first 7 characters of recorded_at
    std::optional<CreditApproval> approval;
    std::uint64_t credit_budget_revision = 0;
    std::uint64_t requested_units = 0;
    // Credits already charged this month. For the legal-data connector the
    // host reads the one monthly counter itself, inside its transaction, and
    // this field is not consulted.
    std::uint64_t month_charged_units = 0;
    std::uint64_t monthly_limit = static_cast<std::uint64_t>(INT64_MAX);
    std::uint8_t metering_kind = 3;  // must be discrete_credit
};

// A derived write of a call (a file under the data folder).
struct DerivedOutputWrite {
    std::uint8_t root_kind = 0;
    std::string relative_path;
    std::string bytes;
};

// The host interface of connector execution.
class TrustedHost {
public:
    virtual ~TrustedHost() = default;
    virtual std::expected<AuthorizeDecision, HostCode> authorize_invocation(const ConnectorAuditEvent& event) = 0;
    virtual std::expected<CreditReservation, HostCode> reserve_credit(const CreditReservationRequest& request) = 0;
    virtual std::expected<void, HostCode> mark_invocation_started(const ConnectorAuditEvent& event) = 0;
    virtual std::expected<void, HostCode> write_derived_output(const DerivedOutputWrite& write) = 0;
    virtual std::expected<void, HostCode> persist_terminal(const TerminalRecord& record) = 0;
    virtual std::expected<void, HostCode> after_terminal_persisted() = 0;
};

// Points a crash test stops the process at; empty in the program.
struct ConnectorHostHooks {
    // Inside persist_terminal's transaction, after every write, before the commit.
    std::function<void()> before_terminal_commit;
};

// The host over the business database.
class ProductionConnectorHost final : public TrustedHost {
public:
    explicit ProductionConnectorHost(db::V5Database database, const core::Clock& clock = core::system_clock_instance(),
                                     ConnectorHostHooks hooks = {});

    // Codes: connector_run_validation_failed, connector_invocation_id_invalid,
    // connector_audit_serialization_failed, connector_audit_storage_failed.
    std::expected<AuthorizeDecision, HostCode> authorize_invocation(const ConnectorAuditEvent& event) override;
    // Codes: invalid_credit_reservation, credit_value_out_of_range,
    // credit_reservation_storage_failed, credit_invocation_not_found,
    // credit_invocation_ambiguous, credit_reservation_duplicate,
    // credit_reservation_corrupt, insufficient_credit_balance,
    // credit_limit_reached, credit_approval_limit_exceeded.
    std::expected<CreditReservation, HostCode> reserve_credit(const CreditReservationRequest& request) override;
    // Codes: connector_audit_serialization_failed, connector_audit_event_mismatch,
    // connector_audit_storage_failed, connector_started_state_conflict.
    std::expected<void, HostCode> mark_invocation_started(const ConnectorAuditEvent& event) override;
    // Always derived_write_not_supported.
    std::expected<void, HostCode> write_derived_output(const DerivedOutputWrite& write) override;
    // Codes: connector_audit_serialization_failed, connector_audit_event_mismatch,
    // connector_terminal_binding_mismatch, connector_credit_outcome_mismatch,
    // connector_terminal_state_conflict, connector_terminal_storage_failed,
    // credit_value_out_of_range.
    std::expected<void, HostCode> persist_terminal(const TerminalRecord& record) override;
    std::expected<void, HostCode> after_terminal_persisted() override { return {}; }

private:
    db::V5Database database_;
    const core::Clock& clock_;
    ConnectorHostHooks hooks_;
};

// The settlement checks made before persist_terminal opens its transaction:
// how the credit outcome must pair with the reservation and the result.
std::expected<void, HostCode> check_credit_outcome(const TerminalRecord& record);

}  // namespace qm::connector_calls
