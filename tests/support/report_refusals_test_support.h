// The list of refused-report causes the front end reads (words of the
// program's sentence → what the lawyer reads), for the tests that hold the
// program's refusals to it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/fs.h"

namespace qm::testing {

// The list as it stands; null when the file cannot be read.
inline nlohmann::json report_refusal_list(const char* path) {
    auto text = core::read_file(path);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

// The causes whose words the refusal holds, in list order.
inline std::vector<std::string> refusal_causes_named(const nlohmann::json& list, std::string_view refusal) {
    std::vector<std::string> found;
    for (const auto& c : list["causes"])
        if (refusal.find(c["words"].get<std::string>()) != std::string_view::npos)
            found.push_back(c["cause"].get<std::string>());
    return found;
}

}  // namespace qm::testing
