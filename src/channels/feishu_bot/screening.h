// The last look at every text the bridge sends to the phone: control
// characters, local paths, credential words, internal identifier names and
// UUID-shaped values never leave the desk. A refused text is not repaired;
// the caller drops it or uses its own fixed wording.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::feishu_bot {

// The trimmed text (at most 4000 characters), or nothing when refused.
// `caller_words` are the identifier values of the text's own context.
std::optional<std::string> screen_remote_outbound_text(std::string_view text,
                                                       const std::vector<std::string>& caller_words = {});
std::optional<std::string> screen_and_clip_remote_text(std::string_view text, std::size_t limit_chars);

}  // namespace qm::feishu_bot
