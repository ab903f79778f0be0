// Tidying single-article caches of the legal-data service: finding the one
// text of a law article that the knowledge base holds, the plan that tells
// which cached articles duplicate a locally kept whole regulation, and the
// move of those caches (files and index entries) into one trash batch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "law/local_kb/article_text.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

// ---------------------------------------------------------------- locating

struct KbSearchExclusion {
    enum class Kind { None, Path, SingleArticleCaches };
    Kind kind = Kind::None;
    std::string path;
};
bool excluded_by_rule(const KbSearchExclusion& rule, std::string_view relative_path);

struct ArticleMatch {
    std::string text;
    bool superseded = false;
};
// The one text of the article in the base, or none when there is none or
// several differ. The only error is "引用原文路径超出知识库边界".
std::expected<std::optional<ArticleMatch>, std::string> locate_article_in_kb(const std::filesystem::path& root,
                                                                             const LawArticleIdentity& target,
                                                                             const DetailCitation* receipt,
                                                                             const KbSearchExclusion& exclusion);
std::optional<std::string> best_matching_text(const DetailCitation* receipt, std::string_view article_text,
                                              const std::optional<std::string>& excerpt);

// ---------------------------------------------------------------- plan

// 第{中文数字}条
std::string chinese_article_label(std::uint32_t number);
std::optional<std::uint32_t> article_number_in_text(std::string_view text);
struct NoteHistoryFlags {
    bool historical = false, not_current = false;
};
NoteHistoryFlags note_history_flags(std::string_view file_name, std::string_view text);

struct TidyEntry {
    std::string key, path, title, article;
};
struct TidyRemovableGroup {
    std::string law_name, law_key;
    std::uint64_t count = 0;
    std::vector<TidyEntry> entries;
};
struct TidyRetainedEntry {
    std::string key, path, title, law_name, article, reason;
};
// The key a law is grouped and matched by: its normal name, or the name
// itself when it has none.
std::string law_key_of(std::string_view law_name);
struct TidySupplement {
    std::string law_name, law_key;
    std::uint64_t single_count = 0;
    std::uint32_t estimated_credits = 5;
};
struct CacheTidyPreview {
    std::vector<TidyRemovableGroup> removable;
    std::vector<TidyRetainedEntry> retained;
    std::vector<TidySupplement> supplements;
    core::Json to_json() const;
};
// The label of a retain reason code (没有整部, …); the code itself when unknown.
std::string_view tidy_retain_reason_label(std::string_view code);
// What cannot be read of an entry only shapes the plan; an index.json that
// cannot be read fails it (an empty plan would hide the damage). Blocking.
std::expected<CacheTidyPreview, std::string> plan_yuandian_cache_tidy(const std::filesystem::path& root);

// ---------------------------------------------------------------- move

struct TidyMovedEntry {
    std::string key, path, law_name, article;
};
struct TidyKeyNote {
    std::string key, reason;
};
struct CacheTidyMoveReport {
    std::vector<TidyMovedEntry> moved;
    std::vector<TidyKeyNote> skipped, failed;
    core::Json to_json() const;
};
struct SingleCacheMoveOutcome {
    std::vector<std::string> moved;
    std::vector<TidyKeyNote> failed;
};
struct CacheMoveOptions {
    const core::Clock* clock = nullptr;
    // Renames a file; answers 0 or an errno (tests make a rename fail).
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// Plans again, then moves the ticked caches that are still removable.
std::expected<CacheTidyMoveReport, std::string> move_yuandian_cache_tidy(const std::filesystem::path& root,
                                                                         const std::vector<std::string>& keys,
                                                                         const CacheMoveOptions& options = {});
// Under the cache lock: every file of each accepted group into one trash
// batch, then the index written; a failed write puts the files back.
std::expected<SingleCacheMoveOutcome, LocalKbError> move_single_article_caches_to_trash(
    const std::filesystem::path& root, const KbLayout& layout, const std::vector<std::string>& keys,
    const CacheMoveOptions& options = {});
bool restore_moved_cache_files(const std::filesystem::path& root, const std::filesystem::path& batch_folder,
                               const std::vector<std::string>& relative_paths, const CacheMoveOptions& options = {});

// Appends one line to the root's log.md under the knowledge-base write lock;
// a failure is only logged.
void append_tidy_log_line(const std::filesystem::path& root, std::string_view line);

}  // namespace qm::local_kb
