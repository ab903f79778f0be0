/*
 * Classifies what is typed to the bot and takes to-do sentences and dates apart. Most checks first
 * run the text through normalize_command_text and then compare it whole with a word list or by
 * prefix. A to-do sentence is split around its "新增…待办" anchor: the case name comes from before it,
 * the title and due date from after it. Functions that depend on the current date take it as an
 * argument, and the overloads without it ask local_today. A text that does not fit yields false or
 * nullopt, so the caller can treat it as something else.
 */
#include "channels/feishu_bot/command_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_bot {

namespace {

using namespace std::string_view_literals;

// Compares whole texts, so "帮助我" does not count as "帮助".
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// The characters of a text with the byte offset each starts at.
struct Char {
    char32_t scalar;
    std::size_t offset;
    // In bytes, so offset + length is where the next character starts.
    std::size_t length;
};
// Lets the date parser step back and forth by character while still cutting pieces out of the
// original bytes.
std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A length of 0 would leave pos where it is and loop for good, so decoding stops there and
        // the rest of the text is left out.
        if (step.length == 0) break;
        out.push_back({step.scalar, pos, step.length});
        pos += step.length;
    }
    return out;
}

constexpr std::array kHelpWords = {"help"sv,           "帮助"sv,           "说明"sv,           "怎么用"sv,
                                   "使用说明"sv,       "如何使用"sv,       "能做什么"sv,       "你会什么"sv,
                                   "怎么查案件"sv,     "如何查案件"sv,     "如何查询案件"sv,   "怎么查询案件"sv,
                                   "查询案件的方法"sv, "怎么查询案件情况"sv, "如何查询案件情况"sv};
constexpr std::array kListCases = {"/案件"sv,         "列出案件"sv,       "案件列表"sv,         "当前案件"sv,
                                   "查看案件"sv,      "我的案件"sv,       "案件一览"sv,         "有哪些案件"sv,
                                   "列出当前案件"sv,  "列出全部案件"sv,   "帮我列出案件"sv,     "查看当前案件"sv,
                                   "查看全部案件"sv,  "帮我列出当前案件"sv, "帮我列出全部案件"sv};
constexpr std::array kListTodos = {"待办"sv,     "待办列表"sv,   "列出待办"sv,   "我的待办"sv,
                                   "查看待办"sv, "全部待办"sv,   "有哪些待办"sv, "列出全部待办"sv};
// The space at the end belongs to the prefix: "搜索案件张三" is no command. handle_bot_command answers
// these five by its own comparisons; a prefix added here alone would end there as
// NotImplementedInThisPhase.
constexpr std::array kArgumentPrefixes = {"搜索案件 "sv, "案件摘要 "sv, "列出材料 "sv, "检索材料 "sv, "读取片段 "sv};
// Searched for anywhere in the to-do part, not as separate words, so the single "查" is also found
// inside "检查".
constexpr std::array kQuestionWords = {"？"sv,   "?"sv,    "怎么"sv,   "如何"sv,     "规则"sv,     "吗"sv,   "呢"sv,
                                       "哪些"sv, "哪个"sv, "没有"sv,   "是否"sv,     "什么"sv,     "几条"sv, "几个"sv,
                                       "多少"sv, "有无"sv, "能不能"sv, "可不可以"sv, "列表"sv,     "数量"sv, "情况"sv,
                                       "记录"sv, "查"sv,   "要不要"sv, "看看"sv};
// The first match wins and just one is removed, so a longer prefix must stand before its own
// beginning: with "帮我看" ahead of "帮我看看", a stray "看" would stay in the case name.
constexpr std::array kCasePrefixes = {"请帮我看看"sv, "请帮我看"sv, "帮我看看"sv, "帮我看"sv, "请查看"sv, "查看"sv,
                                      "看看"sv,       "请帮我给"sv, "请帮我在"sv, "麻烦给"sv, "帮我给"sv, "帮我在"sv,
                                      "请给"sv,       "请在"sv,     "给"sv,       "在"sv};
constexpr std::array kFillers = {"一"sv, "两"sv, "二"sv, "三"sv, "四"sv, "五"sv,
                                 "几"sv, "个"sv, "条"sv, "项"sv, "件"sv, "的"sv};
// What is left of a sentence that names no task; compared with the whole title.
constexpr std::array kEmptyTitles = {"了"sv, "一下"sv, "有"sv, "的"sv, "个"sv, "条"sv, "吧"sv};

// An unsigned decimal: an optional "+" and ASCII digits.
std::optional<unsigned long long> read_unsigned(std::string_view digits) {
    // std::from_chars takes no "+", so one is removed by hand. "+17" gives 17, while "++17" and
    // "-5" are refused, as is a lone "+" by the empty check below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Refuses overflow, and also digits followed by something else, where from_chars succeeds but
    // stops early.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<std::string> date_text(long long year, unsigned long long month, unsigned long long day) {
    // The ranges are checked before the casts below, which would cut a huge month such as
    // 4294967297 down to 1. The year bounds are those std::chrono::year can hold.
    if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const std::chrono::year_month_day d{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the month does not have, such as 31 April or 29 February outside a leap
    // year.
    if (!d.ok()) return std::nullopt;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04lld-%02llu-%02llu", year, month, day);
    return std::string(buf);
}

}  // namespace

// Returns a view, so the caller must keep the text alive. A space uncovered by the punctuation
// stays: "帮助 ！" becomes "帮助 ", which is not a help word.
std::string_view normalize_command_text(std::string_view text) {
    return core::trim_chars_end(core::trim(text),
                                {"。", "！", "!", "？", "?", "，", ",", "；", ";", "：", ":", "、", "~", "～"});
}

bool is_help_request(std::string_view text) {
    const auto t = core::trim(text);
    // Tested before normalising, which would strip a lone question mark to nothing. "/help" is not
    // in the word list either, so "/help！" is not a help request.
    if (t == "/help" || t == "？" || t == "?") return true;
    return one_of(normalize_command_text(text), kHelpWords);
}

bool is_list_cases_request(std::string_view text) { return one_of(normalize_command_text(text), kListCases); }

bool is_list_todos_request(std::string_view text) { return one_of(normalize_command_text(text), kListTodos); }

// Expects text that is already normalised, as does the check for the full list below.
bool is_workspace_first_page_request(std::string_view n) { return n == "工作区" || n == "列出工作区"; }

bool is_workspace_all_request(std::string_view n) {
    return n == "工作区 all" || n == "工作区 全部" || n == "工作区 详细" || n == "列出工作区 全部";
}

// Decides that a message is a to-do write, not that it is a valid one; answer_todo_command checks
// the arguments and answers with a failure if they are wrong. The date passed in shapes the parsed
// due date alone, so the result does not depend on it.
bool is_todo_write_request(std::string_view text, std::chrono::year_month_day today) {
    const auto n = normalize_command_text(text);
    // 13 bytes are four characters of three bytes and the space. Without a bar the text is still
    // tried as a sentence below.
    const bool explicit_addition = n.size() >= 13 && (n.starts_with("新增待办 ") || n.starts_with("添加待办 ")) &&
                                   n.substr(13).find('|') != std::string_view::npos;
    for (auto prefix : {"完成待办 "sv, "延期待办 "sv, "删除待办 "sv}) {
        if (!n.starts_with(prefix)) continue;
        const auto rest = core::trim(n.substr(prefix.size()));
        // The start of a reference is required, so "完成待办 编号1" is not taken for a command.
        if (rest.size() >= 4 && rest.starts_with("rbr_")) return true;
    }
    if (explicit_addition) return true;
    return parse_todo_phrase(n, today).has_value();
}

bool is_todo_write_request(std::string_view text) { return is_todo_write_request(text, local_today()); }

bool is_bot_command(std::string_view text, std::chrono::year_month_day today) {
    // Help gets the raw text because a lone "?" does not survive normalising.
    if (is_help_request(text)) return true;
    const auto n = normalize_command_text(text);
    // These checks normalise n a second time, which is why "列出案件 。" is accepted: the first pass
    // leaves "列出案件 ", the second drops the space. The workspace checks below compare n as it is.
    if (is_list_cases_request(n) || is_list_todos_request(n) || is_todo_write_request(n, today)) return true;
    if (is_workspace_first_page_request(n) || is_workspace_all_request(n)) return true;
    return std::any_of(kArgumentPrefixes.begin(), kArgumentPrefixes.end(),
                       [&](std::string_view p) { return n.starts_with(p); });
}

bool is_bot_command(std::string_view text) { return is_bot_command(text, local_today()); }

std::optional<ParsedTodoPhrase> parse_todo_phrase(std::string_view text, std::chrono::year_month_day today) {
    const auto n = normalize_command_text(text);
    // 1. The earliest "新增/添加/创建" followed, after at most two fillers, by "待办".
    std::optional<std::pair<std::size_t, std::size_t>> anchor;
    for (auto keyword : {"新增"sv, "添加"sv, "创建"sv}) {
        for (auto s = n.find(keyword); s != std::string_view::npos; s = n.find(keyword, s + 1)) {
            std::size_t p = s + keyword.size();
            for (int skipped = 0;; ++skipped) {
                if (n.substr(p).starts_with("待办")) {
                    // Holds the start of the verb and the byte after "待办". The comparison keeps
                    // the earliest verb in the text, whatever the order of the keywords.
                    if (!anchor || s < anchor->first) anchor = std::pair{s, p + "待办"sv.size()};
                    break;
                }
                // "待办" is looked for after zero, one and two fillers: "新增一条待办" matches after "一"
                // and "条", a third filler ends the attempt.
                if (skipped == 2) break;
                auto filler = std::find_if(kFillers.begin(), kFillers.end(),
                                           [&](std::string_view f) { return n.substr(p).starts_with(f); });
                if (filler == kFillers.end()) break;
                p += filler->size();
            }
        }
    }
    if (!anchor) return std::nullopt;
    // 2. The case part.
    auto case_part =
        core::trim(core::trim_chars(core::trim(n.substr(0, anchor->first)), {"，", ",", "：", ":"}));
    for (auto prefix : kCasePrefixes) {
        if (case_part.starts_with(prefix)) {
            case_part = core::trim(case_part.substr(prefix.size()));
            break;
        }
    }
    // Drops the word for "case" so the bare name can be searched: both "张三案件" and "张三案" become
    // "张三".
    if (case_part.ends_with("案件")) {
        case_part.remove_suffix("案件"sv.size());
    } else if (case_part.ends_with("案")) {
        case_part.remove_suffix("案"sv.size());
    }
    case_part = core::trim(case_part);
    // Empty when the sentence names no case, as in "新增待办 张三案 开庭", where nothing stands before the
    // verb.
    if (case_part.empty() || core::count_scalars(case_part) > 100) return std::nullopt;
    // 3. The rest.
    const auto w = core::trim(
        core::trim_chars_start(core::trim(n.substr(anchor->second)), {"一", "个", "条", "，", ",", "：", ":"}));
    if (w.empty() || w.starts_with("的")) return std::nullopt;
    // 4. Questions about to-dos are no additions.
    for (auto q : kQuestionWords) {
        // The question mark at the end of the message is already gone by now, so a question is
        // recognised by its words or by a mark further in.
        if (w.find(q) != std::string_view::npos) return std::nullopt;
    }
    // 5. "…提醒我<title>": the title after it, the date before it.
    auto title_source = w;
    auto date_source = w;
    if (const auto r = w.find("提醒我"); r != std::string_view::npos) {
        const auto after = core::trim(w.substr(r + "提醒我"sv.size()));
        // With nothing after "提醒我", title and date are both still taken from the whole part.
        if (!after.empty()) {
            title_source = after;
            date_source = w.substr(0, r);
        }
    }
    // 6. The title.
    const auto title = core::trim(core::trim_chars(title_source, {"，", ",", "：", ":", "。", "；", ";"}));
    if (title.empty() || one_of(title, kEmptyTitles) || title.find("一下") != std::string_view::npos ||
        core::count_scalars(title) > 500)
        return std::nullopt;
    // A date that is absent or cannot be read leaves due_date empty but does not reject the
    // sentence. Without "提醒我" the date also stays in the title: "9月29日开庭".
    return ParsedTodoPhrase{std::string(case_part), std::string(title), parse_month_day_date(date_source, today)};
}

// Works outwards from the first "月": the digits just before it are the month, all text up to the
// next "日" is the day, and a "年" further back may give the year. A later "月" is not tried if the
// first one fails.
std::optional<std::string> parse_month_day_date(std::string_view text, std::chrono::year_month_day today) {
    const auto chars = chars_of(text);
    auto is_digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    auto piece = [&](std::size_t from, std::size_t to) {  // characters [from, to)
        // Guards the index to - 1 when the range is empty, as in "月5日" or "9月日".
        if (from >= to) return std::string_view();
        return text.substr(chars[from].offset, chars[to - 1].offset + chars[to - 1].length - chars[from].offset);
    };
    const auto month_at = std::find_if(chars.begin(), chars.end(), [](const Char& c) { return c.scalar == U'月'; });
    if (month_at == chars.end() || month_at + 1 == chars.end()) return std::nullopt;
    const std::size_t m = static_cast<std::size_t>(month_at - chars.begin());
    std::size_t month_start = m;
    while (month_start > 0 && is_digit(chars[month_start - 1].scalar)) --month_start;
    if (month_start == m) return std::nullopt;
    const auto month = read_unsigned(piece(month_start, m));
    if (!month) return std::nullopt;
    const auto day_at = std::find_if(month_at + 1, chars.end(), [](const Char& c) { return c.scalar == U'日'; });
    if (day_at == chars.end()) return std::nullopt;
    // The whole piece must be a number, so "9月 5日" fails on its space while "12月+17日" passes.
    const auto day = read_unsigned(piece(m + 1, static_cast<std::size_t>(day_at - chars.begin())));
    if (!day) return std::nullopt;
    std::optional<long long> year;
    // Walks back to the nearest "年"; other text may stand between it and the month, as in
    // "2025年，9月1日".
    for (std::size_t i = month_start; i > 0; --i) {
        if (chars[i - 1].scalar != U'年') continue;
        const std::size_t y = i - 1;
        std::size_t year_start = y;
        while (year_start > 0 && is_digit(chars[year_start - 1].scalar)) --year_start;
        const auto digits = piece(year_start, y);
        long long v = 0;
        if (!digits.empty()) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // The piece holds digits alone, so this fails on overflow; the date is then treated as
            // one without a year.
            if (ec == std::errc() && end == digits.data() + digits.size()) year = v;
        }
        break;
    }
    // A written year is taken as it stands, even when the date has passed.
    if (year) return date_text(*year, *month, *day);
    const int this_year = static_cast<int>(today.year());
    const auto this_time = date_text(this_year, *month, *day);
    // A day this year does not have is refused, not moved to a later year: "2月29日" asked in 2026
    // gives nothing.
    if (!this_time) return std::nullopt;
    const std::chrono::year_month_day d{std::chrono::year(this_year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
    // Today itself still counts as this year's date; from the day after, next year's is meant.
    if (std::chrono::sys_days(d) >= std::chrono::sys_days(today)) return this_time;
    return date_text(this_year + 1, *month, *day);
}

std::chrono::year_month_day local_today() {
    const auto local = core::to_local(core::system_clock_instance().now());
    return std::chrono::year_month_day{std::chrono::year(local.year), std::chrono::month(local.month),
                                       std::chrono::day(local.day)};
}

namespace {

// Plain compares work for bytes of Chinese text too, which can be negative as char and must not be
// passed to std::isspace.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Reads with one cursor, pos, that the two lambdas move on. White space is skipped before a number
// but not before a dash: "2026- 9- 1" is read, "2026 -9-1" is not.
std::optional<std::chrono::year_month_day> read_lenient_ymd(std::string_view text) {
    std::size_t pos = 0;
    auto number = [&](std::size_t max_digits, bool sign_allowed) -> std::optional<long long> {
        while (pos < text.size() && ascii_space(text[pos])) ++pos;
        bool negative = false;
        if (sign_allowed && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            negative = text[pos] == '-';
            ++pos;
            // A sign lifts the limit of four digits to nine, so "+002026" is the year 2026.
            max_digits = 9;
        }
        const std::size_t start = pos;
        while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        long long v = 0;
        // Nine digits at most always fit, so the result needs no overflow check.
        std::from_chars(text.data() + start, text.data() + pos, v);
        return negative ? -v : v;
    };
    auto dash = [&] {
        if (pos >= text.size() || text[pos] != '-') return false;
        ++pos;
        return true;
    };
    const auto y = number(4, true);
    if (!y || !dash()) return std::nullopt;
    const auto m = number(2, false);
    if (!m || !dash()) return std::nullopt;
    const auto d = number(2, false);
    // A third digit in the day is left over and refuses the text: "2026-9-123" stops after 12.
    if (!d || pos != text.size() || *y < -32767 || *y > 32767) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                              std::chrono::day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    return date;
}

}  // namespace qm::feishu_bot
