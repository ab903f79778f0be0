/*
 * Carries out the writing operations of the MCP server: copying one file into a case folder,
 * registering a folder as a new case, and starting or resuming a case's analysis. Each operation
 * checks its arguments first, then acts through the database, the file system or the analysis
 * side, and answers with a JSON object or a BridgeFailure of code and message. The check functions
 * are separate from the operations and take what they compare against as parameters.
 * McpWriteContext carries the shared state, and its analysis handoff may be null, so code that
 * uses it tests it first.
 */
#include "channels/mcp_server/writes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/variant.h"
#include "case/case_domain/materials.h"
#include "case/case_reads/case_material_root.h"
#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/mcp_write_audit.h"
#include "documents/export_names/export_names.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/material_walk.h"
#include "case/materials/rule_exclusions.h"
#include "channels/mcp_server/export.h"
#include "foundation/platform/dirs.h"
#include "foundation/platform/files.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::mcp_server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Size of one read in copy_into_case_folder, 256 KiB; the after_chunk callback runs once per such
// read, so this also sets how often it fires.
constexpr std::size_t kCopyChunk = 256 * 1024;
// How many times a finished copy looks for a free name before giving up, since another file can
// take the name between the search and the rename.
constexpr int kNameAttempts = 4;
// Starts with the closing quote because case_not_found puts the opening quote and the case id in
// front of it.
constexpr std::string_view kCaseNotFoundTail = "”：它不存在或已归档。请先用 list_cases 取 case_id";

BridgeFailure fail(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// A missing member reads as an empty string here. Callers that must tell "not passed" from "passed
// but blank", as for subdir, use json_text_member directly.
std::string text_of(const Json& params, const char* key) { return core::json_text_member(params, key).value_or(""); }

std::string errno_kind(int err) { return std::strerror(err); }

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty text gives one empty part.
// check_attach_subdir depends on this to refuse doubled or trailing slashes.
std::vector<std::string> split_slash(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find('/', start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Skips the empty parts that a leading or doubled slash produces, so a test may read p.front()
// without checking the length.
bool has_component(std::string_view path, const std::function<bool(std::string_view)>& test) {
    for (const auto& part : split_slash(path))
        if (!part.empty() && test(part)) return true;
    return false;
}

// The extension after the last "."; none for "x", ".x" or "x.".
std::optional<std::string> extension_of(std::string_view name) {
    // Only the last dot counts, so "a.tar.gz" gives "gz".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    // Lowercases ASCII letters only, so "Report.PDF" gives "pdf" and can be compared with the
    // lower-case list of allowed extensions.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Entries must be lower case, because extension_of returns lower case and the comparison is exact.
// The refusal message lists them in this order.
const std::vector<std::string_view>& allowed_extensions() {
    static const std::vector<std::string_view> list = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "md",
                                                       "txt", "html", "htm", "png", "jpg", "jpeg", "webp", "heic"};
    return list;
}

bool within(const fs::path& path, const fs::path& root) { return case_domain::path_is_within(path, root); }
// Two paths count as equal when each lies within the other, so equality follows the same
// comparison rules as containment.
bool paths_equal(const fs::path& a, const fs::path& b) { return within(a, b) && within(b, a); }

// Writes one row to the write audit. The path, size and hash stay empty unless the caller has
// them: a refusal passes just the failure code, a finished attach passes all three.
void audit(const McpWriteContext& context, std::string_view case_id, std::string_view op, std::string_view outcome,
           std::optional<std::string> reason, std::optional<std::string> relative_path = std::nullopt,
           std::optional<std::int64_t> bytes = std::nullopt, std::optional<std::string> sha256 = std::nullopt) {
    db::McpWriteAuditRow row;
    row.data_space_id = context.data_space_id;
    row.case_file_id = std::string(case_id);
    row.op = std::string(op);
    row.relative_path = std::move(relative_path);
    row.bytes = bytes;
    row.sha256 = std::move(sha256);
    row.outcome = std::string(outcome);
    row.reason_code = std::move(reason);
    db::record_mcp_write_audit(*context.database, row);
}

// Sends the "materials" event for the case. Operations call this after the stored materials or
// analysis may have changed, not on a refusal.
void notify_materials(const McpWriteContext& context, const std::string& case_id) {
    workbench_events::emit_workbench_event(context.events, case_id, std::nullopt, "materials");
}

BridgeFailure case_not_found(std::string_view case_id) {
    return fail("case_not_found", "找不到案件“" + std::string(case_id) + std::string(kCaseNotFoundTail));
}

// --- the inventory's view of a written file ---------------------------------------

struct WrittenMaterial {
    // "included" needs an item that is both processable and accessible, "excluded" means a rule
    // left it out, and "other" covers the rest, such as a processable file that cannot be
    // accessed.
    enum class State { included, excluded, other } state = State::other;
    std::string inventory_ref;
    std::optional<std::string> reason;
};

// Has three outcomes: an error when the inventory cannot be read, an empty optional when there is
// no sealed scan or the path is not in it, and otherwise the item's state. It reads the latest
// sealed scan, so a new file can only be found after a rescan.
std::expected<std::optional<WrittenMaterial>, std::string> find_written_material(const McpWriteContext& context,
                                                                                  std::string_view case_id,
                                                                                  std::string_view relative_path) {
    auto conn = context.database->acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto scan = materials::load_latest_sealed_inventory_scan(conn->get(), context.data_space_id, case_id);
    if (!scan) return std::unexpected(scan.error().text());
    if (!*scan) return std::optional<WrittenMaterial>();
    for (const auto& item : (*scan)->revision.items) {
        // Inventory paths may contain backslashes, while copy_into_case_folder builds its relative
        // path with "/". Both must have the same form before the exact comparison.
        std::string path = item.display_relative_path;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path != relative_path) continue;
        WrittenMaterial found;
        found.inventory_ref = item.inventory_ref;
        found.reason = item.reason_code;
        if (item.handling_state == materials::HandlingState::processable &&
            item.access_state == materials::AccessState::accessible)
            found.state = WrittenMaterial::State::included;
        else if (item.handling_state == materials::HandlingState::rule_excluded)
            found.state = WrittenMaterial::State::excluded;
        return std::optional(found);
    }
    return std::optional<WrittenMaterial>();
}

// The source path's own entry, links not followed; `what` is what it should
// be ("文件" or "文件夹"), named in the refusals.
std::expected<struct stat, BridgeFailure> source_entry(const std::string& path, std::string_view what) {
    struct stat st {};
    // lstat describes a link itself only when it is the last part of the path; links among the
    // parent folders are still followed.
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        // ENOTDIR means that something in the middle of the path is not a folder, so to the caller
        // the source does not exist either.
        if (err == ENOENT || err == ENOTDIR)
            return std::unexpected(fail("source_not_found", fmt::format("找不到 source_path 指向的{}", what)));
        return std::unexpected(fail("source_unreadable", "无法读取 source_path：" + errno_kind(err)));
    }
    if (S_ISLNK(st.st_mode))
        return std::unexpected(
            fail("source_is_symlink", fmt::format("source_path 是符号链接，已拒绝。请给{}本身的路径", what)));
    return st;
}

}  // namespace

// --- attaching a file -------------------------------------------------------------

std::expected<AttachSource, BridgeFailure> check_attach_source(std::string_view source_path,
                                                               const std::vector<fs::path>& own_roots) {
    // The trimmed text is what gets checked and also what goes back in AttachSource, so the copy
    // later opens exactly the path that passed.
    const std::string path = core::trim_copy(source_path);
    if (path.empty()) return std::unexpected(fail("source_path_required", "source_path 必填"));
    if (path.front() != '/') return std::unexpected(fail("source_path_not_absolute", "source_path 必须是本机文件的绝对路径"));
    // Refuses ".." as a whole component; a name such as "a..b" passes.
    if (has_component(path, [](std::string_view p) { return p == ".."; }))
        return std::unexpected(fail("source_path_has_parent_dir", "source_path 不能含 .."));
    auto entry = source_entry(path, "文件");
    if (!entry) return std::unexpected(std::move(entry).error());
    const struct stat st = *entry;
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fail("source_not_regular_file", "source_path 不是普通文件（目录、设备等都不行）"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An early refusal from the size on disk. The file can still grow, so copy_into_case_folder
    // counts the bytes again while reading.
    if (size > kAttachSizeLimit) {
        char shown[32];
        // Converts bytes to MiB with one decimal for the message: 157286400 / 1048576 is shown as
        // 150.0.
        std::snprintf(shown, sizeof shown, "%.1f", static_cast<double>(size) / 1048576.0);
        return std::unexpected(fail("source_too_large", "文件有 " + std::string(shown) + " MiB，超过 100 MiB 的上限"));
    }
    // This name becomes the target name when no file_name is passed, and then part of the relative
    // path in the answer, so it has to be non-empty valid UTF-8.
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || !core::is_valid_utf8(name))
        return std::unexpected(fail("source_path_invalid", "source_path 的文件名无法识别"));
    const auto ext = extension_of(name);
    const auto& allowed = allowed_extensions();
    if (!ext || std::find(allowed.begin(), allowed.end(), *ext) == allowed.end()) {
        std::string list;
        for (const auto e : allowed) list += (list.empty() ? "" : "、") + std::string(e);
        return std::unexpected(fail("extension_not_allowed", "不支持的文件类型。允许的扩展名：" + list));
    }
    // Both sides are normalized before the containment test, so that different spellings of one
    // folder still match. The result keeps the path as given, not the normalized form.
    const fs::path normalized = normalize_path_for_compare(path);
    for (const auto& root : own_roots)
        if (within(normalized, normalize_path_for_compare(root)))
            return std::unexpected(fail("source_inside_quillmark_data", "source_path 在卷宗台自己的数据目录里，不能从这里取文件"));
    return AttachSource{path, name, *ext, size};
}

// Turns subdir into the list of folder names below the case folder. An absent subdir means the
// default folder, while a blank one is an error. A name that would need changing is refused rather
// than cleaned, so files land where the caller asked or not at all.
std::expected<std::vector<std::string>, BridgeFailure> check_attach_subdir(const std::optional<std::string>& subdir,
                                                                           bool firm_collab_reserved) {
    if (!subdir) return std::vector<std::string>{"产出"};
    std::string text = core::trim_copy(*subdir);
    if (text.empty()) return std::unexpected(fail("subdir_invalid", "subdir 不能为空；不传则默认放进“产出”"));
    // Backslashes become separators before any check, so "a\b" counts as two levels and "a\..\b"
    // is caught by the same ".." test as "a/../b".
    std::replace(text.begin(), text.end(), '\\', '/');
    // Catches drive forms such as "C:/x" and "c:x". The cast to unsigned char is needed because
    // isalpha is undefined for negative char values, which UTF-8 bytes can be.
    const bool drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
    if (text.front() == '/' || drive)
        return std::unexpected(fail("subdir_invalid", "subdir 必须是案件文件夹内的相对路径，不能是绝对路径或带盘符"));
    std::vector<std::string> parts = split_slash(text);
    // Four levels at most. sweep_attach_parts descends to the same depth, so raising this limit
    // alone would leave part files in deeper folders unswept.
    if (parts.size() >= 5) return std::unexpected(fail("subdir_invalid", "subdir 最多 4 层"));
    for (const auto& part : parts) {
        // Rejects the empty parts kept by split_slash, so "a//b" and "a/" are refused here. It
        // also means the front() call below has a character to read.
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(fail("subdir_invalid", "subdir 的每一层都必须非空，且不能是 . 或 .."));
        // Besides not being registered, folders starting with a dot are skipped by
        // sweep_attach_parts, so a part file left inside one would stay there.
        if (part.front() == '.')
            return std::unexpected(fail("subdir_invalid", "subdir 的目录名不能以 . 开头（隐藏目录不会被登记）"));
        // The length is in bytes, not characters. A common Chinese character takes 3 bytes in
        // UTF-8, so 33 of them (99 bytes) fit and 34 (102 bytes) do not.
        if (part.size() > 100 || export_names::safe_export_file_name(part) != part)
            return std::unexpected(fail("subdir_invalid", "目录名“" + part +
                                                              "”含不能用的字符、是系统保留名，或过长。不能含 < > : \" | ? * 和控制字符"));
    }
    // Reserved names are tested only at the first level; the same name deeper down is an ordinary
    // folder.
    if (parts.front() == "卷宗装订")
        return std::unexpected(fail("subdir_reserved", "“卷宗装订”是卷宗台自己的归档目录，不登记材料，不能往里放文件"));
    // Unlike the archive folder above, this name is reserved only while the caller says the
    // collaboration feature is in use.
    if (parts.front() == "所内协同" && firm_collab_reserved)
        return std::unexpected(fail("subdir_reserved", "“所内协同”是同事协作文件的目录，不登记材料，不能往里放文件"));
    return parts;
}

// Settles the target name and returns it split into stem and extension, the form the search for a
// unique name needs. In contrast to folder names, a file name with unsuitable characters is
// cleaned rather than refused.
std::expected<std::pair<std::string, std::string>, BridgeFailure> check_attach_file_name(
    const std::optional<std::string>& file_name, const AttachSource& source) {
    // The source's own name is the default and goes through the same checks below, so a source
    // called ".x.pdf" is refused unless a file_name is passed.
    std::string name = source.file_name;
    if (file_name) {
        name = core::trim_copy(*file_name);
        if (name.empty()) return std::unexpected(fail("file_name_invalid", "file_name 不能为空；不传则沿用源文件名"));
    }
    if (name.find_first_of("/\\") != std::string::npos)
        return std::unexpected(fail("file_name_invalid", "file_name 只能是文件名，不能带路径；要放进子目录请用 subdir"));
    // The name cannot be empty here: check_attach_source refuses an empty source name and the
    // block above an empty file_name.
    if (name.front() == '.')
        return std::unexpected(
            fail("file_name_invalid", "file_name 不能以 . 开头（隐藏文件不会被登记，用户在文件夹里也看不到）"));
    // The extension is read from the cleaned name, because that is the name the file will carry;
    // cleaning could have changed its end.
    const std::string cleaned = export_names::safe_export_file_name(name);
    const auto ext = extension_of(cleaned);
    if (!ext)
        return std::unexpected(
            fail("file_name_extension_mismatch", "file_name 必须带与源文件一致的扩展名 ." + source.extension));
    // Both extensions are lower case by now, so "A.PDF" matches a source "b.pdf".
    if (*ext != source.extension)
        return std::unexpected(
            fail("file_name_extension_mismatch", "file_name 的扩展名必须与源文件一致（." + source.extension + "）"));
    // Cuts at the last dot: a cleaned name "brief.v2.PDF" gives the stem "brief.v2" and the
    // extension "pdf". The dot exists because extension_of found one.
    return std::pair{cleaned.substr(0, cleaned.rfind('.')), *ext};
}

// Copies the source under a temporary part name in the target folder, hashing as it goes, and
// gives it the real name only when it is complete and flushed. Readers of the folder therefore
// never see a half-written file under its final name. Name collisions and growth of the source
// during the copy are handled here, whatever the earlier checks found.
std::expected<CopiedFile, BridgeFailure> copy_into_case_folder(const fs::path& case_folder,
                                                               const std::vector<std::string>& folders,
                                                               std::string_view stem, std::string_view extension,
                                                               const fs::path& source,
                                                               const std::function<void()>& after_chunk) {
    std::optional<case_import::CaseSubfolder> folder;
    fs::path at = case_folder;
    // Resolves one level at a time, each below the path found for the level before. After the loop
    // `folder` holds the deepest level together with its open directory.
    for (const auto& name : folders) {
        auto level = case_import::resolve_case_subfolder(at, name, name);
        if (!level) return std::unexpected(fail("subdir_unusable", level.error()));
        at = level->path;
        folder = std::move(*level);
    }
    // Reached when `folders` is empty; nothing is written directly into the case folder itself.
    if (!folder) return std::unexpected(fail("subdir_unusable", "案件文件夹里没有目标目录"));
    // Borrowed from `folder`, which must stay alive until the last openat, renameat2 and unlinkat
    // below.
    const int dir = folder->dir.get();

    // The source may have changed since it was checked by path. O_NOFOLLOW makes the open fail if
    // the last component is now a link.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return std::unexpected(fail("source_unreadable", "无法读取源文件：" + errno_kind(errno)));
    platform::UniqueFd in_fd(in);
    struct stat st {};
    // Looks at the opened descriptor instead of the path, so the test is about the very file that
    // will be read.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fail("source_not_regular_file", "源文件不是普通文件"));

    // The prefix and suffix are how sweep_attach_parts recognizes a leftover, and the fresh UUID
    // keeps two copies running at once apart.
    const std::string part =
        std::string(kAttachPartPrefix) + core::new_uuid_v4() + std::string(kAttachPartSuffix);
    // O_EXCL insists on creating a new file, so an existing entry is never opened or truncated.
    // The process umask reduces the 0666 mode.
    const int out = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return std::unexpected(fail("write_failed", "无法在案件文件夹里新建文件：" + errno_kind(errno)));
    platform::UniqueFd out_fd(out);
    // Once the part file exists, each failure return goes through here, so the descriptor is
    // closed and the part removed. Callers build the failure text before the call, which reads
    // errno before close and unlink can change it.
    auto discard = [&](BridgeFailure failure) -> std::expected<CopiedFile, BridgeFailure> {
        out_fd = platform::UniqueFd();
        (void)::unlinkat(dir, part.c_str(), 0);
        return std::unexpected(std::move(failure));
    };

    core::Sha256Hasher hasher;
    std::vector<char> buffer(kCopyChunk);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return discard(fail("source_unreadable", "读取源文件时出错：" + errno_kind(errno)));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Counts the bytes actually read, and stops before the chunk that passes the limit is
        // written.
        if (total > kAttachSizeLimit) return discard(fail("source_too_large", "文件在复制过程中超过了大小上限"));
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
        // write may take less than it was given. With n = 262144 and a first write of 100000, the
        // next one starts at offset 100000 with 162144 bytes left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno, so EIO stands in for the message; treating 0
            // as a failure also keeps the loop from spinning.
            if (w <= 0) return discard(fail("write_failed", "写入案件文件夹时出错：" + errno_kind(w < 0 ? errno : EIO)));
            done += w;
        }
        if (after_chunk) after_chunk();
    }
    // The content is flushed before the rename, so that a crash should not leave the final name on
    // a file whose data never reached the disk.
    if (::fsync(out) != 0) return discard(fail("write_failed", "落盘失败：" + errno_kind(errno)));

    // The whole file takes its name only now, and never someone else's.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // This finds a name that is free at the moment. It is asked again on each attempt, because
        // EEXIST means the previous choice has been taken since.
        const fs::path target = case_import::unique_file_path_in_folder(folder->path, stem, extension);
        const std::string name = target.filename().string();
        // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of overwriting, which a plain
        // rename would do. Source and target are in the same directory, so the name changes in one
        // step.
        if (::syscall(SYS_renameat2, dir, part.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
            (void)::fsync(dir);
            // Joins folders and name with "/", for example folders "a" and "b" with "x.pdf" give
            // "a/b/x.pdf". find_written_material compares against this form.
            std::string relative;
            for (const auto& f : folders) relative += f + "/";
            return CopiedFile{target, relative + name, total, hasher.finish_hex()};
        }
        // Only a name collision is worth another attempt; other errors, such as a file system that
        // does not support the flag, end the copy.
        if (errno != EEXIST) return discard(fail("write_failed", "无法在案件文件夹里新建文件：" + errno_kind(errno)));
    }
    return discard(fail("write_failed", "多次尝试都撞上了同名文件，请稍后再试"));
}

// Deletes part files left by copies that never finished and returns how many were removed. It
// cannot tell a leftover from a copy still running, so it must run while no attach is in progress.
// Folders that cannot be opened are passed over without an error.
std::size_t sweep_attach_parts(const std::vector<fs::path>& case_folders) {
    std::size_t removed = 0;
    // Works on an open directory that stays owned by the caller. It is a std::function because a
    // lambda held by auto could not call itself by name.
    std::function<void(int, int)> sweep = [&](int dir, int depth) {
        // closedir also closes the descriptor given to fdopendir. The duplicate takes that fate,
        // so `dir` stays usable for the unlinkat and openat calls below.
        const int listed = ::dup(dir);
        if (listed < 0) return;
        DIR* d = ::fdopendir(listed);
        // When fdopendir fails it has not taken over the descriptor, so it has to be closed by
        // hand.
        if (!d) {
            ::close(listed);
            return;
        }
        // Names are collected first and acted on after closedir, so the directory is not changed
        // while it is being read, and no listing stays open during the recursion.
        std::vector<std::string> parts, folders;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // Links are not followed, so a link is neither a regular file nor a folder here and is
            // left alone.
            if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // A file must carry both the prefix and the suffix to be deleted. Folders are queued
            // while depth is below 4, so levels 1 to 4 under the case folder are visited, matching
            // the limit on subdir.
            if (S_ISREG(st.st_mode) && name.starts_with(kAttachPartPrefix) && name.ends_with(kAttachPartSuffix))
                parts.emplace_back(name);
            else if (S_ISDIR(st.st_mode) && !name.starts_with(".") && depth < 4)
                folders.emplace_back(name);
        }
        ::closedir(d);
        for (const auto& p : parts)
            if (::unlinkat(dir, p.c_str(), 0) == 0) ++removed;
        for (const auto& f : folders) {
            // O_NOFOLLOW and O_DIRECTORY repeat the test at opening time, in case the entry has
            // been replaced since it was listed.
            const int sub = ::openat(dir, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            sweep(sub, depth + 1);
            ::close(sub);
        }
    };
    for (const auto& folder : case_folders) {
        const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (root < 0) continue;
        sweep(root, 0);
        ::close(root);
    }
    return removed;
}

// Finds the case's material root, checks the three path arguments, copies the file, then rescans
// so that the inventory picks it up. Once the copy is in place the file stays, and a failed rescan
// or an exclusion is reported as a success with registered set to false and a note.
WriteResult attach_case_file(const McpWriteContext& context, const Json& params) {
    static constexpr std::string_view kOp = "attach_case_file";
    const std::string case_id = core::trim_copy(text_of(params, "case_id"));
    if (case_id.empty()) return std::unexpected(fail("case_id_required", "case_id 必填"));
    // Audits and returns a refusal. It is used once the case is known to exist; a missing or
    // unknown case_id is answered without an audit row.
    auto refused = [&](BridgeFailure failure) -> WriteResult {
        audit(context, case_id, kOp, "refused", failure.code);
        return std::unexpected(std::move(failure));
    };

    auto root = case_reads::load_case_material_root_coded(*context.database, context.data_space_id, case_id);
    if (!root) {
        // ScopeNotFound alone does not say whether the case is missing or just has no folder. The
        // second query separates the two, because the user has to do something different in each
        // case.
        if (root.error() != case_reads::MaterialRootFailure::ScopeNotFound)
            return std::unexpected(fail("internal", "读取案件原件文件夹登记失败"));
        auto active = db::require_active_case(*context.database, context.data_space_id, case_id);
        if (!active) return std::unexpected(fail("internal", "读取案件失败"));
        if (!*active) return std::unexpected(case_not_found(case_id));
        return refused(fail("case_has_no_material_root",
                            "本案没有登记原件文件夹，无法往里放文件。请让用户先在卷宗台里给本案选择原件文件夹"));
    }
    auto source = check_attach_source(text_of(params, "source_path"), context.app_data_roots);
    if (!source) return refused(std::move(source.error()));
    // Passed as an optional so that an absent subdir and a blank one stay distinct; the same holds
    // for file_name below.
    auto folders = check_attach_subdir(core::json_text_member(params, "subdir"), context.firm_collab_in_use);
    if (!folders) return refused(std::move(folders.error()));
    auto name = check_attach_file_name(core::json_text_member(params, "file_name"), *source);
    if (!name) return refused(std::move(name.error()));

    // A copy that ends abnormally is reported as a panic and answered here;
    // its part file is swept at the next start.
    std::optional<std::expected<CopiedFile, BridgeFailure>> copy_outcome;
    if (!core::run_guarded("mcp attach_case_file copy", [&] {
            copy_outcome = copy_into_case_folder(root->canonical_path, *folders, name->first, name->second,
                                                 source->path, context.after_copy_chunk);
        }) || !copy_outcome)
        return std::unexpected(fail("internal", "落盘线程异常结束"));
    auto& copied = *copy_outcome;
    if (!copied) {
        // "failed" marks a copy that was attempted and broke off, as opposed to "refused" for
        // arguments that never got that far.
        audit(context, case_id, kOp, "failed", copied.error().code);
        return std::unexpected(std::move(copied.error()));
    }

    // `reason` goes into the audit row and can also name a failed step, while `exclusion` holds
    // the inventory's own reason and is what the caller sees.
    std::optional<std::string> reason;
    std::optional<std::string> exclusion;
    bool registered = false;
    auto rescanned = material_rescan::rescan_case_material_root(*context.database, context.data_space_id, case_id,
                                                                std::chrono::milliseconds(0));
    if (!rescanned) {
        base::append_diagnostic_log_line("[mcp-write] attach 落盘后重扫失败：" + rescanned.error());
        reason = "rescan_failed";
    } else {
        notify_materials(context, case_id);
        auto found = find_written_material(context, case_id, copied->relative_path);
        // The message says that the file is already in place, so that the caller does not attach
        // it a second time.
        auto lookup_failed = [&](const std::string& error) -> WriteResult {
            base::append_diagnostic_log_line("[mcp-write] 读取材料库存失败：" + error);
            return std::unexpected(fail("internal", "文件已放好，但读取材料库存失败"));
        };
        if (!found) return lookup_failed(found.error());
        // Just this one exclusion is lifted automatically. A file left out for another reason
        // stays out, and the answer reports that reason.
        if (*found && (*found)->state == WrittenMaterial::State::excluded &&
            (*found)->reason == std::optional<std::string>("external_ai_artifact_candidate")) {
            auto services = material_rescan::make_rescan_restore_services(*context.database);
            auto lifted = materials::restore_rule_excluded_inventory_item(
                context.database->pool(), context.data_space_id, case_id, (*found)->inventory_ref, *services);
            // A failed restore does not end the operation; the lookup below still decides what is
            // reported.
            if (!lifted) {
                base::append_diagnostic_log_line("[mcp-write] 放行 AI 产物名预排除失败：" + lifted.error());
                reason = "restore_failed";
            }
            // Read again because the restore may have changed the item's state; the earlier result
            // would still say excluded.
            found = find_written_material(context, case_id, copied->relative_path);
            if (!found) return lookup_failed(found.error());
            notify_materials(context, case_id);
        }
        if (!*found) {
            // Keeps an earlier "restore_failed", which says more than the mere absence from the
            // inventory.
            if (!reason) reason = "not_in_inventory";
        } else if ((*found)->state == WrittenMaterial::State::included) {
            registered = true;
        } else {
            // An item without a reason code gets a general one, so the caller never sees an
            // unregistered item with an empty explanation.
            exclusion = (*found)->reason.value_or("not_processable");
            if (!reason) reason = exclusion;
        }
    }
    // If the final lookup shows the file as included, an earlier failed restore no longer matters
    // and must not appear in the audit.
    if (registered) reason.reset();
    // The outcome is "succeeded" because the file was written; `reason` records why it was not
    // registered, if so.
    audit(context, case_id, kOp, "succeeded", reason, copied->relative_path, static_cast<std::int64_t>(copied->bytes),
          copied->sha256);

    std::string note;
    // The order matters: after a failed rescan `exclusion` is empty too, so that case has to be
    // tested before the general one for a file missing from the inventory.
    if (registered) note = "已登记到本案材料；识别不会自动开始，需要用 analyze_case（或在卷宗台里点“重新分析”）。";
    else if (reason == std::optional<std::string>("rescan_failed"))
        note = "文件已放进本案文件夹，但立即登记失败；卷宗台下次打开本案或手动重新扫描时会登记它。";
    else if (!exclusion)
        note = "文件已放进本案文件夹，但这次扫描没有把它列进材料库存；卷宗台重新扫描后会再试。";
    else
        note = "文件已放进本案文件夹，但没有被登记为可识别材料（原因码：" + *exclusion +
               "）。需要的话请让用户在卷宗台的材料页处理。";
    Json result = Json::object();
    result["case_id"] = case_id;
    // The name actually given on disk, which can differ from the requested one after cleaning or a
    // collision.
    result["relative_path"] = copied->relative_path;
    result["bytes"] = copied->bytes;
    result["sha256"] = copied->sha256;
    result["registered"] = registered;
    result["exclusion_reason"] = exclusion ? Json(*exclusion) : Json(nullptr);
    result["note"] = note;
    return result;
}

// --- importing a folder -----------------------------------------------------------

std::expected<std::string, BridgeFailure> parse_import_classification(std::string_view text) {
    // Trims the text and then compares exactly, so other letter cases and translated names are
    // refused.
    const std::string value = core::trim_copy(text);
    for (const char* c : {"civil_commercial", "criminal", "administrative", "enforcement"})
        if (value == c) return value;
    return std::unexpected(fail("classification_invalid",
                                "classification 必须是 civil_commercial / criminal / administrative / enforcement "
                                "之一（与 list_cases 的存储值一致）"));
}

// Absent and blank both mean "not stated" and give an empty optional. Text that is not recognized
// is an error rather than being dropped, so a misspelt side cannot silently end up as no side.
std::expected<std::optional<std::string>, BridgeFailure> parse_our_side(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    const std::string value = core::trim_copy(*text);
    if (value.empty()) return std::optional<std::string>();
    if (auto side = case_reads::normalize_stance_side(value)) return side;
    return std::unexpected(fail("our_side_invalid",
                                "our_side 认不出“" + value +
                                    "”。可用值：原告方、被告方、申请人、被申请人、申请执行人、被执行人、上诉人、被上诉人、"
                                    "公诉机关、被告人、第三人（“原告”“被告”可省略“方”，称谓后可括注当事人）；不确定就不传"));
}

namespace {

constexpr std::string_view kHiddenFolderText =
    "source_path 的路径里有以 . 开头的隐藏文件夹（如 .ssh、.config），不能登记为案件。请给这个案件自己的材料文件夹";

// Texts for one kind of protected folder. `inside_code` belongs to a source within it; a source
// that contains it is always reported as import_folder_too_broad, so that case needs no code of
// its own.
struct ScopeTexts {
    const char* inside_code;
    const char* inside;
    const char* contains;
};

// The knowledge base case leaves the switch and uses the return at the end, which also gives the
// compiler a value for every path.
ScopeTexts scope_texts(ImportScopeEntry::Kind kind) {
    switch (kind) {
        case ImportScopeEntry::Kind::system_dir:
            return {"import_folder_system_dir",
                    "source_path 在操作系统目录里（如 /etc、/usr、/var、/opt），不能登记为案件。"
                    "请给这个案件自己的材料文件夹",
                    "source_path 包含了操作系统目录，范围太大，不能登记为案件。请给这个案件自己的材料文件夹"};
        case ImportScopeEntry::Kind::user_app_data:
            return {"import_folder_app_data",
                    "source_path 在用户的应用数据目录里（如 ~/.config、~/.local/share、~/.cache），那里放的是各个软件的内部"
                    "数据和凭据，不能登记为案件。请把材料放到普通文件夹再导入",
                    "source_path 包含了用户的应用数据目录（如 ~/.config、~/.local/share、~/.cache），范围太大，不能登记为"
                    "案件。请给这个案件自己的材料文件夹"};
        case ImportScopeEntry::Kind::knowledge_base:
            break;
    }
    return {"import_folder_knowledge_base", "source_path 在用户的本地知识库里，不能登记为案件。请给这个案件自己的材料文件夹",
            "source_path 包含了用户的本地知识库，范围太大，不能登记为案件。请给这个案件自己的材料文件夹"};
}

}  // namespace

// Checks go from the text of the path, to what is on disk, to the canonical path against each
// list. The comparisons use the canonical form because a parent folder may be a link to somewhere
// else. Returns that canonical path.
std::expected<fs::path, BridgeFailure> check_import_source_folder(std::string_view source_path,
                                                                  const std::vector<fs::path>& own_roots,
                                                                  const std::vector<fs::path>& registered_roots,
                                                                  const std::vector<fs::path>& broad_user_folders,
                                                                  const std::vector<ImportScopeEntry>& scope) {
    const std::string path = core::trim_copy(source_path);
    if (path.empty()) return std::unexpected(fail("source_path_required", "source_path 必填"));
    if (path.front() != '/')
        return std::unexpected(fail("source_path_not_absolute", "source_path 必须是本机文件夹的绝对路径"));
    if (has_component(path, [](std::string_view p) { return p == ".."; }))
        return std::unexpected(fail("source_path_has_parent_dir", "source_path 不能含 .."));
    // A single "." component also starts with a dot, so "/home/./x" is refused as hidden. ".." has
    // been answered above with its own code.
    auto hidden = [](std::string_view p) { return p.front() == '.'; };
    if (has_component(path, hidden)) return std::unexpected(fail("import_folder_hidden", std::string(kHiddenFolderText)));
    auto entry = source_entry(path, "文件夹");
    if (!entry) return std::unexpected(std::move(entry).error());
    const struct stat st = *entry;
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            fail("source_not_directory", "source_path 不是文件夹（import_case 要的是一个装着案件材料的文件夹）"));
    std::error_code ec;
    // Resolves links among the parent folders, as source_entry only looked at the last component.
    // The error_code form reports a failure without throwing.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(fail("source_unreadable", "无法解析 source_path：" + ec.message()));

    // Tested again after resolving: "/home/u/link/case" shows no hidden part, but does once "link"
    // turns out to point to "/home/u/.config".
    if (has_component(canonical.native(), hidden))
        return std::unexpected(fail("import_folder_hidden", std::string(kHiddenFolderText)));
    if (canonical == canonical.root_path())
        return std::unexpected(
            fail("import_folder_too_broad", "不能把整个磁盘（文件系统根）登记为案件。请给这个案件自己的材料文件夹"));
    // Only the folder itself is refused; a case folder below the home or desktop folder is the
    // normal choice, so this tests equality, not containment.
    for (const auto& broad : broad_user_folders)
        if (paths_equal(canonical, normalize_path_for_compare(broad)))
            return std::unexpected(fail("import_folder_too_broad",
                                        "不能把用户主目录、文档、桌面或下载文件夹本身登记为案件。请给这个案件自己的材料"
                                        "文件夹（可以是它们里面的子文件夹）"));
    // Tested in both directions: the source may neither lie in the program's data nor contain it,
    // since an inventory of a parent folder would take that data in.
    for (const auto& own : own_roots) {
        const fs::path root = normalize_path_for_compare(own);
        if (within(canonical, root))
            return std::unexpected(fail("source_inside_quillmark_data", "source_path 在卷宗台自己的数据目录里，不能登记为案件"));
        if (within(root, canonical))
            return std::unexpected(fail("source_contains_quillmark_data",
                                        "source_path 包含了卷宗台自己的数据目录，不能登记为案件。请给这个案件自己的材料文件夹"));
    }
    for (const auto& entry : scope) {
        // Entries can come from environment variables and configured paths, which need not be
        // absolute. A relative one names no fixed place to compare with and is skipped.
        if (!entry.path.is_absolute()) continue;
        const fs::path p = normalize_path_for_compare(entry.path);
        const ScopeTexts texts = scope_texts(entry.kind);
        // A source equal to the entry counts as inside, because this test comes before the one for
        // containing it.
        if (within(canonical, p)) return std::unexpected(fail(texts.inside_code, texts.inside));
        if (within(p, canonical)) return std::unexpected(fail("import_folder_too_broad", texts.contains));
    }
    for (const auto& registered : registered_roots) {
        const fs::path root = normalize_path_for_compare(registered);
        // Equality has to come first: equal paths also pass both containment tests below and would
        // get a less fitting message.
        if (paths_equal(canonical, root))
            return std::unexpected(fail("root_already_registered",
                                        "这个文件夹已经登记为某个案件的原件文件夹（可能是已归档的案件）。请用 list_cases 找到那个案件"));
        if (within(canonical, root))
            return std::unexpected(
                fail("root_nested_in_registered", "这个文件夹在某个已登记案件的原件文件夹里面，不能再登记为新案件"));
        if (within(root, canonical))
            return std::unexpected(
                fail("root_contains_registered", "这个文件夹包含了某个已登记案件的原件文件夹，不能登记为新案件"));
    }
    return canonical;
}

// An empty result means the size is acceptable. Both limits are inclusive, and exceeding either
// one is enough to refuse. The size is shown in GiB with one decimal, so 6442450944 bytes reads
// 6.0.
std::optional<BridgeFailure> check_import_size(std::uint64_t files, std::uint64_t bytes) {
    if (files <= kImportMaxFiles && bytes <= kImportMaxBytes) return std::nullopt;
    char gib[32];
    std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return fail("import_too_large", "这个文件夹有 " + std::to_string(files) + " 个可处理文件、共 " + gib +
                                        " GiB，超过对外导入的上限（1000 个文件 / 5 GiB）。识别会用到用户在卷宗台里配置的模型和"
                                        "额度，量太大请让用户在卷宗台里手动导入这个文件夹。");
}

// Translates registration errors into codes for the caller. Kinds not listed become "internal",
// and that text points to list_cases because the case may already have been registered when the
// error came.
BridgeFailure map_case_import_error(const case_import::CaseImportError& error) {
    using Kind = case_import::CaseImportError::Kind;
    switch (error.kind) {
        case Kind::scope_invalid:
            return fail("import_scope_invalid", "导入范围无效：卷宗台里的个人数据空间不唯一或缺失，请先打开卷宗台检查");
        case Kind::directory_invalid: return fail("directory_invalid", "文件夹无效或卷宗台读不了它（没有读取权限？）");
        case Kind::not_directory: return fail("source_not_directory", "source_path 不是文件夹");
        case Kind::classification_invalid: return fail("classification_invalid", "案件类别无效");
        case Kind::material_root_conflict:
            return fail("root_conflict", "这个文件夹已被其他案件占用（与已登记的原件文件夹重叠）");
        default: break;
    }
    return fail("internal", "登记案件时出错，详情见卷宗台的诊断日志。可先用 list_cases 看看案件有没有已经登记上");
}

// `existing` is tested first, so an already registered folder gets the same note whatever the
// analysis status. `reason` is used only when the status is neither "queued" nor
// "awaiting_provider".
std::string import_result_note(std::string_view status, const std::optional<std::string>& reason, bool existing) {
    if (existing) return "这个文件夹此前已经登记过，已返回原有案件，没有新建。可用 get_import_status 查识别进度。";
    if (status == "queued")
        return "已登记为新案件；识别 / 分类 / 总览已排队，在卷宗台开着时自动进行，用 get_import_status 查进度。";
    if (status == "awaiting_provider")
        return "已登记为新案件；分析任务已建好，但在等模型（模型密钥还没就绪）。请让用户到卷宗台 设置 → AI 检查模型；用 "
               "get_import_status 查进度。";
    if (reason)
        return "已登记为新案件，材料已清点；分析没能排队：" + *reason + "，请在卷宗台设置里配好后用 analyze_case 重试。";
    return "已登记为新案件，材料已清点；分析这次没能排队（可能是材料扫描还不完整，或排队时出错），稍后用 analyze_case "
           "重试。";
}

namespace {

// Reads all roots of the data space without looking at the state of their cases, so a folder that
// belongs to an archived case still blocks a new import.
std::expected<std::vector<fs::path>, std::string> all_registered_roots(const McpWriteContext& context) {
    auto conn = context.database->acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto stmt = (*conn)->prepare("SELECT canonical_path FROM material_roots WHERE data_space_id = ?1");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto bound = stmt->bind_text(1, context.data_space_id); !bound) return std::unexpected(bound.error().text());
    std::vector<fs::path> roots;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        roots.emplace_back(stmt->column_text(0));
    }
    return roots;
}

// For optional details only: a failed query, no row and a NULL value all give an empty result.
// binds[0] goes to ?1, binds[1] to ?2, and so on.
std::optional<std::string> read_one_text(const McpWriteContext& context, const std::string& sql,
                                         const std::vector<std::string>& binds) {
    auto conn = context.database->acquire();
    if (!conn) return std::nullopt;
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::nullopt;
    for (std::size_t i = 0; i < binds.size(); ++i)
        if (!stmt->bind_text(static_cast<int>(i + 1), binds[i])) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_optional_text(0);
}

// Without an analysis side the freeze runs with a null runtime. Callers must test available()
// before relying on the result.
case_import::AnalysisAuthority freeze(const McpWriteContext& context) {
    if (context.analysis) return context.analysis->freeze_analysis_authority(context.data_space_id);
    return case_import::freeze_analysis_authority(nullptr, *context.database, context.data_space_id);
}

}  // namespace

// Checks everything that needs no write, counts the folder's content, then registers the case and
// wakes the workers. Refusals happen before there is a case to name in an audit row, so a refused
// folder is noted in the diagnostic log instead.
WriteResult import_case(const McpWriteContext& context, const Json& params) {
    const std::string source_path = text_of(params, "source_path");
    auto classification = parse_import_classification(text_of(params, "classification"));
    if (!classification) return std::unexpected(std::move(classification.error()));
    auto side = parse_our_side(core::json_text_member(params, "our_side"));
    if (!side) return std::unexpected(std::move(side.error()));
    auto registered = all_registered_roots(context);
    if (!registered) return std::unexpected(fail("internal", "读取已登记的原件文件夹失败"));
    auto folder = check_import_source_folder(source_path, context.app_data_roots, *registered,
                                             context.broad_user_folders, context.import_scope);
    if (!folder) {
        // Logs the code only, not the path the caller sent.
        base::append_diagnostic_log_line("[mcp-write] import_case 拒绝：" + folder.error().code);
        return std::unexpected(std::move(folder.error()));
    }
    // The walk of the inventory, without a write: what it would admit.
    materials::ClassifiedMaterialCount counted;
    // Runs guarded so that a panic during the walk becomes an "internal" answer. The size test
    // that follows has to come before registration, as nothing here would take a registered case
    // back.
    if (!core::run_guarded("mcp import_case prescan",
                           [&] { counted = materials::count_classified_materials(*folder); }))
        return std::unexpected(fail("internal", "预扫线程异常结束"));
    if (auto too_large = check_import_size(counted.count, counted.total_bytes)) return std::unexpected(*too_large);

    // Stays at its default when there is no analysis side; registration is still attempted.
    case_import::AnalysisPipelineHandles handles;
    if (context.analysis) handles = context.analysis->analysis_handles();
    auto principal = db::resolve_host_principal(context.database->pool(), context.data_space_id);
    if (!principal) {
        base::append_diagnostic_log_line(
            "[case-import] operation=resolve_principal status=failed reason_code=persistence_failed error=" +
            principal.error());
        return std::unexpected(fail("resolve_principal", principal.error()));
    }
    // Frozen once and shared: registration uses it, and the note further down explains an analysis
    // that was not queued from the same snapshot.
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(freeze(context));
    case_import::CaseImportRegistrationOptions options;
    options.data_home = context.data_home;
    auto result =
        case_import::register_case_import(context.database, handles, context.data_space_id, *principal,
                                          {core::trim_copy(source_path), *classification}, *side, authority, options);
    if (!result) return std::unexpected(map_case_import_error(result.error()));
    // Woken only after registration has succeeded, so the workers have something to find.
    if (context.analysis) context.analysis->wake_outbox_and_analysis();

    std::optional<std::string> reason;
    if (!authority->available()) reason = case_import::analysis_authority_message(authority->reason_code);
    const std::string& status = result->analysis_handoff_status;
    const auto title = read_one_text(context, "SELECT title FROM case_files WHERE data_space_id = ?1 AND id = ?2",
                                     {context.data_space_id, result->case_id});
    // The newest job of the case; the id settles the order when two jobs have the same creation
    // time.
    const auto job = read_one_text(context,
                                   "SELECT id FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' "
                                   "AND owner_id = ?2 ORDER BY created_at DESC, id DESC LIMIT 1",
                                   {context.data_space_id, result->case_id});
    notify_materials(context, result->case_id);
    const bool not_queued = status == "unavailable" || status == "failed";
    // The byte count is the total from the prescan. No path is recorded, since the import is not
    // about a single file.
    audit(context, result->case_id, "import_case", "succeeded",
          not_queued ? std::optional<std::string>("analysis_not_queued") : std::nullopt, std::nullopt,
          static_cast<std::int64_t>(counted.total_bytes));

    Json out = Json::object();
    out["case_id"] = result->case_id;
    out["title"] = title ? Json(*title) : Json(nullptr);
    out["classification"] = *classification;
    // These counts come from the registration's own scan and may differ from the prescan, which
    // served only for the size limit.
    out["material_count"] = result->processable_count;
    out["observed_count"] = result->observed_count;
    out["scan_completeness"] = result->scan_completeness;
    out["analysis_status"] = status;
    // When nothing was queued, the newest job could be an old one of an existing case. Null is
    // returned then, so the caller does not follow the wrong job.
    out["analysis_job_id"] = !not_queued && job ? Json(*job) : Json(nullptr);
    out["warning_codes"] = result->warning_codes;
    out["existing"] = result->existing;
    out["note"] = import_result_note(status, reason, result->existing);
    return out;
}

// --- analysis ---------------------------------------------------------------------

std::string_view analysis_state_label(std::string_view state) {
    // Labels for the user; a state missing here is shown as unknown, so a new state needs an
    // entry.
    static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
        {"queued", "排队中"}, {"running", "处理中"}, {"awaiting_provider", "等待模型"}, {"partial", "部分完成"},
        {"succeeded", "完成"}, {"failed", "失败"},  {"cancelled", "已取消"},         {"paused", "已暂停"}};
    for (const auto& [s, label] : labels)
        if (s == state) return label;
    return "未知状态";
}

BridgeFailure analysis_in_progress_error(std::string_view job_id, std::string_view state) {
    return fail("analysis_in_progress", "本案已有一个分析任务在进行：job_id=" + std::string(job_id) + "，状态 " +
                                            std::string(analysis_state_label(state)) + "（" + std::string(state) +
                                            "）。等它结束后再试，可用 get_import_status 查进度");
}

// The three tests differ on purpose: the authority code may stand anywhere in the text, the
// inventory code must begin it, and the scope code must be the whole text. What matches none of
// them is passed on inside a general failure.
BridgeFailure map_reanalysis_error(std::string_view text) {
    const std::string t(text);
    if (t.find("case_reanalysis_analysis_authority_unavailable") != std::string::npos)
        return fail("analysis_authority_unavailable", t + "。请让用户在卷宗台设置里配好后重试");
    if (t.starts_with("case_reanalysis_analysis_inventory_unavailable"))
        return fail("inventory_unavailable",
                    "本案还没有一份完整的材料清单可供分析（材料扫描没完成，或有文件夹读不进去）。请让用户在卷宗台里重新扫描本"
                    "案后重试");
    if (t == "case_reanalysis_scope_invalid")
        return fail("case_has_no_material_root",
                    "本案没有登记原件文件夹（或卷宗台的数据空间有问题），无法分析。请让用户先在卷宗台里给本案选择原件文件夹");
    return fail("analysis_failed", "重新分析没能完成（" + t + "）。详情见卷宗台诊断日志");
}

namespace {

// `revision` travels with the job so that a resume request names the revision that was read here.
struct JobRow {
    std::string id, state;
    std::int64_t revision = 0;
};

// Newest change first. The id breaks ties, so the job picked by LIMIT 1 or by the loop in
// retry_analysis does not vary between runs.
constexpr std::string_view kJobOrder = " ORDER BY updated_at DESC, id DESC";

// Lists the case's analysis jobs. An empty `states` means no filter, and `one` keeps just the most
// recently updated job.
std::expected<std::vector<JobRow>, BridgeFailure> case_jobs(const McpWriteContext& context, std::string_view case_id,
                                                            const std::vector<std::string_view>& states, bool one) {
    std::string sql =
        "SELECT id, state, revision FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND "
        "owner_id = ?2";
    if (!states.empty()) {
        sql += " AND state IN (";
        // Numbers the placeholders from 3, as ?1 and ?2 are taken: three states give "(?3, ?4,
        // ?5)". Only placeholders enter the SQL text; the binding loop below must use the same
        // offset.
        for (std::size_t i = 0; i < states.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 3);
        sql += ")";
    }
    sql += kJobOrder;
    if (one) sql += " LIMIT 1";
    auto read_failed = std::unexpected(fail("internal", "读取分析任务失败"));
    auto conn = context.database->acquire();
    if (!conn) return read_failed;
    auto stmt = (*conn)->prepare(sql);
    if (!stmt || !stmt->bind_text(1, context.data_space_id) || !stmt->bind_text(2, case_id)) return read_failed;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (!stmt->bind_text(static_cast<int>(i + 3), states[i])) return read_failed;
    std::vector<JobRow> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return read_failed;
        if (!*row) break;
        rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2)});
    }
    return rows;
}

// What counts as active is up to the caller's list of states, which differs between starting and
// resuming an analysis. Gives the most recently updated match, or empty.
std::expected<std::optional<JobRow>, BridgeFailure> find_active_analysis_job(const McpWriteContext& context,
                                                                              std::string_view case_id,
                                                                              const std::vector<std::string_view>& states) {
    auto rows = case_jobs(context, case_id, states, true);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<JobRow>();
    return std::optional(rows->front());
}

// Keeps "could not be read", an error, apart from "not an active case", which is false; the
// callers answer these differently.
std::expected<bool, BridgeFailure> active_case(const McpWriteContext& context, std::string_view case_id) {
    auto active = db::require_active_case(*context.database, context.data_space_id, case_id);
    if (!active) return std::unexpected(fail("internal", active.error()));
    return *active;
}

// Applies to a job the caller named by id. It accepts "awaiting_provider", which the automatic
// choice in retry_analysis passes over.
bool is_resumable_state(std::string_view s) {
    return s == "partial" || s == "paused" || s == "failed" || s == "awaiting_provider";
}

Json rescan_json(const std::optional<case_import::ReanalysisRescanSummary>& rescan) {
    if (!rescan) return nullptr;
    Json j = Json::object();
    j["status"] = rescan->status;
    j["scan_completeness"] = rescan->scan_completeness ? Json(*rescan->scan_completeness) : Json(nullptr);
    j["added_count"] = rescan->added_count;
    j["missing_count"] = rescan->missing_count;
    j["modified_count"] = rescan->modified_count;
    j["moved_count"] = rescan->moved_count;
    j["error_code"] = rescan->error_code ? Json(*rescan->error_code) : Json(nullptr);
    return j;
}

std::expected<case_import::CaseReanalysisResult, std::string> reanalyze_of_host(const McpWriteContext& context,
                                                                                std::string_view case_id) {
    if (context.analysis) return context.analysis->reanalyze(case_id);
    // Without the program's analysis side, the configuration cannot be frozen.
    return std::unexpected(case_import::reanalysis_authority_error(std::nullopt));
}

}  // namespace

// Starts a fresh analysis of the whole case unless one is already under way. The check for a
// running job comes first, so a refusal for that reason triggers no rescan.
WriteResult analyze_case(const McpWriteContext& context, const Json& params) {
    static constexpr std::string_view kOp = "analyze_case";
    const std::string case_id = core::trim_copy(text_of(params, "case_id"));
    if (case_id.empty()) return std::unexpected(fail("case_id_required", "case_id 必填"));
    auto active = active_case(context, case_id);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(case_not_found(case_id));
    auto refused = [&](BridgeFailure failure) -> WriteResult {
        audit(context, case_id, kOp, "refused", failure.code);
        return std::unexpected(std::move(failure));
    };
    // "paused" is left out, so a paused job does not stop this call from asking for a new
    // analysis.
    auto running = find_active_analysis_job(context, case_id, {"queued", "running", "awaiting_provider"});
    if (!running) return std::unexpected(std::move(running.error()));
    if (*running) return refused(analysis_in_progress_error((*running)->id, (*running)->state));

    auto result = reanalyze_of_host(context, case_id);
    if (!result) return refused(map_reanalysis_error(result.error()));
    if (result->status == "already_running") {
        // The reanalysis can report a running job that the first query did not find, for instance
        // one started in between. The wider list, now with "paused", is used to name it.
        auto other = find_active_analysis_job(context, case_id, {"queued", "running", "awaiting_provider", "paused"});
        if (!other) return std::unexpected(std::move(other.error()));
        if (*other) return refused(analysis_in_progress_error((*other)->id, (*other)->state));
        // If the job has left those states again, the id from the result is reported and its state
        // is given as "queued".
        return refused(analysis_in_progress_error(result->analysis_job_id, "queued"));
    }
    notify_materials(context, case_id);
    audit(context, case_id, kOp, "succeeded", std::nullopt);
    Json out = Json::object();
    out["case_id"] = case_id;
    out["status"] = result->status;
    out["analysis_job_id"] = result->analysis_job_id;
    out["rescan"] = rescan_json(result->rescan);
    out["note"] = result->status == "awaiting_provider"
                      ? "已重新扫描并建好分析任务，但在等模型（模型密钥还没就绪）。请让用户到卷宗台 设置 → AI 检查模型；用 "
                        "get_import_status 查进度。"
                      : "已重新扫描本案文件夹并排进分析，在卷宗台开着时自动进行（识别新材料、更新总览）；用 get_import_status "
                        "查进度。";
    return out;
}

// Picks a job, makes sure no other is running, and then either asks for it to be resumed or, if it
// no longer fits the current AI settings, starts a new analysis. The "mode" member of the answer
// tells which of the two happened.
WriteResult retry_analysis(const McpWriteContext& context, const Json& params) {
    static constexpr std::string_view kOp = "retry_analysis";
    static constexpr std::string_view kCommand = "resume_material_analysis";
    const std::string case_id = core::trim_copy(text_of(params, "case_id"));
    if (case_id.empty()) return std::unexpected(fail("case_id_required", "case_id 必填"));
    auto active = active_case(context, case_id);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(case_not_found(case_id));
    auto refused = [&](BridgeFailure failure) -> WriteResult {
        audit(context, case_id, kOp, "refused", failure.code);
        return std::unexpected(std::move(failure));
    };
    // All jobs of the case, latest change first; the automatic choice below relies on that order.
    auto jobs = case_jobs(context, case_id, {}, false);
    if (!jobs) return std::unexpected(std::move(jobs.error()));

    const BridgeFailure cancelled =
        fail("job_cancelled", "这个分析任务已取消，不能接着跑。请用 analyze_case 重新分析");
    std::optional<JobRow> chosen;
    const std::string job_id = core::trim_copy(core::json_text_member(params, "job_id").value_or(""));
    if (!job_id.empty()) {
        // Searches only this case's jobs, so an id belonging to another case is answered as not
        // found.
        for (const auto& j : *jobs)
            if (j.id == job_id) chosen = j;
        if (!chosen)
            return refused(fail("job_not_found",
                                "job_id 不是本案的分析任务（或不存在）。可用 get_import_status 看本案的任务列表"));
        if (chosen->state == "cancelled") return refused(cancelled);
        if (!is_resumable_state(chosen->state))
            return refused(fail("job_not_resumable", "这个任务当前是“" + std::string(analysis_state_label(chosen->state)) +
                                                         "”（" + chosen->state +
                                                         "），不能继续。只有已暂停 / 等待模型 / 部分完成 / 失败的任务可以继续"));
    } else {
        // Stops at the first job that is cancelled or can be retried and passes over the others.
        // With "succeeded, failed, cancelled" the failed one is chosen; with "cancelled, failed"
        // the call is refused, so an older failure is not revived behind a later cancellation.
        for (const auto& j : *jobs) {
            if (j.state == "cancelled") return refused(cancelled);
            if (j.state == "failed" || j.state == "partial" || j.state == "paused") {
                chosen = j;
                break;
            }
        }
        if (!chosen)
            return refused(fail("no_retryable_job",
                                "本案没有失败 / 部分完成 / 已暂停的分析任务可以继续。要重新分析请用 analyze_case"));
    }
    // "awaiting_provider" is not in this list because the chosen job may itself be in that state
    // and would otherwise block its own retry.
    auto running = find_active_analysis_job(context, case_id, {"queued", "running"});
    if (!running) return std::unexpected(std::move(running.error()));
    if (*running) return refused(analysis_in_progress_error((*running)->id, (*running)->state));

    // Logs the failure, then derives the code from the returned text: anything containing
    // "authority_unavailable" tells the caller that the AI settings need attention, the rest
    // becomes "retry_failed".
    auto step_failed = [&](std::string text) -> WriteResult {
        text = materials::log_material_action_failure(kCommand, std::move(text));
        const bool authority = text.find("authority_unavailable") != std::string::npos;
        return refused(fail(authority ? "analysis_authority_unavailable" : "retry_failed", std::move(text)));
    };
    auto wake = [&] {
        if (context.analysis) context.analysis->wake_analysis();
    };
    auto succeeded = [&](Json out) -> WriteResult {
        notify_materials(context, case_id);
        audit(context, case_id, kOp, "succeeded", std::nullopt);
        return out;
    };

    auto resume_context =
        material_actions::load_analysis_job_resume_context(context.database->pool(), context.data_space_id, chosen->id);
    // If the context cannot be loaded or is empty, the comparison with the current settings is
    // skipped and the normal resume request follows.
    if (resume_context && *resume_context && case_import::resume_needs_authority_check(**resume_context)) {
        const case_import::AnalysisAuthority authority = freeze(context);
        // Stays empty when nothing could be frozen, and the comparison below is then made without
        // current settings.
        std::optional<case_import::CurrentAuthoritySummary> current;
        if (authority.frozen)
            current = case_import::CurrentAuthoritySummary{authority.frozen->provider_id, authority.frozen->model_id,
                                                           authority.frozen->model.catalog_revision,
                                                           authority.frozen->catalog_entry_sha256};
        // A reason here means that the old job cannot go on under the current settings, so a new
        // analysis takes its place.
        if (auto reason = case_import::resume_redirect_reason(**resume_context, current)) {
            base::write_diagnostic_log_line_direct("[material_actions] command=" + std::string(kCommand) +
                                                   " redirect=reanalyze reason_code=" + *reason + " frozen_failure=" +
                                                   (authority.available() ? std::string("none") : authority.reason_code));
            // The new analysis needs a usable authority, so this stops before the rescan rather
            // than after it.
            if (!authority.available()) return step_failed(case_import::reanalysis_authority_error(authority.reason_code));
            auto principal = db::resolve_host_principal(context.database->pool(), context.data_space_id);
            if (!principal) return step_failed(principal.error());
            // Without an analysis side an empty lookup is passed.
            const analysis_jobs::CredentialLookup broker =
                context.analysis ? context.analysis->analysis_handles().broker : analysis_jobs::CredentialLookup{};
            // Receives the same frozen authority the comparison used, so the new job runs with the
            // settings that led to the decision.
            auto result = case_import::reanalyze_case_after_rescan(*context.database, broker, context.data_space_id,
                                                                   *principal, case_id, authority);
            if (!result) {
                if (result.error().kind == case_import::CaseImportError::Kind::analysis_authority_unavailable)
                    return step_failed(case_import::reanalysis_authority_error(std::nullopt));
                return step_failed("按当前 AI 设置重新分析未能完成（" +
                                   case_import::reanalysis_error_code(*context.database, context.data_space_id, case_id,
                                                                      result.error()) +
                                   "）");
            }
            wake();
            Json out = Json::object();
            out["case_id"] = case_id;
            out["mode"] = "reanalyzed";
            // Both ids are returned, since the caller asked about one job and now has to follow
            // another.
            out["original_job_id"] = chosen->id;
            out["analysis_job_id"] = result->analysis_job_id;
            out["status"] = result->status;
            out["reason_code"] = *reason;
            out["note"] = std::string("没有继续原任务，改走了重新分析：") +
                          (result->status == "already_running"
                               ? "已有一个分析任务在进行中，等它完成即可。"
                               : "AI 模型或软件版本变了，原来的分析任务不能接着跑，已按当前设置重新分析。") +
                          "用 get_import_status 查进度。";
            return succeeded(std::move(out));
        }
    }
    // Each call sends a new request id. The revision is the one read with the job list at the
    // start, not a fresh one.
    auto recorded = material_actions::request_material_analysis_resume(
        context.database->pool(), context.data_space_id,
        {"mcp-retry-" + core::new_uuid_v4(), case_id, chosen->id, chosen->revision});
    if (!recorded) return step_failed(std::move(recorded.error()));
    // Woken after the request is recorded, so the worker can find it; the work itself goes on in
    // the background after this answer.
    wake();
    Json out = Json::object();
    out["case_id"] = case_id;
    out["mode"] = "resumed";
    out["job_id"] = chosen->id;
    out["request_state"] = std::string(analysis_jobs::to_text(recorded->state));
    out["note"] = "已请求继续原任务，由卷宗台在后台接着跑（卷宗台要开着）；用 get_import_status 查进度。";
    return succeeded(std::move(out));
}

// --- the program's analysis side -------------------------------------------------

namespace {

// Connects the operations above to the running program's import services. The runtime is looked up
// anew on each call rather than kept, so a runtime that appears or goes away later is taken into
// account.
class ImportServicesHandoff final : public McpAnalysisHandoff {
public:
    explicit ImportServicesHandoff(std::shared_ptr<case_import::CaseImportServices> services)
        : services_(std::move(services)) {}

    case_import::AnalysisPipelineHandles analysis_handles() override {
        case_import::AnalysisPipelineHandles handles;
        // With no runtime the broker stays at its default, while the wakeup is still passed on.
        if (auto access = runtime()) handles.broker = access->credential_broker();
        handles.analysis_wakeup = services_->analysis_wakeup;
        return handles;
    }
    case_import::AnalysisAuthority freeze_analysis_authority(std::string_view data_space_id) override {
        // The local shared pointer keeps the runtime alive during the call, which gets only a raw
        // pointer, possibly null.
        auto access = runtime();
        return case_import::freeze_analysis_authority(access.get(), *services_->database, data_space_id);
    }
    void wake_outbox_and_analysis() override {
        if (services_->wake_outbox) services_->wake_outbox();
        wake_analysis();
    }
    void wake_analysis() override {
        if (services_->analysis_wakeup) services_->analysis_wakeup();
    }
    // The reanalysis works directly on the shared services and does not go through the handles
    // above.
    std::expected<case_import::CaseReanalysisResult, std::string> reanalyze(std::string_view case_id) override {
        return case_import::reanalyze_case_of_host(*services_, case_id);
    }

private:
    std::shared_ptr<case_import::AnalysisRuntimeAccess> runtime() const {
        return services_->runtime ? services_->runtime->get() : nullptr;
    }
    std::shared_ptr<case_import::CaseImportServices> services_;
};

}  // namespace

// Returns null when the services or their database are missing. The operations treat a null
// handoff as having no analysis side, and the class can then use the database pointer without
// testing it.
std::shared_ptr<McpAnalysisHandoff> make_analysis_handoff(std::shared_ptr<case_import::CaseImportServices> services) {
    if (!services || !services->database) return nullptr;
    return std::make_shared<ImportServicesHandoff>(std::move(services));
}

// --- the lists the host builds ----------------------------------------------------

std::vector<fs::path> app_data_roots(const base::V5Paths& paths) {
    // The data root of the other variant, stable or development, is added too, so neither
    // installation can attach or import from the other's data. It is left out if it cannot be
    // resolved or is the same folder.
    std::vector<fs::path> roots{paths.app_root};
    const base::AppVariant other = paths.variant == base::AppVariant::Stable ? base::AppVariant::Dev : base::AppVariant::Stable;
    if (auto root = base::resolve_app_data_root(other); root && *root != paths.app_root) roots.push_back(*root);
    return roots;
}

// Gives an empty list if the home folder is unknown, even if the other folders could be found.
// Folders the platform does not report are left out.
std::vector<fs::path> broad_user_folders() {
    auto home = platform::home_dir();
    if (!home) return {};
    std::vector<fs::path> folders{*home};
    for (auto dir : {platform::documents_dir(), platform::desktop_dir(), platform::downloads_dir()})
        if (dir) folders.push_back(*dir);
    return folders;
}

// Lists the places a case folder may neither lie in nor contain: system folders, the user's
// application data and the knowledge bases. Paths are entered as they come;
// check_import_source_folder normalizes them and skips relative ones.
std::vector<ImportScopeEntry> import_scope_entries(const std::vector<std::string>& knowledge_base_paths) {
    using Kind = ImportScopeEntry::Kind;
    std::vector<ImportScopeEntry> entries;
    for (const char* dir : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/boot", "/dev", "/proc",
                            "/sys", "/run", "/var", "/opt", "/srv"})
        entries.push_back({dir, Kind::system_dir});
    // The XDG folders where programs keep their own data and credentials.
    auto xdg = [](const char* variable) -> std::optional<fs::path> {
        const char* value = std::getenv(variable);
        // A variable that is set but blank counts as unset, so the default folder is used.
        if (!value || core::trim_unicode_whitespace(value).empty()) return std::nullopt;
        return fs::path(std::string(core::trim_unicode_whitespace(value)));
    };
    auto home = platform::home_dir();
    const std::vector<std::pair<const char*, const char*>> app_data = {
        {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_STATE_HOME", ".local/state"},
        {"XDG_CACHE_HOME", ".cache"}};
    // A set variable replaces the default instead of adding to it. With home "/home/u" and
    // XDG_DATA_HOME unset the entry is "/home/u/.local/share"; set to "/data/u", it is just
    // "/data/u". With neither variable nor home there is no entry.
    for (const auto& [variable, fallback] : app_data) {
        if (auto set = xdg(variable)) entries.push_back({*set, Kind::user_app_data});
        else if (home) entries.push_back({*home / fallback, Kind::user_app_data});
    }
    for (const auto& kb : knowledge_base_paths) entries.push_back({kb, Kind::knowledge_base});
    return entries;
}

}  // namespace qm::mcp_server
