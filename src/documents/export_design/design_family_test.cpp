/*
 * Checks the design family reader from two sides. The format tests feed it small JSON snippets and
 * pin which values are accepted, what a refusal says, and how defaults, repeated names and nested
 * records come out. The built-in tests parse T1 to T5 and compare them with values written out
 * here, partly through two helpers that flatten a family into one line of text. A deliberate
 * change to a built-in document therefore needs the matching expectation changed too.
 */
#include "documents/export_design/design_family.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qm::export_design {
namespace {

// Holds the rule that each top-level field may be left out. The comparison with DesignSpec{}
// covers all members, so a new field that is required, or whose default on reading differs from
// the struct's, fails here.
TEST(DesignFamilyFormat, EmptyObjectIsAnEmptyFamily) {
    auto spec = parse_design_family("{}");
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(*spec, DesignSpec{});
    EXPECT_TRUE(spec->styles.empty());
    EXPECT_FALSE(spec->cover.has_cover);
    EXPECT_EQ(spec->page.width_mm, 0);
}

TEST(DesignFamilyFormat, AcceptedAndRefusedValues) {
    const struct {
        const char* json;
        const char* error_part;  // empty: accepted
    } cases[] = {
        {R"({"styles":{"正文":{"size_pt":12.5}}})", ""},
        {R"({"styles":{"正文":{"size_pt":12}}})", ""},
        {R"({"styles":{"正文":{"outline_level":4294967295}}})", ""},
        {R"({"styles":{"正文":{"outline_level":1.0}}})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"styles":{"正文":{"outline_level":-1}}})", "invalid value: integer `-1`, expected u32"},
        {R"({"styles":{"正文":{"outline_level":4294967296}}})", "expected u32"},
        {R"({"styles":{"正文":{"html_weight":"600"}}})", "invalid type: string \"600\""},
        {R"({"styles":{"正文":{"outline_level":null,"border_bottom":null,"keep_with_next":null}}})", ""},
        {R"({"styles":{"正文":{"bold":null}}})", "invalid type: null, expected a boolean"},
        {R"({"page":{},"page":{}})", "duplicate field `page`"},
        {R"({"blocks":null})", "expected struct BlocksSpec"},
        {R"({"document_layout":{"orientation":"sideways"}})", "portrait"},
        {R"({"document_type":"will"})", "complaint"},
        {R"({"document_layout":null,"document_type":null})", ""},
        {R"({"unknown":{"deep":[1,2]},"page":{"a4":true}})", ""},
        {"{} x", "trailing"},
        {R"({"page":{"width_mm":210)", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto spec = parse_design_family(c.json);
        // An empty error_part marks a row that must parse. It needs its own branch because
        // searching for an empty string always succeeds.
        if (*c.error_part == '\0') {
            EXPECT_TRUE(spec) << spec.error();
        } else {
            // Has to be an ASSERT: calling error() on a result that holds a value is undefined, so
            // the test must stop here if the bad input was accepted.
            ASSERT_FALSE(spec);
            EXPECT_NE(spec.error().find(c.error_part), std::string::npos) << spec.error();
            // Refusals must also give a position, whatever the message says, so this is checked
            // apart from the row's own text.
            EXPECT_NE(spec.error().find("line "), std::string::npos) << spec.error();
        }
    }
}

// "正文" appears twice, with 10 and then 14: the later value wins and the map has two entries, not
// three. The colors are given as b then a but come out with a first, since std::map sorts by key
// and forgets document order.
TEST(DesignFamilyFormat, MapsKeepTheLaterValueInKeyOrder) {
    auto spec = parse_design_family(R"({"styles":{"正文":{"size_pt":10},"页眉":{},"正文":{"size_pt":14}},
        "colors":{"b":"#000001","a":"#000002"}})");
    ASSERT_TRUE(spec) << spec.error();
    ASSERT_NE(spec->style("正文"), nullptr);
    EXPECT_EQ(spec->style("正文")->size_pt, 14);
    EXPECT_EQ(spec->styles.size(), 2u);
    EXPECT_EQ(spec->colors.begin()->first, "a");
    EXPECT_EQ(spec->style("标题 9"), nullptr);
    // There is no "fonts" key at all in this document, so the lookup runs on an empty map and
    // still gives null.
    EXPECT_EQ(spec->font("body"), nullptr);
    EXPECT_EQ(*spec->color("b"), "#000001");
}

// Goes through the nesting forms in one document: a record in a map entry, an optional record, an
// array of records inside a map, and enums inside an optional record.
TEST(DesignFamilyFormat, ReadsNestedRecords) {
    auto spec = parse_design_family(R"({"fonts":{"body":{"eastAsia":"FangSong","ascii":"Times New Roman"}},
        "styles":{"页眉":{"line":{"rule":"exact","pt":14},"border_bottom":{"pt":0.5,"color":"rule","space_pt":4},
                          "outline_level":0}},
        "blocks":{"table":{"kind":"box"},"risk":{"kind":"left_bar","left_border_pt":3}},
        "tables":{"evidence":{"columns":[{"name":"编号","width":0.1}]}},
        "document_layout":{"family":"court","structure":"cover_toc","orientation":"landscape"}})");
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->font("body")->east_asia, "FangSong");
    const StyleSpec& header = *spec->style("页眉");
    EXPECT_EQ(header.line.pt, 14);
    ASSERT_TRUE(header.border_bottom);
    EXPECT_EQ(header.border_bottom->space_pt, 4);
    // Comparing the optional with 0u also proves it has a value, since an empty optional never
    // equals a number. Level 0 must not turn into "none".
    EXPECT_EQ(header.outline_level, 0u);
    EXPECT_EQ(spec->blocks.table.kind, "box");
    // summary is absent while its sibling risk is given, so one callout being present must not
    // create the others.
    EXPECT_FALSE(spec->blocks.summary);
    ASSERT_TRUE(spec->blocks.risk);
    EXPECT_EQ(spec->blocks.risk->left_border_pt, 3);
    EXPECT_EQ(spec->tables.at("evidence").columns.at(0).name, "编号");
    ASSERT_TRUE(spec->document_layout);
    EXPECT_EQ(spec->document_layout->orientation, LayoutOrientation::landscape);
    EXPECT_EQ(spec->document_layout->structure, LayoutStructure::cover_toc);
}

// The id inside each document must equal the id it is fetched by, which catches two documents
// being swapped. All five share a page of 210 by 297 mm, the A4 size, and differ in cover, footer
// kind and body text size.
TEST(BuiltinDesignFamilies, EachParsesAsItsOwnFamily) {
    const struct {
        const char* id;
        const char* folder;
        const char* doc_title;
        const char* footer_kind;
        bool cover;
        double body_size;
    } cases[] = {
        {"T1", "T1-法院", "民事起诉状", "page_of_total_cn", false, 14},
        {"T2", "T2-意见书", "法律意见书", "page_of_total_cn", true, 12},
        {"T3", "T3-备忘录", "备忘录", "left_firm_right_slash", false, 10.5},
        {"T4", "T4-报告", "尽调报告", "left_secret_right_page", true, 10.5},
        {"T5", "T5-内部", "案件分析", "center_page", false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto spec = parse_design_family(builtin_design_family_json(c.id));
        ASSERT_TRUE(spec) << spec.error();
        EXPECT_EQ(spec->id, c.id);
        EXPECT_EQ(spec->folder, c.folder);
        EXPECT_EQ(spec->doc_title, c.doc_title);
        EXPECT_EQ(spec->footer.kind, c.footer_kind);
        EXPECT_EQ(spec->cover.has_cover, c.cover);
        EXPECT_EQ(spec->page.width_mm, 210);
        EXPECT_EQ(spec->page.height_mm, 297);
        ASSERT_NE(spec->style("正文"), nullptr);
        EXPECT_EQ(spec->style("正文")->size_pt, c.body_size);
        EXPECT_EQ(spec->sample_note.text, "示例文本 · 内容虚构");
        EXPECT_EQ(*spec->color("sample"), "#9CA3AF");
        EXPECT_FALSE(spec->document_type);
        EXPECT_FALSE(spec->document_layout);
        // Expected true for T1 and false for the other four. The string_view makes this a
        // comparison of text; == on the bare pointers would compare addresses.
        EXPECT_EQ(spec->heading_by_numbering, std::string_view(c.id) == "T1");
        // Every style's font and colour roles exist in the family.
        for (const auto& [name, style] : spec->styles) {
            SCOPED_TRACE(name);
            // Styles refer to fonts and colours by role name, and the reader does not check those
            // references, so a misspelt role would show up only here. An empty role means the
            // style states none and is skipped.
            if (!style.font.empty()) { EXPECT_NE(spec->font(style.font), nullptr); }
            if (!style.color.empty()) { EXPECT_NE(spec->color(style.color), nullptr); }
            if (!style.shading.empty()) { EXPECT_NE(spec->color(style.shading), nullptr); }
        }
    }
    EXPECT_TRUE(builtin_design_family_json("T6").empty());
    // Ids are case-sensitive: "t1" is as unknown as "T6" and gives an empty view instead of an
    // error.
    EXPECT_TRUE(builtin_design_family_json("t1").empty());
}

// Spot checks on single values that the summary lines further down do not print, such as margins,
// font stacks and line spacing.
TEST(BuiltinDesignFamilies, CourtFamilyValues) {
    auto t1 = parse_design_family(builtin_design_family_json("T1"));
    ASSERT_TRUE(t1) << t1.error();
    EXPECT_EQ(t1->page.margin_top_mm, 37);
    EXPECT_EQ(t1->page.margin_right_mm, 26);
    EXPECT_EQ(t1->font("body")->east_asia, "FangSong");
    // The quotes belong to the value, which is a CSS font list, so they have to survive the JSON
    // escaping.
    EXPECT_EQ(t1->font("h2")->stack, "\"KaiTi\",\"Kaiti SC\",\"STKaiti\",serif");
    const StyleSpec& title = *t1->style("文书标题");
    EXPECT_EQ(title.line.rule, "multiple");
    EXPECT_EQ(title.line.multiple, 1.55);
    // Outline levels count from zero, so the second-level heading has level 1.
    EXPECT_EQ(t1->style("标题 2")->outline_level, 1u);
    EXPECT_EQ(t1->style("法条引用")->left_chars, 2);
    EXPECT_EQ(t1->header.left_source, "case_no");
    EXPECT_EQ(t1->blocks.table.kind, "box");
    EXPECT_FALSE(t1->blocks.quote);
    EXPECT_EQ(*t1->color("paper"), "#FFFFFF");
    EXPECT_EQ(*t1->color("primary"), "#000000");
    ASSERT_EQ(t1->tables.at("evidence").columns.size(), 4u);

    auto t5 = parse_design_family(builtin_design_family_json("T5"));
    ASSERT_TRUE(t5) << t5.error();
    EXPECT_EQ(t5->figure.pack_height_frac, 0.3);
    EXPECT_EQ(t5->figure.source_text, "来源：本所据案卷整理 · 示例");
    // shading holds a colour role, not a value like "#FFFFFF"; it still has to go through color().
    EXPECT_EQ(t5->style("标题 1")->shading, "primary");
    EXPECT_EQ(t5->style("标题 1")->keep_with_next, true);
    auto t4 = parse_design_family(builtin_design_family_json("T4"));
    ASSERT_TRUE(t4) << t4.error();
    EXPECT_EQ(t4->style("目录一级")->word_style_id, "TOC1");
    EXPECT_EQ(t4->cover.band_height_mm, 85);
    EXPECT_TRUE(t4->cover.full_bleed);
    auto t2 = parse_design_family(builtin_design_family_json("T2"));
    ASSERT_TRUE(t2) << t2.error();
    EXPECT_EQ(t2->cover.title_from_page_frac, 0.32);
    EXPECT_EQ(t2->style("致送")->html_weight, 600u);
}

// The frames, tables, running header and footer each built-in family sets,
// written out so that one line per family reads against its design.
std::string describe_blocks(const DesignSpec& d) {
    const TableBlockSpec& t = d.blocks.table;
    // The numbers print in their shortest form, 0 and 0.5 and not 0.000000, and the expected
    // strings rely on that. These six values are printed even when zero, while the flags below
    // appear only when set.
    std::string out = fmt::format("table {} border {} outer {} header {} rows {} label {}", t.kind, t.border_pt,
                                  t.outer_pt, t.header_bottom_pt, t.row_pt, t.label_width_mm);
    if (t.cant_split) out += " cant_split";
    if (t.keep_together) out += " keep_together";
    if (t.repeat_header) out += " repeat_header";
    // The order of this list is the order in the output, so moving an entry changes the expected
    // strings. The pointers refer to the optionals inside d and avoid copying them.
    const std::pair<const char*, const std::optional<CalloutBlockSpec>*> callouts[] = {
        {"summary", &d.blocks.summary}, {"finding", &d.blocks.finding}, {"issue", &d.blocks.issue},
        {"risk", &d.blocks.risk},       {"quote", &d.blocks.quote}};
    for (const auto& [name, callout] : callouts) {
        // callout points to an optional, so one star gives the optional and two give the frame.
        // Absent frames leave no trace in the line.
        if (!*callout) continue;
        const CalloutBlockSpec& c = **callout;
        // Prints the border pair that belongs to the kind: T2's summary is a top_bar and gives
        // "2.25 accent" from the top fields, its quote is a left_bar and gives "3 accent" from the
        // left ones. Kinds other than top_bar are printed from the left fields.
        const bool top = c.kind == "top_bar";
        out += fmt::format("; {} {} {} {}", name, c.kind, top ? c.top_border_pt : c.left_border_pt,
                           top ? c.top_border_color : c.left_border_color);
        if (c.indent_chars != 0) out += fmt::format(" indent {}", c.indent_chars);
    }
    if (d.blocks.title_rule) out += fmt::format("; title rule {} {}", d.blocks.title_rule->pt, d.blocks.title_rule->color);
    if (d.blocks.meta_rule) out += fmt::format("; meta rule {} {}", d.blocks.meta_rule->pt, d.blocks.meta_rule->color);
    out += "; tables";
    // Keys come out in map order, which is why T4 is expected as "cases contracts equity risks"
    // whatever order its document uses.
    for (const auto& [key, def] : d.tables) out += " " + key;
    return out;
}

std::string describe_running_lines(const DesignSpec& d) {
    const HeaderSpec& h = d.header;
    // The brackets hold left_source, left, right and right_styleref, in that order. left is
    // printed only when left_source is empty, so T1 gives [case_no|||] and T2, which has fixed
    // text, gives [|法律意见书|保密|].
    std::string out = h.enabled ? fmt::format("header {} {} [{}|{}|{}|{}]", h.size_pt, h.color, h.left_source,
                                              h.left_source.empty() ? h.left : "", h.right, h.right_styleref)
                                : "no header";
    const FooterSpec& f = d.footer;
    out += fmt::format("; footer {} {}", f.kind, f.size_pt);
    if (!f.left.empty()) out += " [" + f.left + "]";
    // A page size of 0 means the family states none, so this part is left out. Only T4 is expected
    // to show it, as "page 9 primary".
    if (f.page_size_pt != 0) out += fmt::format(" page {} {}", f.page_size_pt, f.page_color);
    return out;
}

// The expected texts are compared whole, so a change to either helper's wording touches all five
// rows. Adjacent string literals join without a separator, which is why the broken lines end in a
// space.
TEST(BuiltinDesignFamilies, BlocksTablesHeaderAndFooterByFamily) {
    const struct {
        const char* id;
        const char* blocks;
        const char* running;
    } cases[] = {
        {"T1", "table box border 0.5 outer 0 header 0 rows 0 label 0; tables evidence",
         "header 10.5 text [case_no|||]; footer page_of_total_cn 10.5"},
        {"T2",
         "table three_line border 0 outer 1.5 header 0.75 rows 0.25 label 0 repeat_header; summary top_bar 2.25 "
         "accent; quote left_bar 3 accent indent 1; tables paths",
         "header 9 muted [|法律意见书|保密|]; footer page_of_total_cn 9"},
        {"T3",
         "table action border 0 outer 0 header 0 rows 0.5 label 18 cant_split keep_together; summary left_bar 4 "
         "primary; title rule 2.25 primary; meta rule 0.5 rule; tables action",
         "no header; footer left_firm_right_slash 8 [××律师事务所 · 备忘录]"},
        {"T4",
         "table three_line border 0 outer 1.5 header 0.75 rows 0.25 label 0 cant_split repeat_header; finding "
         "left_bar 3 emphasis; tables cases contracts equity risks",
         "header 8.5 muted [|法律尽职调查报告||1]; footer left_secret_right_page 9 [保密 · 仅供委托方内部使用] "
         "page 9 primary"},
        {"T5",
         "table grid border 0.5 outer 0 header 0 rows 0 label 0 repeat_header; issue left_bar 3 primary; risk "
         "left_bar 3 danger; tables evidence timeline todo",
         "header 8 danger [||内部工作稿 · 请勿外传|]; footer center_page 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto spec = parse_design_family(builtin_design_family_json(c.id));
        ASSERT_TRUE(spec) << spec.error();
        EXPECT_EQ(describe_blocks(*spec), c.blocks);
        EXPECT_EQ(describe_running_lines(*spec), c.running);
        // Only T5 has a figure design of its own.
        if (std::string_view(c.id) != "T5") EXPECT_TRUE(spec->figure == FigureSpec{});
    }
    auto t5 = parse_design_family(builtin_design_family_json("T5"));
    ASSERT_TRUE(t5) << t5.error();
    const FigureSpec& f = t5->figure;
    // Fits nine figure fields into one string: "2/2" is the space before and after the image,
    // "0.45 0.3" the two height fractions, and the final 0 the side margin.
    EXPECT_EQ(fmt::format("{} {} [{}] {}/{} {} {} {} {}", f.caption_style, f.note_style, f.source_text,
                          f.image_before_pt, f.image_after_pt, f.max_height_frac, f.pack_height_frac, f.align,
                          f.side_margin_mm),
              "图题 图注 [来源：本所据案卷整理 · 示例] 2/2 0.45 0.3 center 0");
}

// Each document is kept as JSON with CR LF line ends and two-space indents.
TEST(BuiltinDesignFamilies, DocumentsKeepCrLfLineEnds) {
    for (const char* id : {"T1", "T2", "T3", "T4", "T5"}) {
        const std::string_view json = builtin_design_family_json(id);
        ASSERT_FALSE(json.empty()) << id;
        size_t lines = 0;
        // Each search starts one byte past the previous newline; starting at the newline itself
        // would find it again and never end.
        for (size_t at = json.find('\n'); at != std::string_view::npos; at = json.find('\n', at + 1)) {
            ++lines;
            // The test for at > 0 must come first, as it keeps json[at - 1] from reading before
            // the start when a document begins with a newline.
            EXPECT_TRUE(at > 0 && json[at - 1] == '\r') << id << " at byte " << at;
            // Without this, a document with bare LF line ends would report a failure for each of
            // its lines.
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(lines, 100u) << id;
        // Pins the indent as well as the line end: the first key must follow exactly two spaces.
        // The check below pins the end, where the closing brace is the last byte with no newline
        // after it.
        EXPECT_TRUE(json.starts_with("{\r\n  \"")) << id;
        EXPECT_TRUE(json.ends_with("\r\n}")) << id;
    }
}

}  // namespace
}  // namespace qm::export_design
