// Article numerals and the structure headings of a statute's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "citation_law_identity/law_identity.h"

namespace qm::agent_tools {

using citation_law_identity::parse_article_number_value;

// 585 -> 五百八十五, 10 -> 十, 101 -> 一百零一; 10,000 and above with 万 and 亿.
std::string to_chinese_numeral(uint32_t number);
// A chapter, section, part or 总则/分则/附则 heading line of a statute, or a
// short numbered section title (一、…) without sentence punctuation.
bool is_law_structure_heading(std::string_view line);
// 第…条 in Chinese numerals followed by a blank, anywhere in the text.
bool has_law_article_marker(std::string_view text);
// A whole line 第…编/分编/章/节, with its title when one follows a blank.
std::optional<std::optional<std::string>> match_law_structure_heading(std::string_view line);
// A whole line 一、…: its title, possibly empty.
std::optional<std::string> match_law_ordinal_section(std::string_view line);
// The text of one article cut out of a law's full text, from its heading
// line to the next article or structural heading; none when not found.
std::optional<std::string> extract_article_from_fulltext(std::string_view full_text, std::string_view reference);

}  // namespace qm::agent_tools
