/*
 * Runs two commands through a real command table, with only the managed state each test needs.
 * Neither test provides a setup or a database, which shows how far a command gets without them.
 */
#include "app/feedback/commands.h"

#include <gtest/gtest.h>

#include "foundation/core/worker_pool.h"

namespace qm::feedback {
namespace {

using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;
using commands::call_command;

TEST(FeedbackMailCommand, OpensTheMailtoLinkAndNamesTheFile) {
    // Declared before the table, which holds pointers to both the queue and the pool, so that they
    // outlive it.
    SyncCommandQueue queue{"qm-test-ipc"};
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 1}};
    CommandTable table{&queue, &pool};
    register_feedback_commands(table);
    ManagedState state;
    std::vector<std::string> opened;
    bool refuse = false;
    // Captures by reference, so flipping `refuse` later turns the same registered opener from
    // accepting to refusing.
    state.manage(std::make_shared<FeedbackUrlOpener>(FeedbackUrlOpener{[&](std::string_view url) -> std::expected<void, std::string> {
        if (refuse) return std::unexpected(std::string("no handler for mailto"));
        opened.emplace_back(url);
        return {};
    }}));
    auto payload = CommandPayload::from_json_text(R"({"mdPath":"/nowhere/报告.md","to":"a+b@x.cn","subject":"卷宗台 反馈"})");
    ASSERT_TRUE(payload);
    auto answer = call_command(table, state, CommandRequest{"send_feedback_email", *payload, {}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    EXPECT_EQ(*answer.json(), core::Json::array({"mailto", "已打开默认邮件客户端。当前系统不支持自动添加附件,请手动把这个 MD 添加到邮件:/nowhere/报告.md"}));
    ASSERT_EQ(opened.size(), 1u);
    // The plus becomes %2B while the @ stays, and the blank becomes %20 rather than a plus. Each
    // Chinese character gives three escaped UTF-8 bytes: 卷 is %E5%8D%B7.
    EXPECT_EQ(opened[0], "mailto:a%2Bb@x.cn?subject=%E5%8D%B7%E5%AE%97%E5%8F%B0%20%E5%8F%8D%E9%A6%88");
    refuse = true;
    answer = call_command(table, state, CommandRequest{"send_feedback_email", *payload, {}});
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.body().find("打开默认邮件客户端失败: no handler for mailto"), std::string::npos) << answer.body();
}

TEST(FeedbackUploadCommand, ABundleWithoutItsRequiredMembersIsRefusedByName) {
    SyncCommandQueue queue{"qm-test-ipc"};
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 1}};
    CommandTable table{&queue, &pool};
    register_feedback_commands(table);
    // Left empty on purpose: the expected error is about `info`, so arguments must be decoded
    // before readiness is checked.
    ManagedState state;
    auto payload = CommandPayload::from_json_text(R"({"info":{"installation_id":"x"},"description":"d"})");
    ASSERT_TRUE(payload);
    const auto answer = call_command(table, state, CommandRequest{"upload_feedback_report", *payload, {}});
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.body().find("invalid args `info` for command `upload_feedback_report`"), std::string::npos) << answer.body();
}

}  // namespace
}  // namespace qm::feedback
