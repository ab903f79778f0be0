/*
 * Reads the recognised text of screenshots and proposes which images belong to one chat session
 * and which pairs overlap or look alike. Small line parsers for dates, times, noise and speakers
 * feed readers of a whole text, such as session_title, content_lines, extract_timestamps and
 * is_chat_text, and the two review functions near the end combine these over a list of ReviewItem.
 * No state survives a call, but several helpers return views into the caller's text, so that text
 * must outlive them. Images are linked by exact equality of content lines, so a change to a line
 * parser shifts both the grouping and the duplicate notes.
 */
#include "casework/archive/archive_image_review.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "casework/archive/archive_scan.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/materials/candidate_text.h"

namespace qm::archive {

namespace {

using Lines = std::vector<std::string_view>;

// Matched byte for byte against the start of a text; if the wording changes, screenshot_body no
// longer finds the body of texts that carry the old heading.
constexpr std::string_view kMarkerA = "> 视觉补充说明（AI 看图生成，供参考）";
constexpr std::string_view kMarkerB =
    "> AI 看图转写（OCR 未能完成，本段由视觉模型看图写出，未经 OCR 逐字识别；数字、证件号、金额请核对原件）";
constexpr std::string_view kTitlePrefixes[] = {"会话：", "会话:", "聊天：", "聊天:", "群聊：", "群聊:", "对话：", "对话:"};
// A line with one of these prefixes is dropped by content_lines and makes is_chat_text answer true
// at once.
constexpr std::string_view kChatPrefixes[] = {"会话：", "会话:", "聊天：", "群聊：", "对话："};
constexpr std::string_view kWeekdays[] = {"星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日", "星期天",
                                          "周一",   "周二",   "周三",   "周四",   "周五",   "周六",   "周日"};
// Speakers that point to a court record or contract rather than a chat; is_chat_text does not
// count their lines. The whole speaker has to equal the word.
constexpr std::string_view kRoleWords[] = {"原告", "被告", "第三人", "上诉人", "被上诉人", "申请人", "被申请人", "审判长",
                                           "审判员", "书记员", "本院", "法院", "检察院", "代理人", "甲方", "乙方",
                                           "丙方", "买方", "卖方", "委托人", "受委托人", "证人"};
// Replies too common to show that two screenshots adjoin, since they recur by chance.
constexpr std::string_view kGeneric[] = {"好", "好的", "好吧", "行", "行吧", "嗯", "嗯嗯", "哦", "噢", "ok", "OK",
                                         "Okay", "收到", "收到了", "知道", "知道了", "明白", "明白了", "谢谢", "多谢",
                                         "感谢", "可以"};

// Counts code points, not bytes, so limits such as 40 or 60 mean the same for Chinese and Latin
// text.
std::size_t chars(std::string_view s) { return core::count_scalars(s); }
bool has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The result is never empty: an empty text gives one empty line, and a closing line feed gives an
// empty last line. "a\r\nb" gives "a" and "b". The lines are views into the text.
Lines lines_of(std::string_view text) {
    Lines out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The month is checked before it indexes the table. 2024-02-29 passes because 28 + 1 = 29;
// 1900-02-29 fails, as 1900 divides by 100 but not by 400.
bool valid_date(int y, int m, int d) {
    if (y < 1900 || y > 2100 || m < 1 || m > 12 || d < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Zero padding makes the order of the strings the order of the dates; the stamp comparisons
// further down rely on the same property in format_stamp.
std::string format_date(int y, int m, int d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

// For a checked date and time the result has exactly 16 bytes, a length that is_timestamp_line
// compares against.
std::string format_stamp(int y, int m, int d, int hh, int mm) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", y, m, d, hh, mm);
    return buf;
}

// The input must hold ASCII digits only and be short enough for an int, which callers check first;
// an empty view gives 0.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// 1–4 digits, 年, 1–4 digits, 月, 1–4 digits, 日 at `at`: year, month, day and the end.
std::optional<std::tuple<int, int, int, std::size_t>> chinese_date_at(std::string_view s, std::size_t at) {
    int parts[3];
    std::size_t i = at;
    for (int k = 0; k < 3; ++k) {
        const std::size_t start = i;
        while (i < s.size() && digit(s[i]) && i - start < 5) ++i;
        // The scan takes up to five digits so that a fifth one shows up here and refuses the
        // match, instead of the number being cut to four.
        const std::size_t n = i - start;
        if (n < 1 || n > 4) return std::nullopt;
        parts[k] = number(s.substr(start, n));
        const std::string_view unit = k == 0 ? "年" : k == 1 ? "月" : "日";
        if (!s.substr(i).starts_with(unit)) return std::nullopt;
        i += unit.size();
    }
    // Only the year is bounded here. 2024年13月1日 still comes back with month 13, so callers must
    // run valid_date.
    if (parts[0] < 1900 || parts[0] > 2100) return std::nullopt;
    return std::tuple{parts[0], parts[1], parts[2], i};
}

bool is_date_line(std::string_view line) { return parse_date_only_line(line).has_value(); }
bool is_time_line(std::string_view line) { return parse_time_only_line(line).has_value(); }

// Looser than extract_timestamps: a date alone or a time alone is enough, and a full stamp may
// stand anywhere in the line.
bool has_timestamp_line(std::string_view text) {
    for (std::string_view line : lines_of(text)) {
        const std::string_view t = core::trim(line);
        if (is_date_line(t) || is_time_line(t) || find_datetime(t)) return true;
    }
    return false;
}

std::optional<std::string_view> first_nonempty_line(const Lines& lines) {
    for (std::string_view l : lines) {
        if (!core::trim(l).empty()) return core::trim(l);
    }
    return std::nullopt;
}

// Passes over page markers, image placeholders and rule lines, so that none of them is taken for a
// header.
std::optional<std::string_view> first_content_line(const Lines& lines) {
    for (std::string_view l : lines) {
        if (!core::trim(l).empty() && !is_noise_line(l)) return core::trim(l);
    }
    return std::nullopt;
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9DFF; }

// Both parts are trimmed views into the line that was split.
struct Speaker {
    std::string_view speaker, message;
};
// A full-width colon wins even when an ASCII colon comes earlier: "a:b：c" splits into "a:b" and
// "c". Either part may come back empty.
std::optional<Speaker> split_at_colon(std::string_view t) {
    std::size_t at = t.find("：");
    // The full-width colon takes three bytes in UTF-8, the ASCII one a single byte.
    std::size_t len = 3;
    if (at == std::string_view::npos) {
        at = t.find(':');
        len = 1;
    }
    if (at == std::string_view::npos) return std::nullopt;
    return Speaker{core::trim(t.substr(0, at)), core::trim(t.substr(at + len))};
}

// Stricter than split_at_colon: at most 60 characters in the line and 12 in the speaker, which
// needs a Chinese character. This keeps "10:30" from passing as a speaker "10". The message may be
// empty.
std::optional<Speaker> split_speaker_line(std::string_view line) {
    const std::string_view t = core::trim(line);
    if (t.empty() || chars(t) > 60) return std::nullopt;
    auto s = split_at_colon(t);
    if (!s || s->speaker.empty() || chars(s->speaker) > 12) return std::nullopt;
    bool cjk = false;
    for (std::size_t i = 0; i < s->speaker.size();) {
        const core::Utf8Step step = core::decode_utf8_at(s->speaker, i);
        cjk = cjk || is_cjk(step.scalar);
        // A step of at least one byte keeps the loop moving even if the decoder reports a length
        // of 0.
        i += std::max<std::size_t>(1, step.length);
    }
    if (!cjk) return std::nullopt;
    return s;
}

// Tells spoken text from form values for session_title: short values, amounts, bare numbers and
// timestamps fail. So does a text with eight or more ASCII letters and digits: "合同编号AB20240001"
// has ten and fails, "明天下午3点见" has one and passes.
bool natural_message(std::string_view message) {
    if (chars(message) < 4) return false;
    const std::string_view t = core::trim(message);
    for (std::string_view sign : {"¥", "￥", "$", "€"}) {
        if (t.starts_with(sign)) return false;
    }
    const bool other = std::any_of(message.begin(), message.end(), [](char c) {
        return !digit(c) && std::string_view(".%,-/: ").find(c) == std::string_view::npos;
    });
    if (!other || is_timestamp_line(message)) return false;
    const auto alnum = std::count_if(message.begin(), message.end(), [](char c) {
        return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return alnum < 8;
}

// The first pass drops trailing punctuation and ignores ASCII case, so "好的！" and "Ok~" match. The
// second removes whitespace and looks for a word said twice, such as "收到 收到".
bool is_generic_reply(std::string_view message) {
    std::string_view t = core::trim_chars_end(message, {"!", ",", "~", "。", "！", "，", "～"});
    const std::string lower = core::ascii_lower(t);
    for (std::string_view w : kGeneric) {
        if (lower == core::ascii_lower(w)) return true;
    }
    std::string squeezed;
    for (std::size_t i = 0; i < message.size();) {
        const core::Utf8Step step = core::decode_utf8_at(message, i);
        if (!core::is_unicode_whitespace(step.scalar)) squeezed.append(message.substr(i, step.length));
        i += std::max<std::size_t>(1, step.length);
    }
    for (std::string_view w : kGeneric) {
        if (squeezed == std::string(w) + std::string(w)) return true;
    }
    return false;
}

// A letter or digit other than the ASCII digits 0 to 9.
bool has_alphanumeric(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const core::Utf8Step step = core::decode_utf8_at(s, i);
        const char32_t c = step.scalar;
        i += std::max<std::size_t>(1, step.length);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
        // The two excluded values are the multiplication and division signs, which sit among the
        // Latin letters. Full-width digits do count, unlike the ASCII ones.
        if ((c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) || (c >= 0x0370 && c <= 0x052F) ||
            (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
            (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
            (c >= 0xFF41 && c <= 0xFF5A)) {
            return true;
        }
    }
    return false;
}

// The first line that contains the label decides, even if nothing follows it there. "金额：500，"
// gives "500"; an absent label gives an empty string, the same as an empty value.
std::string labelled_value(std::string_view text, std::string_view label) {
    for (std::string_view line : lines_of(text)) {
        const std::size_t at = line.find(label);
        if (at == std::string_view::npos) continue;
        return std::string(core::trim_chars(line.substr(at + label.size()), {" ", ",", ":", "：", "，"}));
    }
    return {};
}

}  // namespace

namespace {

// The body after a marker's heading; none for a text without a marker,
// empty for a marker without a heading or without anything after it.
std::optional<std::string_view> body_after_marker(std::string_view text) {
    const std::string_view t = core::trim_start_unicode_whitespace(text);
    if (!t.starts_with(kMarkerA) && !t.starts_with(kMarkerB)) return std::nullopt;
    std::size_t at = t.find("以下为原识别正文");
    std::size_t len = std::string_view("以下为原识别正文").size();
    // The second phrase is searched only when the first is absent.
    if (at == std::string_view::npos) {
        at = t.find("以下为 AI 看图转写正文");
        len = std::string_view("以下为 AI 看图转写正文").size();
    }
    if (at == std::string_view::npos) return std::string_view();
    std::string_view rest = t.substr(at + len);
    // The phrase stands inside a bracketed heading, so the body starts after the next "）", which
    // is three bytes long. Without a closing bracket it starts right behind the phrase.
    if (const std::size_t close = rest.find("）"); close != std::string_view::npos) rest = rest.substr(close + 3);
    return core::trim_start_unicode_whitespace(rest);
}

}  // namespace

// Falls back to the whole text, marker included, both without a marker and when nothing follows
// it, so a text with content never turns into an empty body. The result is a copy and does not
// depend on the input's lifetime.
std::string screenshot_body(std::string_view text) {
    const auto rest = body_after_marker(text);
    if (!rest || rest->empty()) return std::string(text);
    return std::string(*rest);
}

// Tests a shorter prefix than kMarkerB, so a heading with a different tail still counts here.
bool is_vision_transcription(std::string_view text) {
    return core::trim_start_unicode_whitespace(text).starts_with("> AI 看图转写");
}

// Also true for a marker without a body heading, as body_after_marker gives an empty view then; a
// text without a marker gives false.
bool is_marker_only(std::string_view text) {
    const auto rest = body_after_marker(text);
    return rest && core::trim(*rest).empty();
}

// One or two hour digits, a colon of either width, two minute digits, then the end, whitespace or
// "，". "9:05 早" gives 9 and 5, "10:305" gives none. The values are not bounded, so "99:99" passes
// and callers must check the range.
std::optional<std::pair<int, int>> parse_time_prefix(std::string_view text) {
    const std::string_view t = core::trim(text);
    std::size_t at = t.find(':');
    std::size_t len = 1;
    if (at == std::string_view::npos) {
        at = t.find("：");
        len = 3;
    }
    if (at == std::string_view::npos || at < 1 || at > 2) return std::nullopt;
    if (!std::all_of(t.begin(), t.begin() + std::ptrdiff_t(at), digit)) return std::nullopt;
    const std::string_view rest = t.substr(at + len);
    if (rest.size() < 2 || !digit(rest[0]) || !digit(rest[1])) return std::nullopt;
    const std::string_view after = rest.substr(2);
    if (!after.empty() && !after.starts_with("，") &&
        !core::is_unicode_whitespace(core::decode_utf8_at(after, 0).scalar)) {
        return std::nullopt;
    }
    return std::pair{number(t.substr(0, at)), number(rest.substr(0, 2))};
}

// Returns the stamp in the form "2024-03-05 09:07" whatever the spelling in the line, so the
// result need not occur there literally. The hyphenated form is searched through the whole line
// first; the Chinese form comes second and needs its time directly after the date.
std::optional<std::string> find_datetime(std::string_view line) {
    for (std::size_t i = 0; i + 16 <= line.size(); ++i) {
        const std::string_view w = line.substr(i, 16);
        if (w[4] != '-' || w[7] != '-' || w[10] != ' ' || w[13] != ':') continue;
        bool digits = true;
        for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}) digits = digits && digit(w[k]);
        if (!digits) continue;
        // A digit on either side means these 16 bytes are part of a longer number. Seconds do not
        // disturb the match: "2024-03-05 10:30:15" gives the stamp up to the minute.
        if (i > 0 && digit(line[i - 1])) continue;
        if (i + 16 < line.size() && digit(line[i + 16])) continue;
        const int y = number(w.substr(0, 4)), m = number(w.substr(5, 2)), d = number(w.substr(8, 2));
        const int hh = number(w.substr(11, 2)), mm = number(w.substr(14, 2));
        if (valid_date(y, m, d) && hh <= 23 && mm <= 59) return format_stamp(y, m, d, hh, mm);
    }
    for (std::size_t i = 0; i < line.size();) {
        if (auto date = chinese_date_at(line, i)) {
            const auto [y, m, d, end] = *date;
            // parse_time_prefix and chinese_date_at leave hour, minute, month and day open, so all
            // four are bounded here.
            if (auto time = parse_time_prefix(line.substr(end));
                time && valid_date(y, m, d) && time->first <= 23 && time->second <= 59) {
                return format_stamp(y, m, d, time->first, time->second);
            }
        }
        i += std::max<std::size_t>(1, core::decode_utf8_at(line, i).length);
    }
    return std::nullopt;
}

// A line that also holds a time is left to find_datetime, so no line is accepted by both.
std::optional<std::string> parse_date_only_line(std::string_view line) {
    if (find_datetime(line)) return std::nullopt;
    std::string_view t = core::trim(line);
    // At most one weekday is taken off the end, so "2024-03-05 星期二" is read as its date.
    for (std::string_view w : kWeekdays) {
        if (t.ends_with(w)) {
            t = core::trim(t.substr(0, t.size() - w.size()));
            break;
        }
    }
    // Only the eight digit positions are tested; the separators at 4 and 7 are free, so
    // "2024/03/05" is accepted too and comes out with hyphens.
    if (t.size() == 10) {
        bool digits = true;
        for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) digits = digits && digit(t[k]);
        if (digits) {
            const int y = number(t.substr(0, 4)), m = number(t.substr(5, 2)), d = number(t.substr(8, 2));
            if (valid_date(y, m, d)) return format_date(y, m, d);
        }
    }
    if (auto date = chinese_date_at(t, 0)) {
        const auto [y, m, d, end] = *date;
        // The date has to reach the end of the line: "2024年3月5日开庭" is not a date line.
        if (end == t.size() && valid_date(y, m, d)) return format_date(y, m, d);
    }
    return std::nullopt;
}

// The whole line must be a time. Other characters are refused first, then the parsed values are
// written out again and compared with the line: "9:05" and "09：05" pass, "9:5" does not.
std::optional<std::pair<int, int>> parse_time_only_line(std::string_view line) {
    if (find_datetime(line)) return std::nullopt;
    const std::string_view t = core::trim(line);
    for (std::size_t i = 0; i < t.size();) {
        if (digit(t[i]) || t[i] == ':') {
            ++i;
        } else if (t.substr(i).starts_with("：")) {
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    auto time = parse_time_prefix(t);
    if (!time || time->first >= 24 || time->second >= 60) return std::nullopt;
    char buf[4][16];
    std::snprintf(buf[0], 16, "%02d:%02d", time->first, time->second);
    std::snprintf(buf[1], 16, "%d:%02d", time->first, time->second);
    std::snprintf(buf[2], 16, "%02d：%02d", time->first, time->second);
    std::snprintf(buf[3], 16, "%d：%02d", time->first, time->second);
    for (const char* r : buf) {
        if (t == r) return time;
    }
    return std::nullopt;
}

// Stamps come in text order, at most one per line. A bare date counts only with a bare time on the
// very next line: "2024-03-05" and then "9:07" give "2024-03-05 09:07", while a blank line between
// them gives nothing.
std::vector<std::string> extract_timestamps(std::string_view text) {
    const Lines lines = lines_of(text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto stamp = find_datetime(lines[i])) {
            out.push_back(*stamp);
        } else if (auto date = parse_date_only_line(lines[i]); date && i + 1 < lines.size()) {
            if (auto time = parse_time_only_line(lines[i + 1])) {
                char hm[8];
                std::snprintf(hm, sizeof hm, "%02d:%02d", time->first, time->second);
                out.push_back(*date + " " + hm);
                // The time line has been used up with its date, so it is skipped.
                ++i;
            }
        }
    }
    return out;
}

// Unlike extract_timestamps, a date without a time counts. The first ten characters of a stamp are
// its date.
std::set<std::string> collect_text_dates(std::string_view text) {
    std::set<std::string> out;
    for (std::string_view line : lines_of(text)) {
        if (auto date = parse_date_only_line(line)) {
            out.insert(*date);
        } else if (auto stamp = find_datetime(line)) {
            out.insert(stamp->substr(0, 10));
        }
    }
    return out;
}

bool is_timestamp_line(std::string_view line) {
    const std::string_view t = core::trim(line);
    if (t.empty()) return false;
    if (is_date_line(t) || is_time_line(t)) return true;
    auto stamp = find_datetime(t);
    // The stamp has 16 bytes, so equal length means that the line holds nothing else; "2024-03-05
    // 10:30 早" is longer and fails.
    return stamp && stamp->size() == t.size();
}

bool is_noise_line(std::string_view line) {
    const std::string_view t = core::trim(line);
    if (t.empty() || materials::parse_page_marker_line(t)) return true;
    const std::string lower = core::ascii_lower(t);
    for (std::string_view p : {"[图]", "[图片]", "[image]", "[img]", "[photo]", "[pic]"}) {
        if (lower == p) return true;
    }
    if (chars(t) > 1 && t.starts_with("![") && t.ends_with(")")) return true;
    // A line made up of rule characters alone, such as "----" or "* * *", trims to nothing.
    return core::trim_chars_start(t, {" ", "*", "-", "=", "_", "–", "—"}).empty();
}

bool is_sentence_like(std::string_view line) {
    const std::string_view t = core::trim(line);
    if (t.empty()) return false;
    // 41 characters is one more than session_title allows for a title.
    if (t.starts_with(">") || chars(t) >= 41) return true;
    for (std::string_view p : {"，", "：", "；", "。", ":"}) {
        if (has(t, p)) return true;
    }
    return false;
}

// An explicit prefix in the first eight lines wins. Otherwise the first content line is taken as a
// header, but only if the text has a time, has content below its first line, does not look like a
// form, and the header itself reads like a name rather than a sentence.
std::optional<std::string> session_title(std::string_view text) {
    const std::string body = screenshot_body(text);
    const Lines lines = lines_of(body);
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
        const std::string_view t = core::trim(lines[i]);
        for (std::string_view prefix : kTitlePrefixes) {
            if (!t.starts_with(prefix)) continue;
            const std::string_view rest = core::trim(t.substr(prefix.size()));
            if (!rest.empty() && !is_time_line(rest) && !find_datetime(rest)) return std::string(rest);
            // A prefix followed by nothing or by a time ends only the prefix loop; the next line
            // is still tried.
            break;
        }
    }
    if (!has_timestamp_line(body)) return std::nullopt;
    // The first non-blank line is the possible header, so something other than bare dates and
    // times has to follow it.
    bool seen_first = false, content_after = false;
    for (std::string_view l : lines) {
        const std::string_view t = core::trim(l);
        if (t.empty()) continue;
        if (!seen_first) {
            seen_first = true;
            continue;
        }
        if (!is_date_line(t) && !is_time_line(t)) content_after = true;
    }
    if (!content_after) return std::nullopt;
    int speaker_lines = 0, natural = 0;
    for (std::string_view l : lines) {
        if (auto s = split_speaker_line(l)) {
            ++speaker_lines;
            if (natural_message(s->message)) ++natural;
        }
    }
    // Two or more labelled lines without one natural message look like a form. "性别：男" and
    // "金额：¥500" count as two speakers but neither message is natural, so no title is given.
    if (speaker_lines >= 2 && natural == 0) return std::nullopt;
    auto header = first_content_line(lines);
    if (!header) return std::nullopt;
    std::string_view h = *header;
    std::size_t hashes = 0;
    while (hashes < h.size() && h[hashes] == '#') ++hashes;
    // Takes off a Markdown heading mark: "## 项目群" becomes "项目群".
    if (hashes >= 1 && hashes <= 6 && h.size() > hashes && h[hashes] == ' ') h = core::trim(h.substr(hashes + 1));
    // Repeats for nested emphasis. The length conditions require something between the double
    // marks, and each pass shortens the text, so the loop ends.
    while ((h.starts_with("**") && h.ends_with("**") && chars(h) > 4) ||
           (chars(h) >= 3 && ((h.starts_with("*") && h.ends_with("*")) || (h.starts_with("_") && h.ends_with("_"))))) {
        h = core::trim(core::trim_chars(h, {"*", "_"}));
    }
    const std::string title(core::trim(core::replace_every(h, "\\", "")));
    // Tested again after the markup is gone, because "**2024-03-05**" shows itself as a date only
    // now.
    if (title.empty() || is_noise_line(title) || is_date_line(title) || is_time_line(title) || find_datetime(title) ||
        chars(title) > 40) {
        return std::nullopt;
    }
    for (std::string_view p : {"，", "：", "；", "。", ":"}) {
        if (has(title, p)) return std::nullopt;
    }
    return title;
}

// Gives the lines by which the two reviews compare images. Blank lines, bare dates and times, the
// title and chat prefixes are left out, because they repeat across screenshots without showing a
// shared message.
std::vector<std::string> content_lines(std::string_view text) {
    const std::optional<std::string> title = session_title(text);
    std::vector<std::string> out;
    for (std::string_view l : lines_of(text)) {
        const std::string_view t = core::trim(l);
        if (t.empty() || is_date_line(t) || is_time_line(t) || (title && t == *title)) continue;
        if (std::any_of(std::begin(kChatPrefixes), std::end(kChatPrefixes), [&](std::string_view p) { return t.starts_with(p); })) {
            continue;
        }
        if (auto stamp = find_datetime(t)) {
            const std::size_t at = t.find(*stamp);
            if (at == std::string_view::npos) continue;
            // Only the text behind the stamp is kept, so a line that is nothing but a stamp adds
            // no content.
            const std::string_view rest = core::trim(t.substr(at + stamp->size()));
            if (!rest.empty()) out.emplace_back(rest);
            continue;
        }
        out.emplace_back(t);
    }
    return out;
}

// Without a chat prefix, at least three short "speaker: message" lines are needed. The limits of 6
// and 40 characters and the role words keep contracts and court records out.
bool is_chat_text(std::string_view text) {
    int count = 0;
    for (std::string_view l : lines_of(text)) {
        const std::string_view t = core::trim(l);
        if (t.empty()) continue;
        if (std::any_of(std::begin(kChatPrefixes), std::end(kChatPrefixes), [&](std::string_view p) { return t.starts_with(p); })) {
            return true;
        }
        auto s = split_at_colon(t);
        if (!s || s->speaker.empty() || s->message.empty() || chars(s->speaker) > 6) continue;
        if (std::find(std::begin(kRoleWords), std::end(kRoleWords), s->speaker) != std::end(kRoleWords)) continue;
        bool bad = false;
        // Such punctuation before the colon shows that the colon belongs to running prose.
        for (std::string_view c : {"、", "。", "《", "》", "（", "）", "，", "；", "“", "”"}) bad = bad || has(s->speaker, c);
        if (bad || chars(s->message) > 40 || has(s->message, "。") || has(s->message, "；")) continue;
        ++count;
    }
    return count >= 3;
}

// A label present on one side only counts as a difference; one missing on both sides does not.
// "金额：500" against "金额：600" gives "金额". Both reviews use a result as a veto.
std::optional<std::string> differing_labels(std::string_view a, std::string_view b) {
    std::string out;
    for (std::string_view label : {"印章", "批注", "金额", "日期"}) {
        const std::string va = labelled_value(a, label), vb = labelled_value(b, label);
        if (va != vb && (!va.empty() || !vb.empty())) out += (out.empty() ? "" : "、") + std::string(label);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The lines found here are barred as titles for the whole batch, not just for the image they came
// from.
std::set<std::string> sentence_like_first_lines(const std::vector<std::string>& texts) {
    std::set<std::string> out;
    for (const std::string& text : texts) {
        const std::string body = screenshot_body(text);
        // The list of lines is temporary, but its views point into body, which lives until the end
        // of the iteration.
        if (auto first = first_nonempty_line(lines_of(body)); first && is_sentence_like(*first)) out.emplace(*first);
    }
    return out;
}

// None when the file has no text or only whitespace. A missing digest is no obstacle and leaves
// the item's digest unset.
std::optional<ReviewItem> image_review_entry_of(const std::map<std::string, std::string>& texts,
                                                const std::map<std::string, std::string>& digests,
                                                const ScannedMaterialFile& material) {
    auto text = texts.find(material.rel_path);
    if (text == texts.end()) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(text->second);
    if (trimmed.empty()) return std::nullopt;
    ReviewItem item;
    item.key = material.rel_path;
    auto digest = digests.find(material.rel_path);
    if (digest != digests.end()) item.digest = digest->second;
    item.text = std::string(trimmed);
    item.modified_ms = material.modified * 1000;
    return item;
}

// Works in two passes: first images with equal titles, wherever they stand in the list, then runs
// of neighbouring untitled chats. The second pass depends on the order of the input. An image ends
// up in at most one candidate.
std::vector<SessionCandidate> review_screenshot_sessions(const std::vector<ReviewItem>& items) {
    std::vector<std::string> texts;
    for (const ReviewItem& i : items) texts.push_back(i.text);
    const std::set<std::string> sentence_like = sentence_like_first_lines(texts);
    std::vector<bool> assigned(items.size(), false);
    std::vector<std::optional<std::string>> titles;
    for (const ReviewItem& i : items) {
        auto t = session_title(i.text);
        titles.push_back(t && !sentence_like.count(*t) ? t : std::nullopt);
    }
    std::vector<SessionCandidate> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (assigned[i] || !titles[i]) continue;
        std::vector<std::size_t> members = {i};
        // Looking ahead is enough: an earlier item with the same title would already have claimed
        // this one.
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            if (!assigned[j] && titles[j] == titles[i]) members.push_back(j);
        }
        // An image with a unique title stays unassigned, yet it still breaks a run in the second
        // pass, because session_title gives a value for it there.
        if (members.size() < 2) continue;
        SessionCandidate c;
        c.title = *titles[i];
        // Every member needs a complete stamp; front() and back() below depend on this.
        const bool all_timed = std::all_of(members.begin(), members.end(),
                                           [&](std::size_t m) { return !extract_timestamps(items[m].text).empty(); });
        if (!all_timed) {
            c.note = "会话「" + c.title + "」标题相同，但时间未知或不完整，不自动成组";
        } else {
            // Zero-padded stamps compare as text in time order, and the stable sort keeps the list
            // order for equal starts.
            std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
                return extract_timestamps(items[a].text).front() < extract_timestamps(items[b].text).front();
            });
            bool joined = true;
            for (std::size_t k = 0; k + 1 < members.size(); ++k) {
                const auto ta = extract_timestamps(items[members[k]].text);
                const auto tb = extract_timestamps(items[members[k + 1]].text);
                const auto la = content_lines(items[members[k]].text), lb = content_lines(items[members[k + 1]].text);
                const bool shared = std::any_of(la.begin(), la.end(), [&](const std::string& l) {
                    return std::find(lb.begin(), lb.end(), l) != lb.end();
                });
                // Neighbours join when the earlier image ends no later than the next begins and
                // they share a content line. 10:00 to 10:20 followed by 10:20 to 10:40 can join; a
                // start at 10:15 cannot. One failing pair leaves the whole group unconfirmed.
                if (ta.back() > tb.front() || !shared) joined = false;
            }
            c.confirmed = joined;
            c.review_required = !joined;
            c.note = joined ? "会话「" + c.title + "」有明确日期，且相邻消息可以连在一起"
                            : "会话「" + c.title + "」有明确时间，但相邻消息未衔接，顺序待确认";
        }
        for (std::size_t m : members) {
            c.members.push_back(items[m].key);
            // Set for unconfirmed groups too, so that the title loop does not offer the same
            // images again.
            assigned[m] = true;
        }
        out.push_back(std::move(c));
    }
    std::vector<std::size_t> run;
    // A run becomes a candidate from two images on; it is cleared in either case.
    auto close = [&] {
        if (run.size() >= 2) {
            SessionCandidate c;
            c.note = "无会话标题，按相邻消息衔接形成的待确认候选；时间未知，顺序待人工确认";
            for (std::size_t m : run) c.members.push_back(items[m].key);
            out.push_back(std::move(c));
        }
        run.clear();
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An image that cannot take part ends the run, so a candidate covers only consecutive
        // items.
        if (assigned[i] || items[i].text_withheld || session_title(items[i].text) || !is_chat_text(items[i].text)) {
            close();
            continue;
        }
        if (run.empty()) {
            run.push_back(i);
            continue;
        }
        // The comparison is with the last image of the run only, so the first and last of a long
        // run may share nothing.
        const std::string bp = screenshot_body(items[run.back()].text), bc = screenshot_body(items[i].text);
        const auto lp = content_lines(bp), lc = content_lines(bc);
        bool continues = false;
        for (const std::string& l : lp) {
            const auto s = split_at_colon(l);
            const std::string_view message = s ? s->message : core::trim(l);
            // Generic, very short or purely numeric messages recur by chance. Two screenshots that
            // share only "甲：收到" are therefore not joined.
            if (message.empty() || is_generic_reply(message) || !has_alphanumeric(message) || chars(message) < 2 ||
                lc.empty()) {
                continue;
            }
            // The whole line has to match, speaker included.
            if (std::find(lc.begin(), lc.end(), l) == lc.end()) continue;
            const auto dp = collect_text_dates(bp), dc = collect_text_dates(bc);
            // Dates speak against a join only when both bodies have some and none is shared; a
            // body without dates does not hinder it.
            const bool disjoint = !dp.empty() && !dc.empty() &&
                                  std::none_of(dp.begin(), dp.end(), [&](const std::string& d) { return dc.count(d) > 0; });
            continues = !differing_labels(bp, bc) && !disjoint;
            // The first telling shared line settles it, as labels and dates belong to the whole
            // bodies and would give the same answer for the next one.
            break;
        }
        if (continues) {
            run.push_back(i);
        } else {
            close();
            // The image that broke the chain may be the start of the next one.
            run.push_back(i);
        }
    }
    // The last run is still open when the loop ends.
    close();
    return out;
}

// Takes each unordered pair once and gives it at most one note. Overlap between timed texts is
// tested first and needs no picture hash; later tests need one from both images.
std::vector<DuplicatePairNote> review_duplicate_pairs(const std::vector<ReviewItem>& items) {
    constexpr std::string_view kPartial = "聊天内容只局部重叠，不是整张图重复";
    constexpr std::string_view kAlike = "画面哈希接近，且正文特征接近，仍需对照原图，不能自动排除";
    // Not symmetric: lines of the first list are counted, repeats included. Two equal lines in a
    // against one in b count as 2.
    auto shared_count = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return std::size_t(std::count_if(a.begin(), a.end(), [&](const std::string& l) {
            return std::find(b.begin(), b.end(), l) != b.end();
        }));
    };
    std::vector<DuplicatePairNote> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            const ReviewItem& a = items[i];
            const ReviewItem& b = items[j];
            // The same key and page is one and the same picture; different pages of one file are
            // still compared.
            if ((a.key == b.key && a.page == b.page) || a.text_withheld || b.text_withheld) continue;
            auto note = [&](std::string_view text, bool partial) {
                out.push_back({a.key, b.key, a.digest, b.digest, std::string(text), a.page, b.page, false, partial});
            };
            const auto la = content_lines(a.text), lb = content_lines(b.text);
            if (!extract_timestamps(a.text).empty() && !extract_timestamps(b.text).empty() && la.size() > 1 &&
                lb.size() > 1) {
                const std::size_t t = shared_count(la, lb);
                // Partial means that something is shared and at least one side has more: 3 shared
                // lines of 3 and 5 qualify. If both sides are shared in full, the pair goes on to
                // the picture test.
                if (t >= 1 && (t < la.size() || t < lb.size())) {
                    note(kPartial, true);
                    continue;
                }
            }
            // The exclusive or leaves one bit for each difference, so hashes up to 8 bits apart
            // pass.
            if (!a.has_picture_hash || !b.has_picture_hash || std::popcount(a.picture_hash ^ b.picture_hash) > 8) continue;
            // Pictures of the same kind of paper can look alike, so a differing labelled value
            // such as the amount rules the pair out.
            if (differing_labels(a.text, b.text)) continue;
            // Catches partial overlap between chats that did not meet the timestamp and line-count
            // conditions above.
            if (is_chat_text(a.text) && is_chat_text(b.text)) {
                const std::size_t t = shared_count(la, lb);
                if (t > 0 && (t < la.size() || t < lb.size())) {
                    note(kPartial, true);
                    continue;
                }
            }
            // Without this, an empty side would satisfy the next test, since 0 >= 0.
            if (la.empty() || lb.empty()) continue;
            // At least half of the shorter side has to be shared: with 5 and 8 lines, 3 shared
            // give 6 >= 5 and a note, while 2 give 4 and none.
            if (2 * shared_count(la, lb) >= std::min(la.size(), lb.size())) note(kAlike, false);
        }
    }
    return out;
}

}  // namespace qm::archive
