// The checked form of a prep pack the model writes: six level-2 headings in
// a fixed order (and the review heading when earlier hearings were given),
// 3,000 to 20,000 characters, the code fence, preamble and length hints of
// headings taken off, and the closing "## 律师修订处理" section cut off as
// the account of how the lawyer's edits were handled. Each check gives the
// accepted value or a stable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::hearing {

struct NormalizedPrepPack {
    std::string content_md;
    std::optional<std::string> edit_disposition_md;
};

// "prep_pack_missing_heading" on failure; the length is not checked here.
std::expected<NormalizedPrepPack, std::string> normalize_prep_pack_markdown(std::string_view answer,
                                                                            std::size_t revision_items,
                                                                            bool review_present);
// "prep_pack_content_length" (checked first) or "prep_pack_missing_heading".
std::expected<void, std::string> check_prep_pack_markdown(std::string_view pack, bool review_present);
std::expected<NormalizedPrepPack, std::string> normalize_and_check_prep_pack(std::string_view answer,
                                                                             std::size_t revision_items,
                                                                             bool review_present);
// The one compaction request of an over-long pack.
std::string prep_pack_compaction_request(std::string_view pack);
// Leading ASCII or full-width digits; none without a digit or for 0.
std::optional<std::pair<std::uint64_t, std::string_view>> parse_leading_number(std::string_view text);

}  // namespace qm::hearing
