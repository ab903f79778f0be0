/*
 * Pins down how Regex behaves for its callers: Unicode matching, byte offsets, empty matches,
 * replacement templates, match limits, invalid UTF-8 and sharing between threads. Most tests
 * compile a pattern through rx() and compare the outcome with a literal value, often row by row
 * from a local table. Patterns that must fail go to Regex::compile directly, because there the
 * error value is what is being checked. Offsets in the expected values count bytes, while pattern
 * elements such as "." and {0,6} count characters, so Chinese text in a subject shows up any
 * mix-up of the two.
 */
#include "foundation/core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::core {
namespace {

// A failed compile is reported with the pattern and the error text, so a table-driven test shows
// which row broke. The regex is moved out, which lets a case be written as one expression.
Regex rx(std::string_view p, RegexOptions o = {}) {
    auto r = Regex::compile(p, o);
    EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().text());
    return std::move(*r);
}

// Reduces matches to their byte ranges, so that a whole result list can be compared with one
// literal.
std::vector<std::pair<size_t, size_t>> spans(const std::vector<RegexMatch>& ms) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& m : ms) out.emplace_back(m.start, m.end);
    return out;
}

TEST(Regex, UnicodeAwareClassesAndAnchors) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    // Two rows need care. Caseless matching here does not expand "ß" to "SS", so "STRASSE" is no
    // match for "straße". In the last row five characters stand between 扫描 and 码, which fits {0,6}
    // only because characters are counted; they take 15 bytes.
    const Case cases[] = {
        {"^\\p{Han}+$", "卷宗台", true},
        {"^\\p{Han}+$", "卷宗a", false},
        {"^\\w+$", "民法典第一条", true},  // \w covers CJK with Unicode classes
        {"^\\d+$", "１２３", true},        // full-width digits are digits
        {"\\bword\\b", "é word", true},
        {"^.$", "号", true},               // one character, not one byte
        {"abc$", "abc", true},
        {"abc$", "abc\n", false},          // `$` is the very end only
        {"(?m)abc$", "abc\ndef", true},
        {"^a.c$", "a\nc", false},          // "." does not cross "\n"
        {"(?s)^a.c$", "a\nc", true},
        {"(?i)^straße$", "STRASSE", false},
        {"(?i)^ÄÖ$", "äö", true},
        {"^第[0-9一二三四五六七八九十百千零〇两]+条(之[0-9一二三四五六七八九十百千零〇两]+)?", "第八十二条之一", true},
        {"二维码|扫一扫|扫码|扫描.{0,6}码|小程序码", "请扫描下方二维", false},
        {"二维码|扫一扫|扫码|扫描.{0,6}码|小程序码", "请扫描下方的那个码", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rx(c.pattern).is_match(c.subject), c.matches) << c.pattern << " / " << c.subject;
    }
}

TEST(Regex, OptionsMatchInlineFlags) {
    RegexOptions o;
    o.caseless = true;
    EXPECT_TRUE(rx("^abc$", o).is_match("ABC"));
    RegexOptions m;
    m.multiline = true;
    // With multiline set, "^" and "$" also hold at the inner line breaks, so "12" and "34" match
    // and "ab" does not.
    EXPECT_EQ(rx("^\\d+$", m).find_all("12\nab\n34").size(), 2u);
}

TEST(Regex, CompileErrorsAreValues) {
    // Besides plain syntax errors the list holds "\C", which stands for a single code unit and
    // could cut a character in half, and a group name that is used twice.
    for (const char* p : {"(abc", "[a-", "a{2,1}", "\\C", "(?<n>a)(?<n>b)"}) {
        auto r = Regex::compile(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_NE(r.error().text().find("at offset"), std::string::npos) << r.error().text();
    }
    // A pattern that is not valid UTF-8 is refused, not compiled bytewise.
    EXPECT_FALSE(Regex::compile(std::string_view("a\xff", 2)).has_value());
}

TEST(Regex, FindGivesByteOffsetsAndGroups) {
    // Group 1 is a title of 1 to 80 characters without nested brackets or line breaks. The named
    // group "n" is numbered along with the unnamed ones, so it is also group 2, and it is optional
    // together with the text around it.
    const Regex r = rx("《([^《》\\n]{1,80})》(?:第(?<n>\\d+)条)?");
    auto m = r.find("依据《民法典》第577条和《公司法》");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "《民法典》第577条");
    EXPECT_EQ(m->str(1), "民法典");
    EXPECT_EQ(m->group("n"), std::optional<std::string_view>("577"));
    // The two characters before the match take three bytes each, so the start is 6 and not 2.
    EXPECT_EQ(m->start, std::string_view("依据").size());
    EXPECT_EQ(r.group_count(), 2u);
    EXPECT_EQ(r.group_index("n"), std::optional<size_t>(2));
    EXPECT_EQ(r.group_index("x"), std::nullopt);

    // Passing the end of the first match as the start resumes the search behind it, so the first
    // title is not found again.
    auto second = r.find("依据《民法典》第577条和《公司法》", m->end);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->str(1), "公司法");
    EXPECT_FALSE(second->matched(2));  // the optional group did not take part
    EXPECT_EQ(second->str(2), "");
    EXPECT_FALSE(r.find("abc", 10));  // a start past the end finds nothing
}

TEST(Regex, FindAllIsLeftmostFirstAndSkipsEmptyMatchesAtPreviousEnd) {
    struct Case {
        const char* pattern;
        const char* subject;
        std::vector<std::pair<size_t, size_t>> spans;
    };
    // In the first row "a*" matches empty at 0 and then takes "aaa" as 1 to 4. The empty match at
    // 4 is dropped because it touches the previous end, and the last one is found at 5. In the
    // third row 号 is three bytes long, so the empty matches lie at 0, 3 and 4.
    const Case cases[] = {
        {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
        {"", "", {{0, 0}}},
        {"", "号a", {{0, 0}, {3, 3}, {4, 4}}},  // empty matches step by characters
        {"a|ab", "abab", {{0, 1}, {2, 3}}},     // leftmost-first, not longest
        {"\\d+", "1a22b333", {{0, 1}, {2, 4}, {5, 8}}},
        {"x", "abc", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spans(rx(c.pattern).find_all(c.subject)), c.spans) << c.pattern << " / " << c.subject;
    }
}

TEST(Regex, ReplacementExpansion) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* replacement;
        const char* expected;
    };
    // An unbraced name runs as far as it can, so "${1}a" is needed to put a letter right after
    // group 1. Groups that are absent or took no part expand to nothing, while malformed
    // references stay as literal text. The last row follows the empty-match rule of find_all:
    // matches at 0, 1 to 4 and 5 turn "baaac" into "-b-c-".
    const Case cases[] = {
        {"!?\\[([^\\]\\n]*)\\]\\([^)\\n]*\\)", "见[链接](http://x)与![图](a.png)", "$1", "见链接与图"},
        {"(\\d+)-(\\d+)", "1-2 30-40", "$2-$1", "2-1 40-30"},
        {"(?<y>\\d{4})年", "2024年", "${y}/", "2024/"},
        {"(\\d)", "7", "${1}a", "7a"},
        {"(\\d)", "7", "$1a", ""},          // "$1a" names a group "1a", which is absent
        {"(\\d)", "7", "$$1", "$1"},
        {"(\\d)", "7", "cost $", "cost $"}, // a lone trailing "$" is literal
        {"(\\d)", "7", "$ {1}", "$ {1}"},
        {"(\\d)", "7", "${unclosed", "${unclosed"},
        {"(\\d)", "7", "[$0|$9|$nosuch]", "[7||]"},
        {"(a)|(b)", "ab", "<$1$2>", "<a><b>"},
        {"a*", "baaac", "-", "-b-c-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rx(c.pattern).replace_all(c.subject, c.replacement), c.expected)
            << c.pattern << " / " << c.replacement;
    }
    EXPECT_EQ(rx("\\d").replace_first("a1b2", "#"), "a#b2");
}

TEST(Regex, ReplaceWithCallbackMayUseRegexesItself) {
    const Regex outer = rx("\\[(.*?)\\]");
    const Regex inner = rx("\\d");
    // The inner search runs while the outer replace_all is still under way, so the two must not
    // overwrite each other's match state. For "[a1b2]" the callback gets "a1b2" as group 1 and
    // returns "(a#b#)", which replaces the brackets too.
    const std::string out = outer.replace_all("x[a1b2]y[3]", [&](const RegexMatch& m) {
        return "(" + inner.replace_all(m.str(1), "#") + ")";
    });
    EXPECT_EQ(out, "x(a#b#)y(#)");
}

TEST(Regex, CatastrophicPatternHitsTheLimitInsteadOfHanging) {
    // Each "a" can be taken by either branch of (a|a), so 40 of them allow 2^40 paths, and the
    // closing "!" makes every one fail at "$".
    std::string subject(40, 'a');
    subject += '!';
    // The limit has to hold with the jit option on and off, so both settings run the same checks.
    for (bool jit : {true, false}) {
        RegexOptions o;
        o.jit = jit;
        o.match_limit = 100'000;
        const Regex r = rx("^(a|a)+$", o);
        // is_match folds a limit hit into false; only try_find lets a caller tell it from a real
        // non-match.
        EXPECT_FALSE(r.is_match(subject)) << "jit=" << jit;
        auto t = r.try_find(subject);
        EXPECT_FALSE(t.has_value()) << "jit=" << jit << ": a limit hit is reported by try_find";
        // The same pattern still matches where it can.
        EXPECT_TRUE(r.is_match("aaaa"));
    }
}

TEST(Regex, InvalidUtf8SubjectsAreSearchedNotRefused) {
    const Regex r = rx("\\p{Han}+");
    const std::string subject = std::string("ab\xff\xfe") + "卷宗" + "\xc3";
    auto m = r.find(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "卷宗");
    // "ab" and the two invalid bytes before 卷宗 make up the 4, so invalid bytes still count in
    // offsets.
    EXPECT_EQ(m->start, 4u);
    // "." matches "a" and "z" but not the stray byte between them.
    EXPECT_EQ(rx(".").find_all(std::string_view("a\x80z", 3)).size(), 2u);
    // The two bytes are a cut-off character, so empty matches step over them one byte at a time
    // and land at 0, 1 and 2.
    EXPECT_EQ(rx("").find_all(std::string_view("\xe5\x8d", 2)).size(), 3u);
    // Invalid bytes outside a match are copied to the output unchanged.
    EXPECT_EQ(rx("x").replace_all(std::string_view("\xffx\xff", 3), "y"), "\xffy\xff");
}

TEST(Regex, SplitAndEscape) {
    // Two separators in a row yield an empty piece between them, so three separators give four
    // pieces.
    EXPECT_EQ(rx("[、,，]").split("1、2,,3"), (std::vector<std::string_view>{"1", "2", "", "3"}));
    const std::string lit = "a.b*c(1)[x]$^{2}|\\";
    const Regex r = rx("^" + Regex::escape(lit) + "$");
    EXPECT_TRUE(r.is_match(lit));
    // Only the "." differs from the literal; an unescaped dot would have accepted the "X".
    EXPECT_FALSE(r.is_match("aXb*c(1)[x]$^{2}|\\"));
    EXPECT_EQ(Regex::escape("卷宗 a1"), "卷宗\\ a1");
    RegexOptions x;
    x.extended = true;  // white space and "#" are not pattern syntax once escaped
    EXPECT_TRUE(rx(Regex::escape("a b #c"), x).is_match("a b #c"));
}

TEST(Regex, SharedAcrossThreadsAndCopies) {
    const Regex& r = QM_REGEX("(\\d+)条", "article regex");
    const Regex copy = r;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // i stays below 500, so t * 1000 + i is unique across the threads, and a capture
                // that leaked in from another thread would be noticed as a wrong number.
                const std::string s = "第" + std::to_string(t * 1000 + i) + "条";
                // Odd rounds use the copy and even rounds the original, so both are searched
                // concurrently.
                auto m = ((i % 2) ? copy : r).find(s);
                if (m && m->str(1) == std::to_string(t * 1000 + i)) ok.fetch_add(1);
            }
        });
    }
    // The counter is final only after every thread has been joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 8 * 500);
    EXPECT_EQ(&QM_REGEX("x", "a") == &QM_REGEX("x", "a"), false);  // one per use site
}

TEST(RegexDeathTest, MustStopsWithTheNameOfTheBrokenPattern) {
    // The second argument is matched against what the dying process writes to stderr, so the name
    // given to must() has to appear there.
    EXPECT_DEATH(Regex::must("(unclosed", "law title regex"), "law title regex");
}

}  // namespace
}  // namespace qm::core
