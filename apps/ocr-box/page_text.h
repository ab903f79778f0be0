// What is done to Tesseract's text of a page before it is answered.
#pragma once

#include <string>
#include <string_view>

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

// Both of the above, the marks first: the whole clean-up of a page.
std::string clean_page_text(std::string_view text);

}  // namespace qm::ocr_box
