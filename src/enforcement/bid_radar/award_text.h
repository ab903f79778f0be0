// The award fields written in the running text of a result notice: winner,
// credit code and amount after their labels.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"

namespace qm::bid_radar {

// The cleaned value after the first occurrence of the label (colons and
// spaces skipped), up to `max_chars` characters and the end of its clause.
std::optional<std::string> text_after_label(std::string_view text, std::string_view label, std::size_t max_chars);

// One award part per row of the page's award tables (a table whose header
// row names a winner column), in page order.
std::vector<AwardPart> parse_award_tables(std::string_view html);
// One award part per winner the text names; none when it names no winner.
std::vector<AwardPart> parse_award_text(std::string_view html);

}  // namespace qm::bid_radar
