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

#include "archive/archive.h"
#include "core/json.h"
#include "llm_gateway/llm_gateway.h"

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

// The bytes of one entry file; none when there is no file; a link, a folder
// or more than 512 KiB is refused.
std::expected<std::optional<std::string>, std::string> read_preprocess_cache_file(const std::filesystem::path& path);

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

struct PreprocessRunInput {
    archive::ArchiveKind kind = archive::ArchiveKind::litigation;
    std::vector<RunSource> sources;
    std::map<std::string, std::string> expected_hashes;  // normalised path → lower-case SHA-256
    std::set<std::string> ambiguous;
    // No batch checkpoint is kept yet, so a restore finds nothing saved and
    // a retry sends every batch.
    bool restore_only = false, retry_unfinished = false;
};

// What the run reaches outside itself. The model call takes the job's
// cancel token, whatever `call.cancel` holds.
struct PreprocessRunPorts {
    std::function<std::expected<SourceText, std::string>(const RunSource&)> read_text;
    // After the model: whether every read source is still the one read.
    std::function<archive::SourceCheckOutcome(const std::vector<std::string>& rel_paths)> check_sources;
    std::function<std::expected<settings::Settings, std::string>()> settings;
    llm_gateway::LlmServiceBases bases;
    llm_gateway::GatewayCallOptions call;
    archive::PreprocessEventSink sink;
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
};

// Registers `archive_preprocess_start`, whose started job runs on the
// shared worker pool.
void register_archive_sorting_commands(commands::CommandTable& table);

}  // namespace qm::archive_sorting
