// Checks of a Word copy the agent has just revised with anchor text and
// replacement edits: old wording that survives elsewhere (headers and
// footers included), and automatically numbered paragraphs whose text also
// starts with a hand-written number, which Word would show twice.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::word_review {

inline constexpr std::size_t kMaxReplacedFragments = 30;
inline constexpr std::size_t kMaxResidualLocations = 8;

struct ReplacementEdit {
    std::string anchor_text;
    std::optional<std::string> replacement;
};

// The fragments of old text the edits replaced, at most 30, each once.
std::vector<std::string> derive_replaced_fragments(const std::vector<ReplacementEdit>& edits);

struct ResidualHit {
    std::string fragment;
    // "第 3 段" or "页眉 header1 第 0 段", the first eight places.
    std::vector<std::string> locations;
    std::size_t occurrences = 0;
};

// Where the fragments still occur in the revised copy; the package
// opener's message unchanged when it cannot be read.
std::expected<std::vector<ResidualHit>, std::string> find_residual_fragments(std::string_view docx_bytes,
                                                                            const std::vector<std::string>& fragments);

// The one message about auto-numbered paragraphs that also start with a
// hand-written number; nothing when there are none or the copy cannot be
// opened.
std::optional<std::string> find_duplicate_list_numbering(std::string_view docx_bytes);

// The text after a leading hand-written list number ("一、", "（3）",
// "2.") and the space after it; nothing when the text does not start with
// one or nothing follows it.
std::optional<std::string_view> strip_list_number_prefix(std::string_view text);

}  // namespace qm::word_review
