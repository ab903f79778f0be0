// Small values of the case archive: stage labels, pipe-separated lists and
// the page-number conversions whose failures the archive shows as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

}  // namespace qm::archive
