#include "case/material_actions/password_unlock.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/db/pool.h"
#include "case/ocr/reocr.h"
#include "documents/pdf/unlock.h"
#include "foundation/platform/files.h"

namespace qm::material_actions {
namespace {

constexpr std::string_view kOutside = "路径不能跳出案件文件夹";

bool is_hex_digest(std::string_view d) {
    if (d.size() != 64) return false;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Each level made owner-only; an existing folder is left as it is.
bool make_private_folders(const std::filesystem::path& base, std::initializer_list<std::string_view> parts) {
    std::filesystem::path p = base;
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    for (auto part : parts) {
        p /= std::string(part);
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> unlocked_pdf_copy_path(const base::V5Paths& paths, std::string_view space,
                                                            std::string_view sha256) {
    if (space.empty() || space.size() > 80 || space.find('/') != std::string_view::npos ||
        space.find('\\') != std::string_view::npos || space.find('\0') != std::string_view::npos ||
        space.find("..") != std::string_view::npos)
        return std::nullopt;
    if (!is_hex_digest(sha256)) return std::nullopt;
    return paths.artifacts_dir / "unlocked-pdfs" / std::string(space) / (std::string(sha256) + ".pdf");
}

std::expected<std::string, std::string> read_case_material_file(const std::filesystem::path& case_folder,
                                                                std::string_view relative_path) {
    const std::string rel(relative_path);
    if (core::is_blank(rel) || rel.find('\0') != std::string::npos || rel.front() == '/')
        return std::unexpected(std::string(kOutside));
    for (const auto& part : std::filesystem::path(rel))
        if (part == "..") return std::unexpected(std::string(kOutside));
    open_how dir{};
    dir.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    dir.resolve = RESOLVE_NO_MAGICLINKS;
    const long root = ::syscall(SYS_openat2, AT_FDCWD, case_folder.c_str(), &dir, sizeof dir);
    if (root < 0) return std::unexpected("案件文件夹打不开:" + core::IoError::from_errno(errno).text());
    platform::UniqueFd root_fd(static_cast<int>(root));
    // Beneath the folder and through no link at all, so a link swapped in
    // can never carry the read outside it.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(std::string("找不到这份材料"));
        if (errno == ELOOP || errno == EXDEV) return std::unexpected(std::string(kOutside));
        return std::unexpected("读不到这份材料:" + core::IoError::from_errno(errno).text());
    }
    platform::UniqueFd file(static_cast<int>(fd));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected("读不到这份材料:" + core::IoError::from_errno(errno).text());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("这不是一份文件"));
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string bytes;
    std::vector<char> buf(65'536);
    for (;;) {
        const ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("读不到这份材料:" + core::IoError::from_errno(errno).text());
        if (n == 0) break;
        bytes.append(buf.data(), static_cast<size_t>(n));
    }
    return bytes;
}

std::expected<core::Json, std::string> unlock_password_protected_material(db::Pool& pool, const base::V5Paths& paths,
                                                                          std::string_view space,
                                                                          const UnlockRequest& request,
                                                                          const AnalysisRoundStarter& start_round,
                                                                          const core::Clock& clock) {
    if (request.password.empty()) return std::unexpected(std::string("请输入密码"));
    struct Root {
        std::string id, canonical_path;
    };
    auto root = [&]() -> db::DbResult<std::optional<Root>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT id, canonical_path FROM material_roots WHERE data_space_id = ?1 AND owner_kind = 'case' "
            "AND owner_id = ?2 LIMIT 1"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, std::string_view(request.case_id)));
        if (!QM_TRY(st.step())) return std::optional<Root>();
        return std::optional<Root>(Root{st.column_text(0), st.column_text(1)});
    }();
    if (!root) return std::unexpected("读取案件材料目录失败:" + root.error().text());
    if (!*root) return std::unexpected(std::string("这个案件还没有材料目录"));

    std::vector<std::string> targets{request.relative_path};
    if (request.try_others) {
        auto others = [&]() -> db::DbResult<std::vector<std::string>> {
            auto conn = QM_TRY(pool.acquire());
            auto st = QM_TRY(conn.get().prepare(
                "SELECT DISTINCT p.relative_path FROM prelink_material_observations p "
                "WHERE p.data_space_id = ?1 AND p.material_root_id = ?2 AND EXISTS (SELECT 1 FROM ocr_execution_attempts a "
                "WHERE a.data_space_id = p.data_space_id AND a.source_sha256 = p.source_sha256 "
                "AND a.error_code = 'ocr_password_required') ORDER BY p.relative_path"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, std::string_view((*root)->id)));
            std::vector<std::string> out;
            while (QM_TRY(st.step())) out.push_back(st.column_text(0));
            return out;
        }();
        if (!others) return std::unexpected("查找其它需要密码的材料失败:" + others.error().text());
        for (auto& p : *others)
            if (p != request.relative_path) targets.push_back(std::move(p));
    }

    core::Json unlocked_paths = core::Json::array(), failed = core::Json::array(), locked = core::Json::array();
    uint32_t unlocked = 0, still_locked = 0;
    auto entry = [](const std::string& path, std::string reason) {
        core::Json e = core::Json::object();
        e["relativePath"] = path;
        e["reason"] = std::move(reason);
        return e;
    };
    for (const auto& rel : targets) {
        auto bytes = read_case_material_file((*root)->canonical_path, rel);
        if (!bytes) {
            failed.push_back(entry(rel, bytes.error()));
            continue;
        }
        const std::string digest = core::sha256_hex(*bytes);
        auto copy = unlocked_pdf_copy_path(paths, space, digest);
        if (!copy || !make_private_folders(paths.artifacts_dir, {"unlocked-pdfs", space})) {
            failed.push_back(entry(rel, "解锁副本路径无效"));
            continue;
        }
        auto done = pdf::unlock_pdf_with_password(*bytes, request.password, *copy);
        if (!done) {
            if (done.error().kind == pdf::UnlockError::Kind::WrongPassword) {
                ++still_locked;
                locked.push_back(entry(rel, done.error().message));
            } else {
                failed.push_back(entry(rel, pdf::mask_secret(done.error().message, request.password)));
            }
            continue;
        }
        auto marker = core::atomic_replace_file(copy->parent_path() / (digest + ".ready"), digest, 0600);
        if (!marker) {
            failed.push_back(entry(rel, "登记解锁副本失败:" + marker.error().text()));
            continue;
        }
        ++unlocked;
        unlocked_paths.push_back(rel);
        // A linked material is marked for recognition from the copy; one
        // without a live link is unlocked all the same, and the round
        // started below recognises both.
        auto link = [&]() -> db::DbResult<std::optional<std::string>> {
            auto conn = QM_TRY(pool.acquire());
            auto st = QM_TRY(conn.get().prepare(
                "SELECT l.id FROM document_links l JOIN material_observations o ON o.document_link_id = l.id "
                "AND o.data_space_id = l.data_space_id WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 "
                "AND l.unlinked_at IS NULL AND o.relative_path = ?3 ORDER BY o.observed_at DESC, o.id DESC LIMIT 1"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, std::string_view(request.case_id)));
            QM_TRY(st.bind(3, std::string_view(rel)));
            if (!QM_TRY(st.step())) return std::optional<std::string>();
            return std::optional<std::string>(st.column_text(0));
        }();
        if (link && *link) (void)ocr::enqueue_reocr_request(pool, space, (*root)->id, **link, clock);
    }
    core::Json report = core::Json::object();
    report["unlocked"] = unlocked;
    report["stillLocked"] = still_locked;
    report["failed"] = std::move(failed);
    report["locked"] = std::move(locked);
    report["unlockedPaths"] = std::move(unlocked_paths);
    // A queued mark is only taken up by an analysis round, and a material
    // that asked for a password has no mark at all: without a round the
    // unlocked material would never be recognised.
    if (unlocked > 0 && start_round) {
        auto round = start_round(space, request.case_id);
        if (round) {
            report["reanalysis"] = std::move(*round);
        } else {
            core::Json failed_round = core::Json::object();
            failed_round["status"] = "failed";
            failed_round["message"] = std::move(round.error());
            report["reanalysis"] = std::move(failed_round);
        }
    }
    return report;
}

}  // namespace qm::material_actions
