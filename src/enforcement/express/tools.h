// The courier tools of a case conversation's agent run: query one parcel
// and save it as a case courier track, and list the case's tracks. A tool
// set is made for one run; its binding ties it to the run's exact case scope.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "enforcement/express/provider.h"
#include "models/host_tools/host_tools.h"

namespace qm::express {

struct CourierToolBinding {
    std::string data_space_id;
    std::string workspace_id;
    std::string case_id;
    std::string principal_id;
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    CourierProviderServices provider;
};

// query_and_track_courier and get_case_courier_tracks; without a binding
// both refuse every call.
host_tools::ToolSet courier_tools_for_run(std::optional<CourierToolBinding> binding);

}  // namespace qm::express
