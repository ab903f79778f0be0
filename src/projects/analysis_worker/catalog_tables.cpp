// The two fixed tables of an overview report that the system reads back:
// the material catalog and the exclusion suggestions.
#include <vector>

#include "foundation/core/trim.h"
#include "projects/analysis_worker/analysis_worker.h"

namespace qm::analysis_worker {

namespace {

// Splits at each '\n' and trims ASCII whitespace from both ends of each line, because the callers
// compare whole lines for equality and an indented heading would otherwise not match. The results
// are views into body and last no longer than its storage. An empty body gives one empty line, and
// "a\n" gives "a" and "".
std::vector<std::string_view> lines_of(std::string_view body) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t end = body.find('\n', start);
        out.push_back(
            core::trim(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                       core::is_ascii_whitespace));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Recognises the row under a table's header, such as "| :--- | ---: |". One absent cell is enough
// to make the row ordinary data.
bool is_alignment_row(const std::vector<std::optional<std::string>>& cells) {
    if (cells.empty()) return false;
    for (const auto& c : cells) {
        if (!c) return false;
        if (c->find_first_not_of(":-") != std::string::npos) return false;
    }
    return true;
}

}  // namespace

// The heading has to be the whole trimmed line. The same words inside a sentence, or with text
// after them, do not count.
bool has_projectable_records_heading(std::string_view body) {
    for (std::string_view line : lines_of(body))
        if (line == "## 七、可投影记录") return true;
    return false;
}

// Returns nullopt when the heading is absent or the first non-empty line after it is not
// header_row, and an empty vector when the table is there without data rows. Both arguments are
// compared with trimmed lines, so they must carry no outer blanks.
std::optional<std::vector<std::vector<std::optional<std::string>>>> parse_report_markdown_table(
    std::string_view body, std::string_view heading, std::string_view header_row) {
    const auto lines = lines_of(body);
    size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    if (i == lines.size()) return std::nullopt;
    ++i;
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i == lines.size() || lines[i] != header_row) return std::nullopt;
    ++i;
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // A blank line ends the table as surely as a line of prose does, so rows after a gap are
        // not read.
        if (line.empty() || line.front() != '|') break;
        line.remove_prefix(1);
        // The closing bar is optional. Left in place it would add an empty last cell: "| a | b |"
        // must give two cells, not three.
        if (!line.empty() && line.back() == '|') line.remove_suffix(1);
        std::vector<std::optional<std::string>> cells;
        size_t start = 0;
        while (true) {
            const size_t bar = line.find('|', start);
            const std::string_view cell =
                core::trim(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start),
                           core::is_ascii_whitespace);
            // An empty cell becomes nullopt, so "| a |  |" yields "a" and an absent value, and
            // callers can demand a file name by testing the first cell.
            cells.push_back(cell.empty() ? std::nullopt : std::optional<std::string>(std::string(cell)));
            if (bar == std::string_view::npos) break;
            start = bar + 1;
        }
        if (is_alignment_row(cells)) continue;
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Each table is looked up on its own, so one may be missing without hiding the other. Both add
// their unusable rows to the same skipped_rows count.
ReportCatalogTables parse_report_catalog_tables(std::string_view body) {
    ReportCatalogTables out;
    if (auto rows = parse_report_markdown_table(body, "### 材料目录",
                                                "| 文件名 | 显示名 | 归类 | 材料性质 | 立场 | 一句话说明 |")) {
        out.has_catalog_table = true;
        for (auto& r : *rows) {
            // A bar typed inside a cell changes the number of cells, and such a row is counted as
            // skipped instead of being read with shifted columns.
            if (r.size() != 6 || !r[0]) {
                ++out.skipped_rows;
                continue;
            }
            // The fourth and sixth columns count towards the required six but are not kept, which
            // is why the index jumps from 2 to 4.
            out.catalog_rows.push_back({*r[0], r[1], r[2], r[4]});
        }
    }
    if (auto rows = parse_report_markdown_table(body, "### 排除建议", "| 文件名 | 理由 |")) {
        out.has_exclusion_table = true;
        for (auto& r : *rows) {
            if (r.size() != 2 || !r[0]) {
                ++out.skipped_rows;
                continue;
            }
            out.exclusion_rows.push_back({*r[0], r[1]});
        }
    }
    return out;
}

}  // namespace qm::analysis_worker
