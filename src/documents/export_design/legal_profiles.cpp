/*
 * Builds document designs in code, starting from a table of measurements per document kind.
 * legal_document_profile_styles turns a row into a full DesignSpec, and apply_common_structure
 * then lays orientation, cover, contents and shared table, header and footer rules over it.
 * family_document_spec and plain_contract_design run both steps in that order and adjust the
 * result. Styles are values copied from one another, so a change to a base style must come before
 * the copies that should inherit it.
 */
#include "documents/export_design/legal_profiles.h"

#include <algorithm>

#include <stdexcept>
#include <utility>

#include "foundation/core/utf8.h"

namespace qm::export_design {

namespace {

// Font fallback lists in CSS form, read from left to right and ending in a generic family. The
// quotes are part of the value, since some of the names contain spaces.
constexpr std::string_view kSongStack = "\"SimSun\",\"Songti SC\",\"STSong\",serif";
constexpr std::string_view kFangStack = "\"FangSong\",\"STFangsong\",\"仿宋\",serif";
constexpr std::string_view kHeiStack = "\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif";
constexpr std::string_view kKaiStack = "\"KaiTi\",\"Kaiti SC\",\"STKaiti\",serif";

// One row of measurements: margins in millimetres, sizes and spacing in points. Rows are filled by
// position, so moving a field shifts values in all of them, often without a type error. Heading 1
// has its own spacing, while headings 2 and 3 share h_before and h_after.
struct KindRow {
    std::string_view id, name;
    bool fangsong;
    double top, bottom, left, right;
    double body_size;
    LineSpec body_line;
    std::string_view title_font;
    double title_size, title_after;
    bool heading_in_body_font;
    double h1_size, h2_size, h3_size;
    double h1_before, h1_after, h_before, h_after;
};

KindRow kind_row(DocumentKind kind) {
    switch (kind) {
        case DocumentKind::contract:
            return {"contract", "合同", false, 26, 26, 30, 26, 12, multiple_line(1.5), "heading", 22, 12, false, 12, 12, 12, 8, 4, 8, 4};
        case DocumentKind::agreement:
            return {"agreement", "协议", true, 37, 35, 28, 26, 16, exact_line(26), "heading", 22, 14, false, 16, 16, 16, 8, 3, 8, 3};
        case DocumentKind::lawyer_letter:
            return {"lawyer_letter", "律师函", false, 30, 26, 28, 28, 14, exact_line(26), "heading", 26, 12, false, 18, 14, 14, 8, 4, 8, 4};
        case DocumentKind::due_diligence:
            return {"due_diligence", "尽调报告", false, 26, 26, 30, 26, 12, exact_line(22), "heading", 22, 12, false, 15, 14, 14, 14, 8, 8, 4};
        case DocumentKind::application:
            // The title font name here must exist in the design's fonts, which is why
            // legal_document_profile_styles adds a title entry for this kind and for complaint.
            return {"application", "申请书", true, 30, 25, 28, 25, 14, multiple_line(1.5), "title", 22, 12, true, 14, 14, 14, 6, 0, 6, 0};
        case DocumentKind::complaint:
            return {"complaint", "起诉状", true, 30, 25, 28, 25, 14, multiple_line(1.5), "title", 22, 12, true, 14, 14, 14, 6, 0, 6, 0};
    }
    // A value that matches no case gets the contract row. The call ends after one step because
    // contract has its own case.
    return kind_row(DocumentKind::contract);
}

// An independent copy of a style, or the empty style when the design lacks it.
StyleSpec copy_of(const DesignSpec& design, std::string_view name) {
    const StyleSpec* s = design.style(name);
    return s ? *s : StyleSpec{};
}

// Gives the part of the design id after family:, so the analysis family becomes family:analysis.
std::string_view family_value(LayoutFamily f) {
    switch (f) {
        case LayoutFamily::court: return "court";
        case LayoutFamily::analysis: return "analysis";
        case LayoutFamily::business: return "business";
    }
    return "court";
}

std::string_view family_name(LayoutFamily f) {
    switch (f) {
        case LayoutFamily::court: return "法院提交材料";
        case LayoutFamily::analysis: return "分析报告";
        case LayoutFamily::business: return "商务材料";
    }
    return "";
}

}  // namespace

// The Latin face is the same for each font built here; the East Asian face and the fallback list
// vary.
FontSpec legal_font_spec(std::string east_asia, std::string stack) {
    return FontSpec{std::move(east_asia), "Times New Roman", std::move(stack)};
}
// Exact spacing fills the point value and leaves the multiple at 0; multiple_line does the
// reverse. The kind string tells a reader which of the two numbers counts.
LineSpec exact_line(double pt) { return LineSpec{"exact", pt, 0}; }
LineSpec multiple_line(double multiple) { return LineSpec{"multiple", 0, multiple}; }

// Reads ids such as legal:contract. Outer whitespace, whitespace after the colon and the case of
// the prefix do not matter, but the kind name must match exactly: LEGAL: contract is accepted and
// legal:Contract is not.
std::expected<DocumentKind, std::string> parse_document_style_id(std::string_view template_id) {
    const std::string_view id = core::trim_unicode_whitespace(template_id);
    // The length test comes first because it makes reading id[5] valid. An id of just legal:
    // passes here and fails below as an unknown kind.
    if (id.size() < 6 || id[5] != ':' || core::ascii_lower(id.substr(0, 5)) != "legal")
        return std::unexpected("文种版式 id 不完整: " + std::string(id));
    const std::string_view rest = core::trim_unicode_whitespace(id.substr(6));
    static constexpr std::pair<std::string_view, DocumentKind> kKinds[] = {
        {"contract", DocumentKind::contract},         {"agreement", DocumentKind::agreement},
        {"lawyer_letter", DocumentKind::lawyer_letter}, {"due_diligence", DocumentKind::due_diligence},
        {"application", DocumentKind::application},   {"complaint", DocumentKind::complaint}};
    for (const auto& [name, kind] : kKinds)
        if (rest == name) return kind;
    return std::unexpected("未知 document_type「" + std::string(rest) +
                           "」；可选 contract / agreement / lawyer_letter / due_diligence / application / complaint");
}

// Builds a complete design for one kind. The body style is filled first and copied into the
// others, which then change what differs; they also inherit its font, colour and line spacing
// unless they override them.
DesignSpec legal_document_profile_styles(DocumentKind kind) {
    const KindRow k = kind_row(kind);
    DesignSpec d;
    d.id = "legal:" + std::string(k.id);
    d.name = std::string(k.name);
    d.document_type = kind;
    d.page = PageSpec{210, 297, k.top, k.bottom, k.left, k.right, 12, 16};
    // Styles refer to colours by these names, so renaming a key means changing the styles, table
    // and footer that use it.
    d.colors = {{"text", "#000000"}, {"table_border", "#000000"}};
    d.fonts["body"] = k.fangsong ? legal_font_spec("FangSong", std::string(kFangStack))
                                 : legal_font_spec("SimSun", std::string(kSongStack));
    d.fonts["heading"] = legal_font_spec("SimHei", std::string(kHeiStack));
    d.fonts["kai"] = legal_font_spec("KaiTi", std::string(kKaiStack));
    // The rows of these two kinds name title as their title font; the others use heading, which is
    // always present.
    if (kind == DocumentKind::application || kind == DocumentKind::complaint)
        d.fonts["title"] = legal_font_spec("SimSun", std::string(kSongStack));

    StyleSpec body;
    body.font = "body";
    body.size_pt = k.body_size;
    body.color = "text";
    body.align = "both";
    body.first_line_chars = 2;
    body.line = k.body_line;
    d.styles["正文"] = body;

    // Starts from the body, so the two-character indent and the justified alignment have to be
    // undone for a centred title.
    StyleSpec title = body;
    title.font = std::string(k.title_font);
    title.size_pt = k.title_size;
    title.space_after_pt = k.title_after;
    title.bold = true;
    title.align = "center";
    title.first_line_chars = 0;
    title.line = multiple_line(1.3);
    title.keep_with_next = true;
    title.keep_lines = true;
    d.styles["文书标题"] = title;

    const double heading_sizes[] = {k.h1_size, k.h2_size, k.h3_size};
    // Fills 标题 1 to 标题 3. Array index and outline level count from zero, so heading 1 has outline
    // level 0. For due_diligence, heading 1 gets 15 pt with 14 before and 8 after, and heading 2
    // gets 14 pt with 8 and 4.
    for (int n = 1; n <= 3; ++n) {
        StyleSpec h = body;
        // Kinds that set headings in the body font also give them the body's line spacing, so
        // headings and text share one rhythm.
        h.font = k.heading_in_body_font ? "body" : "heading";
        h.size_pt = heading_sizes[n - 1];
        h.line = k.heading_in_body_font ? k.body_line : multiple_line(1.3);
        h.space_before_pt = n == 1 ? k.h1_before : k.h_before;
        h.space_after_pt = n == 1 ? k.h1_after : k.h_after;
        h.bold = true;
        h.keep_lines = true;
        h.first_line_chars = 0;
        h.outline_level = static_cast<uint32_t>(n - 1);
        h.keep_with_next = true;
        d.styles["标题 " + std::to_string(n)] = h;
    }
    for (std::string_view name : {"当事人", "受文机关", "列表", "列表续行"}) {
        StyleSpec s = body;
        s.first_line_chars = 0;
        s.align = "left";
        d.styles[std::string(name)] = s;
    }
    StyleSpec sign = body;
    sign.first_line_chars = 0;
    sign.align = "right";
    d.styles["落款"] = sign;
    // Keeps the body's indent, unlike 落款, and stays with the next paragraph so that it is not left
    // alone at the foot of a page.
    StyleSpec salutation = body;
    salutation.align = "left";
    salutation.first_line_chars = 2;
    salutation.keep_with_next = true;
    d.styles["此致"] = salutation;
    // Table text never exceeds 12 pt: an agreement with 16 pt body text gets 12 pt in its tables,
    // while a 12 pt contract is unchanged.
    const double table_size = std::min(k.body_size, 12.0);
    StyleSpec head = body;
    head.first_line_chars = 0;
    head.align = "center";
    head.bold = true;
    head.line = multiple_line(1.2);
    head.size_pt = table_size;
    d.styles["表头"] = head;
    StyleSpec cell = body;
    cell.first_line_chars = 0;
    cell.align = "left";
    cell.line = multiple_line(1.2);
    cell.size_pt = table_size;
    d.styles["单元格"] = cell;
    // The cover styles are needed here because this kind is given a cover at the end of the
    // function.
    if (kind == DocumentKind::due_diligence) {
        StyleSpec cover_title = title;
        cover_title.size_pt = 26;
        // The copied title asks to stay with the next paragraph, which is turned off for a title
        // standing on a cover.
        cover_title.keep_with_next = false;
        d.styles["封面文书名"] = cover_title;
        StyleSpec info = body;
        info.size_pt = 14;
        info.align = "center";
        info.first_line_chars = 0;
        info.line = multiple_line(1.3);
        // Copied once the centring and spacing of info are set, so only font and size differ
        // between the two.
        StyleSpec sub = info;
        sub.font = "kai";
        sub.size_pt = 15;
        d.styles["封面副题"] = sub;
        d.styles["封面信息"] = info;
    }

    // A reference into d, so the settings below change the design directly.
    TableBlockSpec& table = d.blocks.table;
    table.kind = "box";
    table.border_pt = 0.5;
    table.border_color = "table_border";
    table.cell_pad_top_pt = 3;
    table.cell_pad_bottom_pt = 3;
    table.cell_pad_left_pt = 4;
    table.cell_pad_right_pt = 4;
    table.line = multiple_line(1.2);
    table.repeat_header = true;
    table.cant_split = true;

    d.footer.enabled = true;
    d.footer.cover_hidden = true;
    d.footer.kind = kind == DocumentKind::due_diligence ? "center_page" : "page_of_total_cn";
    d.footer.font = "body";
    d.footer.size_pt = 10.5;
    d.footer.color = "text";
    d.footer.align = "center";
    if (kind == DocumentKind::due_diligence) {
        d.cover.has_cover = true;
        d.cover.layout = "legal_report";
    }
    return d;
}

// Lays the shared structure over a design, with request values taking precedence over those
// already stored. The design is taken by value and the checks come before any change, so a refused
// request leaves the caller's design as it was.
std::expected<DesignSpec, std::string> apply_common_structure(DesignSpec d, const LayoutRequest& request) {
    const std::optional<LayoutFamily> existing =
        d.document_layout ? d.document_layout->family : std::optional<LayoutFamily>{};
    // A document kind and a family are alternative starting points. The following checks refuse a
    // design that has neither, and a change from one family to another; asking again for the
    // family already set is allowed.
    if (d.document_type && request.family) return std::unexpected(std::string("family 与 document_type 不能同时使用"));
    if (!d.document_type && !request.family && !existing)
        return std::unexpected(std::string("共性结构只适用于六类文种或明确 family，不叠加内置/学习模板"));
    if (existing && request.family && *existing != *request.family)
        return std::unexpected(
            std::string("不能把已确定的 family 改成另一家族；请从 family_document_spec 重新选择"));

    // Merged in a separate object because the old layout is still read for values the request
    // leaves out. It is stored in the design only when complete.
    DocumentLayout layout;
    layout.orientation = request.orientation ? request.orientation
                                             : (d.document_layout ? d.document_layout->orientation : std::nullopt);
    layout.family = request.family ? request.family : existing;
    layout.structure = request.structure ? request.structure
                                         : (d.document_layout ? d.document_layout->structure : std::nullopt);
    d.document_layout = layout;

    // The page size follows the request, not the merged value, so a call without an orientation
    // leaves the current page alone.
    if (request.orientation == LayoutOrientation::portrait) {
        d.page.width_mm = 210;
        d.page.height_mm = 297;
    } else if (request.orientation == LayoutOrientation::landscape) {
        d.page.width_mm = 297;
        d.page.height_mm = 210;
    }
    // This uses the merged structure, so one stored by an earlier call is applied again. With none
    // known, the cover stays as the profile made it, and due_diligence keeps its own.
    if (layout.structure) {
        const bool plain = *layout.structure == LayoutStructure::plain;
        d.cover.has_cover = !plain;
        d.cover.layout = plain ? "" : "document_cover";
        d.cover.full_bleed = false;
    }
    // From here to the footer style the settings apply whatever the request holds, replacing the
    // profile's footer kind and table rules.
    d.footer.kind = "center_page";
    d.blocks.table.cant_split = false;
    d.blocks.table.keep_together = false;
    // Registered for the table styles and for the contents entries further down, which both refer
    // to it by name.
    d.fonts["table"] = legal_font_spec("SimSun", std::string(kSongStack));
    d.blocks.table.line = exact_line(16);
    for (std::string_view name : {"表头", "单元格", "风险色块"}) {
        auto it = d.styles.find(std::string(name));
        // A style the design lacks is skipped, not created.
        if (it == d.styles.end()) continue;
        it->second.font = "table";
        it->second.size_pt = 10.5;
        it->second.line = exact_line(16);
        // 风险色块 takes the shared font, size and spacing but keeps its own colour and weight, which
        // may carry meaning in that cell.
        if (name != "风险色块") {
            it->second.color = "#000000";
            it->second.bold = name == "表头";
        }
    }
    // Built from scratch, so header text held by the incoming design does not survive. The
    // analysis family is the one that gets a style reference on the right.
    HeaderSpec header;
    header.right_styleref = layout.family == LayoutFamily::analysis ? "1" : "";
    header.font = "body";
    header.color = "text";
    header.size_pt = 9;
    header.enabled = true;
    header.cover_hidden = true;
    d.header = header;

    StyleSpec footer = copy_of(d, "正文");
    footer.size_pt = 9;
    footer.first_line_chars = 0;
    footer.line = multiple_line(1.0);
    d.styles["页脚"] = footer;

    // Tests the cover flag, not the requested structure, so a cover that came with the profile
    // gets these styles too. They replace any earlier versions of the same names.
    if (d.cover.has_cover) {
        StyleSpec cover_title = copy_of(d, "文书标题");
        cover_title.size_pt = 26;
        cover_title.keep_with_next = false;
        // Without an outline level, the title on the cover does not count as a heading in the
        // document outline.
        cover_title.outline_level.reset();
        d.styles["封面文书名"] = cover_title;
        StyleSpec info = copy_of(d, "正文");
        info.size_pt = 14;
        info.align = "center";
        info.first_line_chars = 0;
        info.line = multiple_line(1.3);
        StyleSpec sub = info;
        sub.font = "kai";
        sub.size_pt = 15;
        d.styles["封面信息"] = info;
        d.styles["封面副题"] = sub;
    }
    // Contents styles are made for this structure alone. The Word names and ids follow Word's
    // built-in contents styles, so the entries can be matched to them.
    if (layout.structure == LayoutStructure::cover_toc) {
        StyleSpec toc_title = copy_of(d, "文书标题");
        toc_title.size_pt = 22;
        toc_title.align = "center";
        toc_title.word_builtin = "TOC Heading";
        toc_title.word_style_id = "TOCHeading";
        toc_title.word_name = "TOC Heading";
        // Cleared so that the heading of the contents is not itself listed as an entry.
        toc_title.outline_level.reset();
        toc_title.first_line_chars = 0;
        toc_title.page_break_before = false;
        d.styles["目录标题"] = toc_title;
        for (int n = 1; n <= 3; ++n) {
            StyleSpec toc = copy_of(d, "正文");
            toc.first_line_chars = 0;
            // Each level is indented by one more character: 0, 1 and 2 for levels 1 to 3. The
            // first level is also the bold one.
            toc.left_chars = n - 1;
            toc.word_style_id = "TOC" + std::to_string(n);
            toc.word_name = "toc " + std::to_string(n);
            toc.word_builtin = "TOC " + std::to_string(n);
            toc.outline_level.reset();
            toc.toc_dot_tab = true;
            toc.font = "table";
            toc.size_pt = 11;
            toc.bold = n == 1;
            toc.line = exact_line(18);
            toc.space_before_pt = 0;
            toc.space_after_pt = 3;
            d.styles["目录 " + std::to_string(n)] = toc;
        }
    }
    return d;
}

// Takes the profile of a related kind as raw material: application for court, due_diligence for
// analysis and contract for business. Identity and cover are then replaced, but the styles stay,
// so an analysis design still holds the cover styles of its base.
DesignSpec family_document_spec(LayoutFamily family) {
    const DocumentKind base = family == LayoutFamily::court      ? DocumentKind::application
                              : family == LayoutFamily::analysis ? DocumentKind::due_diligence
                                                                 : DocumentKind::contract;
    DesignSpec d = legal_document_profile_styles(base);
    d.id = "family:" + std::string(family_value(family));
    d.name = std::string(family_name(family));
    // Has to be cleared before the next step, which refuses a design with both a kind and a
    // family.
    d.document_type.reset();
    d.cover = CoverSpec{};
    d.document_layout.reset();
    auto built = apply_common_structure(std::move(d), {LayoutOrientation::portrait, family, LayoutStructure::plain});
    // With the kind cleared, a family given and no earlier layout, none of the three refusals
    // applies. The throw would therefore point to a changed rule, not to bad input.
    if (!built) throw std::logic_error("内置家族与固定维度始终有效");
    return std::move(*built);
}

// Starts from the contract profile with the plain structure and then sets its own measurements.
// These must come after apply_common_structure, which would otherwise switch the header back on
// and replace the page-of-total footer.
DesignSpec plain_contract_design() {
    auto built = apply_common_structure(legal_document_profile_styles(DocumentKind::contract),
                                        {LayoutOrientation::portrait, std::nullopt, LayoutStructure::plain});
    if (!built) throw std::logic_error("合同文种与 plain 纵向始终有效");
    DesignSpec d = std::move(*built);
    d.id = "T6";
    d.name = "合同";
    d.page.margin_top_mm = 25;
    d.page.margin_bottom_mm = 22;
    d.page.margin_left_mm = 28;
    d.page.margin_right_mm = 25;
    d.page.header_mm = 12;
    d.page.footer_mm = 12;
    d.header.enabled = false;
    d.header.left.clear();
    d.header.left_source.clear();
    d.header.right.clear();
    d.header.right_styleref.clear();
    // A new footer replaces the shared one. It is also shown on a cover page, since cover_hidden
    // is false.
    FooterSpec footer;
    footer.kind = "page_of_total_cn";
    footer.font = "body";
    footer.color = "text";
    footer.align = "center";
    footer.size_pt = 9;
    footer.enabled = true;
    footer.cover_hidden = false;
    d.footer = footer;

    // Works on a copy that is written back, and the copy also serves below as the fallback for
    // missing styles. The 页脚 style was made from the earlier body, so these changes do not reach
    // it.
    StyleSpec body = copy_of(d, "正文");
    body.font = "body";
    body.size_pt = 12;
    body.align = "both";
    body.first_line_chars = 2;
    body.line = exact_line(20);
    body.space_before_pt = 0;
    body.space_after_pt = 0;
    d.styles["正文"] = body;
    StyleSpec title = copy_of(d, "文书标题");
    title.font = "heading";
    title.size_pt = 18;
    title.bold = true;
    title.align = "center";
    title.first_line_chars = 0;
    title.line = exact_line(28);
    title.space_before_pt = 0;
    title.space_after_pt = 12;
    title.keep_with_next = true;
    title.keep_lines = true;
    d.styles["文书标题"] = title;
    // Only spacing is made uniform here, so each style keeps its own alignment and indent. Table
    // styles are not in the list and keep their 10.5 pt text and exact 16 pt lines.
    for (std::string_view name : {"当事人", "此致", "受文机关", "落款", "列表", "列表续行"}) {
        StyleSpec s = d.style(name) ? *d.style(name) : body;
        s.line = exact_line(20);
        s.space_before_pt = 0;
        s.space_after_pt = 0;
        d.styles[std::string(name)] = s;
    }
    // Space above headings 1 to 3 in points. With equal sizes and no space below, this and the
    // heading font of level 1 are what set the levels apart.
    const double before[] = {6, 3, 0};
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "标题 " + std::to_string(n);
        StyleSpec h = d.style(name) ? *d.style(name) : body;
        h.font = n == 1 ? "heading" : "body";
        h.size_pt = 12;
        h.bold = true;
        h.first_line_chars = 0;
        h.line = exact_line(20);
        h.space_before_pt = before[n - 1];
        h.space_after_pt = 0;
        h.outline_level = static_cast<uint32_t>(n - 1);
        h.keep_with_next = true;
        h.keep_lines = true;
        d.styles[name] = h;
    }
    return d;
}

}  // namespace qm::export_design
