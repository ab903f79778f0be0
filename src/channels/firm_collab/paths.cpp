/*
 * Decides which relative paths are acceptable in a project folder, derives a folder name from a
 * project's name, and digests files. Validation rejects a bad path and never repairs it, whereas
 * the folder name is repaired until it can be used. The functions share no state, and only the
 * digest touches the disk.
 */
#include "channels/firm_collab/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "documents/export_names/export_names.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::firm_collab {

namespace {

std::unexpected<base::CodedError> invalid(std::string_view path, std::string_view reason) {
    return std::unexpected(base::new_coded_error_owned(
        "firm_collab_invalid_path", "路径「" + std::string(path) + "」不合规：" + std::string(reason)));
}

// U+0000..U+001F, U+007F..U+009F in UTF-8.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // The controls U+0080 to U+009F take two bytes: U+0085 is C2 85 and is caught, while
        // U+00A9 is C2 A9 and passes.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative char values, which UTF-8 bytes
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Windows reserves these names whatever the extension, so only the part before the first dot
// counts: "nul.tar.gz" and "com1.txt" match, "console" and "COM0" do not.
bool reserved_device_name(std::string_view name) {
    const std::string_view head = name.substr(0, name.find('.'));
    for (std::string_view r : {"CON", "PRN", "AUX", "NUL"}) {
        if (iequals_ascii(head, r)) return true;
    }
    if (head.size() == 4 && head[3] >= '1' && head[3] <= '9') {
        return iequals_ascii(head.substr(0, 3), "COM") || iequals_ascii(head.substr(0, 3), "LPT");
    }
    return false;
}

}  // namespace

// The checks run in order and the first failure gives the reason. Lengths are in bytes.
std::expected<std::string, base::CodedError> validate_relative_path(std::string_view path) {
    if (path.empty()) return invalid(path, "为空");
    if (path.find('\\') != std::string_view::npos) return invalid(path, "不能有反斜杠");
    if (has_control(path)) return invalid(path, "有控制字符");
    if (path.front() == '/') return invalid(path, "不能以 / 开头");
    if (path.back() == '/') return invalid(path, "不能以 / 结尾");
    if (path.size() > 1024) return invalid(path, "太长");
    std::size_t start = 0;
    // Checks each segment between slashes: "a//b" fails on its empty second one. A path without a
    // slash makes one pass.
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view seg =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty()) return invalid(path, "有空的一段");
        if (seg == "." || seg == "..") return invalid(path, "不能有 . 或 ..");
        // Compared without case because ".GIT" is the same folder on a case-insensitive file
        // system.
        if (iequals_ascii(seg, ".git")) return invalid(path, "不能碰 .git");
        // 255 bytes hold 85 Chinese characters of three bytes each; the 86th is too many.
        if (seg.size() > 255) return invalid(path, "文件名太长");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(path);
}

// "a.tar.gz" gives ("a.tar", "gz"); ".profile" and "a." come back whole with no extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string project_folder_name(std::string_view project_name, std::int64_t project_id) {
    std::string name;
    std::size_t count = 0;
    // Counts characters, not bytes, so the cut at 80 never splits a UTF-8 sequence.
    for (std::size_t i = 0; i < project_name.size() && count < 80; ++count) {
        const auto c = static_cast<unsigned char>(project_name[i]);
        // The lead byte tells the length: 0xE4 shifted right by four is 0xE, so three bytes.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
        const std::string_view ch = project_name.substr(i, len);
        i += len;
        const bool c1 = ch.size() == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) <= 0x9f;
        if ((len == 1 && (c < 0x20 || c == 0x7f || std::strchr("<>:\"/\\|?*", c) != nullptr)) || c1) {
            name += '_';
        } else {
            name += ch;
        }
    }
    // Each step can expose work for the next, hence the second trim: ". 合同." loses its leading
    // dot, then its trailing one, and the space left in front goes last.
    name = std::string(core::trim_unicode_whitespace(name));
    while (!name.empty() && name.front() == '.') name.erase(name.begin());
    export_names::drop_trailing_dots_and_spaces(name);
    name = std::string(core::trim_unicode_whitespace(name));
    // A name of dots alone ends up empty; with id 7 it becomes "项目7".
    if (name.empty()) return "项目" + std::to_string(project_id);
    if (reserved_device_name(name)) return "_" + name;
    return name;
}

std::expected<FileDigest, std::string> file_sha256_and_size(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    core::Sha256Hasher hasher;
    std::vector<char> buffer(256 * 1024);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The size counts the bytes hashed, so both values describe the same read even if the file is
    // growing.
    const std::uint64_t size = hasher.bytes_hashed();
    return FileDigest{hasher.finish_hex(), size};
}

}  // namespace qm::firm_collab
