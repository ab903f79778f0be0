// Resuming a paused run: the workbench resume service that rebuilds the
// next epoch's request from durable state, and the host tools a resumed
// case run is given.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_run/run_loop.h"
#include "base/paths.h"
#include "db/database.h"
#include "host_tools/host_tools.h"
#include "live_session/live_session.h"
#include "live_session/prepare.h"
#include "run_control/run_control.h"
#include "settings/settings_record.h"

namespace qm::commands {
class ManagedState;
}

namespace qm::live_session {

// What the workbench resume service works with.
struct WorkbenchResumeContext {
    db::V5Database database;
    std::filesystem::path master_key_path;
    std::shared_ptr<PreparationHost> host;
    std::function<settings::Settings()> settings;
    std::vector<std::string> tool_names;
    // The run loop's request of the prepared next epoch (launch, credential,
    // model); its failure means the AI credential cannot be read.
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const PreparedLiveSession&)> build_run;
    // The lawyer's turn that the resumed run continues with.
    std::string resume_text = "继续";
    // The application's managed state, which the host tools of a resumed
    // case run reach (the recognition port of the visual annotation); null
    // outside the program. Never owned.
    const commands::ManagedState* application = nullptr;
};
// A paused run's validated facts become the resume request of the next
// epoch of its session, prepared, proven and claimed; or the sentence for
// the lawyer why it cannot go on.
run_control::RebuildAnswer rebuild_workbench_resume(const WorkbenchResumeContext& context,
                                                    const run_control::ResumeControlBasis& basis);
// The resume service over the installed runtime, the settings file and the
// credential broker.
run_control::RebuildResumeRequestFn workbench_resume_service(db::V5Database database,
                                                             std::filesystem::path master_key_path,
                                                             std::shared_ptr<credentials::CredentialBroker> broker,
                                                             const commands::ManagedState* application = nullptr);

// ---------------------------------------------------------------- the tools of a resumed case run

struct ResumeCaseToolInput {
    db::V5Database database;
    base::V5Paths paths;
    std::string data_space_id, case_id;
    // The run has a host tool scope of its own.
    bool run_tool_scope = false;
};
// The tools a scenario (0 litigation, 1 criminal, 2 enforcement,
// 3 diligence, 4 consultation) takes out of a resumed case run.
std::set<std::string> resume_case_tools_removed(std::uint8_t scenario, bool appeal_eligible);
// The host tools of a resumed run on a case workspace, in their order; a
// case no longer active or without exactly one active case workspace is
// refused.
LiveResult<host_tools::ToolSet> build_resume_case_tool_set(const ResumeCaseToolInput& input);

}  // namespace qm::live_session
