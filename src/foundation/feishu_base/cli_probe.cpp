/*
 * Runs the tool with limits on time and output, and turns each kind of failure into a logged code
 * and an empty result. run_probes() gives every probe its own thread and collects the answers in
 * the order asked. cli_install_error() is the shared helper that logs a code and hands back the
 * text for the user; the locator returns that text, while the probes call it for the log line
 * alone.
 */
#include "foundation/feishu_base/cli_probe.h"

#include <cerrno>
#include <future>

#include "foundation/feishu_base/cli_locate.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/process.h"

namespace qm::feishu_base {

std::string cli_install_error(std::string_view code, std::string_view message) {
    base::append_diagnostic_log_line("[bankruptcy-cli] status=failed code=" + std::string(code));
    return std::string(message);
}

std::optional<std::string> run_status_probe(const std::string& program, const CliArgs& args,
                                            const std::filesystem::path& folder, ProbeLimits limits) {
    core::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.cwd = folder;
    spec.env_set = cli_child_env(merged_child_path());
    spec.stdout_cap = kProbeStreamCap;
    spec.stderr_cap = kProbeStreamCap;
    // Output past the cap ends the run, which arrives below as an Io error with EFBIG, so a
    // cut-off text is not returned as a whole one.
    spec.stop_at_cap = true;
    spec.timeout = limits.limit;
    auto out = core::run_process(spec);
    if (!out) {
        switch (out.error().kind) {
            case core::ProcessError::Kind::Spawn:
                cli_install_error("status_spawn", "无法读取飞书 CLI 本地状态。");
                break;
            case core::ProcessError::Kind::TimedOut:
                // The child is killed and reaped by the process runner.
                cli_install_error("status_unavailable", "飞书 CLI 本地状态暂不可判定。");
                break;
            case core::ProcessError::Kind::Io:
                if (out.error().io.os_code == EFBIG)
                    cli_install_error("status_limit", "飞书 CLI 本地状态输出超过限制。");
                else
                    cli_install_error("status_output", "无法读取飞书 CLI 本地状态。");
                break;
            case core::ProcessError::Kind::Cancelled:
                cli_install_error("status_wait", "飞书 CLI 本地状态读取未完成。");
                break;
        }
        return std::nullopt;
    }
    // The tool ran to its end but reported failure; whatever it printed is dropped.
    if (!out->success()) {
        cli_install_error("status_exit", "飞书 CLI 本地状态不可用。");
        return std::nullopt;
    }
    return std::move(out->stdout_data);
}

std::vector<std::optional<std::string>> run_probes(const std::vector<StatusProbe>& probes,
                                                   const std::filesystem::path& folder, ProbeLimits limits) {
    std::vector<std::future<std::optional<std::string>>> running;
    running.reserve(probes.size());
    // The threads refer to the caller's probes and folder instead of copying them. This holds
    // because every future is waited for before the function returns.
    for (const auto& p : probes)
        running.push_back(std::async(std::launch::async, [&p, &folder, limits] {
            return run_status_probe(p.program, p.args, folder, limits);
        }));
    std::vector<std::optional<std::string>> out;
    // Waiting in list order keeps answers and probes in step. As the probes overlap, the total
    // wait is roughly that of the slowest one, not the sum.
    for (auto& f : running) out.push_back(f.get());
    return out;
}

}  // namespace qm::feishu_base
