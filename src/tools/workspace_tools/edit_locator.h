// Locating a quoted piece for an in-place edit of a saved document, and
// turning a located piece into the new body, or into a refusal that helps
// the agent quote correctly (how many places matched and where, or which
// passages of the body come closest to what it quoted). Pure functions over
// texts: no database and no run state.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/host_tools/host_tools.h"

namespace qm::workspace_tools {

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

// The one place the piece lies, nothing (no match), or how many places it
// matched (two or more).
struct NoEditMatch {};
using UniqueEditMatch = std::variant<EditRange, NoEditMatch, size_t>;
UniqueEditMatch find_unique_match(std::string_view body, std::string_view find,
                                  const std::optional<std::string>& context_before,
                                  const std::optional<std::string>& context_after);

// The body with its one matching place replaced; otherwise the refusal of
// unique_match_failure.
host_tools::ToolResult<std::string> replace_unique_match(std::string_view body, std::string_view find,
                                                         std::string_view replace,
                                                         const std::optional<std::string>& context_before,
                                                         const std::optional<std::string>& context_after);

// The body with every matching place replaced, and how many were. Refused
// when nothing matched, or when the result could pass the 20 MiB bound of
// a document body (checked before anything is built).
struct ReplacedAll {
    std::string text;
    size_t count = 0;
};
host_tools::ToolResult<ReplacedAll> replace_all_matches(std::string_view body, std::string_view find,
                                                        std::string_view replace,
                                                        const std::optional<std::string>& context_before,
                                                        const std::optional<std::string>& context_after);

// The refusal for no match (`count` 0: the nearest passages) or for several
// (the first three exact hits with their surroundings).
host_tools::HostToolError unique_match_failure(size_t count, std::string_view body, std::string_view find);

// At most three passages of the body (windows of up to 200 characters of
// one line) that share the most character pairs with `find`, best first.
std::vector<std::string> nearest_find_candidates(std::string_view body, std::string_view find);
// The ordered pairs of adjacent characters once white space and the marks
// # * > _ | ` are dropped.
std::set<std::pair<char32_t, char32_t>> significant_bigrams(std::string_view text);
// A hit with up to 60 characters either side, line feeds shown as spaces,
// cut to 200 characters.
std::string next_hit_snippet(std::string_view body, EditRange hit);
// The first `n` characters, and "…" when the text had more.
std::string truncate_with_ellipsis(std::string_view text, size_t n);
// "{msg}。已附 {k} 段{label}" with the numbered items as its detail; the plain
// message when there are no items.
host_tools::HostToolError match_failure_error(std::string_view message, std::string_view label,
                                              const std::vector<std::string>& items);

}  // namespace qm::workspace_tools
