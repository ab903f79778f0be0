// The AI sorting of a case's materials for the archive: what a model reply
// for one batch must look like before any of it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive.h"
#include "foundation/core/json.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::archive_sorting {

inline constexpr std::size_t kMaxReplyChars = 524'288;
inline constexpr std::size_t kMaxReplyItems = 4'000;
inline constexpr std::size_t kMaxReplyFieldChars = 600;

// One validated suggestion of a reply (trimmed; paths with "/").
struct SuggestionItem {
    std::string rel_path, code;
    float confidence = 0.0f;
    std::string reason, source_role;  // "unknown", "our" or "opposing"
    std::optional<std::uint32_t> start, end;  // both or neither, 1 <= start <= end
    std::string quote, candidate_id, decision;  // decision: "", "accept" or "reject"
};

struct ValidatedSuggestions {
    std::vector<SuggestionItem> items;
    std::string note;
};

// Takes or refuses a batch reply as a whole; the error is one Chinese
// message for the lawyer ("模型输出被截断", "模型给出的类别不在本案清单内" ...).
std::expected<ValidatedSuggestions, std::string> validate_suggestion_output(std::string_view reply,
                                                                            archive::ArchiveKind kind);

// The stored form of an accepted suggestion (keys relPath, code,
// confidence, reason, sourceRole, start, end, quote, candidateId, decision;
// start and end left out when absent).
core::Json suggestion_item_json(const SuggestionItem& item);
// Every key but start and end required; unknown keys ignored.
std::expected<SuggestionItem, std::string> suggestion_item_from_json(const core::Json& value);

// Whether an accepted suggestion stays inside what its batch sent: its
// source, a page range within a sent window (with its candidate), or, for a
// whole paged PDF, every window of that source.
bool suggestion_in_batch_scope(const SuggestionItem& item, const std::vector<archive::PreparedSource>& sources,
                               const std::vector<archive::SortWorkUnit>& units);

// ---------------------------------------------------------------- fingerprints of saved work

// SHA-256 (lower-case hex) of the cache namespace, 0xFF, the kind, 0xFF and
// the payload.
std::string archive_cache_digest(std::string_view kind, std::string_view payload);
// SHA-256 of the three texts, each followed by 0xFF.
std::string fingerprint_of_parts(std::string_view a, std::string_view b, std::string_view c);
// The digest of the screenshots' feature texts, whatever their order.
std::string image_feature_digest(std::vector<std::string> feature_texts);

// ---------------------------------------------------------------- the store of saved sorting work

// Batch checkpoints, cached suggestions and cached screenshot groups: one
// JSON file per key in a folder per case under the v5 folder, replaced
// whole, never deleted, bounded per entry, per case and in total.
inline constexpr std::string_view kPreprocessCacheRuleVersion = "archive-preprocess-cache/9";
inline constexpr std::string_view kImageGroupRuleVersion = "archive-image-groups/3";
inline constexpr std::uint64_t kMaxCacheEntryBytes = 524'288;
inline constexpr std::uint64_t kMaxCaseCacheBytes = 8'388'608;
inline constexpr std::uint64_t kMaxCacheRootBytes = 67'108'864;
inline constexpr std::size_t kMaxCachedSources = 200;
inline constexpr std::size_t kMaxCachedSpansPerSource = 64;

enum class CacheEntryKind { Checkpoint, ImageGroups, Suggestions };

std::filesystem::path preprocess_cache_root(const std::filesystem::path& v5_dir);
// The case's folder; the case id must be 1 to 64 ASCII letters, digits, "-" or "_".
std::expected<std::filesystem::path, std::string> preprocess_cache_case_dir(const std::filesystem::path& v5_dir,
                                                                           std::string_view case_id);
// The entry's file; the key must be 64 hex digits (checked before the case id).
std::expected<std::filesystem::path, std::string> preprocess_cache_entry_path(const std::filesystem::path& v5_dir,
                                                                             std::string_view case_id,
                                                                             std::string_view key, CacheEntryKind kind);

// Regular files directly in the folder (0 when it cannot be listed).
std::uint64_t case_cache_bytes(const std::filesystem::path& case_dir);
// Files and case folders one level below the root; a link there fails.
std::expected<std::uint64_t, std::string> preprocess_cache_total_bytes(const std::filesystem::path& cache_root);

// Writes one record (its JSON form) under the process-wide cache write lock:
// version, counts and case checked, size bounds charged only for growth,
// then an atomic replace. The previous entry stays on any failure.
// `before_rename` runs once the new bytes are whole on disk (where tests
// stop a writer).
std::expected<void, std::string> write_preprocess_cache_entry(const std::filesystem::path& v5_dir,
                                                              std::string_view case_id, std::string_view key,
                                                              CacheEntryKind kind, const core::Json& record,
                                                              const std::function<void()>& before_rename = {});

// The same for a record already written out (not a suggestion record,
// whose counts are checked on its JSON form): `rule_version` and
// `record_case_id` are the record's own, checked as above.
std::expected<void, std::string> write_preprocess_cache_record_text(const std::filesystem::path& v5_dir,
                                                                    std::string_view case_id, std::string_view key,
                                                                    CacheEntryKind kind, std::string_view rule_version,
                                                                    std::string_view record_case_id, std::string bytes,
                                                                    const std::function<void()>& before_rename = {});

// The bytes of one entry file; none when there is no file; a link, a folder
// or more than 512 KiB is refused.
std::expected<std::optional<std::string>, std::string> read_preprocess_cache_file(const std::filesystem::path& path);

// ---------------------------------------------------------------- records of saved work

// The digest of a start request's input identity: its pieces (split at line
// feeds and record separators, trimmed, empty ones dropped) sorted, without
// repeats, each followed by a line feed; empty for a blank text or one over
// 1,048,576 characters.
std::string preprocess_input_digest(std::string_view identity);
// What saved work is stamped with: the input identity's digest, or the
// trimmed plan revision when the identity is blank.
std::string preprocess_revision_key(std::string_view plan_revision, std::string_view input_identity);

struct FailedBatch {
    std::uint64_t ordinal = 0;  // from 1
    std::string reason;
    bool operator==(const FailedBatch&) const = default;
};
struct CheckpointItem {
    std::uint64_t ordinal = 0;
    core::Json item;  // one accepted suggestion in its stored form
    bool operator==(const CheckpointItem&) const = default;
};

// What a run has obtained so far, batch by batch; the file key is its
// request digest.
struct BatchCheckpoint {
    std::string rule_version{kPreprocessCacheRuleVersion};
    std::string case_id, plan_revision, model_fingerprint, context_fingerprint, request_digest;
    std::uint64_t planned_batches = 0;
    std::vector<std::string> batch_digests;
    std::vector<std::uint64_t> done_batches;  // ascending
    std::vector<FailedBatch> failed_batches;  // in the order of failure
    std::vector<CheckpointItem> items;
    bool operator==(const BatchCheckpoint&) const = default;
};

// Every key written, in order; reading refuses unknown, missing or
// mistyped keys.
core::Json batch_checkpoint_json(const BatchCheckpoint& checkpoint);
std::optional<BatchCheckpoint> batch_checkpoint_from_json(const core::Json& value);
// Ordinals within 1..planned, none twice in a list, none both done and failed.
bool checkpoint_is_consistent(const BatchCheckpoint& checkpoint);
// Replaces what the checkpoint holds of batch `ordinal`: its items, and
// done (succeeded) or failed (with a reason; without one nothing is kept).
void record_batch_outcome(BatchCheckpoint& checkpoint, std::uint64_t ordinal, bool succeeded,
                          const std::vector<core::Json>& items, const std::optional<std::string>& reason);
// The ordinals 1..planned not done, ascending.
std::vector<std::uint64_t> pending_batches(const BatchCheckpoint& checkpoint);

struct CheckpointIdentity {
    std::string case_id, plan_revision, model_fingerprint, context_fingerprint, request_digest;
};
// The checkpoint of exactly this identity, when it reads whole and is
// consistent; anything else is nothing.
std::optional<BatchCheckpoint> read_checkpoint(const std::filesystem::path& v5_dir, const CheckpointIdentity& id);
std::expected<void, std::string> write_checkpoint(const std::filesystem::path& v5_dir, const BatchCheckpoint& checkpoint,
                                                  const std::function<void()>& before_rename = {});
// The text of a checkpoint's items kept between the writes of one run, by
// batch, so that each write writes out only the batches that changed. The
// caller forgets a batch whenever it records that batch's outcome.
class CheckpointItemTexts {
public:
    void forget(std::uint64_t ordinal) { texts_.erase(ordinal); }
    // The record's text, exactly as batch_checkpoint_json(checkpoint) dumps.
    std::string record_text(const BatchCheckpoint& checkpoint);

private:
    struct Kept {
        std::size_t count = 0;
        std::string text;
    };
    // The keys that stay the same through a run (up to the batch digests),
    // written out once, with the values they were written from.
    struct Head {
        std::string rule_version, case_id, plan_revision, model_fingerprint, context_fingerprint, request_digest;
        std::uint64_t planned_batches = 0;
        std::vector<std::string> batch_digests;
        std::string text;  // the record's opening up to its batch digests, without a closing brace
    };
    const std::string& head_text(const BatchCheckpoint& checkpoint);
    std::map<std::uint64_t, Kept> texts_;
    std::optional<Head> head_;
};
std::expected<void, std::string> write_checkpoint(const std::filesystem::path& v5_dir, const BatchCheckpoint& checkpoint,
                                                  CheckpointItemTexts& texts,
                                                  const std::function<void()>& before_rename = {});
// Every readable checkpoint of the case under this revision key, in file
// name order; unreadable or foreign files are skipped.
std::vector<BatchCheckpoint> list_case_checkpoints(const std::filesystem::path& v5_dir, std::string_view case_id,
                                                   std::string_view plan_revision);

struct CachedSpan {
    std::optional<std::uint32_t> start, end;
    std::string code;
    std::optional<float> confidence;  // none: not finite
    std::string reason, source_role, quote;
    bool operator==(const CachedSpan&) const = default;
};
struct CachedSuggestion {
    std::string rel_path, container, source_key;
    std::uint32_t physical_pages = 0;
    bool pages_trusted = false;
    std::vector<CachedSpan> spans;
    bool operator==(const CachedSuggestion&) const = default;
};
// A finished run's result, taken instead of asking the model again.
struct CachedSuggestions {
    std::string rule_version{kPreprocessCacheRuleVersion};
    std::string case_id, plan_revision;
    std::vector<std::string> source_keys;
    std::vector<CachedSuggestion> sources;
    std::string model_note;
    std::string completeness = "complete";  // or "partial"
    std::vector<std::string> failed_source_keys;
    bool operator==(const CachedSuggestions&) const = default;
};

core::Json cached_suggestions_json(const CachedSuggestions& record);
// `completeness` and `failedSourceKeys` may be missing; every other key is
// required and no other key is taken.
std::optional<CachedSuggestions> cached_suggestions_from_json(const core::Json& value);
std::expected<void, std::string> write_suggestion_cache(const std::filesystem::path& v5_dir, std::string_view key,
                                                        const CachedSuggestions& record);
// A miss (none), a record of this case, revision and set of source keys, or
// why the entry was not used ("建议缓存条目损坏，已忽略。" ...).
std::expected<std::optional<CachedSuggestions>, std::string> read_suggestion_cache(
    const std::filesystem::path& v5_dir, std::string_view case_id, std::string_view key,
    std::string_view plan_revision, std::vector<std::string> source_keys);

struct GroupEvidence {
    std::string member, kind, quote;
    bool operator==(const GroupEvidence&) const = default;
};
// One group of screenshots as the grouping proposes it.
struct ImageGroupDraft {
    std::string group_id, title;
    std::vector<std::string> members, member_shas;
    std::string category_code, reason;
    std::vector<GroupEvidence> evidence;
    std::string order_reason;
    bool order_unconfirmed = false;
    std::string source;  // "model", "session" or "message"
    std::optional<std::string> verified_session_title;
    bool operator==(const ImageGroupDraft&) const = default;
};
// A screenshot grouping kept for the same screenshots, model and context.
struct CachedImageGroups {
    std::string rule_version{kPreprocessCacheRuleVersion};
    std::string group_rule_version{kImageGroupRuleVersion};
    std::string case_id, plan_revision, model_fingerprint, context_fingerprint, feature_digest;
    std::vector<ImageGroupDraft> groups;
    std::vector<std::string> rejected, notes, unprocessed;
    std::vector<std::uint64_t> done_feature_batches;  // ascending, no repeats
    std::vector<ImageGroupDraft> round1_drafts;
    std::string merge_status;  // "not_attempted", "not_needed", "succeeded", "failed" or empty
    bool complete = false;
    bool operator==(const CachedImageGroups&) const = default;
};
// One group in its stored form (the form the job's `imageGroups` shows too).
core::Json image_group_draft_json(const ImageGroupDraft& group);
core::Json cached_image_groups_json(const CachedImageGroups& record);
// The lists and `mergeStatus` may be missing; a group's unknown keys are
// skipped, the record's are not.
std::optional<CachedImageGroups> cached_image_groups_from_json(const core::Json& value);
std::expected<void, std::string> write_image_groups_cache(const std::filesystem::path& v5_dir, std::string_view key,
                                                          const CachedImageGroups& record);
struct ImageGroupsIdentity {
    std::string case_id, plan_revision, model_fingerprint, context_fingerprint, feature_digest;
};
// The entry of exactly this identity; `complete` reads false after a failed merge.
std::optional<CachedImageGroups> read_image_groups_cache(const std::filesystem::path& v5_dir, std::string_view key,
                                                         const ImageGroupsIdentity& id);

// ---------------------------------------------------------------- screenshot features and grouping requests

// One read source as the screenshot grouping sees it, in the run's source
// order (every kind; only pictures give a feature).
struct ImageSourceText {
    std::string rel_path, sha256;
    std::string text;  // the recognised text, its windows joined by "\n"
};

struct ImageFeature {
    std::string id;  // "img-0001", by order among the pictures
    std::string rel_path, sha256;
    std::vector<std::string> participants, dates;  // at most 8 each
    std::string head, tail, first_line;
    std::vector<std::string> message_lines;  // at most 24
    std::vector<std::string> timestamps;     // "YYYY-MM-DD HH:MM", ascending, distinct
    std::vector<std::string> head_anchors, tail_anchors;
    std::optional<std::string> session_title;
    std::string body_identity;  // "vision-transcription" or "ocr-body"
    std::size_t source_index = 0;
    std::size_t message_line_count = 0;
    bool marker_only = false, usable = false;
};

// 2 to 12 characters, at least 2 of them CJK, no sentence punctuation.
bool is_participant_name(std::string_view text);
// The speaker of a short "名字：内容" line.
std::optional<std::string> participant_of_line(std::string_view line);
std::vector<std::string> collect_message_lines(std::string_view body);
std::size_t count_message_lines(std::string_view body);
// The first n characters.
std::string truncate_chars(std::string_view text, std::size_t n);
// The body's lines joined by spaces: its first (head) or last 120 characters.
std::string feature_excerpt(std::string_view body, bool head);
std::vector<ImageFeature> build_image_features(const std::vector<ImageSourceText>& sources);
// The `featureDigest` of a screenshot grouping.
std::string image_features_digest(const std::vector<ImageFeature>& features);

// clamp(window - 2,000, 6,000, 48,000) tokens.
std::size_t screenshot_grouping_budget(std::uint64_t context_window);
// What one batch's features may cost in characters: the budget less 2,600,
// at least 1,000.
std::size_t feature_char_budget(std::size_t grouping_budget);
std::size_t feature_cost(const ImageFeature& feature);
struct FeatureBatches {
    std::vector<std::vector<std::size_t>> batches;  // positions in the feature list, 1 to 24 each
    std::vector<std::size_t> left_out;              // not usable, or too large for any batch
};
FeatureBatches plan_feature_batches(const std::vector<ImageFeature>& features, std::size_t grouping_budget);
std::string build_grouping_prompt(archive::ArchiveKind kind, const std::vector<ImageFeature>& features,
                                  const std::vector<std::size_t>& batch, std::string_view coverage_note);
struct SummaryPrompt {
    std::string text;
    bool compact = false;
};
// The request that merges across batches; none when no feature is usable or
// even the compact form passes the budget less 2,600 characters.
std::optional<SummaryPrompt> build_summary_prompt(archive::ArchiveKind kind, const std::vector<ImageFeature>& features,
                                                  const std::vector<ImageGroupDraft>& batch_groups,
                                                  std::size_t grouping_budget);

struct RawEvidence {
    std::string member, kind, quote;
};
struct RawGroup {
    std::vector<std::string> members;
    std::string title, category_code, order_basis, order_reason, uncertain_reason;
    std::vector<RawEvidence> evidence;
};
struct RawGroupOutput {
    std::vector<RawGroup> groups;
    std::string note;  // trimmed
};
// The groups of a reply, or one message ("模型输出被截断",
// "模型输出的字段不在约定范围内" ...). Every key is optional; no other key,
// no key twice, every value of its type; at most 128 groups.
std::expected<RawGroupOutput, std::string> parse_group_reply(std::string_view reply);

// ---------------------------------------------------------------- the check of proposed screenshot groups

// The 收费凭证 codes of the three catalogues, as the archive's own rules know them.
using archive::is_fee_voucher_code;

// One note per path that names more than one recognised text, in the set's
// order: such a path is not read at all.
std::vector<std::string> duplicate_text_notes(const std::set<std::string>& paths);

// Words of at least 2 characters found in the head, tail or a message line.
bool contains_quote(const ImageFeature& feature, std::string_view quote);
// a's first plain message line of more than 7 characters that b also has.
std::optional<std::string> shared_line(const ImageFeature& a, const ImageFeature& b);
bool titles_clearly_differ(const ImageFeature& a, const ImageFeature& b);
// Every member reached from the first through the same title or a shared
// line, never across clearly different titles.
bool members_connected(const std::vector<ImageFeature>& features, const std::vector<std::size_t>& members);
// Whether the members' order is borne out by their time stamps ("time") or
// by their messages running on ("message").
bool order_basis_holds(const std::vector<ImageFeature>& features, const std::vector<std::size_t>& members,
                       std::string_view basis);

struct GroupCheckResult {
    std::vector<ImageGroupDraft> accepted;
    std::vector<std::string> rejections;  // "第n组：…", one per refused proposal
    std::set<std::size_t> verified;       // positions with a verified quote
};
// The proposals of one batch (`allowed`: the positions it sent) or of the
// summary request (no restriction).
GroupCheckResult check_proposed_groups(archive::ArchiveKind kind, const std::vector<ImageFeature>& features,
                                       const std::vector<RawGroup>& proposals,
                                       const std::optional<std::set<std::size_t>>& allowed);
// A saved group still true of the current screenshots, else none.
std::optional<ImageGroupDraft> recheck_saved_group(const std::vector<ImageFeature>& features,
                                                   const ImageGroupDraft& saved);
struct FinishedImageGroups {
    std::vector<ImageGroupDraft> groups;
    std::vector<std::string> notes;
};
// One list per succeeded batch; the summary's groups replace them when the
// summary succeeded. Repeats and groups that compete for a member go.
FinishedImageGroups finish_image_groups(const std::vector<std::vector<ImageGroupDraft>>& batch_groups,
                                        const std::optional<std::vector<ImageGroupDraft>>& summary_groups);

// ---------------------------------------------------------------- the screenshot grouping of a run

// What one grouping request gave: a reply, or why there is none.
struct GroupingReply {
    std::optional<std::string> content;  // none: the request failed
    std::string error;                   // the failed request's text for the lawyer
    bool truncated = false;              // finish reason "length"
    bool cancelled = false;              // the job was cancelled during the request
};

enum class SummaryStatus { NotNeeded, Done, Failed };

struct ScreenshotGroupingInput {
    archive::ArchiveKind kind = archive::ArchiveKind::litigation;
    std::vector<ImageFeature> features;
    std::size_t budget = 6'000;  // the grouping budget in tokens
    // Batches (from 1) an earlier run finished, with the groups they gave;
    // these are not sent again.
    std::map<std::size_t, std::vector<ImageGroupDraft>> reused;
};

struct ScreenshotGrouping {
    std::vector<ImageGroupDraft> groups;
    std::vector<std::string> notes;
    std::vector<std::string> uncovered;  // relative paths, each once, in the order added
    std::size_t rejected = 0, requests = 0;
    std::vector<std::size_t> done_batches;  // ascending, from 1
    std::vector<ImageGroupDraft> batch_groups;  // what the succeeded batches gave, before the merge
    SummaryStatus summary = SummaryStatus::NotNeeded;
    bool cancelled = false, complete = false;
};

// The batches one at a time, then the summary across batches when there
// were at least two, then the merge. `ask` sends one prompt (120 s, 2,000
// tokens, JSON); `cancelled` is asked before every request; `batch_done`
// hears of every succeeded batch so that it can be saved.
ScreenshotGrouping run_screenshot_grouping(
    const ScreenshotGroupingInput& input, const std::function<GroupingReply(const std::string& prompt)>& ask,
    const std::function<bool()>& cancelled,
    const std::function<void(const ScreenshotGrouping& so_far)>& batch_done = {});
// The notes a run adds for its grouping, in order: failed writes, the
// grouping's own notes, refused proposals, proposed groups, uncovered
// screenshots.
std::vector<std::string> screenshot_grouping_notes(const ScreenshotGrouping& grouping, std::size_t write_failures);

// ---------------------------------------------------------------- what a run's saved work is keyed by

// "unconfigured" without settings, else the digest of the backend kind and
// the trimmed endpoint and model of the configured profile.
std::string compute_model_fingerprint(const std::expected<settings::Settings, std::string>& settings,
                                      const llm_gateway::LlmServiceBases& bases);

std::string_view archive_kind_label(archive::ArchiveKind kind);  // 诉讼, 刑事, 非诉

// The case as the model is told about it.
struct SortContext {
    std::string case_id, plan;  // plan: the revision key
    archive::ArchiveKind kind = archive::ArchiveKind::litigation;
    std::string stance;
    std::vector<std::string> firms;
    std::string model_fingerprint;
};
std::string context_line(const SortContext& context);
std::string context_digest(const SortContext& context);
// "pages:unmapped", "pages:none" or "pages:1-7,8-10;unread:11-12".
std::string source_pages_description(const archive::PreparedSource& source,
                                     const std::vector<std::uint32_t>& unsent_pages);
// The digest of everything a run's answer depends on: rules, case, model,
// prompt, every window sent and, per source, its identity and pages
// description (`source_fields`).
std::string request_fingerprint(const SortContext& context, const std::vector<archive::PreparedSource>& sources,
                                const std::vector<std::string>& source_fields);

// ---------------------------------------------------------------- suggestions as the lawyer sees them

// One suggestion for one file.
struct SuggestionSpan {
    std::string code;  // a category code or "unclassified"
    std::string reason, excerpt, source_role, withheld_reason;
    std::optional<std::uint32_t> start, end;  // both absent: the whole file
    float confidence = 0.0f;
    bool fee_verified = false, confirmed = false;
};

// A file as the assembly reads it: what was sent of it and the pages that
// were not.
struct AssemblySource {
    const archive::PreparedSource* prepared = nullptr;
    std::vector<std::uint32_t> unsent_pages;
};

struct SourceSuggestions {
    std::size_t source_index = 0;
    std::vector<SuggestionSpan> spans;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uncovered_pages;
};

// Appends a sentence: "。" after a text that does not end a sentence, then a
// space, then the sentence.
std::string append_sentence(std::string text, std::string_view sentence);
// Markdown to plain text, white space collapsed, at most 600 characters and "…".
std::string normalise_excerpt(std::string_view text);
// The page ranges of a trusted source that no span covers (a whole-file
// span covers what was sent).
std::vector<std::pair<std::uint32_t, std::uint32_t>> uncovered_page_ranges(const archive::PreparedSource& source,
                                                                           const std::vector<SuggestionSpan>& spans);
// The files that got at least one suggestion, in source order: the first
// whole-file item per file, page spans inside one sent window and not
// overlapping an earlier one, each with its excerpt, fee check and
// `confirmed`.
std::vector<SourceSuggestions> assemble_source_suggestions(archive::ArchiveKind kind,
                                                           const std::vector<AssemblySource>& sources,
                                                           const std::vector<SuggestionItem>& items,
                                                           const std::vector<std::string>& firms);
// The local rules' category (`local`, as `classify_by_rules` gives it) as a
// whole-file suggestion.
SourceSuggestions local_source_suggestion(archive::ArchiveKind kind, const AssemblySource& source,
                                          const core::Json& local, const std::vector<std::string>& firms);
core::Json suggestion_span_json(const SuggestionSpan& span);

}  // namespace qm::archive_sorting

// ---------------------------------------------------------------- the run of one sorting job

namespace qm::archive_sorting {

inline constexpr std::size_t kMaxRunSources = 200;
inline constexpr std::size_t kRunCharBudget = 240'000;
inline constexpr std::size_t kWindowChars = 24'000;
inline constexpr std::size_t kWindowsPerSource = 8;

// The lawyer's text for a failed model call ("请求超时", "模型服务暂时不可用（HTTP 502）" ...).
std::string model_error_text(const llm_gateway::LlmGatewayError& error);

// One selected source as the start hands it over, in the case's list order.
struct RunSource {
    std::string rel_path;    // as selected
    std::string source_key;  // "relPath|sha256" of an explicitly chosen source, else empty
    bool has_text = false;
};

// What reading one source's recognised text gives.
struct SourceText {
    std::string text, content_sha256;
    std::vector<std::string> pages;  // one text per page when a trusted page map exists
    std::uint32_t physical_pages = 0;
    bool pdf = false;
};

// The windows of one source within what is left of the run's budget (which
// loses what they cost): a text without page map as one window of at most
// 24,000 characters; pages as "--- 第 N 页 ---" blocks in at most 8 windows
// of 24,000. The pages not sent are added to `unsent`.
archive::PreparedSource cut_source_windows(const std::string& rel_path, const SourceText& text, std::size_t& budget,
                                           std::vector<std::uint32_t>& unsent);

struct PreprocessRunInput {
    archive::ArchiveKind kind = archive::ArchiveKind::litigation;
    std::vector<RunSource> sources;
    std::map<std::string, std::string> expected_hashes;  // normalised path → lower-case SHA-256
    std::set<std::string> ambiguous;
    bool restore_only = false, retry_unfinished = false;
    // Where the run keeps and finds its saved work; without it nothing is
    // saved and nothing is restored.
    std::optional<std::filesystem::path> v5_dir;
    std::string case_id, revision_key, stance;
    std::string case_kind;  // the case's classification text, as the model is told it
    std::vector<std::string> firms;
    // The model fingerprint taken at the start; a run that finds another one
    // when it asks the model stops. Blank: taken when the run reads the settings.
    std::string model_fingerprint;
};

// What the run reaches outside itself. The model call takes the job's
// cancel token, whatever `call.cancel` holds.
// The model's context window in tokens as the settings give it (its
// profile's, the setting's or the default).
using ContextWindowOf = std::function<std::uint64_t(const settings::Settings&)>;
inline constexpr std::uint64_t kDefaultContextWindow = 32'768;

struct PreprocessRunPorts {
    // The host's data space, resolved again when the run starts; a failure
    // fails the job before anything is read.
    std::function<std::expected<std::string, std::string>()> data_space;
    std::function<std::expected<SourceText, std::string>(const RunSource&)> read_text;
    // After the model: whether every read source is still the one read.
    std::function<archive::SourceCheckOutcome(const std::vector<std::string>& rel_paths)> check_sources;
    std::function<std::expected<settings::Settings, std::string>()> settings;
    llm_gateway::LlmServiceBases bases;
    llm_gateway::GatewayCallOptions call;
    archive::PreprocessEventSink sink;
    // Without it the screenshot grouping plans for the default window.
    ContextWindowOf context_window;
};

// Reads the sources, asks the model batch by batch (one request at a time),
// checks every reply and closes the job as done, partial, cancelled or
// failed. Never throws; every problem becomes a note of the job.
void run_archive_preprocess(archive::LivePreprocessJob& job, const PreprocessRunInput& input,
                            const PreprocessRunPorts& ports);

// The model a started job asks, when the composition (or a test) gives
// one as managed state; without it the saved settings and the current
// service addresses.
struct PreprocessModelAccess {
    std::function<std::expected<settings::Settings, std::string>()> settings;
    llm_gateway::LlmServiceBases bases;
    llm_gateway::GatewayCallOptions call;
    ContextWindowOf context_window;  // empty: the one the commands were registered with
};

// What the recovery check answers: whether a checkpoint of this revision,
// model and context whose items all belong to the selection is saved.
struct RecoveryAnswer {
    bool available = false;
    std::uint64_t done_batches = 0, planned_batches = 0;
    std::vector<std::string> failed_notes;  // "#3: 请求超时"
};
core::Json recovery_answer_json(const RecoveryAnswer& answer);
// `selection_keys`: "relPath|sha256" of each selected source with an
// expected digest. Of the fitting checkpoints the one with the most done
// batches wins (the first listed on a tie).
RecoveryAnswer find_recovery_checkpoint(const std::filesystem::path& v5_dir, std::string_view case_id,
                                        std::string_view revision_key, std::string_view model_fingerprint,
                                        std::string_view context_digest, const std::set<std::string>& selection_keys);

// Registers `archive_preprocess_start` (its job runs on the shared worker
// pool) and `archive_preprocess_recovery`; `context_window` reads the
// model's window for the screenshot grouping's budget.
void register_archive_sorting_commands(commands::CommandTable& table, ContextWindowOf context_window = {});

}  // namespace qm::archive_sorting
