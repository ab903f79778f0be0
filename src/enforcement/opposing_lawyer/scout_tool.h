// `scout_opposing_lawyer`, the litigation case assistant's light-hearted
// tool: it finds the opposing agent in the case overview (or takes the name
// the agent gives), counts that lawyer's public judgments and, on request,
// the user's, and answers with the power card. It writes nothing; the
// dispatcher keeps the card. The tool is bound to its run's case.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"
#include "enforcement/opposing_lawyer/lawyer_power.h"
#include "enforcement/opposing_lawyer/scout_context.h"
#include "foundation/settings/v5_settings.h"

namespace qm::opposing_lawyer {

inline constexpr std::string_view kScoutOpposingLawyerTool = "scout_opposing_lawyer";
inline constexpr std::string_view kLawyerPowerProviderFailed = "lawyer_power_provider_failed";

// The case of the run the tool serves.
struct ScoutBinding {
    std::string data_space_id, case_id;
};

struct ScoutEnv {
    // The run's legal-data capabilities (only the list search is used), or
    // why there are none; on the road, `judge_appeals::judge_reference_gateway`.
    judge_appeals::GatewayLookup gateway;
    // The run's settings; null when the run has none.
    std::shared_ptr<const settings::V5Settings> run_settings;
    // The stored settings; none when they cannot be read.
    std::function<std::optional<settings::V5Settings>()> stored_settings;
    const core::Clock* clock = nullptr;  // null: the system clock
    // Reads the case's cause, court and overview rows; null: from the
    // case's projections in the call's database.
    std::function<ScoutContextRead(const db::V5Database&, const ScoutBinding&)> read_context;
};

class ScoutOpposingLawyerTool final : public host_tools::HostTool {
public:
    ScoutOpposingLawyerTool(std::optional<ScoutBinding> binding, ScoutEnv env)
        : binding_(std::move(binding)), env_(std::move(env)) {}

    std::string name() const override { return std::string(kScoutOpposingLawyerTool); }
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

    const std::optional<ScoutBinding>& binding() const { return binding_; }

private:
    std::optional<ScoutBinding> binding_;
    ScoutEnv env_;
};

// The run's scope as the tool set sees it: none, a case (bound), or a scope
// of another kind.
struct ScoutRunScope {
    std::optional<ScoutBinding> case_scope;
};
// No scope: one unbound tool; a case scope: one tool bound to it; any other
// scope: no tool.
host_tools::ToolSet scout_opposing_lawyer_tool_set(const std::optional<ScoutRunScope>& scope, ScoutEnv env);

}  // namespace qm::opposing_lawyer
