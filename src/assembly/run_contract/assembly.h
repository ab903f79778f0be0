// The run contract of a workbench turn: an admitted turn becomes one agent
// run. The assembly decides whether the turn may start a run at all, builds
// what the run is made of (settings and provider, scenario contract, tools,
// the prepared live session and its frozen skills, system prompt and user
// turn text) and hands the run request to the run hub. Every refusal on the
// way is one Chinese sentence for the lawyer, masked and cut as
// `sanitize_ai_failure_text` does. All calls block: run them on a pool
// thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_run/prestart.h"
#include "agent/agent_run/run_loop.h"
#include "foundation/base/coded_error.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/prepare.h"
#include "assembly/run_contract/desk_providers.h"
#include "assembly/run_contract/memory_style.h"
#include "assembly/run_contract/support_ops.h"
#include "assembly/run_contract/vision.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/v5_settings.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::connector_road {
struct ConnectorRoadHost;
}

namespace qm::run_contract {

// What the post-turn memory capture of a plain conversational turn is given.
struct MemoryCaptureTurn {
    // `turn_id`: the user turn the words came from (the turn's request id).
    std::string data_space_id, workspace_id, conversation_id, content, run_id, session_id, turn_id;
    std::optional<std::string> case_id;
    settings::Settings ai_settings;
};
// Starts the capture in the background and returns at once. Empty: no
// capture runs.
using PostTurnMemoryCapture = std::function<void(MemoryCaptureTurn)>;

// What an assembly works with: the program's pieces a turn is built from.
struct AssemblyContext {
    AssemblyContext(db::V5Database database, base::V5Paths paths, std::shared_ptr<live_session::WorkbenchRunHub> hub,
                    std::shared_ptr<live_session::PreparationHost> host)
        : database(std::move(database)), paths(std::move(paths)), hub(std::move(hub)), host(std::move(host)) {}
    db::V5Database database;
    base::V5Paths paths;
    std::shared_ptr<live_session::WorkbenchRunHub> hub;
    // How preparation finds and probes the agent runtime; none: the
    // application cannot prepare a run.
    std::shared_ptr<live_session::PreparationHost> host;
    // The run loop's request of a prepared turn on the agent runtime
    // (launch, credential, model).
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const live_session::PreparedLiveSession&)>
        build_run;
    // Starts the process of a turn's run on the agent runtime ahead of its
    // preparation, with the launch `build_run` will give; the run takes it
    // over when its launch is that one. None, or no answer: the run starts
    // its own process.
    std::function<std::shared_ptr<agent_run::PrestartedRuntime>()> start_runtime_ahead;
    // The program's broker; none: the credential store is opened for the
    // turn.
    std::shared_ptr<credentials::CredentialBroker> broker;
    // The settings document in force, read once per turn: the run's AI
    // settings are built from it, and the tools read its service
    // addresses, web search and knowledge base. None: the document of
    // `paths`.
    std::function<std::expected<settings::V5Settings, std::string>()> settings_document;
    // The program's managed state, which the host tools of the run see.
    const commands::ManagedState* application = nullptr;
    // The connector road of the program's legal-data tools; none: the runs
    // get none.
    std::shared_ptr<connector_road::ConnectorRoadHost> road;
    // Why the road could not be composed, when it is missing.
    base::CodedError road_error;
    // Freezes the sealed skill set of the run at preparation.
    live_session::SkillSetFreezer freeze_skill_set = live_session::freeze_enabled_skill_set;
    PostTurnMemoryCapture capture_memory;
    // The reading side of vision; none while the program has no reading
    // tool (vision is then not offered).
    std::shared_ptr<VisionToolPort> vision;
    // The assistant-memory service; none: no memory layer.
    std::shared_ptr<AssistantMemoryPort> memory;
    // The desks that own pages of the case detail, each with its part of a
    // turn on its pages; none: every turn is built as an ordinary one.
    DeskProviders desks;
};

// The provider, model and runtime build a remote launch was granted for.
struct RemoteLaunchContext {
    std::string provider_id, model_id, runtime_provenance_id;
};
// The full-case navigation surface of a standalone session of the remote
// channel.
struct RemoteNavigationSurface {
    FeishuMobileTools mobile_tools;
};
// What a caller may pass beside the turn; the desktop roads pass none.
struct AssemblyOptions {
    std::optional<RemoteLaunchContext> remote_launch;
    std::optional<RemoteNavigationSurface> remote_navigation;
    // The case skill the caller names for the run.
    std::optional<std::string> skill_id;
    // Host-governed: the assembly waits for the run's end.
    bool wait_for_completion = false;
    // The saved report version whose board a refill turn fills.
    std::optional<workbench_messages::ExecutionReportVersion> board_refill_source;
};

// What the run hub answered: the started run, and for a turn that waited,
// how it ended.
struct RunContractReceipt {
    live_session::StartedRun run;
    std::optional<live_session::LiveRunCompletion> completion;
};

std::expected<RunContractReceipt, std::string> assemble_workbench_run_contract(
    const AssemblyContext& context, const workbench_messages::WorkbenchTurnRequest& turn,
    const AssemblyOptions& options = {});

// What a workbench message starts as it arrives, for its turn to take over:
// the preparation's runtime health probe and, when the settings choose the
// agent runtime, the run's own runtime process. None when the context
// cannot prepare a run.
std::shared_ptr<workbench_messages::TurnHeadStart> start_turn_head_start(const AssemblyContext& context);

// The title of the agent task a turn runs under: the message's own title,
// as a conversation would take it, after a fixed prefix.
std::string workbench_turn_task_title(std::string_view content);

}  // namespace qm::run_contract
