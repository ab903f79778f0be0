// The knowledge base's search box: a literal search over the quick-search
// cache and a search by meaning through the local semantic service run side
// by side; their hits are fused by reciprocal rank into one list (entries
// found both ways first, then literal-only and semantic-only in turn, a
// question-like first term letting the semantic ones lead), originals are
// folded under the cards made from them, low-relevance literal hits are
// held back, and the answer says why the semantic half is missing. Never
// fails for a bad knowledge base or a missing service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/local_kb/entry_header.h"

namespace qm::local_kb {

inline constexpr std::string_view kKbSemanticUnconfigured = "本机语义检索服务未配置（在设置里填服务地址后可启用）。";
inline constexpr std::string_view kKbSemanticNotRunning = "本机语义检索服务没开";
inline constexpr std::chrono::milliseconds kKbSemanticStageLimit{1'500};

struct KbQuickSearchOptions {
    bool include_statutes = false;
    std::optional<std::uint64_t> limit;  // 20 when absent; 0 counts as 1, above 100 as 100
    bool literal_only = false;
    bool include_low_relevance = false;
};
// Null or absent: the defaults; unknown keys are ignored.
std::expected<KbQuickSearchOptions, std::string> decode_kb_quick_search_options(const core::Json& options);

// One passage the semantic service found.
struct KbQuickSemanticHit {
    std::string relative_path;
    std::string content_sha256;  // of the file's bytes when the service indexed it
    std::uint64_t start = 0, end = 0;
};
struct KbSemanticOutcome {
    std::vector<std::vector<KbQuickSemanticHit>> hits_per_term;
    std::optional<std::string> unavailable;
    bool timed_out = false;
};
// The search through the service at `address` (the setting's text) for the
// root and the terms; refusals and failures come back as `unavailable`, a
// service that does not answer in time as `timed_out`. Composed by the
// application as managed state.
using KbSemanticSearch = std::function<KbSemanticOutcome(std::string_view address, const std::filesystem::path& root,
                                                         const std::vector<std::string>& terms)>;
struct KbQuickSemantic {
    KbSemanticSearch search;
};

struct KbLiteralOutcome {
    std::vector<KbListItem> items;
    std::vector<std::string> low_relevance_paths;
    std::optional<WikiSourceMap> source_cards;  // for trashWith, built once per request
};
KbLiteralOutcome kb_quick_literal_search(const std::filesystem::path& root, const std::vector<std::string>& terms,
                                         const KbQuickSearchOptions& options);

struct KbSemanticStatus {
    std::optional<std::string> unavailable, unavailable_code;
    bool timed_out = false;
    std::uint64_t dropped = 0;
    core::Json to_json() const;
};
struct KbQuickSearchResult {
    bool configured = false;
    std::vector<KbListItem> items;
    KbSemanticStatus semantic;
    std::uint64_t low_relevance_omitted = 0;
    core::Json to_json() const;
};
KbQuickSearchResult merge_kb_quick_results(const std::filesystem::path& root, const std::vector<std::string>& terms,
                                           const KbQuickSearchOptions& options, KbLiteralOutcome literal,
                                           const KbSemanticOutcome& semantic);

// The whole command for the root (none: not configured) and the service
// address (none: not set): both stages, the semantic one bounded to 1.5 s
// (`semantic` none: no service can be reached).
KbQuickSearchResult search_kb_quick(const std::optional<std::filesystem::path>& root,
                                    const std::vector<std::string>& terms, const KbQuickSearchOptions& options,
                                    const std::optional<std::string>& semantic_address,
                                    const KbSemanticSearch* semantic);

}  // namespace qm::local_kb
