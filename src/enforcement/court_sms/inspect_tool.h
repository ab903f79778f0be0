// The agent's tool for a court SMS pasted into a case conversation: it
// lists the delivery and takes it into the run's case.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "enforcement/court_sms/auto_ingest.h"
#include "models/host_tools/host_tools.h"

namespace qm::court_sms {

inline constexpr std::size_t kMaxInspectedSmsChars = 20'000;

struct CourtInspectionBinding {
    CourtRunScope scope;
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    CourtSmsServices court;
    std::function<std::expected<void, std::string>(std::string_view data_space_id, std::string_view case_id)> rescan;
};

// Without a binding (a run with no case scope) every call is refused.
std::unique_ptr<host_tools::HostTool> inspect_court_delivery_tool(std::optional<CourtInspectionBinding> binding);

// The sentence the agent reads for an intake's refusal code.
std::string_view inspection_failure_sentence(std::string_view code);

}  // namespace qm::court_sms
