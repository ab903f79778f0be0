/*
 * Turns version text into a SemVer and orders two of them. Parsing cuts the text from the right,
 * first the build metadata at "+", then the pre-release part at "-", and what is left must be
 * three numbers; a failed check at any stage gives nullopt. Comparison goes through the same parts
 * by weight: numbers, pre-release, then build metadata as the last tie-break. Both identifier
 * lists share one comparison routine.
 */
#include "foundation/core/semver.h"

#include <algorithm>
#include <cctype>

namespace qm::core {
namespace {

bool is_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view s) {
    // The cast matters because std::isalnum is undefined for negative char values, which non-ASCII
    // bytes can have.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// The callers rely on this to refuse such input.
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::optional<std::uint64_t> parse_number_part(std::string_view s) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow. A lone "0" passes, "01" does not.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
        if (an && bn) {
            // No leading zeros in pre-release numbers; build numbers may have
            // them, so compare by length first, then text.
            const std::string_view x = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
            // For an identifier of zeros only the search gives npos, which min() cuts to the size,
            // leaving an empty view that ranks below any other number.
            const std::string_view y = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
            // Without leading zeros the longer number is the larger one, so "2" sorts before "11"
            // at any length and without conversion.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
            // Equal values with different zeros still differ: "1" sorts before "01".
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        } else if (an != bn) {
            // A numeric identifier ranks below one with letters.
            return an ? -1 : 1;
        } else if (const int c = a[i].compare(b[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // When one list is a prefix of the other, the shorter ranks lower: "alpha" before "alpha.1".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core_part = text;
    // "+" has to be cut off first, since build metadata may itself contain "-", as in "1.0.0+a-b".
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        v.build = split_dots(text.substr(plus + 1));
        for (const auto& id : v.build)
            if (!valid_identifier(id)) return std::nullopt;
        core_part = text.substr(0, plus);
    }
    // Only the first "-" separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
    // single identifier "a-b".
    if (const std::size_t dash = core_part.find('-'); dash != std::string_view::npos) {
        v.pre = split_dots(core_part.substr(dash + 1));
        for (const auto& id : v.pre)
            if (!valid_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
        core_part = core_part.substr(0, dash);
    }
    const auto nums = split_dots(core_part);
    if (nums.size() != 3) return std::nullopt;
    const auto a = parse_number_part(nums[0]), b = parse_number_part(nums[1]), c = parse_number_part(nums[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A version without a pre-release part ranks above the same numbers with one.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace qm::core
