/*
 * Flattens a notice's detail page to text without tags or white space and picks out deadline,
 * opening time, purchaser and budget by the Chinese labels beside them. extract_detail_fields
 * drives the work: it flattens the page once, then runs the searches for each field and normalizes
 * the deadline last. Each search finds a label, checks the characters before it where the context
 * matters, and parses a short window after it. Windows are counted in characters while offsets are
 * bytes, so literal steps of 3 stand for one Chinese character or full-width mark in UTF-8. The
 * label helpers can also be called on raw HTML.
 */
#include "enforcement/bid_radar/detail_fields.h"

#include <algorithm>
#include <chrono>

#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/regex.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The at most n characters that end at byte `pos`.
std::string chars_before(std::string_view text, size_t pos, size_t n) {
    const std::string_view head = text.substr(0, pos);
    const size_t count = core::count_scalars(head);
    if (count <= n) return std::string(head);
    // Drops the first count - n characters, so the cut falls on a character boundary. With 50
    // characters ahead of pos and n = 30, the result starts at character 20.
    return std::string(head.substr(core::byte_offset_of_scalar(head, count - n)));
}

void append_scalar(std::string& out, char32_t c) { core::append_utf8(out, c); }

// Makes a single pass and does not rescan its output, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_entities_once(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] != '&') {
            out.push_back(text[pos++]);
            continue;
        }
        const size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos) {
            // With no semicolon left, no further entity can end, so the rest is copied as it
            // stands, ampersand included.
            out.append(text.substr(pos));
            break;
        }
        const std::string_view entity = text.substr(pos, semi - pos + 1);
        if (entity == "&lt;") {
            out += "<";
        } else if (entity == "&gt;") {
            out += ">";
        } else if (entity == "&amp;") {
            out += "&";
        } else if (entity == "&nbsp;" || entity == "&#160;" || entity == "&#xA0;" || entity == "&#xa0;") {
            out += " ";
        } else if (entity == "&quot;" || entity == "&ldquo;" || entity == "&rdquo;") {
            out += "\"";
        } else if (entity == "&#39;" || entity == "&apos;" || entity == "&lsquo;" || entity == "&rsquo;") {
            out += "'";
        } else if (entity.starts_with("&#")) {
            const bool hex = entity.size() > 3 && (entity[2] == 'x' || entity[2] == 'X');
            // Cuts off the "&#" or "&#x" in front and the semicolon behind. "&#x4eba;" has 8
            // bytes, so the digits are the 4 bytes from offset 3; "&#65;" has 5, so they are the 2
            // bytes from offset 2.
            const std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
            std::uint64_t value = 0;
            // The limit of 8 digits keeps value far below the 64-bit range, so the loop below
            // cannot overflow.
            bool ok = !digits.empty() && digits.size() <= 8;
            for (char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) ok = false;
                value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d < 0 ? 0 : d);
            }
            // Surrogates and values above 0x10FFFF are not Unicode scalar values and cannot be
            // written as UTF-8; such an entity stays in the text unchanged.
            if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
                append_scalar(out, static_cast<char32_t>(value));
            } else {
                out.append(entity);
            }
        } else {
            out.append(entity);
        }
        pos = semi + 1;
    }
    return out;
}

std::string remove_whitespace(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A length of 0 counts as one byte so that the loop moves on; bytes that don't decode are
        // kept, not dropped.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (!(step.valid && core::is_unicode_whitespace(step.scalar))) out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

// Removes a run of full-width and ASCII colons in any mix, with the white space around the run.
// The result is a view into the argument, so the caller's buffer must outlive it.
std::string_view trim_colons(std::string_view t) {
    t = core::trim_unicode_whitespace(t);
    for (bool again = true; again;) {
        again = false;
        if (t.starts_with("：")) {
            t.remove_prefix(3);
            again = true;
        } else if (t.starts_with(":")) {
            t.remove_prefix(1);
            again = true;
        }
    }
    return core::trim_unicode_whitespace(t);
}

// White space is trimmed after each removed entity, so "&nbsp; &nbsp;12" is reduced to "12". The
// result is a view into the argument.
std::string_view strip_leading_nbsp(std::string_view t) {
    while (t.starts_with("&nbsp;")) t = core::trim_unicode_whitespace(t.substr(6));
    return t;
}

const std::vector<std::string_view>& amount_labels() {
    // The order is a ranking: extract_amount_after_labels returns the first label's amount that
    // parses, so a budget under the first label beats a price ceiling further down the list.
    static const std::vector<std::string_view> labels = {"预算金额", "采购包预算金额", "最高限价",
                                                         "控制价",   "项目预算",       "采购预算"};
    return labels;
}

}  // namespace

std::string take_chars(std::string_view text, size_t n) { return std::string(core::prefix_scalars(text, n)); }

std::optional<std::string> label_pattern(std::string_view label) {
    if (core::count_scalars(label) < 2) return std::nullopt;
    std::string pattern;
    for (size_t pos = 0; pos < label.size();) {
        const auto step = core::decode_utf8_at(label, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (step.valid && core::is_unicode_whitespace(step.scalar)) return std::nullopt;
        // The separator goes before every character but the first, so the pattern for 名称 is 名\s*称
        // and a match ends right at the last character, without taking white space after it.
        if (!pattern.empty()) pattern += "\\s*";
        pattern += core::Regex::escape(label.substr(pos, len));
        pos += len;
    }
    return pattern;
}

std::optional<std::string> extract_labeled_value(std::string_view text, std::string_view label) {
    if (text.empty()) return std::nullopt;
    // The spaced pattern also matches the label written without gaps. The literal search below is
    // still needed for labels that label_pattern turns down, such as those of one character.
    std::optional<core::RegexMatch> spaced;
    if (auto pattern = label_pattern(label))
        if (auto re = core::Regex::compile(*pattern)) spaced = re->find(text);
    size_t end = 0;
    if (const size_t at = text.find(label); at != std::string_view::npos) {
        // The earlier of the two hits wins: in "名 称：甲 名称：乙" the spaced form starts first, so the
        // value is read after it.
        end = spaced && spaced->start < at ? spaced->end : at + label.size();
    } else if (spaced) {
        end = spaced->end;
    } else {
        return std::nullopt;
    }
    std::string_view rest = trim_colons(text.substr(end));
    if (rest.starts_with("（") || rest.starts_with("(")) {
        // A remark such as "（包号）" between the label and its colon.
        const std::string head = take_chars(rest, 32);
        size_t close = std::string::npos;
        for (std::string_view mark : {"）", ")"}) {
            const size_t at = head.find(mark);
            // Keeps the end of whichever closing mark comes first, as full-width and ASCII
            // brackets may be mixed.
            if (at != std::string::npos && (close == std::string::npos || at < close)) close = at + mark.size();
        }
        if (close != std::string::npos) {
            std::string_view after = core::trim_start_unicode_whitespace(rest.substr(close));
            // The bracket is skipped only when 为 or a colon follows it. In "截止时间（北京时间）为2025年3月4日"
            // the remark and 为 go, which leaves the date. Otherwise the bracket stays at the front
            // and the cut further down leaves no value.
            if (after.starts_with("为") || after.starts_with("：") || after.starts_with(":")) {
                if (after.starts_with("为")) after.remove_prefix(3);
                rest = trim_colons(after);
            }
        }
    }
    rest = strip_leading_nbsp(rest);
    // Only the listed elements may wrap a value. Any other tag here, such as the closing one in
    // "名称：</td><td>某某公司</td>", gives nothing, so text from a neighbouring cell is not taken for
    // this label's value.
    if (rest.starts_with("<")) {
        const auto m = QM_REGEX("(?is)^<(?:span|samp|em|strong|td)[^>]*>(.*?)</(?:span|samp|em|strong|td)>",
                                "labelled element value")
                           .find(rest);
        if (!m) return std::nullopt;
        return clean_field_value(m->str(1));
    }
    // Plain text runs to the next tag. find returns npos when there is none, and the min turns
    // that into the full length.
    auto value = clean_field_value(take_chars(rest.substr(0, std::min(rest.find('<'), rest.size())), 40));
    if (!value) return std::nullopt;
    size_t cut = value->size();
    // A stop mark that is absent gives npos, which min ignores, so the value ends at the earliest
    // mark present: "A项目。" becomes "A项目".
    for (std::string_view stop : {"。", "；", ";", "（", "("}) cut = std::min(cut, value->find(stop));
    std::string out(core::trim_unicode_whitespace(std::string_view(*value).substr(0, cut)));
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> span_value_after_key(std::string_view html, std::string_view key) {
    // The key has to stand inside the opening tag, since the pattern runs from it to that tag's
    // closing bracket. The text must be non-empty and free of nested tags up to the closing span.
    auto re = core::Regex::compile("(?is)" + core::Regex::escape(key) + "[^>]*>([^<]+)</span>");
    if (!re) return std::nullopt;
    const auto m = re->find(html);
    if (!m) return std::nullopt;
    return clean_field_value(m->str(1));
}

std::optional<std::string> span_value_by_title(std::string_view html, std::string_view label) {
    // Quotes on both sides make the label match the whole title and not a part of it. Nested
    // markup is allowed in the content and is removed by clean_field_value.
    auto re = core::Regex::compile("(?is)title=[\"']" + core::Regex::escape(label) + "[\"'][^>]*>(.*?)</span>");
    if (!re) return std::nullopt;
    const auto m = re->find(html);
    if (!m) return std::nullopt;
    return clean_field_value(m->str(1));
}

// Works byte by byte, which suits UTF-8 because no byte of a multi-byte character equals an ASCII
// angle bracket. After an opening bracket that is never closed, the rest of the text is dropped.
std::string strip_tags_keep_text(std::string_view text) {
    std::string out;
    bool in_tag = false;
    for (char c : text) {
        if (in_tag) {
            if (c == '>') in_tag = false;
        } else if (c == '<') {
            in_tag = true;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string detail_html_to_text(std::string_view html) {
    // The order of steps matters. Script and style bodies must go while their tags still mark
    // them, and CDATA markers must go before tag stripping, which would otherwise swallow the
    // content up to the first closing bracket. Entities are decoded after stripping so that a
    // decoded "<" survives as text, and white space goes last because &nbsp; decodes to a space.
    std::string text = QM_REGEX("(?is)<script[^>]*>.*?</script>", "detail script").replace_all(html, "");
    text = QM_REGEX("(?is)<style[^>]*>.*?</style>", "detail style").replace_all(text, "");
    text = core::replace_every(text, "<![CDATA[", "");
    text = core::replace_every(text, "]]>", "");
    return remove_whitespace(decode_entities_once(strip_tags_keep_text(text)));
}

std::optional<std::string> clean_field_value(std::string_view raw) {
    const std::string t = strip_tags_and_entities(raw);
    // Only a value that equals a placeholder as a whole is turned down; longer text that merely
    // contains one passes. The empty entry makes an empty value count as missing.
    for (std::string_view placeholder : {"", "-", "/", "无", "暂无", "详见", "如有", "——", "详见采购需求"})
        if (t == placeholder) return std::nullopt;
    return t;
}

std::string text_after_first_label(std::string_view text, const std::vector<std::string_view>& labels) {
    // List order decides, not position in the text: a later label is tried only when the earlier
    // ones are absent. An empty result can also mean that the label ends the text.
    for (std::string_view label : labels) {
        if (const size_t at = text.find(label); at != std::string_view::npos)
            return std::string(text.substr(at + label.size()));
    }
    return {};
}

std::optional<std::string> extract_date_after_label(std::string_view text, std::string_view label) {
    const size_t at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string window = take_chars(text.substr(at + label.size()), 40);
    // The window is first parsed as a whole; the pattern below isolates a date from surrounding
    // words only when that fails. Only the label's first occurrence is looked at.
    if (auto t = parse_notice_datetime(window)) return t;
    const auto m = QM_REGEX(
        "\\d{4}[年\\-/]\\d{1,2}[月\\-/]\\d{1,2}日?(?:\\s*(?:上午|下午|晚上)?\\s*\\d{1,2}[:时点]\\d{1,2}(?:[:分]\\d{1,2})?)?",
        "detail labelled date")
                       .find(window);
    if (!m) return std::nullopt;
    return parse_notice_datetime(m->str(0));
}

std::optional<std::string> parse_time_near(std::string_view text, const std::optional<std::string>& reference) {
    const std::string window = take_chars(text, 40);
    const auto m = QM_REGEX(
        "\\d{4}[年\\-/]\\d{1,2}[月\\-/]\\d{1,2}日?\\s*(?:上午|下午|晚上)?\\s*(?:\\d{1,2}[:时点]\\d{1,2}(?:[:分]\\d{1,2}秒?)?)?",
        "detail time near")
                       .find(window);
    if (!m) return std::nullopt;
    // Each range marker takes 3 bytes, hence the + 3. In "2025年3月1日至2025年3月5日" the match stops
    // before 至, so the date opens a period and is not used as a point in time.
    if (window.size() >= m->end + 3) {
        const std::string_view after = std::string_view(window).substr(m->end);
        for (std::string_view marker : {"至", "到", "—", "～"})
            if (after.starts_with(marker)) return std::nullopt;
    }
    const auto text_time = parse_notice_datetime(m->str(0));
    if (!text_time) return std::nullopt;
    const auto at = core::parse_rfc3339(*text_time);
    if (!at) return std::nullopt;
    std::optional<core::SystemTime> ref;
    if (reference) {
        ref = core::parse_rfc3339(*reference);
        // A reference that is not a full timestamp may still start with a date: "2025-02-20" is
        // read as midnight at +08:00. The boundary check keeps the cut from splitting a character.
        // If this fails too, the current time serves as reference.
        if (!ref && reference->size() >= 10 && core::is_char_boundary(*reference, 10))
            ref = core::parse_rfc3339(reference->substr(0, 10) + "T00:00:00+08:00");
    }
    if (!ref) ref = core::system_clock_instance().now();
    // The limits are 366 days back and 1096 days ahead, both inclusive, so leap years fit. With a
    // reference in February 2025, a date in 2035 is refused.
    if (*at < *ref - std::chrono::seconds(31'622'400) || *at > *ref + std::chrono::seconds(94'694'400))
        return std::nullopt;
    return text_time;
}

bool is_excluded_time_context(std::string_view before) {
    size_t cut = 0;
    for (std::string_view sep : {"。", "；", ";", "：", ":", "、", "，", ","}) {
        const size_t at = before.rfind(sep);
        if (at != std::string_view::npos) cut = std::max(cut, at + sep.size());
    }
    // Only the clause after the last separator is judged. Before "截止时间" in "保证金：无；投标截止时间" that
    // clause is "投标", so the earlier 保证金 does not exclude the hit; with no separator the whole
    // text counts.
    const std::string_view clause = before.substr(cut);
    for (std::string_view word : {"文件获取", "保证金", "购买", "下载", "获取", "发售", "领取", "报名", "澄清", "质疑",
                                  "异议", "答疑"})
        if (contains(clause, word)) return true;
    return false;
}

std::optional<std::string> find_changed_deadline(std::string_view text, const std::optional<std::string>& reference) {
    // All occurrences of one word are tried before the next word. A hit that fails a check moves
    // on to the next occurrence and does not end the search.
    for (std::string_view word : {"调整为", "变更为", "延期至"}) {
        for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
            const std::string window = chars_before(text, at, 30);
            if (is_excluded_time_context(window)) continue;
            static constexpr std::string_view kDeadlineWords[] = {"投标", "响应", "递交", "提交", "截止"};
            // The deadline word may stand anywhere in the 30 characters, while the exclusion above
            // looks at the last clause alone. For "投标截止时间调整为2025年4月1日9:00" the window is "投标截止时间",
            // which passes, and the date after 调整为 is returned.
            const bool about_deadline = std::any_of(std::begin(kDeadlineWords), std::end(kDeadlineWords),
                                                    [&](std::string_view w) { return contains(window, w); });
            if (!about_deadline) continue;
            if (auto t = parse_time_near(text.substr(at + word.size()), reference)) return t;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_deadline_by_pattern(std::string_view text, const std::optional<std::string>& reference,
                                                    bool strict) {
    // The strict form allows up to 16 characters between the submission verb and 截止时间, but none
    // that ends a sentence, so the two cannot come from different statements. The plain form
    // accepts the bare label and relies on the context check alone.
    const auto& re = strict ? QM_REGEX("(?:投标|响应|应答|报价|竞价|磋商|谈判|申请|参选)?文件?(?:的)?(?:递交|提交|接收|上传)"
                                       "[^。；;]{0,16}截止时间",
                                       "detail strict deadline")
                            : QM_REGEX("截止时间", "detail plain deadline");
    for (const auto& m : re.find_all(text)) {
        // For the plain form the words just before the label decide: in "报名截止时间" they are "报名", so
        // the hit is skipped.
        if (is_excluded_time_context(chars_before(text, m.start, 24))) continue;
        if (auto t = parse_time_near(text.substr(m.end), reference)) return t;
    }
    return std::nullopt;
}

bool is_periodic_price(std::string_view amount) {
    const auto m = QM_REGEX("\\d+(?:\\.\\d+)?(?:万元|万|元)", "periodic price").find(amount);
    if (!m) return false;
    // Looks at the 6 characters after the first price. In "5000元/年" the price match is "5000元" and
    // the "/年" behind it marks a rate. An amount without a unit is not judged periodic.
    const std::string after = take_chars(amount.substr(m->end), 6);
    for (std::string_view marker : {"/年", "／年", "每年", "/月", "／月", "/次", "／次", "/人", "／人", "元/", "元／"})
        if (contains(after, marker)) return true;
    return false;
}

std::optional<std::int64_t> parse_amount_with_unit(std::string_view amount, std::string_view raw_label) {
    // A unit written with the amount takes precedence over one in the label.
    if (auto cents = parse_amount_cents(amount, false)) return cents;
    // ASCII brackets become full-width ones, so "控制价(元)" and "控制价（元）" meet the same test.
    const std::string label = core::replace_every(core::replace_every(raw_label, "(", "（"), ")", "）");
    std::string unit;
    if (contains(label, "（万元）")) {
        unit = "万元";
    } else if (contains(label, "（元）")) {
        unit = "元";
    } else {
        return std::nullopt;
    }
    // Under the label "预算金额（万元）" the amount "120" is parsed as "120万元", which is 1,200,000 yuan or
    // 120,000,000 cents.
    return parse_amount_cents(std::string(amount) + unit, false);
}

std::optional<std::int64_t> extract_amount_after_labels(std::string_view text,
                                                        const std::vector<std::string_view>& labels) {
    for (std::string_view label : labels) {
        // Set by the first occurrence with text after it. That occurrence settles the label: if
        // its amount is unusable, the loop ends and the next label is tried.
        bool tried = false;
        for (size_t at = text.find(label); at != std::string_view::npos && !tried;
             at = text.find(label, at + label.size())) {
            // A label right after 包 belongs to a longer one: 预算金额 must not match inside 采购包预算金额,
            // which has its own entry in amount_labels. The at >= 3 test keeps the subtraction
            // from wrapping.
            if (at >= 3 && text.substr(at - 3, 3) == "包") continue;
            std::string rest(strip_leading_nbsp(trim_colons(text.substr(at + label.size()))));
            // The text may be raw HTML, so tags and space entities between label and amount are
            // removed here: "&nbsp;<span>1,200,000.00元</span>" leaves "1,200,000.00元".
            rest = strip_tags_keep_text(rest);
            rest = core::replace_every(core::replace_every(rest, "&nbsp;", ""), "&#160;", "");
            rest = std::string(core::trim_unicode_whitespace(rest));
            if (rest.empty()) continue;
            tried = true;
            const std::string value(core::trim_unicode_whitespace(take_chars(rest, 60)));
            // A price per year, month, visit or person is not a total, so it is passed over in
            // favour of the next label.
            if (!is_periodic_price(value)) {
                if (auto cents = parse_amount_with_unit(value, label)) return cents;
            }
        }
        if (!tried) {
            if (auto titled = span_value_by_title(text, label); titled && !is_periodic_price(*titled)) {
                if (auto cents = parse_amount_with_unit(*titled, label)) return cents;
            }
        }
    }
    return std::nullopt;
}

void extract_detail_fields(BidNoticeDetail& detail, std::string_view html, const std::optional<std::string>& reference) {
    const std::string text = detail_html_to_text(html);
    // An announced change replaces even a deadline already present in detail, because it
    // supersedes the earlier date. The pattern searches run only when there is none, strict before
    // plain.
    if (auto changed = find_changed_deadline(text, reference)) {
        detail.bid_deadline = changed;
    } else if (!detail.bid_deadline) {
        detail.bid_deadline = find_deadline_by_pattern(text, reference, true);
        if (!detail.bid_deadline) detail.bid_deadline = find_deadline_by_pattern(text, reference, false);
    }
    if (!detail.open_time) {
        for (std::string_view label : {"开标时间", "开启时间"}) {
            for (size_t at = text.find(label); at != std::string::npos && !detail.open_time;
                 at = text.find(label, at + label.size())) {
                // Skips opening times whose clause is about another step, such as fetching
                // documents, and goes on to the next occurrence.
                if (is_excluded_time_context(chars_before(text, at, 24))) continue;
                detail.open_time = parse_time_near(std::string_view(text).substr(at + label.size()), reference);
            }
            if (detail.open_time) break;
        }
    }
    if (!detail.purchaser_name) {
        // Each label ends in 为 or a colon, so a passing mention of the purchaser in a sentence is
        // not taken for the field.
        static constexpr std::string_view kLabels[] = {"采购人为", "招标人为", "采购人：", "采购人:",
                                                       "招标人：", "招标人:", "采购单位：", "采购单位:"};
        static constexpr std::string_view kJoint[] = {"采购人/采购代理", "采购人／采购代理", "采购人或采购代理",
                                                      "招标人或其委托"};
        static constexpr std::string_view kEnds[] = {"联系方式", "联系电话", "单位地址", "招标代理", "采购代理", "项目资金",
                                                     "联系人",   "邮编",     "地址",     "电话",     "项目",     "出资"};
        static constexpr std::string_view kOrgWords[] = {"公司", "局", "院", "中心", "委", "政府", "大学",
                                                         "医院", "银行", "集团", "处", "所", "厅", "办",
                                                         "馆", "校", "会", "部", "队"};
        for (std::string_view label : kLabels) {
            for (size_t at = text.find(label); at != std::string::npos && !detail.purchaser_name;
                 at = text.find(label, at + label.size())) {
                const std::string_view after = std::string_view(text).substr(at + label.size());
                if (after.starts_with("其委托") || after.starts_with("或其委托")) continue;
                // The window starts at the label itself, so a joint heading for purchaser and
                // agency within these 18 characters rules the occurrence out.
                const std::string head = take_chars(std::string_view(text).substr(at), 18);
                if (std::any_of(std::begin(kJoint), std::end(kJoint), [&](std::string_view j) { return contains(head, j); }))
                    continue;
                std::string value;
                // Line breaks and tags are gone from the text, so punctuation is the first sign of
                // where the name ends.
                for (size_t pos = 0; pos < after.size();) {
                    const auto step = core::decode_utf8_at(after, pos);
                    const size_t len = step.length == 0 ? 1 : step.length;
                    if (step.valid && std::u32string_view(U"(,/;（，／；、。").find(step.scalar) != std::u32string_view::npos)
                        break;
                    value.append(after.substr(pos, len));
                    pos += len;
                }
                value = std::string(core::trim_unicode_whitespace(value));
                // Labels that ran into the name are cut off next: "某某市财政局地址：某路" becomes "某某市财政局".
                // Each cut works on the already shortened value, so the earliest label ends up
                // deciding.
                for (std::string_view end : kEnds) {
                    if (const size_t cut = value.find(end); cut != std::string::npos)
                        value = std::string(core::trim_unicode_whitespace(value.substr(0, cut)));
                }
                const size_t chars = core::count_scalars(value);
                // Length is in characters, not bytes. Together with the organisation words below
                // it rejects personal names: "张三" has only 2.
                if (chars < 4 || chars > 40) continue;
                if (!std::any_of(std::begin(kOrgWords), std::end(kOrgWords),
                                 [&](std::string_view w) { return contains(value, w); }))
                    continue;
                if (contains(value, "委托") || contains(value, "代理机构")) continue;
                detail.purchaser_name = value;
            }
            if (detail.purchaser_name) break;
        }
    }
    if (!detail.budget_amount_cents) {
        detail.budget_amount_cents = extract_amount_after_labels(text, amount_labels());
        // The second try reads the raw HTML, which still has the tags and attributes that
        // flattening dropped.
        if (!detail.budget_amount_cents) detail.budget_amount_cents = extract_amount_after_labels(html, amount_labels());
    }
    // Runs in every case, so a deadline that came in with detail is normalized as well; without a
    // reference an empty string is passed.
    detail.bid_deadline = normalize_deadline(detail.bid_deadline, reference.value_or(""));
}

bool detail_needs_fields(const BidNoticeDraft& d) {
    // Notices from any other source are turned down whatever they lack.
    if (d.source_id != "zcy-sh" && d.source_id != "jsggzy" && d.source_id != "ggzy" && d.source_id != "sinopec")
        return false;
    // An empty string counts as missing, like an unset value. The opening time is not considered
    // here.
    return !d.purchaser_name || d.purchaser_name->empty() || !d.budget_amount_cents || !d.bid_deadline ||
           d.bid_deadline->empty();
}

}  // namespace qm::bid_radar
