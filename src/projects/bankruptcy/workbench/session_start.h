// Opening the agent session of a bankruptcy task, and the checks a bound
// session passes before anything acts inside it: the binding still names
// this device, the live task, the project's current case, an agent session
// of that case, and the case's originals folder as its working directory.
#pragma once

#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/workbench/task_context.h"
#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/store.h"

namespace qm::independent_pi {
class IndependentPiRuntime;
}

namespace qm::bankruptcy {

// A failed check keeps its sentence and whether storage failed (else the
// binding was refused).
struct SessionCheckFailure {
    std::string text;
    bool storage = false;
};

// Both folders pass the working-directory rules, and are one folder.
std::expected<void, std::string> verify_session_working_directory(std::string_view session_cwd,
                                                                  std::string_view material_root);

// The agent session of the binding, when everything it recorded still holds.
std::expected<independent_pi::IndependentPiSession, SessionCheckFailure> verify_bankruptcy_session_case_link(
    const db::V5Database& database, const std::string& installation_id, const TaskSessionBinding& binding);

std::expected<std::optional<std::string>, std::string> find_local_task_session(const db::V5Database& database,
                                                                               const std::string& installation_id,
                                                                               const std::string& project_id,
                                                                               const std::string& task_id,
                                                                               const std::string& case_id);

struct StartedTaskSession {
    independent_pi::IndependentPiSessionView session;
    TaskSessionBinding binding;
};
core::Json started_task_session_json(const StartedTaskSession& started);

struct StartLocalTaskInput {
    std::string project_id, task_id;
};

// Reuses the local task's session on its linked case, or creates the agent
// session and its binding together. Starts no run.
std::expected<StartedTaskSession, std::string> start_bankruptcy_local_task(
    const db::V5Database& database, const std::string& installation_id, const std::string& project_id,
    const std::string& task_id, const independent_pi::IndependentPiRuntime* runtime);

struct StartFeishuTaskInput {
    std::string project_id, task_id, expected_account_fingerprint, base_token;
};

// The same for a task of a joined Base, read afresh as the current Feishu
// user; a running session whose task, projects table or project link moved
// on is refused rather than refreshed.
std::expected<StartedTaskSession, std::string> start_bankruptcy_task(const db::V5Database& database,
                                                                     const CliLocator& locate,
                                                                     const std::string& installation_id,
                                                                     const StartFeishuTaskInput& input,
                                                                     const independent_pi::IndependentPiRuntime* runtime);

// The joined Base of a Feishu binding's account and projects table; a
// storage failure is marked as such.
std::expected<Connection, SessionCheckFailure> load_session_joined_base(const db::V5Database& database,
                                                                        const std::string& installation_id,
                                                                        const TaskSessionBinding& binding);

// The task was read for the account, Base, projects table, project and task
// the binding names.
std::expected<void, std::string> check_task_read_scope(const TaskSessionBinding& binding, const FeishuTaskRead& task);
// The same, and the task's content is still the one the session was opened on.
std::expected<void, std::string> check_task_unchanged(const TaskSessionBinding& binding, const FeishuTaskRead& task);

// A Feishu task session checked for work that writes to its task: the
// binding, the agent session on the bound case, and the task read afresh as
// the current Feishu user.
struct SubmissionSession {
    TaskSessionBinding binding;
    independent_pi::IndependentPiSession case_check;
    FeishuTaskRead task;
};
std::expected<SubmissionSession, std::string> resolve_submission_session(const db::V5Database& database,
                                                                         const CliLocator& locate,
                                                                         const std::string& installation_id,
                                                                         std::string_view session_id);

// A checked task session; holds the project links for reading until dropped.
struct ValidatedTaskSession {
    TaskSessionBinding binding;
    independent_pi::IndependentPiSession session;
    std::optional<TaskContextOverview> context;
    std::optional<FeishuTaskRead> feishu_task;   // a Feishu task's, as read now
    std::shared_lock<std::shared_mutex> hold;
};
// Nothing for a session bound to no task.
// A Feishu task is read afresh through `locate`.
std::expected<std::optional<ValidatedTaskSession>, std::string> validate_task_session(const db::V5Database& database,
                                                                                      const CliLocator& locate,
                                                                                      const std::string& installation_id,
                                                                                      std::string_view session_id);

struct TaskSessionEntry {
    std::string base_token;
    Origin origin = Origin::Local;
    std::string project_id, task_id, session_id, case_id;
};
core::Json task_session_entry_json(const TaskSessionEntry& entry);

// The still valid sessions of local tasks: project and task live, the
// project still on the bound case, the agent session on that case in the
// personal data space, the case not archived. By project, then task.
std::expected<std::vector<TaskSessionEntry>, std::string> list_local_task_sessions(const db::V5Database& database,
                                                                                 const std::string& installation_id);

// The sessions of one joined Base's tasks that are still valid: the Base
// read live by the expected account, the binding on the project's current
// link, the project and task records readable and the task still in the
// project. By project, then task.
std::expected<std::vector<TaskSessionEntry>, std::string> list_feishu_task_sessions(
    const db::V5Database& database, const CliLocator& locate, const std::string& installation_id,
    const std::string& base_token, const std::optional<std::string>& expected_account_fingerprint);

}  // namespace qm::bankruptcy

namespace qm::core {

template <>
struct JsonRecord<bankruptcy::StartLocalTaskInput> {
    static constexpr std::string_view name = "StartBankruptcyLocalTaskInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::StartLocalTaskInput::project_id>("projectId"),
        json_field<&bankruptcy::StartLocalTaskInput::task_id>("taskId"),
    };
};

template <>
struct JsonRecord<bankruptcy::StartFeishuTaskInput> {
    static constexpr std::string_view name = "StartBankruptcyTaskInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::StartFeishuTaskInput::project_id>("projectId"),
        json_field<&bankruptcy::StartFeishuTaskInput::task_id>("taskId"),
        json_field<&bankruptcy::StartFeishuTaskInput::expected_account_fingerprint>("expectedAccountFingerprint"),
        json_field<&bankruptcy::StartFeishuTaskInput::base_token>("baseToken", {.use_default = true}),
    };
};

}  // namespace qm::core
