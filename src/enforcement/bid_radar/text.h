// Plain functions over the texts of tender notices: half-width folding,
// dates and deadlines, amounts, the subscription checks and the matching of
// an award's winner with a party.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bid_radar {

// Full-width ASCII forms (U+FF01..U+FF5E) to ASCII and the ideographic space
// to a space; everything else as it is.
std::string fold_half_width(std::string_view text);

// First 12 lower-case hex digits of the SHA-256 of the text.
std::string short_text_hash(std::string_view text);

// The first valid date in the text (with the time of day written right after
// it, else midnight) as "YYYY-MM-DDTHH:MM:SS+08:00"; nothing without one.
std::optional<std::string> parse_notice_datetime(std::string_view text);

// None for a blank deadline, a stand-in year of 2090 or later, or one more
// than 1,096 days after a readable reference; a date-only deadline at
// midnight Beijing time becomes the end of that day; others unchanged.
std::optional<std::string> normalize_deadline(const std::optional<std::string>& deadline,
                                              std::string_view reference);

// An amount text in cents ("12.5万元", "￥3,000"); nothing when no number is
// found or its unit cannot be settled. `lenient` takes a bare number as yuan.
std::optional<std::int64_t> parse_amount_cents(std::string_view text, bool lenient);

// The first day ("YYYY-MM-DD") of a source's list window: the later of
// (last run's day - 3) and (reference day - 30); without a readable last run,
// reference day - 7. An unreadable reference counts as today (local).
std::string list_date_window(const std::optional<std::string>& last_run_at, std::string_view reference);

// The notice's region lies in the subscribed provinces (or either is empty).
bool region_matches_subscription(const std::optional<std::string>& region, const std::vector<std::string>& regions);
// The notice's region lies in the subscribed cities (or names only a province).
bool city_matches_subscription(const std::optional<std::string>& region, const std::vector<std::string>& cities);

// 6 to 16 characters of ASCII digits and ".", at least one digit.
bool looks_like_category_code(std::string_view text);

// Trimmed, trailing "/", "-", "—" dropped; nothing for empty, 无, 暂无, 详见,
// 不适用.
std::optional<std::string> clean_award_value(std::string_view text);
// "12.5万元", "¥3000元" in cents; nothing for anything else.
std::optional<std::int64_t> parse_award_amount(std::string_view text);

// The matching forms of a credit code (18 ASCII letters and digits, or
// nothing) and of a party name.
std::optional<std::string> normalize_credit_code(std::string_view code);
std::string normalize_party_name(std::string_view name);
// Whether the award's winner is the party, and on what ground: by credit code
// when both have a valid one, else by a normalised name of at least 4
// characters.
enum class AwardPartyMatch { SameByCreditCode, SameByName, Different };
AwardPartyMatch match_award_party(std::string_view party_name, const std::optional<std::string>& party_credit_code,
                       std::string_view winner_name, const std::optional<std::string>& winner_credit_code);

// "C" and the eight digits after the first "C" that has eight digits right
// after it.
std::optional<std::string> category_code_of_text(std::string_view text);

// Days since 1970-01-01 of a "YYYY-MM-DD..." text, and back.
std::optional<std::int64_t> day_number_of(std::string_view text);
std::string date_of_day_number(std::int64_t days);

}  // namespace qm::bid_radar
