#include "foundation/base/shell_helpers.h"

#include <algorithm>
#include <cstdint>

namespace qm::base {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

char32_t decode(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (s.size()) {
        case 1: return b(0);
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                   (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Unicode White_Space, so a full-width blank pasted with a path goes too.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The last code point of `s` (by walking back over continuation bytes).
std::string_view last_char(std::string_view s) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    const std::string_view tail = s.substr(start);
    if (sequence_length(static_cast<unsigned char>(tail[0])) != tail.size()) return s.substr(s.size() - 1);
    return tail;
}

std::string_view first_char(std::string_view s) {
    const size_t n = sequence_length(static_cast<unsigned char>(s[0]));
    return s.substr(0, n <= s.size() ? n : 1);
}

template <typename Pred>
std::string_view trim_if(std::string_view s, Pred pred) {
    while (!s.empty()) {
        const auto c = first_char(s);
        if (!pred(decode(c))) break;
        s.remove_prefix(c.size());
    }
    while (!s.empty()) {
        const auto c = last_char(s);
        if (!pred(decode(c))) break;
        s.remove_suffix(c.size());
    }
    return s;
}

size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::expected<std::optional<std::string>, core::TextError> normalize_path_argument(
    std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = trim_if(*text, is_white_space);
    s = trim_if(s, [](char32_t c) { return c == U'"' || c == U'\''; });
    s = trim_if(s, is_white_space);
    if (s.empty()) return std::nullopt;
    if (count_chars(s) > 2048 || s.find('\0') != std::string_view::npos) {
        return std::unexpected(core::TextError{"路径无效"});
    }
    return std::string(s);
}

std::string workbench_results_folder_name(std::string_view workspace_id) {
    std::string name;
    size_t taken = 0;
    for (size_t i = 0; i < workspace_id.size() && taken < 8;) {
        const size_t n = std::min(sequence_length(static_cast<unsigned char>(workspace_id[i])),
                                  workspace_id.size() - i);
        if (workspace_id[i] != '-') {
            // An id is one folder name: it must not climb out or go deeper.
            const char c = workspace_id[i];
            if (c == '/' || c == '\0') {
                name.push_back('_');
            } else {
                name.append(workspace_id.substr(i, n));
            }
            ++taken;
        }
        i += n;
    }
    if (name == "." || name == "..") name = "_";
    return name;
}

std::filesystem::path workbench_results_folder(const V5Paths& paths, std::string_view workspace_id) {
    return paths.v5_dir / "写文书成果" / workbench_results_folder_name(workspace_id);
}

}  // namespace qm::base
