/*
 * Checks the trims, and the readers that fetch text members from JSON values, mostly through
 * tables of inputs and expected results. The trim tables run each input through the variants for
 * both ends, the start and the end, so a fault at one end shows up by itself. Many inputs are
 * chosen for their bytes: full-width characters, cut sequences and stray continuation bytes next
 * to real blanks. The JSON tests then pin down how missing, null, wrongly typed and blank members
 * differ.
 */
#include "foundation/core/trim.h"

#include <gtest/gtest.h>

#include "foundation/core/json_member.h"
#include "foundation/core/trimmed_text.h"

namespace qm::core {
namespace {

// One input under one set, with the result expected from each direction. `rule` only labels
// failures.
struct TrimCase {
    const char* rule;
    TrimSet set;
    std::string in;
    std::string both, start, end;
};

// Each rule on the same edge cases: nothing, only blanks, an inner blank, the
// blanks one rule takes and the next keeps, and bytes that must not be cut:
// CJK characters ending in the bytes 0x80 and 0xA0 that also end U+3000 and
// U+00A0 (一 and 丠), a cut U+3000, stray bytes.
TEST(Trim, EachRuleTakesItsOwnCharactersAndNoOther) {
    // The sets differ by what stays. U+200B is not Unicode White_Space, so even the default set
    // keeps it, while U+2003 and U+0085 are White_Space but lie outside the narrower sets. Where a
    // blank sits behind a kept character it stays too: under "blank" the space before "\r\n"
    // survives, because the LF at the very end already stops the trim.
    const TrimCase cases[] = {
        {"unicode", is_unicode_whitespace, "", "", "", ""},
        {"unicode", is_unicode_whitespace, " \t\r\n\f\v", "", "", ""},
        {"unicode", is_unicode_whitespace, " 民法 典 ", "民法 典", "民法 典 ", " 民法 典"},
        {"unicode", is_unicode_whitespace, "\u3000\u00A0卷宗\u2003\u3000", "卷宗", "卷宗\u2003\u3000", "\u3000\u00A0卷宗"},
        {"unicode", is_unicode_whitespace, "\u200B卷\u200B", "\u200B卷\u200B", "\u200B卷\u200B", "\u200B卷\u200B"},
        {"unicode", is_unicode_whitespace, " \xE3\x80 ", "\xE3\x80", "\xE3\x80 ", " \xE3\x80"},
        {"unicode", is_unicode_whitespace, "\u3000\x80", "\x80", "\x80", "\u3000\x80"},

        {"ascii", is_ascii_whitespace, "", "", "", ""},
        {"ascii", is_ascii_whitespace, " \t\r\n\f\v", "", "", ""},
        {"ascii", is_ascii_whitespace, "\t民 法\n", "民 法", "民 法\n", "\t民 法"},
        {"ascii", is_ascii_whitespace, " \u3000卷\u00A0 ", "\u3000卷\u00A0", "\u3000卷\u00A0 ", " \u3000卷\u00A0"},
        {"ascii", is_ascii_whitespace, " \x80\xA0 ", "\x80\xA0", "\x80\xA0 ", " \x80\xA0"},

        {"line", is_space_tab_or_newline, "", "", "", ""},
        {"line", is_space_tab_or_newline, " \t\r\n", "", "", ""},
        {"line", is_space_tab_or_newline, "\f\v a b \r\n", "\f\v a b", "\f\v a b \r\n", "\f\v a b"},
        {"line", is_space_tab_or_newline, "\n\u3000案\u3000\n", "\u3000案\u3000", "\u3000案\u3000\n", "\n\u3000案\u3000"},

        {"blank", is_space_or_tab, "", "", "", ""},
        {"blank", is_space_or_tab, " \t \t", "", "", ""},
        {"blank", is_space_or_tab, "\t一 行 \r\n", "一 行 \r\n", "一 行 \r\n", "\t一 行 \r\n"},
        {"blank", is_space_or_tab, " a \t", "a", "a \t", " a"},

        {"ascii+U+3000", is_ascii_whitespace_or_ideographic_space, "", "", "", ""},
        {"ascii+U+3000", is_ascii_whitespace_or_ideographic_space, "\u3000 \u3000\t", "", "", ""},
        {"ascii+U+3000", is_ascii_whitespace_or_ideographic_space, " \u3000案 号\u3000\n", "案 号", "案 号\u3000\n",
         " \u3000案 号"},
        {"ascii+U+3000", is_ascii_whitespace_or_ideographic_space, "\u00A0案\u2003", "\u00A0案\u2003",
         "\u00A0案\u2003", "\u00A0案\u2003"},
        {"ascii+U+3000", is_ascii_whitespace_or_ideographic_space, "\xE3\x80\u3000", "\xE3\x80", "\xE3\x80\u3000",
         "\xE3\x80"},

        {"ascii+nbsp+U+3000", is_ascii_whitespace_nbsp_or_ideographic_space, "", "", "", ""},
        {"ascii+nbsp+U+3000", is_ascii_whitespace_nbsp_or_ideographic_space, "\u00A0\u3000 \v", "", "", ""},
        {"ascii+nbsp+U+3000", is_ascii_whitespace_nbsp_or_ideographic_space, "\u00A0sk-1 2\u3000 ", "sk-1 2",
         "sk-1 2\u3000 ", "\u00A0sk-1 2"},
        {"ascii+nbsp+U+3000", is_ascii_whitespace_nbsp_or_ideographic_space, "\u2003k\u0085", "\u2003k\u0085",
         "\u2003k\u0085", "\u2003k\u0085"},
        {"ascii+nbsp+U+3000", is_ascii_whitespace_nbsp_or_ideographic_space, "\u00A0丠一\u3000", "丠一", "丠一\u3000",
         "\u00A0丠一"},
        {"ascii+nbsp+U+3000", is_ascii_whitespace_nbsp_or_ideographic_space, "\xC2 k \xA0", "\xC2 k \xA0",
         "\xC2 k \xA0", "\xC2 k \xA0"},
    };
    for (const auto& c : cases) {
        // Names the rule and prints the input with its invisible characters and odd bytes
        // readable, since many rows look alike in a failure message.
        SCOPED_TRACE(std::string(c.rule) + " " + testing::PrintToString(c.in));
        EXPECT_EQ(trim(c.in, c.set), c.both);
        // The copying form must agree with the view on every row.
        EXPECT_EQ(trim_copy(c.in, c.set), c.both);
        EXPECT_EQ(trim_start(c.in, c.set), c.start);
        EXPECT_EQ(trim_end(c.in, c.set), c.end);
    }
}

// Pins the default argument, and that a trim returns a part of the caller's buffer rather than a
// copy, so the text has to outlive the view.
TEST(Trim, DefaultIsUnicodeWhiteSpaceAndViewsPointIntoTheText) {
    const std::string text = "\u3000 诉讼时效\u00A0\u2029";
    const std::string_view trimmed = trim(text);
    EXPECT_EQ(trimmed, "诉讼时效");
    // The view starts 4 bytes in: 3 for U+3000 and 1 for the space.
    EXPECT_EQ(trimmed.data(), text.data() + 4);
    // With the default set, the general trims must match the dedicated Unicode functions, so the
    // two cannot drift apart.
    EXPECT_EQ(trim_start(text), trim_start_unicode_whitespace(text));
    EXPECT_EQ(trim_end(text), trim_end_unicode_whitespace(text));
    EXPECT_EQ(trim_copy(text), "诉讼时效");
    // A four-byte character at the end is read whole, not taken for blanks.
    EXPECT_EQ(trim(std::string_view("\U0001F600 \U0001F600"), is_ascii_whitespace), "\U0001F600 \U0001F600");
}

TEST(Trim, DecodedTextTakesTheSameSets) {
    // The U+3000 between the characters stays, because only the ends are trimmed.
    EXPECT_EQ(trim(std::u32string_view(U"\u3000 案\u3000号 \u00A0")), U"案\u3000号");
    // The narrow set stops at once on the leading U+3000 but still takes the tab and the space at
    // the end.
    EXPECT_EQ(trim(std::u32string_view(U"\u3000 案 \t"), is_space_or_tab), U"\u3000 案");
    EXPECT_EQ(trim(std::u32string_view(U" \u3000 ")), U"");
    // A default view has no characters, so the trim must test for emptiness before it looks at the
    // first or last one.
    EXPECT_EQ(trim(std::u32string_view()), U"");
}

TEST(Trim, BlankIsWhatTheSetLeavesNothingOf) {
    struct Case {
        std::string_view text;
        TrimSet set;
        bool blank;
    };
    // The same text can be blank under one set and not under another: U+3000 alone counts as text
    // for the ASCII set and as a blank once that set includes it. An empty text is blank under any
    // set.
    const Case cases[] = {
        {"", is_space_or_tab, true},
        {" \t ", is_space_or_tab, true},
        {" \n ", is_space_or_tab, false},
        {" \n\v\f\r", is_ascii_whitespace, true},
        {"\u3000", is_ascii_whitespace, false},
        {"\u3000 ", is_ascii_whitespace_or_ideographic_space, true},
        {" \u00a0", is_ascii_whitespace_or_ideographic_space, false},
        {" \u00a0\u3000", is_ascii_whitespace_nbsp_or_ideographic_space, true},
        {" x ", is_ascii_whitespace, false},
        {" \xa0", is_unicode_whitespace, false},  // a stray byte is no blank
    };
    for (const Case& c : cases) EXPECT_EQ(is_blank(c.text, c.set), c.blank) << c.text;
}

// An optional text comes back trimmed by its set, and as none when it is
// absent or nothing is left of it.
TEST(Trim, OptionalTextIsTrimmedOrNoneWhenBlank) {
    struct Case {
        std::optional<std::string> text;
        TrimSet set;
        std::optional<std::string> want;
    };
    // Whether a text counts as none depends on the set as well: U+3000 alone gives none under the
    // default set, yet comes back unchanged under the ASCII one.
    const Case cases[] = {
        {std::nullopt, is_unicode_whitespace, std::nullopt},
        {"", is_unicode_whitespace, std::nullopt},
        {" \u3000\t", is_unicode_whitespace, std::nullopt},
        {"\u3000 张三 \n", is_unicode_whitespace, "张三"},
        {"\u3000", is_ascii_whitespace, "\u3000"},
        {" \t2027-01-04\r\n", is_ascii_whitespace, "2027-01-04"},
        {"\u3000x ", is_ascii_whitespace, "\u3000x"},
    };
    // The placeholder only serves the failure message, as an absent text has nothing to print.
    for (const Case& c : cases) EXPECT_EQ(trimmed_or_none(c.text, c.set), c.want) << c.text.value_or("(none)");
}

// Marks are whole texts taken again and again from the chosen ends; a mark
// inside stays, and a mark only part of which is at an end is not taken.
TEST(Trim, MarksComeOffTheChosenEndsUntilNoneIsLeft) {
    struct Case {
        std::string_view text;
        std::initializer_list<std::string_view> marks;
        std::string_view both, start, end;
    };
    // Row five needs two passes. The first takes "：", ":" and the space from the start but only
    // ":" from the end, since "：" was tried before it was uncovered; the second takes that "：" and
    // leaves "案号". The row with marks "一", "个" and "条" loses all three from the start in one pass,
    // yet nothing from the end, where "件" is no mark. The row with an empty mark must finish and
    // leave "x" alone.
    const Case cases[] = {
        {"", {"*"}, "", "", ""},
        {"***", {"*"}, "", "", ""},
        {"**姓名*", {"*"}, "姓名", "姓名*", "**姓名"},
        {"-*- 事项 *-", {"-", "*"}, " 事项 ", " 事项 *-", "-*- 事项 "},
        {"：: 案号：:", {"：", ":", " "}, "案号", "案号：:", "：: 案号"},
        {"|a|b|", {"|"}, "a|b", "a|b|", "|a|b"},
        {"好的！！~", {"!", "~", "！"}, "好的", "好的！！~", "好的"},
        {"\xEF\xBC案\x9A", {"："}, "\xEF\xBC案\x9A", "\xEF\xBC案\x9A", "\xEF\xBC案\x9A"},  // a cut "："
        {"一个条件", {"一", "个", "条"}, "件", "件", "一个条件"},
        {"x", {""}, "x", "x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_chars(c.text, c.marks), c.both) << c.text;
        EXPECT_EQ(trim_chars_start(c.text, c.marks), c.start) << c.text;
        EXPECT_EQ(trim_chars_end(c.text, c.marks), c.end) << c.text;
    }
}

// Covers the readers of a single member: as an optional text, as a pointer, with a fallback,
// trimmed, and as a raw JSON value.
TEST(JsonMember, TextMembersAreReadOnlyFromStringsOfObjects) {
    // One member for each case: text with blanks around it, a number, a text of blanks only, and a
    // null.
    const Json object = Json::parse(R"({"name":"  张三\u3000","number":5,"empty":" ","null":null})");
    // The plain reader returns the text untrimmed.
    EXPECT_EQ(json_text_member(object, "name"), "  张三\u3000");
    EXPECT_EQ(json_text_member(object, "number"), std::nullopt);
    EXPECT_EQ(json_text_member(object, "null"), std::nullopt);
    EXPECT_EQ(json_text_member(object, "missing"), std::nullopt);
    // An array that holds the string "name" has no member of that name, and neither does the bare
    // string below.
    EXPECT_EQ(json_text_member(Json::parse(R"(["name"])"), "name"), std::nullopt);
    EXPECT_EQ(json_text_member(Json("name"), "name"), std::nullopt);

    ASSERT_NE(json_text_member_ptr(object, "name"), nullptr);
    // Comparing addresses shows that the pointer leads to the string stored inside the object, not
    // to a copy, so it is usable only while the object lives and is unchanged.
    EXPECT_EQ(json_text_member_ptr(object, "name"), &object["name"].get_ref<const std::string&>());
    EXPECT_EQ(json_text_member_ptr(object, "number"), nullptr);
    EXPECT_EQ(json_text_member_ptr(object, "missing"), nullptr);
    EXPECT_EQ(json_text_member_ptr(Json("name"), "name"), nullptr);

    EXPECT_EQ(json_text_member_or(object, "name"), "  张三\u3000");
    // Without a fallback argument, a member of another type reads as the empty text, so the caller
    // cannot tell it from a member that is really empty.
    EXPECT_EQ(json_text_member_or(object, "number"), "");
    EXPECT_EQ(json_text_member_or(object, "missing", "未填"), "未填");
    // A null value in place of the object also gives the fallback.
    EXPECT_EQ(json_text_member_or(Json(), "name", "未填"), "未填");

    EXPECT_EQ(json_trimmed_text_member(object, "name"), "张三");
    // The ASCII set takes the two leading spaces but keeps the trailing U+3000.
    EXPECT_EQ(json_trimmed_text_member(object, "name", is_ascii_whitespace), "张三\u3000");
    // A text that trims to nothing is reported as none, not as an empty string.
    EXPECT_EQ(json_trimmed_text_member(object, "empty"), std::nullopt);
    EXPECT_EQ(json_trimmed_text_member(object, "number"), std::nullopt);

    // By default a null member is found and handed out as a null value, which sets it apart from a
    // missing one. The assertion stops the test before the next line would follow a null pointer.
    ASSERT_NE(json_member(object, "null"), nullptr);
    EXPECT_TRUE(json_member(object, "null")->is_null());
    EXPECT_EQ(json_member(object, "missing"), nullptr);
    EXPECT_EQ(json_member(Json::array(), "name"), nullptr);

    // Where null stands for a value not given, it reads as missing; the
    // members of other types are still handed out for the caller to refuse.
    EXPECT_EQ(json_member(object, "null", JsonNull::absent), nullptr);
    EXPECT_EQ(json_member(object, "missing", JsonNull::absent), nullptr);
    EXPECT_EQ(json_member(Json(nullptr), "null", JsonNull::absent), nullptr);
    ASSERT_NE(json_member(object, "number", JsonNull::absent), nullptr);
    EXPECT_EQ(*json_member(object, "number", JsonNull::absent), 5);
    // A text of blanks only is still a value here: `JsonNull::absent` hides nulls, not blanks.
    EXPECT_EQ(json_member(object, "empty", JsonNull::absent), &object["empty"]);
}

// Covers a value that may be stored under several names, where the caller chooses whether a blank
// text ends the search or is passed over.
TEST(JsonMember, AMemberOfSeveralNamesIsTheFirstTextOrTheFirstNonBlankOne) {
    const Json object = Json::parse(R"({"old":5,"blank":" \u3000","name":" 李四 ","alias":"王五"})");
    // Fixes the object and the default set, so the checks below vary only the names and the
    // treatment of blanks.
    const auto first = [&](std::initializer_list<std::string_view> keys, JsonBlank blank) {
        return json_first_trimmed_text_member(object, keys, is_unicode_whitespace, blank);
    };
    EXPECT_EQ(first({"missing", "old", "name"}, JsonBlank::decides), "李四");  // other types are passed over
    EXPECT_EQ(first({"blank", "name"}, JsonBlank::decides), std::nullopt);  // a blank text decides
    // The same names as above, but the blank text is now passed over and the search reaches
    // "name".
    EXPECT_EQ(first({"blank", "name"}, JsonBlank::skipped), "李四");
    // When the blank is skipped and no other name holds text, the result is none.
    EXPECT_EQ(first({"blank", "missing"}, JsonBlank::skipped), std::nullopt);
    // The order of the names given decides: "alias" wins although "name" stands before it in the
    // object.
    EXPECT_EQ(first({"alias", "name"}, JsonBlank::skipped), "王五");
    EXPECT_EQ(json_first_trimmed_text_member(object, {"blank", "name"}, is_ascii_whitespace, JsonBlank::decides),
              "\u3000");
    // A value that is not an object has no members to search, so the result is none.
    EXPECT_EQ(json_first_trimmed_text_member(Json::array(), {"name"}, is_unicode_whitespace, JsonBlank::skipped),
              std::nullopt);
}

}  // namespace
}  // namespace qm::core
