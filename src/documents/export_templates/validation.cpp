/*
 * Compares a stored profile with fixed ranges and word lists and answers with the message of the
 * first rule that fails. Admission copies the profile, clears the trusted header and runs the
 * whole-profile check, which goes from version and page to fonts, spacing and page number, then to
 * the optional presentation and learning parts. Those parts share the small checks for fonts,
 * colours, borders and numbering. The order of the checks decides which message a profile with
 * several faults gets, so moving one changes visible answers. The functions keep no state between
 * calls.
 */
#include "documents/export_templates/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "foundation/core/utf8.h"

namespace qm::export_templates {
namespace {

using Fail = std::unexpected<std::string>;

Fail fail(std::string_view message) { return Fail(std::string(message)); }

// Six hex digits in either case, without a leading sign: "263238" passes, while "#263238" has
// seven characters and fails.
bool is_hex_color(std::string_view c) {
    return c.size() == 6 && std::all_of(c.begin(), c.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
           });
}

// Ignores case, so "AUTO" passes too. The conversion to unsigned char matters because tolower is
// undefined for negative values.
bool is_auto(std::string_view c) {
    if (c.size() != 4) return false;
    std::string lower(c);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return lower == "auto";
}

// Plain 32-bit addition would wrap: 4294967295 + 2 gives 1, and huge margins would look tiny.
// Stopping at the maximum keeps the sum at or above any page size.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

// An unsigned 8-bit decimal: optional leading '+', digits only.
std::optional<unsigned> parse_u8(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    // A lone "+" is empty by now and is refused. "+3" gives 3, and leading zeros are accepted.
    if (t.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
        // Checking after each digit keeps v at 255 or less before the next multiplication, so a
        // text of any length cannot overflow it. For "256", 25 * 10 + 6 is refused here.
        if (v > 255) return std::nullopt;
    }
    return v;
}

// Sides may come in any order and with spaces around the commas, but each may appear only once:
// "top , left" passes, "left,left" does not.
Check validate_quote(const StoredPresentationQuote& q) {
    std::set<std::string> sides;
    std::string_view rest = q.border_sides;
    // Runs at least once, so an empty text yields one empty piece and is refused. "left," leaves
    // an empty piece after its comma and fails the same way.
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = core::trim_unicode_whitespace(rest.substr(0, comma));
        if (piece != "top" && piece != "left" && piece != "right" && piece != "bottom")
            return fail("导出模板引用块边框方向不支持或包含非法值");
        if (!sides.insert(std::string(piece)).second) return fail("导出模板引用块边框方向不支持或包含非法值");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (sides.empty() || q.border_width > 96) return fail("导出模板引用块边框参数超出允许范围");
    if (auto r = validate_border_style(q.border_val); !r) return r;
    // The border may use the automatic colour, but the fill needs a real hex value.
    if (auto r = validate_color(q.border_color, true); !r) return r;
    if (auto r = validate_color(q.fill, false); !r) return r;
    // The same range as validate_line_spacing_value, but with a message that names the quote
    // block.
    if (q.line_spacing < 1 || q.line_spacing > 4800) return fail("导出模板引用块行距超出允许范围");
    return {};
}

Check validate_table(const StoredPresentationTable& t) {
    if (t.border_kind != "custom" && t.border_kind != "full_grid" && t.border_kind != "three_line")
        return fail("导出模板表格边框类型不支持");
    // All six borders are checked whatever the border kind, so "three_line" with a bad inner
    // border is still refused.
    for (const auto* b : {&t.top, &t.left, &t.bottom, &t.right, &t.inside_horizontal, &t.inside_vertical})
        if (auto r = validate_border(*b); !r) return r;
    if (auto r = validate_color(t.header_fill, false); !r) return r;
    // The comparison is exact, so "PCT" fails. The one upper limit of 100000 applies to all three
    // width types.
    if ((t.width_type != "auto" && t.width_type != "pct" && t.width_type != "dxa") || t.width_value > 100000)
        return fail("导出模板表格宽度参数不支持");
    return {};
}

Check validate_toc(const StoredPresentationToc& t) {
    // Together these keep 1 <= from <= to <= 9; a range of 3 to 2 fails on the second comparison.
    if (t.from_level < 1 || t.to_level < t.from_level || t.to_level > 9) return fail("导出模板目录层级超出允许范围");
    // Both entry styles must be valid even if the level range does not reach them.
    for (const auto* level : {&t.toc1, &t.toc2}) {
        const std::string& leader = level->right_tab_leader;
        if ((leader != "dot" && leader != "none" && leader != "hyphen" && leader != "middleDot" &&
             leader != "underscore") ||
            level->right_tab_position > 40000)
            return fail("导出模板目录制表位参数不支持");
        if (auto r = validate_text_style(level->text); !r) return r;
    }
    return validate_text_style(t.placeholder);
}

// Absent parts are skipped; a part that is present must pass in full.
Check validate_presentation(const StoredPresentationProfile& p) {
    if (p.colors)
        for (const std::string& c : p.colors->roles)
            if (auto r = validate_color(c, false); !r) return r;
    if (p.numbering) {
        std::set<unsigned> seen;
        for (const auto& level : p.numbering->levels) {
            // Levels here count from 0 to 8, while placeholders inside a format count from 1 to 9.
            // Order is free, so 8,0 passes; 2,0,2 fails at the repeated 2.
            if (level.level > 8 || !seen.insert(level.level).second) return fail("导出模板编号层级重复或超出允许范围");
            if (auto r = validate_numbering_format(level.prefix_template); !r) return r;
        }
    }
    if (p.quote)
        if (auto r = validate_quote(*p.quote); !r) return r;
    if (p.table)
        if (auto r = validate_table(*p.table); !r) return r;
    if (p.toc)
        if (auto r = validate_toc(*p.toc); !r) return r;
    if (p.header_footer)
        if (auto r = validate_color(p.header_footer->border_color, true); !r) return r;
    if (p.sections_cover) {
        const auto& s = *p.sections_cover;
        if (s.section_count < 1 || s.section_count > 3)
            return fail("导出模板目前只支持单节、封面与正文两节，或封面、目录、正文三节");
        // The cover styles are checked for any section count, even a single section.
        for (const auto* style : {&s.cover_title, &s.cover_subtitle, &s.cover_metadata_label, &s.cover_metadata_value})
            if (auto r = validate_text_style(*style); !r) return r;
    }
    if (p.caption)
        if (auto r = validate_text_style(p.caption->text); !r) return r;
    // The list holds pointers to optionals, so the first dereference asks whether a style is
    // present and the second reaches it.
    for (const auto* style : {&p.quote_label, &p.quote_body, &p.header_text, &p.footer_text, &p.table_text})
        if (*style)
            if (auto r = validate_text_style(**style); !r) return r;
    return {};
}

Check validate_learning(const StoredLearningMetadata& m) {
    for (const auto& [key, source] : m.sources) {
        if (core::is_blank(key) || key.find('\0') != std::string::npos) return fail("导出模板学习证据键非法");
        const auto count = m.sample_counts.find(key);
        // An inferred value must show at least three samples. Any other source may carry no count
        // at all, so even five samples are refused there.
        if (source == FieldSource::Inferred) {
            if (count == m.sample_counts.end() || count->second < 3) return fail("推断字段缺少至少三个有效样本");
        } else if (count != m.sample_counts.end()) {
            return fail("非推断字段不能携带样本数");
        }
    }
    // The loop above walks the sources only, so a count whose key has no source needs this second
    // pass.
    for (const auto& [key, count] : m.sample_counts)
        if (!m.sources.contains(key)) return fail("导出模板样本数缺少对应证据来源");
    return {};
}

}  // namespace

// Scanning bytes is enough for UTF-8: the refused characters are ASCII, and the bytes of longer
// characters are all 0x80 or above. Numbering formats pass through here as well and get the same
// message.
Check check_xml_safe_text(std::string_view text) {
    for (char c : text)
        if (c == '\0' || c == '"' || c == '&' || c == '\'' || c == '<' || c == '>')
            return fail("导出模板字体包含非法 XML 字符");
    return {};
}

Check validate_font_pair(std::string_view east_asia, std::string_view ascii, std::uint16_t half_point) {
    if (core::is_blank(east_asia) || core::is_blank(ascii)) return fail("导出模板字体不能为空");
    constexpr std::size_t kMaxFontChars = 128;
    // Characters are counted, not bytes: 128 Chinese characters pass although they take 384 bytes.
    if (core::count_scalars(east_asia) > kMaxFontChars || core::count_scalars(ascii) > kMaxFontChars)
        return Fail(fmt::format("导出模板字体名称不能超过 {} 个字符", kMaxFontChars));
    if (half_point < 1 || half_point > 200) return fail("导出模板字号超出允许范围");
    if (auto r = check_xml_safe_text(east_asia); !r) return r;
    return check_xml_safe_text(ascii);
}

Check validate_text_style(const StoredPresentationTextStyle& style) {
    if (auto r = validate_font_pair(style.east_asia, style.ascii, style.half_point); !r) return r;
    return validate_color(style.color, false);
}

Check validate_color(std::string_view color, bool allow_auto) {
    if (is_hex_color(color) || (allow_auto && is_auto(color))) return {};
    return fail("导出模板颜色包含非法值");
}

Check validate_border_style(std::string_view style) {
    for (std::string_view known : {"nil", "none", "thick", "single", "double", "dotted", "dashed"})
        if (style == known) return {};
    return fail("导出模板边框样式不支持");
}

Check validate_border(const StoredPresentationBorder& border) {
    if (auto r = validate_border_style(border.val); !r) return r;
    // Style, width and colour must all be valid, even when the style is "none" or "nil" and no
    // line would be drawn.
    if (border.width > 96) return fail("导出模板边框粗细超出允许范围");
    return validate_color(border.color, true);
}

// Receives the bare number, so exact and multiple spacing share one range.
Check validate_line_spacing_value(std::uint16_t value) {
    if (value < 1 || value > 4800) return fail("导出模板行距超出允许范围");
    return {};
}

Check validate_numbering_format(std::string_view format) {
    // The limit covers the whole text, placeholders included: "{1:cjk}" uses 7 characters and
    // leaves room for 57 more.
    if (format.empty() || core::count_scalars(format) > 64) return fail("导出模板编号格式为空或过长");
    if (auto r = check_xml_safe_text(format); !r) return r;
    constexpr std::string_view kBad = "导出模板编号格式包含非法占位符";
    std::string_view rest = format;
    bool any = false;
    while (true) {
        const auto open = rest.find('{');
        if (open == std::string_view::npos) break;
        // A closing brace in the plain text before the next placeholder has no partner, as in
        // "}{1:cjk}".
        if (rest.substr(0, open).find('}') != std::string_view::npos) return fail(kBad);
        const auto close = rest.find('}', open + 1);
        if (close == std::string_view::npos) return fail(kBad);
        // A second opening brace ends up inside the content: "{{1:cjk}" gives the level text "{1",
        // which is not a number.
        const std::string_view content = rest.substr(open + 1, close - open - 1);
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return fail(kBad);
        const auto level = parse_u8(content.substr(0, colon));
        if (!level || *level < 1 || *level > 9) return fail(kBad);
        // Everything after the first colon is the kind, so "{1:cjk:x}" yields "cjk:x" and is
        // refused.
        const std::string_view kind = content.substr(colon + 1);
        if (kind != "decimal" && kind != "cjk") return fail(kBad);
        any = true;
        rest.remove_prefix(close + 1);
    }
    // Catches text without a placeholder and a stray brace after the last one, as in "{1:cjk}}".
    if (!any || rest.find('}') != std::string_view::npos) return fail(kBad);
    return {};
}

Check validate_style_profile(const StoredStyleProfile& p) {
    if (p.schema_version != 1 && p.schema_version != 2)
        return Fail(fmt::format("不支持的导出模板排版参数版本: {}", p.schema_version));
    // Must follow the version check; past this line a version 1 profile has neither optional part.
    if (p.schema_version == 1 && (p.presentation || p.learning)) return fail("旧版导出模板不能携带 v2 呈现参数");
    // The margins must leave at least one unit: with a width of 6000, margins of 3000 and 3000
    // fail, and 3000 and 2999 pass.
    if (p.page_width == 0 || p.page_height == 0 || saturating_add(p.margin_left, p.margin_right) >= p.page_width ||
        saturating_add(p.margin_top, p.margin_bottom) >= p.page_height)
        return fail("导出模板页面尺寸或页边距超出允许范围");
    for (const auto& role : p.roles)
        if (auto r = validate_font_pair(role.east_asia, role.ascii, role.half_point); !r) return r;
    for (const auto& spacing : p.paragraph_spacing)
        if (auto r = validate_line_spacing_value(spacing.line.value); !r) return r;
    if (auto r = validate_line_spacing_value(p.body_line_spacing.value); !r) return r;
    if (p.page_number) {
        const auto& n = *p.page_number;
        // Only the NUL character is refused in these texts; line breaks and XML characters pass
        // this check.
        for (const auto* text : {&n.before_page, &n.after_page, &n.before_total, &n.after_total})
            if (text->find('\0') != std::string::npos) return fail("导出模板页码文字包含非法字符");
    }
    if (p.presentation)
        if (auto r = validate_presentation(*p.presentation); !r) return r;
    if (p.learning)
        if (auto r = validate_learning(*p.learning); !r) return r;
    return {};
}

std::expected<StoredStyleProfile, std::string> admit_style_profile(const StoredStyleProfile& profile) {
    StoredStyleProfile copy = profile;
    // Cleared before validation, so what is returned is exactly what was checked. A set flag is no
    // reason for refusal.
    copy.has_trusted_header = false;
    if (auto r = validate_style_profile(copy); !r) return std::unexpected(std::move(r.error()));
    return copy;
}

}  // namespace qm::export_templates
