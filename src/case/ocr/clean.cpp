// The one clean-up every recognised text goes through before it is stored or
// shown: engine markup reduced, escaped line breaks restored, runaway
// repetition folded, watermarks removed, misread credit codes corrected,
// tables compacted, pictures dropped and blank runs shortened.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "case/ocr/text_cleanup.h"

namespace qm::ocr {

namespace {

// Seven equal lines in a row stay as they are; the eighth makes the run foldable.
constexpr std::size_t kMinFoldedLineRun = 8;
// Counted in Unicode scalars of the trimmed line, not in bytes, so a line of 120 Chinese
// characters (360 bytes in UTF-8) still qualifies.
constexpr std::size_t kMaxFoldedLineChars = 120;
constexpr std::size_t kCreditCodeLength = 18;

// The pieces are views into text, which must outlive them. N line feeds give N+1 pieces, so "a\n"
// yields "a" and an empty piece; joining the pieces with line feeds therefore restores a final
// break.
std::vector<std::string_view> split_lf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Engines that answer JSON sometimes leave "\n", "\t" and "\r" written out as
// two characters; inside a table row a real line break would tear the row.
std::string restore_escapes(std::string_view text) {
    std::string out;
    // An escape of two characters shrinks to one or none, so the output never outgrows this
    // reservation.
    out.reserve(text.size());
    bool first = true;
    for (std::string_view raw : split_lf(text)) {
        const std::string_view line = without_cr(raw);
        if (!first) out.push_back('\n');
        first = false;
        if (line.find('\\') == std::string_view::npos) {
            out.append(line);
            continue;
        }
        const bool table_row = line.find('|') != std::string_view::npos;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash that ends the line has no partner and is copied. So is one before
            // another letter: in "C:\data" the backslash goes out here and the "d" on the next
            // round.
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char next = line[i + 1];
                // Dropped without a substitute, so a written-out "\r\n" leaves one break, not two.
                if (next == 'r') {
                    ++i;
                    continue;
                }
                if (next == 't') {
                    out.push_back(' ');
                    ++i;
                    continue;
                }
                if (next == 'n') {
                    out.push_back(table_row ? ' ' : '\n');
                    ++i;
                    continue;
                }
            }
            out.push_back(line[i]);
        }
    }
    return out;
}

std::string fold_repeated_lines(std::string_view text) {
    // The final line feed is set aside so that the split yields no extra empty line, and put back
    // at the end.
    const bool final_lf = text.ends_with('\n');
    if (final_lf) text.remove_suffix(1);
    const std::vector<std::string_view> lines = split_lf(text);
    std::vector<std::string> kept;
    kept.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size();) {
        const std::string_view trimmed = core::trim_unicode_whitespace(lines[i]);
        // Blank lines never form a run here; limit_blank_runs shortens those later. Blank and
        // overlong lines still go through the token folding below.
        if (!trimmed.empty() && core::count_scalars(trimmed) <= kMaxFoldedLineChars) {
            std::size_t run = 1;
            while (i + run < lines.size() && core::trim_unicode_whitespace(lines[i + run]) == trimmed) ++run;
            // Nine equal lines become two copies and a note that says 9: the count covers the
            // whole run, kept copies included. Lines are compared trimmed, so differing
            // indentation does not break a run, and both copies carry the first line's own
            // indentation.
            if (run >= kMinFoldedLineRun) {
                const std::string first = fold_repeated_tokens(lines[i]);
                kept.push_back(first);
                kept.push_back(first);
                kept.push_back("[OCR 疑似重复输出:相同内容已折叠 " + std::to_string(run) + " 行,建议核对原件]");
                i += run;
                continue;
            }
        }
        kept.push_back(fold_repeated_tokens(lines[i]));
        ++i;
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('\n');
        out += kept[i];
    }
    if (final_lf) out.push_back('\n');
    return out;
}

// The bytes of a multi-byte UTF-8 character all lie outside these ranges, so a code directly after
// a Chinese character or a full-width colon still starts a run of its own.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Letters an engine mistakes for digits; the check character decides whether
// the digit reading is the real code.
std::string correct_credit_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_ascii_alnum(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        // The run is taken at full length, so 18 characters inside a longer number are never
        // treated as a code.
        std::size_t end = i;
        while (end < text.size() && is_ascii_alnum(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        bool upper_or_digit = run.size() == kCreditCodeLength;
        for (char c : run)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) upper_or_digit = false;
        if (upper_or_digit) {
            std::string fixed(run);
            // The alphabet of these codes leaves out I, O, S, V and Z, so all of them are replaced
            // together, giving one candidate: 91350100M0OO100Y43 becomes 91350100M000100Y43.
            for (char& c : fixed) {
                switch (c) {
                    case 'I': c = '1'; break;
                    case 'O': c = '0'; break;
                    case 'S': c = '5'; break;
                    case 'V': c = 'U'; break;
                    case 'Z': c = '2'; break;
                    default: break;
                }
            }
            // A candidate that fails the check is discarded and the run is copied as it was read.
            if (fixed != run && is_valid_unified_social_credit_code(fixed)) {
                out += fixed;
                i = end;
                continue;
            }
        }
        out.append(run);
        i = end;
    }
    return out;
}

std::string limit_blank_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t blanks = 0;
    bool first = true;
    for (std::string_view raw : split_lf(text)) {
        const std::string_view line = without_cr(raw);
        if (core::is_blank(line)) {
            // Skipped before the separator is written, so a dropped line leaves no line feed
            // behind. Four blank lines between two texts become two, which is three line feeds in
            // a row.
            if (++blanks > 2) continue;
        } else {
            blanks = 0;
        }
        if (!first) out.push_back('\n');
        first = false;
        out.append(line);
    }
    return out;
}

}  // namespace

std::string strip_ocr_images(std::string_view text) {
    std::string out = QM_REGEX(R"((?is)<img\b[^>]*>)", "ocr image tag regex").replace_all(text, "");
    // Layout tags turn into line feeds, not into nothing, so that texts on either side of a tag do
    // not run together.
    out = QM_REGEX(R"((?is)</?(?:div|figure|picture)\b[^>]*>)", "ocr image layout tag regex").replace_all(out, "\n");
    out = QM_REGEX(R"((?im)^[ \t]*!\[[^\]\r\n]*\]\([^\r\n)]*\)[ \t]*$)", "ocr markdown image line regex")
              .replace_all(out, "");
    return out;
}

std::string fold_repeated_ocr_output(std::string_view text) {
    // Escapes come first, because lines repeated behind a written-out "\n" only become separate
    // lines, and so countable, once it is restored.
    return correct_credit_codes(remove_repeated_watermarks(fold_repeated_lines(restore_escapes(text))));
}

std::string clean_ocr_markdown(std::string_view text) {
    if (text.empty()) return {};
    std::string out = fold_repeated_ocr_output(sanitize_ocr_markdown(text));
    out = compact_html_tables(out, 0).text;
    // Removing pictures leaves empty lines behind, so the blank runs are shortened last.
    return limit_blank_runs(strip_ocr_images(out));
}

}  // namespace qm::ocr
