/*
 * Turns the text of one detail page into a BidNoticeDetail, with one reader per site. The zcy,
 * ggzy and jsggzy readers first cut out sections, since purchaser and agency share labels; all
 * readers then try labels or markup in a fixed order and keep the first hit. A field that no
 * attempt finds stays empty, and no reader reports an error. extract_detail_fields runs last in
 * each, on a record that already holds those values. For zcy two steps come earlier: building the
 * request address and taking the content out of the JSON answer.
 */
#include "enforcement/bid_radar/detail_readers.h"

#include "enforcement/bid_radar/detail_fields.h"
#include "enforcement/bid_radar/ggzy_source.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/text.h"
#include "enforcement/bid_radar/zcy_source.h"
#include "foundation/core/json.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

using Labels = std::vector<std::string_view>;

// A text that is present but does not read as a date becomes nullopt too, so the fallback steps in
// the readers cover both cases.
std::optional<std::string> parsed(const std::optional<std::string>& value) {
    return value ? parse_notice_datetime(*value) : std::nullopt;
}

// Calls the readers from left to right and stops calling them once one gives a value, so the
// argument order is the priority. The choice is final here: a value that later fails to parse as a
// date does not bring the next reader into play.
template <typename... Fs>
std::optional<std::string> first_of(Fs&&... readers) {
    std::optional<std::string> out;
    ((out ? void() : void(out = readers())), ...);
    return out;
}

// The text up to the first of the stop words (all of them tried).
std::string cut_before_any(std::string_view text, std::initializer_list<std::string_view> stops) {
    size_t cut = text.size();
    // For a missing stop word find gives npos, the largest size_t, so min ignores it and a text
    // without any stop word is kept whole.
    for (std::string_view s : stops) cut = std::min(cut, text.find(s));
    return std::string(text.substr(0, cut));
}

std::optional<std::string> zcy_unit_name(std::string_view text) {
    return first_of([&] { return extract_labeled_value(text, "名 称"); },
                    [&] { return extract_labeled_value(text, "名称"); },
                    [&] { return extract_labeled_value(text, "单位名称"); });
}

std::optional<std::string> jsggzy_unit_name(std::string_view text) {
    return first_of([&] { return colon_cell_value(text, "单位名称"); },
                    [&] { return extract_labeled_value(text, "单位名称"); });
}

// Shared by the ggzy and jsggzy readers, so a change here affects both sites.
const Labels& ggzy_amount_labels() {
    static const Labels labels = {"预算金额", "采购包预算金额", "最高限价", "控制价", "项目预算", "采购预算"};
    return labels;
}

}  // namespace

std::optional<std::string> zcy_detail_url(std::string_view list_address, std::string_view site_root) {
    // For "/luban/detail?articleId=8&utm=1" the value starts 10 bytes after the match, the length
    // of "articleId=", and ends before the "&", which gives "/portal/detail?articleId=8" under the
    // root. With "articleId=&x=1" the value is empty and the caller gets nullopt instead of an
    // address without an id.
    const size_t at = list_address.find("articleId=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = list_address.substr(at + 10);
    value = core::trim_unicode_whitespace(value.substr(0, std::min(value.find('&'), value.size())));
    if (value.empty()) return std::nullopt;
    return std::string(site_root) + "/portal/detail?articleId=" + std::string(value);
}

std::expected<std::string, BidRadarError> zcy_detail_content(std::string_view answer) {
    auto json = core::parse_json(answer);
    if (!json) return std::unexpected(BidRadarError::parse(std::string(kZcyName), json.error().message));
    const Json* node = &*json;
    // Only an answer that is not JSON is an error. A missing step on the way down, or a content
    // that is not a string, gives an empty text, which then passes as a fetched page without
    // values.
    for (const char* key : {"result", "data", "content"}) {
        if (!node->is_object() || !node->contains(key)) return std::string();
        node = &(*node)[key];
    }
    return node->is_string() ? node->get<std::string>() : std::string();
}

std::optional<std::string> colon_cell_value(std::string_view text, std::string_view label) {
    if (text.empty()) return std::nullopt;
    size_t start = std::string_view::npos;
    const std::string wide = std::string(label) + "：";
    const std::string narrow = std::string(label) + ":";
    // The full-width colon has priority over the whole text, even if a narrow one stands earlier.
    // The value runs to the next "<" and is held to 40 characters before it is cleaned, so an
    // element that opens directly after the colon leaves nothing to clean.
    if (const size_t at = text.find(wide); at != std::string_view::npos) {
        start = at + wide.size();
    } else if (const size_t at2 = text.find(narrow); at2 != std::string_view::npos) {
        start = at2 + narrow.size();
    } else {
        return std::nullopt;
    }
    std::string_view rest = text.substr(start);
    rest = rest.substr(0, std::min(rest.find('<'), rest.size()));
    return clean_field_value(take_chars(rest, 40));
}

// Takes a single word: "招标人：某某公司 地址：某市" gives 某某公司, and a value with a blank inside is cut at that
// blank. Only the full-width colon counts, and only the first place where it follows the label is
// looked at. A lone second colon is not taken as a value.
std::optional<std::string> sinopec_value_after_label(std::string_view text, std::string_view label) {
    const std::string key = std::string(label) + "：";
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string words = collapse_whitespace(text.substr(at + key.size()));
    const std::string_view first = std::string_view(words).substr(0, std::min(words.find(' '), words.size()));
    const std::string_view value = core::trim_unicode_whitespace(first);
    if (value.empty() || value == "：") return std::nullopt;
    return std::string(value);
}

// A pattern that does not compile leaves the text as it was, which the caller cannot tell from a
// pattern without a match.
std::string replace_regex_all(std::string_view pattern, std::string_view text, std::string_view replacement) {
    auto re = core::Regex::compile(pattern);
    if (!re) return std::string(text);
    return re->replace_all(text, replacement);
}

// The blanks allowed after the colon include line breaks, so a value may stand on the line below
// its label. Only the first match of a label is read; if nothing usable is left of it, the next
// label is tried.
std::optional<std::string> cebpub_text_value(std::string_view plain, const Labels& labels) {
    for (std::string_view label : labels) {
        auto re = core::Regex::compile(core::Regex::escape(label) + "\\s*[:：]\\s*([^\\n\\r]{1,80})");
        if (!re) continue;
        const auto m = re->find(plain);
        if (!m) continue;
        // Contact data that follows on the same line is cut off first, then all from the first
        // sentence end or bracket: "2025-03-10 09:00（北京时间）" leaves "2025-03-10 09:00".
        std::string value = cut_before_any(m->str(1), {"联系人", "联系电话", "地址", "邮编", "电话", "传真"});
        value = cut_before_any(value, {"\n", "\r", "。", "；", ";", "（", "(", "）", ")"});
        value = std::string(core::trim_unicode_whitespace(value));
        // Counted in characters and not in bytes, as a common Chinese character takes three bytes
        // in UTF-8.
        const size_t chars = core::count_scalars(value);
        if (chars >= 2 && chars <= 60) return value;
    }
    return std::nullopt;
}

// Searches the raw markup for the bare label. Take a cell with 预算金额 followed directly by a cell
// with 10万元 in bold: the first ">" after the label closes the label's cell, the opening tag of the
// next cell is skipped, and the text up to the first closing tag is stripped to 10万元. If plain
// text follows that first ">", it is taken up to the next "<".
std::optional<std::string> cebpub_cell_value(std::string_view page, const Labels& labels) {
    for (std::string_view label : labels) {
        const size_t at = page.find(label);
        if (at == std::string_view::npos) continue;
        const size_t gt = page.find('>', at + label.size());
        if (gt == std::string_view::npos) continue;
        std::string_view rest = page.substr(gt + 1);
        std::optional<std::string> value;
        if (rest.starts_with("<")) {
            // The value wrapped in a nested element.
            const size_t open_end = rest.find('>');
            if (open_end == std::string_view::npos) continue;
            std::string_view inner = rest.substr(open_end + 1);
            inner = inner.substr(0, std::min(inner.find("</"), inner.size()));
            value = clean_field_value(html_to_plain_text(inner));
        } else {
            value = clean_field_value(rest.substr(0, std::min(rest.find('<'), rest.size())));
        }
        if (value) return value;
    }
    // Runs only after each label has failed as a cell, so a cell under a late label beats labelled
    // text under an early one.
    for (std::string_view label : labels)
        if (auto value = extract_labeled_value(page, label)) return value;
    return std::nullopt;
}

BidNoticeDetail read_zcy_detail(std::string_view content) {
    BidNoticeDetail d;
    const std::string purchaser = text_after_first_label(content, {"(a)采购人信息", "采购人信息"});
    const std::string agency = text_after_first_label(content, {"(b)采购代理机构信息", "采购代理机构信息"});
    const std::string contact = text_after_first_label(content, {"(c)项目联系方式", "项目联系方式"});
    const std::string submission = text_after_first_label(content, {"响应文件提交", "四、响应文件"});
    // Both blocks use the same name labels, so each name is read from its own section; a search of
    // the whole content could return the other party.
    d.purchaser_name = zcy_unit_name(purchaser);
    d.agency_name = zcy_unit_name(agency);
    // The label is short and can occur in other sections too, so the whole content is only the
    // second choice.
    d.bid_deadline = parsed(extract_labeled_value(submission, "截止时间"));
    if (!d.bid_deadline) d.bid_deadline = parsed(extract_labeled_value(content, "截止时间"));
    d.budget_amount_cents = extract_amount_after_labels(
        content, {"预算金额（元）", "预算金额", "采购包预算金额", "最高限价", "控制价", "项目预算", "采购预算"});
    d.contact_name = extract_labeled_value(contact, "项目联系人");
    d.contact_phone = first_of([&] { return extract_labeled_value(contact, "联系方式"); },
                               [&] { return extract_labeled_value(contact, "联系电话"); });
    extract_detail_fields(d, content, std::nullopt);
    return d;
}

BidNoticeDetail read_ggzy_detail(std::string_view page) {
    BidNoticeDetail d;
    const std::string purchaser = text_after_first_label(page, {"1.采购人信息", "采购人信息"});
    const std::string agency = text_after_first_label(page, {"2.采购代理机构信息", "采购代理机构信息"});
    const std::string contact = text_after_first_label(page, {"3.项目联系方式", "项目联系方式"});
    // Spans marked with a field key come first in this reader; the labelled text of the matching
    // section is the fallback.
    d.purchaser_name = first_of([&] { return span_value_after_key(page, "purchaserOrgName"); },
                                [&] { return extract_labeled_value(purchaser, "名称"); });
    d.agency_name = first_of([&] { return span_value_after_key(page, "agencyName"); },
                             [&] { return extract_labeled_value(agency, "名称"); });
    d.bid_deadline = parsed(span_value_after_key(page, "bidFileSubmitTime"));
    if (!d.bid_deadline) d.bid_deadline = parsed(extract_labeled_value(page, "截止时间"));
    d.budget_amount_cents = extract_amount_after_labels(page, ggzy_amount_labels());
    d.contact_name = first_of([&] { return span_value_after_key(page, "managerName"); },
                              [&] { return extract_labeled_value(contact, "项目联系人"); });
    d.contact_phone = first_of([&] { return span_value_after_key(page, "managerLinkPhone"); },
                               [&] { return extract_labeled_value(contact, "电话"); });
    extract_detail_fields(d, page, std::nullopt);
    return d;
}

BidNoticeDetail read_jsggzy_detail(std::string_view page) {
    BidNoticeDetail d;
    const std::string p = text_after_first_label(page, {"采购人信息", "1.采购人信息"});
    const std::string a = text_after_first_label(page, {"采购代理机构信息", "2.采购代理机构信息", "代理机构信息"});
    const std::string c = text_after_first_label(page, {"项目联系方式", "3.项目联系方式"});
    const std::string s = text_after_first_label(page, {"四、响应文件提交", "响应文件提交"});
    const std::string o = text_after_first_label(page, {"五、开启", "开启"});

    auto value = first_of([&] { return span_value_by_title(page, "响应文件接收截止时间"); },
                          [&] { return span_value_by_title(page, "提交响应文件截止时间"); },
                          [&] { return extract_labeled_value(page, "响应文件接收截止时间"); },
                          [&] { return extract_labeled_value(page, "提交响应文件截止时间"); });
    // The bare 截止时间 is first looked for inside the submission section, and only if none of the
    // full labels gave a text.
    if (!value && !s.empty())
        value = first_of([&] { return extract_labeled_value(s, "截止时间"); },
                         [&] { return span_value_by_title(s, "截止时间"); });
    d.bid_deadline = parsed(value);
    // Reached both when no text was found and when the text found was no date. These two lookups
    // search the page for a date near the label.
    if (!d.bid_deadline)
        d.bid_deadline = first_of([&] { return extract_date_after_label(page, "响应文件提交"); },
                                  [&] { return extract_date_after_label(page, "截止时间："); });

    auto opening = span_value_by_title(page, "开启时间");
    // The label 时间 is too general for a whole page, so it is read from the opening section alone.
    if (!opening && !o.empty()) opening = extract_labeled_value(o, "时间");
    d.open_time = parsed(opening);

    d.purchaser_name = jsggzy_unit_name(p);
    if (!d.purchaser_name) {
        // If the titled span exists it alone decides: without a 单位名称 in it the purchaser stays
        // empty here, and the numbered section is not tried.
        if (auto titled = span_value_by_title(page, "采购人信息")) {
            d.purchaser_name = colon_cell_value(*titled, "单位名称");
        } else {
            d.purchaser_name = jsggzy_unit_name(text_after_first_label(page, {"1.采购人信息"}));
        }
    }
    d.agency_name = jsggzy_unit_name(a);
    d.budget_amount_cents = extract_amount_after_labels(page, ggzy_amount_labels());
    d.contact_name = first_of([&] { return colon_cell_value(p, "联系人"); }, [&] { return colon_cell_value(c, "联系人"); });
    d.contact_phone =
        first_of([&] { return colon_cell_value(p, "联系电话"); }, [&] { return colon_cell_value(c, "联系电话"); });
    extract_detail_fields(d, page, std::nullopt);
    return d;
}

BidNoticeDetail read_sinopec_detail(std::string_view page) {
    BidNoticeDetail d;
    const std::string t = html_to_plain_text(page);
    if (const size_t at = t.find("招标人为"); at != std::string::npos) {
        // 12 is the byte length of 招标人为, four characters of three bytes each. "招标人为某某公司，" gives
        // 某某公司; if only blanks stand before the punctuation, the label form below is tried.
        const std::string name(core::trim_unicode_whitespace(cut_before_any(t.substr(at + 12), {"，", ",", "。", "；"})));
        if (!name.empty()) d.purchaser_name = name;
    }
    if (!d.purchaser_name) d.purchaser_name = sinopec_value_after_label(t, "招标人");
    d.agency_name = sinopec_value_after_label(t, "招标代理机构");
    // The last choice is the bid opening time, which serves as the deadline when neither deadline
    // phrase yields a date.
    d.bid_deadline = first_of([&] { return extract_date_after_label(t, "投标文件递交的截止时间"); },
                              [&] { return extract_date_after_label(t, "投标截止时间，下同"); },
                              [&] { return extract_date_after_label(t, "开标时间："); });
    d.contact_name = sinopec_value_after_label(t, "联系人");
    d.contact_phone = first_of([&] { return sinopec_value_after_label(t, "电 话"); },
                               [&] { return sinopec_value_after_label(t, "电话"); });
    // Gets the raw page and not t, unlike the lookups above.
    extract_detail_fields(d, page, std::nullopt);
    return d;
}

BidNoticeDetail read_cebpub_detail(std::string_view page) {
    BidNoticeDetail d;
    d.budget_amount_cents = extract_amount_after_labels(page, {"预算金额", "最高限价"});
    // Here parsed stands outside first_of: if 投标截止时间 has a text that is no date, 截止时间 is not
    // tried, and the field waits for the wider list further down.
    d.bid_deadline = parsed(first_of([&] { return extract_labeled_value(page, "投标截止时间"); },
                                     [&] { return extract_labeled_value(page, "截止时间"); }));
    d.contact_name = first_of([&] { return extract_labeled_value(page, "项目联系人"); },
                              [&] { return extract_labeled_value(page, "联系人"); });
    d.contact_phone = first_of([&] { return extract_labeled_value(page, "联系电话"); },
                               [&] { return extract_labeled_value(page, "电话"); });

    // Scripts and styles go first with their content, as stripping tags alone would leave their
    // code in the text. Breaks and closing block tags become line ends before the other tags
    // vanish, because cebpub_text_value reads a value up to the end of its line. Entities are
    // decoded last, so a decoded "<" cannot be taken for the start of a tag.
    std::string t = replace_regex_all("(?is)<script[^>]*>.*?</script>", page, " ");
    t = replace_regex_all("(?is)<style[^>]*>.*?</style>", t, " ");
    t = replace_regex_all("(?i)<br\\s*/?>", t, "\n");
    t = replace_regex_all("(?i)</(p|div|tr|td|li|h[1-6]|table)>", t, "\n");
    t = replace_regex_all("(?s)<[^>]*>", t, "");
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"&nbsp;", " "},
                                   {"&#160;", " "},
                                   {"&amp;", "&"},
                                   {"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#39;", "'"}})
        t = core::replace_every(t, from, to);

    static const Labels kPurchaser = {"采购单位", "采购人名称", "采购人信息", "招标人名称", "招标单位", "采购人", "招标人"};
    // The general 截止时间 stands last because it is contained in the longer labels: both lookups
    // would also find it inside 投标截止时间. Keep new specific labels ahead of it.
    static const Labels kDeadline = {"报价截止时间",   "投标截止时间", "响应文件递交截止时间", "递交投标文件截止时间",
                                     "响应截止时间", "递交截止时间", "截止时间"};
    static const Labels kOpening = {"开标时间", "开启时间", "开标（开启）时间"};
    static const Labels kBudget = {"预算金额", "采购预算", "最高限价", "招标控制价", "项目预算", "预算"};

    d.purchaser_name = first_of([&] { return cebpub_text_value(t, kPurchaser); },
                                [&] { return cebpub_cell_value(page, kPurchaser); });
    // A budget found under the two labels above stands. The wider list is tried on the cleaned
    // text first and on the raw page only if that fails.
    if (!d.budget_amount_cents) {
        d.budget_amount_cents = extract_amount_after_labels(t, kBudget);
        if (!d.budget_amount_cents) d.budget_amount_cents = extract_amount_after_labels(page, kBudget);
    }
    if (!d.bid_deadline) {
        d.bid_deadline = parsed(cebpub_text_value(t, kDeadline));
        if (!d.bid_deadline) d.bid_deadline = parsed(cebpub_cell_value(page, kDeadline));
    }
    // Each source is parsed on its own, so a text that is no date does not keep the cell lookup
    // from being tried.
    d.open_time = parsed(cebpub_text_value(t, kOpening));
    if (!d.open_time) d.open_time = parsed(cebpub_cell_value(page, kOpening));
    extract_detail_fields(d, page, std::nullopt);
    return d;
}

}  // namespace qm::bid_radar
