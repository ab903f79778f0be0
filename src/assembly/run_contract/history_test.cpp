/*
 * Checks the stored history of a session against a database: the caps at their exact limits, the
 * order and labels of the rows, and the usage counts. The fixture writes the messages, and each
 * test uses new session ids so that rows of one case do not count towards another.
 */
#include "assembly/run_contract/history.h"

#include <gtest/gtest.h>

#include "assembly/run_contract/case_block_test_support.h"

namespace qm::run_contract {
namespace {

class SessionHistory : public testing::CaseContextFixture {};

TEST_F(SessionHistory, AConversationPastItsCapsRefusesTheTurn) {
    const std::string over_count =
        "读取会话历史失败：invalid session input: 本对话消息数已达上限（200 条），无法继续发送。请新开一个对话继续；"
        "已有内容和成果不会丢失，仍可随时查看。";
    const std::string over_bytes =
        "读取会话历史失败：invalid session input: 本对话累计内容已达上限（约 512 "
        "KB），无法继续发送。请新开一个对话继续；"
        "已有内容和成果不会丢失。长材料建议拖进工作区作为附件引用，而不是整段粘贴进对话。";
    struct Case {
        const char* name;
        int count;
        std::size_t bytes;
        std::optional<std::string> refusal;
    };
    // Both caps are inclusive: 200 messages and 524288 bytes pass, and one more of either is
    // refused. In the last case neither message is over alone, but 2 × 262145 = 524290 bytes is,
    // so the sum decides.
    const Case cases[] = {
        {"200 messages", 200, 1, std::nullopt},
        {"201 messages", 201, 1, over_count},
        {"524,288 bytes", 1, 524288, std::nullopt},
        {"524,289 bytes", 1, 524289, over_bytes},
        {"two messages of 262,145 bytes", 2, 262145, over_bytes},
    };
    for (const auto& c : cases) {
        const std::string session = core::new_uuid_v4();
        messages(session, 1, c.count, c.bytes);
        auto history = load_turn_session_history(database(), session);
        if (c.refusal) {
            ASSERT_FALSE(history) << c.name;
            EXPECT_EQ(history.error(), *c.refusal) << c.name;
        } else {
            ASSERT_TRUE(history) << c.name << ": " << history.error();
            EXPECT_EQ(history->size(), static_cast<std::size_t>(c.count)) << c.name;
        }
    }
}

TEST_F(SessionHistory, MessagesComeInEpochOrderWithTheirEpochsLabel) {
    const std::string session = core::new_uuid_v4();
    // Epoch 2 is written before epoch 1, so insertion order would give the wrong result.
    messages(session, 2, 2, 3, std::nullopt);
    messages(session, 1, 2, 1, "execution");
    // Its five messages must not show up in the four expected rows.
    messages(core::new_uuid_v4(), 1, 5, 1);  // another session
    auto history = read_session_history(database(), session);
    ASSERT_TRUE(history) << history.error();
    const std::vector<SessionHistoryEntry> expected = {
        {"user", "x", "execution"},
        {"assistant", "x", "execution"},
        {"user", "xxx", std::nullopt},
        {"assistant", "xxx", std::nullopt},
    };
    EXPECT_EQ(*history, expected);
}

TEST_F(SessionHistory, UsageCountsMessagesAndUtf8Bytes) {
    const std::string session = core::new_uuid_v4();
    message(session, 1, 1, "user", "a");
    message(session, 1, 2, "assistant", "字");
    message(session, 1, 3, "user", "");
    auto usage = load_conversation_usage(database(), session);
    ASSERT_TRUE(usage) << usage.error();
    // Bytes come first, then messages: 1 + 3 + 0 = 4 bytes in 3 messages. The empty message still
    // counts as one.
    EXPECT_EQ(*usage, (ConversationUsage{4, 3}));
    // A session without messages gives zeros, not an error.
    EXPECT_EQ(load_conversation_usage(database(), core::new_uuid_v4()).value(), (ConversationUsage{0, 0}));
}

}  // namespace
}  // namespace qm::run_contract
