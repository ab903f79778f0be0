// The fast line's answer for one turn: the JSON object the model returns,
// how strictly it is read, and its normalised values (codes with defaults,
// clipped texts, capped lists). The first eight values are the hint shown
// beside the turn.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "desks/hearing/records.h"

namespace qm::hearing {

// Stored on a turn that has no readable answer of its own (16 characters).
inline constexpr std::string_view kFastResultPlaceholder = R"({"kind":"other"})";

struct FastLineOpposingPointValue {
    std::string text;
    std::optional<std::string> issue;
};

struct FastLineResult {
    HearingFastHint hint;
    std::vector<std::string> issues;
    std::vector<FastLineOpposingPointValue> new_opposing_points;
    std::string need_slow_line_kind = "none";
    std::optional<std::string> need_slow_line_query;
};

// The normalised answer, or none when the text is not a readable answer
// object (no repair: a code fence or trailing words make it unreadable).
std::optional<FastLineResult> normalize_fast_line_answer(std::string_view answer,
                                                         std::optional<HearingStage> current_stage);

// The text when it is exactly one of `codes`, else `fallback`.
std::string normalize_choice(const std::optional<std::string>& value, std::span<const std::string_view> codes,
                             std::string_view fallback);

// Trimmed and cut to `max_chars` characters; none when blank.
std::optional<std::string> clip_trimmed(std::string_view text, std::size_t max_chars);

// The hint of a stored result: none for the placeholder and for a text that
// does not normalise.
std::optional<HearingFastHint> read_fast_hint(std::string_view stored, std::optional<HearingStage> current_stage);

}  // namespace qm::hearing
