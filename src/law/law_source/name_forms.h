// The text toolkit every law-name comparison goes through: the normal form,
// ordinals and document words, book-title marks, the base title without
// years and document numbers, the extra spellings asked of the law source,
// the comparison of a written name with a library name, and the law
// abbreviation table. All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::law_source {

struct LawOrdinal {
    bool ok = false;
    std::uint32_t value = 0;
};

// One spelling of a law name: no white space or 《》<>〈〉, half-width
// brackets, no 中华人民共和国, 最高人民法院 spelled out, 解释 for 司法解释,
// the ordinal of a numbered document as Chinese numerals in "(…)".
std::string normalize_law_name(std::string_view name);
// True when the normal form of `a` is not empty and equals that of `b`.
bool same_law_name(std::string_view a, std::string_view b);
bool is_law_numeral_char(char32_t c);
// 1 to 99 in ASCII digits (an optional leading +) or Chinese numerals.
LawOrdinal parse_law_ordinal(std::string_view text);
// The ordinal in the last "(…)" at the end, a trailing "(试行)" set aside.
LawOrdinal trailing_law_ordinal(std::string_view name);
// The document word (解释, 规定, …) the name ends with, its ordinal and
// trial suffix set aside.
std::optional<std::string> law_document_word(std::string_view name);
// Trimmed, without one pair of surrounding 《》.
std::string strip_book_title_marks(std::string_view name);
// The first 19xx or 20xx among four consecutive ASCII digits.
std::optional<std::uint32_t> extract_year(std::string_view text);
// The name without bracketed revision marks and document numbers, cut
// before a year or a 法释/法发 number.
std::string law_base_title(std::string_view name);
// Zero, one or two further spellings to ask the law source for.
std::vector<std::string> law_name_query_variants(std::string_view name);

enum class NameVariantMatch { equivalent, decorated, unrelated };
// Whether the library key is the written key plus decoration (both normal forms).
NameVariantMatch law_name_variant_match(std::string_view written_key, std::string_view library_key);

// A year 19xx/20xx or one of 法释, 法发, 法办, 国务院令, 主席令.
bool law_name_has_issuance_marker(std::string_view name);
// A short name may stand for a full name: same trailing ordinal or none,
// and document words that agree (a 解释 may stand for a 规定).
bool compatible_document_kind(std::string_view short_key, std::string_view full_key);

struct LawAliasEntry {
    std::string key;        // normal form of the short name
    std::string full_name;  // as written in the table, without surrounding 《》
};
using LawAliasTable = std::vector<LawAliasEntry>;

// Lines "简称 => 库内规范全称 ## 备注"; a later row with the same key
// replaces the earlier full name in place.
LawAliasTable parse_law_alias_table(std::string_view text);
std::optional<std::string> lookup_law_alias(const LawAliasTable& table, std::string_view key);

}  // namespace qm::law_source
