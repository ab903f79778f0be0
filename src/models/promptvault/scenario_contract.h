// Workbench scenarios: which of the five scenarios a case works in, and the
// contract of each (screens, detail page, methodology text, scenario tools).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace qm::db {
class Connection;
class Pool;
}  // namespace qm::db

namespace qm::promptvault {

// The numeric values are the scenario codes other modules pass around.
enum class WorkbenchScenario : std::uint8_t {
    litigation = 0,
    criminal = 1,
    enforcement = 2,
    diligence = 3,
    consultation = 4,
};

// A refused scenario lookup; `text()` is the machine code callers pass on.
struct ScenarioError {
    enum class Kind {
        ContractRejected,  // "workbench_scenario_contract_rejected"
        ScopeRejected,     // "workbench_scenario_scope_rejected"
        QueryFailed,       // "workbench_scenario_query_failed"
    };
    Kind kind = Kind::ContractRejected;
    std::string_view text() const;
    bool operator==(const ScenarioError&) const = default;
};

// Built on demand; every text lives for the life of the process.
struct ScenarioContract {
    WorkbenchScenario scenario = WorkbenchScenario::litigation;
    std::span<const std::string_view> surfaces;  // screens, in display order
    std::string_view methodology;                // fills `methodology` of the host constitution
    std::span<const std::string_view> tool_names;
    // true: a run gets exactly `tool_names`; false: `tool_names` are the
    // scenario tools of the litigation family, offered beside the common ones.
    bool tools_exclusive = false;
    std::string_view scenario_label;  // handed to the live-session bridge
    std::string_view detail_surface;
    bool case_scoped = true;  // always !tools_exclusive
    std::uint8_t context_mode = 0;  // 10 for diligence, else 0
    // The task type a turn gets when it names none: "尽调材料问答" for
    // diligence, "自由问答" otherwise.
    std::string_view default_task_type;
};

// Exact, case-sensitive: ("litigation", "litigation" | "administrative") is
// litigation, ("litigation", "criminal") criminal, ("litigation",
// "enforcement") enforcement, ("diligence", "diligence") diligence,
// ("consultation", "consultation") consultation; anything else, a missing
// value included, is ContractRejected.
std::expected<WorkbenchScenario, ScenarioError> resolve_workbench_scenario(std::optional<std::string_view> matter_kind,
                                                                           std::optional<std::string_view> scenario);

ScenarioContract scenario_contract_for(WorkbenchScenario scenario);

// The scenario of an active (not archived) case of the data space. No such
// case: ScopeRejected; a database failure or a column that is not text or
// NULL: QueryFailed (the driver error is dropped); otherwise the pair goes
// through resolve_workbench_scenario. Blocking: run it on a pool thread.
std::expected<WorkbenchScenario, ScenarioError> load_case_matter_scenario(db::Connection& conn,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_id);
std::expected<WorkbenchScenario, ScenarioError> load_case_matter_scenario(db::Pool& pool,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_id);

}  // namespace qm::promptvault
