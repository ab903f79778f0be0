// The one-off standalone workspaces that contract tasks run in: preparing
// one (title, ledger row, the chosen files, the task's conversation), the
// sweep that retires the workspaces earlier tasks left behind, and the
// discard the front end calls when it is done with a task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workspace_attachments/intake.h"

namespace qm::contract_workbench {

inline constexpr std::string_view kDefaultContractTaskLabel = "合同工具";
inline constexpr std::string_view kContractTaskTitleInvalid = "合同临时工作区标题须为不超过 80 字的可见文本";

struct PrepareContractWorkbenchInput {
    std::vector<std::string> source_paths;
    std::optional<std::string> task_label;
};

struct PreparedContractWorkbenchTask {
    std::string workspace_id;
    int64_t workspace_revision = 1;
    std::string session_id;
    std::vector<std::string> attachment_ids;
    std::vector<workspace_attachments::AddedAttachment> attachments;
    std::vector<workspace_attachments::SkippedAttachment> skipped;
};

// "{label}·{MM-DD HH:MM}" in local time; an absent label is "合同工具". A
// label blank after trimming, a title over 80 characters or one holding a
// control character is refused.
std::expected<std::string, std::string> build_contract_task_title(const std::optional<std::string>& label,
                                                                  core::SystemTime now);

// Creates the task's workspace and ledger row and sweeps the older task
// workspaces in one transaction, then takes the chosen files in and opens
// the conversation. A failure after the commit leaves the workspace to the
// next preparation's sweep. Blocking.
std::expected<PreparedContractWorkbenchTask, std::string> prepare_contract_workbench_task(
    const workspace_attachments::AttachmentIntake& intake, const PrepareContractWorkbenchInput& input);

// Archives, inside the caller's transaction, every open task workspace of
// the data space other than `keep_workspace_id` that has no active agent
// run, and closes the ledger rows of workspaces already gone. Failures are
// only logged.
void sweep_contract_task_workspaces(db::Connection& txn, std::string_view data_space_id,
                                    std::string_view keep_workspace_id);

// Sets the row's disposal time unless it has one.
db::DbResult<void> mark_contract_task_workspace_disposed(db::Connection& txn, std::string_view workspace_id);

// Archives a task workspace and closes its ledger row in one transaction;
// a second call changes nothing. Only ledgered workspaces are touched.
std::expected<void, std::string> discard_contract_task_workspace(db::Pool& pool, std::string_view workspace_id);

}  // namespace qm::contract_workbench

template <>
struct qm::core::JsonRecord<qm::contract_workbench::PrepareContractWorkbenchInput> {
    using T = qm::contract_workbench::PrepareContractWorkbenchInput;
    static constexpr std::string_view name = "PrepareContractWorkbenchInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::source_paths>("sourcePaths"),
        json_field<&T::task_label>("taskLabel"),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::PreparedContractWorkbenchTask> {
    using T = qm::contract_workbench::PreparedContractWorkbenchTask;
    static constexpr std::string_view name = "PreparedContractWorkbenchTask";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::workspace_id>("workspaceId"),
        json_field<&T::workspace_revision>("workspaceRevision"),
        json_field<&T::session_id>("sessionId"),
        json_field<&T::attachment_ids>("attachmentIds"),
        json_field<&T::attachments>("attachments"),
        json_field<&T::skipped>("skipped"),
    };
};
