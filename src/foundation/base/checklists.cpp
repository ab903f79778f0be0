#include "foundation/base/checklists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/platform/files.h"

namespace qm::base {

namespace fs = std::filesystem;

namespace {

core::TextError fail(std::string text) { return core::TextError{std::move(text)}; }

core::IoError io_from(const std::error_code& ec) { return core::IoError::from_errno(ec.value()); }

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        size_t n;
        char32_t cp;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// The extension as a file name has it: after the last '.', unless that dot
// starts the name (".md" has none).
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot + 1);
}

// Copies one seed into a checklist that does not exist yet. A copy that
// fails half way is removed, or it would pass for a user's edit forever.
std::expected<void, core::TextError> copy_seed(const fs::path& seed, const fs::path& dest) {
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(fail(fmt::format("无法创建询问清单 {}：{}", dest.string(),
                                                core::IoError::last_os_error().text())));
    }
    platform::UniqueFd out_fd(out);
    auto discard = [&](std::string text) {
        out_fd.reset();
        ::unlink(dest.c_str());
        return std::unexpected(fail(std::move(text)));
    };
    const int in = ::open(seed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return discard(fmt::format("无法读取询问清单种子 {}：{}", seed.string(),
                                   core::IoError::last_os_error().text()));
    }
    platform::UniqueFd in_fd(in);
    char buf[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in_fd.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return discard(fmt::format("无法读取询问清单种子 {}：{}", seed.string(),
                                       core::IoError::last_os_error().text()));
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out_fd.get(), buf + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return discard(fmt::format("无法写入询问清单 {}：{}", dest.string(),
                                           core::IoError::last_os_error().text()));
            }
            done += put;
        }
    }
    if (::close(out_fd.release()) != 0) {
        const std::string error = core::IoError::last_os_error().text();
        ::unlink(dest.c_str());
        return std::unexpected(fail(fmt::format("无法写入询问清单 {}：{}", dest.string(), error)));
    }
    return {};
}

}  // namespace

fs::path consultation_checklist_dir(const fs::path& v5_dir) { return v5_dir / "consultation-checklists"; }

std::expected<std::string, core::TextError> validate_checklist_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(fail("询问清单文件名无效"));
    }
    if (!name.ends_with(".md")) return std::unexpected(fail("询问清单只支持 Markdown 文件"));
    if (name.size() == 3) return std::unexpected(fail("询问清单文件名无效"));
    return std::string(name);
}

std::expected<void, core::TextError> seed_consultation_checklists(const fs::path& v5_dir,
                                                                  const fs::path& seed_dir) {
    const fs::path dest_dir = consultation_checklist_dir(v5_dir);
    struct stat st {};
    if (::lstat(dest_dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return std::unexpected(fail("询问清单目录不允许使用符号链接：" + dest_dir.string()));
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected(fail("询问清单路径不是目录：" + dest_dir.string()));
    } else if (errno != ENOENT) {
        return std::unexpected(fail("无法检查询问清单目录：" + core::IoError::last_os_error().text()));
    } else {
        std::error_code ec;
        fs::create_directories(dest_dir, ec);
        if (ec) return std::unexpected(fail("无法创建询问清单目录：" + io_from(ec).text()));
        ::chmod(dest_dir.c_str(), 0700);  // inside the data folder: the user's alone
    }

    if (::lstat(seed_dir.c_str(), &st) != 0) {
        return std::unexpected(fail("无法检查询问清单种子目录：" + core::IoError::last_os_error().text()));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fail("询问清单种子目录类型无效"));

    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(seed_dir, ec);
    if (ec) return std::unexpected(fail("无法读取询问清单种子目录：" + io_from(ec).text()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return std::unexpected(fail("无法枚举询问清单种子目录：" + io_from(ec).text()));
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

    for (const fs::path& seed : entries) {
        struct stat es {};
        if (::lstat(seed.c_str(), &es) != 0) {
            return std::unexpected(fail("无法检查询问清单种子：" + core::IoError::last_os_error().text()));
        }
        // Links and folders are not seeds; nor are pipes or devices, which
        // would block or misbehave when read.
        if (!S_ISREG(es.st_mode)) continue;
        const std::string name = seed.filename().native();
        if (extension_of(name) != "md") continue;
        if (!is_valid_utf8(name)) return std::unexpected(fail("询问清单种子文件名无效"));
        const std::string checked = QM_TRY(validate_checklist_name(name));
        QM_TRY(copy_seed(seed, dest_dir / checked));
    }
    return {};
}

}  // namespace qm::base
