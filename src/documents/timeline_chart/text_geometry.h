// How the timeline charts measure and break their text. There is no font
// rasteriser: a character from U+2E80 up is one em wide, every other one
// 0.56 em, so the same chart always gives the same picture. Breaking follows
// the Chinese rules that keep closing marks off the start of a line and
// opening marks off its end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::timeline_chart {

// The width of a text at a font size, in pixels.
double text_width(std::string_view text, double size);

// The text up to its first line feed (a carriage return before it dropped).
std::string first_line(std::string_view text);

// Greedy wrap one character at a time; closing marks hang past the limit,
// an opening mark goes down with the character that follows it. The empty
// text gives no lines.
std::vector<std::string> wrap_text_chars(std::string_view text, double size, double max_width);
// wrap_text_chars, then a lone last character takes the one before it and
// a split Latin run (digits, letters, "," ".") moves down whole. Never
// empty: an empty text gives one empty line.
std::vector<std::string> wrap_text_balanced(std::string_view text, double size, double max_width);
// Card bodies: dates (2024年3月5日), years, numbers with their unit are kept
// on one line. A text without such a token wraps by characters.
std::vector<std::string> wrap_text_tokens(std::string_view text, double size, double max_width);

// One <text> per line; three lines or more are set from the left and, when
// every line but the last needs 0 to 1 px per gap, stretched to the inner
// width.
std::string render_text_lines(const std::vector<std::string>& lines, double centre_x, double box_width, double pad,
                              int size, double line_height, double first_baseline, std::string_view fill);

// The card measures taken from the type scale (body 13 gives 13, 12, 12, 10, 17, 6).
struct CardMetrics {
    int size, date_size, pad_x, pad_y, line_h, date_gap;
};
CardMetrics card_metrics();
// The same proportions around another body size; the date size is kept.
CardMetrics card_metrics_for_size(const CardMetrics& metrics, int size);

// The title sizes tried from the largest down (30, 22, 20, 17 with the
// shipped tokens).
std::vector<int> title_size_ladder();
struct TitleCapacityEntry {
    int size, per_line, two_lines;
};
// How many ideographs one and two title lines hold at each ladder size.
std::vector<TitleCapacityEntry> two_line_title_capacity(double width);

// The title set in the largest size at which it takes at most two lines.
struct TitleBlock {
    std::vector<std::string> lines;
    int size = 0;
    int height = 0;
};
TitleBlock title_block(std::string_view title, double width);

}  // namespace qm::timeline_chart
