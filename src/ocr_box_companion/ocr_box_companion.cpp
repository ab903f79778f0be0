/*
 * Runs a recognition box as a child process and makes sure that it is the one answering on its
 * address. Each decision rests on a probe of /health: a box of ours is used as it is, a foreign
 * answer is refused, and only silence leads to a spawn. A waiter thread reaps the child and
 * signals its exit to whoever is starting or stopping it. Stopping is final: once it has begun,
 * later starts are refused.
 */
#include "ocr_box_companion/ocr_box_companion.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/cancel.h"
#include "core/http.h"
#include "core/process.h"

namespace qm::ocr_box_companion {
namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}


const std::string kForeign =
    "127.0.0.1:8893 上应答的不是本机识别盒，文件没有发送。请关闭占用这个端口的程序，或在「OCR 识别」里改用其他地址";

}  // namespace

// Returns a view into the argument, so the caller's string must outlive it. Trimming comes first,
// so that a slash followed by a space is still at the end when slashes are removed.
std::string_view normalised(std::string_view e) {
    e = trim(e);
    while (e.ends_with('/')) e.remove_suffix(1);
    return e;
}

bool is_companion_endpoint(std::optional<std::string_view> endpoint) {
    return endpoint && normalised(*endpoint) == kCompanionEndpoint;
}

BoxProbe probe_box(std::string_view base_url, std::chrono::milliseconds timeout) {
    auto client = core::http_client_builder_for_url(base_url)
                      .connect_timeout(timeout)
                      .timeout(timeout)
                      .max_response_bytes(64 * 1024)
                      .build();
    if (!client) return BoxProbe::Foreign;
    std::string url(trim(base_url));
    while (url.ends_with('/')) url.pop_back();
    auto answer = client->send(core::HttpRequest::get(url + "/health"), core::CancelToken::never());
    // Only a connection that fails without timing out counts as Nothing, because that answer
    // permits a spawn. A timeout may mean that something holds the port.
    if (!answer) return answer.error().is_connect() && !answer.error().is_timeout() ? BoxProbe::Nothing : BoxProbe::Foreign;
    if (answer->status != 200) return BoxProbe::Foreign;
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends as Foreign.
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_object() && body.contains("service") && body["service"].is_string() &&
        body["service"].get<std::string>() == kBoxServiceName)
        return BoxProbe::Ours;
    return BoxProbe::Foreign;
}

std::filesystem::path default_box_program() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : exe.parent_path()) / "quillmark-ocr-box";
}

// `mu` is taken before `exit_mu` where both are needed. The waiter takes only `exit_mu`, so it can
// be joined while `mu` is held. It also uses `child` without `mu`, so `child` must not be reset
// before the join.
struct OcrBoxCompanion::State {
    CompanionOptions options;
    std::mutex mu;  // held while starting and stopping
    std::atomic<bool> stopping{false};
    std::mutex exit_mu;  // guards child_exited
    std::condition_variable exited_cv;
    bool child_exited = false;
    std::optional<core::ChildProcess> child;
    std::thread waiter;

    void log(std::string_view line) const {
        if (options.log) options.log(line);
    }
};

OcrBoxCompanion::OcrBoxCompanion(CompanionOptions options) : s_(std::make_unique<State>()) {
    s_->options = std::move(options);
}

OcrBoxCompanion::~OcrBoxCompanion() { stop(); }

// Blocks while a start or stop is under way, since both hold `mu` throughout.
bool OcrBoxCompanion::started_by_us() const {
    std::lock_guard lock(s_->mu);
    std::lock_guard e(s_->exit_mu);
    return s_->child.has_value() && !s_->child_exited;
}

std::expected<void, std::string> OcrBoxCompanion::start_if_absent() {
    std::unique_lock lock(s_->mu);
    if (s_->stopping) return std::unexpected(std::string("程序正在退出，本机识别盒不再启动"));
    const auto short_probe = std::chrono::milliseconds(2000);
    switch (probe_box(s_->options.base_url, short_probe)) {
        case BoxProbe::Ours: return {};
        case BoxProbe::Foreign: return std::unexpected(kForeign);
        case BoxProbe::Nothing: break;
    }
    bool running = false;
    {
        std::lock_guard e(s_->exit_mu);
        running = s_->child && !s_->child_exited;
    }
    // One that is starting (or stuck) is waited for below rather than doubled.
    if (!running) {
        // The old waiter may still be in its last lines. It must be joined before `child` is reset
        // under it, and assigning to a joinable std::thread would terminate the program.
        if (s_->waiter.joinable()) s_->waiter.join();
        s_->child.reset();
        s_->child_exited = false;
        core::ProcessSpec spec;
        spec.program = s_->options.program;
        spec.args = s_->options.args;
        // A key meant for a box elsewhere is not handed to the loopback one.
        spec.env_unset = {"QUILLMARK_OCR_BOX_KEY"};
        core::ChildProcess::Options copt;
        copt.on_stderr_line = [this](std::string_view line) { s_->log(line); };
        auto spawned = core::ChildProcess::spawn(spec, copt);
        if (!spawned) {
            s_->log(fmt::format("[ocr-box] companion start failed: {}", spawned.error().text()));
            return std::unexpected(fmt::format("本机识别盒启动失败：{}", spawned.error().text()));
        }
        // Must be in place before the thread starts, which reads `child` at once.
        s_->child.emplace(std::move(*spawned));
        s_->log(fmt::format("[ocr-box] companion started pid={}", s_->child->pid()));
        // The waiter reaps the box and passes its log lines on.
        s_->waiter = std::thread([st = s_.get()] {
            auto status = st->child->wait(core::CancelToken::never());
            // Locked only after the wait returns, so others can read the flag while the box runs.
            // The log callback below runs under this lock and must not call back into the
            // companion.
            std::lock_guard l(st->exit_mu);
            st->child_exited = true;
            st->exited_cv.notify_all();
            st->log(fmt::format("[ocr-box] companion exited {}", status ? status->text() : status.error().text()));
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + s_->options.start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // stop() sets the flag before it waits for `mu`, which is held here; this check lets it in
        // without waiting out the whole start timeout.
        if (s_->stopping) return std::unexpected(std::string("程序正在退出，本机识别盒不再启动"));
        {
            std::unique_lock e(s_->exit_mu);
            // Doubles as the pause between probes: up to 200 ms, cut short if the box exits. An
            // exit before the wait began is seen too, as the predicate is tested first.
            if (s_->exited_cv.wait_for(e, std::chrono::milliseconds(200), [&] { return s_->child_exited; }))
                return std::unexpected(std::string("本机识别盒启动后立即退出（详见诊断日志）"));
        }
        switch (probe_box(s_->options.base_url, short_probe)) {
            case BoxProbe::Ours: return {};
            case BoxProbe::Foreign: return std::unexpected(kForeign);
            case BoxProbe::Nothing: break;
        }
    }
    return std::unexpected(std::string("本机识别盒启动超时（详见诊断日志）"));
}

std::expected<void, std::string> OcrBoxCompanion::check_before_upload(std::string_view endpoint) {
    if (normalised(endpoint) != normalised(s_->options.base_url)) return {};
    // Probed without `mu`, so an upload to a box that already answers does not queue behind a
    // start. On silence start_if_absent() probes again under the lock, as another thread may have
    // started the box meanwhile.
    switch (probe_box(s_->options.base_url, std::chrono::milliseconds(2000))) {
        case BoxProbe::Ours: return {};
        case BoxProbe::Foreign: return std::unexpected(kForeign);
        case BoxProbe::Nothing: break;
    }
    return start_if_absent();
}

void OcrBoxCompanion::stop() {
    // Set before locking, so that a start in progress gives up and releases `mu`.
    s_->stopping = true;
    std::lock_guard lock(s_->mu);
    if (!s_->child) return;
    bool exited = false;
    {
        std::unique_lock e(s_->exit_mu);
        if (!s_->child_exited) {
            ::kill(s_->child->pid(), SIGTERM);
            // The wait releases `exit_mu`, which the waiter needs to record the exit.
            exited = s_->exited_cv.wait_for(e, s_->options.stop_grace, [&] { return s_->child_exited; });
        } else {
            exited = true;
        }
    }
    if (!exited) {
        s_->log("[ocr-box] companion did not stop in time; killed");
        s_->child->kill();
    }
    // Joined after the exit or the kill, and before the reset, because the waiter still uses
    // `child`.
    if (s_->waiter.joinable()) s_->waiter.join();
    s_->child.reset();
}

// The companion is built on the first call, and that call's `log` is kept; a `log` passed later is
// ignored.
OcrBoxCompanion& program_ocr_box_companion(std::function<void(std::string_view)> log) {
    // Never destroyed: the process ends with _exit after the shutdown, which
    // has stopped the box.
    static OcrBoxCompanion* companion = [&] {
        CompanionOptions o;
        o.program = default_box_program();
        o.log = std::move(log);
        return new OcrBoxCompanion(std::move(o));
    }();
    return *companion;
}

}  // namespace qm::ocr_box_companion
