// Text functions every tender source shares: the rate-limit page test, the
// cleaning of list cells, the matching form of numbers and names, the key of
// a list record, epoch milliseconds in Beijing time, project numbers, and
// the compaction of a run's failure summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::bid_radar {

bool page_is_rate_limited(std::string_view page);

// Tags dropped, the common entities decoded, white space collapsed.
std::string strip_tags_and_entities(std::string_view html);
// Scripts, styles and tags dropped (blocks end in a space), the common
// entities decoded, white space collapsed.
std::string html_to_plain_text(std::string_view html);
// Splits on Unicode white space and joins with one space.
std::string collapse_whitespace(std::string_view text);

void strip_spaces_and_brackets(std::string_view text, std::string& out);
void strip_spaces_and_punctuation(std::string_view text, std::string& out);
// Half-width, without spaces and brackets, upper-cased.
std::string normalize_for_match(std::string_view text);

// "<source>:<primary>:<hash of hashed>" when the primary text has a matching
// form, else "<source>:<fallback>".
std::string notice_dedupe_key(std::string_view source_id, const std::optional<std::string>& primary,
                              std::string_view hashed, std::string_view fallback);

std::optional<std::string> format_millis_beijing(std::int64_t millis);

std::optional<std::string> find_project_number(std::string_view text);

// Byte span of the first web address in the text.
std::optional<std::pair<size_t, size_t>> find_first_url_span(std::string_view text);

std::vector<std::string> group_failure_parts(const std::vector<std::string>& parts);
std::string describe_failure_group(std::string_view text, const std::optional<std::string>& address,
                                   std::uint64_t count);
// The absolute address a link of a page points to; nothing for an empty
// link, an in-page anchor or a script.
std::optional<std::string> resolve_link(std::string_view page_url, std::string_view target);

// Repeated failures that differ only in their addresses become one part
// with a count.
std::string compact_failure_summary(std::string_view line);

}  // namespace qm::bid_radar
