/*
 * Turns a cause of action into a checklist file name and reads that file from the checklist
 * folder. The read starts with the naming rule, so the path is built only from a name without
 * separators or dots, and then checks the folder, the file's type and the text's encoding in that
 * order. Both functions return a pair starting with the normalised name, or the refusal text; a
 * missing folder or file has its own message.
 */
#include "desks/consultation/checklists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "documents/export_names/export_names.h"
#include "foundation/base/checklists.h"
#include "foundation/core/utf8.h"

namespace qm::consultation {

namespace fs = std::filesystem;

namespace {

using Fail = std::unexpected<std::string>;

// Works on scalars, not bytes, because bytes from 0x80 to 0x9f also occur inside ordinary Chinese
// characters.
bool has_control(std::string_view text) {
    for (auto step : core::Utf8Scalars(text))
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return true;
    return false;
}

// Cuts between characters: 80 of 100 three-byte characters give 240 bytes. Shorter text is
// returned whole.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t n = 0, bytes = 0;
    for (auto step : core::Utf8Scalars(text)) {
        if (n == count) break;
        bytes += step.length;
        ++n;
    }
    return std::string(text.substr(0, bytes));
}

// Takes a copy because it trims and upper-cases it: "nul" matches NUL, and "Com1" matches COM1.
// "COM10" has five characters and passes.
bool reserved_device_name(std::string name) {
    export_names::drop_trailing_dots_and_spaces(name);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
    return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
           name[3] <= '9';
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> consultation_checklist_file_name(std::string_view cause) {
    // Trimming comes first, so a line break at the end is accepted while a tab inside is refused.
    const std::string_view t = core::trim_unicode_whitespace(cause);
    if (t.empty() || has_control(t)) return Fail("案由不能为空且不能包含控制字符");
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos || t == "." || t == "..")
        return Fail("案由不能包含路径片段");
    std::string_view stem;
    // The suffix is case-sensitive: "离婚.MD" takes the other branch and is refused for its dot.
    if (t.ends_with(".md")) {
        if (t == ".md") return Fail("询问清单文件名无效");
        stem = t.substr(0, t.size() - 3);
        if (stem.find('.') != std::string_view::npos) return Fail("询问清单文件名无效");
    } else {
        if (t.find('.') != std::string_view::npos) return Fail("询问清单只支持 Markdown 文件");
        stem = t;
    }
    // Trimmed again because removing the suffix can expose a space, as in "离婚 .md".
    const std::string name = first_scalars(core::trim_unicode_whitespace(stem), 80);
    if (name.empty() || name == "." || name == "..") return Fail("询问清单文件名无效");
    if (reserved_device_name(name)) return Fail("询问清单文件名是系统保留名称");
    return std::pair{name, name + ".md"};
}

std::expected<std::pair<std::string, std::string>, std::string> read_consultation_checklist_file(
    const fs::path& v5_dir, std::string_view cause) {
    auto names = consultation_checklist_file_name(cause);
    if (!names) return Fail(names.error());
    const fs::path folder = base::consultation_checklist_dir(v5_dir);
    struct stat st {};
    // lstat does not follow links, so a link in place of the folder fails the type check below.
    if (::lstat(folder.c_str(), &st) != 0) return Fail(errno == ENOENT ? "询问清单目录尚未初始化" : "无法检查询问清单目录");
    if (!S_ISDIR(st.st_mode)) return Fail("询问清单目录类型无效");
    const fs::path file = folder / names->second;
    const std::string missing = "未找到案由“" + names->first + "”的询问清单";
    if (::lstat(file.c_str(), &st) != 0) return Fail(errno == ENOENT ? missing : "无法检查询问清单文件");
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return Fail("询问清单文件类型无效");
    // O_NOFOLLOW and the second ENOENT check cover a file replaced by a link or removed since the
    // lstat.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errno == ENOENT ? missing : "无法读取询问清单文件");
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return Fail("无法读取询问清单文件");
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a character may be split between two reads.
    if (!core::is_valid_utf8(text)) return Fail("无法读取询问清单文件");
    return std::pair{names->first, std::move(text)};
}

}  // namespace qm::consultation
