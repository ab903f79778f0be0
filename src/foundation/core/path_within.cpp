#include "foundation/core/path_within.h"

#include <algorithm>

namespace qm::core {

std::vector<std::string> path_pieces(std::string_view native) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= native.size()) {
        size_t end = native.find('/', start);
        if (end == std::string_view::npos) end = native.size();
        auto piece = native.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto prefix = path_pieces(root.native());
    const auto of = path_pieces(path.native());
    return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace qm::core
