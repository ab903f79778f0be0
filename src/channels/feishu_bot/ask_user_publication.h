// A phone task whose run ended on a question for the lawyer: the task
// completes with the question's state as the phone sees it, and one card
// goes to the chat in the same transaction. A single plain choice question
// becomes a card with one button per option; any other question sends the
// lawyer back to the desktop workbench.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/ask_question.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/governed_reservation.h"

namespace qm::feishu_bot {

// Whether a text may stand on a card: trimmed, not empty, at most `limit`
// characters, on one line, and unchanged by the outbound screening with the
// context's identifiers as forbidden words.
bool is_remote_card_text(std::string_view text, std::size_t limit, const std::vector<std::string>& forbidden);

// The one question the phone can answer with its buttons: a single question
// without free input or multiple choice, its text at most 160 characters,
// 1 to 8 distinct options of at most 64 characters each.
std::optional<agent_protocol::AskQuestion> is_remote_answerable_question(
    const std::vector<agent_protocol::AskQuestion>& questions, const std::vector<std::string>& forbidden);

// Until when the phone may act on a question: the earliest of its deadline,
// the scope's expiry and 30 minutes from now.
core::SystemTime ask_user_action_boundary(core::SystemTime deadline, core::SystemTime scope_expiry,
                                          core::SystemTime now);

// The running task whose completed run left `questions` open: completed
// with its waiting (or desktop) result, its card queued. Nothing is written
// on a failure.
BindingResult<RemoteTask> publish_remote_ask_user(const db::V5Database& database, const RemoteTask& task,
                                                  const std::vector<agent_protocol::AskQuestion>& questions,
                                                  const core::Clock& clock = core::system_clock_instance());

// The questions still open for the task's run epoch, if the run asked any.
BindingResult<std::optional<std::vector<agent_protocol::AskQuestion>>> load_open_remote_questions(
    const db::V5Database& database, const RemoteTask& task);

}  // namespace qm::feishu_bot
