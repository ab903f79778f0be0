/*
 * Finds the material folder of a project's linked case, picks a file inside it and copies that
 * file for upload. A chosen file is described by its relative path, name, size and SHA-256, and
 * that description is what ties the steps together. Selecting hashes the file; staging selects it
 * again, compares the two descriptions, copies the bytes and hashes the copy. Errors return as
 * sentences for the user, while system error codes go to the diagnostic log. The listing of
 * registered outputs stands apart and reads only the database.
 */
#include "projects/bankruptcy/transfer/transfer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "casework/independent_pi/store.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Hashing and copying go through a buffer of this size, so a large file is never held in memory
// whole.
constexpr std::size_t kBlock = 65'536;
constexpr const char* kChanged = "所选文件已变化，请重新准备并确认。";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Turns an errno value into a log fragment; on Linux ENOENT gives "kind=NotFound os_code=2". A
// code of 0 is written as "none". Callers pass errno straight after the failing call, before
// another call can overwrite it.
std::string io_detail(int code) {
    const std::string kind = code == ENOENT ? "NotFound" : code == EACCES || code == EPERM ? "PermissionDenied"
                                                                                           : "Other";
    return "kind=" + kind + " os_code=" + (code != 0 ? std::to_string(code) : std::string("none"));
}

void log_io(const char* op, int code) {
    base::append_diagnostic_log_line(std::string("[bankruptcy] operation_failed op=transfer_files.") + op +
                                     " error_class=io " + io_detail(code));
}

// Works on UTF-8 bytes. The cast to unsigned matters: where char is signed, a byte such as E6
// would be negative and pass for a control below 0x20. C2 85 is caught by the pair test, while C2
// A0 is let through.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F: C2 80 .. C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return true;
        }
    }
    return false;
}

// Closes a descriptor on every path.
struct Fd {
    // A failed open stores -1 here, which the destructor skips. The struct must not be copied, or
    // two owners would close the same descriptor.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Json selected_file_json(const SelectedFile& f) {
    return Json{{"relativePath", f.relative_path}, {"name", f.name}, {"size", f.size}, {"sha256", f.sha256}};
}

// Follows the links in order: project, case id, case still available, material folder, real
// directory. Each break has its own answer where the user can act on it.
std::expected<fs::path, std::string> resolve_transfer_project_root(db::V5Database& database,
                                                                   const std::string& installation_id,
                                                                   const std::string& project_id) {
    if (auto exists = require_project(database.pool(), installation_id, project_id); !exists)
        return std::unexpected(exists.error());
    std::optional<std::string> case_id;
    {
        // The database's own text goes to the log and the user gets one fixed sentence.
        const auto failure = [](const std::string& detail) {
            base::append_diagnostic_log_line(
                "[bankruptcy] operation_failed op=transfer_files.project_root error_class=database detail=" + detail);
            return fail("无法核对项目关联案件。");
        };
        // The inner block ends the query and gives up the connection before the later lookups use
        // the database.
        auto conn = database.pool().acquire();
        if (!conn) return failure(conn.error().text());
        auto q = conn->get().query(
            "SELECT case_id FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND deleted_at IS NULL",
            installation_id, project_id);
        if (!q) return failure(q.error().text());
        auto row = q->step();
        if (!row) return failure(row.error().text());
        // A missing row, a NULL and an empty case id all leave case_id unset and end in the same
        // request to link a case.
        if (*row && !q->column_is_null(0) && !q->column_text(0).empty()) case_id = q->column_text(0);
    }
    if (!case_id) return fail("请先给项目关联本机案件和材料文件夹。");
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto title = independent_pi::load_case_title(database, *space, *case_id);
    if (!title) return std::unexpected(title.error());
    if (!*title || !(*title)->available) return fail("关联案件不存在或已归档，请重新关联。");
    auto root = case_reads::load_case_material_root_coded(database, *space, *case_id);
    if (!root) {
        // The reader's own codes are not for the user.
        if (root.error() == case_reads::MaterialRootFailure::ScopeNotFound)
            return fail("请先给项目关联本机案件和材料文件夹。");
        return fail("无法核对项目关联案件。");
    }
    std::error_code ec;
    // Resolves links in the stored path and fails if the folder is gone, so the result can serve
    // as the root that selected files are compared with.
    const fs::path canonical = fs::canonical(fs::path(root->canonical_path), ec);
    if (ec) {
        log_io("project_root", ec.value());
        return fail("关联材料文件夹不可用。");
    }
    if (!fs::is_directory(canonical, ec)) return fail("关联材料文件夹不可用。");
    return canonical;
}

// Checks the path as written, then each part on disk, then the resolved path, and only then hashes
// the file. Relative paths are taken below the root; an absolute path must already begin with the
// root's canonical parts.
std::expected<SelectedTransferFile, std::string> select_transfer_file(const fs::path& root_in,
                                                                      const std::string& relative) {
    std::error_code ec;
    const fs::path root = fs::canonical(root_in, ec);
    if (ec) {
        log_io("selected", ec.value());
        return fail("材料文件夹不可用。");
    }
    if (relative.empty() || has_control_character(relative)) return fail("文件路径无效。");
    // A backslash is an ordinary character of a Linux name.
    const fs::path given(relative);
    bool first = true;
    // A ".." is refused anywhere, but "." only at the front: "./a.pdf" fails and "sub/./a.pdf"
    // passes.
    for (const fs::path& part : given) {
        if (part == ".." || (first && part == ".")) return fail("文件路径不能使用上级目录。");
        if (!part.empty()) first = false;
    }
    const fs::path candidate = given.is_absolute() ? given : root / given;
    auto r = root.begin();
    auto c = candidate.begin();
    // Compared part by part, because a text prefix would accept /m/case2/a.pdf for the root
    // /m/case. When the loop ends, c stands at the first part below the root.
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) {
            base::append_diagnostic_log_line(
                "[bankruptcy] operation_failed op=transfer_files.selected error_class=format detail=outside_root");
            return fail("只能选择当前项目材料文件夹内的文件。");
        }
    }
    fs::path remainder;
    std::vector<fs::path> parts;
    for (; c != candidate.end(); ++c) {
        if (c->empty() || *c == ".") continue;  // "a/./b" and a trailing "/" name no part of their own
        if (*c == "/" || *c == "..") return fail("文件路径无效。");
        parts.push_back(*c);
        remainder /= *c;
    }
    // lstat looks at a link itself, so every part is tested in turn. The canonical path alone
    // would not reveal a link that stays inside the folder. Choosing the folder itself gives no
    // parts and is refused later as not a regular file.
    fs::path walked = root;
    for (const fs::path& part : parts) {
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) {
            log_io("selected", errno);
            return fail("所选文件不存在。");
        }
        if (S_ISLNK(st.st_mode)) return fail("所选路径包含符号链接，请选择实际材料文件。");
    }
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) {
        log_io("selected", ec.value());
        return fail("所选文件不可用。");
    }
    {
        auto a = root.begin();
        auto b = canonical.begin();
        for (; a != root.end(); ++a, ++b)
            if (b == canonical.end() || *a != *b) return fail("所选文件超出项目材料文件夹。");
    }
    const std::string name = canonical.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return fail("文件名无效。");
    auto hash = hash_transfer_file(canonical);
    if (!hash) return std::unexpected(hash.error());
    // A relative path is kept as given; /m/case/sub/a.pdf becomes sub/a.pdf. Either result gives
    // itself when selected again, which the comparison in stage_transfer_file needs.
    std::string rel = given.is_absolute() ? remainder.string() : relative;
    return SelectedTransferFile{canonical, SelectedFile{rel, name, hash->size, hash->sha256}};
}

std::expected<TransferFileHash, std::string> hash_transfer_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        log_io("hash_file", errno);
        return fail("所选文件无法读取。");
    }
    // Checked before opening, since opening a pipe could block. The limit is inclusive:
    // 134,217,728 bytes pass and one more does not.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kTransferFileLimit)
        return fail("文件不是普通文件或超过128MB。");
    // O_NOFOLLOW makes the open fail if the last part has become a link since the check.
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) {
        log_io("hash_file", errno);
        return fail("所选文件无法读取。");
    }
    core::Sha256Hasher hasher;
    std::vector<char> block(kBlock);
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t n = ::read(in.fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            log_io("hash_file", errno);
            return fail("无法核对文件内容。");
        }
        if (n == 0) break;
        // The size returned is the count of bytes read, so it belongs to the same bytes as the
        // digest. The limit is tested again because the file may grow meanwhile.
        count += static_cast<std::uint64_t>(n);
        if (count > kTransferFileLimit) return fail("文件读取期间超过128MB。");
        hasher.update(block.data(), static_cast<std::size_t>(n));
    }
    return TransferFileHash{count, hasher.finish_hex()};
}

std::expected<fs::path, std::string> stage_transfer_file(const fs::path& root, const SelectedFile& prepared,
                                                         const fs::path& staging) {
    auto fresh = select_transfer_file(root, prepared.relative_path);
    if (!fresh) return std::unexpected(fresh.error());
    // Compares path, name, size and digest, so an edit that keeps the size is noticed too.
    if (fresh->file != prepared) return fail(kChanged);
    const fs::path destination = staging / prepared.name;
    // O_EXCL refuses a name already in the staging folder, and 0600 keeps the copy to its owner.
    // The staging folder and whatever a later failure leaves in it belong to the caller.
    Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) {
        log_io("stage", errno);
        return fail("无法准备受保护的上传副本。");
    }
    Fd in{::open(fresh->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) {
        log_io("stage", errno);
        return fail("所选文件无法读取。");
    }
    std::vector<char> block(kBlock);
    std::uint64_t copied = 0;
    // Reads at most one byte past the limit. With 134,217,728 bytes copied, want is 1; if that
    // byte exists, the total no longer equals a prepared size within the limit and the copy is
    // refused.
    while (copied <= kTransferFileLimit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kTransferFileLimit + 1 - copied));
        const ssize_t n = ::read(in.fd, block.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_io("stage", errno);
            return fail("无法准备上传副本。");
        }
        if (n == 0) break;
        // write may take fewer bytes than offered, so the rest is sent again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, block.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                log_io("stage", errno);
                return fail("无法准备上传副本。");
            }
            done += w;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    if (::fsync(out.fd) != 0) {
        log_io("stage", errno);
        return fail("无法准备上传副本。");
    }
    if (copied != prepared.size) return fail(kChanged);
    // The copy is hashed from its own file, not from the buffer, so the proof covers what was
    // written.
    auto copy = hash_transfer_file(destination);
    if (!copy) return std::unexpected(copy.error());
    if (copy->size != prepared.size || copy->sha256 != prepared.sha256) return fail(kChanged);
    return destination;
}

// Lists local progress of tasks that are not deleted, with the id settling equal times. One
// malformed file list refuses the whole listing instead of dropping its row.
std::expected<Json, std::string> list_transfer_progress_files(db::Pool& pool, const std::string& installation_id,
                                                              const std::string& project_id) {
    if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    if (auto exists = require_project(pool, installation_id, project_id); !exists)
        return std::unexpected(exists.error());
    constexpr const char* kUnread = "无法读取已登记成果清单。";
    auto conn = pool.acquire();
    if (!conn) return fail(kUnread);
    auto q = conn->get().query(
        "SELECT g.id,t.name,g.note,g.files_json FROM bankruptcy_task_progress g JOIN bankruptcy_local_tasks t ON "
        "t.installation_id=g.installation_id AND t.id=g.task_id AND t.project_id=g.project_id WHERE "
        "g.installation_id=? AND g.project_id=? AND g.source='local' AND t.deleted_at IS NULL ORDER BY "
        "g.created_at DESC,g.id",
        installation_id, project_id);
    if (!q) return fail(kUnread);
    Json out = Json::array();
    for (;;) {
        auto row = q->step();
        if (!row) return fail(kUnread);
        if (!*row) break;
        // Parsing without exceptions turns broken text into a value that is not an array, so it
        // gets the same refusal as a wrong type.
        const Json files = Json::parse(q->column_text(3), nullptr, false);
        if (!files.is_array()) return fail("成果文件清单格式无效。");
        for (const Json& f : files)
            if (!f.is_string()) return fail("成果文件清单格式无效。");
        out.push_back(Json{{"progressId", q->column_text(0)},
                           {"taskName", q->column_text(1)},
                           {"note", q->column_text(2)},
                           {"files", files}});
    }
    return out;
}

}  // namespace qm::bankruptcy
