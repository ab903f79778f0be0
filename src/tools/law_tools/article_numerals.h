// Article numerals and the structure headings of a statute's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "law/citation_law_identity/law_identity.h"
#include "law/local_kb/kb_law_articles.h"

namespace qm::law_tools {

using citation_law_identity::parse_article_number_value;

using citation_law_identity::to_chinese_numeral;
// The structure headings are the knowledge base's text rules, shared here.
inline bool is_law_structure_heading(std::string_view line) { return local_kb::is_structure_heading_line(line); }
// 第…条 in Chinese numerals followed by a blank, anywhere in the text.
bool has_law_article_marker(std::string_view text);
inline std::optional<std::optional<std::string>> match_law_structure_heading(std::string_view line) {
    return local_kb::match_structure_heading(line);
}
inline std::optional<std::string> match_law_ordinal_section(std::string_view line) {
    return local_kb::match_ordinal_section(line);
}
// The text of one article cut out of a law's full text, from its heading
// line to the next article or structural heading; none when not found.
std::optional<std::string> extract_article_from_fulltext(std::string_view full_text, std::string_view reference);

}  // namespace qm::law_tools
