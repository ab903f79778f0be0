// The shared grammar of law queries: query text and date checks, article
// numbers in Arabic or Chinese numerals, article references, queries that
// name one law and several articles, and the articles of a citation text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/errors.h"

namespace qm::law_db {

struct CitedArticle {
    std::string law_name;
    std::string article_label;
    std::string article_suffix;
    std::int64_t number = 0;
};

struct LawCitationQuery {
    std::string law_name;
    std::string article_label;
    std::string article_suffix;
    std::string clause;
    std::int64_t number = 0;
};

struct LawArticleQuery {
    std::string law_name;
    std::vector<LawCitationQuery> articles;
    bool truncated = false;
};

struct ArticleRef {
    std::int64_t number = 0;
    std::string suffix;  // "之一", or empty
};

// Trimmed; "{label}不能为空", "{label}过长（最多 300 字）", "{label}含非法字符".
std::expected<std::string, LawDbError> validate_law_query_text(std::string_view text, std::string_view label);
// Exactly "YYYY-MM-DD" naming a real calendar day; no trimming.
bool is_real_ymd_date(std::string_view text);
std::expected<std::string, LawDbError> validate_as_of_date(std::string_view text);
// The allowed text equal to `text`, else "未知的{label}：{text cut to 40}".
std::expected<std::string, std::string> pick_allowed_value(const std::vector<std::string_view>& allowed,
                                                           std::string_view label, std::string_view text);
// Digits as decimal; otherwise Chinese numerals whose units only add; 0 when nothing is readable.
std::int64_t parse_article_number(std::string_view text);
bool is_article_numeral_char(char32_t c);
// 「第八十二条之一」, 「82」, 「第 82 条」; trailing text ignored; 0 gives none.
std::optional<ArticleRef> parse_article_ref(std::string_view text);
// One citation of one article: law name, number in Arabic or Chinese
// numerals with or without 第/条, an optional 之 suffix and 款/项 clause.
std::optional<LawCitationQuery> parse_law_citation_query(std::string_view text);
// One law and at least two distinct articles (lists and ranges, at most 10).
std::optional<LawArticleQuery> parse_law_article_query(std::string_view text);
// The articles a citation text names; never empty.
std::vector<CitedArticle> extract_law_citations(std::string_view text);
// 「第八十二条」, 「82条之一」, 「第三条第二款第（一）项」.
bool is_bare_article_number(std::string_view text);
// "第{n}条" in Arabic digits.
std::string arabic_article_label(std::int64_t n, std::string_view suffix = {});

}  // namespace qm::law_db
