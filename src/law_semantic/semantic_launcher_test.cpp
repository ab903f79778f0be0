/*
 * Checks the launcher's status snapshot, its shutdown step and its log texts against a cell and a
 * cache that belong to the fixture. Most cases plant a scripted child in the cell and then look at
 * the snapshot, the cache and the log. Two use real processes, because an exit that was already
 * collected and a process that is truly gone cannot be shown with a scripted answer. Log checks
 * compare the count before and after an action, so matching lines that were there earlier do not
 * disturb them.
 */
#include "law_semantic/semantic_launcher.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "base/diagnostic_log.h"

namespace qm::law_semantic {
namespace {

core::ExitStatus exited_with(std::optional<int> code, std::optional<int> signal = std::nullopt) {
    core::ExitStatus status;
    status.code = code;
    status.signal = signal;
    return status;
}

std::size_t log_lines_containing(std::string_view text) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

class FakeChild : public LauncherChild {
public:
    explicit FakeChild(std::expected<std::optional<core::ExitStatus>, std::string> answer) : answer_(std::move(answer)) {}
    // Gives the same answer however often it is asked, so a second poll of an exited child would
    // log a second line; the exit test relies on this.
    std::expected<std::optional<core::ExitStatus>, std::string> poll_exit() override { return answer_; }
    // Fails the test when called, which turns every test that uses this child into a check that
    // stop is not reached.
    void stop() override { ADD_FAILURE() << "only a running process is stopped"; }

private:
    std::expected<std::optional<core::ExitStatus>, std::string> answer_;
};

class SemanticLauncherTest : public ::testing::Test {
protected:
    // Replaces whatever the cell held. Failed and the old message differ from what an exit writes,
    // so a test can tell an untouched state from a rewritten one. The lock ends with this
    // function, before the code under test takes it again.
    void run_child(std::expected<std::optional<core::ExitStatus>, std::string> answer, std::uint16_t port = 18765) {
        auto state = cell_.lock_ignoring_poison();
        state->kind = SemanticStateKind::Failed;
        state->message = "旧消息";
        state->process = SemanticProcessKind::Running;
        state->child = std::make_unique<FakeChild>(std::move(answer));
        state->port = port;
    }
    SemanticLauncherCell cell_;
    SemanticHealthCheckCache cache_;
};

TEST_F(SemanticLauncherTest, WithoutAProcessTheSnapshotCopiesTheStateWithPortZero) {
    {
        auto state = cell_.lock_ignoring_poison();
        state->kind = SemanticStateKind::Stopped;
        state->message = "已停止";
        state->port = 18765;  // stale: no process
    }
    const SemanticStatusSnapshot s = law_semantic_status_snapshot(cell_, cache_);
    EXPECT_EQ(s.kind, SemanticStateKind::Stopped);
    EXPECT_EQ(s.message, "已停止");
    EXPECT_EQ(s.process, SemanticProcessKind::None);
    EXPECT_EQ(s.port, 0);

    // The message is still in the cell from the block above, so the empty result shows that the
    // kind decides whether it is handed out.
    cell_.lock_ignoring_poison()->kind = SemanticStateKind::Unavailable;
    EXPECT_EQ(law_semantic_status_snapshot(cell_, cache_).message, std::nullopt) << "unavailable carries no text";
}

TEST_F(SemanticLauncherTest, AnExitedProcessIsLoggedOnceForgottenAndClearsTheHealthCache) {
    cache_.put("127.0.0.1:18765", "ok");
    run_child(std::optional<core::ExitStatus>(exited_with(3)));
    const std::size_t before = log_lines_containing("[law-semantic-launcher] 服务进程已退出 退出码 3");
    const SemanticStatusSnapshot s = law_semantic_status_snapshot(cell_, cache_);
    EXPECT_EQ(s.kind, SemanticStateKind::Stopped);
    EXPECT_EQ(s.message, "退出码 3");
    EXPECT_EQ(s.process, SemanticProcessKind::None);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(cache_.size(), 0u);
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 服务进程已退出 退出码 3"), before + 1);
    // The child was dropped by the first snapshot, so this one has nothing to poll and the count
    // stays at one more than before.
    law_semantic_status_snapshot(cell_, cache_);
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 服务进程已退出 退出码 3"), before + 1);
}

TEST_F(SemanticLauncherTest, ARunningProcessOrAFailedQueryLeavesTheStateAsItWas) {
    cache_.put("k", "v");
    // An answer that holds an empty optional means the process is still running; it is not an
    // error.
    run_child(std::optional<core::ExitStatus>());
    SemanticStatusSnapshot s = law_semantic_status_snapshot(cell_, cache_);
    EXPECT_EQ(s.process, SemanticProcessKind::Running);
    EXPECT_EQ(s.port, 18765);
    EXPECT_EQ(s.message, "旧消息");

    const std::size_t before = log_lines_containing("[law-semantic-launcher] 查询服务进程状态失败：无效句柄");
    // The error side of the answer: the question failed, which says nothing about the process, so
    // it stays recorded as running.
    run_child(std::unexpected(std::string("无效句柄")));
    s = law_semantic_status_snapshot(cell_, cache_);
    EXPECT_EQ(s.process, SemanticProcessKind::Running);
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 查询服务进程状态失败：无效句柄"), before + 1);
    // The entry put in at the start has outlived both snapshots.
    EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(SemanticLauncherTest, ARealChildThatEndsIsNoticed) {
    core::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exit 7"};
    auto child = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Waiting first makes the exit certain before the snapshot polls. The status must therefore
    // still be available from a child that has already been waited for.
    ASSERT_TRUE(child->wait(core::CancelToken::never()));
    {
        auto state = cell_.lock_ignoring_poison();
        state->process = SemanticProcessKind::Running;
        state->child = launcher_child_of(std::move(*child));
    }
    EXPECT_EQ(law_semantic_status_snapshot(cell_, cache_).message, "退出码 7");
}

TEST_F(SemanticLauncherTest, ShutdownStopsARunningServiceProcessOnly) {
    constexpr std::string_view kLine = "[lifecycle] local semantic service stopped on shutdown";
    const std::size_t before = log_lines_containing(kLine);
    // Never started, or already ended by itself: nothing to stop, no line.
    EXPECT_FALSE(stop_semantic_service_on_shutdown(cell_));
    // Even exit code 0 counts as ended, so shutdown must answer false without calling stop.
    run_child(std::optional<core::ExitStatus>(exited_with(0)));
    EXPECT_FALSE(stop_semantic_service_on_shutdown(cell_));
    EXPECT_EQ(log_lines_containing(kLine), before);

    core::ProcessSpec spec;
    spec.program = "sleep";
    // Long enough that the process is still running when shutdown reaches it.
    spec.args = {"30"};
    auto child = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Read now, because the child is moved into the cell below.
    const pid_t pid = child->pid();
    {
        auto state = cell_.lock_ignoring_poison();
        state->process = SemanticProcessKind::Running;
        state->child = launcher_child_of(std::move(*child));
    }
    EXPECT_TRUE(stop_semantic_service_on_shutdown(cell_));
    EXPECT_EQ(log_lines_containing(kLine), before + 1);
    // Signal 0 sends nothing and only asks whether the pid exists. An ended process that was not
    // reaped would still be found, so ESRCH proves both.
    EXPECT_NE(::kill(pid, 0), 0) << "the process is gone and reaped";
    EXPECT_EQ(errno, ESRCH);
}

TEST(SemanticLauncher, ExitDescriptionsAndLogSafeTexts) {
    // -1 is a code that is present, unlike the missing code in the next case.
    EXPECT_EQ(service_exit_description(exited_with(-1)), "退出码 -1");
    EXPECT_EQ(service_exit_description(exited_with(std::nullopt, 9)), "被系统终止");
    // The blank line between the two CRLF pairs is dropped and the outer spaces are trimmed, which
    // leaves two parts and one separator.
    EXPECT_EQ(launcher_log_safe_text("端口被占用  \r\n\r\n  请换端口 \n"), "端口被占用 | 请换端口");
    EXPECT_EQ(launcher_log_safe_text(""), "");
}

TEST(SemanticLauncher, OnlyAFailedOperationIsLogged) {
    const std::size_t before = log_lines_containing("[law-semantic-launcher] 启动失败：");
    const auto ok = log_launcher_failure<int>("启动", 5);
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 启动失败："), before);
    const auto failed = log_launcher_failure<int>("启动", std::unexpected(std::string("第一行 \n\n 第二行  ")));
    // Only the logged copy is flattened; the caller gets the error with its line breaks and
    // spaces.
    EXPECT_EQ(failed.error(), "第一行 \n\n 第二行  ") << "handed back unchanged";
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 启动失败：第一行 | 第二行"), before + 1);
}

}  // namespace
}  // namespace qm::law_semantic
