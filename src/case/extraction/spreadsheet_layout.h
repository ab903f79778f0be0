// The text layout both workbook readers write: a heading per sheet, then a
// Markdown table whose first row serves as the header row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::extraction {

inline void write_sheet_heading(std::string& out, std::string_view name) {
    out += "## 工作表：";
    out += name;
    out += "\n\n";
}

inline void write_table_row(std::string& out, const std::vector<std::string>& row, std::size_t columns, bool first) {
    out += "|";
    for (std::size_t c = 0; c < columns; ++c) {
        out += " ";
        if (c < row.size()) out += row[c];
        out += " |";
    }
    out += "\n";
    if (first) {
        out += "|";
        for (std::size_t c = 0; c < columns; ++c) out += " --- |";
        out += "\n";
    }
}

inline void write_table(std::string& out, const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty()) {
        out += "（空表）\n\n";
        return;
    }
    std::size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    for (std::size_t i = 0; i < rows.size(); ++i) write_table_row(out, rows[i], columns, i == 0);
    out += "\n";
}

}  // namespace qm::extraction
