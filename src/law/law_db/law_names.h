// Law names: the table of short forms, the canonical form the engine looks
// laws up by, and the exact and containment lookups against `law_versions`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/connection.h"

namespace qm::law_db {

struct LawShortForm {
    std::string_view short_form;
    std::string_view full_name;
};
// The 63 short forms, in their order.
const std::vector<LawShortForm>& law_short_form_table();

// Trimmed, every 《 and 》 removed.
std::string strip_title_marks(std::string_view text);
// strip_title_marks, white space dropped, full-width brackets made ASCII.
std::string compact_law_key(std::string_view text);
std::optional<std::string> expand_law_name_abbreviation(std::string_view text);
// The full name of a short form (or the text), without title marks.
std::string canonical_law_name(std::string_view text);
std::optional<std::string> canonical_law_filter(const std::optional<std::string>& text);
// The short forms under which the law of `name` is known.
std::vector<std::string> law_name_short_forms(std::string_view name);
// The rest after a leading 中华人民共和国, trimmed; none when nothing remains.
std::optional<std::string> strip_prc_prefix(std::string_view text);
bool is_amendment_decision_title(std::string_view text);

// Up to 3 laws whose normal form is exactly `name` (newest publication
// first), retried without 中华人民共和国.
std::expected<std::vector<std::string>, LawDbError> exact_law_names(LawDb& db, std::string_view name);
// Up to 5 laws whose normal form contains `name`: shortest first, amending
// decisions dropped and interpretations last unless asked for.
std::expected<std::vector<std::string>, LawDbError> fuzzy_law_names(LawDb& db, std::string_view name);
// The canonical name, the trimmed name as written, then the exact stored names.
std::expected<std::vector<std::string>, LawDbError> exact_candidate_names(LawDb& db, std::string_view name);
// Partial matches of the canonical name, or of its rest after 中华人民共和国.
std::expected<std::vector<std::string>, LawDbError> fallback_candidate_names(LawDb& db, std::string_view name);

}  // namespace qm::law_db
