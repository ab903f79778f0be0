// The health handshake and the start-up pre-warm.
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;

std::string PiHealthError::text() const {
    return fmt::format("{}{}", kind == Kind::Incompatible ? "Ru Zezaduv 不兼容:" : "Ru Zezaduv 健康检查失败:", message);
}

namespace {

// The one request line that both the health check and the pre-warm probe send, so the two exercise
// the same exchange.
std::string health_request_line() {
    std::string line;
    ap::serialize_host_request(ap::PiHostRequest{ap::req::HealthCheck{}}, line);
    return line;
}

}  // namespace

// The limit is cut to whole seconds for display: 1500 ms is shown as 1.
std::string handshake_timeout_text(Millis limit) {
    return fmt::format(
        "握手超时（{} 秒内没有回应；多为这台电脑负载过高，或内置 AI 引擎被沙箱、AppArmor / SELinux 策略拖住，稍后重试；"
        "反复出现请确认程序目录里的 pi-runtime 文件夹完整可执行，并查看诊断日志里的 [pi-health-failure] 一行）",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Starts the runtime, sends one health request and judges the first line that comes back. Failed
// means no usable answer was obtained; Incompatible means a valid answer came from a runtime this
// host cannot use. Failures after the start drop the process on return, while success passes it to
// the worker pool.
std::expected<PiRuntimeHealth, PiHealthError> check_pi_runtime_health(const std::filesystem::path& program) {
    const auto started = std::chrono::steady_clock::now();
    const auto options = launcher_options();
    // Read by the lambda below through its reference capture, so it must be set before fail is
    // called for a start failure.
    bool spawn_failed = false;
    auto fail = [&](PiHealthError::Kind kind, std::string message) -> std::unexpected<PiHealthError> {
        PiHealthError error{kind, std::move(message)};
        // A start failure gets a short line that refers to the pi-spawn-failure entry; the other
        // failures log the program and the error text here.
        if (spawn_failed) {
            base::append_diagnostic_log_line(fmt::format("[pi-health-failure] elapsed_ms={} see=pi-spawn-failure",
                                                         detail::elapsed_ms(started)));
        } else {
            base::append_diagnostic_log_line(fmt::format(
                "[pi-health-failure] elapsed_ms={} binary_name={} error={} program=\"{}\"",
                detail::elapsed_ms(started), core::to_valid_utf8_lossy(program.filename().string()), error.text(),
                program.string()));
        }
        return std::unexpected(std::move(error));
    };
    using K = PiHealthError::Kind;

    auto process = spawn_pi_runtime(PiLaunchSpec{program, {}, {}, false}, StderrMode::Discard, false);
    if (!process) {
        spawn_failed = true;
        return fail(K::Failed, describe_pi_runtime_start_failure("health", program, process.error()));
    }
    // A runtime that exits before reading its request closes the pipe under
    // the write; what it printed (or its silence) is still the answer.
    if (auto w = process->write_line(health_request_line()); !w && w.error().kind != core::IoErrorKind::BrokenPipe)
        return fail(K::Failed, fmt::format("LLM 不可达:Pi Sidecar stdin 写入失败:{}", w.error().text()));
    // Ends the runtime's input after the single request, so it has nothing more to wait for.
    process->close_stdin();

    // Three outcomes follow: an error (timeout or failed read), an empty optional when the output
    // ended without a line, or the line itself.
    auto line = process->read_line(options.handshake_timeout);
    if (!line) {
        if (line.error().kind == core::IoErrorKind::TimedOut)
            return fail(K::Failed, handshake_timeout_text(options.handshake_timeout));
        return fail(K::Failed, "输出读取失败");
    }
    if (!*line) return fail(K::Failed, "没有 health 响应");
    auto message = ap::decode_sidecar_message(**line);
    if (!message) return fail(K::Failed, "health 响应不是有效 JSON");
    // A well-formed message of another type is still a failure, since the checks below need the
    // health fields.
    const auto* health = std::get_if<ap::msg::Health>(&*message);
    if (!health) return fail(K::Failed, "响应类型不是 health");

    // The version is compared for equality, so a newer runtime is refused just like an older one.
    // It comes first because the later fields have their agreed meaning only under the same
    // protocol.
    if (health->protocol_version != ap::kProtocolVersion)
        return fail(K::Incompatible,
                    fmt::format("协议版本 {}，当前需要 {}", health->protocol_version, ap::kProtocolVersion));
    if (health->capabilities.direct_chat != true)
        return fail(K::Incompatible, "当前 Ru Zezaduv 不支持 C-008 direct_chat 能力");
    if (health->capabilities.host_owned_settlement != true)
        return fail(K::Incompatible, "当前 Ru Zezaduv 不支持 Host-owned settled candidate");
    if (health->platform != ap::host_runtime_platform() || health->arch != ap::host_runtime_arch())
        return fail(K::Incompatible, fmt::format("Runtime 平台为 {}/{}，当前设备为 {}/{}", health->platform,
                                                 health->arch, ap::host_runtime_platform(), ap::host_runtime_arch()));

    // The answer is in: the process is reaped off the caller's path (it
    // exits by itself once it has answered; the pool's wait bounds it, and
    // the drop kills and reaps one that does not).
    auto answered = std::make_shared<RuntimeProcess>(std::move(*process));
    // The task holds the last reference once this function returns, so the process object is
    // destroyed when the wait ends, whether the runtime exited or the limit ran out.
    core::WorkerPool::shared().spawn(
        [answered, limit = options.health_exit_wait] { (void)answered->wait(limit); });
    return PiRuntimeHealth{health->protocol_version,   health->sidecar_version, health->pi_sdk_version,
                           health->platform,           health->arch,            health->capabilities,
                           health->runtime_provenance};
}

// ---------------------------------------------------------------- pre-warm

std::optional<std::string> probe_pi_runtime_once(const std::filesystem::path& program) {
    // Looser than the health check: a single line of output counts as success, and neither its
    // content nor the versions are looked at. The returned reasons are short fixed words or
    // key=value pairs because they go straight into the pre-warm log line.
    auto process = spawn_pi_runtime(PiLaunchSpec{program, {}, {}, false}, StderrMode::Discard, false);
    if (!process) {
        const auto& e = process.error();
        return fmt::format("spawn_failed kind={} os_error={}", e.kind_name(),
                           e.os_code ? std::to_string(e.os_code) : std::string("-"));
    }
    // Unlike in check_pi_runtime_health, a broken pipe counts as a failure here too.
    if (!process->write_line(health_request_line())) return "stdin_write_failed";
    process->close_stdin();
    // The limit of the whole probe: a runtime that hangs is killed by it.
    auto line = process->read_line(launcher_options().prewarm_limit);
    // Killed whatever the read gave, even after a good answer, then waited for up to two seconds
    // so the probe does not leave it running. The read result is judged only afterwards, which
    // keeps the clean-up on every path from here.
    process->kill();
    (void)process->wait(Millis(2000));
    if (!line) return line.error().kind == core::IoErrorKind::TimedOut ? "timeout" : "read_failed";
    if (!*line) return "exited_without_response";
    return std::nullopt;
}

namespace {
// Set by the first start_pi_prewarm call and not reset, which makes the pre-warm a single event
// per process.
std::atomic<bool> g_prewarm_started{false};
}

void start_pi_prewarm() {
    // The exchange tests and sets in one step: of two threads calling together, one gets false and
    // goes on, the other gets true and returns.
    if (g_prewarm_started.exchange(true)) return;
    // A thread of its own: the probe waits out its delay and limit, which a
    // pool thread should not spend, and nothing ever waits for it.
    std::thread([] {
        const auto options = launcher_options();
        std::this_thread::sleep_for(options.prewarm_delay);
        // Taken after the delay, so elapsed_ms in the log covers finding and probing the runtime
        // but not the sleep.
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> reason;
        if (auto exe = locate_pi_runtime_exe()) {
            reason = probe_pi_runtime_once(*exe);
        } else {
            // No executable is logged as a failed pre-warm; nothing is reported to the caller, who
            // has long since moved on.
            reason = "binary_missing";
        }
        const auto ms = detail::elapsed_ms(started);
        if (reason)
            base::append_diagnostic_log_line(
                fmt::format("[pi-prewarm] status=failed reason={} elapsed_ms={}", *reason, ms));
        else
            base::append_diagnostic_log_line(fmt::format("[pi-prewarm] status=ok elapsed_ms={}", ms));
    }).detach();
}

}  // namespace qm::agent_runtime
