// The due-diligence interview items: the rule for a question's text and
// the key two questions are compared by.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------- spreadsheet digests

// The name ends (in any case) with .xls, .xlsx, .csv or .tsv.
bool is_tabular_file_name(std::string_view name);
// A row of more than 260 characters cut to 248 and "…(已截断)".
std::string compact_sample_line(std::string_view line);
// For a spreadsheet's name, the Markdown digest of its extracted text: the
// size, the likely field names, the first 24 and last 12 non-blank rows and
// up to 36 rows with business keywords, cut in the middle to `budget`
// characters (at least 800). None for any other name.
std::optional<std::string> build_tabular_digest(std::string_view file_name, std::string_view text,
                                                std::size_t budget);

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

// ---------------------------------------------------------------- checklist templates

enum class ChecklistPriority { required, recommended, optional };

struct EmbeddedItem {
    std::string key, title, requirement;
    std::optional<ChecklistPriority> priority;
    std::optional<std::string> note;
};
struct EmbeddedGroup {
    std::string key, title;
    std::vector<EmbeddedItem> items;
};
struct EmbeddedTemplate {
    std::string template_key;
    std::int64_t template_version = 0;
    std::string title;
    std::optional<std::string> note;
    bool priorities_curated = false;
    std::vector<EmbeddedGroup> groups;
};

enum class DiligenceChecklistError {
    invalid_input,
    not_found,
    stale_revision,
    state_conflict,
    invalid_template,
    persistence_failed
};
std::string_view diligence_checklist_error_code(DiligenceChecklistError e);
// "尽调清单模板无效" and the like.
std::string_view diligence_checklist_error_text(DiligenceChecklistError e);

// CR LF pairs become LF; nothing else changes.
std::string normalize_template_text(std::string_view text);
// The template of a body, or none when the body is not a valid template.
std::optional<EmbeddedTemplate> parse_embedded_template(std::string_view text);
// The newest built-in version, parsed.
std::optional<EmbeddedTemplate> latest_embedded_template();
// The built-in texts, oldest version first.
const std::vector<std::string>& embedded_checklist_template_texts();

// Registers every built-in version on the caller's connection (normally its
// write transaction): new versions are inserted, a stored body that differs
// from the built-in text is replaced (logged unless only its line ends
// differ). Answers the newest version.
std::expected<EmbeddedTemplate, DiligenceChecklistError> seed_checklist_templates(db::Connection& conn);

// Inside the caller's write transaction: a project without checklist gets
// round 1 and one item (and its round item) per item of the newest template;
// a complete checklist is left as it is; a partial one is a state conflict.
std::expected<void, DiligenceChecklistError> ensure_first_diligence_round(db::Connection& txn,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_id);

}  // namespace qm::diligence
