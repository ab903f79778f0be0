/*
 * Turns raw archive inputs into small checked values: text into codes and lists, wide counts into
 * 32-bit ones, and an earlier step's outcome into the next step's. Failures travel as
 * std::expected with text ready to show. The functions share no state; the longest picks excerpts
 * from recognised texts in one pass and stops once it has enough.
 */
#include "casework/archive/archive_values.h"

#include <limits>

#include "casework/archive/archive_text.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/markdown_pdf.h"

namespace qm::archive {

int parse_stage_label(std::string_view text) {
    constexpr std::string_view kLabels[] = {"common", "first_instance", "second_instance", "retrial", "closing",
                                            "unknown"};
    // The code is the table index plus one, so "retrial" at index 3 gives 4. The order of the
    // table and the bound 6 must change together.
    for (int i = 0; i < 6; ++i)
        if (text == kLabels[i]) return i + 1;
    return 9;
}

std::vector<std::string> split_pipe_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // With `<=`, text ending in '|' gets one more pass: "a|" yields "a", then an empty piece at 2
    // that is dropped, and `at` becomes 3, which ends the loop.
    while (at <= text.size()) {
        const std::size_t bar = std::min(text.find('|', at), text.size());
        std::string piece(core::trim_unicode_whitespace(text.substr(at, bar - at)));
        // Bytes of multi-byte UTF-8 characters lie above 'Z', so Chinese text passes unchanged.
        for (char& c : piece)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (!piece.empty()) out.push_back(std::move(piece));
        at = bar + 1;
    }
    return out;
}

std::expected<std::string, std::string> require_file_name(const std::optional<std::string>& name) {
    if (!name) return std::unexpected(std::string("文件名解析失败"));
    return *name;
}

namespace {

// The text up to the end of its `n`-th line.
std::string_view first_lines(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t line = 0; line < n; ++line) {
        end = text.find('\n', end);
        if (end == std::string_view::npos) return text;
        // Steps over the newline between lines but not the last: "a\nb\nc" with n = 2 gives
        // "a\nb".
        if (line + 1 < n) ++end;
    }
    return text.substr(0, end);
}

std::expected<std::int32_t, std::string> to_int32(std::int64_t count, const char* failure) {
    // The range is tested before narrowing; both limits themselves pass, and so do zero and
    // negative counts.
    if (count < std::numeric_limits<std::int32_t>::min() || count > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(std::string(failure));
    return std::int32_t(count);
}

}  // namespace

std::expected<std::int32_t, std::string> page_number_from_count(std::int64_t count) {
    return to_int32(count, "页码无效。");
}

std::expected<std::int32_t, std::string> archivable_page_count(std::int64_t count) {
    return to_int32(count, "PDF 页数超出可归档范围。");
}

std::expected<std::uint32_t, std::string> word_pdf_page_count(const std::expected<std::uint32_t, std::string>& count) {
    if (!count) return std::unexpected("读取 Word 转换页数失败：" + count.error());
    return *count;
}

std::expected<std::string, std::string> markdown_to_pdf_after(export_pdf::TypstEngine& engine,
                                                              const std::expected<std::string, std::string>& earlier,
                                                              std::string_view title) {
    if (!earlier) return std::unexpected(earlier.error());
    return export_pdf::export_markdown_pdf(engine, title, *earlier);
}

std::string word_material_file_label(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return "Word 材料";
    return name;
}

std::string collect_case_document_excerpts(std::string_view client, std::string_view opponent,
                                           const std::map<std::string, std::string>& verified_texts) {
    const std::string_view client_name = core::trim_unicode_whitespace(client);
    const std::string_view opponent_name = core::trim_unicode_whitespace(opponent);
    // An empty name would be found at position 0 of any text, so the party test below would mean
    // nothing.
    if (client_name.empty() || opponent_name.empty()) return {};
    constexpr std::size_t kHeadLines = 12, kExcerptChars = 1600, kMaxExcerpts = 4;
    std::string out;
    std::size_t taken = 0;
    for (const auto& [name, markdown] : verified_texts) {
        if (taken == kMaxExcerpts) break;
        const std::string plain = markdown_to_plain_text(markdown);
        // The marks must stand in this head, while the party names may stand anywhere in the text.
        const std::string_view head = first_lines(plain, kHeadLines);
        const bool own_document = head.find("代理词") != std::string_view::npos ||
                                  head.find("庭审笔录") != std::string_view::npos ||
                                  head.find("办案小结") != std::string_view::npos;
        if (!own_document || plain.find(client_name) == std::string::npos ||
            plain.find(opponent_name) == std::string::npos)
            continue;
        if (!out.empty()) out += "\n\n";
        out += "材料：" + name + "（已验证识别稿；前1600字以内局部摘录）\n";
        // The limit applies to the text alone; the heading line comes on top of it.
        out += core::prefix_scalars(plain, kExcerptChars);
        // Skipped materials do not use up a place.
        ++taken;
    }
    return out;
}

}  // namespace qm::archive
