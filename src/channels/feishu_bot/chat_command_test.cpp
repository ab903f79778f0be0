/*
 * Checks parse_chat_command through a table of messages with the command expected from each, or
 * none where the message must be refused, and then the narrower rule for a chat that is not
 * mapped. The limits are tested just past their edge, and for free questions also exactly on it.
 */
#include "channels/feishu_bot/chat_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::feishu_bot {
namespace {

using K = RemoteTaskKind;

// std::string(n, c) repeats a single byte; a character such as "中" has three, so it is appended as
// a whole.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ChatCommands, FormsOfAMappedChat) {
    const struct {
        std::string text;
        // nullopt stands for a refusal; the reason text is not compared.
        std::optional<ChatCommand> parsed;
    } cases[] = {
        {"  新建对话 rbr_ws1 ", ChatCommand{K::CreateConversation, "rbr_ws1", {}}},
        {"继续对话 rbr_c |  再查一下 ", ChatCommand{K::ContinueConversation, "rbr_c", "再查一下"}},
        {"运行技能 rbr_c|draft-1_x", ChatCommand{K::RunGovernedSkill, "rbr_c", "draft-1_x"}},
        {"运行技能 rbr_c|draft/x", std::nullopt},
        {"新建文稿 rbr_w | 起诉状", ChatCommand{K::CreateDocument, "rbr_w", "起诉状"}},
        {"新建文稿 rbr_w | " + std::string(257, 't'), std::nullopt},
        {"保存新版本 rbr_d | 正文", ChatCommand{K::SaveDocumentVersion, "rbr_d", "正文"}},
        {"查看文稿版本 rbr_v", ChatCommand{K::ViewDocumentVersion, "rbr_v", {}}},
        {"查看最终结果 rbr_r", ChatCommand{K::ViewFinalResult, "rbr_r", {}}},
        {"查询进度 rbr_r", ChatCommand{K::QueryRunProgress, "rbr_r", {}}},
        {"暂停运行 rbr_r", ChatCommand{K::PauseRun, "rbr_r", {}}},
        {"恢复运行 rbr_r", ChatCommand{K::ResumeRun, "rbr_r", {}}},
        {"补充指令 rbr_r | 先看证据", ChatCommand{K::SteerRun, "rbr_r", "先看证据"}},
        {"补充指令 rbr_r | " + repeat("中", 4097), std::nullopt},
        {"补充指令 rbr_r 先看证据", std::nullopt},
        {"取消运行 rbr_r 确认", ChatCommand{K::CancelRun, "rbr_r", {}}},
        {"取消运行 rbr_r", std::nullopt},
        {"查询进度 rbr-r", std::nullopt},
        {"查询进度rbr_r", std::nullopt},
        {"回答提问 rbr_q | 是", std::nullopt},
        {"批准操作 rbr_r", std::nullopt},
        {"/help", std::nullopt},
        {"   ", std::nullopt},
        {"帮我看看这个案子的证据", ChatCommand{K::SendMessage, {}, "帮我看看这个案子的证据"}},
        {repeat("问", 4096), ChatCommand{K::SendMessage, {}, repeat("问", 4096)}},
        {repeat("问", 4097), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_chat_command(c.text, true);
        // ASSERT ends the test on a mismatch, so the dereference of c.parsed below is reached with
        // both sides filled. The message is cut to 60 bytes because some inputs run to over
        // 12,000.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.text.substr(0, 60);
        if (parsed) EXPECT_EQ(*parsed, *c.parsed) << c.text.substr(0, 60);
    }
}

TEST(ChatCommands, AnUntiedChatMayOnlyOpenAConversation) {
    EXPECT_TRUE(parse_chat_command("新建对话 rbr_ws1", false));
    // The free question is refused after the table of forms, the two keyword forms inside it.
    for (const char* text : {"帮我看看", "查询进度 rbr_r", "继续对话 rbr_c | 再查一下"})
        EXPECT_FALSE(parse_chat_command(text, false)) << text;
}

}  // namespace
}  // namespace qm::feishu_bot
