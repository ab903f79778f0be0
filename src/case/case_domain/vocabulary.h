// The value sets shared by the case domain: where a write comes from, how
// certain an asserted object is, and whether a domain object is current.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm::case_domain {

enum class ChangeOrigin {
    user,
    formal_document,
    corroborated_materials,
    deterministic_rule,
    ai,
    filename,
    legacy_user,
    legacy_ai,
    migration,
};
// The projection calls the origin of a projected value its field origin.
using FieldOrigin = ChangeOrigin;

enum class AssertionStatus { observed, confirmed, conflicted, superseded, unknown, candidate };

enum class ObjectStatus { active, retracted };

std::string_view change_origin_text(ChangeOrigin o);
// Fails with "未知变更来源：<text>".
std::expected<ChangeOrigin, std::string> parse_change_origin(std::string_view text);

std::string_view assertion_status_text(AssertionStatus s);
// Fails with "未知事实状态：<text>".
std::expected<AssertionStatus, std::string> parse_assertion_status(std::string_view text);

std::string_view object_status_text(ObjectStatus s);
// Fails with "未知对象状态：<text>".
std::expected<ObjectStatus, std::string> parse_object_status_text(std::string_view text);

// True when the text is not empty and has no surrounding white space.
bool is_trimmed_non_empty(std::string_view text);

}  // namespace qm::case_domain
