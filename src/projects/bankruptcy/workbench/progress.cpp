/*
 * Keeps the progress log of a bankruptcy task and checks the case-folder files it refers to.
 * Registering and opening both begin with resolve_scope, which turns the caller's scope into a
 * case, an account and table identity, and a canonical case folder. File choices then go through
 * relative_file, which resolves links and gives back a path inside that folder. Registration
 * checks the facts it resolved a second time inside a write transaction, because they may have
 * changed since, and then stores the record and raises the local task's revision in one commit.
 * Opening starts from the stored rows of the same scope and hands over a file that its record
 * names.
 */
#include "projects/bankruptcy/workbench/progress.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/workbench/project_links.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/global_search/bankruptcy_links.h"
#include "casework/independent_pi/store.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kFolderUnavailable = "关联案件文件夹不可用。";

// The operating system's number is logged beside the kind derived from it: error 2 gives
// os_code=Some(2), while an empty error code gives None.
void log_io(std::string_view operation, const std::error_code& ec) {
    const std::string code = ec ? "Some(" + std::to_string(ec.value()) + ")" : std::string("None");
    base::append_diagnostic_log_line(
        "[bankruptcy] operation_failed op=progress." + std::string(operation) + " error_class=io kind=" +
        std::string(core::io_error_kind_name(core::io_error_kind_from_errno(ec.value()))) + " os_code=" + code);
}
void log_prefix(std::string_view operation) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=progress." + std::string(operation) +
                                     " error_class=format detail=prefix not found");
}
// The detail stays in the diagnostic log; callers return a general sentence for the user, in most
// cases without the database's own words.
void log_persist(std::string_view error_class, std::string_view detail) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=progress.persist_progress error_class=" +
                                     std::string(error_class) + " detail=" + std::string(detail));
}

// Compares whole path components and not characters, so /case/ab is not inside /case/a. Equal
// paths count as inside. The test is purely lexical: it does not look at links, so both paths have
// to be resolved beforehand.
bool is_inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

// The part of `file` below `folder`, "/"-separated; nothing when `folder`
// is not a prefix.
std::optional<std::string> below(const fs::path& file, const fs::path& folder) {
    if (!is_inside(file, folder)) return std::nullopt;
    const fs::path rest = file.lexically_relative(folder);
    // The folder itself gives an empty text, which is different from no value. selected_file
    // passes that text on to relative_file, where an empty path is refused.
    if (rest.empty() || rest == ".") return std::string();
    // Invalid UTF-8 is replaced so that the path can be stored and sent as JSON text.
    return core::replace_every(core::to_valid_utf8_lossy(rest.generic_string()), "\\", "/");
}

// Size and modification time of a checked case file, links followed.
std::expected<TaskOutputFile, std::error_code> describe_file(const CaseFile& file) {
    // The path is already canonical, so size and time belong to the file a link led to. The
    // relative path is taken over as the check produced it.
    struct stat st {};
    if (::stat(file.first.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    // Seconds and nanoseconds are added before the conversion, so the fraction of the file time is
    // not lost before the time is formatted.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return TaskOutputFile{file.second, core::to_valid_utf8_lossy(file.first.filename().string()),
                          static_cast<std::uint64_t>(st.st_size),
                          core::format_rfc3339(std::chrono::time_point_cast<core::SystemTime::duration>(t))};
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---- scope -------------------------------------------------------------------------------

std::expected<ResolvedTaskScope, std::string> resolve_scope(const db::V5Database& database, const CliLocator& locate,
                                                            const std::string& installation_id,
                                                            const TaskProgressScope& scope) {
    // Checked before anything else because the Feishu branches below dereference the token without
    // asking again.
    if (scope.source == Origin::Feishu && (!scope.base_token || !is_valid_feishu_id(*scope.base_token)))
        return std::unexpected(std::string("缺少有效飞书项目表范围，请从任务页重新打开。"));
    ResolvedTaskScope out;
    // An empty session id counts as no session, and registration applies the same rule when it
    // fills the record.
    const bool with_session = scope.session_id && !scope.session_id->empty();
    if (with_session) {
        auto validated = validate_task_session(database, locate, installation_id, *scope.session_id);
        if (!validated) return std::unexpected(validated.error());
        if (!*validated) return std::unexpected(std::string("这个会话没有绑定办理任务。"));
        const TaskSessionBinding& b = (*validated)->binding;
        // The session's stored binding decides; the ids in the request are merely compared with
        // it. A request that names another task than the one its session was opened for is
        // refused, so progress cannot end up under the wrong task.
        bool same = b.origin == scope.source && b.project_id == scope.project_id && b.task_id == scope.task_id;
        if (same && scope.source == Origin::Feishu) {
            // For Feishu the project and task ids are not enough, since they do not say which Base
            // they come from. The token derived from the binding's address has to match as well.
            auto token = session_project_table_scope(b.base_url);
            if (!token) return std::unexpected(token.error());
            same = *token == *scope.base_token;
        }
        if (!same) return std::unexpected(std::string("会话与当前任务不一致，请重新打开办理。"));
        // Everything passed on comes from the binding, so this path does not read the task's
        // records itself.
        out.case_id = b.case_id;
        out.account_fingerprint = b.account_fingerprint;
        out.base_url = b.base_url;
        out.projects_table_id = b.projects_table_id;
        out.project_link_revision = b.project_link_revision;
    } else if (scope.source == Origin::Local) {
        // Called for its refusal: the overview itself is not used, but a project or task that
        // cannot be loaded ends the request here.
        auto context = task_context_overview(database, installation_id, scope.project_id, scope.task_id);
        if (!context) return std::unexpected(context.error());
        auto project = load_project(database, installation_id, scope.project_id);
        if (!project) return std::unexpected(project.error());
        // The project may exist without a linked case; there is then no folder to choose files
        // from.
        if (!project->case_id) return std::unexpected(std::string("请先为项目关联本机案件。"));
        out.case_id = *project->case_id;
    } else {
        auto account = require_project_bases_account(locate);
        if (!account) return std::unexpected(account.error());
        // The joined Base is looked up before the remote read and again after it. Both are
        // compared further down.
        auto first = require_joined(database.pool(), installation_id, account->account_fingerprint, *scope.base_token);
        if (!first) return std::unexpected(first.error());
        auto context = locate();
        if (!context) return std::unexpected(context.error());
        auto task = read_feishu_task_with_project(*context, *first, scope.project_id, scope.task_id);
        if (!task) return std::unexpected(task.error().message);
        // The linked case must exist and be open; a project without one is
        // answered in the progress page's own words.
        auto link = require_project_case_coded(database, installation_id, task->user.account_fingerprint,
                                               task->base_url, task->projects_table_id, task->project_record_id);
        if (!link)
            return std::unexpected(link.error().code == kProjectCaseMissing ? std::string("请先为项目关联本机案件。")
                                                                            : std::move(link.error().message));
        auto second = require_joined(database.pool(), installation_id, account->account_fingerprint, *scope.base_token);
        if (!second) return std::unexpected(second.error());
        // The remote read takes time, and the configuration can be changed while it runs. A
        // difference means that the task was read through a connection that no longer holds, so
        // the result is dropped.
        if (connection_value(*second) != connection_value(*first))
            return std::unexpected(std::string("项目表配置已变化，请重新读取。"));
        out.case_id = *link->case_id;
        // Kept so that registration can tell inside its transaction whether the link is still the
        // one resolved here.
        out.project_link_revision = link->revision;
        out.account_fingerprint = task->user.account_fingerprint;
        out.base_url = task->base_url;
        out.projects_table_id = task->projects_table_id;
    }
    // Applies to both Feishu paths, with and without a session. A caller that sends no expected
    // fingerprint skips the comparison.
    if (scope.source == Origin::Feishu && scope.expected_account_fingerprint &&
        *scope.expected_account_fingerprint != out.account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请刷新工作台后重试。"));

    // From here on the three ways of finding the case run together: the case has to exist and be
    // available, and its material folder has to resolve.
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto title = independent_pi::load_case_title(database, *space, out.case_id);
    if (!title) return std::unexpected(title.error());
    if (!*title || !(*title)->available) return std::unexpected(std::string("关联案件不存在或已归档，请重新关联。"));
    auto root = case_reads::load_case_material_root(database, *space, out.case_id);
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    // Resolving the folder here gives output_files the canonical root its lexical comparison
    // needs, and fails at once when the folder is gone.
    out.case_root = fs::canonical(fs::path(root->canonical_path), ec);
    if (ec) {
        log_io("resolve_scope", ec);
        return std::unexpected(std::string(kFolderUnavailable));
    }
    if (!fs::is_directory(out.case_root, ec)) return std::unexpected(std::string(kFolderUnavailable));
    return out;
}

// ---- paths -------------------------------------------------------------------------------

std::expected<CaseFile, std::string> relative_file(const fs::path& case_root, std::string_view text) {
    // Checks come in three stages: characters, then path segments, then the file system. The first
    // two refuse without touching the disk. Backslash and colon are out because they can act as
    // separator or drive mark, so C:\a.pdf fails here; control characters are out as well, while
    // 意见/一.pdf passes.
    bool plain = !text.empty();
    for (const core::Utf8Step s : core::Utf8Scalars(text))
        if (s.scalar == '\\' || s.scalar == ':' || s.scalar < 0x20 || (s.scalar >= 0x7f && s.scalar <= 0x9f))
            plain = false;
    if (!plain) return std::unexpected(std::string("请选择案件文件夹内的相对文件路径。"));
    // An empty text has been refused above, so there is a first character to look at.
    bool clean = text.front() != '/';
    // The condition admits start equal to the length, which catches a trailing slash. For "a/" the
    // first segment is "a" and start becomes 2, equal to the length; the second segment is then
    // empty and the path is refused. For "a" start also becomes 2, past the length 1, and the loop
    // ends.
    for (std::size_t start = 0; clean && start <= text.size();) {
        // When no further slash is found, the minimum turns npos into the end of the text, so the
        // last segment is treated like the others.
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view segment = text.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") clean = false;
        start = end + 1;
    }
    if (!clean) return std::unexpected(std::string("文件路径不能使用绝对路径、空层级或上级目录。"));
    std::error_code ec;
    // Resolved here even when the caller has done so already, because the comparison below needs
    // both sides in canonical form.
    const fs::path root = fs::canonical(case_root, ec);
    if (ec) {
        log_io("relative_file", ec);
        return std::unexpected(std::string(kFolderUnavailable));
    }
    // Follows links and requires the file to exist, so the tests below apply to the real target
    // and not to the name that was typed.
    const fs::path file = fs::canonical(root / fs::path(std::string(text)), ec);
    if (ec) {
        log_io("relative_file", ec);
        return std::unexpected(std::string("所选成果文件不存在或无法读取。"));
    }
    // A link inside the folder that leads outside resolves to a path that is not below the root
    // and is refused; one that stays inside is accepted. The root itself, folders and special
    // files are refused too.
    if (!is_inside(file, root) || file == root || !fs::is_regular_file(file, ec))
        return std::unexpected(std::string("只能选择关联案件文件夹内的文件，不能选择目录或跳出文件夹的链接。"));
    // Computed from the resolved file, so a path through an inner link and the direct path give
    // the same text. Registration relies on this to drop duplicates.
    auto relative = below(file, root);
    if (!relative) {
        log_prefix("relative_file");
        return std::unexpected(std::string("文件路径超出关联案件文件夹。"));
    }
    return CaseFile{file, std::move(*relative)};
}

std::expected<CaseFile, std::string> selected_file(const fs::path& case_root, std::string_view text) {
    const fs::path path{std::string(text)};
    // A relative choice goes straight to the common check; the rest of this function reduces an
    // absolute one to the same form.
    if (!path.is_absolute()) return relative_file(case_root, text);
    // Has to come before the path is resolved, since canonical removes each ".." and the rule
    // could no longer be applied.
    for (const auto& part : path)
        if (part == "..") return std::unexpected(std::string("文件路径不能使用上级目录。"));
    std::error_code ec;
    const fs::path root = fs::canonical(case_root, ec);
    if (ec) {
        log_io("selected_file", ec);
        return std::unexpected(std::string(kFolderUnavailable));
    }
    const fs::path file = fs::canonical(path, ec);
    if (ec) {
        log_io("selected_file", ec);
        return std::unexpected(std::string("所选成果文件不存在或无法读取。"));
    }
    // With the root /c/甲 the choice /c/甲/意见/a.pdf leaves 意见/a.pdf. A file elsewhere has no such
    // remainder and is refused.
    auto rest = below(file, root);
    if (!rest) {
        log_prefix("selected_file");
        return std::unexpected(std::string("只能选择关联案件文件夹内的文件。"));
    }
    // Runs the remainder through the same check as a relative choice, so both forms obey one set
    // of rules and choosing the root itself fails there as an empty path.
    return relative_file(case_root, *rest);
}

Json task_output_file_json(const TaskOutputFile& f) {
    Json j = Json::object();
    j["relativePath"] = f.relative_path;
    j["name"] = f.name;
    j["size"] = f.size;
    j["modifiedAt"] = opt(f.modified_at);
    return j;
}

std::expected<std::vector<TaskOutputFile>, std::string> output_files(const fs::path& case_root,
                                                                     const TaskProgressScope& scope) {
    // The folder is derived from source, project and task, so each scope has its own. Unlike
    // relative_file, this function does not resolve case_root; the caller has to pass it in
    // canonical form, as resolve_scope returns it.
    const fs::path folder =
        case_root / fs::path(bankruptcy_progress_output_dir(scope.source, scope.project_id, scope.task_id));
    std::error_code ec;
    // Looks at the entry without following it. A link whose target is gone therefore does not pass
    // for a missing folder; it goes on to canonical and fails there.
    const auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) {
        // A task that has produced nothing yet has no folder, which gives an empty list and not an
        // error. Both ways of reporting a missing entry, with and without an error code, end here.
        if (!ec || ec == std::errc::no_such_file_or_directory) return std::vector<TaskOutputFile>{};
        log_io("output_files", ec);
        return std::unexpected(std::string("无法读取本任务产出目录。"));
    }
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) {
        log_io("output_files", ec);
        return std::unexpected(std::string("本任务产出目录不可用。"));
    }
    // The output folder may itself be a link, but its target has to be a folder within the case.
    if (!is_inside(canonical, case_root) || !fs::is_directory(canonical, ec))
        return std::unexpected(std::string("本任务产出目录不能跳出关联案件文件夹。"));

    std::vector<TaskOutputFile> out;
    // An explicit stack takes the place of recursion, so nesting depth does not use call stack.
    // The order of the walk does not matter, as the list is sorted at the end.
    std::vector<fs::path> stack{canonical};
    while (!stack.empty()) {
        const fs::path dir = stack.back();
        stack.pop_back();
        fs::directory_iterator it(dir, ec), end;
        if (ec) {
            log_io("output_files", ec);
            return std::unexpected(std::string("无法读取本任务产出目录。"));
        }
        for (; it != end; it.increment(ec)) {
            if (ec) {
                log_io("output_files", ec);
                return std::unexpected(std::string("无法读取本任务产出文件。"));
            }
            // Asks for the entry's own kind without following it, which the next test depends on.
            const auto kind = it->symlink_status(ec);
            if (ec) {
                log_io("output_files", ec);
                return std::unexpected(std::string("无法读取本任务产出文件。"));
            }
            // Links are left out, not refused. This keeps the walk from running in circles and
            // from leaving the case folder.
            if (fs::is_symlink(kind)) continue;
            if (fs::is_directory(kind)) {
                stack.push_back(it->path());
                continue;
            }
            auto relative = below(it->path(), case_root);
            if (!relative) {
                log_prefix("output_files");
                return std::unexpected(std::string("产出文件路径不在关联案件中。"));
            }
            // Puts a found file through the same check as a chosen one, so a listed path can later
            // be registered. One entry that fails, such as a named pipe or a name with a colon,
            // fails the whole listing.
            auto checked = relative_file(case_root, *relative);
            if (!checked) return std::unexpected(checked.error());
            auto described = describe_file(*checked);
            if (!described) {
                log_io("output_files", described.error());
                return std::unexpected(std::string("无法读取成果文件信息。"));
            }
            described->name = core::to_valid_utf8_lossy(it->path().filename().string());
            out.push_back(std::move(*described));
            // Tested after adding, so a list of exactly the limit passes and the next file ends
            // the walk at once.
            if (out.size() > kMaxOutputFiles)
                return std::unexpected(std::string("本任务成果超过 1000 个，请整理后重试。"));
        }
    }
    // Newest first, entries without a time after those with one, and equal times in order of path,
    // which makes the order the same on each call. Times are compared as text, not parsed.
    std::sort(out.begin(), out.end(), [](const TaskOutputFile& a, const TaskOutputFile& b) {
        if (a.modified_at.has_value() != b.modified_at.has_value()) return a.modified_at.has_value();
        if (a.modified_at && *a.modified_at != *b.modified_at) return *a.modified_at > *b.modified_at;
        return a.relative_path < b.relative_path;
    });
    return out;
}

std::expected<std::vector<TaskOutputFile>, std::string> selected_output_files(const fs::path& case_root,
                                                                              const std::vector<std::string>& picks) {
    // The count is checked before any path is resolved, so an oversized request costs no disk
    // access.
    if (picks.size() > kMaxSelectedFiles) return std::unexpected(std::string("一次最多选择 100 个成果文件。"));
    std::vector<TaskOutputFile> out;
    out.reserve(picks.size());
    // The result keeps the order of the choices and repeats a file chosen twice, in contrast to
    // registration, which merges them. One choice that fails ends the whole request without a
    // partial list.
    for (const std::string& pick : picks) {
        auto checked = selected_file(case_root, pick);
        if (!checked) return std::unexpected(checked.error());
        auto described = describe_file(*checked);
        if (!described) {
            log_io("bankruptcy_list_task_output_files", described.error());
            return std::unexpected(std::string("无法读取成果文件信息。"));
        }
        out.push_back(std::move(*described));
    }
    return out;
}

// ---- the log -----------------------------------------------------------------------------

Json task_progress_record_json(const TaskProgressRecord& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["sessionId"] = opt(r.session_id);
    j["caseId"] = r.case_id;
    j["note"] = r.note;
    j["files"] = r.files;
    j["markedCompleted"] = r.marked_completed;
    j["actualCompletionDate"] = opt(r.actual_completion_date);
    j["reportedAt"] = opt(r.reported_at);
    j["createdAt"] = r.created_at;
    return j;
}

// Validates as much as it can before the transaction opens, because resolving the scope may
// involve a slow Feishu read that should not hold the database's write lock. Inside it come the
// second check, the insert and the task update. Returning early anywhere leaves the transaction
// uncommitted.
std::expected<TaskProgressRecord, std::string> register_task_progress(const db::V5Database& database,
                                                                      const CliLocator& locate,
                                                                      const std::string& installation_id,
                                                                      const RegisterTaskProgressInput& input) {
    if (input.files.size() > 100) return std::unexpected(std::string("一次最多登记 100 个成果文件。"));
    const TaskProgressScope& scope = input.scope;
    auto resolved = resolve_scope(database, locate, installation_id, scope);
    if (!resolved) return std::unexpected(resolved.error());
    // The set merges duplicates and sorts: the choices b.pdf, a.pdf and b.pdf are stored as a.pdf,
    // b.pdf. Paths are compared after links are resolved, so two spellings of one file count once.
    std::set<std::string> relative;
    for (const std::string& f : input.files) {
        auto checked = selected_file(resolved->case_root, f);
        if (!checked) return std::unexpected(checked.error());
        relative.insert(checked->second);
    }
    const std::string note(core::trim_unicode_whitespace(input.note));
    // Counted after trimming and in Unicode scalars, not bytes, so a Chinese character counts as
    // one of the 30000.
    if (note.empty() || core::count_scalars(note) > 30000)
        return std::unexpected(std::string("请填写进展说明，最多 30000 字。"));
    // Registering progress writes the local database alone; there is no step here that would
    // change the Feishu record's state.
    if (input.mark_completed && scope.source == Origin::Feishu)
        return std::unexpected(std::string("飞书任务暂不支持在这里标完成。"));
    std::optional<std::string> date;
    if (input.actual_completion_date) {
        const std::string_view t = core::trim_unicode_whitespace(*input.actual_completion_date);
        // A blank date is treated as none given, and whether one is needed is decided below.
        if (!t.empty()) {
            // Ten bytes is the length of a date such as 2026-01-05. The shorter 2026-1-5, with
            // eight, is turned away here before it is normalized.
            if (t.size() != 10) return std::unexpected(std::string("实际完成日期须是 年-月-日 格式的日期。"));
            auto normalized = normalize_date(std::string(t), "实际完成日期");
            if (!normalized || !*normalized) {
                log_persist("format", "invalid calendar date " + std::string(t));
                return std::unexpected(std::string("实际完成日期须是有效的 年-月-日 日期。"));
            }
            // The first dereference is for the expected result, the second for the optional date
            // in it; both were tested above.
            date = **normalized;
        }
    }
    // Completion and date go together: neither is accepted without the other, so a stored date
    // always belongs to a record that marks completion.
    if (input.mark_completed && !date)
        return std::unexpected(std::string("请确认实际完成日期后再把任务标为已完成。"));
    if (!input.mark_completed && date)
        return std::unexpected(std::string("只有同时标为已完成时才能登记实际完成日期。"));
    std::optional<std::string> reported_at;
    // A blank time is stored as none; a time that is given but cannot be normalized refuses the
    // whole registration.
    if (input.reported_at && !core::is_blank(*input.reported_at)) {
        auto normalized = normalize_datetime(input.reported_at, "实际汇报时间");
        if (!normalized) {
            log_persist("format", "invalid date-time");
            return std::unexpected(normalized.error());
        }
        reported_at = *normalized;
    }

    TaskProgressRecord record;
    record.id = core::new_uuid_v4();
    record.session_id = scope.session_id && !scope.session_id->empty() ? scope.session_id : std::nullopt;
    record.case_id = resolved->case_id;
    record.note = note;
    record.files.assign(relative.begin(), relative.end());
    record.marked_completed = input.mark_completed;
    record.actual_completion_date = date;
    record.reported_at = reported_at;
    // The same instant is used for the record's creation and for the task's updated_at, so the two
    // can be matched.
    record.created_at = core::now_rfc3339();
    const std::string source(origin_text(scope.source));

    // An immediate transaction takes SQLite's write lock at its start. No other writer can change
    // the link, the session or the task between the checks below and the commit.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) {
        log_persist("database", txn.error().text());
        return std::unexpected(std::string("无法开始登记进展。"));
    }
    db::Connection& c = txn->conn();
    // Runs a counting query with the given arguments. The database's own error goes to the log,
    // and the caller's text goes to the user, so each check can fail in its own words.
    const auto count = [&](std::string_view failure, const std::string& sql, const auto&... args)
        -> std::expected<std::int64_t, std::string> {
        auto st = c.query(sql, args...);
        if (!st) {
            log_persist("database", st.error().text());
            return std::unexpected(std::string(failure));
        }
        auto row = st->step();
        if (!row || !*row) {
            log_persist("database", row ? "no row" : row.error().text());
            return std::unexpected(std::string(failure));
        }
        return st->column_int64(0);
    };
    if (scope.source == Origin::Local) {
        // Repeats in one query what resolve_scope found: the task and its project are not deleted
        // and the project still has the same case. A deletion or a new link since then makes the
        // count 0.
        auto n = count("无法核对本机任务。",
                       "SELECT COUNT(*) FROM bankruptcy_local_tasks t JOIN bankruptcy_local_projects p ON "
                       "p.id=t.project_id AND p.installation_id=t.installation_id WHERE t.installation_id=? AND "
                       "t.project_id=? AND t.id=? AND t.deleted_at IS NULL AND p.deleted_at IS NULL AND p.case_id=?",
                       installation_id, scope.project_id, scope.task_id, resolved->case_id);
        if (!n) return std::unexpected(n.error());
        if (*n != 1) return std::unexpected(std::string("项目或任务已变化，请重新打开办理。"));
    } else {
        // The project's effective link: a stored row, else the case of the
        // local project its record mirrors.
        auto links = global_search::load_table_project_links(c, installation_id, resolved->account_fingerprint,
                                                             resolved->base_url, resolved->projects_table_id);
        if (!links) {
            log_persist("database", links.error());
            return std::unexpected(std::string("无法核对项目关联案件。"));
        }
        const auto link = std::find_if(links->begin(), links->end(), [&](const global_search::ProjectCaseLink& l) {
            return l.project_id == scope.project_id;
        });
        // The revision is compared along with the case, so a link that names the same case under
        // another revision is refused too. A scope resolved without a revision compares as -1.
        if (link == links->end() || link->case_id != resolved->case_id ||
            link->revision != resolved->project_link_revision.value_or(-1))
            return std::unexpected(std::string("项目已更换关联案件，请重新打开办理。"));
    }
    if (record.session_id) {
        // The whole binding is compared again and not just the session id, so a session bound anew
        // to another task, case or account in the meantime does not receive this record.
        auto n = count("无法核对办理会话。",
                       "SELECT COUNT(*) FROM bankruptcy_task_sessions WHERE session_id=? AND installation_id=? AND "
                       "origin=? AND project_id=? AND task_id=? AND case_id=? AND account_fingerprint=? AND base_url=? "
                       "AND projects_table_id=?",
                       *record.session_id, installation_id, source, scope.project_id, scope.task_id,
                       resolved->case_id, resolved->account_fingerprint, resolved->base_url,
                       resolved->projects_table_id);
        if (!n) return std::unexpected(n.error());
        if (*n != 1) return std::unexpected(std::string("办理会话已变化，请重新打开办理。"));
    }
    // The replace handler substitutes invalid UTF-8, where the default handler would throw in the
    // middle of the transaction.
    const std::string files_json = Json(record.files).dump(-1, ' ', false, Json::error_handler_t::replace);
    // The account, address and table id are stored with the row because list_rows filters by them;
    // a row written without them would not be found under its scope.
    auto inserted = c.execute(
        "INSERT INTO bankruptcy_task_progress(id,installation_id,source,account_fingerprint,base_url,"
        "projects_table_id,project_id,task_id,session_id,case_id,note,files_json,marked_completed,"
        "actual_completion_date,reported_at,created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        record.id, installation_id, source, resolved->account_fingerprint, resolved->base_url,
        resolved->projects_table_id, scope.project_id, scope.task_id, record.session_id, record.case_id, note,
        files_json, std::int64_t{input.mark_completed ? 1 : 0}, date, reported_at, record.created_at);
    if (!inserted) {
        log_persist("database", inserted.error().text());
        return std::unexpected(std::string("无法保存办理记录。"));
    }
    if (scope.source == Origin::Local) {
        // The record has been inserted by now, but nothing is committed, so this refusal keeps
        // neither the record nor a change to the task.
        if (!input.expected_revision) return std::unexpected(std::string("请刷新任务后再登记进展。"));
        const std::int64_t marked = input.mark_completed ? 1 : 0;
        // The revision in the condition guards against a lost update. If the caller saw revision 4
        // and the row is at 5, no row matches and the registration is refused. Without completion
        // the status and date keep their values, but the revision still rises, so other open views
        // of the task become outdated.
        auto changed = c.execute(
            "UPDATE bankruptcy_local_tasks SET status=CASE WHEN ? THEN '已完成' ELSE status END, "
            "actual_completion_date=CASE WHEN ? THEN ? ELSE actual_completion_date END, revision=revision+1, "
            "updated_at=? WHERE installation_id=? AND project_id=? AND id=? AND revision=? AND deleted_at IS NULL",
            marked, marked, date, record.created_at, installation_id, scope.project_id, scope.task_id,
            *input.expected_revision);
        if (!changed) {
            log_persist("database", changed.error().text());
            return std::unexpected(std::string("无法更新任务办理进展。"));
        }
        if (*changed != 1) return std::unexpected(std::string("这条任务刚被修改过，请刷新后重新登记。"));
        // The people bound to the task carry its revision and have to move with it, say from 4 to
        // 5, or they would belong to a revision that is no longer current. The number of rows is
        // not checked, as a task may have no people.
        auto people = c.execute(
            "UPDATE bankruptcy_record_people SET record_revision=? WHERE installation_id=? AND project_id=? AND "
            "record_kind='task' AND record_id=? AND record_revision=?",
            *input.expected_revision + 1, installation_id, scope.project_id, scope.task_id, *input.expected_revision);
        if (!people) {
            log_persist("database", people.error().text());
            return std::unexpected(std::string("无法更新任务人员绑定版本。"));
        }
    }
    // Has to stay after the last write and before the commit: the kill test ends the process here
    // to show that none of the writes survives.
    run_local_commit_probe("register");
    if (auto done = txn->commit(); !done) {
        log_persist("database", done.error().text());
        return std::unexpected(std::string("无法保存办理进展，请刷新核对。"));
    }
    // Counted after the commit, so refused and failed registrations do not appear in the figures.
    telemetry::count_feature("action:bankruptcy_progress_register");
    return record;
}

// Takes the scope already resolved, because rows are found by account, address and table as well
// as by project and task.
std::expected<std::vector<TaskProgressRecord>, std::string> list_rows(const db::V5Database& database,
                                                                      const std::string& installation_id,
                                                                      const TaskProgressScope& scope,
                                                                      const ResolvedTaskScope& resolved) {
    const auto failed = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=progress.list_rows error_class=database detail=" + detail);
        return std::unexpected(std::string("无法读取办理记录。"));
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error().text());
    // The case is not among the conditions, so records made while the project was linked to
    // another case are still listed; opening one of their files is where the case is compared.
    // Descending rowid puts the latest insert first.
    auto st = (*conn)->query(
        "SELECT id, session_id, case_id, note, files_json, marked_completed, actual_completion_date, reported_at, "
        "created_at FROM bankruptcy_task_progress WHERE installation_id=? AND source=? AND account_fingerprint=? AND "
        "base_url=? AND projects_table_id=? AND project_id=? AND task_id=? ORDER BY rowid DESC",
        installation_id, std::string(origin_text(scope.source)), resolved.account_fingerprint, resolved.base_url,
        resolved.projects_table_id, scope.project_id, scope.task_id);
    if (!st) return failed(st.error().text());
    std::vector<TaskProgressRecord> out;
    for (;;) {
        auto row = st->step();
        if (!row) return failed(row.error().text());
        if (!*row) break;
        TaskProgressRecord r;
        r.id = st->column_text(0);
        // A null column becomes no value and not an empty text, which keeps records without a
        // session distinguishable.
        r.session_id = st->column_is_null(1) ? std::nullopt : std::optional<std::string>(st->column_text(1));
        r.case_id = st->column_text(2);
        r.note = st->column_text(3);
        // One row whose file list cannot be decoded fails the whole listing, so a damaged record
        // is reported and not silently left out.
        auto files = core::decode_json_text<std::vector<std::string>>(st->column_text(4));
        if (!files) {
            log_json_failure("progress.list_rows", files.error());
            return std::unexpected(std::string("办理记录中的文件列表无效。"));
        }
        r.files = std::move(*files);
        r.marked_completed = st->column_int64(5) != 0;
        r.actual_completion_date =
            st->column_is_null(6) ? std::nullopt : std::optional<std::string>(st->column_text(6));
        r.reported_at = st->column_is_null(7) ? std::nullopt : std::optional<std::string>(st->column_text(7));
        r.created_at = st->column_text(8);
        out.push_back(std::move(r));
    }
    return out;
}

// Judges by the part after the last dot, without regard to ASCII case: 意见.PDF is accepted,
// a.pdf.exe counts as exe and is not. A name without a dot or with invalid UTF-8 is refused.
bool is_openable_output_extension(const fs::path& file) {
    static constexpr std::string_view allowed[] = {"pdf", "doc",  "docx", "xls", "xlsx", "ppt", "pptx", "txt",
                                                   "md",  "csv",  "png",  "jpg", "jpeg", "gif", "webp", "bmp",
                                                   "tif", "tiff", "rtf",  "odt", "ods",  "odp"};
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !core::is_valid_utf8(name)) return false;
    const std::string extension = core::ascii_lower(std::string_view(name).substr(dot + 1));
    return std::find(std::begin(allowed), std::end(allowed), extension) != std::end(allowed);
}

std::expected<void, std::string> open_task_progress_file(const db::V5Database& database,
                                                         const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const OpenTaskProgressFileInput& input,
                                                         const TaskFileOpener& opener) {
    // The scope is resolved afresh for each opening, so a changed account, link or folder is
    // noticed even if the list on screen is older.
    auto resolved = resolve_scope(database, locate, installation_id, input.scope);
    if (!resolved) return std::unexpected(resolved.error());
    auto rows = list_rows(database, installation_id, input.scope, *resolved);
    if (!rows) return std::unexpected(rows.error());
    // Searches just the rows of this scope, so the id of a record that belongs to another task is
    // not found.
    const auto entry = std::find_if(rows->begin(), rows->end(),
                                    [&](const TaskProgressRecord& r) { return r.id == input.progress_id; });
    if (entry == rows->end()) return std::unexpected(std::string("找不到这条办理记录。"));
    // The stored paths are relative to the folder of the case at that time. Under another case the
    // same path could lead to a different file, so it is not tried.
    if (entry->case_id != resolved->case_id)
        return std::unexpected(std::string("这份成果属于此前关联的案件，请到原案件文件夹中查看。"));
    // The requested path has to equal a stored one exactly; being somewhere in the case folder is
    // not enough.
    if (std::find(entry->files.begin(), entry->files.end(), input.relative_path) == entry->files.end())
        return std::unexpected(std::string("这份文件不在该办理记录中。"));
    // The file was checked when it was registered, but it may since have been deleted, moved or
    // replaced by a link, so it is resolved and checked again.
    auto file = relative_file(resolved->case_root, input.relative_path);
    if (!file) return std::unexpected(file.error());
    const auto log_opener = [](const platform::OpenerError& error) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=progress.bankruptcy_open_task_progress_file error_class=opener "
            "variant=Discriminant(" +
            std::to_string(platform::opener_error_index(error.kind)) + ")");
    };
    // A missing opener function is turned into a launch error, so it takes the same logging and
    // refusal path as an opener that fails.
    const auto none = [](std::string text) {
        return std::expected<void, platform::OpenerError>(
            std::unexpected(platform::OpenerError{platform::OpenerErrorKind::Launch, std::move(text)}));
    };
    // Comes before the extension check, because showing a file in its folder does not run or open
    // it; a type that cannot be opened from here can still be found this way.
    if (input.reveal) {
        auto done = opener.reveal ? opener.reveal(file->first) : none("no file manager");
        if (!done) {
            log_opener(done.error());
            return std::unexpected(std::string("无法在文件夹中显示成果文件。"));
        }
        return {};
    }
    // Tests the resolved file and not the requested name, so a link called a.pdf is judged by the
    // extension of its target.
    if (!is_openable_output_extension(file->first))
        return std::unexpected(std::string("这种文件请用“在文件夹中显示”后自行打开。"));
    std::error_code ec;
    // Looks once more right before the hand-over, so a file that vanished in the meantime gives a
    // clear message and not an opener error.
    if (!fs::is_regular_file(file->first, ec)) return std::unexpected(std::string("所选成果文件不存在或无法读取。"));
    auto done = opener.open ? opener.open(file->first) : none("no opener");
    if (!done) {
        log_opener(done.error());
        return std::unexpected(std::string("无法打开成果文件。"));
    }
    return {};
}

}  // namespace qm::bankruptcy
