// Text clean-up: everything a recognised text goes through before it is
// stored or shown, the repetition and tables it folds, the quality score of
// a text, and the second look a doubtful text gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::ocr {

std::string sanitize_ocr_markdown(std::string_view text);
std::string clean_ocr_latex(std::string_view text);
std::string join_page_texts(const std::vector<std::string>& pages);
// Everything a recognised text goes through before it is stored or shown:
// the markup sanitiser, escaped breaks restored, repeated lines and tokens
// folded, watermarks removed, misread credit codes corrected, HTML tables
// compacted, pictures stripped and at most two blank lines in a row.
std::string clean_ocr_markdown(std::string_view text);
// The part of that clean-up a stored text may go through again: escaped
// breaks restored, runaway repeated lines and tokens folded with a note,
// watermarks removed and misread credit codes corrected.
std::string fold_repeated_ocr_output(std::string_view text);
// Picture tags and lines that hold only a Markdown picture taken out; the
// layout tags around pictures become line breaks.
std::string strip_ocr_images(std::string_view text);
// Tables written as HTML by the engines, turned into compact Markdown pipe
// tables without empty rows and columns; `changed` when something was dropped.
struct CompactedTables {
    std::string text;
    bool changed = false;
};
CompactedTables compact_html_tables(std::string_view text, int depth = 0);
std::string html_cell_text(std::string_view html);

// Repetition without content: watermarks and stamps repeated over the pages,
// seal text repeated inside lines, engines looping on one token.
std::string remove_repeated_watermarks(std::string_view text);
std::string fold_repeated_tokens(std::string_view line);
bool is_protected_ocr_line(std::string_view trimmed_line);
bool is_query_stamp_line(std::string_view trimmed_line);
bool is_watermark_anchor(std::string_view text);
bool ends_with_field_label(std::string_view text);
std::string previous_nonempty_line(const std::vector<std::string>& trimmed_lines, std::size_t i);
bool is_chinese_numeral(char32_t c);
bool is_repeat_separator(char32_t c);
std::size_t count_cjk_ideographs(std::string_view text);
bool is_valid_unified_social_credit_code(std::string_view code);

// The quality of a recognised text (a higher score is a better text).
struct OcrTextQuality {
    std::string flags;  // raised names joined by "|", or "none"
    std::int32_t score = 0;
    bool flagged = false;
};
OcrTextQuality assess_ocr_text_quality(std::string_view text);

// Whether a text of a lane engine (PaddleOCR-VL, PP-OCRv6, MinerU: route
// codes 1 to 3) looks doubtful enough to wait for TextIn further down the
// chain; never when the chain has no TextIn or the material is exempt.
bool wants_textin_second_look(std::uint8_t code, bool chain_has_textin, bool exempt, bool doubtful);

// The second look a doubtful text gets: it is held, and the next text of the
// chain answers against it by score (the held one wins a tie).
template <class T>
class OcrSecondLook {
public:
    struct Scored {
        T value;
        std::int32_t score = 0;
    };
    // The answer, or none when `value` is held for the second look.
    std::optional<T> offer(T value, std::int32_t score, bool wants_look) {
        if (held_) {
            Scored held = std::move(*held_);
            held_.reset();
            if (score > held.score) {
                passed_over_ = std::move(held.value);
                return value;
            }
            passed_over_ = std::move(value);
            return std::move(held.value);
        }
        if (wants_look) {
            held_ = Scored{std::move(value), score};
            return std::nullopt;
        }
        return value;
    }
    bool holding() const { return held_.has_value(); }
    // The held text, given up by the look (none when nothing is held).
    std::optional<Scored> take() { return std::exchange(held_, std::nullopt); }
    // The text the last comparison did not take.
    std::optional<T> take_passed_over() { return std::exchange(passed_over_, std::nullopt); }

private:
    std::optional<Scored> held_;
    std::optional<T> passed_over_;
};

}  // namespace qm::ocr
