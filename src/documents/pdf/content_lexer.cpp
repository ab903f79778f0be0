/*
 * Splits a content stream into operations in one forward pass over a borrowed view. Operands
 * gather in a list until a keyword arrives, and the keyword takes them and starts a new list.
 * Strings, arrays and dictionaries collapse into one empty operand, so the count and position of
 * the others stay right. The helpers share one cursor and leave it past what they consumed; when a
 * skip fails, the whole parse ends with nothing.
 */
#include "documents/pdf/content_lexer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qm::pdf {
namespace {

bool is_white(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}
bool is_regular(char c) { return !is_white(c) && !is_delimiter(c); }

// The -1 for a character that is no hex digit is what the callers test for with a comparison to
// zero.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Lexer {
public:
    explicit Lexer(std::string_view d) : d_(d) {}

    std::optional<std::vector<ContentOperation>> run(std::size_t keep) {
        std::vector<ContentOperation> out;
        std::vector<ContentOperand> operands;
        // Tokens are still scanned while this is above zero, but nothing is pushed. The closer
        // that brings it back to zero pushes one operand for the whole value.
        int nesting = 0;  // open arrays and dictionaries
        while (true) {
            skip_white_and_comments();
            if (i_ >= d_.size()) break;
            const char c = d_[i_];
            if (c == '(') {
                if (!skip_literal_string()) return std::nullopt;
                if (nesting == 0) operands.push_back({});
            } else if (c == '<' && i_ + 1 < d_.size() && d_[i_ + 1] == '<') {
                // This case stands before the single '<' one. Otherwise a dictionary would be
                // taken for a hex string and fail on its second '<'.
                i_ += 2;
                ++nesting;
            } else if (c == '>' && i_ + 1 < d_.size() && d_[i_ + 1] == '>') {
                i_ += 2;
                if (--nesting < 0) return std::nullopt;
                if (nesting == 0) operands.push_back({});
            } else if (c == '<') {
                if (!skip_hex_string()) return std::nullopt;
                if (nesting == 0) operands.push_back({});
            } else if (c == '[') {
                ++i_;
                ++nesting;
            } else if (c == ']') {
                ++i_;
                if (--nesting < 0) return std::nullopt;
                if (nesting == 0) operands.push_back({});
            } else if (c == ')' || c == '>') {
                return std::nullopt;
            } else if (c == '{' || c == '}') {
                // Braces must be consumed here: the word branch below stops at a delimiter and
                // would never move past one.
                ++i_;
            } else if (c == '/') {
                ContentOperand name{ContentOperand::Kind::name, 0, read_name()};
                if (nesting == 0) operands.push_back(std::move(name));
            } else {
                // White space and delimiters were dealt with above, so the word has at least one
                // character and the outer loop moves on.
                const std::size_t start = i_;
                while (i_ < d_.size() && is_regular(d_[i_])) ++i_;
                const std::string_view word = d_.substr(start, i_ - start);
                if (auto number = as_number(word)) {
                    if (nesting == 0) operands.push_back({ContentOperand::Kind::number, *number, {}});
                } else if (word == "true" || word == "false" || word == "null") {
                    if (nesting == 0) operands.push_back({});
                } else if (nesting > 0) {
                    // A keyword inside an array or dictionary is malformed; keep reading.
                } else {
                    // The picture is consumed here, so its binary bytes are not tokenized. One
                    // operation named BI stands for all of it, with no ID or EI after it.
                    if (word == "BI" && !skip_inline_image()) return std::nullopt;
                    if (out.size() < keep) out.push_back({std::string(word), std::move(operands)});
                    // Needed in both cases: beyond `keep` the operands were not moved out, and a
                    // moved-from vector has no promised content.
                    operands.clear();
                }
            }
        }
        if (nesting != 0) return std::nullopt;
        return out;
    }

private:
    void skip_white_and_comments() {
        while (i_ < d_.size()) {
            if (is_white(d_[i_])) {
                ++i_;
            } else if (d_[i_] == '%') {
                while (i_ < d_.size() && d_[i_] != '\n' && d_[i_] != '\r') ++i_;
            } else {
                break;
            }
        }
    }

    // Counts parentheses from the opening one at the cursor. For "(a(b)c)" the depth runs 1, 2, 1,
    // 0, and the string ends at the 0.
    bool skip_literal_string() {
        int depth = 0;
        while (i_ < d_.size()) {
            const char c = d_[i_++];
            if (c == '\\') {
                // The escaped byte is passed over unseen, so "\)" closes nothing. An octal escape
                // needs no more than this, since its remaining digits do not change the depth.
                if (i_ < d_.size()) ++i_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

    bool skip_hex_string() {
        ++i_;
        while (i_ < d_.size()) {
            const char c = d_[i_++];
            if (c == '>') return true;
            if (!is_white(c) && hex_value(c) < 0) return false;
        }
        return false;
    }

    // Expects the cursor on the slash and keeps it in the result, so coverage.cpp can use the name
    // as a qpdf dictionary key as it stands.
    std::string read_name() {
        std::string name = "/";
        ++i_;
        while (i_ < d_.size() && is_regular(d_[i_])) {
            // Both digits must lie inside the data. "/A#20B" becomes "/A B", as 2 * 16 + 0 is 32,
            // a space; a '#' without two hex digits after it stays as it is.
            if (d_[i_] == '#' && i_ + 2 < d_.size() + 0 && hex_value(d_[i_ + 1]) >= 0 && hex_value(d_[i_ + 2]) >= 0) {
                name.push_back(static_cast<char>(hex_value(d_[i_ + 1]) * 16 + hex_value(d_[i_ + 2])));
                i_ += 3;
            } else {
                name.push_back(d_[i_++]);
            }
        }
        return name;
    }

    // After "BI": key and value pairs up to "ID", one white-space byte, then
    // binary data up to an "EI" that stands between white space and white
    // space or the end.
    bool skip_inline_image() {
        while (true) {
            skip_white_and_comments();
            if (i_ >= d_.size()) return false;
            // Tested at the start of a token, so a key written "/ID" does not match, nor does a
            // longer word such as "IDx".
            if (d_[i_] == 'I' && i_ + 1 < d_.size() && d_[i_ + 1] == 'D' &&
                (i_ + 2 >= d_.size() || !is_regular(d_[i_ + 2]))) {
                // Two letters and the one white-space byte. If the data ends right after "ID" the
                // cursor lands beyond the end, the search below does not run, and the result is
                // false.
                i_ += 3;
                break;
            }
            const char c = d_[i_];
            if (c == '(') {
                if (!skip_literal_string()) return false;
            } else if (c == '<' && i_ + 1 < d_.size() && d_[i_ + 1] == '<') {
                return false;  // a dictionary has no place in an inline picture's header
            } else if (c == '<') {
                if (!skip_hex_string()) return false;
            } else if (c == '/') {
                read_name();
            } else if (is_regular(c)) {
                while (i_ < d_.size() && is_regular(d_[i_])) ++i_;
            } else {
                ++i_;  // brackets of an array value
            }
        }
        // The byte before the first position is the one skipped after "ID", so a picture with no
        // data ends at once. An "EI" inside the binary data that lacks white space on either side
        // is passed over.
        for (; i_ + 1 < d_.size(); ++i_) {
            if (d_[i_] == 'E' && d_[i_ + 1] == 'I' && i_ > 0 && is_white(d_[i_ - 1]) &&
                (i_ + 2 >= d_.size() || is_white(d_[i_ + 2]))) {
                i_ += 2;
                return true;
            }
        }
        return false;
    }

    static std::optional<double> as_number(std::string_view word) {
        if (word.empty() || word.size() > 64) return std::nullopt;
        std::size_t k = 0;
        if (word[0] == '+' || word[0] == '-') k = 1;
        bool digits = false, dot = false;
        // Takes "-.5" and "3." but refuses "1e5" and "--2". Outside an array or dictionary, run()
        // then treats a refused word as an operator.
        for (std::size_t j = k; j < word.size(); ++j) {
            if (word[j] >= '0' && word[j] <= '9') {
                digits = true;
            } else if (word[j] == '.' && !dot) {
                dot = true;
            } else {
                return std::nullopt;
            }
        }
        if (!digits) return std::nullopt;
        // strtod needs a terminated string and the word is a slice of the stream, hence the copy.
        std::string text(word[0] == '+' ? word.substr(1) : word);
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
        return v;
    }

    // Not owned: the data must outlive the lexer. The operations hold strings of their own and may
    // outlive both.
    std::string_view d_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<ContentOperation>> parse_content(std::string_view data, std::size_t keep) {
    return Lexer(data).run(keep);
}

}  // namespace qm::pdf
