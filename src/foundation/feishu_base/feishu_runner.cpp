/*
 * Runs the Feishu tool once per call and turns its exit into parsed JSON or a classified error.
 * run_lark_cli first waits for its pacing slot, then refuses arguments that name a Base under
 * deletion, then starts the child with capped streams and a time limit, and finally maps the way
 * it ended to an error or an answer. While the child runs, an optional thread watches the record
 * file and can cancel it through a shared token. Ordinary runs leave through one closure that
 * writes the log lines; deletion runs skip pacing, the deletion check and those lines.
 */
#include "foundation/feishu_base/feishu_runner.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "foundation/feishu_base/feishu_links.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/cancel.h"
#include "foundation/core/process.h"

namespace qm::feishu_base {

// Gives "tool:None" without an override and "tool:Some(PATH=/bin)" with one, so the same tool
// under another search path has a different key.
std::string account_key(const FeishuCliContext& context) {
    std::string rendered = "None";
    if (context.env_override)
        rendered = "Some(" + context.env_override->first + "=" + context.env_override->second + ")";
    return context.tool_path + ":" + rendered;
}

FeishuCliContext with_feishu_scope(const FeishuCliContext& context, const FeishuPrincipal& principal) {
    // The copy shares the pacing lock and both memos through their pointers, so runs through
    // either context still queue behind one another.
    FeishuCliContext copy = context;
    copy.principal = principal;
    return copy;
}

std::string cli_invocation_label(const CliArgs& args) {
    // Every auth command gets this one label, so "auth login --device-code x" does not carry its
    // code into the log. Elsewhere the label ends after the second argument, which keeps the value
    // of a later --base-token out of it.
    if (!args.empty() && args[0] == "auth") return "auth status";
    if (args.empty()) return {};
    if (args.size() == 1) return args[0];
    return args[0] + " " + args[1];
}

namespace {

// Quotes and line breaks would split the log line.
std::string label_field(const std::string& label) {
    std::string out = "cli=\"";
    for (char c : label) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n' || c == '\r') {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

void log_finished(const std::string& label, std::chrono::steady_clock::time_point start, bool success) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] lark_cli_finished {} elapsed_ms={} success={}",
                                                 label_field(label), ms, success ? "true" : "false"));
}

// Polls the record file every 100 ms and cancels the run when it becomes a
// link, a folder or grows past the cap.
class RecordFileWatch {
public:
    // The thread starts inside the initialiser list and uses the mutex, the condition variable and
    // both flags at once, so thread_ has to remain the last member declared.
    RecordFileWatch(std::filesystem::path file, std::uint64_t cap, core::CancelToken token)
        : file_(std::move(file)), cap_(cap), token_(std::move(token)), thread_([this] { loop(); }) {}
    ~RecordFileWatch() {
        {
            // The flag changes under the mutex so that the loop cannot test it, miss the
            // notification and then sleep a full interval while join waits.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool tripped() const { return tripped_.load(); }

private:
    void loop() {
        std::unique_lock lk(mu_);
        while (!done_) {
            struct stat st{};
            // lstat looks at a link itself rather than its target. A failed call, as when the tool
            // has not created the file yet, just means another look later.
            if (::lstat(file_.c_str(), &st) == 0) {
                // A file of exactly the cap passes: with a cap of 10, 10 bytes are fine and 11
                // stop the run.
                if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap_) {
                    // Set before the cancel, so the runner, once it sees the cancelled process,
                    // can tell that the watch was the cause.
                    tripped_ = true;
                    lk.unlock();
                    token_.cancel();
                    return;
                }
            }
            cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return done_; });
        }
    }
    std::filesystem::path file_;
    std::uint64_t cap_;
    core::CancelToken token_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> tripped_{false};
    std::thread thread_;
};

}  // namespace

void log_cli_failure(const std::string& label, const FeishuCliError& error) {
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] lark_cli_failed {} error_class={} phase={} message={} diag={}",
                                                 label_field(label), read_status_name(error.error_class),
                                                 phase_name(error.phase), error.message,
                                                 error.detail.value_or("none")));
}

std::map<std::string, std::string> cli_child_env(
    const std::optional<std::pair<std::string, std::string>>& env_override) {
    std::map<std::string, std::string> env = {{"LARKSUITE_CLI_NO_UPDATE_NOTIFIER", "1"},
                                              {"LARKSUITE_CLI_NO_SKILLS_NOTIFIER", "1"}};
    // Applied last, so an override that names one of the two notifier variables replaces its
    // value.
    if (env_override) env[env_override->first] = env_override->second;
    return env;
}

FeishuCliContext paced_cli_context(const FeishuCliContext& context) {
    FeishuCliContext copy;
    copy.tool_path = context.tool_path;
    copy.env_override = context.env_override;
    copy.second = context.second;
    if (context.pacing) {
        copy.pacing = context.pacing;
    } else {
        // Each call on an unpaced context makes a lock of its own, so runs are spaced only among
        // users of the same returned copy. Starting at the current time lets the first run go
        // without waiting.
        copy.pacing = std::make_shared<CliPacingLock>();
        copy.pacing->next = std::chrono::steady_clock::now();
    }
    return copy;
}

std::expected<Json, FeishuCliError> run_lark_cli(const CliInvocation& inv) {
    const FeishuCliContext& ctx = *inv.context;
    const std::string label = cli_invocation_label(inv.args);
    // Taken before the pacing wait, so elapsed_ms in the log includes time spent queued.
    const auto start = std::chrono::steady_clock::now();
    // The Base deletion request is started directly: it is neither paced
    // nor logged here, its command reports the outcome.
    auto finish = [&](std::expected<Json, FeishuCliError> outcome) {
        if (inv.deletion_mode) return outcome;
        log_finished(label, start, outcome.has_value());
        if (!outcome) log_cli_failure(label, outcome.error());
        return outcome;
    };

    if (ctx.pacing && !inv.deletion_mode) {
        std::chrono::steady_clock::time_point at;
        {
            std::lock_guard lk(ctx.pacing->mu);
            // Reserves a slot under the lock and sleeps outside it, so other callers can queue
            // meanwhile. With next at 1000 ms and the clock at 950, this run starts at 1000 and
            // the following one at 1200 or later.
            at = std::max(ctx.pacing->next, std::chrono::steady_clock::now());
            ctx.pacing->next = at + kCliPacingInterval;
        }
        std::this_thread::sleep_until(at);
    }

    // Checked after the pacing wait, so a deletion marked while this run was queued still stops
    // it. A refused run has used up its slot all the same.
    if (!inv.deletion_mode) {
        for (std::size_t i = 0; i < inv.args.size(); ++i) {
            const std::string& a = inv.args[i];
            std::optional<std::string> token;
            if (a == "--token" || a == "--base-token") {
                // A flag at the very end leaves the token empty, which the check lets through.
                if (i + 1 < inv.args.size()) token = inv.args[i + 1];
            } else if (a == "--url") {
                if (i + 1 < inv.args.size()) token = base_token_from_canonical_link(inv.args[i + 1]);
            } else {
                continue;
            }
            if (auto ok = check_not_deleting(token); !ok) return finish(std::unexpected(ok.error()));
        }
    }

    core::ProcessSpec spec;
    spec.program = ctx.tool_path;
    spec.args = inv.args;
    spec.cwd = inv.working_folder;
    spec.env_set = cli_child_env(ctx.env_override);
    spec.stdout_cap = kCliStreamCap;
    spec.stderr_cap = kCliStreamCap;
    spec.stop_at_cap = true;
    // The limit counts units of ctx.second: 45 × 1000 ms normally, 45 × 5 = 225 ms when a test
    // shortens it. A product of zero or less becomes 1 ms.
    spec.timeout = std::chrono::milliseconds(ctx.second.count() * static_cast<long long>(inv.time_limit_secs));
    if (spec.timeout.count() <= 0) spec.timeout = std::chrono::milliseconds(1);

    core::CancelToken token;
    std::optional<RecordFileWatch> watch;
    if (inv.record_file) watch.emplace(*inv.record_file, inv.record_cap, token);
    auto result = core::run_process(spec, token);
    // Read before the reset, which stops and joins the thread and destroys the flag with it.
    const bool watch_tripped = watch && watch->tripped();
    watch.reset();

    if (!result) {
        const core::ProcessError& pe = result.error();
        switch (pe.kind) {
            case core::ProcessError::Kind::Spawn: {
                FeishuCliError e =
                    request_not_launched("无法启动飞书 CLI，请检查安装及设置中的可执行文件路径。");
                e.detail = "spawn_failed io_kind=" + std::string(pe.io.kind_name());
                return finish(std::unexpected(std::move(e)));
            }
            case core::ProcessError::Kind::TimedOut: {
                FeishuCliError e = read_error("飞书调用超时，写入结果须先回查，不能直接重复提交。");
                e.detail = "timeout_secs=" + std::to_string(inv.time_limit_secs);
                return finish(std::unexpected(std::move(e)));
            }
            case core::ProcessError::Kind::Cancelled:
                if (watch_tripped)
                    return finish(std::unexpected(read_error("飞书记录文件超过安全大小，读取已停止。")));
                return finish(std::unexpected(read_error("飞书 CLI 运行失败。")));
            case core::ProcessError::Kind::Io:
                // EFBIG marks a stream that went past its cap; other I/O errors get the general
                // read message.
                if (pe.io.os_code == EFBIG)
                    return finish(std::unexpected(read_error("飞书 CLI 输出超过安全大小，读取已停止。")));
                return finish(std::unexpected(read_error("飞书 CLI 输出读取失败。")));
        }
        return finish(std::unexpected(read_error("飞书 CLI 运行失败。")));
    }
    // The child may finish by itself just as the watch cancels it; its output is then dropped,
    // since the record file broke the rules.
    if (watch_tripped) return finish(std::unexpected(read_error("飞书记录文件超过安全大小，读取已停止。")));
    const core::ProcessOutput& out = *result;
    // A process without an exit code, such as one ended by a signal, is classified as a failure
    // below.
    if (out.status.code && *out.status.code == 0) {
        auto value = core::parse_json(out.stdout_data);
        if (!value) return finish(std::unexpected(read_error("飞书 CLI 返回格式无法识别，请检查 CLI 版本。")));
        return finish(std::move(*value));
    }
    FeishuCliError e = classify_cli_failure(out.stderr_data, out.status.code);
    // Only deletion runs pass on the tool's own message, because they are not logged here and
    // their caller reports the outcome.
    if (inv.deletion_mode) {
        if (auto hint = extract_cli_error_message(out.stderr_data)) e.hint = *hint;
    }
    return finish(std::unexpected(std::move(e)));
}

}  // namespace qm::feishu_base
