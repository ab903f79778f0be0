// Resuming a paused workbench run: the run must still belong to a live user
// conversation of its workspace, runs of the retired diligence assistant
// are refused, the run's settings, tools and system prompt are rebuilt from
// current data, and the run goes on from its durable checkpoint in the
// next epoch of its session. A failure becomes one of a fixed set of
// sentences for the lawyer, or none.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_store/checkpoints.h"
#include "foundation/base/coded_error.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "assembly/run_contract/assembly.h"
#include "agent/run_control/run_control.h"

namespace qm::run_contract {

// The check of a workspace that belongs to a diligence project.
enum class LegacyDiligenceCheck { allowed, refused, check_failed };
struct LegacyDiligenceAnswer {
    LegacyDiligenceCheck check = LegacyDiligenceCheck::allowed;
    std::string text;  // the refusal's sentence
};
inline constexpr std::string_view kLegacyDiligenceRefusal =
    "尽调助手已改用独立 Agent，请在项目页右侧的 Agent 里继续。";
LegacyDiligenceAnswer refuse_legacy_diligence_resume(const db::V5Database& database, std::string_view data_space_id,
                                                     std::string_view workspace_id);

// The case id a case-scope resume needs.
std::expected<std::string, std::string> require_resume_case_file_id(const std::optional<std::string>& case_file_id);

// The sentence the lawyer sees for a failure of the resume, by its code;
// none for a failure that is not shown.
std::optional<std::string> resume_failure_text(const base::CodedError& failure);

// "继续已暂停任务。目标：" and the objective, trimmed, then the skill hint.
std::string resume_continuation_text(std::string_view objective);
// The base prompt followed by the resume block with the checkpoint's JSON.
std::string resume_checkpoint_prompt(std::string base_prompt, const agent_store::LegalContextCheckpoint& checkpoint);

// How the resumed run's launch is prepared from its run settings.
using ResumeLaunch = std::function<std::expected<agent_run::PiRunRequest, std::string>(
    const live_session::PreparedLiveSession&, const settings::Settings&)>;
// Rebuilds the paused run's request for the run hub, or why it cannot go on.
// Without `launch` the context's `build_run` prepares it.
run_control::RebuildAnswer resume_paused_workbench_run(const AssemblyContext& context,
                                                       const run_control::ResumeControlBasis& request,
                                                       const ResumeLaunch& launch = {});
// The resume service of the program: the turns' context, its launches
// prepared from the run settings and the context's broker.
run_control::RebuildResumeRequestFn workbench_resume_service(std::shared_ptr<const AssemblyContext> context);

}  // namespace qm::run_contract
