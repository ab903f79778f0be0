// Judgments the legal-data service returned earlier, found again in the
// knowledge base's cache by case number (案号), without any network call.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::law_db_tools {

// The given numbers (as sent, with their normal forms) that have a cached judgment.
std::vector<std::string> find_local_cases(const std::filesystem::path& root,
                                          const std::vector<std::pair<std::string, std::string>>& asked);
// {title, body, bodyKind, notice?}.
core::Json read_local_case(const std::filesystem::path& root, std::string_view normal_form, std::string_view as_sent);

}  // namespace qm::law_db_tools
