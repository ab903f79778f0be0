// Small text helpers the report parsers of this module share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::overview_projection::text {

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The lines of a text split at every line feed, each trimmed.
inline std::vector<std::string_view> trimmed_lines(std::string_view body) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t end = body.find('\n', start);
        out.push_back(
            core::trim(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The cells of a table row ("| a | b |"), each trimmed; false when the line
// is not a table row.
inline bool split_row(std::string_view line, std::vector<std::string>& cells) {
    line = core::trim(line);
    if (line.size() < 2 || line.front() != '|' || line.back() != '|') return false;
    line = line.substr(1, line.size() - 2);
    cells.clear();
    size_t start = 0;
    while (true) {
        const size_t bar = line.find('|', start);
        cells.emplace_back(
            core::trim(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return true;
}

}  // namespace qm::overview_projection::text
