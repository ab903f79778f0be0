// The lawyer's confirmations asked by a diligence project's own agent
// session: a proposal tool's receipt that waits for the lawyer becomes a
// pending question of the project; the project page lists and answers it,
// the answer is carried out by the same confirmation code as a workbench
// answer and then goes to the session as its next message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
}
namespace qm::live_session {
class WorkbenchEventSink;
}
namespace qm::commands {
class CommandTable;
}

namespace qm::diligence_agent {

// Keeps the questions of a `pending_confirmation` receipt of one of the
// three proposal tools as the project's pending question; an earlier
// pending question of the same tool in the session is superseded. Other
// answers keep nothing. The error is the database's text.
std::expected<std::optional<std::string>, std::string> record_session_question(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id,
    std::string_view session_id, std::string_view tool_call_id, std::string_view tool, std::string_view receipt);

struct SessionQuestion {
    std::string request_id, session_id, tool_name, created_at;
    core::Json questions;
};
// The project's pending questions, oldest first.
std::expected<std::vector<SessionQuestion>, std::string> list_session_questions(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view case_id);

struct AnsweredSessionQuestion {
    std::string session_id, forwarded;
};
// Takes the lawyer's answer ("{question} → {option}" lines) to a pending
// question once, carries out what it confirms and gives back what the
// session is to be told. A question answered or superseded already:
// "这个确认已回答或已失效，请刷新后再看。".
std::expected<AnsweredSessionQuestion, std::string> answer_session_question(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id,
    std::string_view request_id, std::string_view answer_text, live_session::WorkbenchEventSink* events);

// `list_diligence_agent_questions_v5` ({projectId}) and
// `answer_diligence_agent_question_v5` ({projectId, requestId, answer}),
// the latter sending the forwarded answer to the session as its next turn.
void register_session_question_commands(commands::CommandTable& table);

}  // namespace qm::diligence_agent
