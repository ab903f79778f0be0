// Locating the runtime, starting one process per exchange, its line
// transport, the explanation of a failed start, and the proxy environment.
#include <elf.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/proxy.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/http.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace {

// Guards the options. Readers get a copy made under the lock, so a caller can keep it while
// another thread sets new options; two reads in a row may therefore differ.
std::mutex g_options_mu;
LauncherOptions& options_cell() {
    // Never deleted, so the options can still be read while static objects are being destroyed at
    // exit.
    static auto* options = new LauncherOptions();
    return *options;
}

std::once_flag g_missing_logged;

// An explicit folder in the launcher options wins; otherwise it is the folder of the running
// executable, read from /proc, so the current working directory plays no part. Empty when that
// link cannot be read.
std::optional<std::filesystem::path> resource_dir() {
    if (auto dir = launcher_options().resource_dir) return dir;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

constexpr std::size_t kMaxLineBytes = 16u * 1024u * 1024u;

}  // namespace

LauncherOptions launcher_options() {
    std::lock_guard<std::mutex> g(g_options_mu);
    return options_cell();
}

void set_launcher_options(LauncherOptions options) {
    std::lock_guard<std::mutex> g(g_options_mu);
    options_cell() = std::move(options);
}

std::map<std::string, std::string> runtime_env_from_settings(const std::optional<std::string>& deepseek,
                                                             const std::optional<std::string>& kimi,
                                                             const std::optional<std::string>& glm) {
    std::map<std::string, std::string> env;
    // A missing or blank value adds no entry, so a setting of two spaces does not put an empty
    // address into the environment.
    auto put = [&](const char* name, const std::optional<std::string>& value) {
        if (!value) return;
        const auto trimmed = core::trim_unicode_whitespace(*value);
        if (!trimmed.empty()) env[name] = std::string(trimmed);
    };
    put("QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", deepseek);
    put("QUILLMARK_RUNTIME_MOONSHOT_BASE_URL", kimi);
    put("QUILLMARK_RUNTIME_ZHIPU_BASE_URL", glm);
    return env;
}

// ---------------------------------------------------------------- locating

std::string_view missing_runtime_text() {
    return "内置 AI 引擎 reredozov-or-avozira 不在程序目录的 pi-runtime 文件夹里，多半是安装不完整或被误删了。"
           "请重新安装卷宗台，或从安装包恢复 pi-runtime 文件夹（其中的 reredozov-or-avozira 要可执行：chmod u+x），"
           "然后完全退出重开";
}

// Looks on disk at each call, so a restored file is found by the next one. Only a regular file, or
// a link to one, counts; whether it may be executed is not checked and shows up when the process
// is started.
std::optional<std::filesystem::path> locate_pi_runtime_exe() {
    const auto root = resource_dir();
    if (root) {
        const auto exe = *root / kRuntimeFolderName / kRuntimeExeName;
        std::error_code ec;
        if (std::filesystem::is_regular_file(exe, ec)) return exe;
    }
    // Logged once per process however often the lookup fails, so the line describes the first
    // failure. Its fields tell an unknown root, a missing folder and a folder without the program
    // apart.
    std::call_once(g_missing_logged, [&] {
        std::error_code ec;
        const bool folder = root && std::filesystem::is_directory(*root / kRuntimeFolderName, ec);
        base::append_diagnostic_log_line(fmt::format(
            "[pi-runtime-missing] binary_name={} bundled_root_known={} bundled_root_exists={} development_checked=false",
            kRuntimeExeName, root ? "true" : "false", folder ? "true" : "false"));
    });
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> require_pi_runtime_exe() {
    auto exe = locate_pi_runtime_exe();
    if (!exe) return std::unexpected(std::string(missing_runtime_text()));
    return *exe;
}

bool pi_runtime_exe_available() { return locate_pi_runtime_exe().has_value(); }

std::expected<std::string, std::string> pi_runtime_path_text() {
    auto exe = QM_TRY(require_pi_runtime_exe());
    std::error_code ec;
    // Links are resolved first, which can fail if the file vanished since the lookup. Bytes that
    // are not UTF-8 get replaced, so the result is text to show and need not open the same file.
    const auto canonical = std::filesystem::canonical(exe, ec);
    if (ec) return std::unexpected(fmt::format("路径解析失败: {}", ec.message()));
    return core::to_valid_utf8_lossy(canonical.string());
}

// ---------------------------------------------------------------- sanitising and the stderr tail

std::string sanitize_pi_output_line(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    for (const auto& secret : secrets) {
        // An empty secret would be found at every position and the loop below would never end.
        if (secret.empty()) continue;
        std::size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), kRedactedMarker);
            // The search goes on behind the marker, so a secret that also occurs in the marker
            // text is not replaced again and again.
            pos += kRedactedMarker.size();
        }
    }
    return base::sanitize_log_message(out);
}

// Secrets are replaced before the cut to 1000 characters; cutting first could leave half a secret
// at the end that no longer matches.
void StderrTail::push(std::string_view raw) {
    std::string line(core::prefix_scalars(sanitize_pi_output_line(raw, secrets_), 1000));
    chars_ += core::count_scalars(line);
    lines_.push_back(std::move(line));
    // The oldest lines go first until both limits hold. Seventeen lines of 1000 characters make
    // 17,000, above 16,384, so one is dropped and 16,000 remain, well before the limit of 32
    // lines. Short lines reach the line limit first.
    while (!lines_.empty() && (lines_.size() > 32 || chars_ > 16'384)) {
        const auto n = core::count_scalars(lines_.front());
        chars_ = n > chars_ ? 0 : chars_ - n;
        lines_.erase(lines_.begin());
    }
}

std::vector<std::string> StderrTail::lines() const { return lines_; }

// ---------------------------------------------------------------- processes

struct RuntimeProcess::State {
    std::optional<core::ChildProcess> child;
    // Shared with the stderr callback, which holds its own references to mutex and tail, so both
    // stay alive for it when the owning object is moved or destroyed.
    std::shared_ptr<std::mutex> tail_mu = std::make_shared<std::mutex>();
    std::shared_ptr<StderrTail> tail;
    std::optional<RuntimeProcess::LineFault> line_fault;
};

// Defined here, where State is complete, as the unique_ptr needs. A moved-from object has no
// state, and the methods below must not be called on it.
RuntimeProcess::RuntimeProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
RuntimeProcess::RuntimeProcess(RuntimeProcess&&) noexcept = default;
RuntimeProcess& RuntimeProcess::operator=(RuntimeProcess&&) noexcept = default;
RuntimeProcess::~RuntimeProcess() = default;

pid_t RuntimeProcess::pid() const { return s_->child->pid(); }

core::IoResult<void> RuntimeProcess::write_line(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    auto written = s_->child->write_stdin(buffer, core::CancelToken::never());
    std::fill(buffer.begin(), buffer.end(), '\0');
    if (!written) {
        if (written.error().kind == core::ProcessError::Kind::Io) return std::unexpected(written.error().io);
        return std::unexpected(core::IoError::custom(core::IoErrorKind::Other, written.error().text()));
    }
    return {};
}

void RuntimeProcess::close_stdin() { s_->child->close_stdin(); }

core::IoResult<std::optional<std::string>> RuntimeProcess::read_line(Millis limit, const core::CancelToken& token) {
    return read_line_until(std::chrono::steady_clock::now() + limit, token);
}

// Gives a line, passes on an empty optional from the child, or returns an error. Timeout,
// cancellation and an unusable line have their own error kinds, TimedOut, Interrupted and
// InvalidData, so callers can tell them apart.
core::IoResult<std::optional<std::string>> RuntimeProcess::read_line_until(
    std::chrono::steady_clock::time_point deadline, const core::CancelToken& token) {
    // Cleared on each read, so last_line_fault speaks of the latest read only.
    s_->line_fault.reset();
    const auto fault = [&](LineFault f) {
        s_->line_fault = f;
        const std::string_view text = f == LineFault::TooLong ? kLineTooLong : kLineNotUtf8;
        return std::unexpected(core::IoError::custom(core::IoErrorKind::InvalidData, std::string(text)));
    };
    auto line = s_->child->read_line(token, deadline);
    if (!line) {
        const auto& e = line.error();
        switch (e.kind) {
            case core::ProcessError::Kind::TimedOut:
                return std::unexpected(core::IoError::custom(core::IoErrorKind::TimedOut, "timed out"));
            case core::ProcessError::Kind::Cancelled:
                return std::unexpected(core::IoError::custom(core::IoErrorKind::Interrupted, "cancelled"));
            default:
                if (e.io.kind == core::IoErrorKind::InvalidData) return fault(LineFault::TooLong);
                return std::unexpected(e.io);
        }
    }
    if (*line) {
        // The child is started with a limit one byte higher, so this test draws the line:
        // 16,777,216 bytes pass, 16,777,217 do not.
        if ((*line)->size() > kMaxLineBytes) return fault(LineFault::TooLong);
        if (!core::is_valid_utf8(**line)) return fault(LineFault::NotUtf8);
    }
    return std::move(*line);
}

std::optional<RuntimeProcess::LineFault> RuntimeProcess::last_line_fault() const { return s_->line_fault; }

void RuntimeProcess::kill() { s_->child->kill(); }

// The result has two levels: the outer optional is empty when the wait brought no status, as when
// the limit passes; the inner one is empty when there is a status but no exit code. A caller that
// merges them can no longer tell a running process from an ended one.
std::optional<std::optional<int>> RuntimeProcess::wait(Millis limit) {
    auto status = s_->child->wait(core::CancelToken::never(), std::chrono::steady_clock::now() + limit);
    if (!status) return std::nullopt;
    return status->code;
}

std::vector<std::string> RuntimeProcess::stderr_tail() const {
    if (!s_->tail) return {};
    // What the stream holds now goes into the tail first.
    (void)s_->child->stderr_text();
    // Taken only now: the stderr callback locks the same mutex, so holding it during the call
    // above could block for good.
    std::lock_guard<std::mutex> g(*s_->tail_mu);
    return s_->tail->lines();
}

// Builds the environment in layers, later ones winning: launcher variables, the parent's process
// id, then the launch's own entries. Proxy variables come last but only fill names the launch left
// out. The tail must be set up before the start, because its callback is part of the start
// options.
std::expected<RuntimeProcess, core::IoError> spawn_pi_runtime(const PiLaunchSpec& spec, StderrMode stderr_mode,
                                                              bool with_proxy, std::vector<std::string> secrets) {
    core::ProcessSpec process;
    process.program = spec.program;
    process.args = spec.args;
    if (spec.clear_env) process.env.emplace();
    const auto options = launcher_options();
    // The launcher's own variables first; the launch's own entries win over them.
    for (const auto& [name, value] : options.runtime_env) process.env_set[name] = value;
    process.env_set["QUILLMARK_RUNTIME_PARENT_PID"] = std::to_string(::getpid());
    for (const auto& [name, value] : spec.env) process.env_set[name] = value;
    // A launch that asks for a cleared environment gets no proxy variables either, even when
    // with_proxy is set.
    if (with_proxy && !spec.clear_env) {
        for (auto& [name, value] : resolve_runtime_network_proxy()) {
            bool named = false;
            for (const auto& pair : spec.env) named = named || pair.first == name;
            if (!named) process.env_set[name] = value;
        }
    }
    auto state = std::make_unique<RuntimeProcess::State>();
    core::ChildProcess::Options child_options;
    child_options.max_line = kMaxLineBytes + 1;
    if (stderr_mode == StderrMode::Pipe) {
        state->tail = std::make_shared<StderrTail>(std::move(secrets));
        child_options.on_stderr_line = [mu = state->tail_mu, tail = state->tail](std::string_view line) {
            std::lock_guard<std::mutex> g(*mu);
            tail->push(line);
        };
        process.stderr_cap = 64 * 1024;
    } else {
        process.stderr_cap = 0;
    }
    auto child = core::ChildProcess::spawn(process, std::move(child_options));
    if (!child) return std::unexpected(child.error().io);
    state->child.emplace(std::move(*child));
    return RuntimeProcess(std::move(state));
}

// ---------------------------------------------------------------- start failures

namespace {

// Reads the machine number from bytes 18 and 19 of the ELF header, in the byte order that byte 5
// names. In a little-endian file B7 00 gives 0x00B7, the number of arm64. The phrase ends in a
// comma because the caller sets it inside a sentence; a short, foreign or unreadable file gives an
// empty phrase and the sentence still reads.
std::string elf_architecture_phrase(const std::filesystem::path& program) {
    std::ifstream in(program, std::ios::binary);
    unsigned char header[20] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return {};
    const unsigned machine = header[5] == ELFDATA2MSB ? (header[18] << 8 | header[19]) : (header[19] << 8 | header[18]);
    if (machine == EM_AARCH64) return "内置引擎是 arm64 版本，";
    if (machine == EM_X86_64) return "内置引擎是 x86_64 版本，";
    return {};
}

std::string os_code_text(int code) { return code ? fmt::format("Some({})", code) : "None"; }

}  // namespace

std::string describe_pi_runtime_start_failure(std::string_view stage, const std::filesystem::path& program,
                                              const core::IoError& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(program, ec);
    const bool exists = !ec && std::filesystem::exists(status);
    std::optional<std::uintmax_t> len;
    if (exists && std::filesystem::is_regular_file(status)) {
        const auto size = std::filesystem::file_size(program, ec);
        if (!ec) len = size;
    }
    const std::string name = core::to_valid_utf8_lossy(program.filename().string());
    base::append_diagnostic_log_line(fmt::format(
        "[pi-spawn-failure] stage={} kind={} raw_os_error={} binary_name={} exists={} len={} error={} program=\"{}\"",
        stage, error.kind_name(), os_code_text(error.os_code), name, exists ? "true" : "false",
        len ? fmt::format("Some({})", *len) : "None", error.text(), program.string()));
    clear_pi_runtime_cache();

    if (error.os_code == ENOEXEC) {
        return fmt::format(
            "Ru Zezaduv 无法在这台电脑上运行:{}与本机 CPU 架构不匹配。这是安装包架构错误,重装同一个安装包无效——请到 {} "
            "下载与本机匹配的版本(x86_64 / arm64),若下载页已无对应版本请把这条错误反馈给作者。原始错误:{}",
            elf_architecture_phrase(program), launcher_options().download_page_url, error.text());
    }
    if (error.kind == core::IoErrorKind::NotFound || error.os_code == ENOENT) {
        // On Linux a start also fails with ENOENT when the program is there but its ELF
        // interpreter is not. This second look at the file keeps the two cases apart in the
        // message.
        std::error_code rc;
        const char* state =
            std::filesystem::is_regular_file(program, rc) ? "文件仍存在但系统无法加载" : "文件在启动时已不存在";
        return fmt::format(
            "Ru Zezaduv 启动失败:内置引擎{}：{}。可能被误删，或程序目录的 pi-runtime 文件夹不完整；请重新安装卷宗台，"
            "或从安装包恢复 pi-runtime 文件夹",
            state, program.string());
    }
    if (error.kind == core::IoErrorKind::PermissionDenied || error.os_code == EACCES || error.os_code == EPERM) {
        return fmt::format(
            "Ru Zezaduv 启动失败:系统拒绝启动内置 AI 引擎 {}。多半是这个文件缺少执行权限，程序放在了以 noexec 挂载的分区上，"
            "或被沙箱（Flatpak、Snap、AppArmor / SELinux 策略）拦下。请确认这个文件（{}）属于当前用户且可执行（chmod u+x），"
            "所在分区没有以 noexec 挂载（可在终端运行 findmnt -T 加上这个路径查看），然后完全退出并重新打开卷宗台。原始错误:{}",
            name.empty() ? std::string(kRuntimeExeName) : name, program.string(), error.text());
    }
    return fmt::format("Ru Zezaduv 启动失败:{}", error.text());
}

// ---------------------------------------------------------------- proxy

namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "ALL_PROXY",  "all_proxy"};
constexpr std::string_view kBaseBypass = "localhost,127.0.0.1,::1";

bool is_set(const std::optional<std::string>& value) {
    return value && !core::trim_unicode_whitespace(*value).empty();
}

}  // namespace

// Returns the variables to add to the child's environment; an empty list means nothing is added to
// what it inherits. A failed settings load counts as no address and no local hosts, so it also
// gives an empty list.
std::vector<std::pair<std::string, std::string>> resolve_runtime_network_proxy(
    const std::expected<settings::Settings, std::string>& loaded,
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    std::vector<std::string> local_hosts;
    std::optional<std::string> configured;
    if (loaded) {
        const settings::Settings& s = *loaded;
        // Collects the hosts of model and OCR endpoints that lie in the local network, each once,
        // so that they can bypass the proxy. Missing or unreadable addresses and public hosts are
        // passed over.
        auto consider = [&](const std::optional<std::string>& url) {
            if (!url) return;
            const auto shape = core::parse_url_shape(core::trim_unicode_whitespace(*url));
            if (!shape || shape->host.empty()) return;
            if (!core::is_local_network_host(shape->host)) return;
            for (const auto& h : local_hosts)
                if (h == shape->host) return;
            local_hosts.push_back(shape->host);
        };
        consider(s.custom_llm_endpoint);
        consider(s.local_ocr_endpoint);
        for (const auto& profile : s.custom_llm_saved) consider(profile.endpoint);
        if (s.network_proxy_url) {
            const std::string trimmed(core::trim_unicode_whitespace(*s.network_proxy_url));
            if (!trimmed.empty() && core::validate_network_proxy_url(trimmed)) configured = trimmed;
        }
    }
    std::optional<std::string> proxy;
    bool env_has_proxy = false;
    for (const char* name : kProxyVariables) env_has_proxy = env_has_proxy || is_set(getenv(name));
    if (env_has_proxy) {
        // With no usable setting the inherited proxy variables stay in force; with one, the
        // setting replaces HTTP_PROXY and HTTPS_PROXY.
        if (!configured) return {};
        proxy = configured;
    } else {
        // On Linux the system proxy is the environment itself, already seen.
        proxy = configured;
    }
    if (!proxy) return {};
    std::vector<std::pair<std::string, std::string>> out{{"HTTP_PROXY", *proxy}, {"HTTPS_PROXY", *proxy}};
    // A bypass list already in the environment, in either spelling, is left untouched, so the
    // local hosts are then not added to it.
    if (!is_set(getenv("NO_PROXY")) && !is_set(getenv("no_proxy"))) {
        std::string bypass(kBaseBypass);
        for (const auto& host : local_hosts) {
            const auto h = core::trim_unicode_whitespace(host);
            if (h.empty()) continue;
            bool present = false;
            std::size_t start = 0;
            // Compares whole entries between commas, not substrings: a host `nas` is still added
            // when `nas2` is in the list, while `localhost` is found and not repeated.
            while (start <= bypass.size()) {
                const auto comma = bypass.find(',', start);
                const auto entry = std::string_view(bypass).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                   : comma - start);
                present = present || entry == h;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (!present) bypass += "," + std::string(h);
        }
        out.emplace_back("NO_PROXY", std::move(bypass));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> resolve_runtime_network_proxy() {
    return resolve_runtime_network_proxy(settings::load_settings(), [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace qm::agent_runtime
