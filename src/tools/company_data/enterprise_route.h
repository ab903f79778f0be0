// The route of the agent's two enterprise tools: ask the company-data
// service first, rotating through the user's keys (a used-up key is locked
// for the day, a refused one marked for reconnection), and when it cannot
// answer, fall back to the legal-data service (setting
// `enterprise_fallback_to_yuandian`) or answer with a receipt that tells
// the agent what was not verified. Decisions are logged as
// "[enterprise-route]" and "[credential-rotation]" lines.
//
// The route reaches the connector pipeline, the legal-data connector, the
// key slots and the credential store through the ports it is given, so the
// one pipeline of the program runs every company-data invocation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "tools/company_data/qcc_client.h"
#include "tools/connector_road/road.h"
#include "foundation/credentials/credential_slots.h"
#include "models/host_tools/host_tools.h"

namespace qm::company_data {

// ---------------------------------------------------------------- the decision

struct LegalDataRoute {
    // not_enterprise_tool, no_anchor, no_qcc_mapping, yuandian_id_only,
    // page_beyond_first
    std::string reason;
};
struct QccOnlyUnavailable {
    std::string reason;  // yuandian_id_only, no_anchor, page_beyond_first
};
using EnterpriseRouteDecision = std::variant<QccRequest, LegalDataRoute, QccOnlyUnavailable>;

EnterpriseRouteDecision decide_enterprise_route(std::string_view tool_name, const Json& args);

// The notice added to a legal-data answer after a company-data failure.
std::string_view qcc_fallback_notice(QccFailureClass failure);

// ---------------------------------------------------------------- the run's state

// What one run's connector tools learnt of the company-data service, kept
// in the run state they share: keys refused as unauthorized and servers
// not enabled are not tried again in that run.
std::map<std::string, bool> snapshot_unauthorized_qcc_slots(connector_road::RunState& run);
void remember_unauthorized_qcc_slot(connector_road::RunState& run, std::string_view slot);
void remember_qcc_server_not_enabled(connector_road::RunState& run, const QccRequest& request, QccFailureClass failure);
std::optional<QccFailureClass> qcc_server_known_not_enabled(connector_road::RunState& run, const QccRequest& request);

// ---------------------------------------------------------------- ports

// One company-data invocation to run through the connector pipeline.
struct QccInvocationInput {
    std::string tool_name;
    Json arguments;
    std::string slot_handle;  // lower-case hyphenated
    std::int64_t slot_revision = 0;
    QccResultStore* results = nullptr;  // the adapter puts the receipt here
};
// How the pipeline ended for it.
struct QccPipelineOutcome {
    enum class Kind { executed, awaiting_authorization, duplicate, unknown, refused };
    Kind kind = Kind::unknown;
    bool succeeded = false;                 // executed: the terminal status
    std::optional<std::string> error_code;  // executed and failed
    std::string refusal_code;               // refused by the gateway
    std::string invocation_id;              // the key of the result store
};

struct EnterpriseRoutePorts {
    // Runs the invocation through the connector pipeline with the
    // company-data adapter and the slot's credential binding.
    std::function<QccPipelineOutcome(const QccInvocationInput&)> run_qcc_invocation;
    // The same tool and arguments through the legal-data connector.
    std::function<host_tools::ToolResult<host_tools::ToolOutput>(std::string_view tool_name, const Json& arguments)>
        run_legal_data;
    // The legal-data response cache already holds this call's answer.
    std::function<bool(std::string_view tool_name, const Json& arguments)> legal_data_cache_has_answer;
    // The key slot selection of "connector.qcc", skipping `tried` and locked slots.
    std::function<std::expected<credentials::SlotChoice, std::string>(const std::map<std::string, bool>& tried)>
        select_slot;
    // Marks the slot's credential as needing reconnection; the error text.
    std::function<std::expected<void, std::string>(std::string_view handle, std::int64_t revision)>
        mark_reconnect_required;
};

struct EnterpriseRouteContext {
    bool bound_to_host_run = false;
    bool trusted_host = false;
    bool fallback_to_yuandian = true;  // `enterprise_fallback_to_yuandian`
    connector_road::RunState* run_state = nullptr;
    const EnterpriseRoutePorts* ports = nullptr;
    const core::Clock* clock = nullptr;  // null: the system clock
};

// ---------------------------------------------------------------- the route

host_tools::ToolResult<host_tools::ToolOutput> run_enterprise_route(std::string_view tool_name, const Json& arguments,
                                                                    const EnterpriseRouteContext& context);
// The legal-data path: `source` "yuandian" and, after a company-data
// failure, the three fallback fields.
host_tools::ToolResult<host_tools::ToolOutput> run_enterprise_via_yuandian(std::string_view tool_name, const Json& arguments,
                                                                const EnterpriseRouteContext& context,
                                                                std::optional<QccFailureClass> failure);
// The stored receipt text, or the failure class of the outcome.
std::variant<std::string, QccFailureClass> classify_qcc_outcome(const QccPipelineOutcome& outcome,
                                                                std::optional<std::string> stored_text);

}  // namespace qm::company_data
