#include "foundation/base/shell_helpers.h"

#include <algorithm>
#include <cstdint>

#include "foundation/core/trim.h"

namespace qm::base {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::expected<std::optional<std::string>, core::TextError> normalize_path_argument(
    std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // Unicode White_Space, so a full-width blank pasted with a path goes too.
    std::string_view s = core::trim(*text);
    s = core::trim(s, is_quote);
    s = core::trim(s);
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
