// Global search: one text across the case board's cases, case materials,
// workbench outputs, workspaces and background tasks of the data space.
// Read only: up to six plain queries, each capped at 50 rows, whose hits are
// appended in a fixed order. Archived objects, matters other than
// litigation and consultation, and (for the whole board and the case list)
// cases tied to bankruptcy work never appear.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/pool.h"

namespace qm::global_search {

// Where to search: the tag "kind" picks the variant.
struct GlobalSearchScopeInput {
    struct All {};
    struct Cases {
        std::optional<std::string> category;
        std::optional<core::Json> filters;  // decoded by `resolve_case_search_filters`
    };
    struct Case {
        std::string case_id;
    };
    struct CaseSeries {
        std::string series_id;
    };
    struct IndependentWork {
        std::optional<std::string> workspace_id;
    };
    std::variant<All, Cases, Case, CaseSeries, IndependentWork> value;
};

// The filters of the case list.
struct CaseSearchFiltersInput {
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> statuses;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> archived;
};

// What the case-list scope narrows the case search to.
struct CaseListRestriction {
    std::optional<std::string> primary_classification;
    bool enforcement = false;
    std::optional<std::string> title_pattern;
};

// One hit.
struct GlobalSearchResult {
    std::string id;    // "case:", "material:", "artifact:", "workspace:" or "task:" + the row's id
    std::string kind;  // "case", "material", "artifact", "workspace" or "task"
    std::string title;
    std::string snippet;
    std::string scope_kind;  // "case", "case-series", "independent-work" or "all"
    std::string scope_label;
    std::optional<std::string> scope_id;
    std::string source_kind;
    std::string source_id;
    std::string source_label;
    std::optional<std::string> source_revision;
    // Not sent as such: they choose the location.
    std::optional<std::string> case_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> case_matter_kind;
};

struct WorkspaceSearchScope {
    std::string kind;
    std::optional<std::string> id;
    std::string label;
};

// The search itself; the error is the text the command answers.
std::expected<std::vector<GlobalSearchResult>, std::string> run_global_search(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view query,
                                                                             const GlobalSearchScopeInput& scope);

std::expected<CaseListRestriction, std::string> resolve_case_search_filters(const GlobalSearchScopeInput& scope);

WorkspaceSearchScope workspace_search_scope(std::string_view scope_kind, const std::optional<std::string>& case_id,
                                            const std::optional<std::string>& case_series_id);

// Each "%", "_" and "\" preceded by "\", for a LIKE with "\" as its escape.
std::string escape_like_pattern(std::string_view text);
// "%" + the escaped text + "%".
std::optional<std::string> optional_contains_pattern(const std::optional<std::string>& text);

// The JSON object of a hit, its location included.
core::Json global_search_result_json(const GlobalSearchResult& hit);

void register_global_search_commands(commands::CommandTable& table);

}  // namespace qm::global_search

template <>
struct qm::core::JsonCodec<qm::global_search::GlobalSearchScopeInput> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::global_search::GlobalSearchScopeInput& out);
    static void encode(const qm::global_search::GlobalSearchScopeInput& v, Json& out);
};
