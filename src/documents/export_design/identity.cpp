/*
 * Turns letterhead settings, a title and a moment in time into an IdentityContext, then derives
 * letterhead texts from that context, a design and the parsed document. make_export_context
 * resolves settings fields to not_set, blank or text, and the later functions branch on that
 * state: not_set drops a line or falls back to sample text, blank prints the fill-in line, text
 * prints the trimmed value. No state is kept between calls. The builder does not set sample,
 * addressee or date_override, so a caller sets them before asking for texts.
 */
#include "documents/export_design/identity.h"

#include <array>

#include "foundation/core/utf8.h"
#include "documents/export_design/conventions.h"
#include "foundation/settings/export_identity_logo.h"
#include "foundation/settings/settings_store.h"

namespace qm::export_design {

namespace {

using core::trim_unicode_whitespace;
using settings::ExportDateMode;
using settings::IdentityFieldMode;
using settings::IdentityFieldSetting;

// Hidden and blank both ignore the stored value; fill keeps it trimmed. A fill of whitespace alone
// falls back to not_set, so no label is printed with nothing after it.
IdentityValue resolve_field(const IdentityFieldSetting& field) {
    switch (field.mode) {
        case IdentityFieldMode::hidden: return {};
        case IdentityFieldMode::blank: return IdentityValue::blank();
        case IdentityFieldMode::fill: {
            const std::string_view value = trim_unicode_whitespace(field.value);
            if (value.empty()) return {};
            return IdentityValue::of(std::string(value));
        }
    }
    return {};
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Compared with the whole trimmed text before the bracket, so 起诉人 is accepted while 起诉人甲 is not.
constexpr std::array<std::string_view, 19> kPartyWords = {
    "答辩人", "上诉人", "被上诉人", "原告", "被告", "第三人", "申请人", "被申请人", "申请执行人", "被执行人",
    "异议人", "起诉人", "再审申请人", "被申请再审人", "反诉原告", "反诉被告", "原审原告", "原审被告", "原审第三人"};
// Searched for inside the bracketed text, so compound roles pass without being listed: 原审被告 is
// found through 被告. A name such as 甲 contains none of these and is rejected.
constexpr std::array<std::string_view, 14> kRoleWords = {"原告",   "被告",   "第三人", "上诉人", "被上诉人",
                                                         "申请人", "被申请人", "执行人", "异议人", "起诉人",
                                                         "答辩人", "反诉",   "原审",   "再审"};

// The role R of a label written P（R） or P(R), P a party word.
std::optional<std::string> filer_role(std::string_view label) {
    // Positions are UTF-8 byte offsets and the wide bracket takes three bytes, so its length is
    // tracked separately. For 起诉人（原告） wide is 9 and open_len is 3, which leaves 原告） in after.
    const size_t wide = label.find("（");
    const size_t ascii = label.find('(');
    if (wide == std::string_view::npos && ascii == std::string_view::npos) return std::nullopt;
    const bool use_wide = ascii == std::string_view::npos || (wide != std::string_view::npos && wide < ascii);
    const size_t open = use_wide ? wide : ascii;
    const size_t open_len = use_wide ? std::string_view("（").size() : 1;
    const std::string_view party = trim_unicode_whitespace(label.substr(0, open));
    if (std::find(kPartyWords.begin(), kPartyWords.end(), party) == kPartyWords.end()) return std::nullopt;
    const std::string_view after = label.substr(open + open_len);
    const size_t close_wide = after.find("）");
    const size_t close_ascii = after.find(')');
    // The closing bracket is chosen independently of the opening one, so （ may be closed by an
    // ASCII bracket. With neither present, close is npos and the label is rejected.
    const bool wide_first = close_ascii == std::string_view::npos ||
                            (close_wide != std::string_view::npos && close_wide < close_ascii);
    const size_t close = wide_first ? close_wide : close_ascii;
    if (close == std::string_view::npos) return std::nullopt;
    const size_t close_len = wide_first ? std::string_view("）").size() : 1;
    // The bracket must end the label. In the example close is 6 and close_len is 3, which matches
    // the 9 bytes of after; anything behind the bracket makes the label fail.
    if (close + close_len != after.size()) return std::nullopt;
    const std::string_view role = trim_unicode_whitespace(after.substr(0, close));
    // Counted in code points, so twelve Chinese characters pass although they take 36 bytes.
    const size_t n = core::count_scalars(role);
    if (n < 1 || n > 12) return std::nullopt;
    for (std::string_view w : kRoleWords)
        if (contains(role, w)) return std::string(role);
    return std::nullopt;
}

// Reduces a label to the form it is compared in. Spaces of both widths and asterisks go wherever
// they stand, so **案 号** becomes 案号.
std::string strip_case_label(std::string_view label) {
    std::string out;
    for (core::Utf8Step step : core::Utf8Scalars(label))
        if (step.scalar != ' ' && step.scalar != U'\u3000' && step.scalar != '*') core::append_utf8(out, step.scalar);
    return out;
}

// Peels asterisks and closing full stops before trimming, so 1号。 becomes 1号 and a lone 。 becomes
// empty. The result is a view into the argument, whose string must outlive it.
std::string_view case_number_value(std::string_view value) {
    while (value.starts_with('*')) value.remove_prefix(1);
    while (value.ends_with("。")) value.remove_suffix(std::string_view("。").size());
    return trim_unicode_whitespace(value);
}

}  // namespace

// Writes 1 to 31, enough for months and days, in Chinese. The entry at index 0 adds nothing, which
// makes round tens work: 20 gives 二十 and 21 gives 二十一. Other numbers, 0 included, come out in
// Arabic digits.
std::string chinese_number_text(unsigned number) {
    static constexpr std::array<std::string_view, 10> kDigits = {"", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    if (number >= 1 && number <= 9) return std::string(kDigits[number]);
    if (number >= 10 && number <= 19) return "十" + std::string(kDigits[number - 10]);
    if (number >= 20 && number <= 29) return "二十" + std::string(kDigits[number - 20]);
    if (number == 30 || number == 31) return "三十" + std::string(kDigits[number - 30]);
    return std::to_string(number);
}

// Converts digit by digit, not as a quantity. Characters other than ASCII digits are dropped, so
// -2026 gives 二〇二六.
std::string chinese_year_digits(std::string_view digits) {
    static constexpr std::array<std::string_view, 10> kNumerals = {"〇", "一", "二", "三", "四",
                                                                   "五", "六", "七", "八", "九"};
    std::string out;
    for (char c : digits)
        if (c >= '0' && c <= '9') out += kNumerals[static_cast<size_t>(c - '0')];
    return out;
}

IdentityContext make_export_context(const std::optional<settings::ExportIdentitySettings>& identity,
                                    std::optional<std::string> logo_png, std::optional<std::string_view> title,
                                    std::chrono::system_clock::time_point now) {
    IdentityContext c;
    // Without settings the identity fields stay not_set and a logo passed in is discarded; dates
    // and title are filled in either way.
    if (identity) {
        c.identity_present = true;
        c.firm_name = resolve_field(identity->firm_name);
        c.address = resolve_field(identity->address);
        c.postcode = resolve_field(identity->postcode);
        c.phone = resolve_field(identity->phone);
        c.lawyer_name = resolve_field(identity->lawyer_name);
        c.bar_no = resolve_field(identity->bar_no);
        c.doc_no_prefix = resolve_field(identity->doc_no_prefix);
        // A prefix without a fill-in mark gets the blank line appended, so （2026）某意字第 leaves room
        // for the number. One that already contains ＿ has its own gap and stays as written.
        if (c.doc_no_prefix.state == IdentityValue::State::text && !contains(c.doc_no_prefix.text, "＿"))
            c.doc_no_prefix.text += kIdentityBlankLine;
        c.date_mode = identity->date_mode;
        c.logo_png = std::move(logo_png);
    }
    // The firm's calendar day, whatever zone this machine is set to.
    const auto local = std::chrono::floor<std::chrono::days>(now + std::chrono::hours(8));
    // The eight hours are added before rounding down to a day, so the date turns at 16:00 UTC:
    // 17:00 on 31 December 2026 becomes 1 January 2027, and the year changes with it.
    const std::chrono::year_month_day day{local};
    const std::string year = std::to_string(static_cast<int>(day.year()));
    const unsigned month = static_cast<unsigned>(day.month());
    const unsigned dom = static_cast<unsigned>(day.day());
    c.date_cn = chinese_year_digits(year) + "年" + chinese_number_text(month) + "月" + chinese_number_text(dom) + "日";
    c.date_arabic = year + " 年 " + std::to_string(month) + " 月 " + std::to_string(dom) + " 日";
    if (title) {
        // A title of whitespace alone stays unset, so document_title_text can go on to its next
        // source.
        const std::string_view t = trim_unicode_whitespace(*title);
        if (!t.empty()) c.title = std::string(t);
    }
    return c;
}

IdentityContext new_export_context(std::optional<std::string_view> title) {
    std::optional<settings::ExportIdentitySettings> identity;
    if (auto loaded = settings::load_settings()) identity = loaded->export_identity;
    std::optional<std::string> logo = identity ? export_identity_logo(identity->logo_file) : std::nullopt;
    return make_export_context(identity, std::move(logo), title, std::chrono::system_clock::now());
}

std::optional<std::string> export_identity_logo(const std::optional<std::string>& logo_file) {
    // The match is exact apart from outer whitespace, so Logo.png and ../logo.png are refused. The
    // read below uses the literal name, so no part of the stored string reaches it.
    if (!logo_file || trim_unicode_whitespace(*logo_file) != "logo.png") return std::nullopt;
    return settings::read_logo_png(std::string("logo.png"));
}

// Gives the text to print, or nullopt when there is none. The sample default steps in for not_set
// alone; a field left blank on purpose shows the fill-in line even in a sample.
std::optional<std::string> identity_field_text(bool sample, const IdentityValue& value, std::string_view sample_default) {
    switch (value.state) {
        case IdentityValue::State::text: {
            const std::string_view t = trim_unicode_whitespace(value.text);
            if (t.empty()) return std::nullopt;
            return std::string(t);
        }
        case IdentityValue::State::blank: return std::string(kIdentityBlankLine);
        case IdentityValue::State::not_set:
            if (sample && !core::is_blank(sample_default)) return std::string(sample_default);
            return std::nullopt;
    }
    return std::nullopt;
}

// Has no sample default, unlike identity_field_text: an unset field drops the label too, even in a
// sample.
std::optional<std::string> labelled_identity_line(std::string_view label, const IdentityValue& value) {
    switch (value.state) {
        case IdentityValue::State::not_set: return std::nullopt;
        case IdentityValue::State::blank: return std::string(label) + std::string(kIdentityBlankLine);
        case IdentityValue::State::text: {
            const std::string_view t = trim_unicode_whitespace(value.text);
            if (t.empty()) return std::nullopt;
            return std::string(label) + std::string(t);
        }
    }
    return std::nullopt;
}

std::vector<std::string> cover_address_lines(const DesignSpec& design, const IdentityContext& context) {
    std::vector<std::string> lines;
    switch (context.address.state) {
        case IdentityValue::State::not_set:
            if (context.sample) lines = design.cover.head_address;
            break;
        case IdentityValue::State::blank: lines.emplace_back(kIdentityBlankLine); break;
        case IdentityValue::State::text:
            // Each address line is trimmed and empty ones are dropped, so stray line breaks in the
            // setting leave no gaps on the cover.
            for (std::string_view line : core::split_lines(context.address.text)) {
                line = trim_unicode_whitespace(line);
                if (!line.empty()) lines.emplace_back(line);
            }
            break;
    }
    if (auto l = labelled_identity_line("邮编：", context.postcode)) lines.push_back(std::move(*l));
    if (auto l = labelled_identity_line("电话：", context.phone)) lines.push_back(std::move(*l));
    return lines;
}

std::optional<std::string> addressee_line(const DesignSpec& design, const IdentityContext& context) {
    if (!design.style("致送")) return std::nullopt;
    if (auto a = identity_field_text(context.sample, context.addressee, "××贸易有限公司")) return "致：" + *a;
    if (context.sample && !core::is_blank(design.cover.to_line)) return design.cover.to_line;
    return std::nullopt;
}

// The first source that applies wins: a non-blank override, the design's date in a sample, then
// the mode. An override therefore beats hidden. An empty result means no date line, and an unset
// mode ends in the Chinese form.
std::string signature_date_text(const DesignSpec& design, const IdentityContext& context) {
    if (context.date_override && !core::is_blank(*context.date_override))
        return std::string(trim_unicode_whitespace(*context.date_override));
    if (context.sample && !core::is_blank(design.cover.date_cn)) return design.cover.date_cn;
    if (context.date_mode == ExportDateMode::arabic) return context.date_arabic;
    if (context.date_mode == ExportDateMode::hidden) return {};
    return context.date_cn;
}

// Builds a closing signature for a letter that does not sign itself. After the checks on design
// and identity it inspects the end of the document, and any sign of an existing signature makes it
// return nothing.
std::vector<std::string> auto_signature_lines(const DesignSpec& design, const IdentityContext& context,
                                              const IrBlocks& blocks) {
    if (core::ascii_lower(design.id) != "t2" || !design.style("签章") || !context.identity_present) return {};
    if (trailing_signature_block(design, blocks)) return {};
    std::vector<std::string> collected;
    // Walks back from the last block. Testing k-- > 0 gives the body an index already lowered by
    // one and stops an empty document before any access. At most four short paragraphs are
    // gathered, the last one first.
    for (size_t k = blocks.size(); k-- > 0 && collected.size() < 4;) {
        const auto* p = std::get_if<IrParagraph>(&blocks[k].value);
        if (!p) break;
        const std::string text(trim_unicode_whitespace(inline_plain_text(p->inlines)));
        if (text.empty()) {
            // Empty paragraphs at the very end are skipped; one met after text has been collected
            // marks the edge of the closing group.
            if (collected.empty()) continue;
            break;
        }
        if (core::count_scalars(text) > 40) break;
        collected.push_back(text);
    }
    size_t signature_like = 0;
    for (const std::string& t : collected) {
        // One line naming 经办律师 counts as a signature by itself, while other signature-like lines
        // must number at least two, so a single match near the end does not suppress the automatic
        // one.
        if (contains(t, "经办律师")) return {};
        if (looks_like_signature(t)) ++signature_like;
    }
    if (signature_like > 1) return {};
    std::vector<std::string> lines;
    if (auto firm = identity_field_text(false, context.firm_name, "")) lines.push_back(std::move(*firm));
    if (auto lawyer = identity_field_text(context.sample, context.lawyer_name, ""))
        lines.push_back("经办律师：" + *lawyer);
    if (std::string date = signature_date_text(design, context); !date.empty()) lines.push_back(std::move(date));
    return lines;
}

// The document's own first non-empty title wins over context.title, and the design's title is used
// in samples when both are absent. The result is empty when no source applies.
std::string document_title_text(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks) {
    for (const IrBlock& b : blocks) {
        if (const auto* t = std::get_if<IrTitle>(&b.value)) {
            const std::string_view text = trim_unicode_whitespace(t->text);
            if (!text.empty()) return std::string(text);
        }
    }
    if (context.title) return *context.title;
    if (context.sample && !core::is_blank(design.doc_title)) return design.doc_title;
    return {};
}

std::optional<std::string> header_left_text(const DesignSpec& design, const IdentityContext& context,
                                            const IrBlocks& blocks) {
    if (!design.header.enabled) return std::nullopt;
    if (context.sample) return design.header.left;
    // Designs not keyed to the case number show the title. A title of 30 code points is cut to 24
    // plus …, while one of exactly 24 stays whole. An untitled document gives an empty string
    // here, not nullopt.
    if (design.header.left_source != "case_no") {
        const std::string title = document_title_text(design, context, blocks);
        if (core::count_scalars(title) > 24) return std::string(core::prefix_scalars(title, 24)) + "…";
        return title;
    }
    const std::vector<std::string> lines = leading_paragraph_lines(blocks);
    std::optional<std::string> case_no;
    for (const std::string& line : lines) {
        const auto split = split_label_value(line);
        // Lines with another label, or with a case number that empties after cleaning, are passed
        // over and the search goes on; the first usable value wins.
        if (!split || strip_case_label(split->first) != "案号") continue;
        const std::string_view value = case_number_value(split->second);
        if (value.empty()) continue;
        case_no = std::string(value);
        break;
    }
    if (!case_no) return std::nullopt;
    // Starts again from the first line, so the party may stand before or after the case number. A
    // label 起诉人（原告） adds -提交人：原告; without such a label the case number stands alone.
    for (const std::string& line : lines) {
        const auto split = split_label_value(line);
        if (!split) continue;
        if (auto role = filer_role(split->first)) return *case_no + "-提交人：" + *role;
    }
    return case_no;
}

}  // namespace qm::export_design
