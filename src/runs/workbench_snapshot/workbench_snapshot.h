// The commands that draw the workbench screen. Around the snapshot of one
// workspace (src/workspace/workbench/snapshot.h) they do what needs the message
// pipeline's rules and the live state of runs: a failed run's text for the
// lawyer, the conversation budget warning and the quick tasks on offer; the
// live overlays of running turns and their token usage; and the binding of
// the calling window's workbench surface, to which its item selections and
// court-delivery confirmations are held.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "runs/live_session/hub.h"
#include "foundation/workbench_events/live_projection.h"
#include "workspace/workbench/snapshot.h"

namespace qm::workbench_snapshot {

// The text of a failed run: none unless the stored state is "failed"; "本轮
// AI 运行失败，请重试。" without a known reason; else the failure code in
// brackets with the sentence that says what to do (for a provider's HTTP
// refusal, the provider's own advice when there is one), and for a tool
// failure fuse its first cause.
std::optional<std::string> run_failure_text(std::string_view stored_state,
                                            const std::optional<workbench::RunFailureReason>& reason);

// The warning of a conversation near its budget (80 % of the bytes or of the
// messages a conversation may hold); none below it, and none once the
// message pipeline refuses to send further.
std::optional<std::string> session_budget_warning(int64_t content_bytes, int64_t message_count);

// The quick tasks a case workspace offers, as their JSON names in their
// fixed order: those the scenario and classification allow, the hearing
// ones only with a hearing shown (and then only those), each only when its
// skill is installed and the scenario allows every tool it needs.
std::vector<std::string> choose_quick_tasks(const workbench::QuickTaskInputs& inputs);

// Fills a built snapshot's failure texts, budget warnings and quick tasks.
void complete_snapshot_values(workbench::WorkbenchShellSnapshot& snapshot);

// Sets `liveOverlay` of each session whose run is still going from the live
// projection, and drops the projection's entry of a run that has ended.
// Without a principal no overlay is shown (and nothing dropped).
void apply_live_overlays(workbench::WorkbenchShellSnapshot& snapshot, std::string_view principal_id,
                         workbench_events::WorkbenchLiveProjection& projection);
// Sets `contextUsage` and `cumulativeUsage` of each session the run hub has
// figures for; never fails.
void fill_session_usage(workbench::WorkbenchShellSnapshot& snapshot, live_session::WorkbenchRunHub& hub);

// The recovery of a workspace's unfinished attachment work that each shell
// snapshot runs first: court deliveries left in processing are finished and
// recognition that was never queued is started again, for the surface's
// principal (empty: no court delivery matches). Its failure text is the
// snapshot's answer. Provided by the attachments module as managed state;
// without it nothing is recovered.
class WorkspaceAttachmentRecovery {
public:
    virtual ~WorkspaceAttachmentRecovery() = default;
    virtual std::expected<void, std::string> resume(std::string_view data_space_id, std::string_view workspace_id,
                                                    std::string_view principal_id) = 0;
};

// `workbench_shell_snapshot_v5`, `workbench_select_item_v5`,
// `resolve_workbench_workspace_v5` and `workbench_list_conversations_v5`.
void register_workbench_snapshot_commands(commands::CommandTable& table);

}  // namespace qm::workbench_snapshot
