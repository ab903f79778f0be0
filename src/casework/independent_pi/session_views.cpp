/*
 * Carries out the side bar's session commands, the folder picker's new folder and the start facts.
 * A session command decodes its input, passes check_session_task_access, resolves the personal
 * data space and only then touches the row, which is looked up by space and id together. Rename,
 * pin and archive share update_session_column and answer with a view read back from the database.
 * Deleting also holds the runtime's mutex, because it must exclude a turn starting meanwhile.
 * Failures come back as text for the user.
 */
#include "casework/independent_pi/session_views.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/documents_folder.h"
#include "foundation/base/paths.h"
#include "foundation/base/version.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/store.h"
#include "foundation/platform/dirs.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi {

struct RenameIndependentPiSessionInput {
    std::string session_id;
    std::string title;
};
struct SetIndependentPiPinnedInput {
    std::string session_id;
    bool pinned = false;
};
struct SetIndependentPiArchivedInput {
    std::string session_id;
    bool archived = false;
};
struct DeleteIndependentPiSessionInput {
    std::string session_id;
};
struct CreateIndependentPiDirInput {
    std::string parent_path;
    std::string name;
};

}  // namespace qm::independent_pi

namespace qm::core {
using namespace qm::independent_pi;
template <>
struct JsonRecord<RenameIndependentPiSessionInput> {
    static constexpr std::string_view name = "RenameIndependentPiSessionInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&RenameIndependentPiSessionInput::session_id>("sessionId"),
        json_field<&RenameIndependentPiSessionInput::title>("title"),
    };
};
template <>
struct JsonRecord<SetIndependentPiPinnedInput> {
    static constexpr std::string_view name = "SetIndependentPiPinnedInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SetIndependentPiPinnedInput::session_id>("sessionId"),
        json_field<&SetIndependentPiPinnedInput::pinned>("pinned"),
    };
};
template <>
struct JsonRecord<SetIndependentPiArchivedInput> {
    static constexpr std::string_view name = "SetIndependentPiArchivedInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SetIndependentPiArchivedInput::session_id>("sessionId"),
        json_field<&SetIndependentPiArchivedInput::archived>("archived"),
    };
};
template <>
struct JsonRecord<DeleteIndependentPiSessionInput> {
    // Unlike the other four records, this one's name is not the struct's name, so renaming the
    // struct does not call for a change here.
    static constexpr std::string_view name = "IndependentPiSessionIdInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&DeleteIndependentPiSessionInput::session_id>("sessionId"),
    };
};
template <>
struct JsonRecord<CreateIndependentPiDirInput> {
    static constexpr std::string_view name = "CreateIndependentPiDirInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CreateIndependentPiDirInput::parent_path>("parentPath"),
        json_field<&CreateIndependentPiDirInput::name>("name"),
    };
};
}  // namespace qm::core

namespace qm::independent_pi {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
namespace fs = std::filesystem;

namespace {

CommandAnswer refuse(std::string text) { return CommandAnswer::failure(std::move(text)); }

// Without a registered runtime nothing counts as running, so the commands still work and the view
// shows the session as idle.
bool running_now(const CommandCall& call, std::string_view session_id) {
    const auto* runtime = call.managed_state().get<IndependentPiRuntime>();
    return runtime && runtime->is_running(session_id);
}

// One UPDATE of a flag or the title on the session of this data space;
// `updated_at` stays, so the list order does not move.
std::expected<void, std::string> update_session_column(const db::V5Database& database, std::string_view column,
                                                       const std::string& value_text, std::optional<int64_t> value_flag,
                                                       std::string_view space, std::string_view session_id,
                                                       std::string_view failure_prefix) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string(failure_prefix) + conn.error().text());
    // The column name becomes part of the SQL text, so it must come from a literal in this code
    // and never from input. The values are bound as parameters.
    const std::string sql =
        "UPDATE independent_pi_sessions SET " + std::string(column) + " = ?1 WHERE data_space_id = ?2 AND id = ?3";
    // The test is whether a flag was given, not whether it is set: unpinning passes an optional
    // holding 0, which still takes the first branch and stores 0. Only nullopt, as rename passes,
    // stores the text.
    auto changed = value_flag ? (*conn)->execute(sql, *value_flag, space, session_id)
                              : (*conn)->execute(sql, value_text, space, session_id);
    if (!changed) return std::unexpected(std::string(failure_prefix) + changed.error().text());
    // The statement succeeds even when no row matches, so an unknown id, or one from another data
    // space, shows up only as a count of zero.
    if (*changed == 0) return std::unexpected(std::string(kSessionNotFound));
    return {};
}

CommandAnswer reloaded_view(const CommandCall& call, const db::V5Database& database, std::string_view space,
                            std::string_view session_id) {
    // Read again after the update, so the page gets what is stored rather than an echo of its
    // input. The running state is asked for at this moment and is not taken from the row.
    auto session = load_independent_pi_session(database, space, session_id);
    if (!session) return refuse(session.error());
    return CommandAnswer(session_view_json(attach_linked_case_summary(database, *session, running_now(call, session_id))));
}

CommandAnswer rename_session(CommandCall& call) {
    const auto input = QM_TRY(call.arg<RenameIndependentPiSessionInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access) return refuse(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    // Only ASCII whitespace is cut from the ends: "  A  " becomes "A", while spaces inside the
    // title and full-width spaces stay.
    const std::string title(core::trim(input.title, core::is_ascii_whitespace));
    // Checked before the update, so a blank title leaves the old one in place.
    if (title.empty()) return refuse("会话名称不能为空");
    if (auto done = update_session_column(*database, "title", title, std::nullopt, *space, input.session_id,
                                          "重命名独立 Pi 会话失败：");
        !done)
        return refuse(done.error());
    return reloaded_view(call, *database, *space, input.session_id);
}

CommandAnswer set_pinned(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SetIndependentPiPinnedInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access) return refuse(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    // The empty text is ignored here, because a flag is always given.
    if (auto done = update_session_column(*database, "pinned", {}, input.pinned ? 1 : 0, *space, input.session_id,
                                          "更新独立 Pi 会话置顶失败：");
        !done)
        return refuse(done.error());
    return reloaded_view(call, *database, *space, input.session_id);
}

CommandAnswer set_archived(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SetIndependentPiArchivedInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access) return refuse(access.error());
    // Only archiving asks whether the session runs; taking it out of the archive is allowed at any
    // time.
    if (input.archived && running_now(call, input.session_id)) return refuse("正在运行的会话不能归档，先停止再归档");
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    if (auto done = update_session_column(*database, "archived", {}, input.archived ? 1 : 0, *space, input.session_id,
                                          "更新独立 Pi 会话归档失败：");
        !done)
        return refuse(done.error());
    return reloaded_view(call, *database, *space, input.session_id);
}

CommandAnswer delete_session(CommandCall& call) {
    const auto input = QM_TRY(call.arg<DeleteIndependentPiSessionInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access) return refuse(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return refuse(space.error());
    // Held until the row and its session file are gone, so no turn can
    // start on a session that is being deleted.
    auto* runtime = call.managed_state().get<IndependentPiRuntime>();
    // Declared outside the if, so the lock lives until the function returns. Inside the block it
    // would be released before the row is deleted.
    std::unique_lock<std::mutex> hold;
    if (runtime) {
        // The check and the deletion happen under one hold of the mutex. The map is searched
        // directly, as the lock is already held at this point.
        hold = std::unique_lock<std::mutex>(runtime->mu);
        if (runtime->active_runs.contains(input.session_id)) return refuse("正在运行的会话不能删除，先停止再删除");
    }
    // Loaded before the DELETE because the path of the session file is known only from the row.
    auto session = load_independent_pi_session(*database, *space, input.session_id);
    if (!session) return refuse(session.error());
    {
        // The block gives up the connection handle before the file is touched.
        auto conn = database->acquire();
        if (!conn) return refuse("删除独立 Pi 会话失败：" + conn.error().text());
        auto removed = (*conn)->execute("DELETE FROM independent_pi_sessions WHERE data_space_id = ?1 AND id = ?2",
                                        *space, input.session_id);
        if (!removed) return refuse("删除独立 Pi 会话失败：" + removed.error().text());
        if (*removed == 0) return refuse(std::string(kSessionNotFound));
    }
    // The file goes last: had the DELETE failed, the function would have returned with both row
    // and file still there. A session without a file has an empty path and skips this.
    if (!session->session_file.empty()) {
        std::error_code ec;
        // Only a regular file is removed, so a path that is missing or names a folder is left
        // alone. Errors land in ec and are dropped, and the command still answers success since
        // the row is already gone.
        if (fs::is_regular_file(session->session_file, ec)) fs::remove(session->session_file, ec);  // best effort
    }
    return CommandAnswer(core::Json());
}

CommandAnswer create_dir(CommandCall& call) {
    const auto input = QM_TRY(call.arg<CreateIndependentPiDirInput>("input"));
    // Asked before the paths are looked at, so without the acknowledgement nothing is created.
    if (auto ack = require_risk_acknowledgement(); !ack) return refuse(ack.error());
    auto parent = validate_agent_working_directory(input.parent_path);
    if (!parent) return refuse(parent.error());
    auto name = validate_new_folder_name(input.name);
    if (!name) return refuse(name.error());
    // The checked name holds no separator and is not "." or "..", so the target is a direct child
    // of the parent.
    const fs::path target = *parent / *name;
    struct stat st {};
    // An existing folder is answered as if it had just been made, so repeating the command is
    // harmless. stat follows links, so a link to a folder counts as a folder. When stat fails for
    // whatever reason, mkdir below decides and its error is reported.
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return CommandAnswer(core::Json(target.string()));
        return refuse("同名文件已存在，换一个名字");
    }
    // Makes a single level, never missing parents. The process umask narrows the 0777 mode.
    if (::mkdir(target.c_str(), 0777) != 0) return refuse("新建文件夹失败：" + std::string(std::strerror(errno)));
    return CommandAnswer(core::Json(target.string()));
}

CommandAnswer bootstrap(CommandCall&) {
    auto facts = build_independent_pi_bootstrap();
    if (!facts) return refuse(facts.error());
    return CommandAnswer(std::move(*facts));
}

}  // namespace

std::expected<void, std::string> check_session_task_access(const db::V5Database& database,
                                                           std::string_view session_id) {
    // Only success or failure of the lookup matters here; the resolved scope itself is dropped.
    auto scope = resolve_session_scope(database, session_id);
    if (scope) return {};
    base::append_diagnostic_log_line("[independent-pi] task_session_access_rejected: " + scope.error());
    return std::unexpected(scope.error());
}

std::expected<std::string, std::string> validate_new_folder_name(std::string_view name) {
    // A view into the caller's text, which is why the result is copied into a string on return.
    const std::string_view trimmed = core::trim(name, core::is_ascii_whitespace);
    if (trimmed.empty()) return std::unexpected(std::string("请输入文件夹名称"));
    // Only these exact names are refused; something like "..a" is an ordinary name and passes.
    if (trimmed == "." || trimmed == "..") return std::unexpected(std::string("文件夹名称无效"));
    // The length 3 is given because the third character is NUL; built from the literal alone, the
    // view would end before it and hold two. A NUL must be refused since mkdir reads a C string
    // and would turn "a\0b" into "a".
    if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::unexpected(std::string("文件夹名称不能包含路径分隔符"));
    return std::string(trimmed);
}

std::expected<core::Json, std::string> build_independent_pi_bootstrap() {
    // Settings that cannot be read count as default ones, so the page can still start. An unknown
    // home folder, data root or documents folder does fail the call.
    auto stored = settings::load_settings();
    const settings::Settings settings_copy = stored ? *stored : settings::Settings{};
    auto home = platform::home_dir();
    if (!home) return std::unexpected(std::string("无法解析用户主目录"));
    const fs::path pi_agent = *home / ".pi" / "agent";
    // Stays empty when the setting is absent or blank, and the page then gets null.
    std::optional<std::string> kb_path;
    if (settings_copy.local_kb_root) {
        const std::string_view t = core::trim(*settings_copy.local_kb_root, core::is_ascii_whitespace);
        if (!t.empty()) kb_path = std::string(t);
    }
    // With an error code is_directory answers false instead of throwing. A missing enabled setting
    // counts as on, so only an explicit false hides an existing folder. The expanded path serves
    // this check alone: "~/kb" is tested under the home folder but reported as "~/kb".
    std::error_code ec;
    // The setting may be kept as "~/…", as the first start writes it.
    const bool kb_exists = kb_path && settings_copy.local_kb_enabled.value_or(true) &&
                           fs::is_directory(settings::expand_home_path(*kb_path), ec);
    // Falls back to the stable variant when the current one cannot be told.
    auto variant = base::current_app_variant();
    auto root = base::resolve_app_data_root(variant ? *variant : base::AppVariant::Stable);
    if (!root) return std::unexpected("应用数据目录无效: " + root.error().text());
    auto chat_workspace = base::documents_subfolder("Agent工作区");
    if (!chat_workspace) return std::unexpected(chat_workspace.error());
    // The bootstrap test compares the keys in the order they are added here, so a new or moved key
    // needs the same change there.
    core::Json out = core::Json::object();
    out["homeDir"] = home->string();
    out["kbPath"] = kb_path ? core::Json(*kb_path) : core::Json();
    out["kbExists"] = kb_exists;
    out["logPath"] = (*root / "logs" / "quillmark.log").string();
    out["piAgentDir"] = pi_agent.string();
    out["existingPiAgent"] = fs::is_directory(pi_agent, ec);
    out["appVersion"] = std::string(base::kQuillMarkVersion);
    out["ackRevision"] = std::string(settings::kCurrentRiskRevision);
    out["chatWorkspacePath"] = chat_workspace->string();
    return out;
}

// The first four commands name a session and begin with its access check. The last two carry no
// session id, so no such check applies to them.
void register_session_view_commands(CommandTable& table) {
    table.add_async("independent_pi_rename_session", rename_session);
    table.add_async("independent_pi_set_pinned", set_pinned);
    table.add_async("independent_pi_set_archived", set_archived);
    table.add_async("independent_pi_delete_session", delete_session);
    table.add_async("independent_pi_create_dir", create_dir);
    table.add_async("independent_pi_bootstrap", bootstrap);
}

}  // namespace qm::independent_pi
