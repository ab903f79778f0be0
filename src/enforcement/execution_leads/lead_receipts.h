// What the two enterprise questions of lead research answer: the classified
// receipt (identity matches, related enterprises with their value signals,
// findings by enforcement channel) or a coded failure, the JSON form the
// receipt is stored in and read back from, and the small rules shared by the
// research (source references, value bands, name matching).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::execution_leads {

inline constexpr std::string_view kEnterpriseSearch = "enterprise_search";
inline constexpr std::string_view kAggregationSummary = "enterprise_aggregation_summary";

struct GatewayIdentityMatch {
    std::string external_entity_id, display_name, identity_reference;
    std::optional<std::string> credit_code, registered_address;
    bool operator==(const GatewayIdentityMatch&) const = default;
};

struct GatewayCandidate {
    std::string identity_key, display_name, subject_kind;
    std::optional<std::string> external_entity_id;
    std::vector<std::string> value_signals;
    std::string source_reference;
    bool operator==(const GatewayCandidate&) const = default;
};

struct GatewayFinding {
    std::string channel, fact_text, source_reference, identity_match, evidence_strength, executability_risk,
        competition_risk;
    std::optional<std::string> suggested_action, risk_note;
    bool operator==(const GatewayFinding&) const = default;
};

struct ExecutionLeadGatewayReceipt {
    std::string capability, provider_id, observed_at, source_reference;
    std::vector<GatewayIdentityMatch> identity_matches;
    std::vector<GatewayCandidate> candidates;
    std::vector<GatewayFinding> findings;
    bool no_result = false;
    bool operator==(const ExecutionLeadGatewayReceipt&) const = default;
};

struct ExecutionLeadGatewayFailure {
    std::string capability, code, message;
    bool operator==(const ExecutionLeadGatewayFailure&) const = default;
};

using GatewayOutcome = std::variant<ExecutionLeadGatewayReceipt, ExecutionLeadGatewayFailure>;

// Compact JSON, keys in their fixed order; absent optional texts of a match
// are left out, those of candidates and findings written as null.
core::Json identity_match_json(const GatewayIdentityMatch& m);
core::Json receipt_json(const ExecutionLeadGatewayReceipt& r);
// None when a required key is missing or of the wrong type.
std::optional<GatewayIdentityMatch> identity_match_from_json(const core::Json& j);
std::optional<ExecutionLeadGatewayReceipt> receipt_from_json(const core::Json& j);

// "connector:<provider>:<capability>:sha256:<digest of the raw answer>".
std::string connector_source_reference(bool qcc, std::string_view capability, std::string_view answer_text);
bool has_substantive_content(const core::Json& value);
// The one enterprise a local knowledge-base report names, or the message
// why it names none.
std::variant<GatewayIdentityMatch, std::string> parse_local_enterprise_report(std::string_view text,
                                                                              std::string_view source_reference);
std::string value_band_for_signals(const std::vector<std::string>& codes);
// Equal byte for byte once surrounding white space is trimmed.
bool lead_names_match(std::string_view a, std::string_view b);
// The failure code of a connector tool's error.
std::string host_tool_error_code(const host_tools::HostToolError& error);

// What one answer text of a capability means.
GatewayOutcome classify_connector_response(std::string_view capability, std::string_view text,
                                           const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::execution_leads
