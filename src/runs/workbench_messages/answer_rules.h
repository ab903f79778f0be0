// The rules the answer to an agent's question is built with: the
// restatement of the answered questions, the
// note a diligence round decision carries, and the readers of the legal
// evaluation angle the lawyer chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "case/diligence/diligence.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::workbench_messages {

// One answered question as a line: line breaks made spaces, trimmed, cut
// to 300 characters ("（已截断）" after a cut), with its non-blank options
// joined by " / " in "（选项：…）"; none for a blank question.
std::optional<std::string> answered_question_line(std::string_view question, const std::vector<std::string>& options);

// The questions of an answered request restated for the answering turn;
// none (with a log line) when they cannot be read or there are none.
std::optional<std::string> answered_questions_summary(std::string_view questions_json);

// The note a round decision needs when the checklist page cannot carry it
// out for a round in this state and of this kind; none when it can.
std::optional<std::string> diligence_round_action_note(std::string_view state, std::string_view kind,
                                                       diligence::DiligenceRoundAction action);
// The line sent in place of the lawyer's answer: the round question, the
// decision and the note.
std::string diligence_round_note_line(diligence::DiligenceRoundAction action, std::string_view note);

// Whether some question of a request carries a member whose name begins
// with "trusted_diligence_" (a diligence confirmation).
bool carries_trusted_diligence_marker(std::string_view questions_json);
// Whether the questions of a request hold a legal evaluation angle question.
bool carries_eval_angle_question(std::string_view questions_json);
// The lawyer's reply to the newest answered evaluation angle question of the
// session that has a non-blank reply, trimmed; none when there is none or
// the rows cannot be read.
std::optional<std::string> load_eval_angle_answer(const db::V5Database& database, std::string_view data_space_id,
                                                  std::string_view session_id);
// The questions of the session's newest open request, when they hold an
// evaluation angle question.
std::optional<std::string> load_open_eval_angle_questions(const db::V5Database& database, std::string_view data_space_id,
                                                          std::string_view session_id);

}  // namespace qm::workbench_messages
