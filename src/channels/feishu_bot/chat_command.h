// What a chat message on the phone asks of the desktop when it is not one of
// the bot's fixed commands: a keyword form ("查询进度 rbr_…", "新建文稿 rbr_… |
// 标题", …) or, in a chat tied to a workbench conversation, a free question
// for the agent. Pure text rules; the references are checked only for their
// form here and resolved when the task is admitted.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "channels/feishu_bot/remote_task_command.h"

namespace qm::feishu_bot {

struct ChatCommand {
    RemoteTaskKind kind = RemoteTaskKind::SendMessage;
    std::string reference;  // empty for send_message
    std::string text;       // message, skill name, title or content; empty otherwise
    friend bool operator==(const ChatCommand&, const ChatCommand&) = default;
};

// The text is trimmed first. Without a tied chat only "新建对话 <ref>" is
// accepted. Answers and approvals never come as text. Failure: the input is
// not a command the phone may send (the reason is for logs only).
std::expected<ChatCommand, std::string> parse_chat_command(std::string_view text, bool chat_mapped);

}  // namespace qm::feishu_bot
