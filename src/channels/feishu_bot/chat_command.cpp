/*
 * Turns the text of a chat message into a ChatCommand or a reason for refusing it. The trimmed
 * text is held against a table of keyword forms; the form that matches decides whether the rest is
 * a reference alone or "reference | payload", and which limits the payload has. Text that matches
 * no form becomes a free question for the agent, unless the chat is not mapped or the text starts
 * with a slash or a reserved word.
 */
#include "channels/feishu_bot/chat_command.h"

#include <array>

#include "foundation/core/utf8.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

namespace {

using K = RemoteTaskKind;
using Fail = std::unexpected<std::string>;

struct Form {
    std::string_view word;
    K kind;
    std::size_t payload_bytes;  // 0: the argument is a reference only
    bool char_limit;            // payload also at most 4,096 characters
};

constexpr std::array<Form, 12> kForms{{
    {"新建对话", K::CreateConversation, 0, false},
    {"继续对话", K::ContinueConversation, 16384, true},
    {"运行技能", K::RunGovernedSkill, 128, false},
    {"新建文稿", K::CreateDocument, 256, false},
    {"保存新版本", K::SaveDocumentVersion, 262144, false},
    {"查看文稿版本", K::ViewDocumentVersion, 0, false},
    {"查看最终结果", K::ViewFinalResult, 0, false},
    {"查询进度", K::QueryRunProgress, 0, false},
    {"暂停运行", K::PauseRun, 0, false},
    {"恢复运行", K::ResumeRun, 0, false},
    {"补充指令", K::SteerRun, 16384, true},
    {"取消运行", K::CancelRun, 0, false},
}};

// Words no free question may start with, even without the space.
constexpr std::array<std::string_view, 14> kReservedWords{
    "新建对话", "继续对话", "运行技能", "新建文稿", "保存新版本", "查看文稿版本", "查看最终结果",
    "查询进度", "回答提问", "批准操作", "暂停运行", "恢复运行", "补充指令", "取消运行"};

constexpr std::string_view kCancelConfirm = " 确认";

std::expected<std::string, std::string> read_reference(std::string_view text) {
    const auto ref = core::trim_unicode_whitespace(text);
    if (!is_remote_opaque_reference(ref)) return Fail("not a reference");
    return std::string(ref);
}

}  // namespace

std::expected<ChatCommand, std::string> parse_chat_command(std::string_view input, bool chat_mapped) {
    const auto text = core::trim_unicode_whitespace(input);
    // 262,656 bytes are the largest payload, 262,144, plus 512 for the keyword, the reference and
    // the bar.
    if (text.empty() || text.size() > 262656) return Fail("empty or too long");

    for (const Form& form : kForms) {
        // The space is part of the form: "查询进度rbr_r" and a bare "查询进度" match nothing here and fall
        // through to the reserved words below.
        if (!text.starts_with(form.word) || text.substr(form.word.size()).substr(0, 1) != " ") continue;
        if (!chat_mapped && form.kind != K::CreateConversation) return Fail("the chat is not tied to a conversation");
        std::string_view argument = text.substr(form.word.size() + 1);
        ChatCommand command{form.kind, {}, {}};
        if (form.kind == K::CancelRun) {
            // 20 bytes are the keyword's 12, one space and the 7 of " 确认".
            if (text.size() < 20 || !argument.ends_with(kCancelConfirm)) return Fail("cancel needs 确认");
            argument.remove_suffix(kCancelConfirm.size());
        }
        if (form.payload_bytes == 0) {
            auto ref = read_reference(argument);
            if (!ref) return Fail(ref.error());
            command.reference = std::move(*ref);
            return command;
        }
        // The first bar splits, so later ones stay in the payload: "rbr_d | a|b" gives "a|b".
        const auto bar = argument.find('|');
        if (bar == std::string_view::npos) return Fail("missing |");
        auto ref = read_reference(argument.substr(0, bar));
        if (!ref) return Fail(ref.error());
        const auto payload = core::trim_unicode_whitespace(argument.substr(bar + 1));
        if (payload.empty() || payload.size() > form.payload_bytes) return Fail("payload length");
        // 16,384 bytes are 4,096 characters of four bytes, so on valid UTF-8 this is the tighter
        // limit: 4,097 "中" take 12,291 bytes and are stopped here.
        if (form.char_limit && core::count_scalars(payload) > 4096) return Fail("payload characters");
        if (form.kind == K::RunGovernedSkill && !is_remote_skill_name(payload)) return Fail("skill name");
        command.reference = std::move(*ref);
        command.text = std::string(payload);
        return command;
    }

    if (!chat_mapped) return Fail("the chat is not tied to a conversation");
    if (text.starts_with("/")) return Fail("slash command");
    // The list also holds 回答提问 and 批准操作, which have no form, so an answer or approval typed as
    // text stops here instead of becoming a question.
    for (std::string_view word : kReservedWords)
        if (text.starts_with(word)) return Fail("malformed keyword form");
    if (text.size() > 16384 || core::count_scalars(text) > 4096) return Fail("question too long");
    return ChatCommand{K::SendMessage, {}, std::string(text)};
}

}  // namespace qm::feishu_bot
