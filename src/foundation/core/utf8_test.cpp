/*
 * Checks the UTF-8 functions against tables of whole, cut-off and stray byte sequences, and
 * against one another. Repair, counting and validation run over one table, so they must agree on
 * where an invalid subpart ends. Validation is also compared with a plain walk of decode_utf8_at
 * over many generated texts, and encoding is decoded again. The tests share only one constant and
 * no changing state, so their order does not matter.
 */
#include "foundation/core/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::core {
namespace {

// U+FFFD in UTF-8, spelled as bytes so that expectations do not rest on append_utf8: 0xFFFD splits
// into F, 3F and 3D, giving EF BF BD.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyRepairUsesMaximalSubparts) {
    struct Case {
        std::string in;
        std::string out;
        size_t scalars;
    };
    const std::string R = kFffd;
    // F4 allows a second byte only up to 8F, so in F4 90 80 80 it stands alone and the other three
    // are stray: four U+FFFD. Literals such as "\xE4\xBD" "a" are split because a hex escape would
    // take the 'a' as another digit. The NUL case passes its length, or the string would end at
    // the NUL.
    const Case cases[] = {
        {"", "", 0},
        {"卷宗台 ok", "卷宗台 ok", 6},
        {"a\x80z", "a" + R + "z", 3},
        {"\xE4\xBD", R, 1},                    // truncated 3-byte sequence: one U+FFFD
        {"\xE4\xBD" "a", R + "a", 2},
        {"\xF0\x9F\x98", R, 1},                // truncated 4-byte sequence
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
        {"\xC0\xAF", R + R, 2},                // overlong: each byte on its own
        {"\xE0\x80\xAF", R + R + R, 3},
        {"\xED\xA0\x80", R + R + R, 3},        // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R, 4},  // above U+10FFFF
        {"\xF5\x80", R + R, 2},
        {"\xE4\xBD\xE4\xBD\xA0", R + "\xE4\xBD\xA0", 2},
        {"\xFF\xFE", R + R, 2},
        {std::string("a\0b", 3), std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(count_scalars(c.in), c.scalars) << testing::PrintToString(c.in);
        // Repair leaves valid text unchanged and alters invalid text, so comparing the two columns
        // gives the expected validity without a third one.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8_lossy(c.in)));
    }
}

// The validator's fast paths (ASCII runs, three-byte characters one and
// two at a time, the short tail) agree with the decoder on every lead and
// second byte at the edges of Table 3-7, at every offset in a text.
TEST(Utf8, ValidationAgreesWithTheDecoderAtEveryOffset) {
    // The reference: one decoder step at a time, with no fast path. Each step inside the text
    // takes at least one byte, so the walk ends.
    auto decoder_says = [](std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            const Utf8Step step = decode_utf8_at(s, i);
            if (!step.valid) return false;
            i += step.length;
        }
        return true;
    };
    const unsigned char leads[] = {'a', 0x80, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5};
    // Both sides of each limit: 8F/90 for F4 and F0, 9F/A0 for ED and E0, and 7F and C0 just
    // outside the continuation bytes.
    const unsigned char seconds[] = {'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
    const unsigned char thirds[] = {'a', 0x80, 0xBF, 0xC0};
    // Valid texts of 0, 1, 3, 4, 8, 9 and 15 bytes. In front they shift where the tested bytes
    // start; behind they decide whether eight bytes remain, and so which branch of the validator
    // runs.
    const std::string fillers[] = {"", "a", "卷", "卷a", "abcdefgh", "卷宗台", "卷宗台，abc"};
    size_t valid = 0, invalid = 0;
    for (const auto lead : leads)
        for (const auto second : seconds)
            for (const auto third : thirds)
                for (const auto& before : fillers)
                    for (const auto& after : fillers) {
                        const std::string s = before + std::string{char(lead), char(second), char(third), char(0x80)} + after;
                        // Without the fourth byte, three-byte characters such as E1 80 80 can be
                        // valid; with it, the extra 80 is a stray byte. Four-byte forms such as F0
                        // 90 80 80 need it.
                        const std::string cut = before + std::string{char(lead), char(second), char(third)};
                        for (const std::string& t : {s, cut}) {
                            const bool expected = decoder_says(t);
                            EXPECT_EQ(is_valid_utf8(t), expected) << testing::PrintToString(t);
                            ++(expected ? valid : invalid);
                        }
                    }
    // Agreement would prove little if nearly all the texts fell on one side, so both outcomes must
    // occur often.
    EXPECT_GT(valid, 100u);
    EXPECT_GT(invalid, 100u);
}

TEST(Utf8, DecodeAndEncodeAgree) {
    // Covers all four encoded lengths, from NUL in one byte to the last code point in four.
    for (char32_t c : {U'\0', U'a', U'\u00E9', U'\u5377', U'\U0001F600', U'\U0010FFFF'}) {
        std::string s;
        append_utf8(s, c);
        const Utf8Step step = decode_utf8_at(s, 0);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.scalar, c);
        EXPECT_EQ(step.length, s.size());
    }
    std::string bad;
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, kFffd + kFffd);
    // Length 0 at the end of the text means that a loop adding lengths must test the position
    // itself, or it would never finish.
    EXPECT_EQ(decode_utf8_at("a", 1).length, 0u);

    std::vector<char32_t> seen;
    std::vector<size_t> offsets;
    const Utf8Scalars scalars("a卷\xFF" "b");
    // The iterator is written out because a range-for would hide offset(). The three bytes of the
    // second character put the stray FF at 4 and 'b' at 5.
    for (auto it = scalars.begin(); it != scalars.end(); ++it) {
        seen.push_back(it->scalar);
        offsets.push_back(it.offset());
    }
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'卷', 0xFFFD, U'b'}));
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 1, 4, 5}));
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::string both, start, end;
    };
    // Invalid bytes decode to U+FFFD, which is not white space, so they stop a trim: in the last
    // case the space between FF and the stray bytes stays.
    const Case cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\u3000\u3000民法典\u3000", "民法典", "民法典\u3000", "\u3000\u3000民法典"},
        {"\u00A0\t\r\n x \u2028\u2029\u202F\u205F\u1680\u0085\u200A", "x", "x \u2028\u2029\u202F\u205F\u1680\u0085\u200A", "\u00A0\t\r\n x"},
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not white space
        {"\uFEFFx", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
        {" \u3000 ", "", "", ""},
        {"", "", "", ""},
        {" \xE3\x80 ", "\xE3\x80", "\xE3\x80 ", " \xE3\x80"},  // a cut U+3000 is not white space
        {"\xFF \x80\x80\x80", "\xFF \x80\x80\x80", "\xFF \x80\x80\x80", "\xFF \x80\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.in), c.both) << testing::PrintToString(c.in);
        EXPECT_EQ(trim_start_unicode_whitespace(c.in), c.start) << testing::PrintToString(c.in);
        EXPECT_EQ(trim_end_unicode_whitespace(c.in), c.end) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, CuttingNeverSplitsACharacter) {
    struct Case {
        std::string in;
        size_t max_bytes;
        std::string expected;
    };
    // A limit of 5 falls inside the second three-byte character, so the cut steps back to 3.
    const Case cases[] = {
        {"卷宗台", 0, ""},
        {"卷宗台", 2, ""},
        {"卷宗台", 3, "卷"},
        {"卷宗台", 5, "卷"},
        {"卷宗台", 6, "卷宗"},
        {"卷宗台", 100, "卷宗台"},
        {"a\xF0\x9F\x98\x80", 4, "a"},
        {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80"},  // stray bytes are characters of their own
        {"\xE4\xBD" "a", 1, ""},                      // an incomplete sequence is one character
        {"\xE4\xBD" "a", 2, "\xE4\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_at_char_boundary(c.in, c.max_bytes), c.expected)
            << testing::PrintToString(c.in) << " " << c.max_bytes;
    }
    // Every cut of a mixed text is a prefix that repairs to itself.
    const std::string mixed = "a卷\xF0\x9F\x98\x80\xE4\xBD\x80z\u3000";
    for (size_t n = 0; n <= mixed.size(); ++n) {
        const std::string_view cut = cut_at_char_boundary(mixed, n);
        EXPECT_LE(cut.size(), n);
        EXPECT_TRUE(is_char_boundary(mixed, cut.size()));
        // A cut inside a character would end in U+FFFD where the whole text has that character,
        // and the prefix test would fail.
        EXPECT_EQ(to_valid_utf8_lossy(mixed).starts_with(to_valid_utf8_lossy(cut)), true) << n;
    }
}

TEST(Utf8, PrefixByCharacters) {
    struct Case {
        std::string in;
        size_t n;
        std::string expected;
    };
    // Invalid bytes use up the count too: FF and FE are two characters, so three reach as far as
    // 'a'.
    const Case cases[] = {
        {"民法典第一条", 3, "民法典"},
        {"民法典", 10, "民法典"},
        {"ab", 0, ""},
        {"\xFF\xFE" "ab", 3, "\xFF\xFE" "a"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix_scalars(c.in, c.n), c.expected) << testing::PrintToString(c.in);
    }
    EXPECT_EQ(byte_offset_of_scalar("卷宗台", 2), 6u);
}

// An existing entity is escaped again, so text must pass through once only. The apostrophe stays
// even with `quote`.
TEST(Utf8, EscapeXmlKeepsEveryOtherByte) {
    const struct {
        std::string_view in;
        bool quote;
        std::string_view out;
    } cases[] = {
        {"甲 & 乙 <b>", false, "甲 &amp; 乙 &lt;b&gt;"},
        {"&amp;", false, "&amp;amp;"},
        {"\"引\" 'x'", false, "\"引\" 'x'"},
        {"\"引\" 'x'", true, "&quot;引&quot; 'x'"},
        {"", true, ""},
        {"<\"&\">", true, "&lt;&quot;&amp;&quot;&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_xml(c.in, c.quote), c.out) << c.in;
}

}  // namespace
}  // namespace qm::core
