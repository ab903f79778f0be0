/*
 * Checks how a stored style profile is read from JSON, written back and turned into the style the
 * Word writer uses. Two helpers feed the tests: sample_profile builds a richly filled profile in
 * memory, while minimal_text builds a JSON object without the optional members. The reader tests
 * splice into that text or swap a piece of it, parse the result and compare the outcome or part of
 * the error message. The last tests start from built-in templates and follow the step from
 * template to profile and from profile to presentation style. No state is shared, so the tests can
 * run in any order.
 */
#include "documents/export_templates/profile.h"

#include <gtest/gtest.h>

namespace qm::export_templates {
namespace {

StoredStyleProfile sample_profile() {
    StoredStyleProfile p = stored_profile_from_template(*exports::find_word_template("legal_presentation"));
    p.schema_version = 2;
    p.presentation = builtin_presentation();
    // The sources are listed with page.width first on purpose of the order check: the written text
    // must show body_alignment before it.
    p.learning = StoredLearningMetadata{{{"page.width", FieldSource::Extracted}, {"body_alignment", FieldSource::Inferred}},
                                        {{"body_alignment", 4}}};
    // The line break in the second string and the Chinese text give the writer something to escape
    // and something to leave alone.
    p.page_number = StoredPageNumberStyle{"第 ", " 页\n", "共 ", " 页", true};
    return p;
}

// The fourteen required members as an object text, `extra` spliced in.
std::string minimal_text(const std::string& extra = "") {
    // The same role and the same spacing are repeated five times, because both lists are read as
    // arrays of exactly five. A find on this text therefore hits the first role only.
    const std::string role = R"({"east_asia":"SimHei","ascii":"Times New Roman","half_point":32,"bold":true,"alignment":"Center"})";
    const std::string spacing = R"({"before":0,"after":0,"line":{"Multiple":360},"keep_next":false})";
    std::string roles = "[" + role + "," + role + "," + role + "," + role + "," + role + "]";
    std::string spacings = "[" + spacing + "," + spacing + "," + spacing + "," + spacing + "," + spacing + "]";
    // The extra text lands right after the last member, so it has to bring its own leading comma,
    // as in ,"page_number":null. An empty extra leaves a valid object.
    return R"({"page_width":11906,"page_height":16838,"margin_top":1440,"margin_right":1440,"margin_bottom":1440,)"
           R"("margin_left":1440,"roles":)" + roles + R"(,"paragraph_spacing":)" + spacings +
           R"(,"body_line_spacing":{"Exact":560},"first_line_indent_chars":2,"body_alignment":"Justify",)"
           R"("has_trusted_header":false)" + extra + "}";
}

TEST(StoredProfile, WritesCanonicallyAndReadsBackEqual) {
    const StoredStyleProfile p = sample_profile();
    const std::string text = style_profile_to_json(p);
    auto back = parse_style_profile(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    // Writing the parsed profile again must give the same bytes, which pins member order and
    // number format as well as the values.
    EXPECT_EQ(style_profile_to_json(*back), text);
    // Learning maps in byte order, Chinese unescaped, a line break escaped.
    EXPECT_NE(text.find(R"("learning":{"sources":{"body_alignment":"inferred","page.width":"extracted"},)"
                        R"("sample_counts":{"body_alignment":4}})"),
              std::string::npos);
    // In this raw string the \n is a backslash and a letter, the escaped form expected in the
    // JSON, not a real line break.
    EXPECT_NE(text.find(R"("after_page":" 页\n")"), std::string::npos);
    EXPECT_NE(text.find(R"("quote":{"border_sides":"left","border_val":"single","border_width":14,)"
                        R"("border_color":"B8860B","fill":"F5F2EA","left_indent":480,"right_indent":120,)"
                        R"("line_spacing":340})"),
              std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"schema_version":2,"page_width":11906,)"));
}

// Covers what absent members turn into. A missing schema_version becomes 1, and the optional
// layers stay empty.
TEST(StoredProfile, MinimalTextReadsAsVersionOneAndWritesDefaults) {
    auto p = parse_style_profile(minimal_text());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->schema_version, 1u);
    EXPECT_FALSE(p->page_number);
    EXPECT_FALSE(p->presentation);
    EXPECT_FALSE(p->court_closing_layout);
    EXPECT_EQ(p->body_line_spacing, LineSpacing::exact(560));
    const std::string out = style_profile_to_json(*p);
    EXPECT_TRUE(out.starts_with(R"({"schema_version":1,)"));
    // An absent page number is written as an explicit null, while absent presentation, learning
    // and closing layout leave no trace, so has_trusted_header ends the object.
    EXPECT_TRUE(out.ends_with(R"("page_number":null,"has_trusted_header":false})")) << out;
}

TEST(StoredProfile, ReadingRules) {
    struct Case {
        std::string text;
        bool reads;
        std::string error_part;
    };
    const std::string role4 = R"("roles":[1,2,3,4])";
    // The optional members differ on null: page_number and presentation.quote accept it,
    // court_closing_layout does not. Unknown members are skipped, but a known one given twice is
    // an error. A nested structure may also come as a plain array, as the eleven table values
    // show. After the closing brace only white space may follow.
    const Case cases[] = {
        {minimal_text(R"(,"page_number":null)"), true, ""},
        {minimal_text(R"(,"court_closing_layout":false)"), true, ""},
        {minimal_text(R"(,"court_closing_layout":null)"), false, "invalid type"},
        {minimal_text(R"(,"unknown":{"a":[1,2]})"), true, ""},
        {minimal_text(R"(,"page_width":11906)"), false, "duplicate field `page_width`"},
        {minimal_text(R"(,"learning":{})"), true, ""},
        {minimal_text(R"(,"presentation":{})"), true, ""},
        {minimal_text(R"(,"presentation":{"quote":null})"), true, ""},
        {minimal_text(R"(,"presentation":{"numbering":{"levels":[]}})"), true, ""},
        {minimal_text(R"(,"presentation":{"quote":{"border_sides":"left,top","border_val":"single","border_width":200,"border_color":"auto","fill":"FFFFFF","left_indent":0,"right_indent":0}})"),
         false, "missing field `line_spacing`"},
        {minimal_text(R"(,"presentation":{"quote":{"border_sides":"left","border_val":"single","border_width":-1,"border_color":"auto","fill":"FFFFFF","left_indent":0,"right_indent":0,"line_spacing":1}})"),
         false, "invalid value"},
        {minimal_text(R"(,"presentation":{"colors":{"roles":["a","b","c","d"]}})"), false,
         "invalid length 4, expected an array of length 5"},
        {minimal_text(R"(,"presentation":{"colors":{"roles":["a","b","c","d","e","f"]}})"), false,
         "invalid length 6, expected fewer elements in array"},
        {minimal_text(R"(,"presentation":{"table":["custom",["single",4,"auto"],["single",4,"auto"],["single",4,"auto"],["single",4,"auto"],["single",4,"auto"],["single",4,"auto"],"FFFFFF",true,5000,"pct"]})"),
         true, ""},
        {minimal_text() + " \n", true, ""},
        {minimal_text() + "x", false, "trailing characters"},
    };
    for (const Case& c : cases) {
        auto p = parse_style_profile(c.text);
        EXPECT_EQ(bool(p), c.reads) << c.text << " -> " << (p ? std::string("ok") : p.error());
        // An empty error_part means that no message is checked; the reads flag alone decides the
        // case.
        if (!p && !c.error_part.empty()) {
            EXPECT_NE(p.error().find(c.error_part), std::string::npos) << p.error();
        }
    }
    // The presentation that reads empty writes back as "{}".
    auto empty = parse_style_profile(minimal_text(R"(,"presentation":{})"));
    ASSERT_TRUE(empty);
    EXPECT_NE(style_profile_to_json(*empty).find(R"("presentation":{})"), std::string::npos);
}

// Runs each length through both entry points, text and parsed JSON value, so that the two cannot
// drift apart in result or message.
TEST(StoredProfile, ArraysOfFiveTakeExactlyFive) {
    const std::string role = R"({"east_asia":"SimHei","ascii":"Times New Roman","half_point":32,"bold":true,"alignment":"Center"})";
    // This has to match the roles array from minimal_text byte for byte. If the role text differs
    // there, find returns npos and replace throws.
    const std::string five = "[" + role + "," + role + "," + role + "," + role + "," + role + "]";
    struct Case {
        std::size_t count;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {4, "invalid length 4, expected an array of length 5"},
        {5, ""},
        {6, "invalid length 6, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        std::string roles = "[";
        for (std::size_t i = 0; i < c.count; ++i) roles += (i ? "," : "") + role;
        roles += "]";
        std::string text = minimal_text();
        text.replace(text.find(five), five.size(), roles);
        auto from_text = parse_style_profile(text);
        auto from_value = style_profile_from_json_value(core::Json::parse(text));
        // Going through pointers lets one loop check both results without copying them.
        for (const auto* p : {&from_text, &from_value}) {
            EXPECT_EQ(bool(*p), c.error.empty()) << c.count;
            if (!*p) {
                EXPECT_NE(p->error().find(c.error), std::string::npos) << c.count << ": " << p->error();
            }
        }
    }
}

TEST(StoredProfile, FieldValueRules) {
    struct Case {
        std::string from, to;
        bool reads;
    };
    // Integers must be written as integers: 24.0 and 2.4e1 are refused although they equal 24. A
    // choice without data, such as Center, may be a string or an object holding null, but is
    // case-sensitive. A line spacing needs exactly one known key with a value from 0 to 65535, so
    // 65536 fails by one. The last case replaces a required member with an unknown one.
    const Case cases[] = {
        {R"("half_point":32)", R"("half_point":24)", true},
        {R"("half_point":32)", R"("half_point":24.0)", false},
        {R"("half_point":32)", R"("half_point":2.4e1)", false},
        {R"("half_point":32)", R"("half_point":"24")", false},
        {R"("half_point":32)", R"("half_point":-24)", false},
        {R"("alignment":"Center")", R"("alignment":{"Center":null})", true},
        {R"("alignment":"Center")", R"("alignment":"center")", false},
        {R"({"Exact":560})", R"("Multiple")", false},
        {R"({"Exact":560})", R"({"multiple":360})", false},
        {R"({"Exact":560})", R"({"Multiple":360,"Exact":560})", false},
        {R"({"Exact":560})", R"({"Multiple":65536})", false},
        {R"({"Exact":560})", R"({"Multiple":-1})", false},
        {R"("has_trusted_header":false)", R"("x":1)", false},
    };
    for (const Case& c : cases) {
        std::string text = minimal_text();
        // Only the first match is replaced, so a half_point or alignment case changes the first of
        // the five roles and leaves the other four valid.
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        auto p = parse_style_profile(text);
        EXPECT_EQ(bool(p), c.reads) << c.to << " -> " << (p ? std::string("ok") : p.error());
    }
    // Both the first required member and a later one missing: the first is named.
    std::string text = minimal_text();
    const std::string width = R"("page_width":11906,)";
    text.replace(text.find(width), width.size(), "");
    const std::string roles_key = R"("roles":)";
    // Renaming the key turns the roles array into an unknown member, which is skipped, so roles
    // counts as missing without breaking the JSON.
    text.replace(text.find(roles_key), roles_key.size(), R"("unused":)");
    auto p = parse_style_profile(text);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find("missing field `page_width`"), std::string::npos) << p.error();
}

TEST(StoredProfile, ArrayFormNeedsTheFirstFourteenMembers) {
    auto object = parse_style_profile(minimal_text());
    ASSERT_TRUE(object);
    core::Json as_object = style_profile_json_value(*object);
    core::Json arr = core::Json::array();
    // The array form has no keys and is read by position, so items() must yield the values in the
    // order the reader expects.
    for (const auto& [key, value] : as_object.items()) arr.push_back(value);
    // Fourteen is what the writer emits here: the twelve members of the minimal text plus
    // schema_version and a null page_number.
    ASSERT_EQ(arr.size(), 14u);
    auto from_array = style_profile_from_json_value(arr);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, *object);
    arr.erase(arr.end() - 1);
    auto short_array = style_profile_from_json_value(arr);
    ASSERT_FALSE(short_array);
    // The message names all 20 members of the structure, although the first 14 are enough to read
    // it.
    EXPECT_NE(short_array.error().find("struct StoredStyleProfile with 20 elements"), std::string::npos)
        << short_array.error();
}

TEST(StoredProfile, BuiltinConversionKeepsTheTemplateLook) {
    const auto filing = *exports::find_word_template("legal_filing");
    const StoredStyleProfile p = stored_profile_from_template(filing);
    EXPECT_EQ(p.schema_version, 1u);
    EXPECT_TRUE(p.has_trusted_header);
    EXPECT_TRUE(p.court_closing_layout);
    // Sizes are in half points, so 44 is a 22 point title.
    EXPECT_EQ(p.roles[0].half_point, 44);
    ASSERT_TRUE(p.page_number);
    EXPECT_TRUE(p.page_number->include_total);
    EXPECT_FALSE(p.presentation);
    EXPECT_EQ(builtin_presentation(), builtin_presentation());
    EXPECT_EQ(builtin_presentation().colors->roles[0], "263238");
    EXPECT_FALSE(builtin_presentation().header_text);
}

TEST(StoredProfile, PresentationForTheWordWriter) {
    StoredStyleProfile p = stored_profile_from_template(*exports::find_word_template("legal_presentation"));
    // Without a stored presentation layer there is no style to hand over, and the result is empty
    // rather than a built-in style.
    EXPECT_FALSE(presentation_from_profile(p));
    // The built-in layer gives back the writer's own built-in style.
    p.presentation = builtin_presentation();
    exports::PresentationStyle same = exports::builtin_presentation_style();
    same.learned_numbering_levels = same.numbering_levels;  // the stored list is the learned one
    EXPECT_EQ(presentation_from_profile(p), same);

    // Only colours: everything else stays built in.
    p.presentation = StoredPresentationProfile{};
    // The five stored colours are split: the first goes to the title, the other four to
    // role_colors in the same order.
    p.presentation->colors = StoredPresentationColors{{"111111", "222222", "333333", "444444", "555555"}};
    auto colours = presentation_from_profile(p);
    ASSERT_TRUE(colours);
    EXPECT_EQ(colours->title.color, "111111");
    EXPECT_EQ(colours->role_colors, (std::array<std::string, 4>{"222222", "333333", "444444", "555555"}));
    exports::PresentationStyle expected = exports::builtin_presentation_style();
    expected.title.color = "111111";
    expected.role_colors = colours->role_colors;
    EXPECT_EQ(*colours, expected);

    // The stored section count is brought into the range 1 to 3: 0 becomes 1, 2 stays, and 7
    // becomes 3.
    for (auto [stored, used] : {std::pair{0, 1}, std::pair{2, 2}, std::pair{7, 3}}) {
        p.presentation = builtin_presentation();
        p.presentation->sections_cover->section_count = std::uint8_t(stored);
        EXPECT_EQ(presentation_from_profile(p)->section_count, used) << stored;
    }
    // Stored numbering only reaches learned_numbering_levels; numbering_levels keeps the built-in
    // list whatever the profile holds.
    p.presentation->numbering->levels = {{0, "第{1:cjk}条"}};
    EXPECT_EQ(presentation_from_profile(p)->learned_numbering_levels, p.presentation->numbering->levels);
    EXPECT_EQ(presentation_from_profile(p)->numbering_levels, exports::builtin_presentation_style().numbering_levels);
}

}  // namespace
}  // namespace qm::export_templates
