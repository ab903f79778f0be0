// The AI sorting of a case's materials for the archive: what a model reply
// for one batch must look like before any of it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"

namespace qm::archive_sorting {

inline constexpr std::size_t kMaxReplyChars = 524'288;
inline constexpr std::size_t kMaxReplyItems = 4'000;
inline constexpr std::size_t kMaxReplyFieldChars = 600;

// One validated suggestion of a reply (trimmed; paths with "/").
struct SuggestionItem {
    std::string rel_path, code;
    float confidence = 0.0f;
    std::string reason, source_role;  // "unknown", "our" or "opposing"
    std::optional<std::uint32_t> start, end;  // both or neither, 1 <= start <= end
    std::string quote, candidate_id, decision;  // decision: "", "accept" or "reject"
};

struct ValidatedSuggestions {
    std::vector<SuggestionItem> items;
    std::string note;
};

// Takes or refuses a batch reply as a whole; the error is one Chinese
// message for the lawyer ("模型输出被截断", "模型给出的类别不在本案清单内" ...).
std::expected<ValidatedSuggestions, std::string> validate_suggestion_output(std::string_view reply,
                                                                            archive::ArchiveKind kind);

}  // namespace qm::archive_sorting
