// Small values of the case archive: stage labels, pipe-separated lists and
// the page-number conversions whose failures the archive shows as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::archive {

// "common" 1, "first_instance" 2, "second_instance" 3, "retrial" 4,
// "closing" 5, "unknown" 6, exactly as written; anything else 9.
int parse_stage_label(std::string_view text);

// The pieces between '|', each trimmed and ASCII lower-cased, empty ones
// dropped, in order.
std::vector<std::string> split_pipe_list(std::string_view text);

// The name, or "文件名解析失败".
std::expected<std::string, std::string> require_file_name(const std::optional<std::string>& name);
// The count as a 32-bit page number, or "页码无效。".
std::expected<std::int32_t, std::string> page_number_from_count(std::int64_t count);
// The count as a 32-bit page count, or "PDF 页数超出可归档范围。".
std::expected<std::int32_t, std::string> archivable_page_count(std::int64_t count);

// On failure the temporary file goes (a failure to remove it is ignored) and
// the error is passed on; a value passes unchanged.
template <class T>
std::expected<T, std::string> remove_temp_on_error(std::expected<T, std::string> result,
                                                   const std::filesystem::path& temp) {
    if (!result) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return result;
}

// The page count of a Word document typeset as PDF, or
// "读取 Word 转换页数失败：…" with the PDF library's text.
std::expected<std::uint32_t, std::string> word_pdf_page_count(const std::expected<std::uint32_t, std::string>& count);

// The earlier step's failure unchanged; else its text typeset as the plain
// PDF under `title`.
std::expected<std::string, std::string> markdown_to_pdf_after(export_pdf::TypstEngine& engine,
                                                              const std::expected<std::string, std::string>& earlier,
                                                              std::string_view title);

// The name a Word material goes by when it has no title of its own: its file
// name, or "Word 材料" when the path has none that is valid text.
std::string word_material_file_label(const std::filesystem::path& path);

// Runs the archive's conversion of a Word material under that name.
template <class Convert>
auto word_material_display_name(const std::filesystem::path& path, Convert&& convert) {
    return convert(path, word_material_file_label(path));
}

// Openings of the lawyer's own case documents (代理词, 庭审笔录, 办案小结 in
// the first lines) that name both the client and the opposing party, in the
// map's order, at most four, each its first 1600 characters under a line
// naming the material; empty unless both names are known.
std::string collect_case_document_excerpts(std::string_view client, std::string_view opponent,
                                           const std::map<std::string, std::string>& verified_texts);

}  // namespace qm::archive
