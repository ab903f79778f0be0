#include "materials/archive_content_checks.h"

#include <sys/stat.h>

#include <map>
#include <unordered_map>

#include "materials/file_identity.h"

namespace qm::materials {
namespace fs = std::filesystem;

namespace {

std::string_view hash_failure_text(const StableHashFailure& f) { return source_file_error_message(f.kind); }

std::expected<std::string, std::string> hash_material(const fs::path& root, std::string_view relative,
                                                      const ArchiveFormatCheck& format) {
    std::expected<std::string, std::string> out;
    auto path = resolve_archive_preview_file(root, relative, format);
    if (!path) {
        out = std::unexpected(std::move(path).error());
    } else if (auto hashed = hash_file_stable(*path, 2); !hashed) {
        out = std::unexpected(std::string(hash_failure_text(hashed.error())));
    } else {
        out = std::move(hashed->source_sha256);
    }
    return out;
}

}  // namespace

std::expected<fs::path, std::string> resolve_archive_preview_file(const fs::path& case_root,
                                                                  std::string_view relative_path,
                                                                  const ArchiveFormatCheck& format) {
    // Only "/" separates on Linux; empty and "." pieces are dropped, ".." and
    // an absolute path would leave the root.
    std::vector<std::string> pieces;
    if (relative_path.starts_with('/')) return std::unexpected(std::string("材料路径不能跳出案件根目录"));
    size_t start = 0;
    while (start <= relative_path.size()) {
        size_t slash = relative_path.find('/', start);
        std::string piece(relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (piece == "..") return std::unexpected(std::string("材料路径不能跳出案件根目录"));
        if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.empty()) return std::unexpected(std::string("只能预览案件根目录里的单个文件"));
    fs::path current = case_root;
    for (size_t i = 0; i < pieces.size(); ++i) {
        current /= pieces[i];
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return std::unexpected(std::string("只能预览案件根目录里的单个文件"));
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("不打开符号链接"));
        const bool last = i + 1 == pieces.size();
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
            return std::unexpected(std::string("只能预览案件根目录里的单个文件"));
        }
    }
    if (format && !format(pieces.back())) return std::unexpected(std::string("这种格式不能从归档预览打开"));
    return current;
}

DuplicateArchiveReport find_duplicate_archive_materials(const fs::path& case_root,
                                                        const std::vector<std::string>& relative_paths,
                                                        const ArchiveFormatCheck& format) {
    DuplicateArchiveReport report;
    for (const auto& rel : relative_paths) {
        auto digest = hash_material(case_root, rel, format);
        if (!digest) {
            report.messages.push_back("无法校验重复：" + rel + "：" + digest.error());
        } else {
            report.hashed.push_back({rel, std::move(*digest)});
        }
    }
    std::stable_sort(report.hashed.begin(), report.hashed.end(),
                     [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    std::unordered_map<std::string, std::vector<HashedArchiveMaterial>> by_digest;
    for (const auto& h : report.hashed) by_digest[h.digest].push_back(h);  // already in path order
    for (auto& [digest, members] : by_digest) {
        if (members.size() >= 2) report.groups.push_back({digest, std::move(members)});
    }
    return report;
}

std::expected<void, std::string> verify_archive_material_hashes(
    const fs::path& case_root, const std::vector<std::string>& relative_paths,
    const std::vector<std::pair<std::string, std::string>>& expected_digests, const ArchiveFormatCheck& format) {
    std::map<std::string, std::string> expected;
    for (const auto& [path, digest] : expected_digests) expected[path] = digest;
    for (const auto& rel : relative_paths) {
        auto it = expected.find(rel);
        if (it == expected.end() || it->second.empty()) {
            return std::unexpected("材料尚未完成内容校验，请重新打开归档后再保存：" + rel);
        }
        auto digest = hash_material(case_root, rel, format);
        if (!digest || *digest != it->second) return std::unexpected("材料内容已变化，请重新打开归档后再保存：" + rel);
    }
    return {};
}

}  // namespace qm::materials
