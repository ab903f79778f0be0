/*
 * Checks archive materials by content: it finds files with identical bytes and confirms that files
 * still match digests taken earlier. Both operations go through hash_material, which first turns a
 * relative path into a real file under the case root and then hashes it, so a path the resolver
 * refuses is not read. A refusal or a read failure travels back as a sentence for the user.
 * Finding duplicates collects such failures and goes on, while verification stops at the first
 * one.
 */
#include "case/materials/archive_content_checks.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <unordered_map>

#include "foundation/core/utf8.h"
#include "case/materials/file_identity.h"

namespace qm::materials {
namespace fs = std::filesystem;

namespace {

std::string_view hash_failure_text(const StableHashFailure& f) { return source_file_error_message(f.kind); }

// The error is either the resolver's own sentence or the text for the kind of hashing failure, so
// callers can append it to a message as it stands.
std::expected<std::string, std::string> hash_material(const fs::path& root, std::string_view relative) {
    std::expected<std::string, std::string> out;
    auto path = resolve_archive_preview_file(root, relative);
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

bool is_archive_previewable_name(std::string_view file_name) {
    // Only the last dot counts: "a.tar.PDF" is tested as "pdf". A name without a dot or ending in
    // one has no extension and is refused.
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return false;
    std::string ext(file_name.substr(dot + 1));
    // Folds ASCII letters only, which is enough because the listed extensions are ASCII, and does
    // not depend on the locale.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::set<std::string> kPreviewable = {"png",  "jpg",  "jpeg", "tif", "tiff", "webp", "bmp",
                                                       "gif",  "heic", "heif", "pdf", "doc",  "docx", "wps"};
    return kPreviewable.contains(ext);
}

std::expected<fs::path, std::string> resolve_archive_preview_file(const fs::path& case_root,
                                                                  std::string_view relative_path) {
    // On Linux only "/" separates: a backslash is an ordinary character of
    // a file name and is neither converted nor refused.
    const std::string normalised(core::trim_unicode_whitespace(relative_path));
    auto not_found = [&] { return std::unexpected("找不到材料：" + normalised); };
    // A NUL has to be refused here: the system calls below take C strings and would stop at it,
    // looking at a shorter path than the one checked.
    if (normalised.empty() || normalised.find('\0') != std::string::npos) {
        return std::unexpected(std::string("材料路径无效"));
    }
    // A drive prefix such as "C:" is reported as an absolute path; a colon elsewhere is refused in
    // the loop below with the other sentence.
    const bool drive = normalised.size() >= 2 && normalised[1] == ':' &&
                       ((normalised[0] >= 'a' && normalised[0] <= 'z') || (normalised[0] >= 'A' && normalised[0] <= 'Z'));
    if (normalised.front() == '/' || drive) return std::unexpected(std::string("不能使用绝对路径"));
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Cuts the path at slashes and drops empty and "." pieces, so "./d//x.pdf" becomes "d",
    // "x.pdf". A ".." is refused even where it would stay inside, as in "a/../b.pdf". The bound is
    // inclusive so that the empty piece after a trailing slash ends the loop normally.
    while (start <= normalised.size()) {
        const std::size_t slash = normalised.find('/', start);
        std::string piece = normalised.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == ".." || piece.find(':') != std::string::npos) {
            return std::unexpected(std::string("材料路径不能跳出案件根目录"));
        }
        if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::error_code ec;
    // The root is resolved before the walk, so it may itself be reached through a link; only the
    // pieces below it are held to the no-link rule.
    const fs::path root = fs::canonical(case_root, ec);
    if (ec) return std::unexpected(std::string("案件材料根目录不可用"));
    // Every folder on the way and the file itself are looked at without
    // following links, so no link can lead the read elsewhere.
    fs::path current = root;
    for (const std::string& piece : pieces) {
        current /= piece;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return not_found();
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("不打开符号链接"));
    }
    struct stat st {};
    // Looks again because the walk does nothing when no piece is left, as for ".", and the root
    // itself must then pass the regular-file test.
    if (::stat(current.c_str(), &st) != 0) return not_found();
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("只能预览案件根目录里的单个文件"));
    // The name tested is the candidate's own: with no component left it is
    // the root's, which the containment test below refuses in any case.
    if (!is_archive_previewable_name(current.filename().string())) {
        return std::unexpected(std::string("这种格式不能从归档预览打开"));
    }
    const fs::path file = fs::canonical(current, ec);
    if (ec) return std::unexpected(std::string("材料路径不可用"));
    auto r = root.begin();
    auto f = file.begin();
    // Compares whole components, not characters: with root /m/case, the file /m/case2/a.pdf fails
    // at "case2" although the strings share a prefix.
    for (; r != root.end(); ++r, ++f) {
        if (f == file.end() || *r != *f) return std::unexpected(std::string("材料路径不能跳出案件根目录"));
    }
    // The file must have at least one component more than the root; equal paths mean the root
    // itself was named.
    if (f == file.end()) return std::unexpected(std::string("材料路径不能跳出案件根目录"));
    return file;
}

DuplicateArchiveReport find_duplicate_archive_materials(const fs::path& case_root,
                                                        const std::vector<std::string>& relative_paths) {
    DuplicateArchiveReport report;
    for (const auto& rel : relative_paths) {
        auto digest = hash_material(case_root, rel);
        if (!digest) {
            report.messages.push_back("无法校验重复：" + rel + "：" + digest.error());
        } else {
            report.hashed.push_back({rel, std::move(*digest)});
        }
    }
    // Sorting before grouping gives the members of a group path order. The groups themselves come
    // out of a hash map, so their order is unspecified.
    std::stable_sort(report.hashed.begin(), report.hashed.end(),
                     [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    std::unordered_map<std::string, std::vector<HashedArchiveMaterial>> by_digest;
    for (const auto& h : report.hashed) by_digest[h.digest].push_back(h);  // already in path order
    for (auto& [digest, members] : by_digest) {
        // A digest seen once is no duplicate. A path listed twice in the input is hashed twice and
        // so forms a group with itself.
        if (members.size() >= 2) report.groups.push_back({digest, std::move(members)});
    }
    return report;
}

std::expected<void, std::string> verify_archive_material_hashes(
    const fs::path& case_root, const std::vector<std::string>& relative_paths,
    const std::vector<std::pair<std::string, std::string>>& expected_digests) {
    std::map<std::string, std::string> expected;
    // A later pair for the same path replaces an earlier one. Paths are matched as exact strings,
    // so "./a.pdf" does not find a digest stored for "a.pdf".
    for (const auto& [path, digest] : expected_digests) expected[path] = digest;
    for (const auto& rel : relative_paths) {
        auto it = expected.find(rel);
        // A missing or empty digest means that there is nothing to compare with, which is told
        // apart from changed content.
        if (it == expected.end() || it->second.empty()) {
            return std::unexpected("材料尚未完成内容校验，请重新打开归档后再保存：" + rel);
        }
        auto digest = hash_material(case_root, rel);
        // A file that can no longer be resolved or read counts as changed.
        if (!digest || *digest != it->second) return std::unexpected("材料内容已变化，请重新打开归档后再保存：" + rel);
    }
    return {};
}

}  // namespace qm::materials
