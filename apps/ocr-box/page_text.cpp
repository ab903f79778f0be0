#include "page_text.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "look_alikes.h"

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

namespace {

// The lines of a text cut at "\n", the last one counted even without one.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(from));
            break;
        }
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

// Line ends and spaces off the end, spaces off the start; tabs stay.
std::string_view trimmed(std::string_view s) {
    return core::trim_start(core::trim_end(s, [](char32_t c) { return c == '\n' || c == ' ' || c == '\r'; }),
                            [](char32_t c) { return c == ' '; });
}

}  // namespace

std::vector<DoubtfulLine> find_doubtful_lines(std::string_view raw_text, std::string_view clean_text,
                                              const std::vector<LineConfidence>& lines, float threshold,
                                              float character_threshold) {
    std::vector<DoubtfulLine> out;
    const std::vector<std::string_view> clean = text_lines(clean_text);
    std::size_t cursor = 0;
    for (const auto& line : lines) {
        const std::string_view wanted = trimmed(line.text);
        if (wanted.empty()) continue;
        const std::size_t at = raw_text.find(wanted, cursor);
        if (at == std::string_view::npos) continue;
        cursor = at + wanted.size();
        const bool unsure = line.confidence < threshold || line.least_character < character_threshold;
        std::string reason = line.reason;
        if (reason.empty() && unsure && line.second_reading != SecondReading::agrees)
            reason = line.second_reading == SecondReading::disagrees ? kReadingsDisagreeReason : kLowConfidenceReason;
        if (reason.empty()) continue;
        const int number = 1 + static_cast<int>(std::count(raw_text.begin(), raw_text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        if (number > static_cast<int>(clean.size())) continue;
        const std::string_view text = trimmed(clean[static_cast<std::size_t>(number - 1)]);
        if (!out.empty() && out.back().line == number) continue;
        out.push_back({number, std::string(text), std::move(reason)});
    }
    // A word misread as a look-alike, a colon as a semicolon, a mark where
    // the page has none, a letter in a number, a day without its 日, a
    // character added after a list's "、" or a sentence's end, an amount's
    // words that do not spell its figures, 丙 read as 两, a plate number's
    // dot read as a full stop, however sure the reader was.
    bool added = false;
    const std::vector<int> stray_marks = lines_with_stray_marks(clean_text);
    const std::vector<int> unmatched_amounts = lines_with_unmatched_amount_words(clean_text);
    const bool names_parties = clean_text.find("甲方") != std::string_view::npos &&
                               clean_text.find("乙方") != std::string_view::npos;
    // A line that runs about the page's full width and ends within a
    // sentence goes on on the next one; a short one (a title, a name) ends
    // where it stands.
    std::size_t widest = 0;
    for (const auto l : clean) widest = std::max(widest, core::count_scalars(trimmed(l)));
    auto goes_on = [&](std::string_view line) {
        for (const std::string_view end : {"。", "！", "？", "：", "；", "）", "”"})
            if (line.ends_with(end)) return false;
        return core::count_scalars(line) * 5 >= widest * 4;
    };
    for (std::size_t k = 0; k < clean.size(); ++k) {
        const int number = static_cast<int>(k) + 1;
        if (std::ranges::any_of(out, [&](const DoubtfulLine& d) { return d.line == number; })) continue;
        const std::string_view text = trimmed(clean[k]);
        // The checks in the order they are asked; the first that holds names the line.
        const std::pair<bool (*)(std::string_view), std::string_view> line_checks[] = {
            {letter_in_number, kLetterInNumberReason},
            {day_without_its_unit, kDayWithoutUnitReason},
            {conjunction_after_list_comma, kConjunctionAfterListCommaReason},
        };
        const std::pair<bool (*)(std::string_view), std::string_view> later_checks[] = {
            {plate_number_mark, kPlateNumberMarkReason},
            {stray_mark_in_number, kStrayMarkInNumberReason},
            {conjunction_after_sentence_end, kConjunctionAfterSentenceEndReason},
        };
        auto first_of = [&](const auto& checks) -> std::optional<std::string> {
            for (const auto& [check, why] : checks)
                if (check(text)) return std::string(why);
            return std::nullopt;
        };
        std::optional<std::string> reason;
        if (const auto found = find_look_alike_word(text)) reason = look_alike_reason(*found);
        else if (semicolon_for_colon(text, k > 0 && goes_on(trimmed(clean[k - 1])))) reason = std::string(kSemicolonForColonReason);
        else if (std::ranges::binary_search(stray_marks, number)) reason = std::string(kStrayMarkReason);
        else if ((reason = first_of(line_checks))) {}
        else if (std::ranges::binary_search(unmatched_amounts, number)) reason = std::string(kAmountWordsDisagreeReason);
        else if (third_party_misread(text, names_parties)) reason = std::string(kThirdPartyReason);
        else reason = first_of(later_checks);
        if (reason) {
            out.push_back({number, std::string(text), std::move(*reason)});
            added = true;
        }
    }
    if (added) std::ranges::sort(out, {}, &DoubtfulLine::line);
    return out;
}

namespace {

// The digit a mark of a page number stands for, as the reader gives it; -1
// for one that stands for none.
int page_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= U'０' && c <= U'９') return static_cast<int>(c - U'０');
    switch (c) {
        case ']': case '[': case '|': case 'l': case 'I': case 'i': case '!': case 'j': case U'丨': case U'】':
        case U'【': case U'］': case U'｜': return 1;
        case 'O': case 'o': case 'D': case U'〇': case U'口': return 0;
        case 'Z': case 'z': return 2;
        case 'S': case 's': return 5;
        case 'B': return 8;
        case 'g': case 'q': return 9;
        case 'G': case 'b': return 6;
        default: return -1;
    }
}

bool is_plain_digit(char32_t c) { return (c >= '0' && c <= '9'); }

}  // namespace

std::optional<PageNumberLine> settle_page_number_line(std::string_view line, int page) {
    std::vector<char32_t> t = decode(trimmed(line));
    std::erase_if(t, [](char32_t c) { return is_space(c); });
    // 第 N 页, and after it 共 M 页 where the paper gives the count.
    if (t.size() < 3 || t.front() != U'第') return std::nullopt;
    std::size_t k = 1;
    std::vector<char32_t> number;
    while (k < t.size() && t[k] != U'页') number.push_back(t[k++]);
    if (k == t.size() || number.empty() || number.size() > 4) return std::nullopt;
    ++k;
    std::vector<char32_t> count;
    if (k < t.size()) {
        if (t[k] != U'共' && t[k] != U'，' && t[k] != ',' && t[k] != U'/') return std::nullopt;
        if (t[k] != U'共') ++k;
        if (k >= t.size() || t[k] != U'共') return std::nullopt;
        ++k;
        while (k < t.size() && t[k] != U'页') count.push_back(t[k++]);
        if (k + 1 != t.size() || count.empty() || count.size() > 4) return std::nullopt;
    }
    auto all_digits = [](const std::vector<char32_t>& v) { return std::ranges::all_of(v, is_plain_digit); };
    auto marks_stand_for_digits = [](const std::vector<char32_t>& v) {
        return std::ranges::all_of(v, [](char32_t c) { return page_digit(c) >= 0; });
    };
    if (all_digits(number) && all_digits(count)) return std::nullopt;
    // Only a number of digits and their look-alikes is a page number.
    if (!marks_stand_for_digits(number) || !marks_stand_for_digits(count)) return std::nullopt;
    const std::string wanted = std::to_string(page);
    std::string read;
    for (const char32_t c : number) read += static_cast<char>('0' + page_digit(c));
    PageNumberLine out;
    out.settled = read == wanted && all_digits(count);
    std::string text = "第" + (read == wanted ? wanted : encode(number)) + "页";
    if (!count.empty()) {
        text += " 共" + encode(count) + "页";
    }
    out.text = std::move(text);
    return out;
}

void settle_page_numbers(std::string& page_text, int page, std::vector<DoubtfulLine>& doubtful) {
    std::vector<std::string_view> lines = text_lines(page_text);
    std::string out;
    bool changed = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        const auto settled = settle_page_number_line(lines[i], page);
        if (!settled) {
            out += lines[i];
            continue;
        }
        changed = true;
        out += settled->text;
        if (settled->settled) continue;
        const int number = static_cast<int>(i) + 1;
        std::erase_if(doubtful, [&](const DoubtfulLine& d) { return d.line == number; });
        doubtful.push_back({number, settled->text, "页码识别有误"});
    }
    if (!changed) return;
    page_text = std::move(out);
    for (auto& d : doubtful) d.text = std::string(trimmed(text_lines(page_text)[static_cast<std::size_t>(d.line - 1)]));
    std::ranges::sort(doubtful, {}, &DoubtfulLine::line);
}

namespace {

constexpr std::u32string_view kCapitalNumerals = U"壹贰叁肆伍陆柒捌玖拾佰仟";
constexpr std::u32string_view kAmountUnits = U"零万亿元角分整";

char32_t single(const std::string& symbol) {
    std::size_t i = 0;
    if (symbol.empty()) return 0;
    const char32_t c = next_code_point(symbol, i);
    return i == symbol.size() ? c : 0;
}

bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }

// The capital numerals a character that belongs to no amount is read for,
// the likeliest first, from what the model gives on drawn and scanned
// IOUs, receipts and transfer slips; nothing for a character that belongs to
// an amount or looks like no numeral.
struct LookAlike {
    char32_t read;
    std::u32string_view numerals;
};
constexpr LookAlike kLookAlikes[] = {
    {U'参', U"叁"}, {U'涛', U"柒"}, {U'染', U"柒"}, {U'米', U"柒"}, {U'数', U"柒"}, {U'业', U"柒"}, {U'沫', U"柒"},
    {U'坏', U"柒"}, {U'制', U"捌"}, {U'抽', U"捌"}, {U'押', U"捌"}, {U'拥', U"捌"}, {U'什', U"仟"}, {U'件', U"仟"},
    {U'作', U"仟"}, {U'任', U"仟"}, {U'喜', U"壹"}, {U'过', U"壹"}, {U'乱', U"贰壹"}, {U'需', U"贰壹"},
    {U'寺', U"贰壹"}, {U'于', U"贰壹"}, {U'融', U"贰壹"}, {U'起', U"贰壹"}, {U'娠', U"肆"}, {U'峙', U"肆"},
    {U'个', U"佰"}, {U'僚', U"叁"}, {U'禹', U"贰"}, {U'碌', U"陆"},
};

std::u32string_view look_alikes(char32_t c) {
    for (const LookAlike& l : kLookAlikes)
        if (l.read == c) return l.numerals;
    return {};
}

char32_t settle_look_alike(char32_t c) {
    const std::u32string_view like = look_alikes(c);
    return like.empty() ? c : like[0];
}

bool is_money_digit(char32_t c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; }

}  // namespace

namespace {

bool is_sign_like(char32_t c) {
    return c == 'Y' || c == 'y' || c == 'f' || c == '#' || c == '$' || c == U'¥' || c == U'￥' || c == U'半';
}

}  // namespace

std::vector<AmountSpan> find_amount_spans(const std::vector<std::string>& symbols, bool continued) {
    std::vector<char32_t> t;
    t.reserve(symbols.size());
    for (const auto& s : symbols) t.push_back(single(s));
    std::vector<AmountSpan> spans;
    auto at = [&](std::size_t i, char32_t c) { return i < t.size() && t[i] == c; };
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::size_t start = 0;
        const bool head = continued && i == 0;
        if (head) start = 0;
        else if (at(i, U'人') && at(i + 1, U'民') && at(i + 2, U'币')) start = i + 3;
        else if (at(i, U'大') && at(i + 1, U'写')) start = i + 2;
        else continue;
        // "人民币（大写）：", "金额（大写）：人民币": brackets, colons and the
        // other anchor are no part of the amount.
        while (!head && start < t.size()) {
            const char32_t c = t[start];
            if (c == U'）' || c == ')' || c == U'：' || c == ':' || c == U'（' || c == '(') ++start;
            else if (at(start, U'大') && at(start + 1, U'写')) start += 2;
            else if (at(start, U'人') && at(start + 1, U'民') && at(start + 2, U'币')) start += 3;
            else break;
        }
        std::size_t end = start, last_unit = std::string::npos;
        bool closed = false;
        while (end < t.size() && is_han(t[end]) && t[end] != U'大') {
            const char32_t c = t[end];
            if (c == U'元' || c == U'角' || c == U'分' || c == U'整') last_unit = end;
            ++end;
            // Nothing follows 整 or 分 in an amount.
            if (c == U'整' || c == U'分') {
                closed = true;
                break;
            }
        }
        // An amount that runs to the line's end may go on on the next line.
        const bool open = !closed && end == t.size() && end > start;
        if (!open && last_unit == std::string::npos) continue;
        const std::size_t last = open ? end - 1 : last_unit;
        int capitals = 0, amount_like = 0;
        for (std::size_t k = start; k <= last; ++k) {
            const char32_t c = settle_look_alike(t[k]);
            if (kCapitalNumerals.find(c) != std::u32string_view::npos) ++capitals, ++amount_like;
            else if (kAmountUnits.find(c) != std::u32string_view::npos) ++amount_like;
        }
        const std::size_t length = last - start + 1;
        if (capitals == 0 || amount_like * 2 < static_cast<int>(length)) continue;
        const AmountSpan::Portion portion = head ? (open ? AmountSpan::Portion::middle : AmountSpan::Portion::tail)
                                           : (open ? AmountSpan::Portion::head : AmountSpan::Portion::whole);
        spans.push_back({AmountSpan::Kind::words, start, last, portion});
        i = last;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!(t[i] >= '0' && t[i] <= '9') || (i > 0 && is_money_digit(t[i - 1]))) continue;
        std::size_t end = i;
        while (end + 1 < t.size() && is_money_digit(t[end + 1])) ++end;
        // Two decimals end it: "99721.00", "9,148,224.42".
        if (!(end >= i + 3 && t[end - 2] == '.' && t[end] >= '0' && t[end] <= '9' && t[end - 1] >= '0' &&
              t[end - 1] <= '9'))
            continue;
        std::size_t first = i;
        // The sign, read as one mark or two.
        while (first > 0 && i - first < 2 && is_sign_like(t[first - 1])) --first;
        const bool sign = first < i;
        const char32_t before = first > 0 ? t[first - 1] : 0;
        const bool stands = before == U'（' || before == '(' || before == U'：' || before == ':';
        if (sign ? (first > 0 && (is_money_digit(before) || (before < 0x80 && std::isalpha(static_cast<int>(before)))))
                 : !stands)
            continue;
        spans.push_back({AmountSpan::Kind::digits, first, end, AmountSpan::Portion::whole});
        i = end;
    }
    std::sort(spans.begin(), spans.end(), [](const AmountSpan& a, const AmountSpan& b) { return a.first < b.first; });
    return spans;
}

std::string amount_in_words(long long fen) {
    static constexpr std::u32string_view digits = U"零壹贰叁肆伍陆柒捌玖";
    static constexpr std::u32string_view places = U" 拾佰仟";  // by place; the ones have none
    static constexpr std::u32string_view groups = U" 万亿";
    if (fen < 0) return {};
    const long long yuan = fen / 100;
    const int jiao = static_cast<int>(fen / 10 % 10), cents = static_cast<int>(fen % 10);
    std::vector<char32_t> out;
    bool any = false;
    long long scale = 100000000;
    for (int g = 2; g >= 0; --g, scale /= 10000) {
        // Above 亿 the group may run past four digits; it is written whole.
        const long long v = g == 2 ? yuan / scale : yuan / scale % 10000;
        if (v == 0) continue;
        if (v >= 10000) {
            for (const char32_t c : decode(amount_in_words(v * 100))) {
                if (c == U'元' || c == U'整') break;
                out.push_back(c);
            }
        } else {
            // A group under a thousand after a higher one starts with one 零,
            // and so does a run of zeros inside a group.
            bool pending = any && v < 1000, started = false;
            for (int pos = 3; pos >= 0; --pos) {
                long long d = v;
                for (int k = 0; k < pos; ++k) d /= 10;
                d %= 10;
                if (d == 0) {
                    if (started) pending = true;
                    continue;
                }
                if (pending) out.push_back(digits[0]);
                pending = false;
                out.push_back(digits[static_cast<std::size_t>(d)]);
                if (pos > 0) out.push_back(places[static_cast<std::size_t>(pos)]);
                started = true;
            }
        }
        if (g > 0) out.push_back(groups[static_cast<std::size_t>(g)]);
        any = true;
    }
    if (any) out.push_back(U'元');
    if (jiao == 0 && cents == 0) {
        out.push_back(U'整');
        return encode(out);
    }
    if (jiao > 0) {
        out.push_back(digits[static_cast<std::size_t>(jiao)]);
        out.push_back(U'角');
    } else if (any) {
        out.push_back(digits[0]);
    }
    if (cents > 0) {
        out.push_back(digits[static_cast<std::size_t>(cents)]);
        out.push_back(U'分');
    }
    return encode(out);
}

std::optional<long long> amount_in_fen(std::string_view text) {
    if (text.starts_with("¥")) text.remove_prefix(std::string_view("¥").size());
    long long fen = 0;
    std::size_t i = 0, digits = 0;
    for (; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] == ',' && digits > 0)); ++i) {
        if (text[i] == ',') continue;
        if (++digits > 15) return std::nullopt;
        fen = fen * 10 + (text[i] - '0');
    }
    if (digits == 0 || i + 3 != text.size() || text[i] != '.' || !(text[i + 1] >= '0' && text[i + 1] <= '9') ||
        !(text[i + 2] >= '0' && text[i + 2] <= '9'))
        return std::nullopt;
    return fen * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
}

namespace {

// Whether `words` stands in `page` as a whole amount: not as the end or the
// start of a longer one.
bool written_as_amount(const std::vector<char32_t>& page, const std::vector<char32_t>& words) {
    auto numeral = [](char32_t c) {
        return kCapitalNumerals.find(c) != std::u32string_view::npos || kAmountUnits.find(c) != std::u32string_view::npos;
    };
    if (words.empty() || words.size() > page.size()) return false;
    for (std::size_t at = 0; at + words.size() <= page.size(); ++at) {
        if (!std::equal(words.begin(), words.end(), page.begin() + static_cast<std::ptrdiff_t>(at))) continue;
        const bool starts = at == 0 || !numeral(page[at - 1]);
        const bool ends = at + words.size() == page.size() || !numeral(page[at + words.size()]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

namespace {

std::vector<char32_t> page_characters(std::string_view page_text) {
    std::vector<char32_t> page = decode(page_text);
    std::erase_if(page, [](char32_t c) { return is_space(c) || c == U'\n'; });
    return page;
}

bool written_in_words(std::string_view digits, const std::vector<char32_t>& page) {
    const auto fen = amount_in_fen(digits);
    return fen && written_as_amount(page, decode(amount_in_words(*fen)));
}

}  // namespace

bool written_in_words(std::string_view digits, std::string_view page_text) {
    return written_in_words(digits, page_characters(page_text));
}

std::optional<std::string> digit_under_sign(std::string_view digits, std::string_view page_text) {
    const std::vector<char32_t> page = page_characters(page_text);
    auto written = [&](std::string_view amount) { return written_in_words(amount, page); };
    if (!amount_in_fen(digits) || written(digits)) return std::nullopt;
    std::optional<std::string> found;
    for (char d = '1'; d <= '9'; ++d) {
        const std::string candidate = d + std::string(digits);
        if (!written(candidate)) continue;
        if (found) return std::nullopt;
        found = candidate;
    }
    return found;
}

bool holds_sign_and_digit(const std::vector<bool>& ink, ColumnSpan merged, const std::vector<ColumnSpan>& digits) {
    const int width = static_cast<int>(ink.size());
    auto ink_left = [&](ColumnSpan s) -> std::optional<int> {
        for (int x = std::max(0, s.x0); x < std::min(width, s.x1); ++x)
            if (ink[static_cast<std::size_t>(x)]) return x;
        return std::nullopt;
    };
    std::vector<int> advances;
    std::optional<int> previous;
    for (const ColumnSpan& d : digits) {
        const auto left = ink_left(d);
        if (left && previous && d.after_digit && *left > *previous) advances.push_back(*left - *previous);
        previous = left;
    }
    const auto from = ink_left(merged);
    const auto first = digits.empty() ? std::nullopt : ink_left(digits.front());
    if (advances.empty() || !from || !first || *first <= *from) return false;
    std::nth_element(advances.begin(), advances.begin() + static_cast<std::ptrdiff_t>(advances.size() / 2), advances.end());
    const int advance = advances[advances.size() / 2];
    return (*first - *from) * 2 >= advance * 3;
}

SettledAmount settle_amount_words(std::string_view read, const std::vector<std::string>& amounts,
                                  AmountSpan::Portion portion) {
    std::vector<char32_t> t = decode(read);
    std::erase_if(t, [](char32_t c) { return is_space(c); });
    // 叁 is read as two characters too.
    for (std::size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i] == U'人' && (t[i + 1] == U'参' || t[i + 1] == U'叁')) t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
    // The amounts as they would stand where the read part does.
    std::vector<std::vector<char32_t>> expected;
    for (const auto& a : amounts) {
        auto e = decode(a);
        if (portion == AmountSpan::Portion::whole && e.size() == t.size()) expected.push_back(std::move(e));
        else if (portion == AmountSpan::Portion::head && e.size() >= t.size())
            expected.emplace_back(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(t.size()));
        else if (portion == AmountSpan::Portion::tail && e.size() >= t.size())
            expected.emplace_back(e.end() - static_cast<std::ptrdiff_t>(t.size()), e.end());
    }
    auto amount_character = [](char32_t c) {
        return kCapitalNumerals.find(c) != std::u32string_view::npos || kAmountUnits.find(c) != std::u32string_view::npos;
    };
    SettledAmount out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (amount_character(t[i])) continue;
        const std::u32string_view like = look_alikes(t[i]);
        if (!like.empty()) {
            std::optional<char32_t> chosen;
            for (const auto& e : expected)
                if (like.find(e[i]) != std::u32string_view::npos) {
                    chosen = e[i];
                    break;
                }
            // Without the digits to confirm it the numeral is a guess, and
            // the line is to be checked.
            if (!chosen) ++out.inferred;
            t[i] = chosen.value_or(like[0]);
            continue;
        }
        // A character like no numeral: what the amount in digits has here,
        // when the page's amounts agree on it.
        std::optional<char32_t> only;
        bool agree = true;
        for (const auto& e : expected) {
            if (only && *only != e[i]) agree = false;
            only = e[i];
        }
        if (only && agree && amount_character(*only)) {
            t[i] = *only;
            ++out.inferred;
        }
    }
    out.agrees = std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e == t; });
    out.text = encode(t);
    return out;
}

std::vector<std::size_t> settle_financial_words(std::vector<std::string>& line, const std::vector<std::string>& before,
                                                const std::vector<std::string>& after) {
    std::vector<std::string> symbols = before;
    symbols.insert(symbols.end(), line.begin(), line.end());
    std::vector<std::size_t> put_right;
    auto digit = [&](std::size_t k) { return symbols[k].size() == 1 && symbols[k][0] >= '0' && symbols[k][0] <= '9'; };
    // Places [from, k) of `k`'s left hold one or two digits: answers where they begin.
    auto digits_before = [&](std::size_t k, std::size_t most) -> std::optional<std::size_t> {
        std::size_t from = k;
        while (from > 0 && k - from < most && digit(from - 1)) --from;
        if (from == k) return std::nullopt;
        return from;
    };
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        if (symbols[k] == "收" && k + 2 < symbols.size() && symbols[k + 1] == "丈" &&
            (symbols[k + 2] == "人" || symbols[k + 2] == "入")) {
            symbols[k + 1] = "款";
            put_right.push_back(k + 1);
            if (symbols[k + 2] == "入") {
                symbols[k + 2] = "人";
                put_right.push_back(k + 2);
            }
            continue;
        }
        if (symbols[k] != "上" || k == 0 || symbols[k - 1] != "日") continue;
        if (k + 1 < symbols.size() && symbols[k + 1] != "，" && symbols[k + 1] != "," && symbols[k + 1] != "。") continue;
        if (k + 1 == symbols.size() && !after.empty() && after.front() == "午") continue;
        // 至, four digits, 年, one or two digits, 月, one or two digits, 日.
        const auto day = digits_before(k - 1, 2);
        if (!day || *day == 0 || symbols[*day - 1] != "月") continue;
        const auto month = digits_before(*day - 1, 2);
        if (!month || *month == 0 || symbols[*month - 1] != "年") continue;
        const auto year = digits_before(*month - 1, 4);
        if (!year || *month - 1 - *year != 4 || *year == 0 || symbols[*year - 1] != "至") continue;
        symbols[k] = "止";
        put_right.push_back(k);
    }
    // Only the line's own places: the line before was settled on its own.
    std::erase_if(put_right, [&](std::size_t k) { return k < before.size(); });
    for (std::size_t& k : put_right) {
        k -= before.size();
        line[k] = symbols[k + before.size()];
    }
    return put_right;
}

std::string amount_words_characters() {
    std::u32string out(kCapitalNumerals);
    out += kAmountUnits;
    // Every look-alike that stands for one numeral only: a numeral the
    // model lacks can only come back as one of them.
    for (const LookAlike& l : kLookAlikes)
        if (l.numerals.size() == 1) out.push_back(l.read);
    return encode(std::vector<char32_t>(out.begin(), out.end()));
}

int numeral_value(const std::string& s) {
    static const std::vector<std::string_view> numerals = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
    if (s == "零") return 0;
    const auto at = std::ranges::find(numerals, s);
    return at == numerals.end() ? -1 : static_cast<int>(at - numerals.begin());
}

int numeral_number(const std::vector<std::string>& places) {
    std::vector<int> v;
    for (const auto& p : places) v.push_back(numeral_value(p));
    if (std::ranges::any_of(v, [](int n) { return n < 0; })) return 0;
    if (v.size() == 1) return v[0] >= 1 && v[0] <= 10 ? v[0] : 0;
    if (v.size() == 2 && v[0] == 10) return v[1] >= 1 && v[1] <= 9 ? 10 + v[1] : 0;
    if (v.size() == 2 && v[1] == 10) return v[0] >= 2 && v[0] <= 9 ? v[0] * 10 : 0;
    if (v.size() == 3 && v[1] == 10) return v[0] >= 2 && v[0] <= 9 && v[2] >= 1 && v[2] <= 9 ? v[0] * 10 + v[2] : 0;
    return 0;
}

bool is_numeral_date(const std::vector<std::string>& r, const std::vector<std::string>& units) {
    std::size_t at = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        std::vector<std::string> places;
        while (at < r.size() && r[at] != units[u]) places.push_back(r[at++]);
        if (at == r.size()) return false;
        ++at;
        if (u == 0) {
            if (places.size() != 4 || std::ranges::any_of(places, [](const std::string& p) {
                    const int n = numeral_value(p);
                    return n < 0 || n > 9;
                }))
                return false;
        } else {
            const int n = numeral_number(places);
            if (n < 1 || n > (u == 1 ? 12 : 31)) return false;
        }
    }
    return at == r.size();
}

bool numeral_date_reading_fits(const std::vector<std::string>& first, const std::vector<std::string>& again) {
    std::vector<std::string> units, kept;
    for (const auto& s : first) {
        const bool unit = s == "年" || s == "月" || s == "日";
        if (unit) units.push_back(s);
        if (unit || numeral_value(s) >= 0) kept.push_back(s);
    }
    if (again.size() > first.size() || !is_numeral_date(again, units)) return false;
    std::size_t at = 0;
    for (const auto& s : again)
        if (at < kept.size() && s == kept[at]) ++at;
    return at == kept.size();
}

namespace {

// A character as it stands in an amount in words: a capital numeral or a
// unit, 圆 and 正 as some papers write 元 and 整.
bool amount_word_character(char32_t c) {
    return kCapitalNumerals.find(c) != std::u32string_view::npos || kAmountUnits.find(c) != std::u32string_view::npos ||
           c == U'圆' || c == U'正';
}

// An amount in words reduced to what tells its value: 圆 as 元, without 零
// and 整 (papers differ on both), and a leading 拾 written as 壹拾.
std::u32string amount_words_value(std::u32string_view words) {
    std::u32string out;
    for (char32_t c : words) {
        if (c == U'圆') c = U'元';
        if (c == U'零' || c == U'整' || c == U'正') continue;
        out += c;
    }
    if (out.starts_with(U'拾')) out.insert(out.begin(), U'壹');
    return out;
}

struct PlacedCharacter {
    char32_t c;
    int line;
};

// The amount in figures at `at` ("386,500元", "¥47,800.00", "10万元"), in
// fen, with where it ends and whether it is marked as money (a yuan sign
// or 元 after it); nothing when it is not one.
struct Figures {
    long long fen = 0;
    std::size_t end = 0;
    bool money = false;
};
std::optional<Figures> figures_at(const std::vector<PlacedCharacter>& t, std::size_t at) {
    auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
    std::size_t i = at;
    const bool sign = i < t.size() && (t[i].c == U'¥' || t[i].c == U'￥');
    if (sign) ++i;
    if (i >= t.size() || !digit(t[i].c)) return std::nullopt;
    std::string digits;
    while (i < t.size() && (digit(t[i].c) || (t[i].c == ',' && i + 1 < t.size() && digit(t[i + 1].c)))) {
        if (t[i].c != ',') digits += static_cast<char>(t[i].c);
        ++i;
    }
    std::string decimals;
    if (i + 1 < t.size() && t[i].c == '.' && digit(t[i + 1].c)) {
        ++i;
        while (i < t.size() && digit(t[i].c)) decimals += static_cast<char>(t[i++].c);
    }
    long long times = 1;
    if (i < t.size() && t[i].c == U'万') {
        times = 10000;
        ++i;
    }
    if (decimals.size() > (times == 1 ? 2u : 6u)) return std::nullopt;
    const bool yuan = i < t.size() && (t[i].c == U'元' || t[i].c == U'圆');
    if (yuan) ++i;
    if (times > 1 && !yuan) return std::nullopt;
    // Decimals beyond the fen, as 万 allows, are whole fen once multiplied.
    while (decimals.size() < 6) decimals += '0';
    const auto whole = amount_in_fen(digits + "." + decimals.substr(0, 2));
    if (!whole) return std::nullopt;
    const long long rest = std::stoll(decimals.substr(2, 4));
    if (times == 1 && rest != 0) return std::nullopt;
    const long long fen = times == 1 ? *whole : *whole * times + rest * times / 10000;
    return Figures{fen, i, sign || yuan};
}

}  // namespace

std::vector<int> lines_with_unmatched_amount_words(std::string_view page_text) {
    // The page's characters with their lines; line breaks and spaces do not
    // part an amount.
    std::vector<PlacedCharacter> t;
    int line = 1;
    for (const char32_t c : decode(page_text)) {
        if (c == U'\n') ++line;
        else if (!is_space(c)) t.push_back({c, line});
    }
    std::vector<int> out;
    auto add = [&](int l) {
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    };
    auto open = [](char32_t c) { return c == U'（' || c == '('; };
    auto close = [](char32_t c) { return c == U'）' || c == ')'; };
    auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
    // Whether the words [from, to) spell the amount `fen`; where they do not,
    // the lines to check: that of the first character that is no numeral or
    // unit, else every line the words stand on.
    auto check = [&](std::size_t from, std::size_t to, long long fen, bool money) {
        std::u32string words;
        int capitals = 0, like = 0;
        for (std::size_t k = from; k < to; ++k) {
            words += t[k].c;
            const char32_t c = settle_look_alike(t[k].c);
            if (kCapitalNumerals.find(c) != std::u32string_view::npos) ++capitals, ++like;
            else if (amount_word_character(c)) ++like;
        }
        // Mostly numerals and units, the other characters Chinese: words
        // that are an amount, read with some characters amiss.
        if (capitals == 0 || like * 2 < static_cast<int>(words.size())) return;
        if (!std::ranges::all_of(words, [](char32_t c) { return is_han(c); })) return;
        const char32_t last = settle_look_alike(words.back());
        if (!money && std::u32string_view(U"元圆角分整正").find(last) == std::u32string_view::npos) return;
        const std::string expected = amount_in_words(fen);
        const std::vector<char32_t> spelled = decode(expected);
        if (amount_words_value(words) == amount_words_value(std::u32string(spelled.begin(), spelled.end()))) return;
        for (std::size_t k = from; k < to; ++k)
            if (!amount_word_character(t[k].c)) {
                add(t[k].line);
                return;
            }
        for (std::size_t k = from; k < to; ++k) add(t[k].line);
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Figures, then their words in brackets: "150,000元（壹拾伍万元整）".
        if ((digit(t[i].c) || t[i].c == U'¥' || t[i].c == U'￥') && (i == 0 || !(digit(t[i - 1].c) || t[i - 1].c == ',' ||
                                                                            t[i - 1].c == '.' || t[i - 1].c == U'¥' ||
                                                                            t[i - 1].c == U'￥'))) {
            const auto figures = figures_at(t, i);
            if (!figures) continue;
            std::size_t k = figures->end;
            if (k >= t.size() || !open(t[k].c)) continue;
            ++k;
            // "（大写：人民币…）"
            for (bool more = true; more && k < t.size();) {
                more = false;
                for (const std::u32string_view lead : {std::u32string_view(U"大写"), std::u32string_view(U"人民币")})
                    if (k + lead.size() <= t.size() &&
                        std::equal(lead.begin(), lead.end(), t.begin() + static_cast<std::ptrdiff_t>(k),
                                   [](char32_t a, const PlacedCharacter& b) { return a == b.c; })) {
                        k += lead.size();
                        more = true;
                    }
                if (k < t.size() && (t[k].c == U'：' || t[k].c == ':')) ++k, more = true;
            }
            std::size_t end = k;
            while (end < t.size() && end - k < 24 && !close(t[end].c)) ++end;
            if (end >= t.size() || !close(t[end].c) || end == k) continue;
            check(k, end, figures->fen, figures->money);
            i = end;
            continue;
        }
        // Words, then their figures in brackets: "壹拾陆万叁仟贰佰元整（¥163,200.00）".
        if (open(t[i].c) && i > 0) {
            const auto figures = figures_at(t, i + 1);
            if (!figures || figures->end >= t.size() || !close(t[figures->end].c)) continue;
            std::size_t from = i;
            while (from > 0 && i - from < 24 && amount_word_character(settle_look_alike(t[from - 1].c))) --from;
            if (from == i) continue;
            check(from, i, figures->fen, figures->money);
            i = figures->end;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qm::ocr_box
