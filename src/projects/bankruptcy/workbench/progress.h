// A bankruptcy task's progress log and output files: the scope a progress
// command works in (ending in the linked case's folder), the checks that
// keep every chosen path a regular file inside that folder, the listing of
// the task's output folder, and the append-only registration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/core/json.h"
#include "foundation/platform/opener_error.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct TaskProgressScope {
    Origin source = Origin::Local;
    std::string project_id, task_id;
    std::optional<std::string> session_id, base_token, expected_account_fingerprint;
};

struct ResolvedTaskScope {
    std::optional<std::int64_t> project_link_revision;
    std::string case_id;
    std::filesystem::path case_root;  // canonical, a folder when resolved
    std::string account_fingerprint, base_url, projects_table_id;
};

// A Feishu task is read afresh through `locate`.
std::expected<ResolvedTaskScope, std::string> resolve_scope(const db::V5Database& database, const CliLocator& locate,
                                                            const std::string& installation_id,
                                                            const TaskProgressScope& scope);

// (canonical file, path relative to the case folder with "/" separators).
using CaseFile = std::pair<std::filesystem::path, std::string>;
std::expected<CaseFile, std::string> relative_file(const std::filesystem::path& case_root, std::string_view text);
// As above, for a pick that may also be absolute.
std::expected<CaseFile, std::string> selected_file(const std::filesystem::path& case_root, std::string_view text);

struct TaskOutputFile {
    std::string relative_path, name;
    std::uint64_t size = 0;
    std::optional<std::string> modified_at;
};
core::Json task_output_file_json(const TaskOutputFile& file);
inline constexpr std::size_t kMaxOutputFiles = 1000;
std::expected<std::vector<TaskOutputFile>, std::string> output_files(const std::filesystem::path& case_root,
                                                                     const TaskProgressScope& scope);
// The user's picks, each checked, in the order given (a file picked twice is
// listed twice); the first failing pick ends the listing.
inline constexpr std::size_t kMaxSelectedFiles = 100;
std::expected<std::vector<TaskOutputFile>, std::string> selected_output_files(
    const std::filesystem::path& case_root, const std::vector<std::string>& picks);

struct RegisterTaskProgressInput {
    TaskProgressScope scope;
    std::string note;
    std::vector<std::string> files;
    bool mark_completed = false;
    std::optional<std::int64_t> expected_revision;
    std::optional<std::string> reported_at, actual_completion_date;
};

struct TaskProgressRecord {
    std::string id;
    std::optional<std::string> session_id;
    std::string case_id, note;
    std::vector<std::string> files;
    bool marked_completed = false;
    std::optional<std::string> actual_completion_date, reported_at;
    std::string created_at;
};
core::Json task_progress_record_json(const TaskProgressRecord& record);

std::expected<TaskProgressRecord, std::string> register_task_progress(const db::V5Database& database,
                                                                      const CliLocator& locate,
                                                                      const std::string& installation_id,
                                                                      const RegisterTaskProgressInput& input);
// The entries of one scope, newest first, of every case the project was linked to.
std::expected<std::vector<TaskProgressRecord>, std::string> list_rows(const db::V5Database& database,
                                                                      const std::string& installation_id,
                                                                      const TaskProgressScope& scope,
                                                                      const ResolvedTaskScope& resolved);

struct OpenTaskProgressFileInput {
    TaskProgressScope scope;
    std::string progress_id, relative_path;
    bool reveal = false;
};
// Opens a file with its default application, or shows it in its folder.
struct TaskFileOpener {
    std::function<std::expected<void, platform::OpenerError>(const std::filesystem::path&)> open, reveal;
};
std::expected<void, std::string> open_task_progress_file(const db::V5Database& database,
                                                         const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const OpenTaskProgressFileInput& input,
                                                         const TaskFileOpener& opener);
// The extension, ASCII lower-cased, is one the default application may open.
bool is_openable_output_extension(const std::filesystem::path& file);

}  // namespace qm::bankruptcy

namespace qm::core {

template <>
struct JsonRecord<bankruptcy::TaskProgressScope> {
    static constexpr std::string_view name = "TaskProgressScope";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::TaskProgressScope::source>("source"),
        json_field<&bankruptcy::TaskProgressScope::project_id>("projectId"),
        json_field<&bankruptcy::TaskProgressScope::task_id>("taskId"),
        json_field<&bankruptcy::TaskProgressScope::session_id>("sessionId"),
        json_field<&bankruptcy::TaskProgressScope::base_token>("baseToken"),
        json_field<&bankruptcy::TaskProgressScope::expected_account_fingerprint>("expectedAccountFingerprint"),
    };
};

// The scope's keys stand beside the entry's own.
template <>
struct JsonRecord<bankruptcy::RegisterTaskProgressInput> {
    static constexpr std::string_view name = "RegisterTaskProgressInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::RegisterTaskProgressInput::note>("note"),
        json_field<&bankruptcy::RegisterTaskProgressInput::files>("files"),
        json_field<&bankruptcy::RegisterTaskProgressInput::mark_completed>("markCompleted", {.use_default = true}),
        json_field<&bankruptcy::RegisterTaskProgressInput::expected_revision>("expectedRevision"),
        json_field<&bankruptcy::RegisterTaskProgressInput::reported_at>("reportedAt"),
        json_field<&bankruptcy::RegisterTaskProgressInput::actual_completion_date>("actualCompletionDate"),
    };
};

template <>
struct JsonRecord<bankruptcy::OpenTaskProgressFileInput> {
    static constexpr std::string_view name = "OpenTaskProgressFileInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::OpenTaskProgressFileInput::progress_id>("progressId"),
        json_field<&bankruptcy::OpenTaskProgressFileInput::relative_path>("relativePath"),
        json_field<&bankruptcy::OpenTaskProgressFileInput::reveal>("reveal", {.use_default = true}),
    };
};

}  // namespace qm::core
