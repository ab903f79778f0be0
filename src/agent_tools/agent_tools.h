// The host tool catalog above the tool interface: the dispatcher that turns
// one tool call of an agent run into an outcome, the shaping of a tool's text
// for the model and its preview for the host, the chat hooks around every
// call (the legal-data credit guard first), the case-material tools over the
// source views, the catalog entries of tools whose owners are not part of
// this build, the public URL check of the web tools and the prefix-cache
// fingerprint's short form.
//
// "Asynchronous" operations are plain blocking functions: the run loop calls
// them on a pool thread, one call of a run at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "core/cancel.h"
#include "core/http.h"
#include "core/json.h"
#include "core/time.h"
#include "host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}
namespace qm::case_reads {
class CaseDocumentTools;
struct ReadOnlyMaterialScope;
}
namespace qm::agent_protocol {
struct SourceDocument;
}
namespace qm::credentials {
class CredentialBroker;
}
namespace qm::settings {
struct V5Settings;
}

namespace qm::agent_tools {

// The addresses a host name resolves to (numeric texts), or none when the
// name cannot be resolved. Tests pass their own.
using HostResolver = std::function<std::optional<std::vector<std::string>>(const std::string& host, uint16_t port)>;
std::optional<std::vector<std::string>> system_resolve_host(const std::string& host, uint16_t port);

// ---------------------------------------------------------------------------
// Dispatching one call

struct HostToolCallOutcome {
    std::string tool_call_id;
    std::string tool_name;
    // What the model reads: the tool's text (host-only members removed) or
    // the error object's JSON text.
    std::string content;
    std::vector<host_tools::ToolEffect> effects;  // empty on failure
    std::optional<std::string> error_message;     // display text, no hint
    std::optional<std::string> error_code;
    core::Json args;
    std::optional<core::Json> result_preview;
    int64_t started_at_ms = 0;
    int64_t finished_at_ms = 0;
    uint32_t credits_used = 0;
    bool success = false;
    bool kb_hit = false;
};

// The one entry of the run loop: finds `tool_name` in the run's tool set,
// runs it with the arguments as the runtime sent them and shapes what
// happened. Never fails; a failure is an outcome whose `success` is false.
HostToolCallOutcome dispatch_host_tool_call(std::string tool_call_id, std::string tool_name, core::Json arguments,
                                            const host_tools::ToolSet& tools,
                                            const host_tools::ToolCallContext& context,
                                            const core::Clock& clock = core::system_clock_instance());

// The outcome of a call refused before it was dispatched (a chat hook's
// refusal is `policy_denied`): no preview, start and end at the same time.
HostToolCallOutcome refused_tool_call_outcome(std::string tool_call_id, std::string tool_name, core::Json arguments,
                                              std::string code, std::string message,
                                              const core::Clock& clock = core::system_clock_instance());

// The tool names of the set joined by "/": at most 8 names while the text
// stays within 120 characters; "无" when none fits.
std::string available_tool_names_text(const host_tools::ToolSet& tools);

// ---------------------------------------------------------------------------
// Result shaping

struct ModelVisibleText {
    std::string text;
    std::optional<uint64_t> host_read_ordinal;
};
// The tool's text as the model reads it: `_host_read_ordinal` and
// `_quillmark_cite_receipt` taken out of a top-level object.
ModelVisibleText model_visible_tool_text(std::string_view raw);

// The preview of a successful call, from the tool's raw text; none when the
// tool's family makes none.
std::optional<core::Json> shape_tool_result_preview(std::string_view tool_name, std::string_view raw);

// "external", "local_file", "cache" or none.
std::optional<std::string> execution_retrieval_source(const core::Json& result);

// A snake_case code of 1 to 32 characters, taken unchanged; none otherwise.
std::optional<std::string> json_code_field(const core::Json& object, std::string_view key);
// A string trimmed of Unicode white space, not empty, cut to `max_chars`.
std::optional<std::string> json_trimmed_text(const core::Json* value, size_t max_chars);

// The value with the members of every object, at any depth, in ascending
// byte order of their keys (how every JSON value the host builds is written).
core::Json sorted_json(const core::Json& value);

// ---------------------------------------------------------------------------
// Display records of a tool execution

enum class DisplayRecord {
    preview,        // ToolExecutionPreview
    law_hit,        // ToolExecutionLawHit
    law_name_note,  // ToolExecutionLawNameNote
    document_read,  // ToolExecutionDocumentRead
    public_link,    // ToolExecutionPublicLink
    detail_citation,
    kb_hit,  // ToolExecutionKbHit
    delivery_gate_finding,
    delivery_gate_trace,
};
// Reads the record from a JSON object and gives it in its written form:
// the record's members in their fixed order, absent members, empty lists
// and false flags that are only written when true left out; members the
// record does not know are dropped. A repeated member, a missing required
// one or a member of the wrong type fails.
std::expected<core::Json, std::string> read_display_record(DisplayRecord record, const core::Json& object);
// The same from JSON text, where a repeated member can be seen.
std::expected<core::Json, std::string> read_display_record_text(DisplayRecord record, std::string_view text);

// One document item of a court-delivery result, or none.
std::optional<core::Json> shape_court_delivery_document_item(const core::Json& item);
// Appends every http(s) "url" of the value, at any depth, that is not yet
// in the list, as a public link.
void collect_web_result_links(const core::Json& value, core::Json& links);
// The title of a knowledge-base hit: its own, else the file name of the
// path without a final ".md".
std::string kb_hit_display_title(const std::optional<std::string>& title, std::string_view relative_path);

// ---------------------------------------------------------------------------
// Law tool definitions

enum class LawSourceKind { local_file, nas };
struct LawCoverageEntry {
    std::string kind;  // 法律, 行政法规, ...
    uint64_t count = 0;
};
// What the law source reported about its library.
struct LawDatabaseInfo {
    std::vector<LawCoverageEntry> coverage;
    std::optional<std::string> data_cutoff;
};
// "本库现收：…（…）。" and the fixed caveat, or the caveat alone.
std::string law_db_coverage_note(const std::optional<LawDatabaseInfo>& info);
// The base text, a space and the note; for the NAS source with the local
// wording replaced.
std::string law_tool_description(std::string_view base, LawSourceKind source, std::string_view coverage_note);
// law_db_get_article, law_db_search, law_db_verify, law_db_get_articles, in
// that order. The law database is not part of this build: each call answers
// `tool_unavailable`.
host_tools::ToolSet build_law_db_tools(LawSourceKind source, const std::optional<LawDatabaseInfo>& info);
std::unique_ptr<host_tools::HostTool> law_semantic_search_tool(LawSourceKind source);

// ---------------------------------------------------------------------------
// Execution report and litigation-intelligence tool definitions

// How much of the report being corrected the agent has read: from the start
// of one revision, in pages without gaps. Shared by the restricted reader
// and the correction save of one run, behind its lock.
struct ExecutionReportReadProgress {
    int64_t revision = 0;
    int64_t read_end = 0;  // characters read from the start (exclusive end)
    int64_t total = 0;     // characters of the body
    bool operator==(const ExecutionReportReadProgress&) const = default;
};
struct ExecutionReportReadState {
    std::mutex mutex;
    std::optional<ExecutionReportReadProgress> progress;  // empty until the first read
};
// One read of characters [start, end) of a body of `total` characters at
// `revision`: a read from 0 starts the progress anew; a later read of the
// same revision and length that joins what was read extends it; any other
// read leaves it.
void record_execution_report_read(ExecutionReportReadState& state, int64_t revision, int64_t total, int64_t start,
                                  int64_t end);

struct ExecutionReportToolsSpec {
    std::string section;             // the run's tab: overview, report, leads, preservation, progress
    bool lead_verification = false;  // the report is a lead-verification report
    bool correction = false;         // the run corrects a saved report
    std::optional<std::string> selected_document_id;
    // The turn's scope, where the restricted reader finds the selected draft;
    // without a database the reader answers `tool_unavailable`.
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id, case_id;
    // The draft's revision when the modification mode was chosen.
    std::optional<int64_t> expected_revision;
    // Correction runs with a selected draft: shared by the save and the
    // reader; a fresh one is made when none is given.
    std::shared_ptr<ExecutionReportReadState> read_state;
};
// get_execution_workspace_context, the save tool (save_artifact or, when
// correcting, save_execution_report_correction), read_artifact when a draft
// is selected, submit_execution_board_projection. The execution report
// itself is not part of this build: read_artifact reads the selected draft
// (with a database), the correction save checks what was read, and every
// other call answers `tool_unavailable`.
host_tools::ToolSet execution_report_tools(const ExecutionReportToolsSpec& spec);
std::unique_ptr<host_tools::HostTool> trace_judge_appeals_tool();

struct AdversarialReviewProgress {
    enum class Kind { preparing, slow_start, model_known, tool_used, finished };
    Kind kind = Kind::preparing;
    std::string detail;  // the model name, or the reviewer's tool name
};
std::string adversarial_review_progress_text(const AdversarialReviewProgress& event);

// ---------------------------------------------------------------------------
// Law-tool previews

// The preview of a law-database tool ("law_db_search", "law_semantic_search",
// "law_db_verify", "law_db_get_article", "law_db_get_articles") or of a
// legal-data law list ("search_laws", "search_regulations",
// "law_vector_search"); none when the main member is missing.
std::optional<core::Json> shape_law_tool_result(std::string_view tool_name, const core::Json& result);
bool is_law_tool_name(std::string_view tool_name);
// The excerpt that result lists show: the trimmed text whole up to 120
// characters, else a 118-character window around the term (or its first
// word of two characters or more that occurs), else the first 119 and "…".
std::optional<std::string> law_snippet(std::string_view text, const std::optional<std::string>& term);
struct ArticleRef {
    uint32_t number = 0;
    std::string suffix;  // "之一", or empty
};
// 「第八十二条之一」, 「82」, 「第 82 条」; trailing text is ignored; 0 is none.
std::optional<ArticleRef> parse_article_ref(std::string_view text);
// The validity text marks a law as repealed, lapsed, amended or not yet in force.
bool law_validity_is_inactive(std::string_view validity);
// "article_number" followed directly by "article_suffix".
std::optional<std::string> law_article_label(const core::Json& record);
std::optional<core::Json> law_name_note_entry(const std::optional<std::string>& law, std::string_view status,
                                              const std::optional<std::string>& article);
// Completes a law-name note with one answer of the legal-data fallback.
void merge_legal_data_fallback(core::Json& note, const core::Json& answer);
// Appends the notes of a result's law-name members (resolved names, laws or
// articles not in the library, candidate names) to `notes`.
void collect_law_name_notes(const core::Json& result, const std::optional<std::string>& article, core::Json& notes);
// The first 30 notes as "law_name_notes", when there are any.
void attach_law_name_notes(core::Json& preview, const core::Json& notes);
// The law articles of a legal-data answer, depth first, until 10 are held.
void collect_legal_data_law_articles(const core::Json& value, core::Json& items);

// ---------------------------------------------------------------------------
// Legal evaluation in due-diligence work

struct DiligenceEvalGateInput {
    std::string message;
    std::optional<std::string> strip_first, strip_second;
    std::optional<std::string> review_focus;
    std::optional<std::string> card_answer;
    bool evaluation_task = false;
    bool angle_question_open = false;
};
enum class EvalAngleSource { lawyer_message, ask_user_answer, review_focus_confirmed };
struct DiligenceEvalGateDecision {
    enum class Kind { need_angle, confirm_review_focus, angle_given, declined };
    Kind kind = Kind::need_angle;
    std::string angle;               // confirm_review_focus, angle_given
    std::optional<EvalAngleSource> source;  // angle_given
    bool cancelled = false;          // declined: "取消" (true) or "先写事实稿"
};
// None when the turn does not touch legal evaluation.
std::optional<DiligenceEvalGateDecision> diligence_eval_gate_decision(const DiligenceEvalGateInput& input);
// The notice when a fact draft, outside quotations, fences and block quotes,
// uses evaluation wording.
std::optional<std::string> check_fact_draft_evaluation(std::string_view draft);
// The trimmed reply when it is a usable angle of the lawyer's own.
std::optional<std::string> extract_custom_angle(const std::optional<std::string>& reply);
bool message_requests_evaluation(std::string_view message);
// A choice label, or a reply that only hands the decision back.
bool is_non_angle_reply(std::string_view reply);

// ---------------------------------------------------------------------------
// Legal skills of a run

// One skill of the set frozen for a run.
struct FrozenSkillEntry {
    std::string name, version, content_sha256, instructions;
};
// `read_legal_skill` over the run's frozen set, in the set's order.
std::unique_ptr<host_tools::HostTool> read_legal_skill_tool(std::vector<FrozenSkillEntry> frozen_set);

// ---------------------------------------------------------------------------
// Company reports in the local knowledge base

// The company name with path and markup characters as "_", trimmed, at most
// 80 characters.
std::string company_report_file_stem(std::string_view company_name);
// `save_company_report` over the knowledge base at `kb_root` (none: the
// knowledge base is not set up).
std::unique_ptr<host_tools::HostTool> save_company_report_tool(std::optional<std::filesystem::path> kb_root,
                                                               const core::Clock& clock = core::system_clock_instance());

// ---------------------------------------------------------------------------
// Editing the local knowledge base

// What the knowledge-base tools read of the user's settings: the switch
// 「允许 AI 维护知识库」 and the root folder (none: no local knowledge base).
// How web capture reaches the network: the resolver whose answers are
// checked and then pinned, and (tests only) one address every hop connects
// to instead.
struct KbCaptureNetwork {
    HostResolver resolve_host = system_resolve_host;
    std::optional<std::string> connect_address;
};
struct KbToolEnv {
    bool maintenance_enabled = false;
    std::optional<std::filesystem::path> kb_root;
    const core::Clock* clock = nullptr;  // null: the system clock; must outlive the tools
    KbCaptureNetwork network;
};

// The one lock every writer of the knowledge base holds while it changes it.
std::mutex& kb_write_lock();
// "\\" as "/", empty and "." components dropped, joined with "/".
std::string normalize_kb_relative_path(std::string_view relative);
// True when any component is "00_ARCHIVE" (ASCII case-insensitive).
bool rel_path_in_kb_archive(std::string_view relative);
// Path and markup characters as "_", trimmed, dots trimmed from both ends,
// at most 72 characters; "未命名材料" when nothing is left.
std::string kb_file_stem_from_title(std::string_view title);
// The text as a JSON string literal; `""` when it cannot be written.
std::string json_quote(std::string_view text);
// How many cards under wiki/sources name `relative_path` in their
// front matter's source_paths.
size_t count_kb_source_cards(const std::filesystem::path& kb_root, std::string_view relative_path);
// `write_kb_file`, `move_kb_file`, `delete_kb_file`, `promote_kb_wiki`.
host_tools::ToolSet kb_editing_tools(const KbToolEnv& env);

// Where `save_kb_raw_material` put the material, and whether it wrote it
// now (false: a file of that name was there already and is left alone).
struct KbRawMaterialSaved {
    std::string relative_path;
    bool written = false;
};
// Files raw material as folder/stem_hash12.md under the root, create-only.
core::IoResult<KbRawMaterialSaved> save_kb_raw_material(const std::filesystem::path& kb_root, std::string_view folder,
                                                        std::string_view material_type, std::string_view title,
                                                        std::string_view content,
                                                        const std::optional<std::string>& source,
                                                        std::string_view created_at,
                                                        const std::optional<std::string>& digest_text = std::nullopt);
// True when the note's front matter marks it as no longer in force.
bool is_superseded_kb_note(std::string_view text);

struct KbNormalizeMove {
    std::string from, to, action, reason;
};
struct KbLawReviewIssue {
    std::string relative_path, title, issue, suggested_action;
};
struct KbNormalizePlan {
    std::vector<KbNormalizeMove> moves;
    std::vector<KbLawReviewIssue> law_review;
    std::uint64_t opinion_notes = 0;
    std::uint64_t skipped = 0;
    std::string standards_note;
};
struct KbNormalizeResult {
    std::vector<KbNormalizeMove> moved;
    std::vector<std::string> failed;
    std::uint64_t skipped = 0;
};
// The tidying plan of the root's loose Markdown files, and the review of
// the regulations in raw/notes. Errors are the knowledge base's texts.
std::expected<KbNormalizePlan, std::string> plan_kb_normalize(
    const std::filesystem::path& kb_root, const core::Clock& clock = core::system_clock_instance());
// Plans anew, then moves each loose file into raw/notes with
// reference-opinion front matter. The caller holds `kb_write_lock`.
std::expected<KbNormalizeResult, std::string> apply_kb_normalize_plan(
    const std::filesystem::path& kb_root, const core::Clock& clock = core::system_clock_instance());

enum class ArticleKind { WeChat, WebPage, Pasted, ResearchNote };
struct CapturedArticle {
    std::string title, account_name, publish_time, canonical_id, body, content_sha256;
    ArticleKind kind = ArticleKind::WebPage;
    bool fetched_ok = true;  // false: the capture failed and nothing is filed
};
struct KbNoteFiled {
    std::filesystem::path absolute_path;
    std::string relative_path;
    size_t body_chars = 0;
    bool reused = false;
};
// Files a captured article as a reference-opinion note in raw/notes;
// nothing (no value) when the capture failed; an earlier copy with the
// same content digest is reused.
std::expected<std::optional<KbNoteFiled>, std::string> file_web_article_note(
    const std::filesystem::path& kb_root, std::string_view url, const CapturedArticle& article,
    std::string_view author, const core::Clock& clock = core::system_clock_instance());
// Why a capture address is refused, or none.
std::optional<std::string> check_kb_capture_url(std::string_view url);
// The address names the WeChat official-account article service.
bool is_wechat_article_url(std::string_view url);
struct WebArticleExtraction {
    enum class Result { article, verification_page, deleted, too_short };
    Result result = Result::article;
    CapturedArticle article;
    std::string author;
};
// The article of a page: title, account, time, body as plain text.
WebArticleExtraction extract_web_article(std::string_view url, std::string_view html);
// The page text of a public address, redirects followed by hand (at most
// five), each hop checked and its addresses found public first; or the
// reason it stopped.
std::expected<std::string, std::string> fetch_kb_capture_page(std::string_view url, const KbCaptureNetwork& network,
                                                               const core::CancelToken& cancel);
// `save_local_kb_material`: paste, web capture, root tidying.
std::unique_ptr<host_tools::HostTool> save_local_kb_material_tool(const KbToolEnv& env);

// ---------------------------------------------------------------------------
// Card receipts of tool answers

// A card payload, no card (both empty), or why the answer makes none.
struct CardPayload {
    std::optional<core::Json> payload;
    std::optional<std::string> error;
};
// The opposing lawyer's record: an object of kind "lawyer_power" without
// its "assistant_note"; anything else that is JSON makes no card.
CardPayload lawyer_power_card_payload(std::string_view text);
// The checklist status: an object of kind "checklist_status", unchanged.
CardPayload checklist_status_card_payload(std::string_view text);
// Upserts the card of one tool call of a case and keeps the case's newest
// 200; the error text, or none.
std::optional<std::string> persist_diligence_card_receipt(const db::V5Database& database,
                                                          std::string_view data_space_id, std::string_view case_id,
                                                          std::string_view tool_call_id, std::string_view card_kind,
                                                          const core::Json& payload,
                                                          const core::Clock& clock = core::system_clock_instance());
// After a successful call in a conversation bound to a case: the card of
// the tool's answer (the model's text), stored when the case is of the kind
// the card needs. Failures are only logged.
void store_tool_card_receipt(std::string_view tool_name, std::string_view tool_call_id, std::string_view visible_text,
                             const host_tools::ToolCallContext& context,
                             const core::Clock& clock = core::system_clock_instance());

// ---------------------------------------------------------------------------
// Editing a saved document in place

struct EditRange {
    size_t start = 0;  // byte offsets into the body, half-open
    size_t end = 0;
    bool operator==(const EditRange&) const = default;
};
// Where the quoted piece lies in the body: every exact occurrence, else the
// occurrences that differ only in white space and emphasis marks (widened
// over the marks around them); then only those that the trimmed context
// texts touch directly. None when nothing is left.
std::optional<std::vector<EditRange>> locate_edit_ranges(std::string_view body, std::string_view find,
                                                         const std::optional<std::string>& context_before,
                                                         const std::optional<std::string>& context_after);

// ---------------------------------------------------------------------------
// Citations block of a reply or a document

struct CheckedCitation {
    uint32_t ref = 0;
    std::string type, source;
    std::optional<std::string> quote, court, url, verify_level, tool_call_id;
    bool verified = false;
    std::optional<std::string> quote_status;  // "exact", "paraphrase", "missing"
    bool quote_verified = false;
};
struct SplitCitations {
    std::string body;
    std::optional<std::string> block;
};
// The text before "<CITATIONS>" joined to the text after "</CITATIONS>", and
// the trimmed block between them (the rest of the text when unclosed).
SplitCitations split_citations_block(std::string_view text);
struct CaseDocumentText {
    std::string id;
    std::string text;
};
struct CheckedCitations {
    std::string body;
    std::vector<CheckedCitation> citations;
};
// The body and the block's citations, each quoted case document ("doc")
// graded against the first handed-in document of its id.
CheckedCitations check_reply_doc_citations(std::string_view text, const std::vector<CaseDocumentText>& documents);

// ---------------------------------------------------------------------------
// Cross-examination opinion checks

// None when the report has its fixed structure, else the first failure.
std::optional<std::string> check_cross_exam_report(std::string_view title, std::string_view markdown);
// The text after the "## 全案附录" heading.
std::optional<std::string> check_cross_exam_appendix(std::string_view text);
// The body and citations of a unique, closed, non-empty block whose items
// all parse, have an allowed type, a source and unique positive refs.
std::expected<CheckedCitations, std::string> check_cross_exam_citations(std::string_view markdown);
// The text names a law by title or article, or a guiding or reference case.
bool text_cites_law_or_case(std::string_view text);
// "## 第", numerals, "起".
bool is_case_section_heading(std::string_view line);
// The byte offsets of the lines of the text equal to `line`.
std::vector<size_t> exact_line_offsets(std::string_view text, std::string_view line);
// A line that, trimmed, is not empty and is no heading.
bool has_substantive_line(std::string_view text);
bool is_level3_heading(std::string_view line);

// ---------------------------------------------------------------------------
// Tool definitions

// {"name", "description", "parameters", "mutating"} of every tool, in order.
std::vector<core::Json> host_tool_specs(const host_tools::ToolSet& tools);
// Why the arguments do not fit the tool's input schema, or none.
std::optional<std::string> check_arguments_against_schema(const core::Json& schema, const core::Json& arguments);
// The function-calling definition of every tool, in order.
std::vector<core::Json> tool_definitions(const host_tools::ToolSet& tools);
// The first `min(12, size)` bytes of a prompt-prefix fingerprint.
std::string_view short_cache_fingerprint(std::string_view fingerprint);

// ---------------------------------------------------------------------------
// Chat hooks

struct HookStats {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    double estimated_cost = 0;
    uint32_t successful_calls = 0;
    uint32_t kb_hits = 0;
    uint32_t paid_calls = 0;
    uint32_t credits_used = 0;
};

// The run's statistics behind a reader-writer lock. A writer that ends by an
// exception breaks the lock: later writes are skipped and reads give zeros.
class SharedHookStats {
public:
    // Runs `update` under the write lock unless the lock is broken.
    void update(const std::function<void(HookStats&)>& update);
    HookStats snapshot() const;
    bool broken() const;

private:
    mutable std::shared_mutex mu_;
    HookStats stats_;
    bool broken_ = false;
};

// The most legal-data credits a call may cost; 0 for a call that does not
// reach the service.
using CreditEstimator = std::function<uint32_t(std::string_view tool_name, const core::Json& arguments)>;
// The estimates known for the legal-data tools of this build.
uint32_t default_tool_credit_estimate(std::string_view tool_name, const core::Json& arguments);

struct HookContext {
    std::string year_month;  // "YYYY-MM", the local month at the run's start
    std::shared_ptr<const db::V5Database> db;
    std::optional<uint32_t> yuandian_monthly_credit_limit;
    std::shared_ptr<SharedHookStats> stats = std::make_shared<SharedHookStats>();
    CreditEstimator estimate_credits = default_tool_credit_estimate;
    const core::Clock* clock = &core::system_clock_instance();
};

struct HookToolOutcome {
    std::string text;
    uint32_t credits_used = 0;
    bool kb_hit = false;
};

struct TurnUsage {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
};

class ChatHook {
public:
    virtual ~ChatHook() = default;
    virtual std::string name() const = 0;
    // A refusal text stops the call before it is dispatched.
    virtual std::optional<std::string> pre_tool_call(std::string_view, const core::Json&, const HookContext&) const {
        return std::nullopt;
    }
    virtual void post_tool_call(std::string_view, const HookToolOutcome&, bool, const HookContext&) const {}
    virtual void turn_summary(const TurnUsage&, const HookContext&) const {}
};

using ChatHookList = std::vector<std::unique_ptr<ChatHook>>;

// credits_guard, kb_hit_ratio, cost_estimate, cache_stats, in that order.
ChatHookList default_chat_hooks();
// A fresh context for a run starting now.
HookContext new_hook_context(std::shared_ptr<const db::V5Database> db, std::optional<uint32_t> monthly_credit_limit,
                             const core::Clock& clock = core::system_clock_instance());

std::optional<std::string> run_pre_hooks(const ChatHookList& hooks, std::string_view tool_name,
                                         const core::Json& arguments, const HookContext& context);
void run_post_hooks(const ChatHookList& hooks, std::string_view tool_name, const HookToolOutcome& outcome,
                    bool success, const HookContext& context);
void run_summary_hooks(const ChatHookList& hooks, const TurnUsage& usage, const HookContext& context);

// The whole road of one call as the run loop drives it: the pre-call hooks
// (a refusal answers `policy_denied` and is never dispatched), the dispatch,
// then the post-call hooks with the outcome.
HostToolCallOutcome run_hooked_tool_call(const ChatHookList& hooks, const HookContext& hook_context,
                                         std::string tool_call_id, std::string tool_name, core::Json arguments,
                                         const host_tools::ToolSet& tools,
                                         const host_tools::ToolCallContext& context,
                                         const core::Clock& clock = core::system_clock_instance());

// ---------------------------------------------------------------------------
// The tools of a case run

// The case-material tools `list_case_docs`, `read_case_doc` and
// `find_in_document` over the case's active source views, and the least form
// of the workspace-document reads (no workspace documents yet).
std::shared_ptr<const case_reads::CaseDocumentTools> source_view_document_tools();
// The documents a reply's "doc" citations may quote in a run on the case:
// each material the case-material tools offer (by the doc_id they give the
// model) with the file of its recognised text; a material without one is
// left out.
std::vector<agent_protocol::SourceDocument> case_reply_sources(const case_reads::ReadOnlyMaterialScope& scope);
// The reply split into its body and its citations block, in the form the
// run's quote check takes.
std::pair<std::string, std::optional<std::string>> split_reply_citations(std::string_view reply);

// The catalog entries of tools whose owning feature is not part of this
// build, in catalog order: each has its definition and answers every call
// with `tool_unavailable` and "本工具所属的功能尚未接入（<name>）".
host_tools::ToolSet unavailable_catalog_tools();
std::vector<std::string> unavailable_catalog_tool_names();
// The form of `inspect_visual_material` for a turn without an image route:
// every call fails with the reason ("visual_no_candidate", ...) and its text.
std::unique_ptr<host_tools::HostTool> unavailable_visual_material_tool(std::string reason_code, std::string message);

// `ask_user` (a fixed waiting text; the run loop shows the question cards)
// and `update_task_plan` (checks the full checklist and answers its counts).
std::unique_ptr<host_tools::HostTool> ask_user_tool();
std::unique_ptr<host_tools::HostTool> update_task_plan_tool();

// What a case run's tool set is built from.
struct CaseRunToolScope {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id;
    std::string case_id;
};
// The built tools of a case run, in catalog order: the three case-material
// tools, the sticky-note pair, the re-recognition request and the visual
// annotation, ask_user and update_task_plan.
host_tools::ToolSet case_run_tool_set(const CaseRunToolScope& scope);
// `request_case_doc_reocr` and `annotate_case_doc_visually` for the case
// (the vision model comes from the call's managed state).
host_tools::ToolSet case_material_action_tools(const CaseRunToolScope& scope);
// The catalog's stored entries ({"name", "description", "input_schema",
// "mutates"}), in catalog order.
const core::Json& catalog_entries_json();

// ---------------------------------------------------------------------------
// Output gates

// What a lawyer must be told about a handed-over document: placeholders,
// headings without text, table totals that do not add up, an empty title.
// Never refuses; the findings go with the tool's output.
std::vector<host_tools::DeliveryGateFinding> check_delivery_draft(std::string_view title, std::string_view body);
// The same, then the [N] marks of the body against its <CITATIONS> block.
std::vector<host_tools::DeliveryGateFinding> check_citations_block(std::string_view title, std::string_view body);

// One tool call of a finished turn, in call order, as the run loop hands it on.
struct TurnToolCall {
    std::string name;
    std::optional<std::string> call_id;
    std::optional<std::string> error_text;
    core::Json arguments;
    std::optional<core::Json> result_preview;
    bool succeeded = false;
};

// The claims of a final reply that the turn's calls and host receipts do not
// back, one Chinese sentence each, in rule order; empty when the reply stands.
std::vector<std::string> check_reply_quality(std::string_view reply, const std::vector<TurnToolCall>& calls);
// The call is evidence: it succeeded and its preview is not flagged
// unavailable, unresolved or waiting for the lawyer's credit confirmation.
bool tool_result_counts_as_verified(const TurnToolCall& call);
bool verify_result_unavailable(const TurnToolCall& call);
bool has_verified_call_named(const std::vector<TurnToolCall>& calls, std::string_view name);
bool turn_has_inspect_court_delivery(const std::vector<TurnToolCall>& calls);
// Some real call wrote host data.
bool turn_has_host_write(const std::vector<TurnToolCall>& calls);
// A phrase occurs in a clause without a negation word right before it.
bool has_unnegated_claim(std::string_view text, const std::vector<std::string_view>& phrases);
// A host receipt holds credentials, raw texts, full numbers, URLs or paths.
bool receipt_leaks_private_data(const core::Json& value);

// ---------------------------------------------------------------------------
// Article numerals

// 585 -> 五百八十五, 10 -> 十, 101 -> 一百零一; 10,000 and above with 万 and 亿.
std::string to_chinese_numeral(uint32_t number);
// The article number of a reference such as 第585条, 585 or 第五百八十五条.
std::optional<uint32_t> parse_article_number_value(std::string_view reference);
// A chapter, section, part or 总则/分则/附则 heading line of a statute, or a
// short numbered section title (一、…) without sentence punctuation.
bool is_law_structure_heading(std::string_view line);
// 第…条 in Chinese numerals followed by a blank, anywhere in the text.
bool has_law_article_marker(std::string_view text);
// A whole line 第…编/分编/章/节, with its title when one follows a blank.
std::optional<std::optional<std::string>> match_law_structure_heading(std::string_view line);
// A whole line 一、…: its title, possibly empty.
std::optional<std::string> match_law_ordinal_section(std::string_view line);
// The text of one article cut out of a law's full text, from its heading
// line to the next article or structural heading; none when not found.
std::optional<std::string> extract_article_from_fulltext(std::string_view full_text, std::string_view reference);

// ---------------------------------------------------------------------------
// Public URL guard of the web tools

// An http(s) URL that passed the checks, as the tools use it from then on.
struct PublicWebUrl {
    std::string text;  // scheme, lower-case host, port when written, path and query
    std::string scheme;
    std::string host;  // without brackets
    uint16_t port = 0;
    bool has_userinfo = false;
    std::string query;  // without "?"
};


// Loopback, private, link-local, shared, multicast and reserved addresses.
bool is_non_public_ip(std::string_view address);
// Syntax, scheme, host and the address literal; no lookup.
host_tools::ToolResult<PublicWebUrl> parse_public_web_url(std::string_view text);
// Every address the host resolves to must be public.
host_tools::ToolResult<void> resolve_public_host(const PublicWebUrl& url, const HostResolver& resolve);
host_tools::ToolResult<PublicWebUrl> check_public_web_url(std::string_view text,
                                                          const HostResolver& resolve = system_resolve_host);
// No user name, password or token-like query key.
host_tools::ToolResult<void> refuse_secret_bearing_url(const PublicWebUrl& url);
host_tools::ToolResult<PublicWebUrl> check_url_for_third_party_reader(
    std::string_view text, const HostResolver& resolve = system_resolve_host);
// The `site` filter of a search: a bare public domain.
host_tools::ToolResult<void> check_site_domain(std::string_view site);

// The default `web_search` (the keyless search tool of the Exa MCP service)
// and `web_fetch` (the Jina Reader); the base addresses come from the
// settings' service endpoints where they have one.
inline constexpr std::string_view kDefaultExaMcpBaseUrl = "https://mcp.exa.ai";
inline constexpr std::string_view kDefaultJinaReaderBaseUrl = "https://r.jina.ai/";
std::unique_ptr<host_tools::HostTool> default_web_search_tool(std::string exa_mcp_base_url = std::string(kDefaultExaMcpBaseUrl));
std::unique_ptr<host_tools::HostTool> default_web_fetch_tool(
    std::string jina_reader_base_url = std::string(kDefaultJinaReaderBaseUrl),
    HostResolver resolver = system_resolve_host);

// ---------------------------------------------------------------------------
// Enhanced web research: Exa and Firecrawl

enum class ResearchProvider { exa, firecrawl };

// The public host of WeChat official-account articles.
inline constexpr std::string_view kWeChatArticleHost = "mp.weixin.qq.com";
// The whole host name, ASCII case-insensitive; subdomains do not match.
bool is_wechat_article_host(std::string_view host);

// A failure of a research client: a fixed snake_case code and the Chinese
// message the tools hand on.
struct WebResearchError {
    std::string code;
    std::string message;
};
struct WebResearchResult {
    std::string title, url;
    std::optional<std::string> published_date, author;
    std::string text;
    std::vector<std::string> highlights;
};
struct WebResearchResponse {
    std::string provider;  // "exa" or "firecrawl"
    std::vector<WebResearchResult> results;
    std::optional<double> cost_dollars;
};
struct FirecrawlScrapeResponse {
    std::string provider, proxy;
    WebResearchResult document;
    bool truncated = false;
};
// Written in their fixed member order; absent values as null.
core::Json web_research_result_json(const WebResearchResult& result);
core::Json web_research_response_json(const WebResearchResponse& response);
core::Json firecrawl_scrape_response_json(const FirecrawlScrapeResponse& response);

// The first `max_chars` Unicode scalars, and whether anything was cut.
std::pair<std::string, bool> truncate_chars(std::string_view text, size_t max_chars);
// The trimmed query, or why it may not leave the machine.
std::expected<std::string, WebResearchError> validate_research_query(std::string_view query);

struct ResearchClient {
    core::HttpClient http;
    std::string base_url;      // without a trailing "/"
    std::string mcp_base_url;  // Exa's public MCP service (keyless route)
    ResearchProvider provider = ResearchProvider::exa;
    HostResolver resolve_host;  // checks the target URLs of contents and scrape
};
// 30-second requests, no redirects, answers up to 2 MiB.
std::expected<ResearchClient, WebResearchError> research_http_client(
    std::string base_url, ResearchProvider provider, HostResolver resolve_host = system_resolve_host,
    std::string exa_mcp_base_url = {});
// POSTs the body and reads the JSON answer; the key goes in `x-api-key`
// (Exa) or as bearer authorisation (Firecrawl), never into a message.
std::expected<core::Json, WebResearchError> post_research_json(const ResearchClient& client, std::string_view path,
                                                               const core::Json& body,
                                                               const std::optional<std::string>& key,
                                                               const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_search_with_key(
    const ResearchClient& client, const std::string& key, std::string_view query, std::string_view search_type,
    uint32_t max_results, const std::vector<std::string>& domains, const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_keyless_search(
    const ResearchClient& client, std::string_view query, std::string_view search_type, uint32_t max_results,
    const std::vector<std::string>& domains, const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_contents_with_key(const ResearchClient& client,
                                                                           const std::string& key,
                                                                           const std::vector<std::string>& urls,
                                                                           const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_keyless_contents(const ResearchClient& client,
                                                                          const std::vector<std::string>& urls,
                                                                          const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> firecrawl_search_web(const ResearchClient& client,
                                                                          std::string_view query,
                                                                          const std::optional<std::string>& key,
                                                                          uint32_t max_results,
                                                                          const core::CancelToken& cancel);
std::expected<FirecrawlScrapeResponse, WebResearchError> firecrawl_scrape_page(const ResearchClient& client,
                                                                               std::string_view url,
                                                                               std::string_view proxy,
                                                                               const std::optional<std::string>& key,
                                                                               const core::CancelToken& cancel);

// The stored key of a service, none when no usable one is stored, or why
// it could not be read.
using ResearchKeyResolver =
    std::function<host_tools::ToolResult<std::optional<std::string>>(ResearchProvider provider)>;
// The key of one service from the credential vault ("research.exa",
// "research.firecrawl"): its text when a usable one is stored, else none.
host_tools::ToolResult<std::optional<std::string>> resolve_research_api_key(
    const credentials::CredentialBroker* broker, ResearchProvider provider,
    const core::Clock& clock = core::system_clock_instance());
// The answer text of a search or contents call (pretty JSON).
host_tools::ToolResult<std::string> render_research_response(const WebResearchResponse& response);
// resolve_research_api_key over one broker.
ResearchKeyResolver research_key_resolver(std::shared_ptr<const credentials::CredentialBroker> broker,
                                          const core::Clock& clock = core::system_clock_instance());

inline constexpr std::string_view kDefaultExaApiBaseUrl = "https://api.exa.ai";
inline constexpr std::string_view kDefaultFirecrawlApiBaseUrl = "https://api.firecrawl.dev";
struct WebResearchConfig {
    std::string exa_api_base_url = std::string(kDefaultExaApiBaseUrl);
    std::string exa_mcp_base_url = std::string(kDefaultExaMcpBaseUrl);
    std::string firecrawl_api_base_url = std::string(kDefaultFirecrawlApiBaseUrl);
    ResearchKeyResolver resolve_key;  // null: no keys (the keyless routes)
    HostResolver resolve_host = system_resolve_host;
};
// The service addresses of the settings' endpoints (Exa's public MCP
// service under `exa_base_url`, Firecrawl under `firecrawl_base_url`), the
// built-in ones where none is set; keys from `resolve_key`.
WebResearchConfig web_research_config(const settings::V5Settings* settings, ResearchKeyResolver resolve_key);
// exa_search and exa_contents when Exa is available, firecrawl_search and
// firecrawl_scrape when Firecrawl is.
host_tools::ToolSet web_research_tools(const WebResearchConfig& config, bool exa_available, bool firecrawl_available);
// The research tools a run's tool set withholds.
std::vector<std::string> unavailable_web_research_tools(bool exa_available, bool firecrawl_available);

// ---------------------------------------------------------------------------
// The settings-bound `web_search` and `web_fetch`: one tool type over the web
// service the lawyer selected (DeepSeek by default, Exa or Firecrawl), bound
// to one run.

enum class WebServiceProvider { deepseek, exa, firecrawl };
std::string_view web_service_provider_name(WebServiceProvider provider);
// Exactly "deepseek", "exa" or "firecrawl".
std::optional<WebServiceProvider> parse_web_service_provider(std::string_view text);
// The tool setting `web_search_provider`: DeepSeek when it is unset, when it
// names no known service (logged) or when `settings` is null because the
// settings could not be read (logged).
WebServiceProvider selected_web_service_provider(const settings::V5Settings* settings);

struct WebSearchRequest {
    std::string query;
    std::optional<std::string> site;
    std::optional<uint64_t> max_results;
    std::optional<bool> need_content;
    std::vector<std::string> allowed_domains, blocked_domains;
};
struct WebFetchRequest {
    std::string url;
    std::optional<uint64_t> max_chars;
};
// By field name; members of other names are ignored, a wrong type is none.
std::optional<WebSearchRequest> decode_web_search_request(const core::Json& value);
std::optional<WebFetchRequest> decode_web_fetch_request(const core::Json& value);

// Length, parse, query-string and fragment checks of a page URL (no scheme
// or host checks); each refusal is logged with its reason and a length.
std::expected<void, WebResearchError> check_research_url(std::string_view url);
// One domain of a search filter, trimmed: ASCII letters, digits, "-" and
// dots between non-empty labels.
std::expected<std::string, WebResearchError> check_filter_domain(std::string_view domain);
// The query with its `site` / allowed / blocked filters written into it.
std::expected<std::string, WebResearchError> compose_filtered_query(const WebSearchRequest& request);

// DeepSeek's failure vocabulary.
WebResearchError deepseek_error(std::string_view code);
WebResearchError deepseek_status_error(int status);
bool value_reports_insufficient_balance(const core::Json& value);
// The failures only the user can cure: a missing or invalid key, no balance.
bool is_deepseek_credential_error(std::string_view code);
// The back-off before the second attempt from a Retry-After value.
std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> value, core::SystemTime now);

struct WebSearchItem {
    std::string title, url, snippet, summary;
    std::optional<std::string> content, published_date, site_name, site_icon;
    std::optional<double> rerank_score;
    std::optional<int64_t> authority;
    bool content_available = false;
    bool truncated = false;
};
struct WebSearchResponse {
    std::string notice;
    WebServiceProvider provider = WebServiceProvider::deepseek;
    std::string query;
    std::vector<WebSearchItem> results;
    std::string retrieved_at;
    bool truncated = false;
};
struct WebFetchResponse {
    WebServiceProvider provider = WebServiceProvider::deepseek;
    std::string url, title, content, retrieved_at;
    bool content_available = false;
    bool truncated = false;
};
// Every member written, absent values as null, keys in byte order.
core::Json web_search_response_json(const WebSearchResponse& response);
core::Json web_fetch_response_json(const WebFetchResponse& response);

inline constexpr std::string_view kDefaultDeepSeekApiBaseUrl = "https://api.deepseek.com";
struct DeepSeekWebConfig {
    std::string base_url = std::string(kDefaultDeepSeekApiBaseUrl);
    HostResolver resolve_host = system_resolve_host;  // checks fetched page URLs
    std::chrono::milliseconds timeout{30000};         // the whole call, retry included
};
std::expected<WebSearchResponse, WebResearchError> deepseek_search(const DeepSeekWebConfig& config, std::string_view key,
                                                                   std::string_view query,
                                                                   std::optional<uint64_t> max_results,
                                                                   std::optional<bool> need_content,
                                                                   const core::CancelToken& cancel);
std::expected<WebFetchResponse, WebResearchError> deepseek_fetch(const DeepSeekWebConfig& config, std::string_view key,
                                                                 std::string_view url, std::optional<uint64_t> max_chars,
                                                                 const core::CancelToken& cancel);

// Shared by the two web tools of one run: a DeepSeek key error latched for
// the rest of the run, and the lock that queues DeepSeek calls until one
// has shown that the key works.
struct WebServiceRunGate {
    std::mutex error_mutex;
    std::optional<WebResearchError> terminal_error;
    std::mutex deepseek_lock;
    std::atomic<bool> confirmed{false};
};

// The key of one call: its text, none (Exa or Firecrawl without a key), or
// why there is none to use.
using WebServiceKeyLease = std::function<std::expected<std::optional<std::string>, WebResearchError>()>;

struct WebServiceBinding {
    WebServiceProvider provider = WebServiceProvider::deepseek;
    WebServiceKeyLease lease;
    std::shared_ptr<WebServiceRunGate> gate = std::make_shared<WebServiceRunGate>();
    std::string run_id;
    DeepSeekWebConfig deepseek;
    // Exa and Firecrawl addresses and the resolver; its key resolver is unused.
    WebResearchConfig research;
    // Each call's time limit, from the moment it holds a permit.
    std::chrono::milliseconds call_timeout{30000};
};

// The run's binding: the selected service, its credential as found now
// (DeepSeek: "pi.deepseek", then "llm.deepseek"), a fresh gate; the service
// addresses from the settings' endpoints. Fails only for a run id that is
// not a UUID. `clock` times the key leases and must outlive the binding.
std::expected<WebServiceBinding, WebResearchError> bind_web_research_for_run(
    std::string_view run_id, const settings::V5Settings* settings,
    std::shared_ptr<const credentials::CredentialBroker> broker,
    const core::Clock& clock = core::system_clock_instance(), HostResolver resolve_host = system_resolve_host);

// `web_fetch` when `is_fetch`, else `web_search`; without a binding every
// call answers that DeepSeek is unavailable.
std::unique_ptr<host_tools::HostTool> web_service_tool(std::optional<WebServiceBinding> binding, bool is_fetch);
// Removes every tool of the same name and appends `tool`; drops `tool` when
// the set has none of that name.
void override_host_tool(host_tools::ToolSet& tools, std::unique_ptr<host_tools::HostTool> tool);
// Puts the settings-bound search and then fetch tool in place of the default ones.
void install_web_research_tools(host_tools::ToolSet& tools, const std::optional<WebServiceBinding>& binding);

// ---------------------------------------------------------------------------
// Reading one knowledge-base entry: read_kb_file

// What an entry says of its own validity as a law text.
struct KbEntryValidity {
    enum class Kind { historical_version, inactive_law };
    Kind kind = Kind::historical_version;
    std::optional<std::string> superseded_note;  // where the current version is, at most 300 characters
};
// The front-matter lines between the opening and closing "---", or none.
std::optional<std::vector<std::string>> split_front_matter_lines(std::string_view text);
// The value of `key` in those lines (quotes and trailing comments dropped).
std::optional<std::string> read_header_value(const std::vector<std::string>& header, std::string_view key);
// 失效, 废止, 尚未生效, 未生效 or 已被修改 in the trimmed text.
bool validity_text_is_inactive(std::string_view text);
std::optional<KbEntryValidity> kb_entry_validity(std::string_view text);
// A window of characters of the entry at `relative_path` under `root`
// (offset clamped, 10,000 characters by default), headed by a warning when
// the entry is not current law; or the refusal text. Paths outside the base,
// files over 5 MiB, binary and non-UTF-8 files are refused; no text names an
// absolute path.
std::expected<std::string, std::string> read_kb_entry_excerpt(const std::filesystem::path& root,
                                                              std::string_view relative_path,
                                                              std::optional<uint64_t> offset,
                                                              std::optional<uint64_t> length);
// Without a root every call answers that the knowledge base is not enabled.
std::unique_ptr<host_tools::HostTool> read_kb_file_tool(std::optional<std::filesystem::path> kb_root);
// The knowledge base's guide with its path line: `path_line`, or the
// unbound sentence when none is given. Never the real folder.
std::string render_local_kb_guide(const std::optional<std::string>& path_line);
// `get_local_kb_guide`; never fails.
std::unique_ptr<host_tools::HostTool> local_kb_guide_tool(bool kb_bound);

// ---------------------------------------------------------------------------
// Workspace documents for the workbench agent: list_artifacts, read_artifact

struct WorkspaceDocumentRow {
    std::string id, title;
    int64_t revision = 0;
    int64_t current_version = 0;
    std::string current_body;
    // "material_recognition_draft", a stored "*_playbook" kind, or "assistant_draft".
    std::string document_kind;
    std::string stored_kind;  // as stored, empty when none
    bool is_case_overview = false;
};
// The document the run's find-and-replace continues on.
struct WorkspaceLastTarget {
    std::string document_id;
    int64_t revision = 0;
    bool set_by_read = false;
    bool operator==(const WorkspaceLastTarget&) const = default;
};
// The one workspace whose documents a run's tools see.
struct WorkspaceToolContext {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id;
    std::optional<std::string> editor_document_id;  // open in the lawyer's editor
    std::mutex last_target_mutex;
    std::optional<WorkspaceLastTarget> last_target;
};
// The workspace's live documents, most recently updated first.
host_tools::ToolResult<std::vector<WorkspaceDocumentRow>> list_workspace_documents(const WorkspaceToolContext& context);
// One of them by its stable id; an id that is no UUID (or a path) or that
// the workspace does not hold is an argument error.
host_tools::ToolResult<WorkspaceDocumentRow> find_workspace_document(const WorkspaceToolContext& context,
                                                                     std::string_view document_id);
// The edit policy shown to the workbench agent.
bool is_playbook_kind(std::string_view kind);
std::optional<std::string> document_read_only_reason(const WorkspaceDocumentRow& row);
std::string label_document_kind(const WorkspaceDocumentRow& row);
// list_artifacts and read_artifact over one context.
host_tools::ToolSet workspace_document_tools(std::shared_ptr<WorkspaceToolContext> context);

// ---------------------------------------------------------------------------
// The tool set of a run by its kind

enum class RunToolKind {
    case_turn,      // a workbench or case turn
    execution_tab,  // a turn on one of the five execution tabs
};
struct RunToolEnv {
    RunToolKind kind = RunToolKind::case_turn;
    // The bound case: its material, note, re-recognition and plan tools.
    std::optional<CaseRunToolScope> case_scope;
    // With a root (the local knowledge base is enabled): save_local_kb_material,
    // the four editing tools and save_company_report.
    KbToolEnv kb;
    // With a configuration: the research tools of the available services.
    std::optional<WebResearchConfig> research;
    bool exa_available = false;
    bool firecrawl_available = false;
    // The run's workspace: list_artifacts and read_artifact over its documents.
    std::shared_ptr<WorkspaceToolContext> workspace;
    // With a binding: the settings-bound web_search / web_fetch in place of
    // any default ones the set holds.
    std::optional<WebServiceBinding> web_service;
    // The run's frozen skill set: one read_legal_skill over it.
    std::optional<std::vector<FrozenSkillEntry>> frozen_skills;
    // Execution tabs: the tab's report tools; without them the tab is not
    // valid and the set is empty.
    std::optional<ExecutionReportToolsSpec> execution;
    // A report run starts from an empty set: the tab's context, the case's
    // material reads and the report tools only.
    bool execution_report_run = false;
};
// The host tools a run of that kind gets, in order.
host_tools::ToolSet run_tool_set(const RunToolEnv& env);
// Removes every tool of the same name and appends `tool`.
void install_replacing(host_tools::ToolSet& tools, std::unique_ptr<host_tools::HostTool> tool);

}  // namespace qm::agent_tools
