/*
 * Translates the shared enums to their stored texts and back. Two of them use tables indexed by
 * enum value, the third plain comparisons, and a failed parse returns a message quoting the text.
 */
#include "case/case_domain/vocabulary.h"

#include <array>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::case_domain {
namespace {

// Entry i must be the text of enumerator i, as both directions cast between index and enum. A new
// enumerator needs its text at the same position.
constexpr std::array<std::string_view, 9> kOrigins = {
    "user", "formal_document", "corroborated_materials", "deterministic_rule", "ai",
    "filename", "legacy_user", "legacy_ai", "migration"};
constexpr std::array<std::string_view, 6> kStatuses = {"observed", "confirmed", "conflicted",
                                                       "superseded", "unknown", "candidate"};

}  // namespace

// The index is not checked, so o must be a declared enumerator.
std::string_view change_origin_text(ChangeOrigin o) { return kOrigins[static_cast<size_t>(o)]; }

std::expected<ChangeOrigin, std::string> parse_change_origin(std::string_view text) {
    for (size_t i = 0; i < kOrigins.size(); ++i) {
        if (kOrigins[i] == text) return static_cast<ChangeOrigin>(i);
    }
    return std::unexpected("未知变更来源：" + std::string(text));
}

std::string_view assertion_status_text(AssertionStatus s) { return kStatuses[static_cast<size_t>(s)]; }

std::expected<AssertionStatus, std::string> parse_assertion_status(std::string_view text) {
    for (size_t i = 0; i < kStatuses.size(); ++i) {
        if (kStatuses[i] == text) return static_cast<AssertionStatus>(i);
    }
    return std::unexpected("未知事实状态：" + std::string(text));
}

std::string_view object_status_text(ObjectStatus s) { return s == ObjectStatus::active ? "active" : "retracted"; }

std::expected<ObjectStatus, std::string> parse_object_status_text(std::string_view text) {
    if (text == "active") return ObjectStatus::active;
    if (text == "retracted") return ObjectStatus::retracted;
    return std::unexpected("未知对象状态：" + std::string(text));
}

// Trimming must remove nothing: " a" has size 2 but trims to 1, so it is refused.
bool is_trimmed_non_empty(std::string_view text) {
    return !text.empty() && core::trim_unicode_whitespace(text).size() == text.size();
}

}  // namespace qm::case_domain
