// Text widths and line breaks of the trial-confrontation figure, estimated
// from character classes (no font is consulted): a character above U+2E80
// counts its full size, any other half of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::trial_confrontation {

double estimate_text_width(std::string_view text, double font_size);
// Lines of at most `max_width`, broken per character, with closing marks
// carried up and a lone last character joined by its neighbour; never empty.
std::vector<std::string> wrap_text_lines(std::string_view text, double max_width, double font_size);

}  // namespace qm::trial_confrontation
