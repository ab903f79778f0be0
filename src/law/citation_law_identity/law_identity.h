// The one identity of a cited law and of a cited article, whatever way a
// lawyer, a model or a law source wrote it: article numbers in any numeral
// form, version notes in brackets, and the resolution of a citation against
// candidate law records. Pure text functions: no state, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::citation_law_identity {

struct LawIdentity {
    std::string title;                   // canonical_law_key of the name, never empty
    std::optional<std::string> version;  // the key of its one bracketed version note

    bool operator==(const LawIdentity&) const = default;
};

struct LawArticleIdentity {
    std::string title;
    std::optional<std::string> version;
    std::uint32_t article = 0;  // never 0

    bool operator==(const LawArticleIdentity&) const = default;
};

struct LawCitationCandidate {
    std::string law;
    std::string article;  // any form parse_article_number_value reads
    std::optional<std::string> version;
    std::optional<std::string> regulation_id;
    bool non_current = false;
};

struct ResolvedLawCitation {
    std::string title;
    std::optional<std::string> version;
    std::uint32_t article = 0;
    std::vector<std::size_t> matched;  // indexes into the candidates, in order
    bool non_current = false;
};

// 第585条, 585, 五百八十五, 第 585 条, 一〇二; none for anything else or above
// 32 bits. 零 reads as 0, which callers treat as no article.
std::optional<std::uint32_t> parse_article_number_value(std::string_view text);
// 585 -> 五百八十五, 10 -> 十, 101 -> 一百零一; 10,000 and above with 万 and 亿.
std::string to_chinese_numeral(std::uint32_t number);
// Drops bracketed notes holding 修, 年 or a digit; keeps other groups as "(…)".
std::string strip_parenthesized_text(std::string_view text);
// The key of one bracket group's content: （2023年修订） → 2023修订.
std::optional<std::string> law_version_key(std::string_view group);
// None for an amendment, two different versions, or an empty title.
std::optional<LawIdentity> parse_law_identity(std::string_view text);
// 《民法典》第585条 → 民法典, 585; none when anything follows the 条, the law
// part names a list or a reference, or the number is 0.
std::optional<LawArticleIdentity> parse_law_article_citation(std::string_view text);
// For a name and number given apart; the only error is "法条身份无法识别".
std::expected<LawArticleIdentity, std::string> identify_law_article_pair(std::string_view law_name,
                                                                         std::uint32_t article);
// A name reduced for comparisons only.
std::string compact_law_name(std::string_view law_name);
// None when the citation is unreadable, nothing matches, or the matches
// disagree (versions, regulation ids, two interpretations of one law).
std::optional<ResolvedLawCitation> resolve_law_citation(std::string_view citation,
                                                        const std::vector<LawCitationCandidate>& candidates);

}  // namespace qm::citation_law_identity
