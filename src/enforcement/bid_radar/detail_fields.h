// Reading a notice's detail page: its plain text, dates and amounts next to
// their labels, and the fields a list left empty (deadline, opening time,
// purchaser, budget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"

namespace qm::bid_radar {

// Tags, scripts and styles dropped, entities decoded, every white space
// removed, so labels split over cells or spaced out become contiguous.
std::string detail_html_to_text(std::string_view html);
std::string strip_tags_keep_text(std::string_view text);
// The first n characters (the whole text when shorter).
std::string take_chars(std::string_view text, size_t n);
// The label's characters joined by optional white space; nothing for a
// label of one character or one with white space in it.
std::optional<std::string> label_pattern(std::string_view label);
// The value written after the label (a colon, a bracketed remark and a
// wrapping element skipped), cut to 40 characters and before 。；;（(.
std::optional<std::string> extract_labeled_value(std::string_view text, std::string_view label);
// The text of the element marked by `key`, and of the span titled `label`.
std::optional<std::string> span_value_after_key(std::string_view html, std::string_view key);
std::optional<std::string> span_value_by_title(std::string_view html, std::string_view label);
std::optional<std::string> clean_field_value(std::string_view raw);
std::string text_after_first_label(std::string_view text, const std::vector<std::string_view>& labels);
std::optional<std::string> extract_date_after_label(std::string_view text, std::string_view label);
// A plausible date-time in the first 40 characters (not the start of a
// range), within a year before and three years after the reference.
std::optional<std::string> parse_time_near(std::string_view text, const std::optional<std::string>& reference);
bool is_excluded_time_context(std::string_view before);
std::optional<std::string> find_changed_deadline(std::string_view text, const std::optional<std::string>& reference);
std::optional<std::string> find_deadline_by_pattern(std::string_view text, const std::optional<std::string>& reference,
                                                    bool strict);
std::optional<std::int64_t> extract_amount_after_labels(std::string_view text,
                                                        const std::vector<std::string_view>& labels);
std::optional<std::int64_t> parse_amount_with_unit(std::string_view amount, std::string_view label);
bool is_periodic_price(std::string_view amount);
void extract_detail_fields(BidNoticeDetail& detail, std::string_view html, const std::optional<std::string>& reference);
bool detail_needs_fields(const BidNoticeDraft& draft);

}  // namespace qm::bid_radar
