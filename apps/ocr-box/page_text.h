// What is done to Tesseract's text of a page before it is answered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::ocr_box {

// Removes the spaces Tesseract puts between Chinese characters and
// punctuation, keeping those between Latin words and digits.
std::string join_cjk_spaces(std::string_view text);

// Tesseract's Chinese model often gives ASCII marks where the page has
// full-width ones. Within Chinese text , : ; ? ! become ，：；？！, a "."
// after a Chinese character that ends a sentence becomes 。, and a pair of
// brackets becomes （） when it holds or touches Chinese text; a 〈 or 《
// that a ) closes was a （ misread. Marks between Latin letters or digits
// (36,000  14:30  8.5  (a)) stay as they are.
std::string restore_chinese_punctuation(std::string_view text);

// Tesseract's Chinese model reads the yuan sign as "Y": a "Y" at the start of
// a line or after Chinese text, followed by an amount in digits, becomes ¥
// ("（Y200000.00）" gives "（¥200000.00）"); "Y2K" and Latin text stay.
std::string restore_currency_sign(std::string_view text);

// All of the above, the marks first: the whole clean-up of a page.
std::string clean_page_text(std::string_view text);

// Put before a line that Tesseract read with too little confidence, so that
// the lawyer checks it against the original; the program reads a text that
// carries it as partly recognised.
inline constexpr std::string_view kDoubtfulLineMark = "【待核对】";

// One recognised line and Tesseract's confidence in it (0 to 100).
struct LineConfidence {
    std::string text;
    float confidence = 0;
};

// Marks each line of `lines` (in page order) whose confidence is below
// `threshold` where it stands in the page's text; answers how many were marked.
int mark_doubtful_lines(std::string& page_text, const std::vector<LineConfidence>& lines, float threshold);

}  // namespace qm::ocr_box
