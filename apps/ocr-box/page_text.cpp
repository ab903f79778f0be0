#include "page_text.h"

#include <optional>
#include <vector>

#include "core/utf8.h"

namespace qm::ocr_box {
namespace {

bool is_wide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF) || c == 0x2014 || c == 0x2026 ||
           (c >= 0x2018 && c <= 0x201D);
}

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const core::Utf8Step step = core::decode_utf8_at(s, i);
    i += step.length == 0 ? 1 : step.length;
    return step.scalar;
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size() * 2);
    for (const char32_t c : cps) core::append_utf8(out, c);
    return out;
}

bool is_space(char32_t c) { return c == ' ' || c == '\t'; }

// The nearest character before `i` (or after it) on the same line that is
// not a space; nothing at the line's edge.
std::optional<char32_t> before(const std::vector<char32_t>& t, std::size_t i) {
    while (i > 0) {
        const char32_t c = t[--i];
        if (c == '\n') return std::nullopt;
        if (!is_space(c)) return c;
    }
    return std::nullopt;
}

std::optional<char32_t> after(const std::vector<char32_t>& t, std::size_t i) {
    while (++i < t.size()) {
        const char32_t c = t[i];
        if (c == '\n') return std::nullopt;
        if (!is_space(c)) return c;
    }
    return std::nullopt;
}

bool wide(std::optional<char32_t> c) { return c && is_wide(*c); }

bool is_opener(char32_t c) { return c == '(' || c == U'（' || c == U'〈' || c == U'《'; }

// Brackets, paired within a paragraph: a pair that holds or touches
// Chinese text is made full-width; an angle bracket that a round one
// closes becomes round.
void restore_brackets(std::vector<char32_t>& t) {
    std::vector<std::size_t> open;
    auto settle_single = [&](std::size_t i) {
        if (t[i] == '(' && (wide(after(t, i)) || wide(before(t, i)))) t[i] = U'（';
        if (t[i] == ')' && (wide(before(t, i)) || wide(after(t, i)))) t[i] = U'）';
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        if (c == '\n' && i + 1 < t.size() && t[i + 1] == '\n') {
            for (std::size_t k : open) settle_single(k);
            open.clear();
            continue;
        }
        if (is_opener(c)) {
            open.push_back(i);
        } else if (c == ')' || c == U'）') {
            if (open.empty()) {
                settle_single(i);
                continue;
            }
            const std::size_t o = open.back();
            open.pop_back();
            bool chinese = wide(before(t, o)) || wide(after(t, i));
            for (std::size_t k = o + 1; k < i && !chinese; ++k) chinese = is_wide(t[k]);
            const bool misread = t[o] == U'〈' || t[o] == U'《';
            if (chinese) {
                t[o] = U'（';
                t[i] = U'）';
            } else if (misread) {
                t[o] = t[i] == U'）' ? U'（' : U'(';
            }
        } else if (c == U'》' || c == U'〉') {
            const char32_t partner = c == U'》' ? U'《' : U'〈';
            if (!open.empty() && t[open.back()] == partner) open.pop_back();
        }
    }
    for (std::size_t k : open) settle_single(k);
}

}  // namespace

std::string join_cjk_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    std::optional<char32_t> prev;  // last code point written that is not a space
    while (i < text.size()) {
        if (text[i] == ' ') {
            std::size_t j = i;
            while (j < text.size() && text[j] == ' ') ++j;
            std::size_t k = j;
            const bool next_wide = j < text.size() && is_wide(next_code_point(text, k));
            if (!(prev && is_wide(*prev) && next_wide)) out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        out.append(text.substr(start, i - start));
        prev = cp == '\n' ? std::optional<char32_t>() : std::optional<char32_t>(cp);
    }
    return out;
}

std::string restore_chinese_punctuation(std::string_view text) {
    std::vector<char32_t> t = decode(text);
    restore_brackets(t);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        char32_t full = 0;
        switch (c) {
            case ',': full = U'，'; break;
            case ':': full = U'：'; break;
            case ';': full = U'；'; break;
            case '?': full = U'？'; break;
            case '!': full = U'！'; break;
            case '.': {
                // Only a full stop: after a Chinese character, at the end of
                // the line or before more Chinese text.
                const auto prev = before(t, i), next = after(t, i);
                if (wide(prev) && (!next || wide(next))) t[i] = U'。';
                continue;
            }
            default: continue;
        }
        if (wide(before(t, i)) || wide(after(t, i))) t[i] = full;
    }
    return encode(t);
}

std::string restore_currency_sign(std::string_view text) {
    std::vector<char32_t> t = decode(text);
    auto digit = [](std::optional<char32_t> c) { return c && *c >= '0' && *c <= '9'; };
    auto latin = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != 'Y') continue;
        const auto prev = before(t, i);
        if (!(wide(prev) || !prev) || !digit(after(t, i))) continue;
        // The amount runs on in digits, separators and a decimal point; a
        // Latin letter after it makes it a code, not an amount.
        std::size_t j = i + 1;
        while (j < t.size() && (is_space(t[j]) || (t[j] >= '0' && t[j] <= '9') || t[j] == ',' || t[j] == '.')) ++j;
        if (j < t.size() && latin(t[j])) continue;
        t[i] = U'¥';
        while (i + 1 < t.size() && is_space(t[i + 1])) t.erase(t.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return encode(t);
}

std::string clean_page_text(std::string_view text) {
    return join_cjk_spaces(restore_currency_sign(restore_chinese_punctuation(text)));
}

int mark_doubtful_lines(std::string& page_text, const std::vector<LineConfidence>& lines, float threshold) {
    int marked = 0;
    std::size_t cursor = 0;
    for (const auto& line : lines) {
        std::string_view wanted = line.text;
        while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == ' ')) wanted.remove_suffix(1);
        while (!wanted.empty() && wanted.front() == ' ') wanted.remove_prefix(1);
        if (wanted.empty()) continue;
        const std::size_t at = page_text.find(wanted, cursor);
        if (at == std::string::npos) continue;
        cursor = at + wanted.size();
        if (line.confidence >= threshold) continue;
        page_text.insert(at, kDoubtfulLineMark);
        cursor += kDoubtfulLineMark.size();
        ++marked;
    }
    return marked;
}

}  // namespace qm::ocr_box
