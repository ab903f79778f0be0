// The road of one connector tool call of an agent run, from the host tool's
// `call` to the result the model reads: the run binding, the legal-data
// call memory (repeat suppression, case-library correction), the credential
// of each attempt and the rotation to another key, the legal-data credit
// budget and the lawyer's confirmation, the execution pipeline with its
// ledger entries (authorized → running → terminal), at most three attempts,
// and the shaping of the outcome into what the model reads.
//
// Connectors join the road as families: a family names its connector, the
// registry that holds its manifest, its adapter (the one step that talks to
// the outside service) and how its outcome becomes the model's result. The
// legal-data family is built in; the company-data, web-research and
// remote-browser families are added where the program is composed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "law/citation_receipts/citation_receipts.h"
#include "models/connector_calls/input_validation.h"
#include "models/connector_calls/ledger.h"
#include "models/connectors/adapter_outcome.h"
#include "models/connectors/call_guards.h"
#include "models/connectors/frozen_view.h"
#include "models/connectors/manifest.h"
#include "models/connectors/registry.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "foundation/settings/v5_settings.h"
#include "law/yuandian/yuandian.h"

namespace qm::connector_road {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// ---------------------------------------------------------------------------
// The run

// The run a connector tool was built for.
struct RunBinding {
    std::string run_id, turn_id, session_id, principal_id;
    connector_calls::InvocationScope scope;
    // The lawyer's confirmations of charged legal-data calls; absent: never asked.
    std::shared_ptr<yuandian::YuandianPendingApprovals> approvals;
    // The workbench operation driving the run bound a lead research action
    // (start or continue); only such a run may ask the enterprise questions.
    bool lead_action_bound = false;
};

// What every connector tool of one run shares, behind one lock.
struct RunState {
    std::mutex mu;
    // Legal-data calls that went unanswered, and how many distinct ones count.
    std::set<std::string> unanswered_keys;
    std::uint64_t unanswered_count = 0;
    // Legal-data key slots found to lack VIP for citation checks.
    std::set<std::string> vip_lacking_slots;
    // Company-data key slots found unauthorized, servers found not enabled.
    std::set<std::string> qcc_unauthorized_slots;
    std::set<std::string> qcc_servers_not_enabled;
    // The last case-library answer the shaping read, with the text it was
    // read from (or written as), so the type-correction step that follows
    // does not parse the same text again.
    std::string shaped_text;
    std::optional<Json> shaped_value;
    // The run's citation registry (the caller's shared handle).
    std::shared_ptr<citation_receipts::CitationReceiptRegistry> citations =
        std::make_shared<citation_receipts::CitationReceiptRegistry>();
};

// ---------------------------------------------------------------------------
// Credentials

// The credential an attempt uses: the handle and revision bound into the
// grant, and for a key slot its ordinal (kept for the rotation).
struct CallCredential {
    std::string provider_id;  // "connector.yuandian", "connector.qcc", ...
    std::string handle;       // lower-case hyphenated UUID
    std::int64_t revision = 0;
    std::optional<std::int64_t> slot_ordinal;  // key slots only
};

// Slot handle text → true when it failed as unauthorized, false when its
// credits ran out (one call's attempts).
using TriedSlots = std::map<std::string, bool>;

// ---------------------------------------------------------------------------
// The pipeline

// What the adapter's execute step receives.
struct AdapterCall {
    connectors::InvocationBinding binding;
    const connectors::ConnectorTool* tool = nullptr;
    Json arguments;
    bool derived_write = false;
    // The call's one-shot lease on its key (absent for a tool without a
    // credential) and the binding to present when consuming it.
    credentials::SecretLease* lease = nullptr;
    std::optional<credentials::SecretLeaseBinding> lease_binding;
    const core::CancelToken* cancel = nullptr;
    // The call holds a credit reservation; a call without one may only be
    // answered locally.
    bool reserved = false;
    // The call's managed-local-write target: absent for connectors that
    // write none, true where the execution grants one.
    std::optional<bool> managed_local_write;
};

// The one step of a connector that talks to the outside service.
class ConnectorAdapter {
public:
    virtual ~ConnectorAdapter() = default;
    // The preparation step, before any credit is reserved; a code refuses.
    virtual std::expected<void, std::string> prepare(const connectors::ConnectorTool& tool, const Json& arguments) {
        (void)tool;
        (void)arguments;
        return {};
    }
    // The envelope of the call (or an outcome it cannot tell); an error text
    // makes the invocation's outcome unknown.
    virtual std::expected<connectors::ConnectorAnswer, std::string> execute(AdapterCall& call) = 0;
};

// The execution result of a built-in adapter's outcome for the invocation:
// succeeded with its data reference, failed with its code (the code is also
// the error text: a provider's own text never reaches the ledger), or the
// execution error's code.
std::expected<connector_calls::ConnectorExecutionResult, std::string> execution_result_of(
    const connectors::InvocationBinding& binding, const connectors::AdapterOutcome& outcome);

// What the host gives the road: the ledger, the credentials, the settings.
struct RoadServices {
    connector_calls::TrustedHost* host = nullptr;
    std::optional<db::V5Database> database;
    const credentials::CredentialBroker* broker = nullptr;
    const core::Clock* clock = &core::system_clock_instance();
    // The settings as this call sees them; none when they cannot be read.
    std::function<std::optional<settings::V5Settings>()> settings;
    // Sends an event to the front end; absent without a window.
    std::function<std::expected<void, std::string>(std::string_view event, const Json& payload)> emit;
};

struct PipelineInput {
    const connectors::ConnectorRegistry* registry = nullptr;
    ConnectorAdapter* adapter = nullptr;
    connectors::ExecutionGrant grant;
    connectors::InvocationBinding binding;
    Json arguments;
    std::optional<connector_calls::CreditReservationRequest> credit;
    std::optional<CallCredential> credential;
    core::SteadyTime lease_deadline{};
    const core::CancelToken* cancel = nullptr;
    // The family will answer from its local store: a metered tool runs
    // without a reservation (and is settled at no cost).
    bool local_answer = false;
    // The size limits of the argument check (the family's).
    connector_calls::InputLimits input_limits;
};

struct PipelineOutcome {
    enum class Kind : std::uint8_t { executed, authorization_required, duplicate, state_unknown, refused };
    Kind kind = Kind::refused;
    std::optional<connector_calls::TerminalRecord> record;  // executed
    std::string refusal;                                    // refused: the code
    std::string refusal_message;                            // the input check's message
    bool input_violation = false;                           // refused by the input check
};

// The pipeline's fixed order: registry lookup, grant and audit-id checks,
// input validation, effect and write-target checks, credit applicability,
// authorize, prepare, reserve, secret lease, started, derived write,
// execute, settle and persist. A refusal after authorization is written to
// the ledger as the invocation's failure first.
PipelineOutcome run_connector_pipeline(const RoadServices& services, PipelineInput& input);

// The grant of one attempt: a fresh id, connector version "1.0.0", the
// tool's version and effects, revisions 1, the credential binding, the
// budget revision 1 with a credit request, expiry 300 s after now.
connectors::ExecutionGrant make_execution_grant(const RunBinding& run, const connectors::ConnectorTool& tool,
                                                std::string_view connector_id,
                                                const std::optional<CallCredential>& credential, bool has_credit,
                                                const core::Clock& clock);

// ---------------------------------------------------------------------------
// Tools and families

// A connector tool as the road sees it.
struct ConnectorToolSpec {
    std::string connector_id;
    std::string tool_name;
    std::string description;
    Json input_schema;
    connectors::ToolEffects effects = 0;
    // Set on the legal-data tools of a workbench run.
    bool case_library = false;
};

struct AttemptContext;

// The end of an attempt: the model's result, or the signal to retry with
// another key slot.
struct RetryWithAnotherKey {
    std::string slot_handle;
    bool unauthorized = false;
};
using AttemptResult = std::variant<ToolResult<ToolOutput>, RetryWithAnotherKey>;

class ConnectorFamily {
public:
    virtual ~ConnectorFamily() = default;
    virtual std::string_view connector_id() const = 0;
    // The registry that holds the connector's manifest.
    virtual const connectors::ConnectorRegistry& registry() const = 0;
    // The key-slot or credential provider ("connector.yuandian"), none without one.
    virtual std::optional<std::string> credential_provider() const = 0;
    // Before the invocation: the credit request, or a result that ends the
    // attempt (a notice, a planning failure). Default: no credit.
    virtual std::expected<std::optional<connector_calls::CreditReservationRequest>, ToolResult<ToolOutput>>
    credit_step(AttemptContext& attempt) {
        (void)attempt;
        return std::optional<connector_calls::CreditReservationRequest>();
    }
    virtual ConnectorAdapter& adapter(AttemptContext& attempt) = 0;
    // The size limits of the argument check. Default: the common ones.
    virtual connector_calls::InputLimits input_limits() const { return {}; }
    // The pipeline's outcome as the model's result (or a retry).
    virtual AttemptResult shape_outcome(AttemptContext& attempt, PipelineOutcome& outcome) = 0;
    // A credential failure of kind 9 (every key used up today): the family's
    // own notice, or none for the plain failure text.
    virtual std::optional<ToolResult<ToolOutput>> keys_exhausted(AttemptContext& attempt) {
        (void)attempt;
        return std::nullopt;
    }
};

// The families of a run, by connector id.
using ConnectorFamilies = std::map<std::string, std::shared_ptr<ConnectorFamily>, std::less<>>;

// One call's attempt as the family steps see it.
struct AttemptContext {
    const ConnectorToolSpec& tool;
    Json arguments;
    const RunBinding& run;
    RunState& state;
    const RoadServices& services;
    const host_tools::ToolCallContext& call;
    std::optional<CallCredential> credential;
    std::string invocation_id;
    // Set by the credit step when the call is answered locally.
    bool local_answer = false;
};

// The road's entry (with the legal-data pre-checks and up to three attempts).
ToolResult<ToolOutput> run_connector_tool_call(const ConnectorToolSpec& tool, const Json& arguments,
                                               const std::optional<RunBinding>& run, RunState& state,
                                               const ConnectorFamilies& families, const RoadServices& services,
                                               const host_tools::ToolCallContext& call);
// One attempt.
AttemptResult execute_connector_attempt(const ConnectorToolSpec& tool, const Json& arguments,
                                        const std::optional<RunBinding>& run, RunState& state,
                                        const ConnectorFamilies& families, const RoadServices& services,
                                        const host_tools::ToolCallContext& call, const TriedSlots& tried);

// The host tool of one connector tool of a run.
class ConnectorHostTool final : public host_tools::HostTool {
public:
    ConnectorHostTool(ConnectorToolSpec spec, std::optional<RunBinding> run, std::shared_ptr<RunState> state,
                      std::shared_ptr<const ConnectorFamilies> families, std::shared_ptr<const RoadServices> services);
    std::string name() const override { return spec_.tool_name; }
    std::string description() const override { return spec_.description; }
    Json input_schema() const override { return spec_.input_schema; }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override;
    // A knowledge-base write changes the lawyer's files.
    bool mutates() const override {
        return connectors::has_effect(spec_.effects, connectors::effect::local_knowledge_write);
    }
    const ConnectorToolSpec& spec() const { return spec_; }

private:
    ConnectorToolSpec spec_;
    std::optional<RunBinding> run_;
    std::shared_ptr<RunState> state_;
    std::shared_ptr<const ConnectorFamilies> families_;
    std::shared_ptr<const RoadServices> services_;
};

// ---------------------------------------------------------------------------
// Credentials (per attempt) and their failure texts

enum class CredentialFailureKind : std::uint8_t {
    metadata_unreadable = 0,
    missing = 1,
    not_verified = 2,
    revoked = 3,
    expired = 4,
    unreadable = 5,
    needs_reconnection = 6,
    content_missing = 7,
    not_unique = 8,
    all_used_today = 9,
};
std::optional<std::string> connector_credential_key(std::string_view connector_id);
std::string credential_failure_text(CredentialFailureKind kind, std::string_view provider_id);
CredentialFailureKind slot_selection_failure_kind(const credentials::NoUsableSlot& none);

struct CredentialResolution {
    std::optional<CallCredential> credential;
    std::optional<ToolResult<ToolOutput>> ends;  // the attempt ends with this
};
CredentialResolution resolve_call_credential(const ConnectorToolSpec& tool, ConnectorFamily& family,
                                             AttemptContext& attempt, const TriedSlots& tried);

// ---------------------------------------------------------------------------
// Small shared pieces

// "内部错误:" and so on are the host tool error's own texts.
inline HostToolError internal(std::string message) { return HostToolError::internal(std::move(message)); }
// A success output of a JSON object, written compact with sorted keys.
ToolOutput json_output(const Json& value, std::uint32_t credits = 0, bool kb_hit = false);

// The month key "YYYY-MM" (UTC) of an instant.
std::string month_key(core::SystemTime now);

}  // namespace qm::connector_road
