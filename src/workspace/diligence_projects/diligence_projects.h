// Due-diligence projects: a case of the kind 'diligence' with its profile,
// one material root and one workspace; their creation, lookup, list and
// archive, and the commands the pages call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/analysis_jobs/analysis_job.h"
#include "case/analysis_jobs/job_controls.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "case/diligence/diligence.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "case/material_actions/reocr_request.h"
#include "workspace/diligence_projects/playbook_document.h"

namespace qm::commands {
class CommandCall;
class CommandTable;
struct CommandError;
}

namespace qm::diligence_projects {

enum class DiligenceError {
    invalid_input,
    directory_invalid,
    material_root_conflict,
    not_found,
    stale_revision,
    state_conflict,
    index_not_ready,
    no_usable_material,
    round_empty,
    no_candidate_pair,
    persistence_failed,
    rescan_failed,
    active_material_job,
};
std::string_view diligence_error_code(DiligenceError e);
// The Chinese sentence of the code, for log lines.
std::string_view diligence_error_text(DiligenceError e);

struct CreateDiligenceProjectInput {
    std::string target_name;
    std::string material_path;
    std::optional<std::string> deal_type;
    std::optional<std::string> base_date;
};

struct DiligenceProjectView {
    std::string project_id, target_name;
    std::optional<std::string> deal_type, base_date, review_focus;
    std::string material_root_id, material_path, workspace_id;
    std::int64_t revision = 0, workspace_revision = 0;
    std::optional<std::string> archived_at;
    std::string created_at, updated_at;
};
core::Json diligence_project_view_json(const DiligenceProjectView& view);

// The text without white space at both ends; empty is invalid_input.
std::expected<std::string, DiligenceError> require_trimmed_text(std::string_view text);
// Absent stays absent; a present value must not be blank.
std::expected<std::optional<std::string>, DiligenceError> optional_trimmed_text(
    const std::optional<std::string>& text);

// The frozen model of a job, checked: refused when a name is blank, a
// thinking level is blank or repeated, text input is off, or the output
// limit is 0 or above the context window. The tokenizer fields are filled.
struct FrozenModelFields {
    std::string provider_id, model_id, model_name, model_api;
    bool reasoning = false;
    std::vector<std::string> thinking_levels;
    bool supports_text_input = true, supports_image_input = false, supports_tool_calls = false,
         supports_strict_tool_sampling = false;
    std::uint64_t context_window_tokens = 0, max_tokens = 0;
    std::string catalog_revision;
};
std::optional<analysis_jobs::FrozenPiCatalogModel> new_frozen_pi_catalog_model(const FrozenModelFields& fields);
// The model the rule-based material indexer is frozen to (it calls no model).
std::optional<analysis_jobs::FrozenPiCatalogModel> deterministic_index_catalog_model(std::string_view provider_id,
                                                                                     std::string_view model_id);

// The principal is exactly one principal of the data space.
std::expected<void, DiligenceError> principal_in_data_space(db::V5Database& database, std::string_view data_space_id,
                                                            std::string_view principal_id);
// The project of the data space by id, archived or not.
std::expected<DiligenceProjectView, DiligenceError> load_diligence_project(db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           std::string_view project_id);
// The projects of the data space, last updated first.
std::expected<std::vector<DiligenceProjectView>, DiligenceError> list_diligence_projects(
    db::V5Database& database, std::string_view data_space_id, bool include_archived);

// One material of the project's data room, by document link, as the
// references the material access opens its original and text with:
// {inventoryRef, documentLinkId, contentKey, filename, displayName,
// hasDerivedText}; or the refusal text ("diligence_material_preview_invalid",
// "diligence_project_<code>" or the material access's own).
std::expected<core::Json, std::string> load_diligence_material_preview(db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view project_id,
                                                                       std::string_view document_link_id);
// A saved, non-blank document of the project's workspace that is not a
// material's copy: {itemId, title, markdown, kind}; or
// "diligence_artifact_<code>".
std::expected<core::Json, std::string> read_diligence_artifact(db::V5Database& database, std::string_view data_space_id,
                                                               std::string_view project_id, std::string_view item_id);

// Called between the creation's transactions (tests stop the process there).
struct CreateDiligenceProjectHooks {
    std::function<void()> after_register;
};

// Registers the project, takes the folder's first inventory and queues the
// first material index job, each step in a transaction of its own.
std::expected<DiligenceProjectView, DiligenceError> create_diligence_project(
    db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    const CreateDiligenceProjectInput& input, const CreateDiligenceProjectHooks& hooks = {});

// The folder's inventory, the index task and the queued material index job
// of a registered project, each in a transaction of its own.
std::expected<void, DiligenceError> queue_first_material_index(db::V5Database& database,
                                                               std::string_view data_space_id,
                                                               const DiligenceProjectView& view);

// A material index job of the project over inventory generation
// `scan_generation`, frozen to the rule-based indexer, for an agent task
// already created; with `refuse_beside_active_job` the insert is refused
// (active_material_job) when a queued or running index job of the project
// exists at that moment. The new job's id.
std::expected<std::string, DiligenceError> queue_material_index_job(db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    std::string_view project_id,
                                                                    std::string_view material_root_id,
                                                                    std::int64_t scan_generation,
                                                                    std::string_view agent_task_id,
                                                                    bool refuse_beside_active_job);
// The project's index jobs in state 'queued' or 'running'.
std::expected<std::int64_t, DiligenceError> count_active_index_jobs(db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view project_id);

// Archives the project and its workspace when `expected_revision` is the
// project's revision; the view read afterwards.
std::expected<DiligenceProjectView, DiligenceError> archive_diligence_project(db::V5Database& database,
                                                                              std::string_view data_space_id,
                                                                              std::string_view principal_id,
                                                                              std::string_view project_id,
                                                                              std::int64_t expected_revision);

// The project, its TS summary and the status of its material index job (the
// most recently created job of that goal), as the project page shows them.
std::expected<core::Json, DiligenceError> load_diligence_project_detail(db::V5Database& database,
                                                                        std::string_view data_space_id,
                                                                        std::string_view project_id);
// The processing controls open for a job in `state` behind `fence`, with
// its failed and deterministically failed material counts.
core::Json diligence_processing_flags(std::string_view state, std::string_view fence, std::int64_t failed,
                                      std::int64_t deterministic_failed);
// The SQL condition that `card` (a diligence_material_index row) is the
// current card of its document link.
std::string_view current_index_card_condition();

// The project's material index job: the most recently created job of that
// goal (the greater id between two of the same instant).
struct IndexJobRef {
    std::string id;
    std::int64_t revision = 0;
    std::string agent_task_id, state, fence;
};
std::expected<IndexJobRef, DiligenceError> find_index_job(db::V5Database& database, std::string_view data_space_id,
                                                          std::string_view project_id);

// Pause or resume of the project's index job, recorded in its control
// ledger; the refusal text as the command answers it.
std::expected<analysis_jobs::AnalysisJobControlSummary, std::string> control_diligence_processing(
    db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    std::string_view project_id, analysis_jobs::AnalysisJobControlAction action);
// The durable cancel request of the project's index job (a second one
// changes nothing); the refusal text as the command answers it.
std::expected<void, std::string> cancel_diligence_processing(db::V5Database& database, std::string_view data_space_id,
                                                             std::string_view project_id);

// ---------------------------------------------------------------- index card rules

enum class EnrichmentErrorKind { none, transient, permanent };
struct EnrichmentErrorClass {
    EnrichmentErrorKind kind = EnrichmentErrorKind::none;
    std::uint32_t attempt = 0;  // transient only, at least 1
};
// "[transient:N] …" and "[permanent] …"; any other text is a first
// transient failure.
EnrichmentErrorClass classify_enrichment_error(const std::optional<std::string>& error);
// Updated less than a minute before `now` (a future time too).
bool is_recently_updated(const std::optional<std::string>& updated_at, std::chrono::system_clock::time_point now);
// A card that needs no new round: ok and locked, enriched, failed for good,
// or failed for now only a moment ago.
bool index_card_counts_as_indexed(std::string_view status, bool user_locked,
                                  const std::optional<std::string>& model_version,
                                  const std::optional<std::string>& enrichment_error,
                                  const std::optional<std::string>& updated_at,
                                  std::chrono::system_clock::time_point now);
// True exactly for the enriched card's generator tag "diligence-index-card-v1"
// (white space around it allowed).
bool is_enriched_card_tag(const std::optional<std::string>& model_version);

// One material's current ok card as the checklist matching reads it.
struct IndexMatchCandidate {
    std::string card_id, source_view_id;
    std::int64_t source_view_revision = 0;
    std::string summary;
    std::optional<std::string> material_type, key_fields_json;
    std::string relative_path;
    std::optional<std::string> model_version;
    bool user_locked = false;
};
// How many candidates the model has not described yet: neither locked by
// the lawyer nor carrying the enriched tag.
std::int64_t count_items_without_index_card(const std::vector<IndexMatchCandidate>& candidates);
// "N 份材料尚未完成索引卡，候选可能不全", or nothing when N is below 1.
std::optional<std::string> missing_index_card_notice(std::int64_t n);
// Clears the transient enrichment errors of the project's current unlocked
// cards (of the given document links only, when given), one update per
// card; how many were reset.
std::expected<std::int64_t, db::DbError> retry_index_card_enrichment(
    db::V5Database& database, std::string_view data_space_id, std::string_view project_id,
    const std::optional<std::vector<std::string>>& document_link_ids, std::string_view now);

// ---------------------------------------------------------------- index card enrichment

// What the model is shown of a material: "sampled_text" or "tabular_digest",
// and the text itself.
struct MaterialModelInput {
    std::string form, body;
};
// The text when it has at most `budget` characters (at least 800), else
// its head, middle and tail joined by the sampling markers.
std::string sample_long_text(std::string_view text, std::size_t budget);
// The form by the file name of `relative_path`: a spreadsheet's digest of
// 12,000 characters, any other text sampled to 9,000.
MaterialModelInput build_material_input(std::string_view relative_path, std::string_view text);
// The model's user message for one material.
std::string index_card_user_message(std::string_view relative_path, const MaterialModelInput& input);

// The JSON part of a material model's reply: what follows a "</think>",
// without a code fence, from the first "{" to the last "}" when both are there.
std::string_view model_reply_json_span(std::string_view reply);
// The card fields the model gave, normalised; each may be absent.
struct ParsedIndexCard {
    std::optional<std::string> subject, material_type, summary, key_fields_json, importance, duplicate_of;
    std::optional<double> confidence;
};
// The model's reply (a "</think>" preamble and a code fence allowed, the
// seven values by name or as an array), or the reading error followed by
// "; raw = " and the reply as received.
std::expected<ParsedIndexCard, std::string> parse_index_card_reply(std::string_view reply);
// The enrichment error to store after `previous`: "[transient:N] …" with N
// counting on from a transient previous failure, "[permanent] …" for a
// failure no retry can mend (`permanent`, such as an empty text) or a third
// failure to read the reply.
std::string classify_enrichment_failure(const std::optional<std::string>& previous, std::string_view message,
                                        bool permanent = false);
// Stores the tagged failure on an unlocked ok card and clears its confidence.
db::DbResult<void> record_enrichment_failure(db::Pool& pool, std::string_view card_id, std::string_view message,
                                             bool permanent = false);

// One card to enrich, and where its recognised text is.
struct IndexCardEnrichment {
    std::string card_id, data_space_id;
    std::optional<std::string> markdown_ref;
    std::string relative_path;
    std::optional<std::int64_t> page_count;
};
// The recognised text a markdown_ref names, compacted; or why it cannot be read.
using RecognisedTextReader = std::function<std::expected<std::string, std::string>(std::string_view markdown_ref)>;
// The material-processing model's reply to the user message, or the failure text.
using IndexCardCompletion =
    std::function<std::expected<std::string, std::string>(std::string_view relative_path, std::string_view user_message)>;
// Asks the model for the card's descriptive fields and writes them unless
// the card was locked meanwhile; a text, model or reply failure is recorded
// on the card instead. Only a database failure is answered as one.
db::DbResult<void> enrich_index_card(db::Pool& pool, const IndexCardEnrichment& card,
                                     const RecognisedTextReader& read_text, const IndexCardCompletion& complete);

// ---------------------------------------------------------------- card lists

// The list filters as the page sends them.
struct IndexCardFilterInput {
    std::optional<std::string> subject, material_type;
    bool unreviewed_only = false, failed_only = false, partial_only = false, duplicate_only = false,
         skipped_only = false;
};
// The filters after normalisation: a blank subject asks for the cards
// without one; a blank type asks for nothing.
struct IndexCardFilter {
    std::optional<std::string> subject;
    bool no_subject = false;
    std::optional<std::string> material_type;
    bool unreviewed_only = false, failed_only = false, partial_only = false, duplicate_only = false,
         skipped_only = false;
};
// The card list's two statements: the count of the cards that pass the
// filters, and one page of them by path. Bound: ?1 data space, ?2 project,
// ?3 and ?4 subject, ?5 no subject, ?6 and ?7 material type, ?8 … ?12 the
// flags (unreviewed, failed, partial, duplicate, skipped); the page also
// ?13 its size and ?14 its offset.
std::string index_card_count_sql();
std::string index_card_page_sql();
// Trimmed; a subject over 256 characters, a type over 64 characters or not
// one of the twelve material types is invalid_input.
std::expected<IndexCardFilter, DiligenceError> normalize_index_card_filter(const IndexCardFilterInput& input);
// One page of the project's cards (one per material: its current index
// card, its unread-material row, or what the latest round covered), by
// path, with the number of cards that pass the filters.
std::expected<core::Json, DiligenceError> list_diligence_index_cards(db::V5Database& database,
                                                                     std::string_view data_space_id,
                                                                     std::string_view project_id, std::int64_t page,
                                                                     std::int64_t page_size,
                                                                     const IndexCardFilterInput& filter);
// The page on which the card of `document_link_id` stands under the same
// filters and page size (page 1 and found false when no card passes).
std::expected<core::Json, DiligenceError> locate_diligence_index_card(db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      std::string_view project_id,
                                                                      std::string_view document_link_id,
                                                                      std::int64_t page_size,
                                                                      const IndexCardFilterInput& filter);
// Over all cards of the project: the counts behind each filter, and the
// subjects and material types with their counts.
std::expected<core::Json, DiligenceError> count_diligence_index_card_facets(db::V5Database& database,
                                                                            std::string_view data_space_id,
                                                                            std::string_view project_id);

struct PathAndHash {
    std::string path, hash;
};
struct MaterialChangeCounts {
    std::int64_t added = 0, modified = 0, unchanged = 0, missing = 0;
};
// Inventory entries against indexed cards: same path and hash unchanged,
// same path modified, else added; card paths no entry has are missing.
MaterialChangeCounts count_material_changes(const std::vector<PathAndHash>& inventory,
                                            const std::vector<PathAndHash>& cards);

struct DiligenceRescanResult {
    std::string project_id;
    std::optional<std::string> job_id;
    std::int64_t scan_generation = 0;
    std::string scan_completeness;
    MaterialChangeCounts counts;
};
core::Json diligence_rescan_result_json(const DiligenceRescanResult& result);
// Rescans the project's folder and queues one index round when the new
// inventory is complete and something is left to index; refused while an
// index job of the project is queued or running. `rescan_failure` receives
// the rescan's own text for rescan_failed.
std::expected<DiligenceRescanResult, DiligenceError> rescan_and_index_diligence_materials(
    db::V5Database& database, std::string_view project_id, std::string_view data_space_id,
    std::string_view principal_id, std::string* rescan_failure = nullptr);

// A profile edit: absent fields keep their value, blank optional ones are
// cleared, the target name is never cleared; at least one field is given.
struct UpdateDiligenceProfileInput {
    std::string project_id;
    std::int64_t expected_revision = 0;
    std::optional<std::string> target_name, deal_type, base_date, review_focus;
};
std::expected<DiligenceProjectView, DiligenceError> update_diligence_profile(db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             std::string_view principal_id,
                                                                             const UpdateDiligenceProfileInput& input);

// The columns of a card query (idx: the card, binding: its source
// binding), in the order build_index_card_view reads them.
std::string_view index_card_columns();
// The card view of a row of a card query.
core::Json build_index_card_view(const db::Statement& row, bool skipped);
// The card of the project by id.
std::expected<core::Json, DiligenceError> load_index_card_view(db::V5Database& database,
                                                               std::string_view data_space_id,
                                                               std::string_view project_id, std::string_view index_id);
// Clears the card's duplicate mark and locks the card; its view.
std::expected<core::Json, DiligenceError> dismiss_diligence_content_duplicate(db::V5Database& database,
                                                                              std::string_view data_space_id,
                                                                              std::string_view project_id,
                                                                              std::string_view index_id);

struct UpdateDiligenceIndexCardInput {
    std::string project_id, index_id;
    std::int64_t expected_revision = 0;
    std::optional<std::string> subject, material_type, summary, key_fields_json, importance, duplicate_of;
};
// The lawyer's correction of a card under the project revision: the card
// becomes 'ok' and locked; its view afterwards.
std::expected<core::Json, DiligenceError> update_diligence_index_card(db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      std::string_view principal_id,
                                                                      const UpdateDiligenceIndexCardInput& input);

// ---------------------------------------------------------------- skipped materials

// A relative path inside the material folder that this system can address:
// at most 4096 bytes, not blank, and the material inventory's own rule.
bool is_safe_material_relative_path(std::string_view path);
struct DiligenceCoverageItem {
    std::string id;
    std::string reason_code;  // empty when none
    std::optional<std::string> relative_path;
};
std::expected<std::optional<std::string>, std::string> latest_diligence_index_job_id(db::V5Database& database,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view project_id);
std::expected<std::vector<DiligenceCoverageItem>, std::string> list_diligence_coverage_items(
    db::V5Database& database, std::string_view data_space_id, std::string_view job_id, std::string_view state);
struct SkipDiligenceUnreadInput {
    std::string project_id;
    std::vector<std::string> relative_paths;
    bool all_unread = false;
};
// Marks unread materials of the latest index job as skipped by the lawyer;
// how many; the refusal text as the command answers it.
std::expected<std::int64_t, std::string> skip_diligence_unread_materials(db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         const SkipDiligenceUnreadInput& input);
std::expected<std::int64_t, std::string> restore_diligence_skipped_material(db::V5Database& database,
                                                                            std::string_view data_space_id,
                                                                            std::string_view project_id,
                                                                            std::string_view relative_path);

// The analysis worker's wake-up, managed by the composition; commands that
// queue a job signal it after their commit.
struct DiligenceWorkerWake {
    std::function<void()> wake;
};

// The road of a forced re-recognition of a project's material: the rescan
// of the project (under the host principal), the worker woken when it
// queued a round.
material_actions::DiligenceIndexRoundStart start_diligence_index_round(db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view project_id,
                                                                       const std::function<void()>& wake);

void register_diligence_project_commands(commands::CommandTable& table);
// The checklist page's commands: the view, round-item judgements,
// priorities, match review and round steps. Part of the above.
void register_diligence_checklist_commands(commands::CommandTable& table);
// The input records of these commands are read strictly: the shell's
// refusal of `input` of `command` when the arguments' text gave a key twice
// (`repeated_key`) or when the object `input` has a key outside `keys`.
std::optional<std::string> strict_input_refusal(const std::optional<std::string>& repeated_key,
                                                std::string_view command, const core::Json& input,
                                                std::span<const std::string_view> keys);
// The object the page sends under `input`; without it the call is refused
// with the shell's text for a missing key.
std::expected<const core::Json*, commands::CommandError> input_of(const commands::CommandCall& call,
                                                                  std::string_view command);

// ---------------------------------------------------------------- work plan

enum class DiligencePlanError { invalid_input, not_found, state_conflict, limit_exceeded, persistence_failed };
std::string_view diligence_plan_error_code(DiligencePlanError e);
// "diligence_plan_" and the code.
std::string plan_error_text(DiligencePlanError e);
// Logs "[diligence-plan] label: error" and gives persistence_failed.
std::unexpected<DiligencePlanError> log_plan_persistence_failure(std::string_view label, std::string_view error);

struct DiligencePlanDefaultNode {
    std::string_view node_key, title;
    std::int64_t sort_order = 0;
};
// The six stages a plan starts with, in plan order.
const std::array<DiligencePlanDefaultNode, 6>& default_plan_nodes();

struct DiligencePlanItemView {
    std::string item_id, node_id, title;
    bool done = false;
    std::optional<std::string> done_at;
    std::int64_t sort_order = 0;
};
struct DiligencePlanNodeView {
    std::string node_id, node_key, title;
    std::int64_t sort_order = 0;
    std::optional<std::string> due_on, completed_at, completed_by_principal_id;
    bool overdue = false, is_current = false;
    std::vector<DiligencePlanItemView> items;
    diligence::DiligencePlanActivitySummary activity;
};
struct DiligencePlanView {
    bool initialized = false;
    std::vector<DiligencePlanNodeView> nodes;
    std::vector<DiligencePlanDefaultNode> suggested;
    diligence::DiligencePlanActivitySummary unassigned;
    std::optional<std::string> current_node_key, current_node_title, deliver_due_on;
    std::optional<std::int64_t> days_to_deliver;
    bool deliver_overdue = false;
};
core::Json diligence_plan_view_json(const DiligencePlanView& view);

// A real calendar date written YYYY-MM-DD (white space around it aside).
std::optional<std::chrono::sys_days> parse_plan_date(std::string_view text);
std::optional<std::string> normalize_plan_date(std::string_view text);
// Trimmed, 1 to 80 characters.
std::optional<std::string> normalize_plan_title(std::string_view text);
// The node key, ":" and the short digest of the trimmed item title.
std::string plan_item_object_key(std::string_view node_key, std::string_view item_title);
diligence::TeamEvent plan_item_checked_event(std::string_view project_id, std::string_view node_key,
                                             std::string_view node_title, std::string_view item_title);
diligence::TeamEvent plan_node_completed_event(std::string_view project_id, std::string_view node_key,
                                               std::string_view node_title);

// The plan with the facts of `now` (current and overdue nodes, days to
// delivery, each stage's activity); the six suggestions when there is none.
std::expected<DiligencePlanView, DiligencePlanError> load_diligence_plan(db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         std::string_view project_id,
                                                                         core::SystemTime now);
// Writes the six stages once, the delivery stage due on the given date.
std::expected<DiligencePlanView, DiligencePlanError> init_diligence_plan(db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         std::string_view project_id,
                                                                         std::string_view deliver_due_on,
                                                                         core::SystemTime now);
// A stage holds at most 12 items.
std::expected<DiligencePlanView, DiligencePlanError> add_diligence_plan_item(
    db::V5Database& database, std::string_view data_space_id, std::string_view project_id, std::string_view node_id,
    std::string_view title, core::SystemTime now);
// No title: nothing is written.
std::expected<DiligencePlanView, DiligencePlanError> update_diligence_plan_item(
    db::V5Database& database, std::string_view data_space_id, std::string_view project_id, std::string_view item_id,
    const std::optional<std::string>& title, core::SystemTime now);
std::expected<DiligencePlanView, DiligencePlanError> toggle_diligence_plan_item(
    db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    std::string_view project_id, std::string_view item_id, bool done, core::SystemTime now);
std::expected<DiligencePlanView, DiligencePlanError> delete_diligence_plan_item(db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view project_id,
                                                                                std::string_view item_id,
                                                                                core::SystemTime now);
struct UpdateDiligencePlanNodeInput {
    std::string project_id, node_id;
    std::optional<std::string> title;                  // none keeps the title
    std::optional<std::optional<std::string>> due_on;  // none keeps, a null clears
    std::optional<bool> completed;                     // none keeps
};
std::expected<DiligencePlanView, DiligencePlanError> update_diligence_plan_node(
    db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    const UpdateDiligencePlanNodeInput& input, core::SystemTime now);


// ---------------------------------------------------------------- checklist matching

// One round item as the prefilter reads it.
struct PrefilterItem {
    std::string round_item_id, group, title, requirement, requested_text;
};
// One chosen (item, material) pair.
struct PrefilterCandidate {
    std::string round_item_id, index_id, source_view_id, summary, group;
    std::int64_t source_view_revision = 0;
    std::int32_t score = 0;
    // False when chosen from the item's own group.
    bool fallback = false;
};
// ASCII words of two or more characters (lower-cased) and the bigrams of CJK
// runs (a lone CJK character stands for itself).
std::set<std::string> tokenize_match_text(std::string_view text);
// The file name of the material, its summary and its key fields, joined by blanks.
std::string material_match_text(const IndexMatchCandidate& material);
bool material_type_matches_group(const IndexMatchCandidate& material, std::string_view group);
bool material_is_unclassified(const IndexMatchCandidate& material);
// For each item in order, at most `n` materials (0 counts as 1): those of its
// own group first, then the unclassified ones, then, only when its group has
// none, others sharing a token; each tier by score, ties in input order.
std::vector<PrefilterCandidate> prefilter_checklist_matches(const std::vector<PrefilterItem>& items,
                                                            const std::vector<IndexMatchCandidate>& materials,
                                                            std::size_t n);
inline constexpr std::size_t kMatchPairsPerItem = 8;

struct StartDiligenceChecklistMatchInput {
    std::string project_id, round_id;
    std::int64_t expected_round_revision = 0;
};
struct ChecklistMatchStart {
    std::string job_id, batch_id, round_id;
    std::int64_t round_revision = 0, ledger_count = 0;
    std::int64_t provided_confirmed = 0, candidate = 0, unmatched = 0, uncertain = 0, not_indexed = 0;
    std::optional<std::string> not_indexed_warning;
};
core::Json checklist_match_start_json(const ChecklistMatchStart& start);
// The answer of a refused start: the four sentences of their codes, else
// "diligence_checklist_match_<code>".
std::string checklist_match_error_text(DiligenceError e);

// The model a start freezes into its job; none: the model cannot be
// resolved (the start then refuses with state_conflict).
using ResolveMatchModel = std::function<std::expected<analysis_jobs::FrozenPiCatalogModel, std::string>()>;

// Where the start command finds the model resolution (the program registers
// it with the agent runtime); absent: no model can be resolved.
struct DiligenceMatchModelSource {
    ResolveMatchModel resolve;
};

// Freezes the round's pairs into a batch and its ledger and queues the
// matching job (all or nothing once the round is read).
std::expected<ChecklistMatchStart, DiligenceError> start_diligence_checklist_match(
    db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    const StartDiligenceChecklistMatchInput& input, const ResolveMatchModel& resolve_model);

// How far a match batch has come: its state and its job's, and its
// ledger rows by state (the candidates among the finished ones).
struct ChecklistMatchProgress {
    std::string batch_id, job_id, round_id, state, job_state, created_at;
    std::int64_t total = 0, pending = 0, running = 0, succeeded = 0, failed = 0, candidates = 0;
};
core::Json checklist_match_progress_json(const ChecklistMatchProgress& progress);
// The batch `batch_id` of the project, or its newest when none is named;
// none when the project has no such batch.
std::expected<std::optional<ChecklistMatchProgress>, DiligenceError> load_checklist_match_progress(
    db::V5Database& database, std::string_view data_space_id, std::string_view project_id,
    std::optional<std::string_view> batch_id);

// How a round item stands in a batch.
enum class RoundItemCoverage { provided_confirmed, candidate, unmatched, uncertain };
RoundItemCoverage classify_round_item_coverage(bool confirmed, bool candidate_match, std::int64_t strong_pairs,
                                               std::int64_t fallback_pairs);

// --- the run of a batch

inline constexpr std::string_view kMatchGoal = "diligence_checklist_match_v1";
inline constexpr std::string_view kMatchProposalTool = "propose_diligence_match";
inline constexpr std::string_view kMatcherAgent = "quillmark.diligence-checklist-matcher.v1";
inline constexpr std::size_t kMatchChunkSize = 64;

struct FrozenMatchRuntime {
    std::string batch_id, provider_id, model_id;
    std::int64_t context_window_tokens = 0, max_output_tokens = 0;
    std::string capability_catalog_revision, skill_set_snapshot_id;
};
struct MatchWorkRow {
    std::string ledger_id, group_key;
};
// The ledger ids of each group (groups in byte order of their key), cut into
// runs of at most `size` (0 counts as 1).
std::vector<std::vector<std::string>> chunk_units_by_group(const std::vector<MatchWorkRow>& rows, std::size_t size);
std::expected<std::string, std::string> require_frozen_model(const std::optional<std::string>& model);

struct MatchUnit {
    std::string ledger_id, document_link_id;
    std::int64_t ledger_revision = 0, source_view_revision = 0;
};
using MatchUnitKey = std::pair<std::string, std::string>;  // round item, source view

// The one tool of a group run: writes candidates and settles their units.
class DiligenceMatchProposalTool final : public host_tools::HostTool {
public:
    DiligenceMatchProposalTool(db::V5Database& database, std::string data_space_id, std::string principal_id,
                               std::string case_id, std::string batch_id, std::string model_version,
                               std::map<MatchUnitKey, MatchUnit> units);
    std::string name() const override { return std::string(kMatchProposalTool); }
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;
    bool mutates() const override { return true; }
    host_tools::ToolResult<std::string> record_diligence_match_proposal(const core::Json& arguments,
                                                                       const host_tools::ToolCallContext& context) const;

private:
    void record_invalid_proposal(const MatchUnit& unit, const std::string& error_text) const;
    db::V5Database* database_;
    std::string space_, principal_, case_id_, batch_id_, model_version_;
    std::map<MatchUnitKey, MatchUnit> units_;
};

// One group run as the agent runtime is asked for it.
struct MatchGroupLaunch {
    FrozenMatchRuntime frozen;
    std::string data_space_id, case_id, job_id;
    // The user message of the run.
    std::string task_json;
    host_tools::ToolSet tools;
    // How many runs of the batch's other chunks follow this one.
    std::size_t runs_following = 0;
};
// Where the runs of the matcher agent are started. runs_starting says that
// the runs of a batch are about to come, before the batch's work is read, so
// that the first run's process can load meanwhile; check_runtime holds the
// frozen model against the runtime before a chunk's units are read; launch
// runs the agent once and answers whether a tool call of it failed, or the
// run's failure text; runs_ended says that no more runs of the batch come,
// however the run of the batch ended.
class DiligenceMatchAgentPort {
public:
    virtual ~DiligenceMatchAgentPort() = default;
    virtual void runs_starting(const FrozenMatchRuntime&) {}
    virtual std::expected<void, std::string> check_runtime(const FrozenMatchRuntime& frozen) = 0;
    virtual std::expected<bool, std::string> launch(MatchGroupLaunch launch) = 0;
    virtual void runs_ended() {}
};

std::expected<bool, std::string> run_diligence_match_group(db::V5Database& database,
                                                          const analysis_jobs::AnalysisJob& job,
                                                          const FrozenMatchRuntime& frozen,
                                                          const std::set<std::string>& chunk,
                                                          DiligenceMatchAgentPort& agent,
                                                          std::size_t runs_following = 0);
// Settles what the run left, sets the batch and moves the job to the same
// end state, in one transaction.
std::expected<analysis_jobs::AnalysisJobState, std::string> finalize_diligence_match_batch(
    db::V5Database& database, std::string_view batch_id, std::string_view message,
    const analysis_jobs::AnalysisJob& job, const std::optional<std::set<std::string>>& retry,
    analysis_jobs::AnalysisJobState requested, bool completed, const core::Clock& clock);
// The whole run of a claimed, running job; its end state or a failure text.
std::expected<analysis_jobs::AnalysisJobState, std::string> run_diligence_checklist_match(
    db::V5Database& database, const analysis_jobs::AnalysisJob& job,
    const std::optional<std::set<std::string>>& retry, DiligenceMatchAgentPort& agent,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::diligence_projects
