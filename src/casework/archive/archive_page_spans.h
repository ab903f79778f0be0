// Page spans of a PDF material: its recognised text cut into physical
// pages by the page markers, excerpts of page ranges for drafting, and the
// spans suggested to the lawyer from the headings of the pages.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::archive {

// Exactly `page_count` page texts, page 1 first, or why the text cannot be
// taken page by page.
std::expected<std::vector<std::string>, std::string> split_recognized_pages(std::string_view text,
                                                                           std::uint32_t page_count, bool truncated);

// Pages start..end with their markers, at most 12,000 characters; the unread
// notice when the range or the text is unusable (never the whole text).
std::string page_range_excerpt(std::string_view text, std::uint32_t page_count, std::uint32_t start,
                               std::uint32_t end, bool truncated);

// A material's recognised text as the drafting and the sorting read it:
// the text, the physical page count of its PDF (0 when unknown), whether it
// was cut, and the digest of the content it was recognised from (empty when
// not recorded).
struct RecognisedText {
    std::string text;
    std::uint32_t page_count = 0;
    bool truncated = false;
    std::string source_sha256;
};
// The excerpt of one unit source, by its coverage; the unread notice when
// it has no trustworthy text.
std::string source_excerpt(const core::Json& source, const std::map<std::string, RecognisedText>& texts);
// One material read whole: the excerpt its text gives as the only source of
// a unit that names no page range (the unread notice for a cut text or one
// whose page markers do not fit its pages).
std::string whole_material_text(std::string_view text, std::uint32_t page_count, bool truncated);
// unitId → the joined excerpts of its sources (at most 12,000 characters),
// for every unit that goes into the volume.
std::map<std::string, std::string> unit_excerpts(const core::Json& units,
                                                 const std::map<std::string, RecognisedText>& texts);

struct PageSpanSuggestion {
    std::string label;  // 起诉状, 证据目录, 证据材料, or empty
    std::uint32_t start = 0, end = 0;
    bool operator==(const PageSpanSuggestion&) const = default;
};
std::vector<PageSpanSuggestion> suggest_page_spans(const std::vector<std::string>& pages);
// None without a text, without pages or when the text does not split.
std::vector<PageSpanSuggestion> source_page_suggestions(std::uint32_t page_count,
                                                        const std::optional<std::string>& text, bool truncated);
core::Json page_span_suggestions_json(const std::vector<PageSpanSuggestion>& suggestions);

}  // namespace qm::archive
