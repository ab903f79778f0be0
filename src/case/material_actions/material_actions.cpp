/*
 * Holds the steps that material commands share. One group turns a control's outcome into the JSON
 * receipt or into a logged, user-readable refusal. Another guards a path in two stages:
 * check_material_path_bounds looks only at the text, check_material_file_inside_root asks the file
 * system where the file really is. The rest reads a root's scan generation and a pre-link
 * exclusion from the database. Failures come back as text ready to show, so callers can pass them
 * on.
 */
#include "case/material_actions/material_actions.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/materials.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/pool.h"
#include "case/materials/root_observation.h"

namespace qm::material_actions {

using analysis_jobs::AnalysisJobControlAction;
using analysis_jobs::AnalysisJobControlError;

// Both lambdas keep a reference to the pool, which must outlive the returned scope. Nothing is
// looked up here: the database is asked each time a resolver is called.
HostScope host_scope_of(db::Pool& pool) {
    return HostScope{[&pool] { return db::resolve_host_data_space(pool); },
                     [&pool](std::string_view space) { return db::resolve_host_principal(pool, space); }};
}

core::Json material_control_operation_view(const analysis_jobs::AnalysisJobControlSummary& s) {
    core::Json j = core::Json::object();
    j["operationId"] = s.operation_id;
    j["requestId"] = s.request_id;
    j["analysisJobId"] = s.analysis_job_id;
    j["action"] = std::string(analysis_jobs::to_text(s.action));
    j["state"] = std::string(analysis_jobs::to_text(s.state));
    j["expectedJobRevision"] = s.expected_job_revision;
    j["operationRevision"] = s.operation_revision;
    j["requestedAt"] = s.requested_at;
    // The key is written in both cases, so a reader finds null instead of a missing key while the
    // control is open.
    if (s.completed_at) {
        j["completedAt"] = *s.completed_at;
    } else {
        j["completedAt"] = nullptr;
    }
    return j;
}

namespace {

// Groups the error kinds by what the user can do next. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new kind; until it is given a case it
// gets the general "refresh the page" sentence at the end.
std::string_view control_failure_sentence(AnalysisJobControlAction action, const AnalysisJobControlError& error) {
    using K = AnalysisJobControlError::Kind;
    switch (error.kind) {
        case K::invalid_input:
        case K::request_conflict: return "这次操作的请求与当前页面不一致，请刷新页面后再操作";
        case K::owner_unavailable: return "案件已归档或不可用，无法操作这轮材料分析";
        case K::invalid_state:
            // The action matters for this kind only: an exclusion refused by the job's state can
            // still be made material by material, so the sentence points there.
            if (action == AnalysisJobControlAction::exclude_failures)
                return "这轮分析已经结束，不能再批量排除；请在材料卡片的「…」菜单里逐份点「排除这份材料」";
            return "当前分析任务的状态不支持这个操作，请刷新页面查看最新状态";
        case K::corrupt_operation:
        case K::database_failure: return "材料处理状态没有保存成功，请稍后重试；反复出现请提交反馈";
        // These kinds share the closing sentence, which asks for a refresh before the next try.
        case K::not_found:
        case K::revision_conflict:
        case K::checkpoint_mismatch:
        case K::failure_set_mismatch:
        case K::already_claimed: break;
    }
    return "材料处理状态已经更新，请刷新页面后再操作";
}

}  // namespace

std::string format_material_control_failure(std::string_view command_label, AnalysisJobControlAction action,
                                            const AnalysisJobControlError& error) {
    std::string detail(error.display_text());
    // The detail of a database failure goes to the log only. The returned text is built from the
    // sentence and the code, so the database's own message does not reach the user.
    if (error.kind == AnalysisJobControlError::Kind::database_failure) detail += ": " + error.detail;
    base::write_diagnostic_log_line_direct("[material_actions] command=" + std::string(command_label) +
                                           " action=" + std::string(analysis_jobs::to_text(action)) +
                                           " code=" + std::string(error.code()) + " failed: " + detail);
    return std::string(control_failure_sentence(action, error)) + "（" + std::string(error.code()) + "）";
}

std::expected<void, std::string> check_material_path_bounds(std::string_view path) {
    const std::string refusal = "材料路径越界（绝对路径、盘符或 ..），拒绝排除";
    // Trimming serves the blank test alone; the path is validated as given. " a.pdf" therefore
    // passes with its leading space, while "   " is refused.
    if (core::trim_unicode_whitespace(path).empty() || !case_domain::validate_relative_path(path))
        return std::unexpected(refusal);
    return {};
}

namespace {

// realpath(3) of `path`, or the system error's text.
std::expected<std::filesystem::path, std::string> canonical_of(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(core::IoError::from_errno(errno).text());
    return std::filesystem::path(resolved.get());
}

// The relative path in this platform's own form: the stored bytes for paths
// walked here; paths recorded by the Windows generation are decoded text in
// which "\" separates.
std::string local_relative_path(const materials::NativeRelativePath& path) {
    // Returned byte for byte: here "\" may be part of a file name and must not become a separator.
    if (path.codec == materials::NativePathCodec::unix_bytes) return path.native_bytes;
    // Falls back to the recorded display path when the native form cannot be decoded. Replacing
    // single bytes cannot split a character, since no multi-byte UTF-8 sequence contains the byte
    // of "\".
    std::string text = materials::native_path_display_text(path).value_or(path.display_relative_path);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

}  // namespace

std::expected<void, std::string> check_material_file_inside_root(std::string_view root_canonical_path,
                                                                 const materials::NativeRelativePath& path) {
    const std::string root(root_canonical_path);
    const std::string file = root + "/" + local_relative_path(path);
    struct stat st {};
    // lstat looks at the last component itself, where stat would follow it and hide a link. It
    // still follows links in the folders before it, which is why the resolved paths are compared
    // below. A file that is gone is refused here.
    if (::lstat(file.c_str(), &st) != 0)
        return std::unexpected("读取材料文件状态失败:" + core::IoError::from_errno(errno).text());
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("材料是符号链接，拒绝排除（防止越出案件材料文件夹）"));
    // Both sides are resolved before comparing, since a root reached through a link would
    // otherwise not match its own files. With root /x/case and a folder link case/out to /x/other,
    // "out/b.pdf" passes the lstat test but resolves to /x/other/b.pdf and is refused.
    auto canonical_root = canonical_of(root);
    if (!canonical_root) return std::unexpected("解析案件材料根失败:" + canonical_root.error());
    auto canonical_file = canonical_of(file);
    if (!canonical_file) return std::unexpected("解析材料路径失败:" + canonical_file.error());
    if (!case_domain::path_is_within(*canonical_file, *canonical_root))
        return std::unexpected(std::string("材料路径越出案件材料文件夹，拒绝排除"));
    return {};
}

std::expected<int64_t, std::string> read_current_scan_generation(db::Connection& conn, std::string_view space,
                                                                 std::string_view root) {
    auto failed = [](const db::DbError& e) { return std::unexpected("读取当前材料扫描代际失败:" + e.text()); };
    // SQLite's max with two arguments is NULL as soon as one of them is, so each side needs its
    // own COALESCE. With generation 2 in the first table and no rows in the second, this gives
    // max(2, 0) = 2 instead of NULL.
    auto st = conn.prepare(
        "SELECT max(COALESCE((SELECT max(scan_generation) FROM material_observations "
        "WHERE data_space_id = ?1 AND material_root_id = ?2), 0), "
        "COALESCE((SELECT max(scan_generation) FROM prelink_material_observations "
        "WHERE data_space_id = ?1 AND material_root_id = ?2), 0))");
    if (!st) return failed(st.error());
    if (auto b = st->bind(1, space); !b) return failed(b.error());
    if (auto b = st->bind(2, root); !b) return failed(b.error());
    auto row = st->step();
    if (!row) return failed(row.error());
    // A SELECT without FROM yields one row even when both tables are empty, so a missing row is an
    // error and not generation 0.
    if (!*row) return failed(db::DbError::row_not_found());
    auto generation = st->get<int64_t>(0);
    st->reset();
    if (!generation) return failed(generation.error());
    return *generation;
}

std::expected<core::Json, std::string> load_prelink_exclusion_view(db::Pool& pool, std::string_view space,
                                                                   std::string_view root,
                                                                   std::string_view exclusion_id) {
    auto failed = [](const db::DbError& e) { return std::unexpected("读取材料排除失败:" + e.text()); };
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error());
    // The source's newest observation names it; the observation it was
    // excluded on is the fallback.
    auto st = conn.value()->prepare(
        "SELECT exclusion.id, exclusion.material_root_id, exclusion.source, exclusion.state, exclusion.reason_code, "
        "exclusion.revision, exclusion.created_at, exclusion.updated_at, "
        "COALESCE((SELECT newest.relative_path FROM prelink_material_observations newest "
        "WHERE newest.data_space_id = exclusion.data_space_id AND newest.material_root_id = exclusion.material_root_id "
        "AND newest.source_ref = exclusion.source_ref ORDER BY newest.scan_generation DESC, newest.observed_at DESC "
        "LIMIT 1), observation.relative_path) AS relative_path "
        "FROM prelink_material_exclusions exclusion "
        "JOIN prelink_material_observations observation ON observation.id = exclusion.observation_id "
        "AND observation.data_space_id = exclusion.data_space_id "
        "WHERE exclusion.data_space_id = ?1 AND exclusion.material_root_id = ?2 AND exclusion.id = ?3");
    if (!st) return failed(st.error());
    for (auto b : {st->bind(1, space), st->bind(2, root), st->bind(3, exclusion_id)})
        if (!b) return failed(b.error());
    auto row = st->step();
    if (!row) return failed(row.error());
    // An exclusion that exists under another root or data space ends here too, as the query
    // filters on all three ids.
    if (!*row) return failed(db::DbError::row_not_found());
    core::Json j = core::Json::object();
    auto text = [&](int i) -> db::DbResult<std::string> { return st->get<std::string>(i); };
    // The indexes follow the SELECT list: 0 to 4 and 6 to 8 are text, 5 is the integer revision. A
    // column added in the middle of the query shifts them.
    auto id = text(0), root_id = text(1), source = text(2), state = text(3), reason = text(4);
    auto revision = st->get<int64_t>(5);
    auto created = text(6), updated = text(7), path = text(8);
    // The values are copied out before the reset, and their errors are looked at after it, so the
    // statement is reset on the failing paths as well.
    st->reset();
    for (const auto* v : {&id, &root_id, &source, &state, &reason, &created, &updated, &path})
        if (!*v) return failed(v->error());
    if (!revision) return failed(revision.error());
    j["id"] = *id;
    j["materialRootId"] = *root_id;
    j["targetKind"] = "prelink_source";
    // A pre-link source has no document link and no folder depth; both keys stay in the object as
    // null.
    j["documentLinkId"] = nullptr;
    j["relativePath"] = *path;
    j["recursive"] = nullptr;
    j["source"] = *source;
    j["state"] = *state;
    j["reasonCode"] = *reason;
    j["revision"] = *revision;
    j["createdAt"] = *created;
    j["updatedAt"] = *updated;
    return j;
}

}  // namespace qm::material_actions
