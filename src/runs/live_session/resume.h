// Resuming a paused run: the workbench resume service that rebuilds the
// next epoch's request from durable state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_store/resume.h"
#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"
#include "agent/run_control/run_control.h"
#include "foundation/settings/settings_record.h"

namespace qm::commands {
class ManagedState;
}

namespace qm::live_session {

// What a resumed run is made of once its next epoch is prepared: its host
// tools, system prompt and the turn it goes on with.
struct ResumedRunParts {
    std::shared_ptr<agent_host::RunToolHost> host;
    std::vector<agent_protocol::PiToolDefinition> definitions;
    std::string system_prompt, continuation;
    bool accepts_images = false;
    // The task kind the rebuilt prompt's contract names.
    std::uint8_t task_kind = 0;
    // The run's frozen skill set: as the start frame carries it, and as the
    // bridge offers it through `read_legal_skill`.
    std::vector<agent_protocol::PiFrozenSkill> frozen_skills;
    std::vector<FrozenLegalSkill> legal_skills;
    // Called once the new run holds the resumption (the parts' own records
    // of the run); empty when there is none.
    std::function<void()> on_claimed;
};
// The parts, or the failure with the sentence for the lawyer (none: no
// sentence).
using ResumedRunComposer = std::function<std::expected<ResumedRunParts, std::optional<std::string>>(
    const PreparedLiveSession&, const agent_store::WorkbenchResumeSource&)>;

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
    // Rebuilds the run's tools, prompt and continuation; none: the run goes
    // on with `resume_text` and no tools.
    ResumedRunComposer compose;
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
// A launch prepared now from the given run settings and the program's
// credential broker, as `launch_prepared_pi_run` does from the settings file.
std::expected<agent_run::PiRunRequest, std::string> launch_prepared_pi_run(
    const std::shared_ptr<credentials::CredentialBroker>& broker, const PreparedLiveSession& prepared,
    const settings::Settings& settings);

}  // namespace qm::live_session
