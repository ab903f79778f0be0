/*
 * Builds the constant looks for written Word documents and turns a look into the text of
 * word/styles.xml. Small helpers fill the style structs, one builder per look assembles a
 * WordTemplate, and function-local statics keep the base look and the list offered by id. Lookup,
 * id list and error text all read that one list, so they stay in step. styles_xml starts from a
 * constant sheet and, given a presentation style, splices in heading styles drawn from both
 * template and presentation, and contents styles drawn from the presentation alone.
 */
#include "documents/export/word_templates.h"
#include "foundation/core/utf8.h"

#include <fmt/format.h>

namespace qm::exports {
namespace {

constexpr std::string_view kLatin = "Times New Roman";

// Sizes are in half-points, so 44 means 22 pt. The Latin face is fixed to kLatin; only the East
// Asian face varies between roles.
RoleStyle role(std::string_view east_asia, std::uint16_t half_point, Alignment alignment, bool bold) {
    return RoleStyle{std::string(east_asia), std::string(kLatin), half_point, alignment, bold};
}

ParagraphSpacing multiple(std::uint16_t line, std::uint16_t before, std::uint16_t after, bool keep_next) {
    return ParagraphSpacing{LineSpacing::multiple(line), before, after, keep_next};
}

ParagraphSpacing exact(std::uint16_t line, std::uint16_t before, std::uint16_t after, bool keep_next) {
    return ParagraphSpacing{LineSpacing::exact(line), before, after, keep_next};
}

// Leaves before_total empty, so after_page must carry all the text between the two numbers. With
// "第 ", " 页 / 共 ", " 页" and a total, page 2 of 5 reads "第 2 页 / 共 5 页".
PageNumberStyle page_numbers(std::string_view before_page, std::string_view after_page, std::string_view after_total,
                             bool include_total) {
    return PageNumberStyle{std::string(before_page), std::string(after_page), "", std::string(after_total),
                           include_total};
}

// page_number is left unset here, which is how this look comes to have no page-number footer.
WordTemplate make_base() {
    WordTemplate t;
    t.id = "base";
    t.name = "通用报告";
    t.description = "通用 Markdown 报告格式";
    // Entries are positional and must follow ParagraphRole: Title, Heading1, Heading2, Heading3,
    // Body. The same order holds for paragraph_spacing below, and for both arrays in the other
    // builders.
    t.roles = {role("方正小标宋简体", 32, Alignment::Center, false), role("SimHei", 30, Alignment::Justify, false),
               role("SimHei", 28, Alignment::Justify, false), role("SimHei", 28, Alignment::Justify, false),
               role("仿宋_GB2312", 28, Alignment::Justify, false)};
    t.paragraph_spacing = {multiple(360, 0, 0, false), multiple(360, 0, 0, false), multiple(360, 0, 0, false),
                           multiple(360, 0, 0, false), multiple(360, 0, 0, false)};
    t.body_line_spacing = LineSpacing::multiple(360);
    t.layout = WordLayout::Base;
    return t;
}

WordTemplate make_legal_filing() {
    WordTemplate t;
    t.id = "legal_filing";
    t.name = "法律文书";
    t.description = "法院风：小标宋标题、黑体小标题、仿宋正文，黑框表与正式元信息排版";
    t.page_number = page_numbers("第 ", " 页 / 共 ", " 页", true);
    t.roles = {role("方正小标宋简体", 44, Alignment::Center, false), role("SimHei", 30, Alignment::Justify, true),
               role("SimHei", 28, Alignment::Justify, true), role("SimHei", 28, Alignment::Justify, true),
               role("仿宋_GB2312", 28, Alignment::Justify, false)};
    // Arguments are line, before, after, keep_next. The three headings stay with the paragraph
    // after them; the title and the body do not.
    t.paragraph_spacing = {multiple(360, 80, 240, false), multiple(360, 200, 120, true), multiple(360, 160, 80, true),
                           multiple(360, 120, 60, true), multiple(360, 0, 80, false)};
    // Repeats the line spacing of the Body entry above. The two are separate fields that agree in
    // every builder here, so change them together.
    t.body_line_spacing = LineSpacing::multiple(360);
    t.layout = WordLayout::Filing;
    t.has_trusted_header = true;
    t.court_closing_layout = true;
    return t;
}

WordTemplate make_legal_presentation() {
    WordTemplate t;
    t.id = "legal_presentation";
    t.name = "对外精装";
    t.description = "封面、自动目录、蓝灰层级与三线表，适合对外提交";
    t.page_number = page_numbers("第 ", " 页，共 ", " 页", true);
    t.roles = {role("SimHei", 56, Alignment::Center, true), role("SimHei", 30, Alignment::Left, true),
               role("SimHei", 26, Alignment::Left, true), role("FangSong", 24, Alignment::Left, false),
               role("FangSong", 24, Alignment::Justify, false)};
    t.paragraph_spacing = {multiple(360, 0, 600, false), multiple(400, 480, 200, true), multiple(400, 320, 140, true),
                           multiple(400, 240, 100, true), multiple(400, 0, 120, false)};
    t.body_line_spacing = LineSpacing::multiple(400);
    t.layout = WordLayout::Presentation;
    return t;
}

WordTemplate make_opinion_letter() {
    WordTemplate t;
    t.id = "opinion_letter";
    t.name = "意见书·书卷风";
    t.description = "日常意见 / 客户备忘：黑体标题、宋体正文、温和衬线书卷感";
    // Empty texts still set the optional, so this look has a footer with the bare page number,
    // unlike the base look, where the optional is empty.
    t.page_number = page_numbers("", "", "", false);
    // Narrower side margins than the 1440 default: the text is 11906 - 2 * 1300 = 9306 twips wide
    // instead of 9026.
    t.margin_right = 1300;
    t.margin_left = 1300;
    t.roles = {role("SimHei", 32, Alignment::Center, true), role("SimHei", 26, Alignment::Left, true),
               role("SimHei", 24, Alignment::Left, true), role("SimHei", 24, Alignment::Left, true),
               role("Songti SC", 24, Alignment::Justify, false)};
    t.paragraph_spacing = {multiple(400, 0, 240, false), multiple(400, 320, 140, true), multiple(400, 240, 100, true),
                           multiple(400, 180, 80, true), multiple(400, 0, 120, false)};
    t.body_line_spacing = LineSpacing::multiple(400);
    t.layout = WordLayout::Opinion;
    t.promote_leading_heading_to_title = true;
    t.indent_first_line_by_role_size = true;
    t.merge_leading_summary_phrase = true;
    return t;
}

WordTemplate make_editor() {
    WordTemplate t;
    t.id = "editor";
    t.name = "编辑器样式";
    t.description = "与软件内编辑器所见一致";
    t.page_number = page_numbers("", "", "", false);
    t.roles = {role("Songti SC", 32, Alignment::Center, true), role("Songti SC", 22, Alignment::Center, true),
               role("Songti SC", 22, Alignment::Left, true), role("Songti SC", 22, Alignment::Left, true),
               role("Songti SC", 21, Alignment::Justify, false)};
    // Here the title is kept with the next paragraph as well. 276 is 276/240 = 1.15 lines.
    t.paragraph_spacing = {multiple(276, 320, 240, true), multiple(276, 320, 240, true), multiple(276, 280, 160, true),
                           multiple(276, 220, 120, true), multiple(276, 0, 144, false)};
    t.body_line_spacing = LineSpacing::multiple(276);
    // Shares the layout family of the opinion letter, but adds the court closing layout, so the
    // layout value alone does not tell the two apart.
    t.layout = WordLayout::Opinion;
    t.promote_leading_heading_to_title = true;
    t.indent_first_line_by_role_size = true;
    t.merge_leading_summary_phrase = true;
    t.court_closing_layout = true;
    return t;
}

WordTemplate make_official() {
    WordTemplate t;
    t.id = "official";
    t.name = "公文报告";
    t.description = "参考 GB/T 9704 的党政机关公文格式，2 号小标宋标题、3 号仿宋正文";
    // The total is off, so the second text closes the footer: page 3 reads "— 3 —".
    t.page_number = page_numbers("— ", " —", "", false);
    // 37, 26, 35 and 28 mm: the 156 × 225 mm type area of GB/T 9704 on A4.
    t.margin_top = 2098;
    // One millimetre is about 56.7 twips. The side margins leave 11906 - 1474 - 1588 = 8844 twips,
    // which is the 156 mm text width.
    t.margin_right = 1474;
    t.margin_bottom = 1985;
    t.margin_left = 1588;
    t.roles = {role("方正小标宋简体", 44, Alignment::Center, false), role("SimHei", 32, Alignment::Left, true),
               role("KaiTi", 32, Alignment::Left, false), role("KaiTi", 30, Alignment::Left, false),
               role("仿宋_GB2312", 32, Alignment::Justify, false)};
    // An exact height does not grow with the font: 560 twips is 28 pt, which has to hold the 22 pt
    // title as well as the 16 pt body. Larger role sizes would need a larger value here.
    t.paragraph_spacing = {exact(560, 0, 240, true), exact(560, 240, 120, true), exact(560, 180, 100, true),
                           exact(560, 120, 80, true), exact(560, 0, 0, false)};
    t.body_line_spacing = LineSpacing::exact(560);
    t.layout = WordLayout::Official;
    return t;
}

// The counterpart of role() for presentation texts, with a colour added. Colours are six hex
// digits without "#", as they go straight into w:val.
PresentationTextStyle text_style(std::string_view east_asia, std::string_view color, std::uint16_t half_point,
                                 Alignment alignment, bool bold) {
    return PresentationTextStyle{std::string(east_asia), std::string(kLatin), std::string(color), half_point,
                                 alignment, bold};
}

// One heading or contents style: its run properties.
std::string run_properties(std::string_view ascii, std::string_view east_asia, bool bold, std::string_view color,
                           std::uint16_t half_point) {
    // The size is written twice, as w:sz and as w:szCs for complex scripts, and bold likewise as a
    // pair or not at all. The strings land inside quoted attributes and are therefore escaped; the
    // numbers need no escaping.
    return fmt::format(R"(<w:rPr><w:rFonts w:ascii="{}" w:eastAsia="{}"/>{}<w:color w:val="{}"/>)"
                       R"(<w:sz w:val="{}"/><w:szCs w:val="{}"/></w:rPr>)",
                       escape_xml_text(ascii), escape_xml_text(east_asia), bold ? "<w:b/><w:bCs/>" : "",
                       escape_xml_text(color), half_point, half_point);
}

// n must be 1 to 3. It indexes the template arrays directly, because slot 0 is the title, while
// the presentation arrays start at Heading1 and use n - 1. For n = 2 that gives roles[2],
// heading_keep_next[1], role_colors[1] and outline level 1. The keep-with-next flag comes from the
// presentation; the template's own keep_next is not read here.
std::string heading_style(const WordTemplate& t, const PresentationStyle& p, int n) {
    const RoleStyle& r = t.roles[static_cast<std::size_t>(n)];
    const ParagraphSpacing& s = t.paragraph_spacing[static_cast<std::size_t>(n)];
    const auto k = static_cast<std::size_t>(n - 1);
    return fmt::format(
        R"(<w:style w:type="paragraph" w:styleId="Heading{0}"><w:name w:val="heading {0}"/><w:basedOn w:val="Normal"/>)"
        R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:before="{1}" w:after="{2}" {3}/>{4}{5})"
        R"(<w:jc w:val="{6}"/><w:outlineLvl w:val="{7}"/></w:pPr>{8}</w:style>)",
        n, s.before, s.after, line_spacing_attributes(s.line), p.heading_keep_next[k] ? "<w:keepNext/>" : "",
        p.heading_keep_lines[k] ? "<w:keepLines/>" : "", alignment_value(r.alignment), n - 1,
        run_properties(r.ascii, r.east_asia, r.bold, p.role_color(k + 1), r.half_point));
}

// n only names the style, so the caller has to pass the level that belongs to it. The right tab
// with its leader fills the gap between the entry text and the page number.
std::string toc_style(int n, const TocLevel& level) {
    return fmt::format(
        R"(<w:style w:type="paragraph" w:styleId="TOC{0}"><w:name w:val="toc {0}"/><w:basedOn w:val="Normal"/>)"
        R"(<w:pPr><w:tabs><w:tab w:val="right" w:leader="{1}" w:pos="{2}"/></w:tabs><w:ind w:left="{3}"/>)"
        R"(<w:jc w:val="{4}"/></w:pPr>{5}</w:style>)",
        n, escape_xml_text(level.right_tab_leader), level.right_tab_position, level.indent,
        alignment_value(level.text.alignment),
        run_properties(level.text.ascii, level.text.east_asia, level.text.bold, level.text.color,
                       level.text.half_point));
}

// styles_xml looks for the closing "</w:styles>" to insert further styles, so the sheet must keep
// that exact tag. Prefixes listed in mc:Ignorable must be declared on the same element, so w14 and
// w15 cannot lose their xmlns lines while they are listed.
constexpr std::string_view kBaseStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:styles mc:Ignorable="w14 w15" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml")"
    R"( xmlns:w15="http://schemas.microsoft.com/office/word/2012/wordml">)"
    R"(<w:docDefaults><w:rPrDefault/><w:pPrDefault/></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(</w:styles>)";

}  // namespace

std::string_view alignment_value(Alignment alignment) {
    // No default case, so a compiler can warn when a new enumerator is not handled. The return
    // after the switch only serves values outside the enumeration.
    switch (alignment) {
        case Alignment::Left: return "left";
        case Alignment::Center: return "center";
        case Alignment::Right: return "right";
        case Alignment::Justify: return "both";
    }
    return "left";
}

std::string line_spacing_attributes(const LineSpacing& spacing) {
    return fmt::format(R"(w:line="{}" w:lineRule="{}")", spacing.value,
                       spacing.rule == LineSpacing::Rule::Exact ? "exact" : "auto");
}

const WordTemplate& base_word_template() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this first initialisation thread-safe.
    static const WordTemplate base = make_base();
    return base;
}

const std::vector<WordTemplate>& word_templates() {
    // The order here is the order of the ids in word_template_ids() and in the lookup error. A new
    // look becomes available by id once its builder is added to this list.
    static const std::vector<WordTemplate> all = {make_legal_filing(), make_legal_presentation(),
                                                  make_opinion_letter(), make_editor(), make_official()};
    return all;
}

std::string word_template_ids() {
    std::string out;
    for (const WordTemplate& t : word_templates()) {
        if (!out.empty()) out += "、";
        out += t.id;
    }
    return out;
}

// Returns a copy, so a caller may change fields without touching the shared list.
std::expected<WordTemplate, core::TextError> find_word_template(std::string_view id) {
    for (const WordTemplate& t : word_templates())
        if (t.id == id) return t;
    // The refused id is repeated unchanged, and the supported ids come from the list just
    // searched.
    return std::unexpected(core::TextError{"Word 模板不存在: " + std::string(id) + "（支持 " + word_template_ids() + "）"});
}

// Runs the same builder as the list entry, so the result equals the one found under
// "legal_filing", but there is no error case to handle.
WordTemplate legal_filing_template() { return make_legal_filing(); }

PresentationStyle builtin_presentation_style() {
    PresentationStyle p;
    // level counts from 0 while the number in the placeholder counts from 1, so level 1 goes with
    // "{2:cjk}".
    p.numbering_levels = {{0, "{1:cjk}、"}, {1, "（{2:cjk}）"}, {2, "{3:decimal}."}};
    // Widths are eighths of a point: 12 draws 1.5 pt rules at top and bottom, 4 draws 0.5 pt rules
    // between rows. "nil" leaves out the sides and the vertical lines.
    p.table_top = p.table_bottom = BorderLine{"single", "263238", 12};
    p.table_left = p.table_right = p.table_inside_vertical = BorderLine{"nil", "auto", 0};
    p.table_inside_horizontal = BorderLine{"single", "CFD8DC", 4};
    p.table_header_fill = "ECEFF1";
    p.table_repeat_header = true;
    // Value and type belong together: with "pct" the unit is a fiftieth of a percent, so 5000 is
    // the full width.
    p.table_width_value = 5000;
    p.table_width_type = "pct";
    p.quote_border_sides = "left";
    p.quote_border_val = "single";
    p.quote_border_width = 14;
    p.quote_border_color = "B8860B";
    p.quote_fill = "F5F2EA";
    p.quote_left_indent = 480;
    p.quote_right_indent = 120;
    p.quote_line_spacing = 340;
    // In the order Heading1, Heading2, Heading3, Body, as role_color() expects. There is no slot
    // for the title, so this array is one shorter than WordTemplate::roles.
    p.role_colors = {"263238", "37474F", "546E7A", "333333"};
    p.header_present = p.footer_present = p.running_header = true;
    p.header_footer_border_color = "CFD8DC";
    p.toc_enabled = true;
    p.toc_from_level = 1;
    // styles_xml writes only TOC1 and TOC2, so raising this alone would leave level 3 without a
    // contents style in the sheet.
    p.toc_to_level = 2;
    p.toc1 = TocLevel{"dot", text_style("FangSong", "263238", 21, Alignment::Left, true), 0, 9350};
    // The 420 twip indent is 21 pt, two characters at this level's 10.5 pt size.
    p.toc2 = TocLevel{"dot", text_style("FangSong", "37474F", 21, Alignment::Left, false), 420, 9350};
    p.toc_placeholder = text_style("FangSong", "90A4AE", 21, Alignment::Left, false);
    p.section_count = 2;
    p.cover_enabled = true;
    // Holds the same values as title below but is a separate field; change both to keep them
    // alike.
    p.cover_title = text_style("SimHei", "263238", 56, Alignment::Center, true);
    p.cover_subtitle = text_style("FangSong", "37474F", 24, Alignment::Center, false);
    p.cover_metadata_label = text_style("SimHei", "333333", 24, Alignment::Left, true);
    p.cover_metadata_value = text_style("FangSong", "333333", 24, Alignment::Left, false);
    p.heading_keep_next = {true, true, true};
    p.heading_keep_lines = {true, true, true};
    p.title = text_style("SimHei", "263238", 56, Alignment::Center, true);
    p.caption = text_style("SimSun", "90A4AE", 18, Alignment::Center, false);
    p.quote_label = text_style("SimHei", "333333", 21, Alignment::Left, true);
    p.quote_body = text_style("SimSun", "333333", 21, Alignment::Left, false);
    p.header_text = p.footer_text = text_style("SimSun", "90A4AE", 18, Alignment::Center, false);
    p.table_text = text_style("SimSun", "333333", 20, Alignment::Left, false);
    return p;
}

std::optional<PageNumberStyle> page_number_style(const WordTemplate& word_template) {
    return word_template.page_number;
}

// The callers above put the result into double-quoted attributes, which is why the quote must be
// escaped too. Apply it once per text: a second pass would turn "&amp;" into "&amp;amp;".
std::string escape_xml_text(std::string_view text) {
    return core::escape_xml(text, true);
}

std::string styles_xml(const WordTemplate& word_template, const PresentationStyle* presentation) {
    std::string out(kBaseStyles);
    // Without a presentation style the template is not used at all, so the sheet is the same for
    // every template.
    if (!presentation) return out;
    std::string added;
    // Only the three heading roles become named styles; the template's Title and Body roles get
    // none in this sheet.
    for (int n = 1; n <= 3; ++n) added += heading_style(word_template, *presentation, n);
    added += toc_style(1, presentation->toc1);
    added += toc_style(2, presentation->toc2);
    // The added styles go just before the closing tag, headings first. If the constant sheet
    // lacked that tag, find would return npos and insert would throw std::out_of_range.
    out.insert(out.find("</w:styles>"), added);
    return out;
}

}  // namespace qm::exports
