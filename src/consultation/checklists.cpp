/*
 * Turns a case cause into a checklist name, reads that checklist from the data directory, and
 * copies the built-in checklists there at startup. Reading and seeding share one name routine, so
 * a seeded file is found again under the same cause. Paths are looked at with lstat before use,
 * and links in the place of the checklist folder or a file are not followed. Failures come back as
 * a sentence; the startup step turns them into a log line instead. Seeding creates the folder that
 * reading expects, so it has to run first.
 */
#include "consultation/checklists.h"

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

#include "base/diagnostic_log.h"
#include "core/utf8.h"

namespace qm::consultation {

namespace fs = std::filesystem;

namespace {

using Fail = std::unexpected<std::string>;

// Works on scalars, not bytes, because the controls U+0080 to U+009F take two bytes in UTF-8.
bool has_control(std::string_view text) {
    for (auto step : core::Utf8Scalars(text))
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return true;
    return false;
}

// Cuts on a scalar boundary, so a multi-byte character is kept whole; a shorter text comes back
// unchanged.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t n = 0, bytes = 0;
    for (auto step : core::Utf8Scalars(text)) {
        if (n == count) break;
        bytes += step.length;
        ++n;
    }
    return std::string(text.substr(0, bytes));
}

// Names Windows keeps for devices. Trailing dots and spaces are dropped and ASCII letters raised
// first, so "com1 " matches COM1; COM0 and COM10 do not match.
bool reserved_device_name(std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
    return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
           name[3] <= '9';
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

// Gives the display name and the file name: "loan" and "loan.md" both yield loan and loan.md,
// while "loan.v2" and "loan.v2.md" are refused because the stem may hold no dot.
std::expected<std::pair<std::string, std::string>, std::string> consultation_checklist_file_name(std::string_view cause) {
    const std::string_view t = core::trim_unicode_whitespace(cause);
    if (t.empty() || has_control(t)) return Fail("案由不能为空且不能包含控制字符");
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos || t == "." || t == "..")
        return Fail("案由不能包含路径片段");
    std::string_view stem;
    if (t.ends_with(".md")) {
        if (t == ".md") return Fail("询问清单文件名无效");
        stem = t.substr(0, t.size() - 3);
        if (stem.find('.') != std::string_view::npos) return Fail("询问清单文件名无效");
    } else {
        if (t.find('.') != std::string_view::npos) return Fail("询问清单只支持 Markdown 文件");
        stem = t;
    }
    // The second trim is for input such as "loan .md", whose stem ends in a space once the suffix
    // is gone.
    const std::string name = first_scalars(core::trim_unicode_whitespace(stem), 80);
    if (name.empty() || name == "." || name == "..") return Fail("询问清单文件名无效");
    if (reserved_device_name(name)) return Fail("询问清单文件名是系统保留名称");
    return std::pair{name, name + ".md"};
}

std::expected<std::pair<std::string, std::string>, std::string> read_consultation_checklist_file(
    const fs::path& v5_dir, std::string_view cause) {
    auto names = consultation_checklist_file_name(cause);
    if (!names) return Fail(names.error());
    const fs::path folder = v5_dir / kChecklistFolder;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return Fail(errno == ENOENT ? "询问清单目录尚未初始化" : "无法检查询问清单目录");
    if (!S_ISDIR(st.st_mode)) return Fail("询问清单目录类型无效");
    const fs::path file = folder / names->second;
    const std::string missing = "未找到案由“" + names->first + "”的询问清单";
    if (::lstat(file.c_str(), &st) != 0) return Fail(errno == ENOENT ? missing : "无法检查询问清单文件");
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return Fail("询问清单文件类型无效");
    // O_NOFOLLOW covers a file replaced by a link between the lstat above and this open.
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
    // Checked once on the whole text, since one read may end in the middle of a multi-byte
    // character.
    if (!core::is_valid_utf8(text)) return Fail("无法读取询问清单文件");
    return std::pair{names->first, std::move(text)};
}

// Adds missing checklists and leaves the content of existing ones alone. The first error ends the
// run; copies finished before it stay and are passed over next time.
std::expected<void, std::string> seed_consultation_checklists(const fs::path& v5_dir, const fs::path& seed_dir) {
    const fs::path folder = v5_dir / kChecklistFolder;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail("无法检查询问清单目录：" + os_error(errno));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Fail("无法创建询问清单目录：" + ec.message());
    } else if (S_ISLNK(st.st_mode)) {
        return Fail("询问清单目录不允许使用符号链接：" + folder.string());
    } else if (!S_ISDIR(st.st_mode)) {
        return Fail("询问清单路径不是目录：" + folder.string());
    }
    if (::lstat(seed_dir.c_str(), &st) != 0) return Fail("无法检查询问清单种子目录：" + os_error(errno));
    if (!S_ISDIR(st.st_mode)) return Fail("询问清单种子目录类型无效");
    std::error_code ec;
    fs::directory_iterator it(seed_dir, ec);
    if (ec) return Fail("无法读取询问清单种子目录：" + ec.message());
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Fail("无法枚举询问清单种子目录：" + ec.message());
        entries.push_back(it->path());
    }
    // A failed increment leaves the iterator equal to the end, so the loop stops without reaching
    // its own check and the error is reported here.
    if (ec) return Fail("无法枚举询问清单种子目录：" + ec.message());
    // A fixed order decides which seed wins when two map to one target: "a .md" sorts before
    // "a.md", both become a.md, and the second is passed over.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& seed : entries) {
        if (::lstat(seed.c_str(), &st) != 0) return Fail("无法检查询问清单种子：" + os_error(errno));
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        // The match is case-sensitive, and a file called just ".md" has no extension, so it is
        // passed over too.
        if (seed.extension().native() != ".md") continue;
        const std::string name = seed.filename().native();
        if (!core::is_valid_utf8(name)) return Fail("询问清单种子文件名无效");
        // An unacceptable seed name ends the run with an error; it is not skipped like a folder or
        // a link.
        auto names = consultation_checklist_file_name(name);
        if (!names) return Fail(names.error());
        const fs::path target = folder / names->second;
        // O_EXCL makes the existence test and the creation one step, so a checklist the user has
        // edited is not overwritten.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            if (errno == EEXIST) continue;
            return Fail("无法创建询问清单 " + target.string() + "：" + os_error(errno));
        }
        std::ifstream in(seed, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in && !in.eof()) {
            ::close(out);
            return Fail("无法读取询问清单种子 " + name + "：读取失败");
        }
        const std::string data = bytes.str();
        std::size_t done = 0;
        // A write may take fewer bytes than asked, so the loop goes on from the count already
        // written.
        while (done < data.size()) {
            const ssize_t n = ::write(out, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Kept before close and unlink, which may both change errno.
                const int err = errno;
                ::close(out);
                // An empty half-written copy would be skipped for good at the next start.
                ::unlink(target.c_str());
                return Fail("无法写入询问清单 " + target.string() + "：" + os_error(err));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(out);
    }
    return {};
}

// Neither branch passes a failure on, so startup continues. Without a resource directory nothing
// is copied and the checklist folder is not created.
void run_consultation_checklist_seed_step(const fs::path& v5_dir, const std::optional<fs::path>& resource_dir) {
    if (!resource_dir) {
        base::append_diagnostic_log_line("[consultation] 未能解析询问清单资源目录(不阻断启动),接谈辅助将没有内置清单");
        return;
    }
    if (auto done = seed_consultation_checklists(v5_dir, *resource_dir / kChecklistFolder); !done)
        base::append_diagnostic_log_line("[consultation] 询问清单种子初始化失败(不阻断启动): " + done.error());
}

}  // namespace qm::consultation
