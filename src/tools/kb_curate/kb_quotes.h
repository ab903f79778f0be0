// Whether a quotation really occurs in an entry's body: both texts evened
// out (Markdown links to their text, quotation marks, blanks, full-width
// forms and letter case), and a quote cut by ellipses into up to three
// pieces accepted when the pieces occur in order and close together.
#pragma once

#include <string>
#include <string_view>

namespace qm::kb_curate {

std::string normalize_quote_text(std::string_view text);
// `normalized_body` is normalize_quote_text of the body, made once per body.
bool quote_matches_body(std::string_view normalized_body, std::string_view quote);

}  // namespace qm::kb_curate
