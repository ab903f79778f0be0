// The due-diligence interview items: the rule for a question's text and
// the key two questions are compared by.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "case/diligence/playbook.h"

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

// What the lawyer decides for a round, by its stored code.
enum class DiligenceRoundAction { close_received = 0, supplement = 1, interview = 2, skip = 3 };
// "算收齐", "再发一轮补充清单", "转访谈", "跳过".
std::string_view diligence_round_action_label(DiligenceRoundAction action);

// A question object of the round card: its "trusted_diligence_round_resolution"
// member is an object whose "kind" is "round_resolution".
bool is_trusted_round_resolution_question(const core::Json& question);

// The decision an answer picks on the round card: the line of the answer
// (a leading "1." removed) whose text before "→" is the round question's
// text, read after the arrow; "跳过" when the lawyer asked to draft from
// what there is, when no question is the round question, or when no line
// names a decision.
DiligenceRoundAction parse_round_resolution_choice(const core::Json& questions, std::string_view answer);

// The text after "→" (trimmed) of the first line of an answer whose text
// before the arrow, with a leading "1." removed, is the question as asked.
std::optional<std::string_view> answer_after_question(std::string_view answer, std::string_view asked);
// The lawyer's fixed reply that the information is enough and no more
// questions are wanted.
bool is_draft_from_what_there_is(std::string_view answer);

// The "不推进" round question: "本轮材料怎么处理？" with the three decisions and
// "跳过", marked as the round card.
core::Json round_resolution_question_json();

// ---------------------------------------------------------------- profile confirmation

// The case-opening questionnaire the agent proposes from what it read in the
// materials: always four questions (target, deal, base date, focus), each
// with the prefilled options and "跳过". The result record, or the message
// of an argument that breaks its limits.
std::expected<core::Json, std::string> build_profile_proposal(const core::Json& args);
// Some question carries the profile marker with one of the four fields.
bool has_trusted_profile_confirmation(const core::Json& questions);
// The confirmed values of an answered questionnaire; none when skipped,
// blank or not answered. Each value is cut to what the profile holds.
struct ProfileConfirmationValues {
    std::optional<std::string> target_name, deal_type, base_date, review_focus;
    bool empty() const { return !target_name && !deal_type && !base_date && !review_focus; }
};
ProfileConfirmationValues parse_profile_confirmation_answer(const core::Json& questions, std::string_view answer);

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

// ---------------------------------------------------------------- checklist view

// The status of a checklist row, in this order.
enum class ManualChecklistStatus { pending, provided, missing, not_applicable };
std::string_view manual_checklist_status_text(ManualChecklistStatus s);
std::optional<ManualChecklistStatus> parse_manual_checklist_status(std::string_view text);
// The row status of a stored (request_status, resolution) pair; none for a
// pair no write of the checklist makes.
std::optional<ManualChecklistStatus> checklist_row_status(std::string_view request_status,
                                                          std::string_view resolution);

std::string_view checklist_priority_text(ChecklistPriority p);
// None for NULL and for any text other than the three priorities.
std::optional<ChecklistPriority> parse_checklist_priority(std::optional<std::string_view> text);

struct DiligenceRoundRecord {
    std::string id;
    std::int64_t round_no = 0;
    std::string kind, state;  // "initial"/"supplement"/"interview"; "draft"/"sent"/"received"/"closed"
    std::int64_t revision = 0;
};

struct DiligenceChecklistMatch {
    std::string match_id, source_view_id, document_link_id;
    std::optional<std::string> evidence_anchor;
    std::optional<double> confidence;
    std::optional<std::string> reason;
    std::string disposition;  // "candidate", "confirmed" or "rejected"
    std::int64_t revision = 0;
};

// An open row stays missing until one of its matches is confirmed.
bool row_is_missing(std::string_view resolution, const std::vector<DiligenceChecklistMatch>& matches);

struct DiligenceChecklistRow {
    std::string checklist_item_id, round_item_id, title, requirement, requested_text;
    ManualChecklistStatus status = ManualChecklistStatus::pending;
    std::string request_status, resolution;
    std::optional<std::string> note, response_text;
    bool is_missing = true;
    std::int64_t revision = 0, item_revision = 0;
    ChecklistPriority effective_priority = ChecklistPriority::recommended;
    bool priority_overridden = false;
    std::optional<std::string> template_note;
    std::vector<DiligenceChecklistMatch> matches;
};

struct DiligenceChecklistGroup {
    std::string key, title;
    std::vector<DiligenceChecklistRow> items;
};

struct DiligenceInterviewItem {
    std::string id, round_id, question, status;
    std::optional<std::string> answer, owner;
    std::vector<std::string> origin_round_item_ids;  // ascending
    std::int64_t revision = 0;
};

struct MissingCounts {
    std::int64_t required = 0, recommended = 0, optional = 0;
};

struct DiligenceChecklistView {
    DiligenceRoundRecord round;
    std::vector<DiligenceChecklistGroup> groups;
    std::vector<DiligenceInterviewItem> interviews;
    bool priorities_curated = false;
    MissingCounts missing_counts;
    std::vector<DiligenceRoundRecord> round_catalog;  // by round number
};

// The round with this id, or the project's newest round; none when there
// is no such round.
db::DbResult<std::optional<DiligenceRoundRecord>> select_diligence_round(db::Connection& conn,
                                                                         std::string_view data_space_id,
                                                                         std::string_view case_id,
                                                                         std::optional<std::string_view> round_id);

// One round of a project's checklist (the newest when no round id is
// given). Makes sure first that the project has its first round.
std::expected<DiligenceChecklistView, DiligenceChecklistError> load_diligence_checklist_view(
    db::Pool& pool, std::string_view data_space_id, std::string_view project_id,
    std::optional<std::string_view> round_id);
// The project's newest round as it stands, for readers that only report on
// it: writes nothing (a project without a round is not_found) and answers a
// round whose items are all archived with no groups.
std::expected<DiligenceChecklistView, DiligenceChecklistError> read_diligence_checklist_view(
    db::Pool& pool, std::string_view data_space_id, std::string_view project_id);
std::expected<DiligenceChecklistView, DiligenceChecklistError> load_latest_diligence_checklist_view(
    db::Pool& pool, std::string_view data_space_id, std::string_view project_id);

// The live interview items of a round, by position, with the round items
// they came from.
std::expected<std::vector<DiligenceInterviewItem>, DiligenceChecklistError> load_round_interview_items(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view round_id);

core::Json round_record_json(const DiligenceRoundRecord& r);
core::Json checklist_match_json(const DiligenceChecklistMatch& m);
core::Json checklist_row_json(const DiligenceChecklistRow& r);
core::Json interview_item_json(const DiligenceInterviewItem& i);
core::Json checklist_view_json(const DiligenceChecklistView& v);

// Exactly one execution principal with this id in the data space, read in
// the caller's transaction.
std::expected<void, DiligenceChecklistError> verify_execution_principal(db::Connection& txn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view principal_id);

// ---------------------------------------------------------------- checklist edits

struct UpdateDiligenceRoundItemInput {
    std::string project_id, round_item_id;
    ManualChecklistStatus status = ManualChecklistStatus::pending;
    std::optional<std::string> note, response_text;
    std::int64_t expected_revision = 0;
};
// The lawyer's judgement on one round item, under its revision; answers the
// row as the newest round shows it.
std::expected<DiligenceChecklistRow, DiligenceChecklistError> update_diligence_round_item(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    const UpdateDiligenceRoundItemInput& input);

struct SetDiligenceChecklistItemPriorityInput {
    std::string project_id, checklist_item_id;
    std::optional<ChecklistPriority> priority;  // none clears the project's choice
    std::int64_t expected_revision = 0;
};
std::expected<DiligenceChecklistRow, DiligenceChecklistError> set_diligence_checklist_item_priority(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    const SetDiligenceChecklistItemPriorityInput& input);

// Gives every template item of the project without a priority the one the
// newest stored template names ("recommended" where it names none);
// answers how many items it filled.
std::expected<std::int64_t, DiligenceChecklistError> apply_diligence_template_priorities(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id, std::string_view project_id);

// ---------------------------------------------------------------- match review and team events

// One event of a project's team log.
struct TeamEvent {
    std::string event_kind, object_kind, object_key, summary, local_case_id;
    std::optional<std::string> source_fingerprint;
};
// Records the event for the team project linked to the case, through the
// team event log the program installs at start-up (none installed: the
// event is dropped). Best effort: a failure is logged, never the caller's,
// whose own change is already committed.
void append_team_event(db::Pool& pool, const TeamEvent& event);
// The log's writer: nothing, or the error text.
using TeamEventWriter = std::function<std::optional<std::string>(db::Pool&, const TeamEvent&)>;
void install_team_event_writer(TeamEventWriter writer);
// Settled on this computer: one of the item's matches was confirmed or
// rejected, or no open snapshot of it waits in a round as draft or
// requested.
std::expected<bool, std::string> is_checklist_item_settled(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view case_id,
                                                           std::string_view checklist_item_id);
// The team's key of a workbench document: its kind ("document" when
// blank), ':' and its title cut to 80 characters.
std::string workbench_document_artifact_key(std::optional<std::string_view> kind, std::string_view title);
// The event of a committed save of one of the case's workbench documents:
// keyed by the document's kind ("document" when blank) and title.
TeamEvent saved_document_team_event(std::string_view case_id, std::optional<std::string_view> kind,
                                    std::string_view title);
// The event of the lawyer's correction of a material's index card: keyed by
// the content fingerprint, and naming the file (the last part of its
// relative path) when there is one.
TeamEvent index_card_corrected_team_event(std::string_view case_id, std::string_view source_sha256,
                                          std::optional<std::string_view> relative_path);
// The words of the text joined by single spaces, cut to `max_chars`
// characters without a mark.
std::string collapse_whitespace_truncate(std::string_view text, std::size_t max_chars);
// The first 16 lower-case hex digits of the SHA-256 of the trimmed text.
std::string short_text_digest(std::string_view text);
// "group.item" for a template item; "custom:" and 16 hex digits of the
// trimmed title's SHA-256 otherwise.
std::string diligence_item_identity_key(std::optional<std::string_view> source, std::optional<std::string_view> group_key,
                                        std::optional<std::string_view> template_item_key, std::string_view title);

struct ReviewDiligenceMatchInput {
    std::string project_id, match_id;
    bool confirm = false;  // "confirmed", else "rejected"
    std::int64_t expected_revision = 0;
};
// The event a review announces, for the item's identity and title.
TeamEvent match_review_team_event(const ReviewDiligenceMatchInput& input, std::optional<std::string_view> source,
                                  std::optional<std::string_view> group_key,
                                  std::optional<std::string_view> template_item_key, std::string_view title,
                                  std::optional<std::string_view> source_sha256);
// Moves one candidate to confirmed or rejected under its revision; a
// reviewed match is final.
std::expected<DiligenceChecklistMatch, DiligenceChecklistError> review_diligence_match(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    const ReviewDiligenceMatchInput& input);

// ---------------------------------------------------------------- round transitions

enum class DiligenceRoundTransition { sent, received, closed };
std::optional<DiligenceRoundTransition> parse_diligence_round_transition(std::string_view text);

struct DiligenceRoundTransitionResult {
    std::string round_id;
    std::int64_t round_no = 0;
    std::string kind, state;
    std::int64_t revision = 0;
};
core::Json round_transition_result_json(const DiligenceRoundTransitionResult& r);
// The event a transition announces: sending and closing have one,
// receiving none.
std::optional<TeamEvent> round_transition_team_event(std::string_view case_id, std::int64_t round_no,
                                                     DiligenceRoundTransition t);
// One step forward (draft → sent → received → closed), compare-and-set on
// the round's state and revision.
std::expected<DiligenceRoundTransitionResult, DiligenceChecklistError> transition_diligence_round(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id, std::string_view case_id,
    std::string_view round_id, std::int64_t expected_revision, DiligenceRoundTransition transition);

// ---------------------------------------------------------------- supplement rounds

struct CustomDiligenceChecklistItemInput {
    std::string group_name, title, requested_text;
    bool operator==(const CustomDiligenceChecklistItemInput&) const = default;
};
struct CreateDiligenceSupplementRoundInput {
    std::string project_id, source_round_id;
    std::int64_t expected_source_revision = 0;
    std::vector<CustomDiligenceChecklistItemInput> custom_items;  // at most 100
};

// A material file that could not be read, as a follow-up request names it.
struct UnreadableMaterial {
    std::string display_name, reason_phrase;
};
inline constexpr std::size_t kMaxUnreadableEntries = 800;

// The file name of a relative path (the part after its last "/", trimmed,
// cut to 180 characters); none for an empty name, "." and "..".
std::optional<std::string> unreadable_file_display_name(std::string_view relative_path);
// "设了打开密码", "文件损坏", "被加密软件加密" or "多次识别失败", by the
// reason code (a lawyer's "excluded:user:" prefix removed) and the message.
std::string unreadable_reason_phrase(std::string_view reason_code, std::string_view message);
// "请重新提供「name」。原因：phrase。"
std::string unreadable_request_sentence(const UnreadableMaterial& material);
// The project's unreadable files (materials that gave no text, and the
// failed or lawyer-excluded sources of its latest index job), by path, one
// per path, at most 800.
std::expected<std::vector<UnreadableMaterial>, DiligenceChecklistError> collect_unreadable_materials(
    db::Connection& txn, std::string_view data_space_id, std::string_view project_id);

// A new draft round after a received or closed latest round: its open,
// unconfirmed requests carried, the custom items and one follow-up per
// unreadable file. Asking again with the same custom items answers the same
// round without writing. Answers the view of the project's latest round.
std::expected<DiligenceChecklistView, DiligenceChecklistError> create_diligence_supplement_round(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    CreateDiligenceSupplementRoundInput input);

// ---------------------------------------------------------------- interview items

struct CreateDiligenceInterviewItemInput {
    std::string project_id, round_id, question;
    std::optional<std::string> owner;
};
struct UpdateDiligenceInterviewItemInput {
    std::string project_id, interview_item_id, question, status;
    std::optional<std::string> answer, owner;
    std::int64_t expected_revision = 0;
};
struct DeleteDiligenceInterviewItemInput {
    std::string project_id, interview_item_id;
    std::int64_t expected_revision = 0;
};
// A new draft question of a supplement round of a live project; a question
// the round holds already (live or deleted) is a state conflict.
std::expected<DiligenceInterviewItem, DiligenceChecklistError> create_diligence_interview_item(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    const CreateDiligenceInterviewItemInput& input);
std::expected<DiligenceInterviewItem, DiligenceChecklistError> update_diligence_interview_item(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    const UpdateDiligenceInterviewItemInput& input);
// Leaves a tombstone that keeps its question reserved in the round.
std::expected<void, DiligenceChecklistError> delete_diligence_interview_item(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
    const DeleteDiligenceInterviewItemInput& input);

// The reply means none or not applicable: 无 or 不适用, closing marks and
// all white space aside. An absent reply is not negative.
bool is_negative_response(const std::optional<std::string>& response_text);
// Every request of a received or closed supplement round asking 是否 or
// 请说明, unless its reply is negative, becomes an interview question of the
// round (or an origin of the question it already holds). Answers the
// round's live items.
std::expected<std::vector<DiligenceInterviewItem>, DiligenceChecklistError> generate_interview_outline(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id, std::string case_id,
    std::string round_id, std::int64_t expected_round_revision);

// ---------------------------------------------------------------- work plan activity

// One thing that happened in the project, as a plan stage shows it.
struct DiligencePlanActivityEntry {
    std::string activity_type, occurred_at, title;
    std::optional<std::string> node_key;
};
struct DiligencePlanActivityView {
    std::string activity_type, occurred_at, title;
    bool is_new_this_week = false;
};
struct DiligencePlanActivitySummary {
    std::int64_t total = 0;
    std::vector<DiligencePlanActivityView> recent;  // the 20 newest, newest first
};
struct GroupedPlanActivity {
    std::map<std::string, DiligencePlanActivitySummary> by_node;
    DiligencePlanActivitySummary unassigned;
};
struct PlanActivityReadFailure {
    std::string label, error;
};

// The calendar date of an instant at UTC+08:00, the plan's time.
std::chrono::sys_days plan_date_of(core::SystemTime t);
// The Monday of the date's week (weeks run Monday to Sunday).
std::chrono::sys_days week_start_monday(std::chrono::sys_days date);
// The time parses, falls on or after this week's Monday at UTC+08:00, and
// is not after now.
bool is_new_this_week(std::string_view occurred_at, core::SystemTime now);
std::optional<std::string_view> plan_node_key_for_activity(std::string_view activity_type);
// A team event's node: a plan node's key, a plan item's key up to its
// first ":", or the node of the activity type for any other kind.
std::optional<std::string> plan_node_key_for_team_activity(std::string_view activity_type, std::string_view kind,
                                                           std::string_view reference);
// The words joined by single spaces, more than 40 characters cut to 40 and
// "…"; the fallback when nothing is left.
std::string compact_activity_text(std::optional<std::string_view> text, std::string_view fallback);
DiligencePlanActivitySummary summarize_plan_activity(std::vector<DiligencePlanActivityEntry> entries,
                                                     core::SystemTime now);
GroupedPlanActivity group_plan_activity(const std::vector<DiligencePlanActivityEntry>& entries, core::SystemTime now);
core::Json plan_activity_summary_json(const DiligencePlanActivitySummary& summary);
// Rounds sent, matches, interview questions and document saves of the
// project, in that order; or the failed read's label and error.
std::expected<std::vector<DiligencePlanActivityEntry>, PlanActivityReadFailure> collect_plan_activity(
    db::Connection& conn, std::string_view data_space_id, std::string_view project_id);

// ---------------------------------------------------------------- team activity

// One stored team event, as the team log lists it.
struct TeamActivityEvent {
    std::string member_id, event_type, object_kind, object_key, summary, occurred_at, received_at, origin;
    std::optional<std::int64_t> aligned;
    std::optional<std::string> material_sha256;
};
// A member of the team's current roster.
struct TeamActivityMember {
    std::string member_id, display_name, color;  // color empty when none
};
// A member's name and colour in the newest roster version that listed them.
struct TeamMemberLook {
    std::string display_name, color;
};
struct TeamActivityEntry {
    std::string member_id, display_name, color, event_type, object_kind, object_key, summary, occurred_at;
    bool aligned = false;
    std::string origin;
    std::optional<std::string> node_key;
    bool removed = false;
    std::optional<std::string> material_sha256;
};
// A copy of the text of the earlier instant (the first when both are the
// same instant, or when only the first parses); the second when the first
// does not parse.
std::string earlier_timestamp_text(std::string_view first, std::string_view second);
// The actor from the roster (then the history, then "已退出的成员"), the
// effective time and the plan node of one event.
TeamActivityEntry build_team_activity_entry(TeamActivityEvent event, const std::vector<TeamActivityMember>& roster,
                                            const std::unordered_map<std::string, TeamMemberLook>& history);
core::Json team_activity_entry_json(const TeamActivityEntry& entry);

// ---------------------------------------------------------------- content duplicates

// The SQL condition that `card` (a diligence_material_index row) is the
// current card of its document link: the lawyer's locked card first, then
// the card of the link's active source view, then the newest.
std::string_view current_index_card_condition();

// One current card as the duplicate reconcile reads it.
struct DuplicateCandidateRow {
    std::string id, document_link_id;
    bool user_locked = false;
    std::optional<std::string> duplicate_of;
    std::string relative_path;  // empty when the material has no relative path
    std::string source_sha256;  // empty when unknown
};
// One mark to write: `duplicate_of` none is written as NULL.
struct DuplicateMarkChange {
    std::string index_id;
    std::optional<std::string> duplicate_of;
    bool operator==(const DuplicateMarkChange&) const = default;
};
// The marks that differ from the content rule: in each group of the same
// fingerprint the copy first by relative path, link id and id stays, every
// other copy points at its link id; marks outside any group are cleared;
// locked rows are never changed. Group changes first, then the stale marks.
std::vector<DuplicateMarkChange> plan_duplicate_marks(const std::vector<DuplicateCandidateRow>& rows);
// The reconcile's read of the candidates over ?1 (data space) and ?2
// (project): card id, link, locked, mark, path, fingerprint.
std::string duplicate_candidates_sql();
// Reads the project's current cards once and writes the planned marks in
// one write transaction (none when nothing differs); or the error text.
std::expected<void, std::string> reconcile_diligence_content_duplicates(db::Pool& pool, std::string_view data_space_id,
                                                                        std::string_view project_id);
// As above, for callers that go on with the marks as they stand: a failure
// is logged as "[diligence-duplicates] reconcile skipped: …".
void reconcile_diligence_content_duplicates_or_log(db::Pool& pool, std::string_view data_space_id,
                                                   std::string_view project_id);

}  // namespace qm::diligence
