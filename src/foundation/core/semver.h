// Semantic Versioning 2.0.0: parsing and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build metadata
};
// Numbers without leading zeros (at most 19 digits), identifiers of
// [0-9A-Za-z-]; numeric pre-release identifiers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0; build metadata breaks a tie last.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qm::core
