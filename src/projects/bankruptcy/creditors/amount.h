// Amounts of the creditors table: money in yuan with two decimals, typed by
// users, pasted from spreadsheets or held by Feishu as numbers or text, all
// read into an exact count of cents by one parser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/sheets/cell_text.h"

namespace qm::bankruptcy::creditors {

using sheets::shortest_decimal_text;

inline constexpr std::int64_t kMaxAmountCents = 9'999'999'999'999'999;

// No amount (an empty cell), or whole cents; the error is the user's text.
using AmountCents = std::expected<std::optional<std::int64_t>, std::string>;

// Drops white space, "¥", "￥" and "元"; full-width digits and + , - . to
// their ASCII forms.
std::string normalize_amount_text(std::string_view text);

// Half a cent or more goes away from zero; at most 16 digits of cents.
AmountCents parse_amount_cents(std::string_view text);

}  // namespace qm::bankruptcy::creditors
