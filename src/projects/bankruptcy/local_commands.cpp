// The local workbench's front-end commands: each decodes its argument, runs
// on the business database under this installation, and answers JSON or one
// sentence (logged once as a command failure).
#include <concepts>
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

// The token and the account fingerprint are used only when the origin is Feishu; the local listing
// ignores both.
struct ListTaskSessionsInput {
    std::string base_token;
    Origin origin = Origin::Local;
    std::optional<std::string> expected_account_fingerprint;
};

// An absent list and an empty one mean different things: without a list the task's output files
// are looked up by scope, while an empty list is still a selection, of nothing.
struct OutputFilesInput {
    std::optional<std::vector<std::string>> selected_files;
};

}  // namespace qm::bankruptcy
namespace qm::core {

// The specialization has to sit in qm::core, beside the primary template, and come before the
// first use that decodes this type, which is why the namespace is closed and opened again here.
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
    // The record's name differs from the C++ type's name, so searching for one won't find the
    // other.
    static constexpr std::string_view name = "TaskOutputFilesInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::OutputFilesInput::selected_files>("selectedFiles"),
    };
};

}  // namespace qm::core

namespace qm::bankruptcy {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using Db = const db::V5Database&;
using Inst = const std::string&;
using Call = commands::CommandCall&;
using Scope = const TaskProgressScope&;
using Raw = const core::Json&;
using Outcome = std::expected<core::Json, std::string>;
using Body = std::function<Outcome(const db::V5Database&, const std::string&)>;

// The one path by which these commands reach the database. It looks up the state on every call,
// runs the body inside run_bankruptcy_command and turns the outcome into a CommandAnswer; a
// refusal becomes a CommandError with the same sentence.
CommandAnswer run_local(CommandCall& call, std::string_view operation, const Body& body) {
    const db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> Outcome {
        // Tested inside the wrapped function and not before it, so a workbench that isn't ready is
        // handled as a command failure like any refusal from the body. It must precede the next
        // line, which dereferences both pointers.
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(*database, setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return CommandAnswer(std::move(*result));
}

// A command whose one argument `input` decodes into T; `run` takes the
// call too when it needs the program's state.
template <class T, class F>
commands::CommandHandler input_command(std::string operation, F run) {
    // The closure owns the operation name and a copy of `run`, because it is called long after
    // registration has returned.
    return [operation = std::move(operation), run](CommandCall& call) -> CommandAnswer {
        // Decoding comes before run_local, so a malformed argument is answered straight away and
        // the body never runs.
        const T input = QM_TRY(call.arg<T>("input"));
        return run_local(call, operation, [&](Db database, Inst installation) -> Outcome {
            // The choice is made at compile time from the parameters of `run`. The delete handler
            // takes a fourth parameter, Call, and gets the call; the create handler takes three
            // and falls to the else branch. A handler gains access to program state just by adding
            // that parameter.
            if constexpr (std::invocable<F, Db, Inst, const T&, Call>)
                return run(database, installation, input, call);
            else
                return run(database, installation, input);
        });
    };
}

// A progress command: its `input` carries the task's scope beside its own keys.
template <class T, class F>
commands::CommandHandler progress_command(std::string operation, F run) {
    return [operation = std::move(operation), run](CommandCall& call) -> CommandAnswer {
        // The argument is first taken as plain JSON, because the same object is decoded twice:
        // once for the scope and once for the command's own keys. Both have to succeed before the
        // database is touched.
        const core::Json raw = QM_TRY(call.arg<core::Json>("input"));
        auto scope = core::decode_json<TaskProgressScope>(raw);
        // The message is put together by hand since these decodes don't go through call.arg; both
        // failures use the same wording, so the caller sees one kind of argument error.
        if (!scope) return std::unexpected(commands::CommandError("参数 input 无效：" + scope.error().text()));
        auto input = core::decode_json<T>(raw);
        if (!input) return std::unexpected(commands::CommandError("参数 input 无效：" + input.error().text()));
        // The input is passed as an lvalue, so a handler that declares it by value works on its
        // own copy and may change it, as register_progress does.
        return run_local(call, operation, [&](Db database, Inst installation) {
            return run(database, installation, *scope, *input, call);
        });
    };
}

// A value of the rule's as its record's JSON, or the rule's refusal.
template <class T, class Encode>
Outcome json_or(std::expected<T, std::string> outcome, Encode&& encode) {
    // The error is moved out and returned before `encode` is reached, so encoders see only values
    // that exist.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return core::Json(encode(*outcome));
}

template <class T, class Encode>
Outcome json_array_or(std::expected<std::vector<T>, std::string> outcome, Encode&& encode) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    core::Json out = core::Json::array();
    for (const T& item : *outcome) out.push_back(encode(item));
    return out;
}

// The session stopper the program registers, or none.
StopSession session_stopper(Call call) {
    // The lookup happens when a command runs, not when the table is filled. With nothing
    // registered the result is a default-constructed StopSession, so whoever receives it must test
    // it before calling.
    const auto* stopper = call.managed_state().get<BankruptcySessionStopper>();
    return stopper ? stopper->stop : StopSession();
}

// Task sessions.

Outcome start_local_task(Db d, Inst i, const StartLocalTaskInput& in, Call call) {
    // The project and task ids are passed one by one, and no CLI locator is needed, unlike the
    // Feishu start below, which takes the whole input.
    return json_or(start_bankruptcy_local_task(d, i, in.project_id, in.task_id,
                                               call.managed_state().get<independent_pi::IndependentPiRuntime>()),
                   [](const auto& started) { return started_task_session_json(started); });
}

Outcome start_feishu_task(Db d, Inst i, const StartFeishuTaskInput& in, Call call) {
    return json_or(start_bankruptcy_task(d, default_cli_locator(), i, in,
                                         call.managed_state().get<independent_pi::IndependentPiRuntime>()),
                   [](const auto& started) { return started_task_session_json(started); });
}

Outcome list_task_sessions(Db d, Inst i, const ListTaskSessionsInput& in) {
    // Every origin other than Feishu goes to the local list. Both calls must return the same type
    // for the conditional to compile, and so one encoder serves both.
    return json_array_or(in.origin == Origin::Feishu
                             ? list_feishu_task_sessions(d, default_cli_locator(), i, in.base_token,
                                                         in.expected_account_fingerprint)
                             : list_local_task_sessions(d, i),
                         [](const auto& e) { return task_session_entry_json(e); });
}

// The argument here is a bare string called sessionId and not an `input` record, so input_command
// doesn't fit and the handler decodes it itself before calling run_local.
CommandAnswer load_work_draft_command(CommandCall& call) {
    const std::string session_id = QM_TRY(call.arg<std::string>("sessionId"));
    return run_local(call, "load_work_draft", [&](Db d, Inst i) {
        return json_or(load_work_draft(d, i, session_id), [](const auto& loaded) { return core::encode_json(loaded); });
    });
}

// A task's progress and its output files.

Outcome register_progress(Db d, Inst i, Scope scope, RegisterTaskProgressInput in, Call) {
    // The scope decoded by progress_command replaces whatever the input record holds there, so the
    // registration uses the same scope that was checked at decoding. The parameter is taken by
    // value to allow this.
    in.scope = scope;
    return json_or(register_task_progress(d, default_cli_locator(), i, in),
                   [](const auto& record) { return task_progress_record_json(record); });
}

// The unnamed parameter is the same scope decoded a second time: this command has no keys of its
// own, but progress_command still needs a type to decode.
Outcome list_progress(Db d, Inst i, Scope scope, const TaskProgressScope&, Call) {
    // The scope has to resolve first, since list_rows needs the resolved value as well as the
    // scope; if it doesn't, the refusal is the answer.
    auto resolved = resolve_scope(d, default_cli_locator(), i, scope);
    if (!resolved) return std::unexpected(resolved.error());
    return json_array_or(list_rows(d, i, scope, *resolved), [](const auto& r) { return task_progress_record_json(r); });
}

Outcome list_output_files(Db d, Inst i, Scope scope, const OutputFilesInput& in, Call) {
    auto resolved = resolve_scope(d, default_cli_locator(), i, scope);
    if (!resolved) return std::unexpected(resolved.error());
    const auto file_json = [](const auto& f) { return task_output_file_json(f); };
    // Without a selection the files are found from the case root and the scope. With one, only the
    // root and the chosen names are passed on, so the scope matters there just for finding the
    // root.
    if (!in.selected_files) return json_array_or(output_files(resolved->case_root, scope), file_json);
    return json_array_or(selected_output_files(resolved->case_root, *in.selected_files), file_json);
}

Outcome open_progress_file(Db d, Inst i, Scope scope, OpenTaskProgressFileInput in, Call call) {
    in.scope = scope;
    // A program that registers no opener is still served: an empty TaskFileOpener is passed, and
    // open_task_progress_file receives it in place of a real one.
    const auto* opener = call.managed_state().get<TaskFileOpener>();
    auto done = open_task_progress_file(d, default_cli_locator(), i, in, opener ? *opener : TaskFileOpener{});
    if (!done) return std::unexpected(done.error());
    // Opening a file yields nothing to show, so success is answered as JSON null.
    return core::Json(nullptr);
}

// The workbench's snapshot, trash and settings.

CommandAnswer read_local_snapshot_command(CommandCall& call) {
    // Answered as the text it is written as: the snapshot can be large.
    std::string text;
    // The text leaves through the captured variable, and the null returned by the body only
    // signals success. This keeps run_local's handling of failures without parsing the snapshot
    // into a JSON value and writing it out again.
    auto answer = run_local(call, "read_local_snapshot", [&](Db d, Inst i) -> Outcome {
        auto written = read_local_snapshot_text(d, i);
        if (!written) return std::unexpected(written.error());
        text = std::move(*written);
        return core::Json(nullptr);
    });
    // A failure must be returned before `text` is used, because it is still empty then and would
    // go out as the answer.
    if (!answer.ok()) return answer;
    return CommandAnswer::json_text(std::move(text));
}

// With no argument to decode, this goes straight to run_local. The result of list_local_trash
// already converts to an Outcome, so no encoder is needed.
CommandAnswer list_local_trash_command(CommandCall& call) {
    return run_local(call, "list_local_trash", [](Db d, Inst i) { return list_local_trash(d, i); });
}

CommandAnswer get_settings_command(CommandCall& call) {
    return run_local(call, "get_settings", [](Db d, Inst i) { return get_bankruptcy_settings(d, i); });
}

}  // namespace

// The first string of each entry is the name the front end calls; the second, inside the handler,
// is the operation name given to run_bankruptcy_command. They aren't always the same name without
// a prefix: start_bankruptcy_task_v5 runs as start_task. Changing one doesn't change the other.
void register_local_workbench_commands(commands::CommandTable& table) {
    table.add_all(
        commands::CommandMode::Async,
        {
            {"bankruptcy_create_local_project",
             input_command<LocalProjectFields>("create_local_project",
                                               [](Db d, Inst i, const LocalProjectFields& in) {
                                                   // The rule's result is returned as it is, because it
                                                   // already converts to an Outcome; the other create
                                                   // and update entries work the same way.
                                                   return create_local_project(d, i, in);
                                               })},
            {"bankruptcy_update_local_project",
             input_command<UpdateLocalProjectInput>("update_local_project",
                                                    [](Db d, Inst i, const UpdateLocalProjectInput& in) {
                                                        return update_local_project(d, i, in);
                                                    })},
            {"bankruptcy_create_local_task",
             input_command<CreateLocalTaskInput>("create_local_task", [](Db d, Inst i, const CreateLocalTaskInput& in) {
                 return create_local_task(d, i, in);
             })},
            {"bankruptcy_update_local_task",
             input_command<UpdateLocalTaskInput>("update_local_task", [](Db d, Inst i, const UpdateLocalTaskInput& in) {
                 return update_local_task(d, i, in);
             })},
            {"bankruptcy_create_local_management_item",
             input_command<CreateLocalItemInput>("create_local_management_item",
                                                 [](Db d, Inst i, const CreateLocalItemInput& in) {
                                                     return create_local_item(d, i, in);
                                                 })},
            {"bankruptcy_update_local_management_item",
             input_command<UpdateLocalItemInput>("update_local_management_item",
                                                 [](Db d, Inst i, const UpdateLocalItemInput& in) {
                                                     return update_local_item(d, i, in);
                                                 })},
            {"bankruptcy_delete_local_record",
             input_command<DeleteLocalInput>("delete_local_record",
                                             [](Db d, Inst i, const DeleteLocalInput& in, Call call) {
                                                 // The Call parameter is here only to fetch the
                                                 // session stopper, which delete_local_record takes
                                                 // as an argument. Dropping it would make
                                                 // input_command choose the form without the call.
                                                 return delete_local_record(d, i, in, session_stopper(call));
                                             })},
            {"bankruptcy_link_local_project_case",
             input_command<LinkLocalCaseInput>("link_local_project_case",
                                               [](Db d, Inst i, const LinkLocalCaseInput& in, Call call) {
                                                   // Linking a case takes the stopper too, as deletion
                                                   // does, while restoring a record below does without
                                                   // it.
                                                   return link_local_project_case(d, i, in, session_stopper(call));
                                               })},
            {"bankruptcy_restore_local_record",
             input_command<RestoreLocalInput>("restore_local_record", [](Db d, Inst i, const RestoreLocalInput& in) {
                 return restore_local_record(d, i, in);
             })},
            {"bankruptcy_save_settings",
             input_command<SaveSettingsInput>("save_settings", [](Db d, Inst i, const SaveSettingsInput& in) {
                 return save_bankruptcy_settings(d, i, in);
             })},
            {"start_bankruptcy_local_task_v5", input_command<StartLocalTaskInput>("start_local_task", start_local_task)},
            {"start_bankruptcy_task_v5", input_command<StartFeishuTaskInput>("start_task", start_feishu_task)},
            {"bankruptcy_save_work_draft",
             input_command<SaveWorkDraftInput>("save_work_draft",
                                               [](Db d, Inst i, const SaveWorkDraftInput& in) {
                                                   // Saving a draft returns a record and not JSON, so
                                                   // it goes through json_or, as loading a draft does.
                                                   return json_or(save_work_draft(d, i, in), [](const auto& saved) {
                                                       return core::encode_json(saved);
                                                   });
                                               })},
            {"bankruptcy_load_work_draft", load_work_draft_command},
            {"bankruptcy_register_task_progress",
             progress_command<RegisterTaskProgressInput>("register_task_progress", register_progress)},
            {"bankruptcy_list_task_progress", progress_command<TaskProgressScope>("list_task_progress", list_progress)},
            {"bankruptcy_list_task_output_files",
             progress_command<OutputFilesInput>("list_task_output_files", list_output_files)},
            {"bankruptcy_open_task_progress_file",
             progress_command<OpenTaskProgressFileInput>("open_task_progress_file", open_progress_file)},
            {"bankruptcy_list_task_sessions",
             input_command<ListTaskSessionsInput>("list_task_sessions", list_task_sessions)},
            {"bankruptcy_read_local_snapshot", read_local_snapshot_command},
            {"bankruptcy_list_local_trash", list_local_trash_command},
            {"bankruptcy_get_settings", get_settings_command},
        });
}

}  // namespace qm::bankruptcy
