#include "law/law_source/name_forms.h"

#include <array>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::law_source {
namespace {

constexpr std::array<std::string_view, 12> kDocumentWords = {"解释", "规定", "批复", "意见", "纪要", "条例",
                                                             "办法", "细则", "决定", "答复", "通知", "规则"};
constexpr std::array<std::string_view, 17> kFillerWords = {
    "最高人民法院", "最高人民检察院", "人民法院", "具体应用", "若干问题", "关于", "审理", "适用", "办理",
    "案件",         "纠纷",           "若干",     "问题",     "法律",     "有关", "的",   "、"};
constexpr std::string_view kTrialSuffix = "(试行)";
constexpr std::string_view kCourt = "最高人民法院";

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (size_t pos = 0; pos < text.size();) {
        auto step = core::decode_utf8_at(text, pos);
        if (step.length == 0) break;
        out.push_back(step.scalar);
        pos += step.length;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) core::append_utf8(out, c);
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    text = core::replace_every(text, from, to);
}

std::string chinese_ordinal(std::uint32_t value) {
    static constexpr std::array<std::string_view, 10> digits = {"", "一", "二", "三", "四",
                                                                "五", "六", "七", "八", "九"};
    std::string out;
    if (value >= 20) out += digits[value / 10];
    if (value >= 10) out += "十";
    out += digits[value % 10];
    return out;
}

int chinese_digit(char32_t c) {
    static constexpr std::u32string_view digits = U"一二三四五六七八九";
    auto at = digits.find(c);
    return at == std::u32string_view::npos ? -1 : static_cast<int>(at) + 1;
}

bool ends_with_document_word(std::string_view text) {
    for (auto word : kDocumentWords)
        if (ends_with(text, word)) return true;
    return false;
}

// A trailing run of numeral characters after a document word, wrapped in
// the given parentheses; the text unchanged otherwise.
std::string wrap_numbered_document(const std::string& text, std::string_view open, std::string_view close) {
    auto chars = decode(text);
    size_t start = chars.size();
    while (start > 0 && is_law_numeral_char(chars[start - 1])) --start;
    if (start == chars.size() || start == 0) return text;
    auto head = encode(std::u32string_view(chars).substr(0, start));
    auto run = encode(std::u32string_view(chars).substr(start));
    if (!ends_with_document_word(head) || !parse_law_ordinal(run).ok) return text;
    return head + std::string(open) + run + std::string(close);
}

std::string cut_trial_suffix(std::string_view name) {
    if (ends_with(name, kTrialSuffix)) name.remove_suffix(kTrialSuffix.size());
    return std::string(name);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_law_name(std::string_view name) {
    std::string text;
    for (char32_t c : decode(name)) {
        if (core::is_unicode_whitespace(c)) continue;
        switch (c) {
            case U'<': case U'>': case U'〈': case U'〉': case U'《': case U'》': continue;
            case U'[': case U'〔': case U'（': case U'［': text.push_back('('); continue;
            case U']': case U'〕': case U'）': case U'］': text.push_back(')'); continue;
            default: core::append_utf8(text, c);
        }
    }
    replace_all(text, "中华人民共和国", "");
    replace_all(text, "最高法院", kCourt);
    replace_all(text, "最高院", kCourt);
    replace_all(text, "最高法", kCourt);
    replace_all(text, "司法解释", "解释");
    text = wrap_numbered_document(text, "(", ")");
    if (text.ends_with(')')) {
        auto open = text.rfind('(');
        if (open != std::string::npos) {
            std::string_view inner = std::string_view(text).substr(open + 1, text.size() - open - 2);
            bool digits = !inner.empty();
            for (char c : inner) digits = digits && is_ascii_digit(c);
            if (auto ordinal = parse_law_ordinal(inner); digits && ordinal.ok)
                text = text.substr(0, open) + "(" + chinese_ordinal(ordinal.value) + ")";
        }
    }
    return text;
}

bool same_law_name(std::string_view a, std::string_view b) {
    auto key = normalize_law_name(a);
    return !key.empty() && key == normalize_law_name(b);
}

bool is_law_numeral_char(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'十' || chinese_digit(c) > 0; }

LawOrdinal parse_law_ordinal(std::string_view text) {
    if (!text.empty() && text != "+" && text != "-") {
        std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
        bool ascii = !digits.empty();
        for (char c : digits) ascii = ascii && is_ascii_digit(c);
        if (ascii) {
            std::uint64_t value = 0;
            for (char c : digits) {
                value = value * 10 + static_cast<unsigned>(c - '0');
                if (value > 0xFFFFFFFFull) return {};
            }
            return value >= 1 && value <= 99 ? LawOrdinal{true, static_cast<std::uint32_t>(value)} : LawOrdinal{};
        }
    }
    auto chars = decode(text);
    auto digit = [&](size_t i) { return chinese_digit(chars[i]); };
    int value = -1;
    if (chars.size() == 1) {
        value = chars[0] == U'十' ? 10 : digit(0);
    } else if (chars.size() == 2) {
        if (chars[0] == U'十' && digit(1) > 0) value = 10 + digit(1);
        else if (digit(0) > 0 && chars[1] == U'十') value = 10 * digit(0);
    } else if (chars.size() == 3) {
        if (digit(0) > 0 && chars[1] == U'十' && digit(2) > 0) value = 10 * digit(0) + digit(2);
    }
    return value > 0 ? LawOrdinal{true, static_cast<std::uint32_t>(value)} : LawOrdinal{};
}

LawOrdinal trailing_law_ordinal(std::string_view name) {
    auto text = cut_trial_suffix(name);
    if (!text.ends_with(')')) return {};
    auto open = text.rfind('(', text.size() - 1);
    if (open == std::string::npos) return {};
    return parse_law_ordinal(std::string_view(text).substr(open + 1, text.size() - open - 2));
}

std::optional<std::string> law_document_word(std::string_view name) {
    auto text = cut_trial_suffix(name);
    if (trailing_law_ordinal(text).ok) text = text.substr(0, text.rfind('('));
    for (auto word : kDocumentWords)
        if (ends_with(text, word)) return std::string(word);
    return std::nullopt;
}

std::string strip_book_title_marks(std::string_view name) {
    auto text = core::trim_unicode_whitespace(name);
    constexpr std::string_view open = "《", close = "》";
    if (!text.starts_with(open)) return std::string(text);
    int depth = 1;
    for (size_t pos = open.size(); pos < text.size();) {
        auto step = core::decode_utf8_at(text, pos);
        if (step.scalar == U'《') {
            ++depth;
        } else if (step.scalar == U'》') {
            if (depth == 1) {
                if (pos + step.length == text.size())
                    return core::trim_copy(text.substr(open.size(), pos - open.size()));
                break;
            }
            --depth;
        }
        pos += step.length;
    }
    return std::string(text);
}

std::optional<std::uint32_t> extract_year(std::string_view text) {
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
        auto s = text.substr(i, 4);
        if (!(is_ascii_digit(s[0]) && is_ascii_digit(s[1]) && is_ascii_digit(s[2]) && is_ascii_digit(s[3]))) continue;
        if (s.starts_with("19") || s.starts_with("20"))
            return static_cast<std::uint32_t>((s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0'));
    }
    return std::nullopt;
}

std::string law_base_title(std::string_view name) {
    static constexpr std::u32string_view openers = U"([〔（［", closers = U")]〕）］";
    std::u32string out, group;
    int depth = 0;
    for (char32_t c : decode(name)) {
        bool opener = openers.find(c) != std::u32string_view::npos;
        bool closer = closers.find(c) != std::u32string_view::npos;
        if (depth == 0 && !opener) {
            out.push_back(c);
            continue;
        }
        group.push_back(c);
        if (opener) ++depth;
        else if (closer && --depth == 0) {
            auto text = encode(group);
            bool drop = false;
            for (char b : text) drop = drop || is_ascii_digit(b);
            for (std::string_view mark : {"修正", "修订", "法释", "法发"}) drop = drop || text.find(mark) != std::string::npos;
            if (!drop) out += group;
            group.clear();
        }
    }
    out += group;
    auto text = encode(out);
    size_t cut = std::string::npos;
    for (size_t i = 0; i + 4 <= text.size() && cut == std::string::npos; ++i)
        if (extract_year(std::string_view(text).substr(i, 4))) cut = i;
    if (cut == std::string::npos) cut = text.find("法释");
    if (cut == std::string::npos) cut = text.find("法发");
    if (cut != std::string::npos) text.resize(cut);
    return core::trim_copy(text);
}

std::vector<std::string> law_name_query_variants(std::string_view name) {
    std::string text;
    for (char32_t c : decode(name)) {
        if (core::is_unicode_whitespace(c)) continue;
        switch (c) {
            case U'(': text += "（"; break;
            case U')': text += "）"; break;
            case U'<': case U'〈': text += "《"; break;
            case U'>': case U'〉': text += "》"; break;
            default: core::append_utf8(text, c);
        }
    }
    for (std::string_view shortened : {"最高法院", "最高院", "最高法"})
        if (text.find(kCourt) == std::string::npos) replace_all(text, shortened, kCourt);
    replace_all(text, "司法解释", "解释");
    text = wrap_numbered_document(text, "（", "）");

    std::string second;
    constexpr std::string_view open = "《", close = "》", state = "中华人民共和国";
    size_t pos = 0;
    while (pos < text.size()) {
        auto at = text.find(open, pos);
        if (at == std::string::npos) break;
        auto end = text.find(close, at + open.size());
        if (end == std::string::npos) break;
        second.append(text, pos, at + open.size() - pos);
        std::string_view title = std::string_view(text).substr(at + open.size(), end - at - open.size());
        if (!title.empty() && (title.ends_with("法") || title.ends_with("法典")) && !title.starts_with(state))
            second += state;
        second += title;
        pos = end;
    }
    second.append(text, pos);

    std::vector<std::string> out;
    for (auto& variant : {text, second}) {
        bool seen = variant == name;
        for (auto& earlier : out) seen = seen || earlier == variant;
        if (!seen) out.push_back(variant);
    }
    return out;
}

NameVariantMatch law_name_variant_match(std::string_view written_key, std::string_view library_key) {
    if (core::count_scalars(written_key) <= 1 || library_key.find(written_key) == std::string_view::npos)
        return NameVariantMatch::unrelated;
    auto written_ordinal = trailing_law_ordinal(written_key);
    auto library_ordinal = trailing_law_ordinal(library_key);
    if (written_ordinal.ok && (!library_ordinal.ok || library_ordinal.value != written_ordinal.value))
        return NameVariantMatch::unrelated;
    if (auto word = law_document_word(written_key); word && law_document_word(library_key) != word)
        return NameVariantMatch::unrelated;
    std::string rest(library_key);
    rest.erase(rest.find(written_key), written_key.size());
    bool decorated = false;
    if (rest.ends_with(kTrialSuffix)) {
        rest.resize(rest.size() - kTrialSuffix.size());
        decorated = true;
    }
    if (!written_ordinal.ok && library_ordinal.ok) {
        if (auto open = rest.rfind('('); open != std::string::npos) {
            rest.resize(open);
            decorated = true;
        }
    }
    for (auto word : kFillerWords) replace_all(rest, word, "");
    if (!rest.empty()) return NameVariantMatch::unrelated;
    return decorated ? NameVariantMatch::decorated : NameVariantMatch::equivalent;
}

bool law_name_has_issuance_marker(std::string_view name) {
    if (extract_year(name)) return true;
    for (std::string_view mark : {"法释", "法发", "法办", "国务院令", "主席令"})
        if (name.find(mark) != std::string_view::npos) return true;
    return false;
}

bool compatible_document_kind(std::string_view short_key, std::string_view full_key) {
    auto a = trailing_law_ordinal(short_key), b = trailing_law_ordinal(full_key);
    if (a.ok != b.ok || (a.ok && a.value != b.value)) return false;
    auto short_word = law_document_word(short_key), full_word = law_document_word(full_key);
    if (!short_word)
        return !(full_word && (*full_word == "解释" || *full_word == "批复" || *full_word == "意见" || *full_word == "纪要"));
    if (*short_word == "解释") return full_word && (*full_word == "解释" || *full_word == "规定");
    return full_word == short_word;
}

LawAliasTable parse_law_alias_table(std::string_view text) {
    LawAliasTable table;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* ")))
            line = core::trim_unicode_whitespace(line.substr(2));
        if (line.empty() || line.starts_with('#')) continue;
        auto arrow = line.find("=>");
        if (arrow == std::string_view::npos) continue;
        auto short_name =
            std::string(core::trim_chars(core::trim_unicode_whitespace(line.substr(0, arrow)), {"`", "*"}));
        auto rest = line.substr(arrow + 2);
        rest = rest.substr(0, rest.find("##"));
        auto full_name = strip_book_title_marks(core::trim_chars(core::trim_unicode_whitespace(rest), {"`", "*"}));
        auto key = normalize_law_name(short_name);
        auto full_key = normalize_law_name(full_name);
        if (key.empty() || full_key.empty() || !compatible_document_kind(key, full_key)) continue;
        bool replaced = false;
        for (auto& entry : table)
            if (entry.key == key) {
                entry.full_name = full_name;
                replaced = true;
            }
        if (!replaced) table.push_back({std::move(key), std::move(full_name)});
    }
    return table;
}

std::optional<std::string> lookup_law_alias(const LawAliasTable& table, std::string_view key) {
    for (auto& entry : table)
        if (entry.key == key) return entry.full_name;
    return std::nullopt;
}

}  // namespace qm::law_source
