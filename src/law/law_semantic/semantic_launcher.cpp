/*
 * Runs the life of the local service process as a small state machine, Idle, Starting and Running,
 * guarded by the launcher's mutex. A start checks the settings without the lock, claims a launch
 * number under it, then spawns the process and polls its health unlocked. Later steps of that
 * launch compare the number again, so a stop or a newer launch cancels it. Killing a process and
 * asking for health happen outside the lock, to keep status calls quick. The free functions at the
 * end wrap these steps for commands, settings guards and shutdown.
 */
#include "law/law_semantic/semantic_launcher.h"

#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/law_semantic/client.h"
#include "law/law_semantic/health.h"
#include "law/law_semantic/semantic_settings.h"
#include "law/local_kb/layout.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A friend of the launcher, so its static steps can reach the private state. refresh and is_launch
// expect the caller to hold the mutex; the others take it themselves and must not be called with
// it held, as std::mutex is not recursive.
struct LauncherAccess {
    using Lock = std::unique_lock<std::mutex>;

    // Under the lock: an own process that has ended is forgotten and its
    // exit becomes the last result. True when the state changed.
    static bool refresh(SemanticLauncher& l) {
        // A process that is still Starting is not polled here. The start's own loop does that, so
        // an early exit is recorded as a failed launch with its log tail and not as a plain stop.
        if (l.process_ != LauncherProcessKind::Running || !l.child_) return false;
        auto polled = l.child_->try_wait();
        // A failed query proves nothing about the process, so it stays Running and is asked again
        // next time.
        if (!polled) {
            base::append_diagnostic_log_line("[law-semantic-launcher] 查询服务进程状态失败：" + polled.error());
            return false;
        }
        if (!polled->has_value()) return false;
        const std::string text = describe_semantic_exit((*polled)->code);
        base::append_diagnostic_log_line("[law-semantic-launcher] 服务进程已退出 " + text);
        l.child_.reset();
        l.process_ = LauncherProcessKind::Idle;
        l.port_ = 0;
        l.last_result_ = LauncherLastResult{LauncherLastResult::Kind::Stopped, text};
        return true;
    }

    // Tells whether launch n still owns the state. If launch 1 was stopped and launch 2 is
    // starting, the thread of launch 1 compares 1 with 2 and backs out without touching the newer
    // one.
    static bool is_launch(const SemanticLauncher& l, std::uint64_t n) {
        return l.process_ == LauncherProcessKind::Starting && l.launch_ == n;
    }

    // Ends a launch that found a service already answering: the state returns to Idle because that
    // process isn't ours to stop. False when the launch was cancelled meanwhile.
    static bool mark_external(SemanticLauncher& l, std::uint64_t n) {
        // Declared outside the locked block so that the child, if there is one, is destroyed after
        // the mutex is released.
        std::unique_ptr<SemanticChildProcess> dropped;
        {
            Lock lock(l.mu_);
            if (!is_launch(l, n)) return false;
            dropped = std::move(l.child_);
            l.process_ = LauncherProcessKind::Idle;
            l.port_ = 0;
        }
        return true;
    }

    static void mark_failed(SemanticLauncher& l, std::uint64_t n, const std::string& text) {
        std::unique_ptr<SemanticChildProcess> child;
        {
            Lock lock(l.mu_);
            // A launch that was stopped or replaced records nothing, so its late failure can't
            // overwrite the result left by the stop.
            if (!is_launch(l, n)) return;
            l.last_result_ = LauncherLastResult{LauncherLastResult::Kind::Failed, text};
            child = std::move(l.child_);
            l.process_ = LauncherProcessKind::Idle;
            l.port_ = 0;
        }
        // The child was moved out under the lock and is stopped after it, so a slow exit doesn't
        // hold up other callers.
        if (child) stop_semantic_child(*child);
    }

    enum class ChildCheck { Cancelled, Running, Ended };
    // Polls the child of launch n. The code is written only for Ended, and may still be empty
    // there when the process ended without an exit code. A failed query counts as Running, which
    // leaves the start limit to end the wait.
    static ChildCheck check_child(SemanticLauncher& l, std::uint64_t n, std::optional<int>& code) {
        Lock lock(l.mu_);
        if (!is_launch(l, n) || !l.child_) return ChildCheck::Cancelled;
        auto polled = l.child_->try_wait();
        if (!polled) {
            base::append_diagnostic_log_line("[law-semantic-launcher] 查询服务进程状态失败：" + polled.error());
            return ChildCheck::Running;
        }
        if (!polled->has_value()) return ChildCheck::Running;
        code = (*polled)->code;
        return ChildCheck::Ended;
    }

    static bool mark_running(SemanticLauncher& l, std::uint64_t n) {
        Lock lock(l.mu_);
        // A stop can come between the ready answer and this point; the launch then must not turn
        // Running without a child.
        if (!is_launch(l, n) || !l.child_) return false;
        l.process_ = LauncherProcessKind::Running;
        return true;
    }

    static std::expected<void, std::string> start(SemanticLauncher& l);
    static bool stop(SemanticLauncher& l, bool reset);
    static LauncherSnapshot snapshot(SemanticLauncher& l);
};

namespace {

// Fails a launch that reached the lock test or later: logged once here,
// and once more as the start's outcome.
std::string fail_launch(SemanticLauncher& l, std::uint64_t n, std::string text) {
    base::append_diagnostic_log_line("[law-semantic-launcher] 启动失败：" + join_message_lines(text));
    LauncherAccess::mark_failed(l, n, text);
    return text;
}

}  // namespace

// Everything that can be refused from the settings alone is checked before the lock is taken. Such
// a refusal leaves the launch counter and the last result as they were. Once the launch number is
// claimed, failures go through fail_launch, which returns the state to Idle.
std::expected<void, std::string> LauncherAccess::start(SemanticLauncher& l) {
    auto typed = settings::load_typed_v5_settings_with_variant();
    if (!typed) return std::unexpected(typed.error());
    const settings::V5KnowledgeSettings knowledge =
        typed->settings.migrated ? typed->settings.migrated->knowledge : settings::V5KnowledgeSettings{};

    std::optional<std::string> kb_root;
    // Without a configured knowledge base the root stays empty and the service is started for the
    // laws alone.
    if (auto root = local_kb::configured_kb_root(typed->variant, typed->settings)) {
        if (auto layout = local_kb::yuandian_cache_paths(*root)) kb_root = layout->root.string();
    }

    const std::string home = core::trim_copy(knowledge.law_semantic_home.value_or(""));
    if (home.empty()) return std::unexpected(std::string("还没选服务目录"));
    auto layout = inspect_semantic_home(home);
    if (!layout) return std::unexpected(layout.error());

    const std::string address = core::trim_copy(knowledge.law_semantic_addr.value_or(""));
    if (address.empty()) return std::unexpected(std::string("还没填服务地址"));
    auto port = parse_local_semantic_endpoint(address);
    if (!port) return std::unexpected(port.error());

    auto law_db = probe_configured_law_db(knowledge.law_db_path);
    if (!law_db) return std::unexpected(std::string("需要先配好可用的本机法条库"));
    std::error_code ec;
    const fs::path canonical_db = fs::canonical(law_db->first, ec);
    // If the path can't be made canonical, the one the probe accepted is used as it is.
    const std::string law_db_path = ec ? law_db->first : canonical_db.string();

    if (kb_root) {
        const auto version = probe_semantic_version(layout->exe);
        // The root is passed from 0.2 on: 0.1.9 drops it, 0.2.0 and 1.0.0 keep it. An unknown
        // version drops it too, and the start goes on without the knowledge base.
        if (!version || (version->major == 0 && version->minor < 2)) {
            base::append_diagnostic_log_line("[law-semantic-launcher] 服务版本问不出来或不支持知识库，未传 --kb-root");
            kb_root.reset();
        }
    }

    // The call resets ec on success, so a failed canonical above can't be mistaken for a failure
    // here.
    fs::create_directories(typed->paths.diagnostics_dir, ec);
    if (ec) return std::unexpected("无法准备服务日志目录：" + core::IoError::from_errno(ec.value()).text());
    const fs::path log_file = typed->paths.diagnostics_dir / "law-semantic-serve.log";
    const SemanticLaunchSpec spec = build_semantic_serve_spec(*layout, law_db_path, *port, log_file, kb_root);

    std::uint64_t n = 0;
    std::chrono::milliseconds start_limit{};
    std::chrono::milliseconds poll_interval{};
    {
        Lock lock(l.mu_);
        // Notices a process that has ended since the last look; otherwise a dead one would still
        // count as Running and this start would report success.
        refresh(l);
        if (l.process_ == LauncherProcessKind::Starting) return std::unexpected(std::string("服务正在启动，请稍候"));
        if (l.process_ == LauncherProcessKind::Running) {
            if (l.port_ == *port) return {};
            return std::unexpected(std::string("服务已在运行，先停止再换端口"));
        }
        // Numbers begin at 1, so the initial launch_ of 0 matches no launch.
        n = ++l.launch_counter_;
        l.process_ = LauncherProcessKind::Starting;
        l.port_ = *port;
        l.launch_ = n;
        l.child_.reset();
        l.last_result_.reset();
        // Copied under the lock, so this launch keeps one consistent pair even if set_timing is
        // called while it waits.
        start_limit = l.start_limit_;
        poll_interval = l.poll_interval_;
    }

    // Any valid health answer on the port counts, ready or not: a second process could not bind
    // the same port.
    if (fetch_semantic_health(*port, kSemanticHealthTimeout)) {
        if (!mark_external(l, n)) return std::unexpected(std::string("启动已取消"));
        clear_semantic_health_cache();
        base::append_diagnostic_log_line(
            fmt::format("[law-semantic-launcher] 端口 {} 上已有服务在运行，不重复启动", *port));
        return {};
    }

    // Tested after the port, so a service that answers there is used instead of being reported as
    // a held folder.
    if (auto free = check_serve_lock(layout->home); !free) return std::unexpected(fail_launch(l, n, free.error()));
    base::append_diagnostic_log_line(fmt::format("[law-semantic-launcher] 启动服务 port={}", *port));
    auto child = l.spawner_->spawn(spec);
    if (!child) return std::unexpected(fail_launch(l, n, spawn_failure_message(child.error())));
    {
        Lock lock(l.mu_);
        // Ownership moves to the launcher only if the launch is still current. A moved-from
        // unique_ptr is null, so a pointer left in *child below means that nobody took the
        // process.
        if (is_launch(l, n)) {
            l.child_ = std::move(*child);
        }
    }
    if (*child) {
        // Stopped or superseded while spawning: this process is nobody's.
        stop_semantic_child(**child);
        return std::unexpected(std::string("启动已取消"));
    }

    const auto deadline = Clock::now() + start_limit;
    for (;;) {
        std::optional<int> code;
        // The process is asked before its health, so one that died early is reported at once with
        // its exit and not after the whole start limit.
        switch (check_child(l, n, code)) {
            case ChildCheck::Cancelled: return std::unexpected(std::string("启动已取消"));
            case ChildCheck::Ended:
                return std::unexpected(fail_launch(
                    l, n,
                    append_serve_log_tail(fmt::format("服务进程已退出（{}）", describe_semantic_exit(code)), log_file)));
            case ChildCheck::Running: break;
        }
        auto health = fetch_semantic_health(*port, kSemanticHealthTimeout);
        if (!health) {
            // The limit is looked at after a failed request, so the real wait can exceed it by
            // about one health timeout.
            if (Clock::now() >= deadline) {
                // Whole seconds, at least 1: a limit of 200 ms casts to 0 and is shown as 1, while
                // 30000 ms is shown as 30.
                const auto seconds = std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::seconds>(start_limit).count());
                return std::unexpected(fail_launch(
                    l, n, append_serve_log_tail(fmt::format("服务在 {} 秒内没有就绪，已停止", seconds), log_file)));
            }
            std::this_thread::sleep_for(poll_interval);
            continue;
        }
        // An answering service with an unfinished index is stopped at once; waiting out the limit
        // is reserved for one that doesn't answer.
        if (!health->ready) {
            return std::unexpected(fail_launch(l, n, "索引没建完，已停止。先用服务自带的 build 命令把索引建完"));
        }
        if (!mark_running(l, n)) return std::unexpected(std::string("启动已取消"));
        clear_semantic_health_cache();
        base::append_diagnostic_log_line(fmt::format("[law-semantic-launcher] 服务已就绪 port={}", *port));
        return {};
    }
}

// Works on a launch that is still Starting too: setting Idle makes its thread find itself
// cancelled at the next check. If the spawn is still under way there is no child to stop here, and
// the start stops the new process itself.
bool LauncherAccess::stop(SemanticLauncher& l, bool reset) {
    std::unique_ptr<SemanticChildProcess> child;
    {
        Lock lock(l.mu_);
        refresh(l);
        if (l.process_ == LauncherProcessKind::Idle) return true;
        child = std::move(l.child_);
        l.process_ = LauncherProcessKind::Idle;
        l.port_ = 0;
    }
    if (child) stop_semantic_child(*child);
    // Without reset the last result is left alone. A start empties it, so stopping a running
    // service at shutdown leaves none.
    if (reset) {
        Lock lock(l.mu_);
        l.last_result_ = LauncherLastResult{LauncherLastResult::Kind::Stopped, ""};
    }
    clear_semantic_health_cache();
    base::append_diagnostic_log_line("[law-semantic-launcher] 已停止卷宗台启动的服务进程");
    return false;
}

LauncherSnapshot LauncherAccess::snapshot(SemanticLauncher& l) {
    LauncherSnapshot s;
    bool changed = false;
    {
        Lock lock(l.mu_);
        changed = refresh(l);
        s.last_result = l.last_result_;
        s.process = l.process_;
        s.port = l.process_ == LauncherProcessKind::Idle ? 0 : l.port_;
    }
    // Its own lock; never taken while the launcher's is held.
    if (changed) clear_semantic_health_cache();
    return s;
}

// Takes effect with the next start; one already waiting goes on with its copies.
void SemanticLauncher::set_timing(std::chrono::milliseconds start_limit, std::chrono::milliseconds poll_interval) {
    std::lock_guard lock(mu_);
    start_limit_ = start_limit;
    poll_interval_ = poll_interval;
}

std::uint64_t SemanticLauncher::launch_counter() const {
    std::lock_guard lock(mu_);
    return launch_counter_;
}

SemanticLauncher& semantic_launcher() {
    // Allocated once and not deleted, so the launcher stays usable while other static objects are
    // destroyed at exit.
    static auto* launcher = new SemanticLauncher();
    return *launcher;
}

std::expected<void, std::string> start_semantic_service(SemanticLauncher& launcher) {
    return log_launcher_failure("启动", LauncherAccess::start(launcher));
}

bool stop_own_semantic_service(bool reset, SemanticLauncher& launcher) { return LauncherAccess::stop(launcher, reset); }

std::expected<void, std::string> stop_semantic_service_command(SemanticLauncher& launcher) {
    // True means there was nothing of ours to stop, which for this command is the error.
    if (stop_own_semantic_service(true, launcher)) {
        return std::unexpected(std::string("这个服务不是卷宗台启动的，请在启动它的地方停止"));
    }
    return {};
}

LauncherSnapshot launcher_snapshot(SemanticLauncher& launcher) { return LauncherAccess::snapshot(launcher); }

std::expected<void, std::string> refuse_while_semantic_active(std::string_view what, SemanticLauncher& launcher) {
    // Starting blocks the change as well, because that launch has already read its settings.
    if (launcher_snapshot(launcher).process != LauncherProcessKind::Idle) {
        return std::unexpected("服务运行中，先停止再改" + std::string(what));
    }
    return {};
}

std::expected<void, std::string> refuse_semantic_address_change(const std::optional<std::string>& address,
                                                                SemanticLauncher& launcher) {
    const LauncherSnapshot s = launcher_snapshot(launcher);
    if (s.process == LauncherProcessKind::Idle) return {};
    if (address) {
        auto port = parse_local_semantic_endpoint(*address);
        if (port && *port == s.port) return {};
    }
    return std::unexpected(std::string("服务运行中，先停止再改地址"));
}

bool stop_semantic_service_on_shutdown(SemanticLauncher& launcher) {
    // The stop answers true when nothing of ours ran, so the result is turned round here.
    if (stop_own_semantic_service(false, launcher)) return false;
    base::append_diagnostic_log_line("[lifecycle] local semantic service stopped on shutdown");
    return true;
}

}  // namespace qm::law_semantic
