#include "box_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <fmt/format.h>

#include "foundation/core/trim.h"

namespace qm::ocr_box {
namespace {

std::optional<int> parse_int(std::string_view s, int lo, int hi) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

const std::string kKeyOnCommandLine =
    "Key 不能写在命令行上：请用 --key-file 指向只有本人可读的文件（权限 0600），或设置环境变量 "
    "QUILLMARK_OCR_BOX_KEY";

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

std::uint64_t page_need_bytes(std::uint64_t pixels) {
    if (pixels <= kWorkerPagePixels) return kWorkerPageBytes;
    return kWorkerPageBytes + (pixels - kWorkerPagePixels) * kLargePageBytesPerPixel;
}

WorkerChoice choose_workers(int configured, unsigned processors, std::optional<std::uint64_t> available_bytes,
                            std::uint64_t per_worker_bytes, std::uint64_t base_bytes,
                            std::uint64_t large_page_pool_bytes) {
    WorkerChoice c;
    const int by_processors = static_cast<int>(std::max(1u, processors));
    c.workers = configured > 0 ? std::min(configured, by_processors) : by_processors;
    if (available_bytes && per_worker_bytes > 0) {
        const std::uint64_t budget = *available_bytes / 4 * 3;
        const std::uint64_t fixed = base_bytes + large_page_pool_bytes;
        const std::uint64_t fit = budget > fixed ? (budget - fixed) / per_worker_bytes : 0;
        const int by_memory = static_cast<int>(std::clamp<std::uint64_t>(fit, 1, 1024));
        if (by_memory < c.workers) {
            c.workers = by_memory;
            c.limited_by_memory = true;
        }
    }
    c.per_worker_bytes = per_worker_bytes;
    c.large_page_pool_bytes = large_page_pool_bytes;
    c.memory_bound_bytes =
        base_bytes + large_page_pool_bytes + static_cast<std::uint64_t>(c.workers) * per_worker_bytes;
    return c;
}

std::optional<std::uint64_t> memory_available_bytes(std::string_view meminfo) {
    constexpr std::string_view kName = "MemAvailable:";
    for (std::size_t at = 0; at < meminfo.size();) {
        const auto end = std::min(meminfo.find('\n', at), meminfo.size());
        std::string_view line = meminfo.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kName)) continue;
        line.remove_prefix(kName.size());
        line = core::trim_start(line, [](char32_t c) { return c == ' '; });
        std::uint64_t kb = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
        if (ec != std::errc() || std::string_view(p, line.data() + line.size()) != " kB") return std::nullopt;
        return kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> memory_available_bytes() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return memory_available_bytes(text.str());
}

std::string worker_bound_text(const WorkerChoice& choice) {
    return fmt::format("同时识别 {} 页，识别时内存不超过约 {} MB（每页约 {} MB，更大的页面另从 {} MB 中依次取用）{}",
                       choice.workers, choice.memory_bound_bytes / kMiB, choice.per_worker_bytes / kMiB,
                       choice.large_page_pool_bytes / kMiB, choice.limited_by_memory ? "；页数按本机可用内存减少" : "");
}

std::string box_usage() {
    return fmt::format("用法: quillmark-ocr-box [--listen 主机:端口] [--key-file 文件] [--workers N] [--languages chi_sim]\n"
           "                        [--tessdata 目录] [--psm N] [--idle-release 秒] [--parent-pid PID]\n"
           "默认监听 127.0.0.1:8893。监听其他地址时必须配置 Key（--key-file 或环境变量 QUILLMARK_OCR_BOX_KEY）。\n"
           "--idle-release: 空闲多少秒后释放识别引擎的内存（默认 60）；--parent-pid: 该进程结束时识别盒随之退出。\n"
           "--workers: 同时识别的页数上限（默认每个处理器一页）；页数还受启动时可用内存限制，每页约 {} MB，\n"
           "           超过 A4 300 dpi 的大页另从 {} MB 中依次取用。\n",
                       kWorkerPageBytes / kMiB, (page_need_bytes(kLargestPagePixels) - kWorkerPageBytes) / kMiB);
}

std::expected<BoxConfig, std::string> parse_box_arguments(const std::vector<std::string>& args) {
    BoxConfig c;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--key" || name == "--api-key" || name == "--token") return std::unexpected(kKeyOnCommandLine);
        if (name == "--help" || name == "-h") {
            c.help = true;
            continue;
        }
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} 缺少取值", name));
            return args[++i];
        };
        if (name == "--listen") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            const auto colon = v->rfind(':');
            if (colon == std::string::npos || colon == 0) return std::unexpected("--listen 应写成 主机:端口");
            auto port = parse_int(std::string_view(*v).substr(colon + 1), 0, 65535);
            if (!port) return std::unexpected("--listen 的端口无效");
            c.host = v->substr(0, colon);
            if (c.host.size() >= 2 && c.host.front() == '[' && c.host.back() == ']') c.host = c.host.substr(1, c.host.size() - 2);
            c.port = *port;
        } else if (name == "--key-file") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            c.key_file = *v;
        } else if (name == "--workers") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = parse_int(*v, 1, 256);
            if (!n) return std::unexpected("--workers 应是 1 到 256 之间的整数");
            c.workers = *n;
        } else if (name == "--languages") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty() || v->find_first_not_of("abcdefghijklmnopqrstuvwxyz_+") != std::string::npos)
                return std::unexpected("--languages 只能写 Tesseract 的语言名，用 + 连接");
            c.languages = *v;
        } else if (name == "--tessdata") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            c.tessdata = *v;
        } else if (name == "--idle-release") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = parse_int(*v, 0, 86400);
            if (!n) return std::unexpected("--idle-release 应是 0 到 86400 之间的秒数");
            c.idle_release_secs = *n;
        } else if (name == "--parent-pid") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = parse_int(*v, 2, 1 << 22);
            if (!n) return std::unexpected("--parent-pid 应是进程号");
            c.parent_pid = *n;
        } else if (name == "--psm") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = parse_int(*v, 1, 13);
            if (!n) return std::unexpected("--psm 应是 1 到 13 之间的整数");
            c.psm = *n;
        } else {
            return std::unexpected(fmt::format("未知参数 {}", name));
        }
    }
    return c;
}

std::expected<std::optional<std::string>, std::string> load_box_key(const BoxConfig& config,
                                                                   std::optional<std::string> environment_value) {
    if (config.key_file) {
        const int fd = ::open(config.key_file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected("无法打开 Key 文件");
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::unexpected("Key 文件不是普通文件");
        }
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            ::close(fd);
            return std::unexpected("Key 文件必须属于本用户且只有本人可读写（chmod 600）");
        }
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > 64 * 1024) break;
        }
        ::close(fd);
        text = core::trim_copy(text, core::is_space_tab_or_newline);
        if (text.empty()) return std::unexpected("Key 文件是空的");
        return std::optional<std::string>(std::move(text));
    }
    if (environment_value) {
        std::string text = core::trim_copy(*environment_value, core::is_space_tab_or_newline);
        if (!text.empty()) return std::optional<std::string>(std::move(text));
    }
    return std::optional<std::string>();
}

}  // namespace qm::ocr_box
