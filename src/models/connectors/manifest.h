// Connector manifests: what a connector is (its identity, tools, credentials
// and version), what each tool may do (its effects) and how it is paid for
// (its cost model), with the helpers the built-in connectors are built with.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/coded_error.h"
#include "models/connector_calls/projection.h"
#include "foundation/core/json.h"
#include "foundation/core/semver.h"

namespace qm::connectors {

using base::CodedError;
using core::Json;

// ---------------------------------------------------------------------------
// Identifiers: 1 to 128 bytes of ASCII letters, digits, ".", "-" and "_".

template <typename Tag>
class Identifier {
public:
    // "invalid_identifier" with "invalid <Tag::kName>: <text>".
    static std::expected<Identifier, CodedError> parse(std::string_view text);
    // Empty, so records can be built field by field; only `parse` makes a
    // valid one.
    Identifier() = default;

    const std::string& str() const { return value_; }
    operator std::string_view() const { return value_; }
    auto operator<=>(const Identifier&) const = default;
    bool operator==(const Identifier&) const = default;

private:
    explicit Identifier(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

struct ConnectorIdTag {
    static constexpr std::string_view kName = "ConnectorId";
};
struct ToolIdTag {
    static constexpr std::string_view kName = "ToolId";
};
struct CostEstimatorIdTag {
    static constexpr std::string_view kName = "CostEstimatorId";
};
using ConnectorId = Identifier<ConnectorIdTag>;
using ToolId = Identifier<ToolIdTag>;
using CostEstimatorId = Identifier<CostEstimatorIdTag>;

// True when `text` follows the identifier rule.
bool is_valid_identifier_text(std::string_view text);

std::expected<ConnectorId, CodedError> parse_connector_id(std::string_view text);

// A semantic version with the text it was parsed from.
struct ToolVersion {
    core::SemVer parsed;
    std::string text;
};
// "invalid_semver" with the parser's message.
std::expected<ToolVersion, CodedError> parse_tool_version(std::string_view text);

// ---------------------------------------------------------------------------
// Effects: a 16-bit set whose values are stored in audit rows, so fixed.

using ToolEffects = std::uint16_t;
namespace effect {
inline constexpr ToolEffects read_host_data = 0x0001;
inline constexpr ToolEffects scope_bound_data = 0x0002;
inline constexpr ToolEffects network_egress = 0x0004;
inline constexpr ToolEffects paid_usage = 0x0008;
inline constexpr ToolEffects derived_write = 0x0010;
inline constexpr ToolEffects requires_case_scope = 0x0020;
inline constexpr ToolEffects local_knowledge_write = 0x0040;
// Never declared by a built-in connector, never executed.
inline constexpr ToolEffects refused_0080 = 0x0080;
inline constexpr ToolEffects refused_0100 = 0x0100;
inline constexpr ToolEffects uses_credential = 0x0200;
inline constexpr ToolEffects managed_local_write = 0x0400;
inline constexpr ToolEffects interactive_automation = 0x0800;
}  // namespace effect

inline bool has_effect(ToolEffects set, ToolEffects bit) { return (set & bit) != 0; }

// ---------------------------------------------------------------------------
// Cost models

// The metering kinds and their texts are the invocation ledger's.
using connector_calls::MeteringKind;
using connector_calls::metering_kind_text;

struct CostModel {
    std::optional<std::string> unit;
    std::optional<CostEstimatorId> estimator_id;
    std::optional<std::string> usage_field;
    // Filled only by discrete-credit models; read by nothing yet.
    std::uint8_t credit_setting_a = 0;
    std::uint8_t credit_setting_b = 0;
    MeteringKind metering_kind = MeteringKind::free;
};

struct CredentialRequirement {
    std::string slot_id;
    std::string secret_kind;
    bool required = true;
};

struct ConnectorTool {
    ToolId tool_id;
    std::string display_name;
    std::string description;
    std::optional<CostModel> cost_model;
    Json input_schema;
    Json output_schema;
    ToolVersion version;
    ToolEffects effects = 0;
    bool interactive_automation = false;
    // 1 an ordinary call; 2 only for models with strict tool-call sampling.
    std::uint8_t tool_call_mode = 1;
};

struct ConnectorManifest {
    ConnectorId connector_id;
    std::string display_name;
    std::vector<ConnectorTool> tools;
    std::vector<CredentialRequirement> credential_requirements;
    std::optional<ToolId> health_check_tool;
    ToolVersion version;
};

// ---------------------------------------------------------------------------
// Construction helpers of the built-in connectors. Their ids and versions
// are constants of the program: a bad one throws core::LocatedError with
// "static connector id", "static tool id" and so on, which ends the task
// that builds the manifest, never the program.

struct BuiltinToolDescriptor {
    std::optional<CostModel> cost_model;
    Json input_schema;
    std::string_view tool_id;
    std::string_view display_name;
    std::string_view description;
    ToolEffects effects = 0;
    bool interactive_automation = false;
};

ConnectorManifest build_builtin_connector_manifest(std::string_view connector_id, std::string_view display_name,
                                                   std::vector<ConnectorTool> tools,
                                                   std::vector<CredentialRequirement> credential_requirements,
                                                   std::optional<std::string_view> health_check_tool);
ConnectorTool build_builtin_tool(const BuiltinToolDescriptor& descriptor, Json output_schema);
// With the output shared by the legal-data and enterprise-data tools (and
// every workspace tool): "content", "yuandian_credits_used", "kb_hit".
ConnectorTool build_summary_output_tool(const BuiltinToolDescriptor& descriptor);
// A free tool with that output.
ConnectorTool build_free_summary_tool(std::string_view tool_id, std::string_view display_name,
                                      std::string_view description, ToolEffects effects, Json input_schema);
Json summary_output_schema();

// {"type": "object", "properties": {}, "additionalProperties": false}
Json empty_object_schema();
// Each name a non-empty string, all required in the given order, closed.
Json required_strings_schema(const std::vector<std::string_view>& names);
CostModel free_cost_model();
// "usage_estimate" in "browser_millisecond" under `estimator_id`.
CostModel usage_estimate_cost_model(std::string_view estimator_id);
// Secret kind "api_key", required.
CredentialRequirement credential_requirement(std::string_view slot_id);

}  // namespace qm::connectors
