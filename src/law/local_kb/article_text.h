// Reading law articles out of knowledge-base texts: front-matter blocks,
// the text of one article of a whole regulation, the body of a cached single
// article, effective dates, and the citation receipt of a legal-data answer
// with the content check that proves a file holds exactly that answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/json.h"

namespace qm::local_kb {

using citation_law_identity::LawArticleIdentity;

struct CivilDate {
    int year = 0;
    unsigned month = 0, day = 0;
    bool operator==(const CivilDate&) const = default;
    auto operator<=>(const CivilDate&) const = default;
};

struct FrontMatter {
    std::string block;  // the lines between the two "---" lines
    std::string body;   // everything after the closing line
};
// The leading block between two "---" lines (after the leading blank and
// warning lines that split_front_matter_lines also passes) and the rest.
std::optional<FrontMatter> split_front_matter(std::string_view text);
// front_matter_value (a header's value by key) is in kb_law_articles.h.

// The text of the one article carrying the number, from its line-start
// marker to the next marker; none when two markers carry it, or the text is
// empty or visibly cut.
std::optional<std::string> article_text_in(std::string_view text, std::uint32_t article);
// The article text without its leading 第…条, each line trimmed.
std::string strip_article_marker(std::string_view article_text);
// True when a text ends in one of the marks a shortened excerpt carries.
bool is_cut_text(std::string_view text);
// A labelled 实施日期 in the first 4000 characters, else 自…起施行.
std::optional<CivilDate> effective_date_in_text(std::string_view text);
// The name (a final .md/.txt dropped) as a citation, else as "{name}第{n}条".
std::optional<LawArticleIdentity> law_identity_of_name(std::string_view name, std::uint32_t article);

enum class CacheNameVerdict { No, Yes, Undecided };
CacheNameVerdict cache_name_may_hold_article(std::string_view file_name, const LawArticleIdentity& target);
// The body of a cached single article under the heading that names the target.
std::optional<std::string> single_article_body(std::string_view text, const LawArticleIdentity& target);

// The receipt of one legal-data answer: what it cited, and a digest of the
// content so that a local file can be proved to hold the same text.
struct DetailCitation {
    std::string tool;
    std::string citation;  // 《{law}》第{n}条
    std::string law_name;
    std::uint32_t article = 0;
    std::optional<std::string> version;
    std::uint64_t content_chars = 0;  // of the trimmed content
    std::string content_sha256;       // lower-case hex of the trimmed content
    std::optional<std::string> local_source;
    std::optional<std::string> source_id;
    bool historical = false;
};
// Only "get_law_article" answers give a receipt so far.
std::optional<DetailCitation> build_citation_receipt(std::string_view tool, const core::Json& response);
bool content_matches(const DetailCitation& receipt, std::string_view text);

}  // namespace qm::local_kb
