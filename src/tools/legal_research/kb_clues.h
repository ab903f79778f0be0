// Knowledge-base clues a research start carries: a Markdown topic card,
// source card, note or case-experience file read safely under the
// knowledge-base root, classed as a plain material or a research note, with
// a short title. Whatever fails a check is dropped without a message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/legal_research/start_message.h"

namespace qm::legal_research {

std::optional<std::vector<std::string>> split_kb_relative_path(std::string_view text);
// The block between a first "---" line and the next; empty when it never closes.
std::vector<std::pair<std::string, std::string>> parse_front_matter(std::string_view text);
std::optional<std::string> front_matter_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              std::string_view key);
// A research note is offered only once the lawyer has confirmed it.
std::optional<KbResearchClue> load_kb_research_clue(const std::filesystem::path& root, std::string_view clue_path);

}  // namespace qm::legal_research
