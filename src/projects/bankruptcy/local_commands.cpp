// The local workbench's front-end commands: each decodes its argument, runs
// on the business database under this installation, and answers JSON or one
// sentence (logged once as a command failure).
#include <filesystem>
#include <memory>

#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/progress.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "projects/bankruptcy/workbench/work_drafts.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/runtime.h"

namespace qm::bankruptcy {

struct ListTaskSessionsInput {
    std::string base_token;
    Origin origin = Origin::Local;
    std::optional<std::string> expected_account_fingerprint;
};

struct OutputFilesInput {
    std::optional<std::vector<std::string>> selected_files;
};

}  // namespace qm::bankruptcy
namespace qm::core {

template <>
struct JsonRecord<bankruptcy::ListTaskSessionsInput> {
    static constexpr std::string_view name = "ListTaskSessionsInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::ListTaskSessionsInput::base_token>("baseToken", {.use_default = true}),
        json_field<&bankruptcy::ListTaskSessionsInput::origin>("origin"),
        json_field<&bankruptcy::ListTaskSessionsInput::expected_account_fingerprint>("expectedAccountFingerprint"),
    };
};

template <>
struct JsonRecord<bankruptcy::OutputFilesInput> {
    static constexpr std::string_view name = "TaskOutputFilesInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::OutputFilesInput::selected_files>("selectedFiles"),
    };
};

}  // namespace qm::core

namespace qm::bankruptcy {

namespace {

using Body = std::function<std::expected<core::Json, std::string>(const db::V5Database&, const std::string&)>;

commands::CommandAnswer run_local(commands::CommandCall& call, std::string_view operation, const Body& body) {
    const db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<core::Json, std::string> {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(*database, setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

// A command whose one argument `input` decodes into T.
template <class T, class F>
void add_input_command(commands::CommandTable& table, std::string name, std::string operation, F run) {
    table.add_async(std::move(name), [operation, run](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<T>("input");
        if (!input) return std::unexpected(input.error());
        return run_local(call, operation, [&](const db::V5Database& database, const std::string& installation) {
            return run(database, installation, *input, call);
        });
    });
}

// A progress command: its `input` carries the task's scope beside its own keys.
template <class T, class F>
void add_progress_command(commands::CommandTable& table, std::string name, std::string operation, F run) {
    table.add_async(std::move(name), [operation, run](commands::CommandCall& call) -> commands::CommandAnswer {
        auto raw = call.arg<core::Json>("input");
        if (!raw) return std::unexpected(raw.error());
        auto scope = core::decode_json<TaskProgressScope>(*raw);
        if (!scope) return std::unexpected(commands::CommandError("参数 input 无效：" + scope.error().text()));
        auto input = core::decode_json<T>(*raw);
        if (!input) return std::unexpected(commands::CommandError("参数 input 无效：" + input.error().text()));
        return run_local(call, operation, [&](const db::V5Database& database, const std::string& installation) {
            return run(database, installation, *scope, *raw, *input, call);
        });
    });
}

}  // namespace

void register_local_workbench_commands(commands::CommandTable& table) {
    using Db = const db::V5Database&;
    using Inst = const std::string&;
    using Call = commands::CommandCall&;
    add_input_command<LocalProjectFields>(table, "bankruptcy_create_local_project", "create_local_project",
                                          [](Db d, Inst i, const LocalProjectFields& in, Call) {
                                              return create_local_project(d, i, in);
                                          });
    add_input_command<UpdateLocalProjectInput>(table, "bankruptcy_update_local_project", "update_local_project",
                                               [](Db d, Inst i, const UpdateLocalProjectInput& in, Call) {
                                                   return update_local_project(d, i, in);
                                               });
    add_input_command<CreateLocalTaskInput>(table, "bankruptcy_create_local_task", "create_local_task",
                                            [](Db d, Inst i, const CreateLocalTaskInput& in, Call) {
                                                return create_local_task(d, i, in);
                                            });
    add_input_command<UpdateLocalTaskInput>(table, "bankruptcy_update_local_task", "update_local_task",
                                            [](Db d, Inst i, const UpdateLocalTaskInput& in, Call) {
                                                return update_local_task(d, i, in);
                                            });
    add_input_command<CreateLocalItemInput>(table, "bankruptcy_create_local_management_item",
                                            "create_local_management_item",
                                            [](Db d, Inst i, const CreateLocalItemInput& in, Call) {
                                                return create_local_item(d, i, in);
                                            });
    add_input_command<UpdateLocalItemInput>(table, "bankruptcy_update_local_management_item",
                                            "update_local_management_item",
                                            [](Db d, Inst i, const UpdateLocalItemInput& in, Call) {
                                                return update_local_item(d, i, in);
                                            });
    add_input_command<DeleteLocalInput>(table, "bankruptcy_delete_local_record", "delete_local_record",
                                        [](Db d, Inst i, const DeleteLocalInput& in, Call call) {
                                            const auto* stopper =
                                                call.managed_state().get<BankruptcySessionStopper>();
                                            StopSession stop;
                                            if (stopper) stop = stopper->stop;
                                            return delete_local_record(d, i, in, stop);
                                        });
    add_input_command<LinkLocalCaseInput>(table, "bankruptcy_link_local_project_case", "link_local_project_case",
                                          [](Db d, Inst i, const LinkLocalCaseInput& in, Call call) {
                                              const auto* stopper =
                                                  call.managed_state().get<BankruptcySessionStopper>();
                                              StopSession stop;
                                              if (stopper) stop = stopper->stop;
                                              return link_local_project_case(d, i, in, stop);
                                          });
    add_input_command<RestoreLocalInput>(table, "bankruptcy_restore_local_record", "restore_local_record",
                                         [](Db d, Inst i, const RestoreLocalInput& in, Call) {
                                             return restore_local_record(d, i, in);
                                         });
    add_input_command<SaveSettingsInput>(table, "bankruptcy_save_settings", "save_settings",
                                         [](Db d, Inst i, const SaveSettingsInput& in, Call) {
                                             return save_bankruptcy_settings(d, i, in);
                                         });
    add_input_command<StartLocalTaskInput>(
        table, "start_bankruptcy_local_task_v5", "start_local_task",
        [](Db d, Inst i, const StartLocalTaskInput& in, Call call) -> std::expected<core::Json, std::string> {
            auto started = start_bankruptcy_local_task(d, i, in.project_id, in.task_id,
                                                       call.managed_state().get<independent_pi::IndependentPiRuntime>());
            if (!started) return std::unexpected(started.error());
            return started_task_session_json(*started);
        });
    add_input_command<StartFeishuTaskInput>(
        table, "start_bankruptcy_task_v5", "start_task",
        [](Db d, Inst i, const StartFeishuTaskInput& in, Call call) -> std::expected<core::Json, std::string> {
            auto started = start_bankruptcy_task(d, default_cli_locator(), i, in,
                                                 call.managed_state().get<independent_pi::IndependentPiRuntime>());
            if (!started) return std::unexpected(started.error());
            return started_task_session_json(*started);
        });
    add_input_command<SaveWorkDraftInput>(
        table, "bankruptcy_save_work_draft", "save_work_draft",
        [](Db d, Inst i, const SaveWorkDraftInput& in, Call) -> std::expected<core::Json, std::string> {
            auto saved = save_work_draft(d, i, in);
            if (!saved) return std::unexpected(saved.error());
            return core::encode_json(*saved);
        });
    table.add_async("bankruptcy_load_work_draft", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto session_id = call.arg<std::string>("sessionId");
        if (!session_id) return std::unexpected(session_id.error());
        return run_local(call, "load_work_draft", [&](Db d, Inst i) -> std::expected<core::Json, std::string> {
            auto loaded = load_work_draft(d, i, *session_id);
            if (!loaded) return std::unexpected(loaded.error());
            return core::encode_json(*loaded);
        });
    });
    using Scope = const TaskProgressScope&;
    using Raw = const core::Json&;
    add_progress_command<RegisterTaskProgressInput>(
        table, "bankruptcy_register_task_progress", "register_task_progress",
        [](Db d, Inst i, Scope scope, Raw, RegisterTaskProgressInput in, Call) -> std::expected<core::Json, std::string> {
            in.scope = scope;
            auto record = register_task_progress(d, default_cli_locator(), i, in);
            if (!record) return std::unexpected(record.error());
            return task_progress_record_json(*record);
        });
    add_progress_command<TaskProgressScope>(
        table, "bankruptcy_list_task_progress", "list_task_progress",
        [](Db d, Inst i, Scope scope, Raw, const TaskProgressScope&, Call) -> std::expected<core::Json, std::string> {
            auto resolved = resolve_scope(d, default_cli_locator(), i, scope);
            if (!resolved) return std::unexpected(resolved.error());
            auto rows = list_rows(d, i, scope, *resolved);
            if (!rows) return std::unexpected(rows.error());
            core::Json out = core::Json::array();
            for (const auto& r : *rows) out.push_back(task_progress_record_json(r));
            return out;
        });
    add_progress_command<OutputFilesInput>(
        table, "bankruptcy_list_task_output_files", "list_task_output_files",
        [](Db d, Inst i, Scope scope, Raw, const OutputFilesInput& in, Call) -> std::expected<core::Json, std::string> {
            auto resolved = resolve_scope(d, default_cli_locator(), i, scope);
            if (!resolved) return std::unexpected(resolved.error());
            core::Json out = core::Json::array();
            if (!in.selected_files) {
                auto files = output_files(resolved->case_root, scope);
                if (!files) return std::unexpected(files.error());
                for (const auto& f : *files) out.push_back(task_output_file_json(f));
                return out;
            }
            auto picked = selected_output_files(resolved->case_root, *in.selected_files);
            if (!picked) return std::unexpected(picked.error());
            for (const auto& f : *picked) out.push_back(task_output_file_json(f));
            return out;
        });
    add_progress_command<OpenTaskProgressFileInput>(
        table, "bankruptcy_open_task_progress_file", "open_task_progress_file",
        [](Db d, Inst i, Scope scope, Raw, OpenTaskProgressFileInput in, Call call)
            -> std::expected<core::Json, std::string> {
            in.scope = scope;
            const auto* opener = call.managed_state().get<TaskFileOpener>();
            auto done = open_task_progress_file(d, default_cli_locator(), i, in, opener ? *opener : TaskFileOpener{});
            if (!done) return std::unexpected(done.error());
            return core::Json(nullptr);
        });
    add_input_command<ListTaskSessionsInput>(
        table, "bankruptcy_list_task_sessions", "list_task_sessions",
        [](Db d, Inst i, const ListTaskSessionsInput& in, Call) -> std::expected<core::Json, std::string> {
            auto entries = in.origin == Origin::Feishu
                               ? list_feishu_task_sessions(d, default_cli_locator(), i, in.base_token,
                                                           in.expected_account_fingerprint)
                               : list_local_task_sessions(d, i);
            if (!entries) return std::unexpected(entries.error());
            core::Json out = core::Json::array();
            for (const auto& e : *entries) out.push_back(task_session_entry_json(e));
            return out;
        });
    table.add_async("bankruptcy_read_local_snapshot", [](commands::CommandCall& call) -> commands::CommandAnswer {
        // Answered as the text it is written as: the snapshot can be large.
        std::string text;
        auto answer = run_local(call, "read_local_snapshot", [&](Db d, Inst i) -> std::expected<core::Json, std::string> {
            auto written = read_local_snapshot_text(d, i);
            if (!written) return std::unexpected(written.error());
            text = std::move(*written);
            return core::Json(nullptr);
        });
        if (!answer.ok()) return answer;
        return commands::CommandAnswer::json_text(std::move(text));
    });
    table.add_async("bankruptcy_list_local_trash", [](commands::CommandCall& call) -> commands::CommandAnswer {
        return run_local(call, "list_local_trash", [](Db d, Inst i) { return list_local_trash(d, i); });
    });
    table.add_async("bankruptcy_get_settings", [](commands::CommandCall& call) -> commands::CommandAnswer {
        return run_local(call, "get_settings", [](Db d, Inst i) { return get_bankruptcy_settings(d, i); });
    });
}

}  // namespace qm::bankruptcy

