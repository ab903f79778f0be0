// The delivery gate: a pure look at a document as an agent hands it over.
#include <charconv>
#include <cmath>

#include "agent/output_gates/output_gates.h"
#include "foundation/core/utf8.h"

namespace qm::output_gates {

using host_tools::DeliveryGateFinding;

namespace {

// Limits the section and table scans. Placeholders and citation marks are looked for in the whole
// body.
constexpr size_t kMaxLines = 20'000;

// The lines are views into the body, which must outlive them. A carriage return before the line
// feed is dropped, and a final line feed adds no empty last line.
std::vector<std::string_view> lines_of(std::string_view body) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "、" : "") + items[i];
    return out;
}

// Counts without overlap, so "XXXX" holds "XXX" once and "XXXXXX" twice. The mark must not be
// empty, because the search moves on by its length.
size_t count_occurrences(std::string_view text, std::string_view mark) {
    size_t n = 0;
    for (size_t pos = text.find(mark); pos != std::string_view::npos; pos = text.find(mark, pos + mark.size())) ++n;
    return n;
}

std::optional<DeliveryGateFinding> placeholders(std::string_view body) {
    std::vector<std::string> items;
    for (std::string_view mark : {"[占位]", "［占位］", "XXX", "×××", "TODO", "待填"}) {
        if (size_t n = count_occurrences(body, mark)) items.push_back(std::string(mark) + "×" + std::to_string(n));
    }
    size_t runs = 0, run = 0;
    size_t pos = 0;
    while (pos < body.size()) {
        // Decoding whole characters lets the full-width underscore, which is several bytes long,
        // join a run with the plain one.
        const auto step = core::decode_utf8_at(body, pos);
        const bool underscore = step.scalar == U'_' || step.scalar == U'＿';
        if (underscore) {
            ++run;
        } else {
            if (run >= 3) ++runs;
            run = 0;
        }
        // A step of length zero still moves one byte on, so the loop ends.
        pos += step.length == 0 ? 1 : step.length;
    }
    // A run that reaches the end of the body has no following character to close it.
    if (run >= 3) ++runs;
    if (runs) items.push_back("连续下划线×" + std::to_string(runs));
    if (items.empty()) return std::nullopt;
    return DeliveryGateFinding{"正文仍有占位符未处理：" + join(items) + "。请补齐，或在回复中点名告诉律师这几处需要他补",
                               "placeholder_left"};
}

// Up to three leading blanks removed; none when four or more lead.
std::optional<std::string_view> strip_indent(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    // In Markdown four leading blanks make an indented code block, so for the caller such a line
    // is neither a heading nor a fence and counts as text.
    if (n >= 4) return std::nullopt;
    return line.substr(n);
}

// Keeps a stack of open headings whose levels rise strictly from bottom to top. Text marks all of
// them, so in "# 一\n## 二\n内容" both have content. In "## 甲\n## 乙\n内容" the second heading closes the
// first before any text arrives, and 甲 is reported.
std::optional<DeliveryGateFinding> empty_sections(const std::vector<std::string_view>& lines) {
    struct Open {
        std::string title;
        size_t level;
        bool has_text;
    };
    std::vector<Open> stack;
    std::vector<std::string> empty;
    auto mark_all = [&] {
        for (auto& h : stack) h.has_text = true;
    };
    char fence_char = 0;  // 0: outside a fenced block
    size_t fence_len = 0;
    for (size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
        const std::string_view line = lines[i];
        const auto stripped = strip_indent(line);
        if (fence_char != 0) {
            // Each line within a fence counts as content, even a blank one or the closing fence.
            mark_all();
            if (stripped) {
                size_t n = 0;
                while (n < stripped->size() && (*stripped)[n] == fence_char) ++n;
                // The closing fence must use the opening character, be at least as long and have
                // only whitespace after it. Otherwise a shorter fence shown inside a code sample
                // would end the block, and its "#" lines would be taken for headings.
                if (n >= fence_len && core::trim_unicode_whitespace(stripped->substr(n)).empty()) fence_char = 0;
            }
            continue;
        }
        if (stripped && !stripped->empty() && ((*stripped)[0] == '`' || (*stripped)[0] == '~')) {
            size_t n = 0;
            while (n < stripped->size() && (*stripped)[n] == (*stripped)[0]) ++n;
            if (n >= 3) {
                mark_all();
                fence_char = (*stripped)[0];
                fence_len = n;
                continue;
            }
        }
        if (stripped) {
            size_t level = 0;
            while (level < stripped->size() && (*stripped)[level] == '#') ++level;
            // A heading needs one to six hashes, whitespace and a title. "#标签" or a bare "##"
            // falls through to the last test of the loop and counts as text for the open headings.
            if (level >= 1 && level <= 6 && level < stripped->size()) {
                const auto next = core::decode_utf8_at(*stripped, level);
                const std::string_view title = core::trim_unicode_whitespace(stripped->substr(level));
                if (core::is_unicode_whitespace(next.scalar) && !title.empty()) {
                    // A heading closes those of its own or a deeper level, innermost first, and
                    // leaves its parents open so that text below it also counts for them.
                    while (!stack.empty() && stack.back().level >= level) {
                        if (!stack.back().has_text) empty.push_back(stack.back().title);
                        stack.pop_back();
                    }
                    stack.push_back({std::string(title), level, false});
                    continue;
                }
            }
        }
        if (!core::trim_unicode_whitespace(line).empty()) mark_all();
    }
    // Headings still open at the end have no later heading to close them, so they are judged here.
    for (const auto& h : stack) {
        if (!h.has_text) empty.push_back(h.title);
    }
    if (empty.empty()) return std::nullopt;
    return DeliveryGateFinding{"以下章节有标题但没有正文：" + join(empty), "empty_section"};
}

// Keeps digits, minus signs and points, then needs the whole remainder to parse: "1,200.50元"
// becomes 1200.50, while "2024-01" stops at the second part and gives none. A cell without a digit
// is not a number.
std::optional<double> cell_number(std::string_view cell) {
    std::string kept;
    bool digit = false;
    for (char c : cell) {
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') kept += c;
        if (c >= '0' && c <= '9') digit = true;
    }
    if (!digit) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), value);
    if (ec != std::errc() || end != kept.data() + kept.size()) return std::nullopt;
    return value;
}

bool is_table_row(std::string_view trimmed) { return trimmed.starts_with("|") && std::count(trimmed.begin(), trimmed.end(), '|') >= 2; }

// The outer bars go first, so "| 合计 | 310 |" gives two cells without empty ones at the ends.
std::vector<std::string> cells_of(std::string_view trimmed) {
    while (!trimmed.empty() && trimmed.front() == '|') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '|') trimmed.remove_suffix(1);
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
        const size_t bar = trimmed.find('|', start);
        cells.emplace_back(core::trim_unicode_whitespace(trimmed.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

// True for rows such as "|---|---:|"; one empty cell is enough to make it an ordinary row.
bool is_separator(const std::vector<std::string>& cells) {
    for (const auto& c : cells) {
        if (c.empty() || c.find_first_not_of("-:") != std::string::npos) return false;
    }
    return true;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Makes at most one comparison per table: the first total row with a number beyond its first cell,
// in the first column where that number stands. With items 100 and 200 and a total of 310 it
// reports 300.00 against 310.00.
void check_table(const std::vector<std::vector<std::string>>& rows, std::vector<DeliveryGateFinding>& out) {
    auto has = [](const std::string& cell, std::string_view word) { return cell.find(word) != std::string::npos; };
    for (const auto& row : rows) {
        if (row.empty() || !(has(row[0], "合计") || has(row[0], "总计"))) continue;
        for (size_t col = 1; col < row.size(); ++col) {
            auto total = cell_number(row[col]);
            // A total cell without a number passes the check on to the next column, and a total
            // row without any to the next total row.
            if (!total) continue;
            double sum = 0;
            size_t counted = 0;
            for (const auto& r : rows) {
                // Subtotals repeat amounts of the rows above them, so adding them would count
                // those twice. Other total rows are left out for the same reason.
                if (r.empty() || has(r[0], "合计") || has(r[0], "总计") || has(r[0], "小计")) continue;
                // Rows may differ in length; a short one has nothing to add in this column.
                if (col >= r.size()) continue;
                if (auto n = cell_number(r[col])) {
                    sum += *n;
                    ++counted;
                }
            }
            // One number alone is too little to call a sum, and the tolerance of 0.01 absorbs
            // rounding, so 300 against 300.005 passes.
            if (counted >= 2 && std::fabs(sum - *total) > 0.01) {
                out.push_back({"表格合计对不上：各行相加为 " + two_decimals(sum) + "，合计行写的是 " +
                                   two_decimals(*total) + "，请核对",
                               "table_total_mismatch"});
            }
            // Leaves after the first comparison even when it agreed, so later columns and total
            // rows are not compared.
            return;
        }
    }
}

void table_totals(const std::vector<std::string_view>& lines, std::vector<DeliveryGateFinding>& out) {
    std::vector<std::vector<std::string>> table;
    for (size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
        const std::string_view trimmed = core::trim_unicode_whitespace(lines[i]);
        if (!is_table_row(trimmed)) {
            if (!table.empty()) check_table(table, out);
            table.clear();
            continue;
        }
        auto cells = cells_of(trimmed);
        // A separator row is skipped without ending the table, which keeps the header and the
        // items together.
        if (is_separator(cells)) continue;
        table.push_back(std::move(cells));
    }
    // A table that runs to the last line has no following line to trigger its check.
    if (!table.empty()) check_table(table, out);
}

}  // namespace

// Findings come in a fixed order: placeholders, empty sections, table totals, title. The sections
// and the tables share one split into lines.
std::vector<DeliveryGateFinding> check_delivery_draft(std::string_view title, std::string_view body) {
    std::vector<DeliveryGateFinding> out;
    if (auto f = placeholders(body)) out.push_back(std::move(*f));
    const auto lines = lines_of(body);
    if (auto f = empty_sections(lines)) out.push_back(std::move(*f));
    table_totals(lines, out);
    if (core::trim_unicode_whitespace(title).empty()) out.push_back({"成果标题为空", "empty_title"});
    return out;
}

// Adds the citation findings after all those of the draft check, so one call covers both.
std::vector<DeliveryGateFinding> check_citations_block(std::string_view title, std::string_view body) {
    std::vector<DeliveryGateFinding> out = check_delivery_draft(title, body);
    const size_t block_at = body.find("<CITATIONS>");
    // Without a block the position is npos and the view covers the whole body.
    const std::string_view proper = body.substr(0, block_at);
    std::vector<uint32_t> marks;
    // Collects the distinct numbers written as "[digits]" in order of first appearance. "[1,2]" is
    // not a mark, "[01]" counts as 1, and a number too large for 32 bits is passed over.
    for (size_t i = 0; i < proper.size(); ++i) {
        if (proper[i] != '[') continue;
        size_t j = i + 1;
        while (j < proper.size() && proper[j] >= '0' && proper[j] <= '9') ++j;
        if (j == i + 1 || j >= proper.size() || proper[j] != ']') continue;
        uint32_t n = 0;
        const auto [end, ec] = std::from_chars(proper.data() + i + 1, proper.data() + j, n);
        if (ec == std::errc() && end == proper.data() + j &&
            std::find(marks.begin(), marks.end(), n) == marks.end()) {
            marks.push_back(n);
        }
        i = j;
    }
    if (marks.empty()) return out;
    if (block_at == std::string_view::npos) {
        out.push_back({"正文有 " + std::to_string(marks.size()) + " 处 [N] 引用标记，但结尾没有 <CITATIONS> 块，引用无法回溯",
                       "citations_block_missing"});
        return out;
    }
    const std::string_view block = body.substr(block_at);
    std::vector<std::string> dangling;
    for (uint32_t n : marks) {
        // The block is searched as text and not parsed, so these two spellings, without and with
        // one blank after the colon, are the ones recognised.
        const std::string a = "\"ref\":" + std::to_string(n);
        const std::string b = "\"ref\": " + std::to_string(n);
        auto backed = [&](const std::string& key) {
            for (size_t pos = block.find(key); pos != std::string_view::npos; pos = block.find(key, pos + 1)) {
                const size_t after = pos + key.size();
                // A digit right after the match means a longer number: "ref":12 does not back mark
                // 1. The search then goes on, as a later entry may still fit.
                if (after >= block.size() || block[after] < '0' || block[after] > '9') return true;
            }
            return false;
        };
        if (!backed(a) && !backed(b)) dangling.push_back("[" + std::to_string(n) + "]");
    }
    if (!dangling.empty()) {
        out.push_back({"以下引用标记在 <CITATIONS> 块里找不到对应来源：" + join(dangling), "citation_ref_dangling"});
    }
    return out;
}

}  // namespace qm::output_gates
