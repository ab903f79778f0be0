// The texts a refused turn shows the lawyer: a lower layer's detail and a
// fixed refusal are both masked, cut and never blank.
#pragma once

#include <string>
#include <string_view>

namespace qm::run_contract {

// What a refused turn shows when its text is blank after trimming.
inline constexpr std::string_view kAiServiceUnavailable = "AI 服务暂时不可用";

// Personal information and secrets masked, the first 500 characters, and
// "AI 服务暂时不可用" for a blank text.
std::string sanitize_ai_failure_text(std::string_view text);
// A step's prefix followed by the lower layer's detail, the whole sanitised.
std::string wrap_failure(std::string_view prefix, std::string_view detail);

}  // namespace qm::run_contract
