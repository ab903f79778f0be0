/*
 * Prepares a named subfolder inside a case's source folder and creates new files there without
 * overwriting existing ones. resolve_case_subfolder checks the folder, opens it, creates or opens
 * the child relative to that open folder, and returns the child's path with its descriptor.
 * create_unique_file_in_folder then works through that descriptor, so renaming or replacing the
 * path in between does not redirect the write. unique_file_path_in_folder only proposes a path and
 * creates nothing. Failures come back as messages, with the system's error text added where a call
 * failed for a reason without its own wording.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "case/case_domain/materials.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"
#include "foundation/platform/files.h"

namespace qm::case_import {

namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Accepts one path component only. NUL is refused because c_str() would end the name there and a
// different name would reach the system call.
bool is_single_usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The same folder seen two ways: as written (normalised) and with its links
// resolved, so neither a "/./" nor a linked ancestor hides an overlap.
bool overlaps_data_home(const std::filesystem::path& folder, const std::filesystem::path& data_home) {
    if (case_domain::paths_overlap(folder.lexically_normal(), data_home.lexically_normal())) return true;
    std::error_code ec1, ec2;
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a folder
    // whose tail does not exist yet can still be compared.
    const auto real_folder = std::filesystem::weakly_canonical(folder, ec1);
    const auto real_home = std::filesystem::weakly_canonical(data_home, ec2);
    return !ec1 && !ec2 && case_domain::paths_overlap(real_folder, real_home);
}

// The first group of a UUID is eight hex digits, so the cut ends just before the first hyphen.
std::string eight_hex_digits() { return core::new_uuid_v4().substr(0, 8); }

}  // namespace

// Looks only at the part before the first dot, ignoring ASCII case: "con.txt" and "Com1.tar.gz"
// are reserved, while "COM0", "COM10" and "console" are not.
bool is_reserved_device_name(std::string_view name) {
    const auto dot = name.find('.');
    const std::string base = ascii_upper(name.substr(0, dot));
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (auto p : plain)
        if (base == p) return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

std::expected<CaseSubfolder, std::string> resolve_case_subfolder(const std::filesystem::path& case_folder,
                                                                 std::string_view name, std::string_view label,
                                                                 const std::optional<std::filesystem::path>& data_home) {
    const std::string text = case_folder.native();
    // Only an absolute path is accepted, so the result does not depend on the working directory.
    if (text.empty() || text.front() != '/') return std::unexpected(std::string("案件源文件夹路径无效"));
    if (data_home && overlaps_data_home(case_folder, *data_home))
        return std::unexpected(std::string("案件源文件夹不能是程序的数据目录，也不能包含数据目录或位于其中"));

    // O_NOFOLLOW looks at the last piece only: "link/" would open the target.
    platform::UniqueFd root(::open(platform::without_trailing_separators(case_folder).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        // errno is saved at once, because building the message may overwrite it.
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return std::unexpected(std::string("案件源文件夹不可用（拒绝符号链接）"));
        return std::unexpected("无法读取案件源文件夹: " + os_error_text(err));
    }

    // The name is checked before mkdirat, so a refused name leaves nothing on disk.
    if (!is_single_usable_name(name) || is_reserved_device_name(name))
        return std::unexpected(std::string(label) + "目录名非法");
    const std::string child(name);

    // Create first and judge what is there afterwards: no window between a
    // check and the creation for a link to slip in.
    bool created = false;
    // EEXIST is not yet a success: the entry may be a file or a link. The openat below decides,
    // since it accepts only a real directory.
    if (::mkdirat(root.get(), child.c_str(), 0755) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return std::unexpected("无法创建" + std::string(label) + "目录: " + os_error_text(errno));
    }
    platform::UniqueFd dir(::openat(root.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return std::unexpected("无法写入" + std::string(label) + "目录");
        // The wording follows whether this call made the directory or found it there.
        return std::unexpected((created ? "无法创建" : "无法读取") + std::string(label) + "目录: " + os_error_text(err));
    }
    return CaseSubfolder{case_folder / child, std::move(dir)};
}

// The result is a suggestion, with nothing reserved. A taken or reserved stem gets a suffix, which
// also frees it from the reserved list: "NUL" becomes something like "NUL_1a2b3c4d", whose part
// before the dot no longer matches.
std::filesystem::path unique_file_path_in_folder(const std::filesystem::path& folder, std::string_view stem,
                                                 std::string_view extension) {
    const std::string first = std::string(stem) + "." + std::string(extension);
    const auto candidate = folder / first;
    struct stat st {};
    // A dangling link counts as taken: writing to it would follow it.
    const bool taken = ::lstat(candidate.c_str(), &st) == 0;
    if (!taken && !is_reserved_device_name(stem)) return candidate;
    return folder / (std::string(stem) + "_" + eight_hex_digits() + "." + std::string(extension));
}

std::expected<CreatedCaseFile, std::string> create_unique_file_in_folder(const CaseSubfolder& folder,
                                                                         std::string_view stem,
                                                                         std::string_view extension) {
    const std::string first = std::string(stem) + "." + std::string(extension);
    // The empty stem needs its own test, because ".txt" would pass as a usable name.
    if (!is_single_usable_name(first) || stem.empty() || stem.find('/') != std::string_view::npos ||
        extension.find('/') != std::string_view::npos)
        return std::unexpected("文件名非法: " + first);
    auto create = [&](const std::string& name) {
        // O_EXCL makes the existence check and the creation one step, so of two callers wanting
        // the same name only one gets it and the other sees EEXIST.
        return platform::UniqueFd(::openat(folder.dir.get(), name.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    };
    if (!is_reserved_device_name(stem)) {
        auto fd = create(first);
        if (fd.valid()) return CreatedCaseFile{folder.path / first, std::move(fd)};
        // Only a taken name leads on to the suffixed one; another error, such as a full disk, is
        // reported straight away.
        if (errno != EEXIST) return std::unexpected("无法创建文件 " + first + ": " + os_error_text(errno));
    }
    const std::string second = std::string(stem) + "_" + eight_hex_digits() + "." + std::string(extension);
    // The suffixed name is tried once, and a failure here, even EEXIST, goes back to the caller.
    auto fd = create(second);
    if (fd.valid()) return CreatedCaseFile{folder.path / second, std::move(fd)};
    return std::unexpected("无法创建文件 " + second + ": " + os_error_text(errno));
}

}  // namespace qm::case_import
