// The due-diligence interview items: the rule for a question's text and
// the key two questions are compared by.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/connection.h"

namespace qm::diligence {

// The refusal of an interview question that is blank or too long.
struct InvalidInterviewInput {
    std::string text() const { return "问题不能为空，且不能超过 4000 个字符"; }
};

inline constexpr std::size_t kMaxInterviewTextChars = 4000;

// The text trimmed of Unicode white space; empty, or longer than 4,000
// characters, is refused.
std::expected<std::string, InvalidInterviewInput> interview_text(std::string_view text);

// What two questions are compared by: trimmed, closing 。？?！!；; removed,
// inner white space runs made one blank, lower-cased (Unicode).
std::string interview_question_key(std::string_view question);

// ---------------------------------------------------------------- material index cards

// One material's index card as the deterministic card writer gives it.
struct MaterialIndexCard {
    std::string id;  // used only when the card is new
    std::string data_space_id, case_id, document_link_id, source_view_id;
    std::int64_t source_view_revision = 0;
    std::optional<std::string> summary;
    std::string status;  // "pending", "ok" or "failed"
    std::optional<std::string> error;
    std::string created_at, updated_at;
    std::optional<std::int64_t> page_count;
    std::string model_version = "deterministic-material-index-v1";
};

// Inside the caller's write transaction: a new card (unlocked, no model
// fields), or, for the same material, view and revision, the card updated.
// A card the lawyer locked keeps its text, state and model fields; any
// other card takes the new text and loses the model fields, which were read
// from an earlier text. The page count and update time are always taken.
db::DbResult<void> upsert_diligence_material_index_card(db::Connection& txn, const MaterialIndexCard& card);

// ---------------------------------------------------------------- checklist rounds

// A request round of the checklist: its state ("draft", "sent", "received",
// "closed") and kind ("initial", "supplement", "interview") as stored.
struct DiligenceRoundView {
    std::string id;
    std::int64_t round_no = 0;
    std::string kind, state;
};

// The checklist of a case's diligence project, as far as the answer to a
// round card needs it: the round asked for, or the current (newest) one;
// none when the case has no round yet.
struct DiligenceChecklistView {
    std::string case_id;
    std::optional<DiligenceRoundView> round;
};
db::DbResult<DiligenceChecklistView> load_diligence_checklist_view(db::Connection& conn, std::string_view data_space_id,
                                                                   std::string_view case_id,
                                                                   std::optional<std::int64_t> round_no);

// What the lawyer decides for a round, by its stored code.
enum class DiligenceRoundAction { close_received = 0, supplement = 1, interview = 2, skip = 3 };
// "算收齐", "再发一轮补充清单", "转访谈", "跳过".
std::string_view diligence_round_action_label(DiligenceRoundAction action);

// A question object of the round card: its "trusted_diligence_round_resolution"
// member is an object whose "kind" is "round_resolution".
bool is_round_resolution_question(const core::Json& question);

// The decision an answer picks on the round card: the line of the answer
// (a leading "1." removed) whose text before "→" is the round question's
// text, read after the arrow; "跳过" when the lawyer asked to draft from
// what there is, when no question is the round question, or when no line
// names a decision.
DiligenceRoundAction round_decision_of_answer(const core::Json& questions, std::string_view answer);

}  // namespace qm::diligence
