// The short Markdown digest of a spreadsheet's extracted text that a model
// is shown in place of the whole table: its size, the likely field names,
// the first and last rows and the rows that carry business keywords.
#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

// Matched as plain substrings, and one hit is enough to select a row. A row with 被申请人 therefore
// also matches 申请人.
constexpr std::string_view kKeywords[] = {"案号", "法院", "仲裁", "原告", "被告", "申请人", "被申请人", "项目",
                                          "房号", "客户", "业主", "姓名", "金额", "价款", "佣金", "提成",
                                          "回款", "扣款", "付款", "收款", "欠款", "逾期", "违约", "合同",
                                          "协议", "日期", "时间", "结算", "备注"};
// Exactly 18 scalars long: 14 for the bracketed text and four line breaks. build_tabular_digest
// subtracts that 18 as a literal, so a change of wording must change it there too.
constexpr std::string_view kTruncated = "\n\n【表格摘要已按长度预算截断】\n\n";

// Splits at line feeds, drops blank lines and shortens long ones. The condition uses <= so that
// the piece after the last line feed is visited as well; end + 1 then passes text.size() and ends
// the loop.
std::vector<std::string> sample_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        if (!line.empty()) lines.push_back(compact_sample_line(line));
        start = end + 1;
    }
    return lines;
}

// The pieces of a line between its separators, trimmed, empty ones dropped.
std::vector<std::string> field_pieces(std::string_view line) {
    // The first kind of separator found, in the order tab, bar, comma, is the only one used.
    // "a，b；c" thus gives "a" and "b；c". Semicolons split a line only when none of the others
    // occurs.
    std::vector<std::string_view> separators;
    if (line.find('\t') != std::string_view::npos) separators = {"\t"};
    else if (line.find('|') != std::string_view::npos) separators = {"|"};
    else if (line.find(',') != std::string_view::npos || line.find("，") != std::string_view::npos)
        separators = {",", "，"};
    else separators = {"\t", "|", ",", "，", ";", "；"};
    std::vector<std::string> pieces;
    auto take = [&](std::string_view piece) {
        piece = core::trim_unicode_whitespace(piece);
        if (!piece.empty()) pieces.emplace_back(core::prefix_scalars(piece, 40));
    };
    size_t from = 0, pos = 0;
    while (pos < line.size()) {
        const auto hit = std::find_if(separators.begin(), separators.end(),
                                      [&](std::string_view s) { return line.substr(pos).starts_with(s); });
        if (hit != separators.end()) {
            take(line.substr(from, pos - from));
            pos += hit->size();
            from = pos;
        } else {
            const auto step = core::decode_utf8_at(line, pos);
            // Moves by whole characters, so separators are compared at character starts. The
            // minimum of 1 keeps the loop advancing if decoding reports a length of zero.
            pos += std::max<size_t>(step.length, 1);
        }
    }
    take(line.substr(from));
    return pieces;
}

void sample_block(std::string& out, std::string_view name, auto first, auto last) {
    out += fmt::format("## {}\n\n```text\n", name);
    for (auto it = first; it != last; ++it) out += *it + "\n";
    out += "```\n\n";
}

}  // namespace

// The dot is part of each suffix, so a file named just "xlsx" does not count. Lowering ASCII
// letters makes "台账.XLSX" match.
bool is_tabular_file_name(std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    for (std::string_view ext : {".xls", ".xlsx", ".csv", ".tsv"})
        if (lower.ends_with(ext)) return true;
    return false;
}

// Rows of up to 260 characters stay whole. Longer ones become 248 plus the 6-character mark, 254
// in all, so a second pass would leave them unchanged.
std::string compact_sample_line(std::string_view line) {
    if (core::count_scalars(line) <= 260) return std::string(line);
    return std::string(core::prefix_scalars(line, 248)) + "…(已截断)";
}

// Returns nullopt for names that are not spreadsheets; a spreadsheet without text still gets a
// short digest saying so. The budget limits the finished text, after the sections are assembled.
std::optional<std::string> build_tabular_digest(std::string_view file_name, std::string_view text,
                                                std::size_t budget) {
    if (!is_tabular_file_name(file_name)) return std::nullopt;
    // The floor also keeps the unsigned budget - 18 below from wrapping around.
    budget = std::max<std::size_t>(budget, 800);
    const std::vector<std::string> lines = sample_lines(text);
    std::string out = fmt::format("# 表格材料摘要: {}\n\n", file_name);
    if (lines.empty()) return out + "- 原始表格文本为空。\n";
    out += "> 该文件为表格材料,仅保留结构、首尾样本和关键词行供 LLM 分析;完整明细仍保留在本地原始提取文本中。\n\n";
    out += fmt::format("## 概览\n\n- 原始字符数: {}\n- 非空行数: {}\n", core::count_scalars(text), lines.size());
    // Takes the first of the top eight lines that splits into at least two pieces, so a one-cell
    // title above the header is passed over. At most 24 names are listed.
    for (size_t i = 0; i < std::min<size_t>(lines.size(), 8); ++i) {
        auto pieces = field_pieces(lines[i]);
        if (pieces.size() < 2) continue;
        if (pieces.size() > 24) pieces.resize(24);
        out += "- 可能字段: ";
        for (size_t k = 0; k < pieces.size(); ++k) out += (k ? " / " : "") + pieces[k];
        out += "\n";
        break;
    }
    out += "\n";
    sample_block(out, "开头样本", lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(lines.size(), 24)));
    std::vector<std::string> keyword_lines;
    for (const auto& line : lines) {
        // Repeats are skipped by comparing the shortened lines, so long rows with the same first
        // 248 characters count as one. The cap of 36 keeps this linear search small.
        if (keyword_lines.size() == 36) break;
        const bool keyed = std::any_of(std::begin(kKeywords), std::end(kKeywords),
                                       [&](std::string_view k) { return line.find(k) != std::string::npos; });
        if (keyed && std::find(keyword_lines.begin(), keyword_lines.end(), line) == keyword_lines.end())
            keyword_lines.push_back(line);
    }
    if (!keyword_lines.empty()) sample_block(out, "关键词行", keyword_lines.begin(), keyword_lines.end());
    // Overlaps the opening sample in short tables: with three rows, both blocks show all three.
    sample_block(out, "结尾样本", lines.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(lines.size(), 12)), lines.end());

    const size_t n = core::count_scalars(out);
    if (n <= budget) return out;
    // Three quarters of the room goes to the start and the rest to the end. For a budget of 12000:
    // 3 * 11982 / 4 = 8986, tail 2996, and with the 18 of the marker exactly 12000.
    const size_t head = 3 * (budget - 18) / 4;
    const size_t tail = budget - 18 - head;
    // Head and tail are measured in scalars, so the tail's start has to be converted to a byte
    // offset before substr.
    return std::string(core::prefix_scalars(out, head)) + std::string(kTruncated) +
           out.substr(core::byte_offset_of_scalar(out, n - tail));
}

}  // namespace qm::diligence
