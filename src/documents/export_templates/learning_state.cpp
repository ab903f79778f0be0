// The learning state shared by every learner: the field keys, the two
// marking rules, and the review rows built from the result.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "documents/export_templates/learning.h"

namespace qm::export_templates {

// Key strings are the join between the marking rules, the stored metadata and the review rows, and
// nothing checks their spelling at compile time. A key spelled differently in
// build_learning_summary simply shows up there as Fallback.
const std::vector<std::string>& learned_field_keys() {
    // The lambda runs once, on the first call, and the language makes that initialisation safe
    // across threads. The vector lives until the program ends, so callers may hold the returned
    // reference.
    static const std::vector<std::string> keys = [] {
        // A key here need not have a row of its own: numbering.levels, table.borders,
        // cover.metadata and caption.style get a source entry, but build_learning_summary writes
        // no row under those names.
        std::vector<std::string> k = {
            "page.width", "page.height", "page.margin_top", "page.margin_right", "page.margin_bottom",
            "page.margin_left", "body_line_spacing", "first_line_indent_chars", "body_alignment", "numbering.levels",
            "quote.border_sides", "quote.border_width", "quote.border_color", "quote.shading", "quote.left_indent",
            "quote.right_indent", "quote.east_asia", "quote.ascii", "quote.half_point", "quote.bold", "quote.color",
            "quote.alignment", "quote_label.east_asia", "quote_label.ascii", "quote_label.half_point",
            "quote_label.bold", "quote_label.color", "quote_label.alignment", "quote.line_spacing",
            "table.border_kind", "table.borders", "table.border.top", "table.border.left", "table.border.bottom",
            "table.border.right", "table.border.inside_horizontal", "table.border.inside_vertical",
            "table.header_fill", "table.repeat_header", "table.east_asia", "table.ascii", "table.half_point",
            "table.bold", "table.color", "table.alignment", "table.width", "toc.enabled", "toc.levels", "toc.toc1",
            "toc.toc2", "header_footer.header", "header_footer.footer", "header_footer.page_number",
            "header_footer.running_header", "header_footer.style", "header.east_asia", "header.ascii",
            "header.half_point", "header.bold", "header.color", "header.alignment", "footer.east_asia",
            "footer.ascii", "footer.half_point", "footer.bold", "footer.color", "footer.alignment", "sections.count",
            "cover.enabled", "cover.title", "cover.subtitle", "cover.metadata", "cover.metadata_label",
            "cover.metadata_value", "caption.style"};
        // Role keys are generated from kRoleNames, so a renamed role changes both these keys and
        // the rows that use the same array.
        for (std::string_view role : kRoleNames)
            for (std::string_view p : {"east_asia", "ascii", "half_point", "bold", "alignment", "color"})
                k.push_back(fmt::format("roles.{}.{}", role, p));
        for (std::string_view role : kRoleNames)
            for (std::string_view p : {"before", "after", "line", "keep_next", "keep_lines"})
                k.push_back(fmt::format("paragraph_spacing.{}.{}", role, p));
        // Nine levels, 0 to 8, the range of Word's zero-based ilvl values.
        for (int level = 0; level <= 8; ++level) k.push_back(fmt::format("numbering.levels.{}", level));
        for (std::string_view p : {"east_asia", "ascii", "half_point", "bold", "color", "alignment"})
            k.push_back(fmt::format("caption.{}", p));
        return k;
    }();
    return keys;
}

// Seeding the known keys as Fallback is what lets mark_field_inferred work later, since it refuses
// a key that has no entry. The profile given here supplies the values that stand until something
// is learned.
LearningState::LearningState(StoredStyleProfile base) : profile(std::move(base)) {
    for (const std::string& key : learned_field_keys()) sources.emplace(key, FieldSource::Fallback);
}

// Wins over an earlier Inferred mark, and creates the entry if the key is not yet known. The
// sample count goes away because it describes an inference, and an extracted value has none.
void LearningState::mark_field_extracted(const std::string& key) {
    sources[key] = FieldSource::Extracted;
    sample_counts.erase(key);
}

// Needs at least three agreeing samples: a count of 2 leaves the field as it was, a count of 3
// promotes it. The function returns silently when it declines, so a caller that needs to know must
// look at sources.
void LearningState::mark_field_inferred(const std::string& key, std::uint64_t count) {
    if (count < 3) return;
    const auto it = sources.find(key);
    // Only a Fallback field may be promoted. An extracted value is therefore not downgraded, and
    // of two inferences for one key the first stays, even if the second has more samples.
    if (it == sources.end() || it->second != FieldSource::Fallback) return;
    it->second = FieldSource::Inferred;
    // Clamped before the narrowing cast; without that, a count of 4294967296 would wrap to 0.
    sample_counts[key] = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

namespace {

// Trailing zeros and then a trailing point removed.
std::string trimmed_decimal(double value, int decimals) {
    // Rounding to the fixed number of decimals comes first, then the trimming: 1.5 with two
    // decimals becomes "1.50" and then "1.5", while 2 becomes "2.00" and then "2".
    std::string s = fmt::format("{:.{}f}", value, decimals);
    // Zeros are cut only behind a decimal point, so a whole number such as "100" keeps its own.
    if (s.find('.') != std::string::npos) {
        while (s.ends_with('0')) s.pop_back();
        if (s.ends_with('.')) s.pop_back();
    }
    return s;
}

std::string_view alignment_name(Alignment a) {
    switch (a) {
        case Alignment::Left: return "左对齐";
        case Alignment::Center: return "居中";
        case Alignment::Right: return "右对齐";
        case Alignment::Justify: return "两端对齐";
    }
    // Reached only by a value outside the enumerators; such a value reads as left aligned.
    return "左对齐";
}

// Keyed by half points, because some named sizes are not whole points: 21 stands for 10.5 points,
// 五号. An empty view means the size has no name, and format_half_points then prints the points
// alone.
std::string_view chinese_size_name(std::uint16_t half_points) {
    switch (half_points) {
        case 84: return "初号";
        case 72: return "小初";
        case 52: return "一号";
        case 48: return "小一";
        case 44: return "二号";
        case 36: return "小二";
        case 32: return "三号";
        case 30: return "小三";
        case 28: return "四号";
        case 24: return "小四";
        case 21: return "五号";
        case 18: return "小五";
        case 15: return "六号";
        case 13: return "小六";
        default: return {};
    }
}

std::string format_bool(bool v) { return v ? "是" : "否"; }
// The stored colour carries no leading "#"; it is added for display without checking the digits.
std::string format_color(const std::string& c) { return "#" + c; }

// Condenses a style into one line for rows that have room for a single value. The Latin font and
// the bold flag are left out, so a difference in those does not show in such a row.
std::string format_text_style(const StoredPresentationTextStyle& s) {
    return fmt::format("{}，{}，#{}，{}", s.east_asia, format_half_points(s.half_point), s.color,
                       alignment_name(s.alignment));
}

std::string format_toc_level(const StoredPresentationTocLevel& l) {
    return fmt::format("缩进 {}；右制表位 {}；{}；{}", format_cm(l.indent), format_cm(l.right_tab_position),
                       l.right_tab_leader, format_text_style(l.text));
}

// The width is printed as the stored number, with no conversion to points: val "single", width 4
// and color "000000" give "single 4/#000000".
std::string format_border(const StoredPresentationBorder& b) { return fmt::format("{} {}/#{}", b.val, b.width, b.color); }

std::string format_page_number(const std::optional<StoredPageNumberStyle>& n) {
    if (!n) return "无页码域";
    std::string out = n->before_page + "当前页" + n->after_page;
    if (n->include_total) out += n->before_total + "总页数" + n->after_total;
    return out;
}

}  // namespace

std::string format_cm(std::uint32_t twips) { return fmt::format("{:.2f} 厘米", double(twips) / 1440.0 * 2.54); }

// 20 twips make a point: 240 gives "12 磅" and 150 gives "7.5 磅".
std::string format_pt(std::uint32_t twips) { return trimmed_decimal(double(twips) / 20.0, 1) + " 磅"; }

// Even values divide exactly and print as whole points; odd ones always end in .5. So 24 gives
// "小四（12 磅）", 21 gives "五号（10.5 磅）", and 23, which has no name, gives "11.5 磅".
std::string format_half_points(std::uint16_t half_points) {
    const std::string points =
        half_points % 2 == 0 ? fmt::format("{}", half_points / 2) : fmt::format("{:.1f}", half_points / 2.0);
    const std::string_view name = chinese_size_name(half_points);
    if (!name.empty()) return fmt::format("{}（{} 磅）", name, points);
    return points + " 磅";
}

// The unit of value depends on the rule: twips for Exact, 240ths of a line otherwise. An exact 400
// prints as "固定 20 磅", while a multiple of 360 prints as "1.5 倍".
std::string format_line_spacing(const LineSpacing& spacing) {
    if (spacing.rule == LineSpacing::Rule::Exact) return "固定 " + format_pt(spacing.value);
    return trimmed_decimal(spacing.value / 240.0, 2) + " 倍";
}

// Takes the profile by value because it writes the learning metadata into it and then moves it
// into the result. The sources and counts are copied twice, once into the profile and once beside
// it, so the result does not depend on the caller's maps.
LearnedTemplateResult build_learning_summary(StoredStyleProfile profile,
                                             const std::map<std::string, FieldSource>& sources,
                                             const std::map<std::string, std::uint32_t>& sample_counts,
                                             std::string source_file_name) {
    // Replaces whatever learning metadata the incoming profile carried; nothing is merged.
    profile.learning = StoredLearningMetadata{sources, sample_counts};
    // Sorted by key, so the order of the calls below has no effect on the order of the rows.
    std::map<std::string, LearningSummaryRow> rows;
    // Adds one row and looks up where its value came from. A key without a source entry counts as
    // Fallback, and a sample count is attached only to an Inferred row that has one. A second call
    // with the same key replaces the first row.
    auto row = [&](std::string key, std::string_view group, std::string label, std::string value) {
        LearningSummaryRow r{std::string(group), std::move(label), std::move(value)};
        const auto s = sources.find(key);
        r.source = s == sources.end() ? FieldSource::Fallback : s->second;
        if (r.source == FieldSource::Inferred)
            if (const auto c = sample_counts.find(key); c != sample_counts.end()) r.sample_count = c->second;
        // The key is moved from here, so this has to stay after both lookups.
        rows.insert_or_assign(std::move(key), std::move(r));
    };
    // Spreads one text style over six rows, "<prefix>.east_asia" to "<prefix>.alignment". The
    // prefix must be one that learned_field_keys lists with these six suffixes, or the rows lose
    // their source.
    auto text_style_rows = [&](std::string_view prefix, std::string_view group, std::string_view label,
                               const StoredPresentationTextStyle& s) {
        row(fmt::format("{}.east_asia", prefix), group, fmt::format("{}中文字体", label), s.east_asia);
        row(fmt::format("{}.ascii", prefix), group, fmt::format("{}西文字体", label), s.ascii);
        row(fmt::format("{}.half_point", prefix), group, fmt::format("{}字号", label), format_half_points(s.half_point));
        row(fmt::format("{}.bold", prefix), group, fmt::format("{}加粗", label), format_bool(s.bold));
        row(fmt::format("{}.color", prefix), group, fmt::format("{}颜色", label), format_color(s.color));
        row(fmt::format("{}.alignment", prefix), group, fmt::format("{}对齐", label),
            std::string(alignment_name(s.alignment)));
    };
    // Refers to the parameter itself, which the return statement moves from; read nothing through
    // it after that.
    const StoredStyleProfile& p = profile;
    // Matched by position with kRoleNames and with the profile's role arrays. Changing the order
    // of one without the others would put a label on the wrong role's values.
    constexpr std::string_view kRoleLabels[] = {"标题", "一级标题", "二级标题", "三级标题", "正文"};

    row("page.width", "页面", "页面宽度", format_cm(p.page_width));
    row("page.height", "页面", "页面高度", format_cm(p.page_height));
    row("page.margin_top", "页面", "上边距", format_cm(p.margin_top));
    row("page.margin_right", "页面", "右边距", format_cm(p.margin_right));
    row("page.margin_bottom", "页面", "下边距", format_cm(p.margin_bottom));
    row("page.margin_left", "页面", "左边距", format_cm(p.margin_left));
    for (std::size_t i = 0; i < 5; ++i) {
        const auto role = kRoleNames[i];
        const auto label = kRoleLabels[i];
        const auto& r = p.roles[i];
        row(fmt::format("roles.{}.east_asia", role), "字体与段落", fmt::format("{}中文字体", label), r.east_asia);
        row(fmt::format("roles.{}.ascii", role), "字体与段落", fmt::format("{}西文字体", label), r.ascii);
        row(fmt::format("roles.{}.half_point", role), "字体与段落", fmt::format("{}字号", label),
            format_half_points(r.half_point));
        row(fmt::format("roles.{}.bold", role), "字体与段落", fmt::format("{}字重", label), format_bool(r.bold));
        row(fmt::format("roles.{}.alignment", role), "字体与段落", fmt::format("{}对齐", label),
            std::string(alignment_name(r.alignment)));
    }
    // keep_lines has no row in this loop; for the three heading levels it comes from
    // heading_pagination further down.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto role = kRoleNames[i];
        const auto label = kRoleLabels[i];
        const auto& s = p.paragraph_spacing[i];
        row(fmt::format("paragraph_spacing.{}.before", role), "段落", fmt::format("{}段前", label), format_pt(s.before));
        row(fmt::format("paragraph_spacing.{}.after", role), "段落", fmt::format("{}段后", label), format_pt(s.after));
        row(fmt::format("paragraph_spacing.{}.line", role), "段落", fmt::format("{}行距", label),
            format_line_spacing(s.line));
        row(fmt::format("paragraph_spacing.{}.keep_next", role), "段落", fmt::format("{}与下段同页", label),
            format_bool(s.keep_next));
    }
    // These profile fields are read separately from the body entry of paragraph_spacing and roles,
    // so the body line spacing and alignment appear under two keys each.
    row("body_line_spacing", "段落", "正文行距", format_line_spacing(p.body_line_spacing));
    row("first_line_indent_chars", "段落", "正文首行缩进", fmt::format("{} 字符", p.first_line_indent_chars));
    row("body_alignment", "段落", "正文对齐", std::string(alignment_name(p.body_alignment)));

    // From here on the data is optional, group by group. An absent group produces no rows at all,
    // rather than empty ones.
    if (p.presentation) {
        const StoredPresentationProfile& pr = *p.presentation;
        if (pr.colors)
            for (std::size_t i = 0; i < 5; ++i)
                row(fmt::format("roles.{}.color", kRoleNames[i]), "颜色", fmt::format("{}颜色", kRoleLabels[i]),
                    format_color(pr.colors->roles[i]));
        if (pr.quote) {
            const auto& q = *pr.quote;
            row("quote.border_sides", "引用块", "边框方向", q.border_sides);
            row("quote.border_width", "引用块", "边框粗细", fmt::format("{}", q.border_width));
            row("quote.border_color", "引用块", "边框颜色", format_color(q.border_color));
            row("quote.shading", "引用块", "底色", format_color(q.fill));
            row("quote.left_indent", "引用块", "左缩进", format_cm(q.left_indent));
            row("quote.right_indent", "引用块", "右缩进", format_cm(q.right_indent));
            // The quote stores a bare number, so it is wrapped as a multiple to go through the
            // same formatter as the other spacings.
            row("quote.line_spacing", "引用块", "行距", format_line_spacing(LineSpacing::multiple(q.line_spacing)));
        }
        // Shares the "quote" prefix with the block above but is tested on its own: either part may
        // be present without the other. The suffixes do not overlap, so neither overwrites the
        // other's rows.
        if (pr.quote_body) text_style_rows("quote", "引用块", "引用正文", *pr.quote_body);
        if (pr.quote_label) text_style_rows("quote_label", "引用块", "引用标签", *pr.quote_label);
        if (pr.table) {
            const auto& t = *pr.table;
            row("table.border_kind", "表格", "边框类型", t.border_kind);
            row("table.border.top", "表格", "上边框", format_border(t.top));
            row("table.border.left", "表格", "左边框", format_border(t.left));
            row("table.border.bottom", "表格", "下边框", format_border(t.bottom));
            row("table.border.right", "表格", "右边框", format_border(t.right));
            row("table.border.inside_horizontal", "表格", "内部横边框", format_border(t.inside_horizontal));
            row("table.border.inside_vertical", "表格", "内部竖边框", format_border(t.inside_vertical));
            row("table.header_fill", "表格", "表头底色", format_color(t.header_fill));
            row("table.repeat_header", "表格", "跨页重复表头", format_bool(t.repeat_header));
            // Shown as number and type, unconverted, because the type decides the unit: "5000 pct"
            // is a share of the available width, not a length.
            row("table.width", "表格", "宽度", fmt::format("{} {}", t.width_value, t.width_type));
        }
        if (pr.table_text) text_style_rows("table", "表格", "表格正文", *pr.table_text);
        if (pr.toc) {
            const auto& t = *pr.toc;
            row("toc.enabled", "目录", "自动目录", format_bool(t.enabled));
            row("toc.levels", "目录", "目录层级", fmt::format("{}–{} 级", t.from_level, t.to_level));
            row("toc.toc1", "目录", "一级目录样式", format_toc_level(t.toc1));
            row("toc.toc2", "目录", "二级目录样式", format_toc_level(t.toc2));
        }
        if (pr.header_footer) {
            const auto& h = *pr.header_footer;
            row("header_footer.header", "页眉页脚", "页眉", format_bool(h.header_present));
            row("header_footer.footer", "页眉页脚", "页脚", format_bool(h.footer_present));
            // Comes from the profile itself, not from the presentation, yet is listed only when
            // header_footer is present.
            row("header_footer.page_number", "页眉页脚", "页码格式", format_page_number(p.page_number));
            row("header_footer.running_header", "页眉页脚", "页眉使用跑标题", format_bool(h.running_header));
            row("header_footer.style", "页眉页脚", "样式", "边线 #" + h.border_color);
            // The header and footer text styles are nested in this block, so without header_footer
            // they give no rows even if they are set.
            if (pr.header_text) text_style_rows("header", "页眉页脚", "页眉文字", *pr.header_text);
            if (pr.footer_text) text_style_rows("footer", "页眉页脚", "页脚文字", *pr.footer_text);
        }
        if (pr.sections_cover) {
            const auto& s = *pr.sections_cover;
            row("sections.count", "封面与分节", "分节数", fmt::format("{}", s.section_count));
            row("cover.enabled", "封面与分节", "独立封面", format_bool(s.cover_enabled));
            // Cover styles take one condensed row each, through format_text_style, in place of the
            // six rows that text_style_rows would write.
            row("cover.title", "封面与分节", "封面标题", format_text_style(s.cover_title));
            row("cover.subtitle", "封面与分节", "封面副标题", format_text_style(s.cover_subtitle));
            row("cover.metadata_label", "封面与分节", "封面元信息标签", format_text_style(s.cover_metadata_label));
            row("cover.metadata_value", "封面与分节", "封面元信息内容", format_text_style(s.cover_metadata_value));
        }
        if (pr.heading_pagination) {
            const auto& h = *pr.heading_pagination;
            // Puts three separate flags into an array so the loop can build the keys; n counts
            // headings from 1, hence the n - 1. The "h1" to "h3" in the key must match the role
            // names, or the source lookup misses.
            const bool lines[] = {h.h1_keep_lines, h.h2_keep_lines, h.h3_keep_lines};
            for (int n = 1; n <= 3; ++n)
                row(fmt::format("paragraph_spacing.h{}.keep_lines", n), "段落", fmt::format("{}标题段中不分页", n),
                    format_bool(lines[n - 1]));
        }
        if (pr.caption) text_style_rows("caption", "图注", "图注文字", pr.caption->text);
        // Levels are stored from 0 and labelled from 1, so level 0 reads "1级编号". The key keeps the
        // stored number. The template is shown raw, placeholders such as {1:cjk} included.
        if (pr.numbering)
            for (const auto& level : pr.numbering->levels)
                row(fmt::format("numbering.levels.{}", level.level), "编号", fmt::format("{}级编号", level.level + 1),
                    level.prefix_template);
    }
    // Members are initialised in order and the profile is moved out first, which is fine because
    // the rows hold finished strings and no references into it.
    return LearnedTemplateResult{std::move(profile), sources, sample_counts, std::move(rows),
                                 std::move(source_file_name)};
}

// Writes the result as one object, with sources, counts and rows each keyed by field key, so a
// reader can join the three on the same strings.
core::Json learned_template_result_json(const LearnedTemplateResult& r) {
    using core::Json;
    Json out = Json::object();
    out["profile"] = style_profile_json_value(r.profile);
    Json sources = Json::object();
    for (const auto& [k, v] : r.sources) sources[k] = std::string(field_source_name(v));
    out["sources"] = std::move(sources);
    Json counts = Json::object();
    for (const auto& [k, v] : r.sample_counts) counts[k] = v;
    out["sample_counts"] = std::move(counts);
    Json display = Json::object();
    for (const auto& [k, row] : r.display) {
        Json j = Json::object();
        j["group"] = row.group;
        j["label"] = row.label;
        j["value"] = row.value;
        j["source"] = std::string(field_source_name(row.source));
        // Left out when there is no count, so a reader must take a missing sample_count as "not
        // inferred from samples", not as zero.
        if (row.sample_count) j["sample_count"] = *row.sample_count;
        display[k] = std::move(j);
    }
    out["display"] = std::move(display);
    out["source_file_name"] = r.source_file_name;
    return out;
}

}  // namespace qm::export_templates
