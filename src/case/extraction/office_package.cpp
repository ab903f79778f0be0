/*
 * Formats byte counts and turns relationship targets into slash-separated package paths, keeping a
 * stack of segments so that all climbing is settled before the result is compared with the root.
 */
#include "case/extraction/office_package.h"

#include <fmt/format.h>

#include <vector>

namespace qm::extraction {

std::string mib_one_decimal(std::uint64_t bytes) {
    return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::expected<std::string, PackageTargetFailure> resolve_package_target(std::string_view target, std::string_view root,
                                                                         bool absolute_allowed) {
    std::string t(target);
    for (auto& c : t)
        if (c == '\\') c = '/';
    std::vector<std::string> stack;
    // A relative target starts inside root, so with root word, media/a.png gives word/media/a.png.
    // An allowed absolute target starts from an empty stack and has to name root itself.
    if (!(absolute_allowed && !t.empty() && t[0] == '/')) stack.emplace_back(root);
    std::size_t start = 0;
    while (start <= t.size()) {
        const std::size_t slash = t.find('/', start);
        const std::string seg = t.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (stack.empty()) return std::unexpected(PackageTargetFailure::escape);
            stack.pop_back();
        } else {
            stack.push_back(seg);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (stack.empty() || stack[0] != root) return std::unexpected(PackageTargetFailure::outside);
    std::string out;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i) out += '/';
        out += stack[i];
    }
    return out;
}

}  // namespace qm::extraction
