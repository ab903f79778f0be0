#include "archive/archive_values.h"

#include <limits>

#include "core/utf8.h"

namespace qm::archive {

int parse_stage_label(std::string_view text) {
    constexpr std::string_view kLabels[] = {"common", "first_instance", "second_instance", "retrial", "closing",
                                            "unknown"};
    for (int i = 0; i < 6; ++i)
        if (text == kLabels[i]) return i + 1;
    return 9;
}

std::vector<std::string> split_pipe_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t bar = std::min(text.find('|', at), text.size());
        std::string piece(core::trim_unicode_whitespace(text.substr(at, bar - at)));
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

std::expected<std::int32_t, std::string> to_int32(std::int64_t count, const char* failure) {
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

}  // namespace qm::archive
